// The inclination and roll found from a photo's converging verticals, on
// rendered scenes whose camera is known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "lentavo/estimate.hpp"
#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"
#include "degrade.hpp"
#include "scene.hpp"

namespace lentavo {
namespace {

struct Case {
  double viewangle, inclination, roll;
  double noise;  // standard deviation of added gray noise, 8-bit levels
  int jpeg;      // JPEG quality the picture goes through, 0 for none
  int width = 1200, height = 800, supersample = 2;
};

// How CTest and GoogleTest name a case in their reports.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " view " << c.viewangle << " inclination " << c.inclination << " roll "
      << c.roll << " noise " << c.noise << " jpeg " << c.jpeg;
}

scene::Camera camera(const Case& c) {
  scene::Camera cam;
  cam.width = c.width;
  cam.height = c.height;
  cam.viewangle = c.viewangle;
  cam.inclination = c.inclination;
  cam.roll = c.roll;
  cam.supersample = c.supersample;
  return cam;
}

Image photo(const Case& c, const scene::Content& content = {}) {
  Image img = scene::render_image(camera(c), content);
  if (c.noise > 0.0) img = degrade::add_noise(std::move(img), c.noise);
  if (c.jpeg > 0) img = degrade::through_jpeg(img, c.jpeg);
  return img;
}

// View angles 40 .. 90, inclinations -30 .. 30 with a level camera among
// them (parallel verticals), roll up to 2 degrees either way, clean, noisy
// and through JPEG; a portrait frame, and a photo above the detector's
// working size, which is reduced first.  One test per case, so that CTest
// spreads them over the cores.
const Case kScenes[] = {
    {40, 0, 0, 0, 0},      {40, 30, 1, 3, 80},     {40, -30, -2, 0, 0},   {40, -5, 0, 0, 0},
    {50, 10, 0.5, 3, 0},   {50, -20, 0, 0, 80},    {65, 0, 2, 3, 80},     {65, 15, 0, 0, 0},
    {65, -5, -0.05, 3, 0}, {65, 3, 0.3, 0, 80},    {75, 25, -1, 3, 80},   {75, -12, 1.5, 0, 0},
    {90, 30, 2, 0, 0},     {90, -30, -2, 3, 80},   {90, 0.5, 0, 3, 0},    {90, -0.2, -0.7, 0, 80},
    {55, 20, -0.4, 3, 80, 800, 1200},
    {70, -18, 0.9, 3, 80, 3600, 2400, 1},
};

class RenderedScene : public ::testing::TestWithParam<Case> {};

TEST_P(RenderedScene, WithinATenthOfADegree) {
  const Case& c = GetParam();
  const InclinationEstimate e = estimate_inclination(photo(c), c.viewangle);
  std::printf("%dx%d va %4.1f incl %+6.2f roll %+5.2f noise %.0f jpeg %2d: incl %+8.4f (err %+.4f, unc %.4f)"
              " roll %+7.4f (err %+.4f, unc %.4f) lines %d segs %d/%d rms %.3f chance 1e%.1f\n",
              c.width, c.height, c.viewangle, c.inclination, c.roll, c.noise, c.jpeg, e.inclination,
              e.inclination - c.inclination, e.uncertainty, e.roll, e.roll - c.roll, e.roll_uncertainty, e.lines,
              e.segments, e.candidates, e.rms_px, e.false_alarms_log10);
  ASSERT_EQ(e.status, EstimateStatus::ok) << e.message;
  EXPECT_NEAR(e.inclination, c.inclination, 0.1);
  EXPECT_NEAR(e.roll, c.roll, 0.05);
  // The uncertainty means what it says: the error within a few of it,
  // and it is no blanket figure either.
  EXPECT_LT(std::fabs(e.inclination - c.inclination), 4.0 * e.uncertainty + 0.002);
  EXPECT_LT(std::fabs(e.roll - c.roll), 4.0 * e.roll_uncertainty + 0.002);
  EXPECT_LT(e.uncertainty, 0.1);
  EXPECT_GE(e.lines, 4);
  EXPECT_EQ(e.level_first, std::fabs(c.roll) > kLevelRoll);
}

std::string scene_name(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  // 12.5 -> "12p5", -0.05 -> "m0p05": names may hold letters, digits, '_'.
  auto num = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", std::fabs(v));
    std::string s = v < 0.0 ? "m" : "";
    for (const char* p = buf; *p; ++p) s += *p == '.' ? 'p' : *p;
    return s;
  };
  std::string n = "va" + num(c.viewangle) + "_incl" + num(c.inclination) + "_roll" + num(c.roll);
  if (c.noise > 0.0) n += "_noise";
  if (c.jpeg > 0) n += "_jpeg";
  if (c.width != 1200 || c.height != 800) n += "_" + std::to_string(c.width) + "x" + std::to_string(c.height);
  return n;
}

INSTANTIATE_TEST_SUITE_P(EstimateInclination, RenderedScene, ::testing::ValuesIn(kScenes), scene_name);

// Long straight dark edges leaning 8 to 40 degrees either way, across the
// picture: a roof, a ramp, a cable.
void draw_slanted(Image& img, int count, std::uint64_t seed) {
  cv::Mat m(img.height, img.width, CV_8UC3, img.data.data());
  degrade::Noise n;
  n.s ^= seed;
  for (int k = 0; k < count; ++k) {
    const double tilt = (8.0 + 32.0 * n.uniform()) * (k % 2 ? 1.0 : -1.0) * 3.141592653589793 / 180.0;
    const double x = 0.1 * img.width + 0.8 * img.width * n.uniform(), y = 0.25 * img.height + 0.5 * img.height * n.uniform();
    const double half = 250.0 + 150.0 * n.uniform();
    const cv::Point a(trunc_to_int(x - half * std::sin(tilt)), trunc_to_int(y - half * std::cos(tilt)));
    const cv::Point b(trunc_to_int(x + half * std::sin(tilt)), trunc_to_int(y + half * std::cos(tilt)));
    cv::line(m, a, b, cv::Scalar(30, 30, 30), 3, cv::LINE_AA);
  }
}

// Long straight edges that lean but are no world verticals (a roof, a
// ramp, a cable): the fit must leave them out, not average them in.
TEST(EstimateInclination, SlantedEdgesAreRejected) {
  const Case c{65, 12, 0.6, 3, 0};
  Image img = photo(c);
  draw_slanted(img, 14, 0);
  const InclinationEstimate e = estimate_inclination(img, c.viewangle);
  std::printf("slanted edges: incl %+.4f (unc %.4f) roll %+.4f lines %d segs %d/%d\n", e.inclination,
              e.uncertainty, e.roll, e.lines, e.segments, e.candidates);
  ASSERT_EQ(e.status, EstimateStatus::ok) << e.message;
  EXPECT_NEAR(e.inclination, c.inclination, 0.1);
  EXPECT_NEAR(e.roll, c.roll, 0.05);
  EXPECT_GT(e.candidates, e.segments + 14);  // both sides of every slanted line were seen and left out
}

// Horizontals only, even where the inclination makes them steep near the
// frame's sides, a picture with no lines at all, and straight edges in
// every direction but with no point in common (any two meet somewhere, no
// third goes through that point): no guess.
TEST(EstimateInclination, NoVerticalsNoEstimate) {
  const scene::Content horizontals_only{true, true, true, false};
  const scene::Content bare{true, false, true, true};
  const struct {
    Case c;
    scene::Content content;
    int slanted;  // edges drawn over the picture, with their seed
  } pictures[] = {{{65, 15, 0, 0, 0}, horizontals_only, 0}, {{90, 30, 2, 3, 80}, horizontals_only, 0},
                  {{90, -30, -1, 0, 0}, horizontals_only, 0}, {{65, 0, 0, 3, 80}, bare, 0},
                  {{65, 10, 0, 0, 0}, bare, 1},              {{65, 10, 0, 0, 0}, bare, 2},
                  {{40, -10, 0, 3, 80}, bare, 3}};
  for (const auto& p : pictures) {
    Image img = photo(p.c, p.content);
    if (p.slanted) draw_slanted(img, 14, static_cast<std::uint64_t>(p.slanted));
    const InclinationEstimate e = estimate_inclination(img, p.c.viewangle);
    std::printf("no verticals, va %.0f incl %+.0f slanted %d: %s (candidates %d)\n", p.c.viewangle,
                p.c.inclination, p.slanted, format_estimate(e).c_str(), e.candidates);
    EXPECT_EQ(e.status, EstimateStatus::not_enough_lines) << p.c.viewangle << " " << p.c.inclination << " " << p.slanted;
    EXPECT_EQ(format_estimate(e).rfind("no estimate: not enough vertical lines", 0), 0u) << format_estimate(e);
  }
}

// Every sample type and channel count is read as the same picture: 16-bit
// samples that are the 8-bit ones times 257, and alpha that is full, give
// the very same answer; gray and float ones the same within rounding.
TEST(EstimateInclination, EveryLayoutReadsTheSamePicture) {
  const Case c{60, -14, 0.4, 0, 0};
  const Image rgb = photo(c);
  const InclinationEstimate base = estimate_inclination(rgb, c.viewangle);
  ASSERT_EQ(base.status, EstimateStatus::ok);
  auto convert = [&](const PixelLayout& l, auto&& store) {
    Image out = make_image(rgb.width, rgb.height, l);
    for (int y = 0; y < rgb.height; ++y)
      for (int x = 0; x < rgb.width; ++x) store(rgb.pixel(x, y), out.pixel(x, y));
    return out;
  };
  const Image u16 = convert({4, true, false, SampleType::u16}, [](const std::uint8_t* s, std::uint8_t* d) {
    for (int k = 0; k < 4; ++k) {
      const std::uint16_t v = static_cast<std::uint16_t>((k < 3 ? s[k] : 255) * 257);
      std::memcpy(d + 2 * k, &v, 2);
    }
  });
  const Image rgba = convert({4, true, false, SampleType::u8}, [](const std::uint8_t* s, std::uint8_t* d) {
    for (int k = 0; k < 3; ++k) d[k] = s[k];
    d[3] = 255;
  });
  const Image f32 = convert({3, false, false, SampleType::f32}, [](const std::uint8_t* s, std::uint8_t* d) {
    for (int k = 0; k < 3; ++k) {
      const float v = static_cast<float>(s[k] / 255.0);
      std::memcpy(d + 4 * k, &v, 4);
    }
  });
  // Gray with alpha, the gray being the green channel: another picture of
  // the same lines.
  const Image ga16 = convert({2, true, false, SampleType::u16}, [](const std::uint8_t* s, std::uint8_t* d) {
    const std::uint16_t v[2] = {static_cast<std::uint16_t>(s[1] * 257), 65535};
    std::memcpy(d, v, 4);
  });
  for (const Image* img : {&u16, &rgba}) {
    const InclinationEstimate e = estimate_inclination(*img, c.viewangle);
    EXPECT_EQ(e.inclination, base.inclination) << img->layout.channels;
    EXPECT_EQ(e.roll, base.roll) << img->layout.channels;
    EXPECT_EQ(e.lines, base.lines) << img->layout.channels;
  }
  for (const Image* img : {&f32, &ga16}) {
    const InclinationEstimate e = estimate_inclination(*img, c.viewangle);
    ASSERT_EQ(e.status, EstimateStatus::ok) << img->layout.channels;
    EXPECT_NEAR(e.inclination, c.inclination, 0.1) << img->layout.channels;
    EXPECT_NEAR(e.roll, c.roll, 0.05) << img->layout.channels;
  }
  // Alpha is honoured: a transparent left third hides its lines.
  Image part = rgba;
  for (int y = 0; y < part.height; ++y)
    for (int x = 0; x < part.width / 3; ++x) part.pixel(x, y)[3] = 0;
  const InclinationEstimate h = estimate_inclination(part, c.viewangle);
  ASSERT_EQ(h.status, EstimateStatus::ok) << h.message;
  EXPECT_LT(h.lines, base.lines);
  EXPECT_NEAR(h.inclination, c.inclination, 0.1);
}

TEST(EstimateInclination, RefusesWhatItCannotRead) {
  const Image rgb = photo({65, 5, 0, 0, 0});
  // The mapping's own bounds and words: 0.0001 and 179.99 held as floats
  // lie outside, and so does a double that no float holds.
  const struct {
    double viewangle;
    const char* got;
  } refused[] = {{0.0, "0"},        {-10.0, "-10"},   {0.0001, "0.0001"}, {179.99, "179.99"},
                 {180.0, "180"},    {200.0, "200"},   {1e39, "inf"},      {std::nan(""), "NaN"}};
  for (const auto& r : refused) {
    const InclinationEstimate e = estimate_inclination(rgb, r.viewangle);
    EXPECT_EQ(e.status, EstimateStatus::bad_input) << r.viewangle;
    EXPECT_EQ(format_estimate(e), std::string("no estimate: The view angle must be greater than 0.0001 and less "
                                              "than 179.99 degrees (got ") + r.got + ")");
  }
  Image indexed = make_image(64, 64, PixelLayout{1, false, true, SampleType::u8});
  EXPECT_EQ(estimate_inclination(indexed, 65.0).status, EstimateStatus::bad_input);
  EXPECT_EQ(estimate_inclination(Image{}, 65.0).status, EstimateStatus::bad_input);
}

// View angles the mapping takes but at which the lines of a 65-degree photo
// meet nowhere a camera is held: no estimate, and never an inclination of a
// quarter turn or more (a tenth of a degree once gave 136365 degrees).
TEST(EstimateInclination, ExtremeViewAnglesStayInRange) {
  const Image rgb = photo({65, 12, 0.3, 0, 0});
  for (double va : {0.1, 0.01, 0.001, 0.00011, 1.0, 179.9, 179.98}) {
    const InclinationEstimate e = estimate_inclination(rgb, va);
    std::printf("view angle %g: %s\n", va, format_estimate(e).c_str());
    EXPECT_LT(std::fabs(e.inclination), 90.0) << va;
    EXPECT_LT(std::fabs(e.roll), 90.0) << va;
    if (va <= 1.0) {
      EXPECT_EQ(e.status, EstimateStatus::beyond_range) << va << ": " << format_estimate(e);
      // The lines are there; the view angle puts their meeting point out
      // of reach.
      EXPECT_EQ(e.message.rfind("the vertical lines meet at no inclination within 80 degrees", 0), 0u) << e.message;
    }
    if (e.status == EstimateStatus::ok) {
      EXPECT_LE(std::fabs(e.inclination), 80.0) << va;
      EXPECT_TRUE(std::isfinite(e.uncertainty)) << va;
    }
  }
}

// The segments reported as used are the agreeing ones, in the picture's own
// pixels: both ends of each on the edge of one of the scene's vertical
// lines, also when the detector ran on a reduced copy of a large photo.
TEST(EstimateInclination, SegmentsUsedLieOnTheVerticals) {
  const Case cases[] = {{65, 12, 1.0, 0, 0}, {50, -20, -0.5, 0, 0, 3200, 2000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    const InclinationEstimate e = estimate_inclination(photo(c), c.viewangle);
    ASSERT_EQ(e.status, EstimateStatus::ok);
    EXPECT_EQ(static_cast<int>(e.used.size()), e.segments);
    ASSERT_GE(e.used.size(), static_cast<std::size_t>(e.lines));
    const scene::Camera cam = camera(c);
    for (const EdgeSegment& s : e.used) {
      double nearest[2];
      int k = 0;
      for (const auto& [x, y] : {std::pair{s.x1, s.y1}, std::pair{s.x2, s.y2}}) {
        double az = 0.0, el = 0.0;
        scene::unproject(cam, x, y, &az, &el);
        double best = 1e9;
        for (double line : scene::vertical_line_azimuths())
          if (std::fabs(az - line) < std::fabs(az - best)) best = line;
        // The edges of a thick line lie one thin line's width from its
        // centre, an angle that spans more azimuth away from the horizon.
        EXPECT_LE(std::fabs(az - best) * std::cos(el * kPi / 180.0), scene::line_width() + 0.02) << x << "," << y;
        nearest[k++] = best;
      }
      EXPECT_EQ(nearest[0], nearest[1]);
      EXPECT_GE(std::hypot(s.x2 - s.x1, s.y2 - s.y1), 20.0);
    }
  }
}

// The line the command-line tool prints: fixed decimals whatever the
// locale, no negative zero, the levelling advice only past a tenth of a
// degree of roll.
TEST(EstimateReport, OneLine) {
  InclinationEstimate e;
  e.status = EstimateStatus::ok;
  e.inclination = 12.34567;
  e.uncertainty = 0.0123;
  e.roll = -0.0001;
  e.lines = 17;
  EXPECT_EQ(format_estimate(e), "inclination=12.346 uncertainty=0.012 roll=0.000 lines=17");
  e.inclination = -3.5;
  e.roll = -0.25;
  e.level_first = true;
  e.message = "roll -0.25 degrees: level the photo first (rotate it), the transforms do not rotate";
  EXPECT_EQ(format_estimate(e),
            "inclination=-3.500 uncertainty=0.012 roll=-0.250 lines=17 (roll -0.25 degrees: level the photo "
            "first (rotate it), the transforms do not rotate)");
  // The estimator's own message for a rolled photo says the same.
  const InclinationEstimate r = estimate_inclination(photo({65, 5, -1.2, 0, 0}), 65.0);
  ASSERT_EQ(r.status, EstimateStatus::ok);
  EXPECT_TRUE(r.level_first);
  EXPECT_NE(format_estimate(r).find("roll -1.20 degrees: level the photo first"), std::string::npos)
      << format_estimate(r);
}

// The advice turns the picture back: where the scene's red vertical leans
// with its top to the left, the picture is turned counter-clockwise and
// must be rotated clockwise, by the roll's amount.
TEST(EstimateAdvice, TheRotationItAdvisesLevelsThePicture) {
  for (const double roll : {1.2, -1.2}) {
    SCOPED_TRACE(roll);
    const Image img = photo({65, 0, roll, 0, 0});
    ASSERT_EQ(img.layout.channels, 3);
    const auto red_x = [&](int y) {
      double sum = 0.0;
      int n = 0;
      for (int x = 0; x < img.width; ++x) {
        const std::uint8_t* p = img.pixel(x, y);
        if (p[0] > 150 && p[1] < 80 && p[2] < 80) {
          sum += x;
          ++n;
        }
      }
      return n > 0 ? sum / n : -1.0;
    };
    const double top = red_x(40), bottom = red_x(img.height - 40);
    ASSERT_GE(top, 0.0);
    ASSERT_GE(bottom, 0.0);
    const bool turned_counter_clockwise = top < bottom;
    const InclinationEstimate e = estimate_inclination(img, 65.0);
    ASSERT_EQ(e.status, EstimateStatus::ok);
    const std::string want = turned_counter_clockwise ? "rotating it 1.20 degrees clockwise"
                                                      : "rotating it 1.20 degrees counter-clockwise";
    EXPECT_NE(e.message.find(want), std::string::npos) << e.message << " (top " << top << ", bottom " << bottom << ")";
  }
}

}  // namespace
}  // namespace lentavo
