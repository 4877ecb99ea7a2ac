#include "lentavo/exif.hpp"

#include <cmath>

#include "lentavo/numeric.hpp"

namespace lentavo {

namespace {

bool usable(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0.0; }

// Millimetres per FocalPlaneResolutionUnit.  The standard's default, when
// the tag is absent, is the inch; 1 ("no absolute unit") gives no length.
std::optional<double> unit_mm(const std::optional<int>& unit) {
  switch (unit.value_or(2)) {
    case 2:
      return 25.4;
    case 3:
      return 10.0;
    case 4:
      return 1.0;
    case 5:
      return 0.001;
    default:
      return std::nullopt;
  }
}

double full_angle(double extent, double focal) {
  return 2.0 * std::atan(extent / (2.0 * focal)) * 180.0 / kPi;
}

}  // namespace

const char* exif_tag_name(ExifTag tag) {
  switch (tag) {
    case kExifFocalLength:
      return "FocalLength";
    case kExifFocalPlaneXResolution:
      return "FocalPlaneXResolution";
    case kExifFocalPlaneResolutionUnit:
      return "FocalPlaneResolutionUnit";
    case kExifFocalLengthIn35mmFilm:
      return "FocalLengthIn35mmFilm";
    case kExifPixelDimensions:
      return "PixelXDimension/PixelYDimension";
  }
  return "";
}

bool exif_type_is_number(int tiff_type) {
  return tiff_type != 2 && tiff_type != 7 && tiff_type >= 1 && tiff_type <= 12;
}

bool exif_orientation_swaps_axes(std::optional<int> orientation) {
  const int o = orientation.value_or(1);
  return o >= 5 && o <= 8;
}

ExifViewAngle exif_viewangle(const ExifTags& tags) {
  ExifViewAngle out;
  const bool dims = tags.width && tags.height && *tags.width > 0 && *tags.height > 0;
  // Stored dimensions across and along the upright photo's width.
  const bool swap = exif_orientation_swaps_axes(tags.orientation);
  const double across = dims ? static_cast<double>(swap ? *tags.height : *tags.width) : 0.0;
  const double along = dims ? static_cast<double>(swap ? *tags.width : *tags.height) : 0.0;

  unsigned lacks = 0;
  const std::optional<double> mm = unit_mm(tags.focal_plane_resolution_unit);
  if (!usable(tags.focal_length)) lacks |= kExifFocalLength;
  if (!usable(tags.focal_plane_x_resolution)) lacks |= kExifFocalPlaneXResolution;
  if (!mm) lacks |= kExifFocalPlaneResolutionUnit;
  if (!dims) lacks |= kExifPixelDimensions;
  if (lacks == 0) {
    const double extent = across / *tags.focal_plane_x_resolution * *mm;
    out.degrees = full_angle(extent, *tags.focal_length);
    out.source = ExifSource::focal_plane;
    return out;
  }

  unsigned film_lacks = 0;
  if (!usable(tags.focal_length_35mm)) film_lacks |= kExifFocalLengthIn35mmFilm;
  if (!dims) film_lacks |= kExifPixelDimensions;
  if (film_lacks == 0) {
    const double extent = kFilmDiagonalMm * across / std::hypot(across, along);
    out.degrees = full_angle(extent, *tags.focal_length_35mm);
    out.source = ExifSource::film_equivalent;
    return out;
  }
  out.missing = lacks | film_lacks;
  return out;
}

}  // namespace lentavo
