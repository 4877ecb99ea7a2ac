/*
 * Checks the arithmetic behind the dialog's fields: view angle from lens, lens from EXIF tags,
 * inclination tied to a changing view angle, the size of the preview copy, and stored settings on
 * opening. The lens and stick rules return an optional, and an empty one means that the field
 * keeps its value. The EXIF tests run in a circle, from tags to angle to lens and back through
 * lens_viewangle, so the two directions check each other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "lentavo/dialog_rules.hpp"

namespace lentavo {
namespace {

// The rule is 2 * atan(chip / (2 * focal)): for 18 and 35 that is 2 * atan(0.972) = 88.4 degrees.
// A focal length of 0 is still answered, since atan of infinity is 90 degrees; only 0 / 0 has no
// answer.
TEST(LensRule, ViewAngleFromFocalLengthAndChipWidth) {
  EXPECT_NEAR(*lens_viewangle(18.0f, 35.0f), 88.4, 0.05);
  EXPECT_NEAR(*lens_viewangle(50.0f, 35.0f), 38.6, 0.05);
  EXPECT_EQ(*lens_viewangle(0.0f, 35.0f), 180.0f);  // quotient +inf
  EXPECT_EQ(*lens_viewangle(50.0f, 0.0f), 0.0f);
  EXPECT_FALSE(lens_viewangle(0.0f, 0.0f).has_value());  // no quotient: field kept
}

// The phone of the EXIF tests: 4.15 mm, 29 mm in 35 mm film, 4:3, no
// focal plane resolution.
ExifTags phone() {
  ExifTags t;
  t.focal_length = 4.15;
  t.focal_length_35mm = 29.0;
  t.width = 4000;
  t.height = 3000;
  return t;
}

// A 4:3 frame with the 43.27 mm diagonal of 35 mm film is 34.6 mm wide, and 2 * atan(34.6 / 58) =
// 61.7 degrees. The lens keeps the real 4.15 mm, so its chip width shrinks in proportion, to about
// 4.95 mm.
TEST(LensFromExif, KeepsThePhotosFocalLengthAndGivesItsViewAngleThroughTheLensRule) {
  const ExifTags t = phone();
  const ExifViewAngle va = exif_viewangle(t);
  ASSERT_TRUE(va.degrees.has_value());
  EXPECT_NEAR(*va.degrees, 61.7, 0.05);
  const std::optional<Lens> lens = lens_for_viewangle(va, t);
  ASSERT_TRUE(lens.has_value());
  EXPECT_EQ(lens->focallength, 4.15f);
  EXPECT_NEAR(lens->chipwidth, 2.0 * 4.15 * std::tan(*va.degrees * 3.14159265358979 / 360.0), 1e-5);
  EXPECT_NEAR(*lens_viewangle(lens->focallength, lens->chipwidth), *va.degrees, 1e-4);
}

TEST(LensFromExif, WithoutFocalLengthTheFilmEquivalentStandsForIt) {
  ExifTags t = phone();
  t.focal_length.reset();
  const ExifViewAngle va = exif_viewangle(t);
  ASSERT_TRUE(va.degrees.has_value());
  const std::optional<Lens> lens = lens_for_viewangle(va, t);
  ASSERT_TRUE(lens.has_value());
  // With 29 mm as the focal length the chip width is that of the film frame, 34.6 mm here, and the
  // angle stays as it was.
  EXPECT_EQ(lens->focallength, 29.0f);
  EXPECT_NEAR(*lens_viewangle(lens->focallength, lens->chipwidth), *va.degrees, 1e-4);
  // 36 mm film's width for a 3:2 photo.
  t.width = 3000;
  t.height = 2000;
  const std::optional<Lens> film = lens_for_viewangle(exif_viewangle(t), t);
  ASSERT_TRUE(film.has_value());
  EXPECT_NEAR(film->chipwidth, 36.0, 1e-4);
}

// The limits are the ends of the controls, 200 for the focal length and 100 for the chip width. 90
// degrees at 150 mm would need a chip of 2 * 150 * tan(45) = 300 mm. 10 degrees at 250 mm needs
// only 43.7 mm, so there the focal length alone is the obstacle; at 50 mm both values fit.
TEST(LensFromExif, NothingWithoutAnAngleOrBeyondTheControls) {
  ExifTags t = phone();
  ExifViewAngle none;
  EXPECT_FALSE(lens_for_viewangle(none, t).has_value());
  // An angle the chip width's control cannot reach at this focal length.
  t.focal_length = 150.0;
  ExifViewAngle wide;
  wide.degrees = 90.0;
  wide.source = ExifSource::focal_plane;
  EXPECT_FALSE(lens_for_viewangle(wide, t).has_value());
  t.focal_length = 250.0;
  wide.degrees = 10.0;
  EXPECT_FALSE(lens_for_viewangle(wide, t).has_value());
  t.focal_length = 50.0;
  EXPECT_TRUE(lens_for_viewangle(wide, t).has_value());
}

// tan(va / 2) * tan(inclination) stays constant. From 60 and 10 it is 0.577 * 0.176 = 0.102; at 40
// degrees 0.102 / 0.364 = 0.280, whose arctangent is 15.6 degrees.
TEST(StickRule, PerspectiveKeepsTheTangentProduct) {
  struct Case {
    double stick_va, stick_incl;
    float va;
    double want, tol;
  } cases[] = {
      {60, 10, 40, 15.6, 0.05}, {60, 10, 80, 6.92, 0.005}, {60, 10, 60, 10.0, 1e-5},
      {60, -10, 40, -15.6, 0.05}, {60, -10, 60, -10.0, 1e-5},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(*stick_inclination(c.va, c.stick_va, c.stick_incl, true), c.want, c.tol)
        << c.stick_va << "," << c.stick_incl << " at " << c.va;
}

// The figures fit cos(inclination) * h / tan(h) staying constant, h being half the view angle in
// radians. From 60 and 0 to 50 the cosine is 0.907 / 0.936 = 0.969, so 14.3 degrees. A cosine
// loses the sign, so a negative inclination has to get it back from the stuck value.
TEST(StickRule, MappingsKeepTheCosineTerm) {
  struct Case {
    double stick_va, stick_incl;
    float va;
    double want, tol;
  } cases[] = {
      {60, 30, 60, 30.0, 1e-4}, {60, 10, 50, 17.4, 0.05}, {60, 0, 50, 14.3, 0.05},
      {60, -30, 60, -30.0, 1e-4},  // keeps its sign
      {60, -10, 50, -17.4, 0.05},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(*stick_inclination(c.va, c.stick_va, c.stick_incl, false), c.want, c.tol)
        << c.stick_va << "," << c.stick_incl << " at " << c.va;
}

TEST(StickRule, NoFiniteAnswerLeavesTheFieldAlone) {
  EXPECT_EQ(*stick_inclination(0.0f, 60, 10, true), 90.0f);  // the limit, within bounds
  EXPECT_FALSE(stick_inclination(0.0f, 60, 0, true).has_value());  // 0 / 0
  EXPECT_FALSE(stick_inclination(0.0f, 60, 10, false).has_value());
  EXPECT_FALSE(stick_inclination(40.0f, 0.0, 10, false).has_value());
  EXPECT_FALSE(stick_inclination(70.0f, 60, 0, false).has_value());   // acos beyond 1
  EXPECT_FALSE(stick_inclination(180.0f, 60, 10, false).has_value());
  // Unchanged view angle, stuck at 0: the quotient may exceed 1 by rounding.
  for (float va : {10.0f, 33.3f, 60.0f, 65.0f, 120.0f, 179.0f})
    EXPECT_EQ(*stick_inclination(va, va, 0.0, false), 0.0f) << va;
}

// The longer side becomes 128, even if that enlarges the layer, and the shorter one is truncated:
// 600 * 128 / 1000 = 76.8 gives 76. A side that would come to 0, such as 100 * 128 / 20000, is
// held at 1.
TEST(PreviewCopy, SizesAndScales) {
  struct Case {
    unsigned w, h, cw, ch;
    double scale;
  } cases[] = {
      {1000, 600, 128, 76, 1000.0 / 128}, {600, 1000, 76, 128, 1000.0 / 128},
      {300, 300, 128, 128, 300.0 / 128},  {50, 30, 128, 76, 50.0 / 128},
      {20000, 100, 128, 1, 20000.0 / 128}, {100, 20000, 1, 128, 20000.0 / 128},
  };
  for (const Case& c : cases) {
    const PreviewCopy p = preview_copy(c.w, c.h);
    EXPECT_EQ(p.width, c.cw) << c.w << "x" << c.h;
    EXPECT_EQ(p.height, c.ch) << c.w << "x" << c.h;
    // Exact comparison works because a division by 128 only shifts the exponent: 7.8125 and the
    // other scales fit a float without rounding.
    EXPECT_EQ(p.scale, static_cast<double>(static_cast<float>(c.scale)));
  }
  // Copy column 1 of a 1000-wide layer comes from column 7, 127 from 992.
  const PreviewCopy p = preview_copy(1000, 600);
  EXPECT_EQ(static_cast<int>(1 * p.scale), 7);
  EXPECT_EQ(static_cast<int>(127 * p.scale), 992);
  // 50 x 30: each source column two or three times; source row 29 once.
  const PreviewCopy s = preview_copy(50, 30);
  int row29 = 0;
  // The scale is 50 / 128 = 0.390625, so row 74 still truncates to 28 and row 75, the last of the
  // copy, is the only one to reach 29.
  for (unsigned y = 0; y < s.height; ++y) row29 += static_cast<int>(y * s.scale) == 29;
  EXPECT_EQ(row29, 1);
  for (int x = 0; x < 50; ++x) {
    int n = 0;
    for (unsigned c = 0; c < s.width; ++c) n += static_cast<int>(c * s.scale) == x;
    EXPECT_TRUE(n == 2 || n == 3) << x;
  }
}

// Half of size - 256, rounded down: 101 gives -77.5 and so -78, where integer division of -155 by
// 2 would give -77.
TEST(PreviewCopy, CentringOffsets) {
  EXPECT_EQ(preview_offset(100), -78);
  EXPECT_EQ(preview_offset(101), -78);
  EXPECT_EQ(preview_offset(300), 22);
}

// A value outside its control's range, NaN and infinities included, is replaced by that field's
// own default, while the others stay as stored. The ends belong to the ranges: 0 to 180, 0 to 200,
// 0 to 100 and -90 to 90.
TEST(DialogSettings, ValuesNoControlCanShowOpenAsTheirDefaults) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    TransformVals stored, opened;
  } cases[] = {
      // Each field on its own, at and beyond its control's ends.
      {{nan, 24, 30, 5, 1, 1, 0}, {65, 24, 30, 5, 1, 1, 0}},
      {{500, 24, 30, 5, 0, 0, 1}, {65, 24, 30, 5, 0, 0, 1}},
      {{180, 200, 100, -90, 0, 0, 1}, {180, 200, 100, -90, 0, 0, 1}},  // the ends themselves stay
      {{0, 0, 0, 90, 0, 0, 1}, {0, 0, 0, 90, 0, 0, 1}},
      {{-0.5f, 24, 30, 5, 0, 0, 1}, {65, 24, 30, 5, 0, 0, 1}},
      {{50, 200.5f, 30, 5, 0, 0, 1}, {50, 28, 30, 5, 0, 0, 1}},
      {{50, -inf, 30, 5, 0, 0, 1}, {50, 28, 30, 5, 0, 0, 1}},
      {{50, 24, 100.5f, 5, 0, 0, 1}, {50, 24, 35.7f, 5, 0, 0, 1}},
      {{50, 24, nan, 5, 0, 0, 1}, {50, 24, 35.7f, 5, 0, 0, 1}},
      {{50, 24, 30, 90.5f, 0, 0, 1}, {50, 24, 30, 0, 0, 0, 1}},
      {{50, 24, 30, -inf, 0, 0, 1}, {50, 24, 30, 0, 0, 0, 1}},
      {{nan, nan, nan, nan, 1, 0, 1}, {65, 28, 35.7f, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    const TransformVals got = dialog_settings(c.stored);
    // Compares all fields at once by their bytes, so a zero with the other sign would count as a
    // difference.
    EXPECT_EQ(std::memcmp(&got, &c.opened, sizeof got), 0)
        << got.viewangle << " " << got.focallength << " " << got.chipwidth << " " << got.inclination;
  }
}

// What a first run shows: the lens fields give the view angle beside them,
// to the tenth of a degree the field shows, and each shown value reads
// back as itself.
TEST(DialogSettings, TheFirstRunsLensGivesItsViewAngle) {
  const std::optional<float> va = lens_viewangle(kDefaultVals.focallength, kDefaultVals.chipwidth);
  ASSERT_TRUE(va.has_value());
  // 2 * atan(35.7 / 56) is 65.03 degrees, so both sides round to 650 tenths.
  EXPECT_EQ(std::round(*va * 10.0f), std::round(kDefaultVals.viewangle * 10.0f)) << *va;
  EXPECT_NEAR(*va, kDefaultVals.viewangle, 0.05);
  for (const float v : {kDefaultVals.focallength, kDefaultVals.chipwidth})
    EXPECT_EQ(std::round(v * 10.0f) / 10.0f, v);
}

}  // namespace
}  // namespace lentavo
