#include <gtest/gtest.h>

#include <optional>

#include "lentavo/exif.hpp"

namespace lentavo {
namespace {

// Tag sets in the form and units the cameras write them (rationals of pixels
// per inch or per centimetre, 0 for an unknown focal length).  The expected
// angles are worked out by hand from the sensor widths.
struct Case {
  const char* camera;
  ExifTags tags;
  ExifSource source;
  double degrees;    // when source is not none
  unsigned missing;  // when source is none
};

constexpr std::nullopt_t no = std::nullopt;

const Case kCases[] = {
    {"full-frame body, focal plane in inches, 24 mm",
     {24.0, 6000000.0 / 1415.0, 2, 24.0, 6000, 4000, 1}, ExifSource::focal_plane, 73.6496, 0},
    {"same body held upright (Orientation 8)",
     {24.0, 6000000.0 / 1415.0, 2, 24.0, 6000, 4000, 8}, ExifSource::focal_plane, 53.0550, 0},
    {"same body upside down (Orientation 3): no quarter turn",
     {24.0, 6000000.0 / 1415.0, 2, 24.0, 6000, 4000, 3}, ExifSource::focal_plane, 73.6496, 0},
    {"full-frame body writing only the 35 mm equivalent",
     {24.0, no, no, 24.0, 6016, 4016, 1}, ExifSource::film_equivalent, 73.7173, 0},
    {"APS-C body, 35 mm equivalent 27 for 18 mm",
     {18.0, no, no, 27.0, 5568, 3712, 1}, ExifSource::film_equivalent, 67.3801, 0},
    {"APS-C body, focal plane in inches, 18 mm",
     {18.0, 6000000.0 / 878.0, 2, no, 6000, 4000, 1}, ExifSource::focal_plane, 63.5546, 0},
    {"APS-C body, focal plane in centimetres: taken before its equivalent",
     {23.0, 2553.0, 3, 35.0, 6000, 4000, 1}, ExifSource::focal_plane, 54.1257, 0},
    {"phone, 4.15 mm, 29 mm equivalent, 4:3",
     {4.15, no, no, 29.0, 4032, 3024, 1}, ExifSource::film_equivalent, 61.6559, 0},
    {"phone held upright (Orientation 6)",
     {4.15, no, no, 29.0, 4032, 3024, 6}, ExifSource::film_equivalent, 48.2252, 0},
    {"compact, focal plane in inches, no equivalent",
     {5.2, 4000000.0 / 295.0, 2, no, 4000, 3000, 1}, ExifSource::focal_plane, 71.5440, 0},
    {"compact without FocalPlaneResolutionUnit: the inch is the default",
     {5.2, 4000000.0 / 295.0, no, no, 4000, 3000, 1}, ExifSource::focal_plane, 71.5440, 0},
    {"no absolute unit (1), but an equivalent",
     {24.0, 4000.0, 1, 24.0, 6016, 4016, 1}, ExifSource::film_equivalent, 73.7173, 0},
    {"no absolute unit (1), no equivalent",
     {24.0, 4000.0, 1, no, 6000, 4000, 1}, ExifSource::none, 0,
     kExifFocalPlaneResolutionUnit | kExifFocalLengthIn35mmFilm},
    {"phone's focal length only",
     {4.15, no, no, no, 4032, 3024, 1}, ExifSource::none, 0,
     kExifFocalPlaneXResolution | kExifFocalLengthIn35mmFilm},
    {"manual lens: FocalLength and equivalent written as 0",
     {0.0, 6000000.0 / 1415.0, 2, 0.0, 6000, 4000, 1}, ExifSource::none, 0,
     kExifFocalLength | kExifFocalLengthIn35mmFilm},
    {"no EXIF at all", {no, no, no, no, 640, 480, no}, ExifSource::none, 0,
     kExifFocalLength | kExifFocalPlaneXResolution | kExifFocalLengthIn35mmFilm},
    {"no pixel dimensions", {24.0, 6000000.0 / 1415.0, 2, 24.0, no, no, 1}, ExifSource::none, 0,
     kExifPixelDimensions},
};

TEST(ExifViewAngle, RealCameraTagSets) {
  for (const Case& c : kCases) {
    const ExifViewAngle got = exif_viewangle(c.tags);
    EXPECT_EQ(got.source, c.source) << c.camera;
    if (c.source == ExifSource::none) {
      EXPECT_FALSE(got.degrees.has_value()) << c.camera;
      EXPECT_EQ(got.missing, c.missing) << c.camera;
    } else {
      ASSERT_TRUE(got.degrees.has_value()) << c.camera;
      EXPECT_NEAR(*got.degrees, c.degrees, 1e-3) << c.camera;
    }
  }
}

// The reading that takes the equivalent across the 36 mm width gives 63.7
// degrees for the phone; the diagonal definition gives 61.7.
TEST(ExifViewAngle, EquivalentIsDefinedOnTheDiagonal) {
  const ExifTags phone{4.15, no, no, 29.0, 4032, 3024, 1};
  EXPECT_NEAR(*exif_viewangle(phone).degrees, 61.7, 0.05);
  // A 3:2 photo spreads the diagonal exactly over 36 x 24 mm.
  const ExifTags frame{24.0, no, no, 24.0, 3600, 2400, 1};
  EXPECT_NEAR(*exif_viewangle(frame).degrees, 73.7398, 1e-4);
}

// Text and undefined bytes hold no number; every numeric TIFF type does,
// and codes beyond the TIFF 6 types are no type at all.
TEST(Exif, OnlyNumericTypesHoldANumber) {
  const struct {
    int type;
    bool number;
  } types[] = {{0, false}, {1, true},  {2, false}, {3, true},  {4, true},  {5, true},  {6, true},
               {7, false}, {8, true},  {9, true},  {10, true}, {11, true}, {12, true}, {13, false}};
  for (const auto& t : types) EXPECT_EQ(exif_type_is_number(t.type), t.number) << t.type;
}

}  // namespace
}  // namespace lentavo
