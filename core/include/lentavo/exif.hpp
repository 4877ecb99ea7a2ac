// The camera's horizontal view angle from a photo's EXIF (or XMP) tags.
//
// Up to four ways, each giving the width the upright photo covers on the
// sensor at its focal length:
//  - the sensor's size written in the rationals of FocalPlaneXResolution
//    and FocalPlaneYResolution, as Canon writes them (numerator the image's
//    pixel count times 1000, denominator the sensor's extent in thousandths
//    of an inch): immune to resizing;
//  - FocalLength with FocalPlaneXResolution (FocalPlaneYResolution across
//    a portrait photo) over PixelXDimension x PixelYDimension, the image the
//    resolution was written for; a photo of another size is taken as that
//    image scaled and cut to its own aspect.  A resizer that rewrites
//    PixelXDimension but keeps the resolution makes this way wrong, and a
//    photo without PixelXDimension gives it no length at all;
//  - FocalLength with the camera's crop factor (given, or from lensfun's
//    database by Make and Model);
//  - FocalLengthIn35mmFilm: the lens that gives the 43.27 mm diagonal of
//    35 mm film the same diagonal angle.
// The last two give the sensor's diagonal; the photo is the largest part of
// the sensor with its own aspect, so a 16:9 photo from a 3:2 sensor keeps
// the sensor's width and a 4:3 one its height.  The sensor's aspect comes
// from the rationals, or from the crop factor where sensors of that size
// have one aspect (3:2 from 1.0 to 1.9, 4:3 at Four Thirds' 2, 3:2 for the
// one-inch type's 2.7); elsewhere the photo is taken as the whole sensor.
// A photo taller than wide was taken with the camera on its side, so the
// upright photo's size is all the orientation the ways need: the host may
// have turned it already, as GIMP does on opening.
//
// The ways are cross-checked: the anchor is the most trustworthy way
// present (the rationals, then the 35 mm equivalent the camera wrote for
// this shot, then the crop factor, last the focal plane over the pixel
// dimensions, which resizing breaks), and the angle is that of the most
// precise way within 2 % of the anchor (rationals, focal plane, crop factor,
// then the 35 mm equivalent, an integer, whose rounding by half a millimetre
// widens its reach).  Ways further than 2 % from it are reported.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lentavo {

struct ExifRational {
  double num = 0.0, den = 0.0;
};

// Tag values as read; zero, negative and non-finite values are taken as
// absent, as cameras write 0 for "unknown".
struct ExifTags {
  std::optional<double> focal_length;                    // FocalLength, mm
  std::optional<ExifRational> focal_plane_x_resolution;  // pixels per unit
  std::optional<ExifRational> focal_plane_y_resolution;
  std::optional<int> focal_plane_resolution_unit;        // 2 inch, 3 cm, 4 mm, 5 um
  std::optional<double> focal_length_35mm;               // FocalLengthIn35mmFilm, mm
  std::optional<int> pixel_x_dimension, pixel_y_dimension;  // as the camera stored them
  std::optional<int> width, height;  // the photo as it is mapped: upright
  std::string make, model;
  std::string lens_model;  // LensModel, for the lens's profile
};

// One tag as the host's metadata library gives it: exiv2's type name
// ("Rational", "Short", "Ascii", "XmpText"; empty when the host cannot
// tell) and its value as exiv2 writes it as text ("3888000/877", "2").
struct ExifTagValue {
  std::string type;
  std::string text;
};
using ExifTagLookup = std::function<std::optional<ExifTagValue>(const char* key)>;

// The tags by their exiv2 keys, EXIF first and XMP where EXIF lacks one;
// a value of the wrong type, or one that is not a number, counts as absent.
// width and height are the upright photo's.
ExifTags read_exif_tags(const ExifTagLookup& lookup, int width, int height);

// One bit per tag that a way needs and lacks.
enum ExifTag : unsigned {
  kExifFocalLength = 1u << 0,
  kExifFocalPlaneXResolution = 1u << 1,
  kExifFocalPlaneResolutionUnit = 1u << 2,
  kExifFocalLengthIn35mmFilm = 1u << 3,
  kExifPixelDimensions = 1u << 4,
  kExifCropFactor = 1u << 5,  // FocalLength alone needs the camera's crop factor
};

// The host's translation of a message of the core; the texts below are in
// English without one (the tool's output stays the same in every locale).
using ExifTranslate = const char* (*)(const char*);

// The tag's EXIF name, as it appears in the standard and in tag viewers.
const char* exif_tag_name(ExifTag tag);

// "FocalLength, FocalPlaneXResolution": the tags of the bits, in order.
std::string exif_missing_text(unsigned missing, ExifTranslate translate = nullptr);

enum class ExifSource { none, sensor_rationals, focal_plane, crop_factor, film_equivalent };

// The camera's crop factor: the full-frame diagonal over the sensor's.
struct CropFactor {
  double factor = 0.0;
  std::string camera;  // as lensfun's database names it; empty when given
};

struct ExifWay {
  ExifSource source = ExifSource::none;
  double degrees = 0.0;
};

struct ExifViewAngle {
  std::optional<double> degrees;  // horizontal view angle of the upright photo
  ExifSource source = ExifSource::none;
  std::optional<CropFactor> crop;  // the crop factor the tags were checked against
  std::vector<ExifWay> disagreeing;  // ways more than 2 % from the angle used
  unsigned missing = 0;  // without an angle: the ExifTag bits each way lacked
};

// The sensor's aspect, long over short side, where the tags or the crop
// factor tell it (see above).
std::optional<double> exif_sensor_aspect(const ExifTags& tags, const std::optional<CropFactor>& crop);

// The pure decision, with the crop factor given (or none).
ExifViewAngle exif_viewangle(const ExifTags& tags, const std::optional<CropFactor>& crop = std::nullopt);

// The decision every host makes: the crop factor given, else the camera's
// from lensfun's database by Make and Model.
ExifViewAngle photo_viewangle(const ExifTags& tags, std::optional<double> given_crop_factor);

// The camera's crop factor in lensfun's database; empty for a camera it
// does not know.  Safe to call from several threads.
std::optional<CropFactor> camera_crop_factor(const std::string& make, const std::string& model);

// How the angle was found: "FocalLengthIn35mmFilm", "FocalLength and the
// crop factor 1.6 of Canon EOS 70D in lensfun's database".
std::string exif_way_text(const ExifViewAngle& angle, ExifTranslate translate = nullptr);
std::string exif_way_text(ExifSource source, const std::optional<CropFactor>& crop,
                          ExifTranslate translate = nullptr);

// The disagreeing ways, "FocalLength and FocalPlaneXResolution give 5.96";
// empty when every way agrees.
std::string exif_disagreement_text(const ExifViewAngle& angle, ExifTranslate translate = nullptr);

// Whether a tag stored with this TIFF field type (1 BYTE, 2 ASCII, 3 SHORT,
// 4 LONG, 5 RATIONAL, 7 UNDEFINED, 6 and 8 to 10 their signed forms, 11
// FLOAT, 12 DOUBLE) holds a number.  Text and undefined bytes do not: a
// FocalLength written as the text "24" reads byte by byte as 50, so such a
// tag is taken as absent.
bool exif_type_is_number(int tiff_type);

// 36 x 24 mm: the diagonal on which FocalLengthIn35mmFilm is defined.
inline constexpr double kFilmDiagonalMm = 43.266615305567875;

// Ways further apart than this are reported.
inline constexpr double kExifWaysApart = 0.02;

}  // namespace lentavo
