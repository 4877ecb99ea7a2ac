#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "exif_cases.hpp"
#include "lentavo/exif.hpp"

namespace lentavo {
namespace {

using namespace exif_cases;

// The tags through the reading path, as exiv2 renders them, all of their
// proper type.
ExifTags read(const Tags& tags, int width, int height) {
  return read_exif_tags(
      [&](const char* key) -> std::optional<ExifTagValue> {
        const auto it = tags.find(key);
        if (it == tags.end()) return std::nullopt;
        return ExifTagValue{"", it->second};
      },
      width, height);
}

TEST(ExifViewAngle, RealCameraTagSetsAgainstTheReference) {
  for (const Case& c : kCases) {
    const ExifViewAngle got = exif_viewangle(read(c.tags, c.width, c.height), c.crop);
    Reference ref = c.reference;
    if (ref.tags.empty()) ref.tags = c.tags;
    ASSERT_TRUE(got.degrees.has_value()) << c.camera;
    EXPECT_EQ(got.source, c.source) << c.camera << ": " << exif_way_text(got);
    EXPECT_NEAR(*got.degrees, reference_angle(ref, c.width, c.height), 0.05) << c.camera;
    EXPECT_EQ(!got.disagreeing.empty(), c.disagree) << c.camera << ": " << exif_disagreement_text(got);
  }
}

// The faults the checks mend, in figures: the angle a photo got before.
TEST(ExifViewAngle, ResizedAndCroppedPhotosKeepTheCamerasAngle) {
  // S50 at 800 x 600: the focal plane over the rewritten size gave 5.96.
  const ExifViewAngle s50 = exif_viewangle(
      read(with(kS50, {{"Exif.Photo.PixelXDimension", "800"}, {"Exif.Photo.PixelYDimension", "600"}}), 800, 600));
  EXPECT_NEAR(*s50.degrees, 19.12, 0.01);
  ASSERT_EQ(s50.disagreeing.size(), 1u);
  EXPECT_EQ(s50.disagreeing[0].source, ExifSource::focal_plane);
  EXPECT_NEAR(s50.disagreeing[0].degrees, 5.95, 0.01);
  EXPECT_EQ(exif_disagreement_text(s50), "FocalLength and FocalPlaneXResolution give 5.95");
  // A 16:9 photo of a 3:2 sensor spread the diagonal over its own aspect:
  // 76.31 degrees, beyond the sensor's full width (73.74).
  const ExifViewAngle wide = exif_viewangle(
      read({{"Exif.Photo.FocalLength", "16/1"}, {"Exif.Photo.FocalLengthIn35mmFilm", "24"}}, 1920, 1080));
  EXPECT_NEAR(*wide.degrees, 73.74, 0.01);
  // The 70D's wallpaper without PixelXDimension: 11.92 at 2560 px and 1.87
  // at 400 px before; no crop factor now means no angle from the focal plane.
  const ExifViewAngle bare = exif_viewangle(read(kEos70d, 2560, 1600));
  EXPECT_FALSE(bare.degrees.has_value());
  EXPECT_EQ(bare.missing, kExifPixelDimensions | kExifFocalLengthIn35mmFilm | kExifCropFactor);
}

TEST(ExifViewAngle, WithoutAWayTheMissingTagsAreNamed) {
  struct Missing {
    const char* what;
    Tags tags;
    unsigned missing;
  } cases[] = {
      {"focal length alone, no crop factor", {{"Exif.Photo.FocalLength", "415/100"}},
       kExifFocalPlaneXResolution | kExifFocalLengthIn35mmFilm | kExifCropFactor},
      {"manual lens: FocalLength and equivalent written as 0",
       {{"Exif.Photo.FocalLength", "0/1"}, {"Exif.Photo.FocalLengthIn35mmFilm", "0"}},
       kExifFocalLength | kExifFocalPlaneXResolution | kExifFocalLengthIn35mmFilm},
      {"no absolute unit, no equivalent",
       {{"Exif.Photo.FocalLength", "24/1"},
        {"Exif.Photo.FocalPlaneXResolution", "4000/1"},
        {"Exif.Photo.FocalPlaneResolutionUnit", "1"},
        {"Exif.Photo.PixelXDimension", "6000"},
        {"Exif.Photo.PixelYDimension", "4000"}},
       kExifFocalPlaneResolutionUnit | kExifFocalLengthIn35mmFilm | kExifCropFactor},
      {"no EXIF at all", {}, kExifFocalLength | kExifFocalPlaneXResolution | kExifFocalLengthIn35mmFilm},
  };
  for (const Missing& m : cases) {
    const ExifViewAngle got = exif_viewangle(read(m.tags, 640, 480));
    EXPECT_FALSE(got.degrees.has_value()) << m.what;
    EXPECT_EQ(got.missing, m.missing) << m.what << ": " << exif_missing_text(got.missing);
  }
  EXPECT_EQ(exif_missing_text(kExifFocalPlaneXResolution | kExifFocalLengthIn35mmFilm | kExifCropFactor),
            "FocalPlaneXResolution, FocalLengthIn35mmFilm, the camera's crop factor");
}

TEST(ExifViewAngle, WaysAreNamed) {
  ExifViewAngle va;
  va.source = ExifSource::crop_factor;
  va.crop = CropFactor{1.6, "Canon EOS 70D"};
  EXPECT_EQ(exif_way_text(va), "FocalLength and the crop factor 1.6 of Canon EOS 70D in lensfun's database");
  va.crop = CropFactor{7.0, ""};
  EXPECT_EQ(exif_way_text(va), "FocalLength and the crop factor 7 given");
  va.source = ExifSource::film_equivalent;
  EXPECT_EQ(exif_way_text(va), "FocalLengthIn35mmFilm");
  // A host's translation takes the formats and the prose, never the tags.
  const ExifTranslate shout = [](const char* s) -> const char* {
    const std::string k = s;
    if (k == "FocalLength and the crop factor %s of %s in lensfun's database") return "%s aus %s";
    if (k == "%s give %s") return "%s ergeben %s";
    if (k == "the camera's crop factor") return "Crop-Faktor";
    return "?";
  };
  va.source = ExifSource::crop_factor;
  va.crop = CropFactor{1.6, "Canon EOS 70D"};
  EXPECT_EQ(exif_way_text(va, shout), "1.6 aus Canon EOS 70D");
  va.disagreeing = {{ExifSource::crop_factor, 5.954}};
  EXPECT_EQ(exif_disagreement_text(va, shout), "1.6 aus Canon EOS 70D ergeben 5.95");
  EXPECT_EQ(exif_missing_text(kExifFocalLength | kExifCropFactor, shout), "FocalLength, Crop-Faktor");
}

// Values of the wrong type, or no number, count as absent; EXIF comes
// before XMP, which fills in what EXIF lacks.
TEST(ExifTagsReading, TypesNumbersAndXmpFallback) {
  const std::map<std::string, ExifTagValue> values = {
      {"Exif.Photo.FocalLength", {"Ascii", "50"}},
      {"Xmp.exif.FocalLength", {"XmpText", "88/10"}},
      {"Exif.Photo.FocalLengthIn35mmFilm", {"Short", "24"}},
      {"Exif.Photo.FocalPlaneXResolution", {"Rational", "abc"}},
      {"Exif.Image.FocalPlaneXResolution", {"Rational", "3888000/877"}},
      {"Exif.Photo.FocalPlaneResolutionUnit", {"Rational", "2/1"}},
      {"Exif.Photo.PixelXDimension", {"Long", "3888 17"}},
      {"Exif.Photo.PixelYDimension", {"Short", "0/0"}},
      {"Exif.Image.Make", {"Ascii", "Canon  "}},
      {"Xmp.tiff.Model", {"XmpText", "Canon EOS 400D DIGITAL"}},
      {"Exif.Canon.LensModel", {"Ascii", "EF-S18-55mm f/3.5-5.6"}},
  };
  const ExifTags t = read_exif_tags(
      [&](const char* key) -> std::optional<ExifTagValue> {
        const auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
      },
      3888, 2592);
  ASSERT_TRUE(t.focal_length.has_value());
  EXPECT_DOUBLE_EQ(*t.focal_length, 8.8);
  EXPECT_EQ(t.focal_length_35mm, 24.0);
  ASSERT_TRUE(t.focal_plane_x_resolution.has_value());
  EXPECT_EQ(t.focal_plane_x_resolution->num, 3888000.0);
  EXPECT_EQ(t.focal_plane_x_resolution->den, 877.0);
  EXPECT_FALSE(t.focal_plane_resolution_unit.has_value());  // a rational where a Short belongs
  EXPECT_EQ(t.pixel_x_dimension, 3888);
  EXPECT_FALSE(t.pixel_y_dimension.has_value());
  EXPECT_EQ(t.make, "Canon");
  EXPECT_EQ(t.model, "Canon EOS 400D DIGITAL");
  EXPECT_EQ(t.lens_model, "EF-S18-55mm f/3.5-5.6");
  EXPECT_EQ(t.width, 3888);
  EXPECT_EQ(t.height, 2592);
}

// lensfun's database by the Make and Model the cameras write.
TEST(CameraCropFactor, FromLensfunsDatabase) {
  struct Camera {
    const char* make;
    const char* model;
    double crop;  // 0: not in the database
  } cameras[] = {
      {"Canon", "Canon EOS 70D", 1.6},
      {"OLYMPUS IMAGING CORP.", "E-M1", 2.0},
      {"SONY", "DSC-RX100M4", 2.73},
      {"KONICA MINOLTA", "DiMAGE Z5", 6.05},
      {"Nokia", "N9", 0},
      {"", "", 0},
  };
  for (const Camera& c : cameras) {
    const std::optional<CropFactor> got = camera_crop_factor(c.make, c.model);
    if (c.crop == 0) {
      EXPECT_FALSE(got.has_value()) << c.model;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.model;
    EXPECT_NEAR(got->factor, c.crop, 1e-4) << c.model;
    EXPECT_FALSE(got->camera.empty());
  }
  // The photo's own decision looks the camera up when no factor is given.
  ExifTags t;
  t.focal_length = 50.0;
  t.width = 2560;
  t.height = 1600;
  t.make = "Canon";
  t.model = "Canon EOS 70D";
  const ExifViewAngle va = photo_viewangle(t, std::nullopt);
  EXPECT_EQ(va.source, ExifSource::crop_factor);
  EXPECT_NEAR(*va.degrees, 2.0 * std::atan(36.0 / (2 * 50 * 1.6)) * 180.0 / kPiHere, 1e-3);
  EXPECT_EQ(exif_way_text(va), "FocalLength and the crop factor 1.6 of Canon EOS 70D in lensfun's database");
  const ExifViewAngle given = photo_viewangle(t, 1.0);
  EXPECT_NEAR(*given.degrees, 2.0 * std::atan(36.0 / 100.0) * 180.0 / kPiHere, 1e-3);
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
