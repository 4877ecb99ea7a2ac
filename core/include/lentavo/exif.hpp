// The camera's horizontal view angle from a photo's EXIF tags.
//
// Two ways, in this order:
//  - FocalLength with the sensor's extent: FocalPlaneXResolution pixels per
//    FocalPlaneResolutionUnit across the pixel dimensions the resolution
//    refers to (PixelXDimension and PixelYDimension, or the stored image),
//    with square sensor pixels taken when the photo stands upright on its
//    side;
//  - FocalLengthIn35mmFilm alone: the lens that gives a 36 x 24 mm frame the
//    same diagonal angle, so the photo's own aspect ratio spreads the 43.27 mm
//    diagonal over its width and height.
// The angle is that across the width of the photo turned upright by its
// Orientation.  The host reads the tags; this file only does the arithmetic.
#pragma once

#include <optional>

namespace lentavo {

// Tag values as read, before any check; zero and negative values are taken
// as absent, as cameras write 0 for "unknown".
struct ExifTags {
  std::optional<double> focal_length;              // FocalLength, mm
  std::optional<double> focal_plane_x_resolution;  // FocalPlaneXResolution, pixels per unit
  std::optional<int> focal_plane_resolution_unit;  // FocalPlaneResolutionUnit: 2 inch, 3 cm, 4 mm, 5 um
  std::optional<double> focal_length_35mm;         // FocalLengthIn35mmFilm, mm
  std::optional<int> width, height;                // stored pixel dimensions
  std::optional<int> orientation;                  // Orientation, 1 .. 8
};

// One bit per tag that a way needs and lacks.
enum ExifTag : unsigned {
  kExifFocalLength = 1u << 0,
  kExifFocalPlaneXResolution = 1u << 1,
  kExifFocalPlaneResolutionUnit = 1u << 2,
  kExifFocalLengthIn35mmFilm = 1u << 3,
  kExifPixelDimensions = 1u << 4,
};

// The tag's EXIF name, as it appears in the standard and in tag viewers.
const char* exif_tag_name(ExifTag tag);

enum class ExifSource { none, focal_plane, film_equivalent };

struct ExifViewAngle {
  std::optional<double> degrees;  // horizontal view angle of the upright photo
  ExifSource source = ExifSource::none;
  unsigned missing = 0;  // without an angle: the ExifTag bits each way lacked
};

ExifViewAngle exif_viewangle(const ExifTags& tags);

// Whether a tag stored with this TIFF field type (1 BYTE, 2 ASCII, 3 SHORT,
// 4 LONG, 5 RATIONAL, 7 UNDEFINED, 6 and 8 to 10 their signed forms, 11
// FLOAT, 12 DOUBLE) holds a number.  Text and undefined bytes do not: a
// FocalLength written as the text "24" reads byte by byte as 50, so such a
// tag is taken as absent.
bool exif_type_is_number(int tiff_type);

// Orientations 5 to 8 turn the stored image by a quarter turn.
bool exif_orientation_swaps_axes(std::optional<int> orientation);

// 36 x 24 mm: the diagonal on which FocalLengthIn35mmFilm is defined.
inline constexpr double kFilmDiagonalMm = 43.266615305567875;

}  // namespace lentavo
