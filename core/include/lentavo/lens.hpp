// A lens's distortion, as lensfun's database describes it, as a pure
// function from where a point would lie through a pinhole to where the lens
// puts it.
//
// Coordinates are the photo's pixel coordinates, as everywhere in the core:
// x to the right, y downward, pixel (x, y) covering [x, x+1) x [y, y+1), the
// optical centre at the photo's centre.  The models work on the radius in
// lensfun's normalised units, where 1 is half the shorter side of the frame
// the lens was calibrated on, scaled to this camera by the two crop factors
// and the two frames' diagonals, as lensfun's own modifier does; a mapping
// that samples the distorted photo at distorted(x, y) for each undistorted
// (x, y) corrects the lens.
#pragma once

#include <optional>
#include <string>

#include "lentavo/exif.hpp"

namespace lentavo {

enum class DistortionModel {
  none,
  poly3,   // rd = ru (1 - k1 + k1 ru^2)
  poly5,   // rd = ru (1 + k1 ru^2 + k2 ru^4)
  ptlens,  // rd = ru (a ru^3 + b ru^2 + c ru + 1 - a - b - c)
};

// One lens at one focal length, as the database holds it.
struct LensProfile {
  std::string lens;  // the maker's and the model's names
  DistortionModel model = DistortionModel::none;
  double terms[3] = {0.0, 0.0, 0.0};  // k1 | k1, k2 | a, b, c
  double crop_factor = 0.0;           // of the camera it was calibrated on
  double aspect = 1.5;                // of that camera's frame, long over short
};

// The profile laid over one photo.
struct LensDistortion {
  DistortionModel model = DistortionModel::none;
  double terms[3] = {0.0, 0.0, 0.0};
  double cx = 0.0, cy = 0.0;  // the optical centre, pixels
  double unit = 1.0;          // pixels per normalised unit
};

// rd / ru at normalised radius ru.
double distortion_ratio(DistortionModel model, const double (&terms)[3], double ru);

struct LensPoint {
  double x, y;
};
LensPoint distorted(const LensDistortion& d, double x, double y);

// The inverse: where a point of the photo lies through a pinhole, for a
// line measured on the photo.  Within the radius where the model still
// grows outward (its derivative positive); beyond it, empty.
std::optional<LensPoint> undistorted(const LensDistortion& d, double x, double y);

// The profile over a width x height photo from a camera of crop factor
// camera_crop: the photo is the largest centred part of the camera's frame
// with its own aspect, the frame of sensor_aspect (long over short) where
// it is known, else the photo's own (a resized photo keeps the scale).
// Empty without a model or a crop factor.
std::optional<LensDistortion> lens_distortion(const LensProfile& p, double camera_crop, int width, int height,
                                              std::optional<double> sensor_aspect = std::nullopt);

// The lens in lensfun's database at the focal length: by the LensModel the
// photo names, or for a camera with a fixed lens (a compact, a phone) by the
// camera alone.  Empty where the database has no distortion for it.  Safe to
// call from several threads.
std::optional<LensProfile> find_lens_profile(const std::string& make, const std::string& model,
                                             const std::string& lens_model, double focal_length);

// The lens of a photo from its tags, as every host finds it: the profile by
// Make, Model and LensModel at FocalLength, over the upright photo, scaled
// by the camera's crop factor (the one given, else lensfun's).
struct PhotoLens {
  std::string name;
  LensDistortion distortion;
};
std::optional<PhotoLens> photo_lens(const ExifTags& tags, std::optional<double> given_crop_factor);

}  // namespace lentavo
