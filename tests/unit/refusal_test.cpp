#include "lentavo/refusal.hpp"

#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "lentavo/cone.hpp"
#include "lentavo/image.hpp"
#include "lentavo/keystone.hpp"
#include "lentavo/memory.hpp"

namespace lentavo {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr Box kWhole{0, 0, 400, 300};

TransformVals settings(float va, float incl, int perspective) {
  TransformVals v = kDefaultVals;
  v.viewangle = va;
  v.inclination = incl;
  v.perspective = perspective;
  return v;
}

TEST(OutputFit, SidesEmptinessAndBytes) {
  const std::uint64_t any = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    double w, h;
    int bpp;
    std::uint64_t bound;
    Refusal want;
  } cases[] = {
      {524288.0, 1.0, 4, any, Refusal::none},
      {524288.9, 524288.9, 4, any, Refusal::none},  // sides count truncated, bytes do not overflow
      {524289.0, 1.0, 4, any, Refusal::output_too_large},
      {1.0, 524289.0, 4, any, Refusal::output_too_large},
      {1e300, 0.5, 4, any, Refusal::output_too_large},  // too large before empty
      {kNaN, 5.0, 4, any, Refusal::output_too_large},
      {5.0, kInf, 4, any, Refusal::output_too_large},
      {0.99, 5.0, 4, any, Refusal::output_empty},
      {5.0, 0.5, 4, any, Refusal::output_empty},
      {-3.0, 5.0, 4, any, Refusal::output_empty},
      {10.0, 25.0, 4, 1000, Refusal::none},  // exactly the bound
      {10.0, 25.0, 4, 999, Refusal::output_memory},
      {10.9, 25.0, 4, 1000, Refusal::none},  // bytes of the truncated sides
      {11.0, 25.0, 4, 1000, Refusal::output_memory},
      {10.0, 25.0, 1, 250, Refusal::none},  // the pixel size counts
      {10.0, 25.0, 2, 250, Refusal::output_memory},
  };
  for (const Case& c : cases)
    EXPECT_EQ(output_fit(c.w, c.h, c.bpp, c.bound), c.want) << c.w << " x " << c.h << " x " << c.bpp;
}

TEST(OutputFit, BoundIsAQuarterOfPhysicalMemory) {
  const std::uint64_t bound = memory_bound();
  EXPECT_GT(bound, std::uint64_t{64} << 20);
  EXPECT_EQ(bound % 1024, 0u);  // pages / 4: whole kilobytes on any machine
}

// The plans, through check_settings, for the transform the settings choose;
// the in-memory frame refuses alike and leaves the layer as it was.
TEST(Opening, EveryTransformRefusesBeforeAnyChange) {
  struct Case {
    const char* what;
    TransformVals vals;
    Box box;
    Refusal want;
  } cases[] = {
      {"box right of the layer", settings(65, 0, 0), Box{400, 20, 400, 100}, Refusal::selection_empty},
      {"box below the layer", settings(65, 10, 0), Box{10, 300, 110, 300}, Refusal::selection_empty},
      {"box left of the layer", settings(65, 10, 1), Box{0, 20, 0, 100}, Refusal::selection_empty},
      {"view angle before the box", settings(180, 0, 0), Box{400, 20, 400, 100}, Refusal::viewangle_range},
      {"NaN inclination: the cylinder", settings(65, kNaN, 0), kWhole, Refusal::inclination_not_finite},
      {"NaN inclination: perspective", settings(65, kNaN, 1), kWhole, Refusal::inclination_not_finite},
      {"infinite inclination: the cone", settings(65, kInf, 0), kWhole, Refusal::inclination_not_finite},
      {"cone at 90", settings(65, 90, 0), kWhole, Refusal::inclination_range},
      {"cone at -180", settings(65, -180, 0), kWhole, Refusal::inclination_range},
      {"perspective at 90", settings(65, 90, 1), kWhole, Refusal::inclination_range},
      {"perspective at -1000", settings(65, -1000, 1), kWhole, Refusal::inclination_range},
      {"cone just short of 90", settings(65, std::nextafter(90.0f, 0.0f), 0), kWhole, Refusal::output_empty},
      {"cone at 89.99", settings(65, 89.99f, 0), kWhole, Refusal::output_empty},
      {"perspective at 60", settings(65, 60, 1), kWhole, Refusal::perspective_width},
      {"view angle 0.0001", settings(0.0001f, 0, 0), kWhole, Refusal::viewangle_range},
      {"just above 0.0001", settings(std::nextafter(0.0001f, 1.0f), 0, 0), kWhole, Refusal::none},
      {"view angle 179.99", settings(179.99f, 10, 0), kWhole, Refusal::viewangle_range},
      {"just below 179.99", settings(std::nextafter(179.99f, 0.0f), 0, 0), kWhole, Refusal::none},
      {"one column at column 0", settings(179.98f, 0, 0), Box{0, 0, 1, 50}, Refusal::focal_distance},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_settings(c.vals, c.box).why, c.want);
    Image layer = make_fixture(400, 300, 3, 7);
    const Image before = layer;
    EXPECT_EQ(apply_in_place(layer, c.vals, c.box), c.want);
    if (c.want != Refusal::none) {
      EXPECT_EQ(layer.bpp, 3);
      EXPECT_EQ(layer.width, 400);
      EXPECT_EQ(layer.data, before.data);
    }
  }
}

TEST(Opening, AWideThinLayerAsAConeIsRefusedForItsMemory) {
  // 452028 x 34653 from 524288 x 2: each side within the host's limit.
  const Box box{0, 0, 524288, 2};
  const TransformVals v = settings(65, 30, 0);
  ASSERT_LT(memory_bound(), std::uint64_t{452028} * 34653 * 4) << "a machine that could hold it";
  Refusal why = Refusal::none;
  EXPECT_FALSE(plan_cone(v, box, &why).has_value());
  EXPECT_EQ(why, Refusal::output_memory);
  const RefusalRecord r = check_settings(v, box);
  EXPECT_EQ(r.why, Refusal::output_memory);
  EXPECT_EQ(r.width, 452028.0);
  EXPECT_EQ(r.height, 34653.0);
  EXPECT_EQ(r.bpp, kAssumedBpp);
  EXPECT_EQ(r.bound, memory_bound());
}

// A small selection far from a large layer's corner: the run holds the box
// and the output, nothing of the layer's size.  (The perspective
// correction's own output grows with the distance from the corner.)
TEST(Opening, ASmallSelectionOnAHugeLayerIsMappedForWhatItHolds) {
  const Box box{59000, 29200, 60000, 30000};  // 1000 x 800 of 60000 x 30000
  for (const TransformVals& v : {settings(65, 10, 0), settings(65, -25, 0), settings(65, 0, 0)}) {
    Refusal why = Refusal::viewangle_range;
    const std::optional<TransformPlan> plan = plan_transform(v, box, &why);
    ASSERT_TRUE(plan.has_value()) << static_cast<int>(why);
    EXPECT_EQ(check_settings(v, box).why, Refusal::none);
    const RunMemory m = run_memory(*plan, PixelLayout{3, false, false, SampleType::u8});
    EXPECT_EQ(m.box, std::uint64_t{1000} * 800 * 4);  // with its alpha
    EXPECT_LT(m.peak, std::uint64_t{20} << 20);
  }
}

TEST(Limits, PerspectiveLimitIsTheLastAcceptedInclination) {
  struct Case {
    Box box;
    float va;
    double about;
  } cases[] = {
      {kWhole, 65, 46.30}, {Box{0, 0, 600, 400}, 65, 49.65}, {Box{100, 50, 300, 250}, 65, 0.0},
      {kWhole, 20, 0.0},   {kWhole, 150, 0.0},
  };
  for (const Case& c : cases) {
    for (float sign : {1.0f, -1.0f}) {
      SCOPED_TRACE(std::to_string(c.box.x2) + "x" + std::to_string(c.box.y2) + " at " + std::to_string(c.va) +
                   (sign < 0 ? " down" : " up"));
      TransformVals v = settings(c.va, 0, 1);
      const std::optional<float> l = perspective_limit(v, c.box, sign);
      ASSERT_TRUE(l.has_value());
      EXPECT_EQ(std::signbit(*l), sign < 0);
      if (c.about != 0.0) {
        EXPECT_NEAR(std::fabs(*l), c.about, 0.005);
      }
      v.inclination = *l;
      EXPECT_TRUE(plan_perspective(v, c.box, nullptr).has_value());
      v.inclination = std::nextafter(*l, sign * 90.0f);
      Refusal why = Refusal::none;
      EXPECT_FALSE(plan_perspective(v, c.box, &why).has_value());
      EXPECT_TRUE(why == Refusal::perspective_width || why == Refusal::perspective_depth ||
                  why == Refusal::perspective_extent || why == Refusal::output_too_large)
          << static_cast<int>(why);
    }
  }
}

TEST(Limits, ViewAngleLimitIsTheLastWithAFocalDistance) {
  const Box narrow{0, 0, 1, 50};
  const std::optional<float> l = viewangle_limit(kDefaultVals, narrow);
  ASSERT_TRUE(l.has_value());
  EXPECT_NEAR(*l, 360.0 * std::atan(5000.0) / kPi, 1e-4);  // f = 0.5 / tan(va / 2) >= 0.0001
  EXPECT_TRUE(make_frame(settings(*l, 0, 0), narrow).has_value());
  EXPECT_FALSE(make_frame(settings(std::nextafter(*l, 180.0f), 0, 0), narrow).has_value());
  // A wider box keeps a focal distance up to the view angle's own bound.
  EXPECT_EQ(viewangle_limit(kDefaultVals, kWhole), std::nextafter(179.99f, 0.0f));
}

TEST(ShownValue, ReadsBackAsTheHeldValueAndOnTheAskedSide) {
  struct Case {
    double v;
    Reads reads;
    double bound;
    const char* want;
  } cases[] = {
      {65.0f, Reads::any, 0, "65"},
      {65.3f, Reads::any, 0, "65.3"},
      {-0.5f, Reads::any, 0, "-0.5"},
      {179.99f, Reads::at_least, 179.99, "179.99"},
      {179.99f, Reads::above, 179.99, "179.99001"},
      {0.0001f, Reads::at_most, 0.0001, "0.0001"},
      {0.0001f, Reads::below, 0.0001, "0.000099999997"},
      {46.31f, Reads::above, 46.3, "46.31"},
      {std::numeric_limits<float>::max(), Reads::any, 0, "3.4028235e+38"},
      {1e-30f, Reads::any, 0, "1e-30"},
      {kNaN, Reads::any, 0, "NaN"},
      {kInf, Reads::any, 0, "inf"},
      {-kInf, Reads::any, 0, "-inf"},
      // Passed as a double beyond single precision: quoted as passed.
      {1e39, Reads::any, 0, "1e+39"},
      {-2.5e300, Reads::any, 0, "-2.5e+300"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_value(c.v, c.reads, c.bound), c.want) << c.v;
}

std::string message_of(const TransformVals& v, Box box) { return refusal_message(check_settings(v, box)); }

TEST(Messages, EachRefusalSaysWhatWithTheValueAndWhatIsValid) {
  struct Case {
    TransformVals vals;
    Box box;
    const char* want;
  } cases[] = {
      {settings(65, 0, 0), Box{400, 20, 400, 100}, "The selection does not overlap the layer."},
      {settings(180, 0, 0), kWhole,
       "The view angle must be greater than 0.0001 and less than 179.99 degrees (got 180)"},
      {settings(179.99f, 0, 1), kWhole,
       "The view angle must be greater than 0.0001 and less than 179.99 degrees (got 179.99)"},
      {settings(0.0001f, 10, 0), kWhole,
       "The view angle must be greater than 0.0001 and less than 179.99 degrees (got 0.0001)"},
      {settings(-5, 0, 0), kWhole, "The view angle must be greater than 0.0001 and less than 179.99 degrees (got -5)"},
      {settings(kNaN, 0, 0), kWhole,
       "The view angle must be greater than 0.0001 and less than 179.99 degrees (got NaN)"},
      {settings(kInf, 0, 0), kWhole,
       "The view angle must be greater than 0.0001 and less than 179.99 degrees (got inf)"},
      {settings(65, 180, 0), kWhole, "The inclination must be greater than -90 and less than 90 degrees (got 180)"},
      {settings(65, -90, 1), kWhole, "The inclination must be greater than -90 and less than 90 degrees (got -90)"},
      {settings(65, kNaN, 0), kWhole, "The inclination must be greater than -90 and less than 90 degrees (got NaN)"},
      {settings(65, -kInf, 0), kWhole,
       "The inclination must be greater than -90 and less than 90 degrees (got -inf)"},
      {settings(65, 60, 1), kWhole,
       "At a view angle of 65 degrees the perspective correction can straighten inclinations up to 46.3 degrees "
       "(got 60)"},
      {settings(65, -47, 1), kWhole,
       "At a view angle of 65 degrees the perspective correction can straighten inclinations down to -46.3 "
       "degrees (got -47)"},
      {settings(65, 60, 1), Box{0, 0, 600, 400},
       "At a view angle of 65 degrees the perspective correction can straighten inclinations up to 49.6 degrees "
       "(got 60)"},
      {settings(179.98f, 0, 0), Box{0, 0, 1, 50},
       "The selection is too narrow for this view angle, which must be at most 179.97 degrees (got 179.98)"},
      {settings(65, 89.99f, 0), kWhole, "At an inclination of 89.99 degrees the cone would be narrower than one pixel."},
      // No inclination gives a one-pixel box a column at 65 degrees.
      {settings(65, 10, 0), Box{0, 0, 1, 1},
       "The view angle is too wide for a cone: at an inclination of 10 degrees it must be at most 53.49 degrees "
       "(got 65)"},
      // Every cone this wide is narrower than a pixel: the view angle is the cause.
      {settings(179.98f, 10, 0), kWhole,
       "The view angle is too wide for a cone: at an inclination of 10 degrees it must be at most 179.79 degrees "
       "(got 179.98)"},
      {settings(179.98f, -0.01f, 0), kWhole,
       "The view angle is too wide for a cone: at an inclination of -0.01 degrees it must be at most 179.81 "
       "degrees (got 179.98)"},
      {settings(65, 0, 1), Box{0, 0, 1, 50}, "The selection is too small: the result would be narrower than one pixel."},
      {settings(65, 30, 0), Box{0, 0, 500000, 375000},
       "The result would be 539177 × 378916 pixels, more than a GIMP image can hold (at most 524288 pixels a side)."},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.vals, c.box), c.want);
  EXPECT_EQ(message_of(settings(65, 10, 0), kWhole), "");
}


TEST(Messages, MemoryStatesTheNeedAndTheAllowance) {
  RefusalRecord r;
  r.why = Refusal::output_memory;
  r.transform = Transform::cone;
  r.width = 452028;
  r.height = 34653;
  r.bound = 6318245888;  // a quarter of 23.5 GiB
  EXPECT_EQ(refusal_message(r),
            "The result would be 452028 × 34653 pixels, more than this computer can hold: mapping it needs 62.7 GB "
            "at 4 bytes a pixel, and a run may take at most 6.3 GB, a quarter of the memory.");
  // The whole run's need where it is known; just over the allowance never
  // reads as within it: the need rounds up, the allowance down.
  r.width = 40000;
  r.height = 19745;
  r.need = 6318245889;
  EXPECT_EQ(refusal_message(r),
            "The result would be 40000 × 19745 pixels, more than this computer can hold: mapping it needs 6.4 GB at "
            "4 bytes a pixel, and a run may take at most 6.3 GB, a quarter of the memory.");
  // A run refused for its whole need quotes its plan's result: a 16-bit RGB
  // cylinder of 30000 x 20000, its box, the box's copy with alpha and the
  // 26712 x 20000 result.
  const Box box{0, 0, 30000, 20000};
  const std::optional<TransformPlan> plan = plan_transform(settings(65, 0, 0), box, nullptr);
  ASSERT_TRUE(plan.has_value());
  const RunMemory m = run_memory(*plan, PixelLayout{3, false, false, SampleType::u16});
  RefusalRecord whole = refusal_record(settings(65, 0, 0), box, Refusal::output_memory, 8, m.peak);
  whole.bound = 6318245888;
  EXPECT_EQ(refusal_message(whole),
            "The result would be 26712 × 20000 pixels, more than this computer can hold: mapping it needs 9.1 GB at "
            "8 bytes a pixel, and a run may take at most 6.3 GB, a quarter of the memory.");
}

// The number after "got", and the bound before it, as the message prints them.
double quoted(const std::string& message, const std::string& before) {
  const std::size_t at = message.find(before);
  if (at == std::string::npos) return kNaN;
  return std::strtod(message.c_str() + at + before.size(), nullptr);
}

// The limit a too wide cone is given maps, and the float above it does not;
// a script's double beyond single precision is quoted as it passed it.
TEST(Messages, ViewAngleOfAConeAndValuesAsPassed) {
  for (float incl : {10.0f, -0.01f, 45.0f}) {
    const RefusalRecord r = check_settings(settings(179.98f, incl, 0), kWhole);
    ASSERT_EQ(r.why, Refusal::output_empty) << incl;
    ASSERT_FALSE(std::isnan(r.limit)) << incl;
    const float limit = static_cast<float>(r.limit);
    EXPECT_EQ(check_settings(settings(limit, incl, 0), kWhole).why, Refusal::none) << incl;
    EXPECT_EQ(check_settings(settings(std::nextafter(limit, 180.0f), incl, 0), kWhole).why, Refusal::output_empty);
    const double shown = quoted(refusal_message(r), "at most ");
    EXPECT_EQ(check_settings(settings(static_cast<float>(shown), incl, 0), kWhole).why, Refusal::none) << incl;
  }
  RefusalRecord r = check_settings(settings(static_cast<float>(1e39), 0, 0), kWhole);
  quote_passed(r, 1e39, 0.0);
  EXPECT_EQ(refusal_message(r), "The view angle must be greater than 0.0001 and less than 179.99 degrees (got 1e+39)");
  r = check_settings(settings(65, static_cast<float>(-1e39), 0), kWhole);
  quote_passed(r, 65.0, -1e39);
  EXPECT_EQ(refusal_message(r), "The inclination must be greater than -90 and less than 90 degrees (got -1e+39)");
  // A value the record does not hold is not quoted.
  r = check_settings(settings(180, 0, 0), kWhole);
  quote_passed(r, 200.0, 0.0);
  EXPECT_EQ(refusal_message(r), "The view angle must be greater than 0.0001 and less than 179.99 degrees (got 180)");
}

TEST(Messages, QuotedValuesNeverReadAsValid) {
  // The floats next to the view angle's bounds, outside them.
  float above = 179.99f, below = 0.0001f;
  for (int i = 0; i < 40; ++i, above = std::nextafter(above, 180.0f), below = std::nextafter(below, 0.0f)) {
    for (float va : {above, below}) {
      const std::string m = message_of(settings(va, 0, 0), kWhole);
      const double got = quoted(m, "(got ");
      EXPECT_EQ(static_cast<float>(got), va) << m;
      EXPECT_TRUE(va > 1.0f ? got >= 179.99 : got <= 0.0001) << m;
    }
  }
  // Just beyond the perspective limit: the limit as printed is valid, the
  // value as printed lies beyond it.
  for (float va : {30.0f, 65.0f, 100.0f}) {
    for (float sign : {1.0f, -1.0f}) {
      const float l = *perspective_limit(settings(va, 0, 1), kWhole, sign);
      float incl = l;
      for (int i = 0; i < 20; ++i) {
        incl = std::nextafter(incl, sign * 90.0f);
        const std::string m = message_of(settings(va, incl, 1), kWhole);
        const double shown_limit = quoted(m, sign > 0 ? "up to " : "down to ");
        const double got = quoted(m, "(got ");
        EXPECT_LE(std::fabs(shown_limit), std::fabs(l)) << m;
        EXPECT_TRUE(plan_perspective(settings(va, static_cast<float>(shown_limit), 1), kWhole, nullptr)) << m;
        EXPECT_GT(std::fabs(got), std::fabs(shown_limit)) << m;
        EXPECT_EQ(static_cast<float>(got), incl) << m;
      }
    }
  }
}

// The classic rendering does not turn: a roll asked of it is refused before
// anything is planned, whatever the projection that has a classic kernel;
// the sphere has none and renders the roll precisely.  A roll that is not
// a number is refused by every projection.
TEST(Refusals, RollWithTheClassicRenderingOrNotANumber) {
  const Box box{0, 0, 300, 200};
  for (Transform t : {Transform::cylinder, Transform::perspective, Transform::cone, Transform::sphere}) {
    SCOPED_TRACE(static_cast<int>(t));
    TransformVals v = kDefaultVals;
    v.inclination = t == Transform::cylinder ? 0.0f : 10.0f;
    v.perspective = t == Transform::perspective;
    Refusal why = Refusal::none;
    const auto classic = plan_transform(t, v, box, &why, Rendering::classic, 0.6);
    EXPECT_EQ(classic.has_value(), t == Transform::sphere);
    EXPECT_EQ(why, t == Transform::sphere ? Refusal::none : Refusal::roll_classic);
    EXPECT_TRUE(plan_transform(t, v, box, &why, Rendering::precise, 0.6));
    EXPECT_FALSE(plan_transform(t, v, box, &why, Rendering::precise, kNaN));
    EXPECT_EQ(why, Refusal::roll_not_finite);
    // A wrong view angle is named first.
    v.viewangle = 0.0f;
    EXPECT_FALSE(plan_transform(t, v, box, &why, Rendering::classic, 0.6));
    EXPECT_EQ(why, Refusal::viewangle_range);
  }
  RefusalRecord r = refusal_record(Transform::cone, kDefaultVals, box, Refusal::roll_classic, kAssumedBpp, 0, -1.25);
  EXPECT_EQ(refusal_message(r),
            "The classic rendering does not turn the picture: for a roll of -1.25 degrees choose the precise "
            "rendering, or set the roll to 0.");
}

// A camera pointed straight up or down is a photo the sphere maps; the
// other projections refuse it, as they refuse any steeper one, with the
// shared rule, and the sphere refuses beyond it with its own.
TEST(Refusals, StraightUpOrDownOnlyOnTheSphere) {
  const Box box{0, 0, 300, 200};
  for (Transform t : {Transform::cylinder, Transform::perspective, Transform::cone, Transform::sphere}) {
    for (const float incl : {90.0f, -90.0f, std::nextafter(90.0f, 91.0f), -90.5f}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(t) << " " << incl);
      TransformVals v = kDefaultVals;
      v.inclination = incl;
      v.perspective = t == Transform::perspective;
      const RefusalRecord r = check_settings(t, v, box, Rendering::precise, 0.0);
      const bool maps = t == Transform::sphere && std::fabs(incl) == 90.0f;
      EXPECT_EQ(r.why, maps ? Refusal::none : Refusal::inclination_range);
      if (maps) continue;
      const std::string m = refusal_message(r);
      const std::string got = incl == -90.5f ? "-90.5" : (incl < 0 ? "-90" : (std::fabs(incl) > 90.0f ? "90.00001" : "90"));
      EXPECT_EQ(m, t == Transform::sphere
                       ? "The inclination must be from -90 to 90 degrees (got " + got + ")"
                       : "The inclination must be greater than -90 and less than 90 degrees (got " + got + ")");
    }
  }
}

// Every message in German through the catalogue the build compiles: it is
// translated, and it quotes the same numbers.
TEST(Messages, GermanCatalogueTranslatesEveryRefusal) {
#ifndef LENTAVO_BUILD_LOCALEDIR
  GTEST_SKIP() << "the catalogue is built with the plug-in";
#else
  const std::string dir = LENTAVO_BUILD_LOCALEDIR;
  ASSERT_TRUE(std::ifstream(dir + "/de/LC_MESSAGES/gimp-lentavo.mo").good()) << dir;
  std::vector<RefusalRecord> records;
  const auto add = [&](Refusal why, Transform t, double va, double incl, double limit, double w, double h,
                       std::uint64_t need) {
    RefusalRecord r;
    r.why = why;
    r.transform = t;
    r.viewangle = va;
    r.inclination = incl;
    r.limit = limit;
    r.width = w;
    r.height = h;
    r.need = need;
    r.bound = 6318245888;
    records.push_back(r);
  };
  add(Refusal::selection_empty, Transform::cone, 65, 10, kNaN, 0, 0, 0);
  add(Refusal::viewangle_range, Transform::cylinder, 180, 0, kNaN, 0, 0, 0);
  add(Refusal::focal_distance, Transform::cylinder, 179.98f, 0, 179.977f, 0, 0, 0);
  add(Refusal::focal_distance, Transform::cylinder, 179.98f, 0, kNaN, 0, 0, 0);
  add(Refusal::inclination_range, Transform::cone, 65, 180, kNaN, 0, 0, 0);
  add(Refusal::perspective_width, Transform::perspective, 65, 60, 46.3f, 0, 0, 0);
  add(Refusal::perspective_width, Transform::perspective, 65, -60, -46.3f, 0, 0, 0);
  add(Refusal::perspective_depth, Transform::perspective, 65, 60, kNaN, 0, 0, 0);
  add(Refusal::output_empty, Transform::cone, 65, 89.99f, kNaN, 0, 300, 0);
  add(Refusal::output_empty, Transform::cone, 65, 89.99f, kNaN, 5, 0, 0);
  add(Refusal::output_empty, Transform::cone, 179.98f, 10, 179.93f, 0, 300, 0);
  add(Refusal::output_empty, Transform::perspective, 65, 0, kNaN, 0, 50, 0);
  add(Refusal::output_empty, Transform::perspective, 65, 0, kNaN, 5, 0, 0);
  add(Refusal::output_too_large, Transform::cone, 65, 30, kNaN, 539177, 378916, 0);
  add(Refusal::output_memory, Transform::cone, 65, 30, kNaN, 452028, 34653, 0);
  add(Refusal::output_memory, Transform::cone, 65, 30, kNaN, 40000, 39490, 6318245889);
  add(Refusal::roll_classic, Transform::cone, 65, 10, kNaN, 0, 0, 0);
  records.back().roll = 0.6;
  add(Refusal::roll_not_finite, Transform::sphere, 65, 10, kNaN, 0, 0, 0);
  records.back().roll = kNaN;
  add(Refusal::inclination_range, Transform::sphere, 65, 95, kNaN, 0, 0, 0);
  add(Refusal::cylinder_pole, Transform::cylinder, 65, 70, kNaN, 0, 0, 0);
  add(Refusal::cylinder_pole, Transform::cylinder, 65, -70, kNaN, 0, 0, 0);
  add(Refusal::inclination_classic, Transform::cylinder, 65, 12.5, kNaN, 0, 0, 0);

  std::vector<std::string> english;
  for (const RefusalRecord& r : records) english.push_back(refusal_message(r));
  const char* old_language = std::getenv("LANGUAGE");
  const std::string saved = old_language != nullptr ? old_language : "";
  const std::string old_locale = std::setlocale(LC_ALL, nullptr);
  setenv("LANGUAGE", "de", 1);
  std::setlocale(LC_ALL, "C.UTF-8");
  bindtextdomain(kTextDomain, dir.c_str());
  bind_textdomain_codeset(kTextDomain, "UTF-8");
  const std::regex number("-?[0-9]+(\\.[0-9]+)?");
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string german = refusal_message(records[i]);
    EXPECT_NE(german, english[i]);
    std::vector<std::string> en_numbers, de_numbers;
    for (auto it = std::sregex_iterator(english[i].begin(), english[i].end(), number); it != std::sregex_iterator();
         ++it)
      en_numbers.push_back(it->str());
    for (auto it = std::sregex_iterator(german.begin(), german.end(), number); it != std::sregex_iterator(); ++it)
      de_numbers.push_back(it->str());
    EXPECT_EQ(de_numbers, en_numbers) << german;
  }
  if (old_language != nullptr)
    setenv("LANGUAGE", saved.c_str(), 1);
  else
    unsetenv("LANGUAGE");
  std::setlocale(LC_ALL, old_locale.c_str());
#endif
}

}  // namespace
}  // namespace lentavo
