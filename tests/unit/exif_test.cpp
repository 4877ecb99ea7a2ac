#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "lentavo/exif.hpp"

namespace lentavo {
namespace {

using Tags = std::map<std::string, std::string>;

constexpr double kPiHere = 3.14159265358979323846;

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

double number(const Tags& t, const char* key) {
  const auto it = t.find(key);
  if (it == t.end()) return 0.0;
  const std::string& s = it->second;
  const std::size_t slash = s.find('/');
  if (slash == std::string::npos) return std::stod(s);
  return std::stod(s.substr(0, slash)) / std::stod(s.substr(slash + 1));
}

double denominator(const Tags& t, const char* key) {
  const std::string& s = t.at(key);
  return std::stod(s.substr(s.find('/') + 1));
}

// The reference, worked out the way exiftool derives a camera's scale
// factor (CalcScaleFactor35efl: FocalLengthIn35mmFilm over FocalLength;
// else Canon's sensor size in the denominators; else the focal plane over
// ExifImageWidth x ExifImageHeight), turned into the width the upright
// photo covers of the camera's frame: a frame of aspect `aspect` (long over
// short) with that diagonal, of which the photo is the largest part with its
// own aspect.  The crop factor, where the case gives one, stands for the
// scale factor.
struct Reference {
  Tags tags;          // the camera's own tags, before any resizing
  double aspect = 0;  // the sensor's, long over short; 0: from the tags
  double crop = 0;    // the camera's crop factor, when the case gives it
};

double reference_angle(const Reference& r, int width, int height) {
  const Tags& t = r.tags;
  const double f = number(t, "Exif.Photo.FocalLength") > 0 ? number(t, "Exif.Photo.FocalLength")
                                                            : number(t, "Xmp.exif.FocalLength");
  const double f35 = number(t, "Exif.Photo.FocalLengthIn35mmFilm") > 0 ? number(t, "Exif.Photo.FocalLengthIn35mmFilm")
                                                                        : number(t, "Xmp.exif.FocalLengthIn35mmFilm");
  double frame_long = 0, frame_short = 0;  // the sensor, mm
  double focal = f;
  const bool canon = t.count("Exif.Image.Make") && t.at("Exif.Image.Make") == "Canon" &&
                     t.count("Exif.Photo.FocalPlaneYResolution") &&
                     denominator(t, "Exif.Photo.FocalPlaneXResolution") < 1500;
  if (canon) {
    frame_long = denominator(t, "Exif.Photo.FocalPlaneXResolution") * 0.0254;
    frame_short = denominator(t, "Exif.Photo.FocalPlaneYResolution") * 0.0254;
  } else if (r.crop > 0 || (f > 0 && f35 > 0) || (f35 > 0 && !t.count("Exif.Photo.FocalPlaneXResolution"))) {
    const double scale = r.crop > 0 ? r.crop : f > 0 ? f35 / f : 1.0;
    if (f <= 0) focal = f35;
    const double a = r.aspect;
    const double diagonal = 43.26661530556787 / scale;
    frame_long = diagonal * a / std::sqrt(1 + a * a);
    frame_short = diagonal / std::sqrt(1 + a * a);
  } else {
    const double unit = number(t, "Exif.Photo.FocalPlaneResolutionUnit") == 3   ? 10.0
                        : number(t, "Exif.Photo.FocalPlaneResolutionUnit") == 4 ? 1.0
                                                                                 : 25.4;
    const double xres = number(t, "Exif.Photo.FocalPlaneXResolution");
    const double yres = t.count("Exif.Photo.FocalPlaneYResolution") ? number(t, "Exif.Photo.FocalPlaneYResolution") : xres;
    frame_long = number(t, "Exif.Photo.PixelXDimension") * unit / xres;
    frame_short = number(t, "Exif.Photo.PixelYDimension") * unit / yres;
  }
  // The upright photo on the frame.
  const bool portrait = height > width;
  const double a = portrait ? double(height) / width : double(width) / height;
  const double frame_aspect = frame_long / frame_short;
  double covered;
  if (!portrait)
    covered = a >= frame_aspect ? frame_long : frame_short * a;
  else
    covered = a >= frame_aspect ? frame_long / a : frame_short;
  return 2.0 * std::atan(covered / (2.0 * focal)) * 180.0 / kPiHere;
}

struct Case {
  const char* camera;
  Tags tags;
  int width, height;  // the upright photo
  std::optional<CropFactor> crop;
  Reference reference;  // empty tags: the case's own
  ExifSource source;
  bool disagree;  // a way is reported as further than 2 % from the one used
};

const Tags kEos400d = {{"Exif.Image.Make", "Canon"},
                       {"Exif.Image.Model", "Canon EOS 400D DIGITAL"},
                       {"Exif.Photo.FocalLength", "18/1"},
                       {"Exif.Photo.FocalPlaneXResolution", "3888000/877"},
                       {"Exif.Photo.FocalPlaneYResolution", "2592000/582"},
                       {"Exif.Photo.FocalPlaneResolutionUnit", "2"},
                       {"Exif.Photo.PixelXDimension", "3888"},
                       {"Exif.Photo.PixelYDimension", "2592"}};

Tags with(Tags t, const Tags& changes) {
  for (const auto& [k, v] : changes) {
    if (v.empty())
      t.erase(k);
    else
      t[k] = v;
  }
  return t;
}

const Tags kS50 = {{"Exif.Image.Make", "Canon"},
                   {"Exif.Image.Model", "Canon PowerShot S50"},
                   {"Exif.Photo.FocalLength", "682/32"},
                   {"Exif.Photo.FocalPlaneXResolution", "2592000/283"},
                   {"Exif.Photo.FocalPlaneYResolution", "1944000/212"},
                   {"Exif.Photo.FocalPlaneResolutionUnit", "2"},
                   {"Exif.Photo.PixelXDimension", "2592"},
                   {"Exif.Photo.PixelYDimension", "1944"}};

const Tags kEos70d = {{"Exif.Image.Make", "Canon"},
                      {"Exif.Image.Model", "Canon EOS 70D"},
                      {"Exif.Photo.FocalLength", "50/1"},
                      {"Exif.Photo.FocalPlaneXResolution", "80351024/32768"},
                      {"Exif.Photo.FocalPlaneYResolution", "80351024/32768"},
                      {"Exif.Photo.FocalPlaneResolutionUnit", "3"}};

// A full-frame body that writes its focal plane in centimetres.
const Tags kFullFrame = {{"Exif.Image.Make", "Body"},
                         {"Exif.Photo.FocalLength", "24/1"},
                         {"Exif.Photo.FocalPlaneXResolution", "1675/1"},
                         {"Exif.Photo.FocalPlaneYResolution", "1675/1"},
                         {"Exif.Photo.FocalPlaneResolutionUnit", "3"},
                         {"Exif.Photo.PixelXDimension", "6000"},
                         {"Exif.Photo.PixelYDimension", "4000"},
                         {"Exif.Photo.FocalLengthIn35mmFilm", "24"}};

const Tags kApsc18 = {{"Exif.Photo.FocalLength", "18/1"}, {"Exif.Photo.FocalLengthIn35mmFilm", "27"}};

const CropFactor kEos70dCrop{1.6, "Canon EOS 70D"};

const Case kCases[] = {
    // Canon's rationals carry the sensor: 0.877 x 0.582 inch.
    {"Canon EOS 400D, 18 mm, as shot", kEos400d, 3888, 2592, {}, {}, ExifSource::sensor_rationals, false},
    {"the same resized to 1920 x 1280, PixelXDimension kept", kEos400d, 1920, 1280, {}, {},
     ExifSource::sensor_rationals, false},
    {"the same held upright", kEos400d, 2592, 3888, {}, {}, ExifSource::sensor_rationals, false},
    {"Canon PowerShot S50 resized to 800 x 600, PixelXDimension rewritten",
     with(kS50, {{"Exif.Photo.PixelXDimension", "800"}, {"Exif.Photo.PixelYDimension", "600"}}), 800, 600, {},
     {kS50, 0, 0}, ExifSource::sensor_rationals, true},
    {"Canon EOS 350D at 107 mm cut to a 16:10 wallpaper",
     {{"Exif.Image.Make", "Canon"},
      {"Exif.Photo.FocalLength", "107/1"},
      {"Exif.Photo.FocalPlaneXResolution", "3456000/874"},
      {"Exif.Photo.FocalPlaneYResolution", "2304000/582"},
      {"Exif.Photo.FocalPlaneResolutionUnit", "2"},
      {"Exif.Photo.PixelXDimension", "1920"},
      {"Exif.Photo.PixelYDimension", "1200"}},
     1920, 1200, {}, {}, ExifSource::sensor_rationals, true},
    // Focal plane in centimetres; a converter dropped PixelXDimension, so
    // only the camera's crop factor knows the width.
    {"Canon EOS 70D, focal plane in cm without PixelXDimension, crop factor from the database", kEos70d, 2560, 1600,
     kEos70dCrop, {kEos70d, 1.5, 1.6}, ExifSource::crop_factor, false},
    {"its 400 x 250 screenshot with PixelXDimension rewritten",
     with(kEos70d, {{"Exif.Photo.PixelXDimension", "400"}, {"Exif.Photo.PixelYDimension", "250"}}), 400, 250,
     kEos70dCrop, {kEos70d, 1.5, 1.6}, ExifSource::crop_factor, true},
    {"Canon EOS 70D as shot, focal plane in cm: within 2 % of the crop factor, and more precise",
     with(kEos70d, {{"Exif.Photo.PixelXDimension", "5472"}, {"Exif.Photo.PixelYDimension", "3648"}}), 5472, 3648,
     kEos70dCrop, {}, ExifSource::focal_plane, false},
    {"full-frame body, focal plane in cm: more precise than its equivalent", kFullFrame, 6000, 4000, {},
     {with(kFullFrame, {{"Exif.Photo.FocalLengthIn35mmFilm", ""}}), 0, 0}, ExifSource::focal_plane, false},
    {"the same resized to 1200 x 800, PixelXDimension rewritten: the 35 mm equivalent holds",
     with(kFullFrame, {{"Exif.Photo.PixelXDimension", "1200"}, {"Exif.Photo.PixelYDimension", "800"}}), 1200, 800,
     {}, {kFullFrame, 1.5, 0}, ExifSource::film_equivalent, true},
    {"portrait with unequal resolutions: the Y one across the width",
     {{"Exif.Photo.FocalLength", "35/1"},
      {"Exif.Photo.FocalPlaneXResolution", "1670/1"},
      {"Exif.Photo.FocalPlaneYResolution", "1600/1"},
      {"Exif.Photo.FocalPlaneResolutionUnit", "3"},
      {"Exif.Photo.PixelXDimension", "6000"},
      {"Exif.Photo.PixelYDimension", "4000"}},
     4000, 6000, {}, {}, ExifSource::focal_plane, false},
    {"focal plane in mm",
     {{"Exif.Photo.FocalLength", "35/1"},
      {"Exif.Photo.FocalPlaneXResolution", "2551/10"},
      {"Exif.Photo.FocalPlaneResolutionUnit", "4"},
      {"Exif.Photo.PixelXDimension", "6000"},
      {"Exif.Photo.PixelYDimension", "4000"}},
     6000, 4000, {}, {}, ExifSource::focal_plane, false},
    {"compact, focal plane in inches by default",
     {{"Exif.Photo.FocalLength", "52/10"},
      {"Exif.Photo.FocalPlaneXResolution", "4000000/295"},
      {"Exif.Photo.PixelXDimension", "4000"},
      {"Exif.Photo.PixelYDimension", "3000"}},
     4000, 3000, {}, {}, ExifSource::focal_plane, false},
    {"a 4:3 crop mode of a 3:2 sensor, its focal plane and equivalent agreeing",
     with(kApsc18, {{"Exif.Photo.FocalPlaneXResolution", "2553/1"},
                    {"Exif.Photo.FocalPlaneResolutionUnit", "3"},
                    {"Exif.Photo.PixelXDimension", "5328"},
                    {"Exif.Photo.PixelYDimension", "3996"}}),
     5328, 3996, {}, {with(kApsc18, {{"Exif.Photo.FocalLengthIn35mmFilm", ""},
                                     {"Exif.Photo.FocalPlaneXResolution", "2553/1"},
                                     {"Exif.Photo.FocalPlaneResolutionUnit", "3"},
                                     {"Exif.Photo.PixelXDimension", "5328"},
                                     {"Exif.Photo.PixelYDimension", "3996"}}),
                      0, 0},
     ExifSource::focal_plane, false},
    {"APS-C, 35 mm equivalent, 3:2", kApsc18, 6000, 4000, {}, {kApsc18, 1.5, 0}, ExifSource::film_equivalent, false},
    {"16:9 crop of a 3:2 sensor by its 35 mm equivalent", kApsc18, 1920, 1080, {}, {kApsc18, 1.5, 0},
     ExifSource::film_equivalent, false},
    {"4:3 crop of a 3:2 sensor by its 35 mm equivalent", kApsc18, 1600, 1200, {}, {kApsc18, 1.5, 0},
     ExifSource::film_equivalent, false},
    {"phone, 4:3, 35 mm equivalent",
     {{"Exif.Photo.FocalLength", "415/100"}, {"Exif.Photo.FocalLengthIn35mmFilm", "29"}}, 4032, 3024, {},
     {{{"Exif.Photo.FocalLength", "415/100"}, {"Exif.Photo.FocalLengthIn35mmFilm", "29"}}, 4.0 / 3.0, 0},
     ExifSource::film_equivalent, false},
    {"phone held upright",
     {{"Exif.Photo.FocalLength", "415/100"}, {"Exif.Photo.FocalLengthIn35mmFilm", "29"}}, 3024, 4032, {},
     {{{"Exif.Photo.FocalLength", "415/100"}, {"Exif.Photo.FocalLengthIn35mmFilm", "29"}}, 4.0 / 3.0, 0},
     ExifSource::film_equivalent, false},
    {"XMP only: a one-inch compact's 16:9 photo",
     {{"Xmp.exif.FocalLength", "88/10"}, {"Xmp.exif.FocalLengthIn35mmFilm", "24"}, {"Xmp.tiff.Make", "SONY"}},
     3840, 2160, {}, {{{"Xmp.exif.FocalLength", "88/10"}, {"Xmp.exif.FocalLengthIn35mmFilm", "24"}}, 1.5, 0},
     ExifSource::film_equivalent, false},
    {"no absolute unit (1), but an equivalent",
     {{"Exif.Photo.FocalLength", "24/1"},
      {"Exif.Photo.FocalPlaneXResolution", "4000/1"},
      {"Exif.Photo.FocalPlaneResolutionUnit", "1"},
      {"Exif.Photo.FocalLengthIn35mmFilm", "24"},
      {"Exif.Photo.PixelXDimension", "6000"},
      {"Exif.Photo.PixelYDimension", "4000"}},
     6000, 4000, {},
     {{{"Exif.Photo.FocalLength", "24/1"}, {"Exif.Photo.FocalLengthIn35mmFilm", "24"}}, 1.5, 0},
     ExifSource::film_equivalent, false},
    {"Four Thirds body, FocalLength alone, 16:10 wallpaper, crop factor from the database",
     {{"Exif.Photo.FocalLength", "7/1"}}, 2560, 1600, CropFactor{2.0, "Olympus E-M1"},
     {{{"Exif.Photo.FocalLength", "7/1"}}, 4.0 / 3.0, 2.0}, ExifSource::crop_factor, false},
    {"phone, FocalLength alone, crop factor given", {{"Exif.Photo.FocalLength", "415/100"}}, 4032, 3024,
     CropFactor{7.0, ""}, {{{"Exif.Photo.FocalLength", "415/100"}}, 4.0 / 3.0, 7.0}, ExifSource::crop_factor, false},
};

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

}  // namespace
}  // namespace lentavo
