/*
 * Pins the cylinder transform to worked numbers: its focal distance, the output columns it fills,
 * the source columns it reads for them, and the refusals and dispatch around it. The loop tests
 * run a generated image through record, which wraps the column callbacks so that a write is
 * matched with the reads made just before it. Later tests go one level up and compare whole plans
 * carried out on copies of one image, then the size and channels of a layer changed in place.
 * Extents and column lists are compared exactly, so a change of rounding in the loop shows up
 * here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "lentavo/cylinder.hpp"
#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/transform.hpp"

namespace lentavo {
namespace {

// Everything but the view angle keeps its default, so a test's outcome depends on the angle and
// the box alone.
TransformVals with_angle(float va) {
  TransformVals v = kDefaultVals;
  v.viewangle = va;
  return v;
}

// Runs the loop on a fixture and records which source columns each output
// column read.
struct Recorded {
  CylinderResult res;
  Image out;
  std::map<int, std::vector<int>> reads;
  std::vector<double> progress;
};

// A read does not say which output column it serves, so reads queue in pending until the next
// write names that column. A column written without a read gets no entry in reads, and the tests
// take a missing entry to mean exactly that.
Recorded record(const Image& src, Box box, float va) {
  Recorded r;
  r.out = make_image(src.width, src.height, src.bpp);
  const std::optional<Frame> fr = make_frame(with_angle(va), box);
  EXPECT_TRUE(fr.has_value());
  LineIo io = image_io(src, r.out, [&](double f) { r.progress.push_back(f); });
  // The host's path: each column copied out; a source in place is read
  // without any.
  io.view_rect = nullptr;
  std::vector<int> pending;
  // The callback is copied out before io.read_col is replaced; a wrapper calling through io would
  // call itself without end. The write callback below is handled the same way.
  auto read = io.read_col;
  io.read_col = [&](std::uint8_t* b, int x, int y, int h) {
    pending.push_back(x);
    read(b, x, y, h);
  };
  auto write = io.write_col;
  io.write_col = [&](const std::uint8_t* b, int x, int y, int h) {
    if (!pending.empty()) r.reads[x] = pending;
    // Without this the next output column would be credited with these reads too.
    pending.clear();
    write(b, x, y, h);
  };
  r.res = run_cylinder(*fr, src.bpp, io);
  return r;
}

bool column_blank(const Image& img, int x) {
  for (int y = 0; y < img.height; ++y)
    for (int k = 0; k < img.bpp; ++k)
      if (img.pixel(x, y)[k] != 0) return false;
  return true;
}

// Half the box width over the tangent of half the angle: 200 / 0.6371 = 313.9, which truncates to
// 313.
TEST(CylinderFrame, FocalDistanceOfTheWorkedExample) {
  const std::optional<Frame> fr = make_frame(with_angle(65.0f), Box{0, 0, 400, 300});
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->cx, 200.0);
  EXPECT_EQ(fr->cy, 150.0);
  EXPECT_NEAR(fr->f, 200.0 / std::tan(32.5 * kPi / 180.0), 1e-9);
  EXPECT_EQ(static_cast<int>(fr->f), 313);
}

// Half the angle is 0.567 radians, and 313.9 * 0.567 = 178 columns on either side of the centre at
// 200, which fits the extents 21 and 379. The last one is exclusive, so the width is 379 - 21 =
// 358.
TEST(CylinderLoop, WorkedExampleAtSixtyFiveDegrees) {
  const Image src = make_fixture(400, 300, 4, 7);
  const Recorded r = record(src, Box{0, 0, 400, 300}, 65.0f);
  EXPECT_EQ(r.res.first, 21);
  EXPECT_EQ(r.res.last, 379);
  EXPECT_EQ(r.res.width(), 358);
  for (int x = 0; x < 400; ++x) {
    const bool blank = x < 21 || x >= 379;
    EXPECT_EQ(column_blank(r.out, x), blank) << x;
    EXPECT_EQ(r.reads.count(x) == 0, blank) << x;
  }
  const std::map<int, std::vector<int>> want = {
      {21, {0}},  {22, {0}},        {23, {1}},  {24, {3, 2}},
      {199, {198}}, {200, {200, 199}}, {378, {399}},
  };
  // The lists are compared in reading order: column 200 must read 200 before 199, the column with
  // the larger share first.
  for (const auto& [col, cols] : want) EXPECT_EQ(r.reads.at(col), cols) << col;
  int blending = 0;
  for (const auto& [col, cols] : r.reads) blending += cols.size() == 2;
  EXPECT_EQ(blending, 43);

  // Column 200: k = 1, every row has weights 0, 1, 0, so the byte is the
  // plain 3 : 1 blend of columns 200 and 199.
  for (int y = 0; y < 300; ++y)
    for (int k = 0; k < 4; ++k)
      ASSERT_EQ(r.out.pixel(200, y)[k], (3 * src.pixel(200, y)[k] + src.pixel(199, y)[k]) / 4)
          << y << " " << k;

  // Column 21 shrinks by k ~ 0.84: rows 0-22 and 277-299 are blank, row 23
  // draws on source rows 0 and 1 only.
  for (int y = 0; y < 300; ++y) {
    bool blank = true;
    for (int k = 0; k < 4; ++k) blank &= r.out.pixel(21, y)[k] == 0;
    EXPECT_EQ(blank, y < 23 || y >= 277) << y;
  }
  // Row 23 of column 21: centre ~ -0.77, taps 0 (moved), 0, 1.
  Image two_rows = src;
  // Overwrites source column 0, the only one that output column 21 reads, from row 2 down. If
  // output row 23 drew on any of those rows, its bytes would differ between the two runs.
  for (int y = 2; y < 300; ++y)
    for (int k = 0; k < 4; ++k) two_rows.pixel(0, y)[k] = 255;
  const Recorded r2 = record(two_rows, Box{0, 0, 400, 300}, 65.0f);
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(r2.out.pixel(21, 23)[k], r.out.pixel(21, 23)[k]) << "row 23 reads rows 0-1 only";

  // Progress on every tenth column, never 1.0.
  ASSERT_EQ(r.progress.size(), 40u);
  // Calls come at columns 0, 10, ... 390, which makes 40 of them, each reporting column / width.
  EXPECT_EQ(r.progress.front(), 0.0);
  EXPECT_EQ(r.progress.back(), 390.0 / 400.0);
}

// The extents alone do not tell which columns were mapped. At 179 degrees last is 401 although
// reading stops at column 201, and with nothing mapped the pair is -1 and 401. The columns really
// read are therefore listed separately.
TEST(CylinderLoop, ExtentsAtOtherViewAngles) {
  struct Case {
    float va;
    int first, last;
    int mapped_lo, mapped_hi;  // mapped columns, inclusive; hi < lo for none
  } cases[] = {
      {10.0f, 0, 401, 0, 399},
      {179.0f, 198, 401, 198, 201},
      {179.9f, -1, 401, 0, -1},
  };
  const Image src = make_fixture(400, 300, 3, 11);
  for (const Case& c : cases) {
    const Recorded r = record(src, Box{0, 0, 400, 300}, c.va);
    EXPECT_EQ(r.res.first, c.first) << c.va;
    EXPECT_EQ(r.res.last, c.last) << c.va;
    for (int x = 0; x < 400; ++x)
      EXPECT_EQ(r.reads.count(x) == 1, x >= c.mapped_lo && x <= c.mapped_hi) << c.va << " " << x;
  }
}

TEST(CylinderLoop, BoxInsideTheLayerReadsAndWritesOnlyTheBox) {
  const Image src = make_fixture(120, 90, 2, 3);
  const Box box{30, 20, 100, 70};
  const Recorded r = record(src, box, 65.0f);
  for (const auto& [col, cols] : r.reads) {
    for (int c : cols) {
      EXPECT_GE(c, box.x1);
      EXPECT_LT(c, box.x2);
    }
  }
  for (int y = 0; y < 90; ++y) {
    for (int x = 0; x < 120; ++x) {
      // The box is half open: columns 30 to 99 and rows 20 to 69 belong to it, column 100 and row
      // 70 do not.
      if (x < box.x1 || x >= box.x2 || y < box.y1 || y >= box.y2) {
        ASSERT_EQ(r.out.pixel(x, y)[0] | r.out.pixel(x, y)[1], 0) << x << "," << y;
      }
    }
  }
  // A run that mapped nothing would pass both loops above; this rules that out.
  EXPECT_TRUE(r.res.mapped());
}

// Both limits are themselves refused, and the nearest float inside each is accepted. NaN must be
// refused as well, although every ordered comparison with it is false, so a plain test for "too
// low or too high" would let it through.
TEST(Opening, ViewAngleLimitsInSinglePrecision) {
  const float lo = 0.0001f, hi = 179.99f;
  struct Case {
    float va;
    bool refused;
  } cases[] = {
      {lo, true},
      {std::nextafter(lo, 1.0f), false},
      {hi, true},
      {std::nextafter(hi, 0.0f), false},
      {180.0f, true},
      {-5.0f, true},
      {65.0f, false},
      {std::numeric_limits<float>::infinity(), true},
      {std::numeric_limits<float>::quiet_NaN(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(viewangle_refused(with_angle(c.va)), c.refused) << c.va;
}

// An angle that passes viewangle_refused can still give no frame when the box is this narrow, so
// the result of make_frame has to be tested even after the angle has been accepted.
TEST(Opening, OneColumnBoxAtColumnZeroNeedsAPositiveFocalDistance) {
  EXPECT_FALSE(make_frame(with_angle(179.98f), Box{0, 0, 1, 50}).has_value());
  EXPECT_FALSE(viewangle_refused(with_angle(179.98f)));
  EXPECT_TRUE(make_frame(with_angle(179.0f), Box{0, 0, 1, 50}).has_value());
}

// The steps build on each other: v keeps its inclination of 30 when perspective returns to 0, and
// that is what then selects the cone. The inclination counts by its magnitude and must exceed
// 0.0001f, so the edge value itself still means cylinder.
TEST(Dispatch, ChoosesByPerspectiveThenInclination) {
  TransformVals v = kDefaultVals;
  EXPECT_EQ(choose_transform(v), Transform::cylinder);
  v.perspective = 2;
  EXPECT_EQ(choose_transform(v), Transform::perspective);
  v.inclination = 30.0f;
  EXPECT_EQ(choose_transform(v), Transform::perspective);
  v.perspective = 0;
  EXPECT_EQ(choose_transform(v), Transform::cone);
  const float edge = 0.0001f;
  v.inclination = edge;
  EXPECT_EQ(choose_transform(v), Transform::cylinder);
  v.inclination = std::nextafter(edge, 1.0f);
  EXPECT_EQ(choose_transform(v), Transform::cone);
  v.inclination = -std::nextafter(edge, 1.0f);
  EXPECT_EQ(choose_transform(v), Transform::cone);
  v.inclination = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(choose_transform(v), Transform::cylinder);
}

// A projection chosen explicitly is planned by its own unit whatever the
// settings would choose, to the same plan as when they choose it.
TEST(Dispatch, PlansTheProjectionChosenWhateverTheSettingsChoose) {
  const Box box{4, 2, 150, 100};
  // Each projection as the settings choose it.
  TransformVals level = kDefaultVals, perspective = kDefaultVals, cone = kDefaultVals;
  perspective.perspective = 1;
  perspective.inclination = 12.0f;
  cone.inclination = 12.0f;
  const TransformVals settings[] = {level, perspective, cone};
  const Image src = make_fixture(160, 110, 4, 9);
  for (const TransformVals& own : settings) {
    const Transform t = choose_transform(own);
    const std::optional<TransformPlan> want = plan_transform(own, box, nullptr);
    ASSERT_TRUE(want);
    Image want_out = src;
    carry_out(want_out, *want, 1);
    for (TransformVals other : settings) {
      // The inclination feeds the plan itself, so it has to match for the results to be equal.
      // What still differs is the perspective setting, which may make choose_transform pick
      // another projection than t.
      other.inclination = own.inclination;
      const std::optional<TransformPlan> got = plan_transform(t, other, box, nullptr);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->kind(), t);
      Image out = src;
      carry_out(out, *got, 1);
      EXPECT_EQ(out.data, want_out.data) << static_cast<int>(t) << " chosen, settings choose "
                                         << static_cast<int>(choose_transform(other));
    }
  }
}

// The new width is last - first from the loop, so it can exceed the layer's 400 columns: 401 - 0 =
// 401 at 10 degrees, and 401 - (-1) = 402 at 179.9, where no column is mapped.
TEST(InPlace, CylinderAddsAlphaAndCutsToTheMappedColumns) {
  struct Case {
    int bpp;
    float va;
    int width;
  } cases[] = {{3, 65.0f, 358}, {1, 65.0f, 358}, {2, 10.0f, 401}, {4, 179.9f, 402}};
  for (const Case& c : cases) {
    Image layer = make_fixture(400, 300, c.bpp, 5);
    ASSERT_EQ(apply_in_place(layer, with_angle(c.va), Box{0, 0, 400, 300}), Refusal::none);
    EXPECT_EQ(layer.width, c.width);
    EXPECT_EQ(layer.height, 300);
    EXPECT_EQ(layer.bpp, has_alpha(c.bpp) ? c.bpp : c.bpp + 1);
  }
  Image layer = make_fixture(400, 300, 3, 5);
  const Image before = layer;
  // A refusal must come before the layer is touched: neither its bytes nor its channel count may
  // change.
  EXPECT_EQ(apply_in_place(layer, with_angle(180.0f), Box{0, 0, 400, 300}), Refusal::viewangle_range);
  EXPECT_EQ(layer.data, before.data);
  EXPECT_EQ(layer.bpp, 3);
}

}  // namespace
}  // namespace lentavo
