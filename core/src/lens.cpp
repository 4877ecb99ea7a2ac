#include "lentavo/lens.hpp"

#include <algorithm>
#include <cmath>

namespace lentavo {

double distortion_ratio(DistortionModel model, const double (&t)[3], double ru) {
  const double r2 = ru * ru;
  switch (model) {
    case DistortionModel::none:
      return 1.0;
    case DistortionModel::poly3:
      return 1.0 - t[0] + t[0] * r2;
    case DistortionModel::poly5:
      return 1.0 + t[0] * r2 + t[1] * r2 * r2;
    case DistortionModel::ptlens:
      return t[0] * r2 * ru + t[1] * r2 + t[2] * ru + 1.0 - t[0] - t[1] - t[2];
  }
  return 1.0;
}

LensPoint distorted(const LensDistortion& d, double x, double y) {
  const double u = (x - d.cx) / d.unit, v = (y - d.cy) / d.unit;
  const double k = distortion_ratio(d.model, d.terms, std::hypot(u, v));
  return {d.cx + u * k * d.unit, d.cy + v * k * d.unit};
}

namespace {

// d(ru * ratio(ru)) / d ru.
double radius_slope(DistortionModel model, const double (&t)[3], double ru) {
  const double r2 = ru * ru;
  switch (model) {
    case DistortionModel::none:
      return 1.0;
    case DistortionModel::poly3:
      return 1.0 - t[0] + 3.0 * t[0] * r2;
    case DistortionModel::poly5:
      return 1.0 + 3.0 * t[0] * r2 + 5.0 * t[1] * r2 * r2;
    case DistortionModel::ptlens:
      return 4.0 * t[0] * r2 * ru + 3.0 * t[1] * r2 + 2.0 * t[2] * ru + 1.0 - t[0] - t[1] - t[2];
  }
  return 1.0;
}

}  // namespace

std::optional<LensPoint> undistorted(const LensDistortion& d, double x, double y) {
  const double u = (x - d.cx) / d.unit, v = (y - d.cy) / d.unit;
  const double rd = std::hypot(u, v);
  if (rd == 0.0) return LensPoint{x, y};
  // Newton's method on ru * ratio(ru) = rd from ru = rd: the models are
  // near the identity, so a few steps reach the last bit.
  double ru = rd;
  for (int i = 0; i < 50; ++i) {
    const double slope = radius_slope(d.model, d.terms, ru);
    if (!(slope > 0.0)) return std::nullopt;
    const double step = (ru * distortion_ratio(d.model, d.terms, ru) - rd) / slope;
    ru -= step;
    if (!(ru > 0.0)) return std::nullopt;
    if (std::fabs(step) <= 1e-15 * ru) break;
  }
  if (!(radius_slope(d.model, d.terms, ru) > 0.0) ||
      std::fabs(ru * distortion_ratio(d.model, d.terms, ru) - rd) > 1e-12 * rd)
    return std::nullopt;
  const double k = ru / rd;
  return LensPoint{d.cx + u * k * d.unit, d.cy + v * k * d.unit};
}

std::optional<LensDistortion> lens_distortion(const LensProfile& p, double camera_crop, int width, int height,
                                              std::optional<double> sensor_aspect) {
  if (p.model == DistortionModel::none || !(camera_crop > 0.0) || !(p.crop_factor > 0.0) || width < 2 ||
      height < 2)
    return std::nullopt;
  const double photo_short = std::min(width, height), photo_long = std::max(width, height);
  const double photo_aspect = photo_long / photo_short;
  const double aspect = sensor_aspect && *sensor_aspect >= 1.0 ? *sensor_aspect : photo_aspect;
  // The frame's short side in the photo's pixels: a wider photo keeps the
  // frame's long side, a narrower one its short side.
  const double shorter = photo_aspect >= aspect ? photo_long / aspect : photo_short;
  const double calibration_aspect = p.aspect > 0.0 ? p.aspect : 1.5;
  // This frame's short side over the calibration frame's, each from its
  // diagonal (the crop factors) and its aspect.  lensfun counts the short
  // side from the first pixel's centre to the last's.
  const double correction = p.crop_factor / camera_crop *
                            std::sqrt(calibration_aspect * calibration_aspect + 1.0) / std::sqrt(aspect * aspect + 1.0);
  LensDistortion d;
  d.model = p.model;
  std::copy(std::begin(p.terms), std::end(p.terms), std::begin(d.terms));
  d.cx = width / 2.0;
  d.cy = height / 2.0;
  d.unit = (shorter - 1.0) / 2.0 / correction;
  return d;
}

std::optional<PhotoLens> photo_lens(const ExifTags& tags, std::optional<double> given_crop_factor) {
  if (!tags.focal_length || !(*tags.focal_length > 0.0) || !tags.width || !tags.height) return std::nullopt;
  const std::optional<LensProfile> p = find_lens_profile(tags.make, tags.model, tags.lens_model, *tags.focal_length);
  if (!p) return std::nullopt;
  std::optional<CropFactor> crop;
  if (given_crop_factor)
    crop = CropFactor{*given_crop_factor, ""};
  else
    crop = camera_crop_factor(tags.make, tags.model);
  if (!crop) return std::nullopt;
  const std::optional<LensDistortion> d =
      lens_distortion(*p, crop->factor, *tags.width, *tags.height, exif_sensor_aspect(tags, crop));
  if (!d) return std::nullopt;
  return PhotoLens{p->lens, *d};
}

}  // namespace lentavo
