// A real lens for rendered photos, applied by the tests themselves: the
// terms of lensfun's profile, the model's formula written out here, its
// inverse by fixed-point iteration (the code under test uses Newton's
// method), and the unit as lensfun scales it: half the frame's short side,
// from the first pixel's centre to the last's, over the two crop factors.
// Only for a photo of the calibration frame's aspect.
#pragma once

#include <cmath>

#include "lentavo/exif.hpp"
#include "lentavo/lens.hpp"

namespace lentavo::test_lens {

struct TestLens {
  DistortionModel model = DistortionModel::ptlens;
  double k[3] = {0.0, 0.0, 0.0};
  double cx = 0.0, cy = 0.0, unit = 1.0;

  double ratio(double ru) const {
    switch (model) {
      case DistortionModel::poly3: return 1.0 - k[0] + k[0] * ru * ru;
      case DistortionModel::poly5: return 1.0 + k[0] * ru * ru + k[1] * ru * ru * ru * ru;
      case DistortionModel::ptlens: return k[0] * ru * ru * ru + k[1] * ru * ru + k[2] * ru + 1.0 - k[0] - k[1] - k[2];
      case DistortionModel::none: return 1.0;
    }
    return 1.0;
  }

  // Where the pinhole shows what the lens put at (x, y).
  void to_pinhole(double x, double y, double* px, double* py) const {
    const double u = (x - cx) / unit, v = (y - cy) / unit;
    const double rd = std::sqrt(u * u + v * v);
    double ru = rd;
    for (int i = 0; i < 100; ++i) {
      const double next = rd / ratio(ru);
      const bool settled = std::fabs(next - ru) <= 1e-15 * rd;
      ru = next;
      if (settled) break;
    }
    const double s = rd > 0.0 ? ru / rd : 1.0;
    *px = cx + u * s * unit;
    *py = cy + v * s * unit;
  }
};

// The profile over a width x height photo from a camera of crop factor
// camera_crop, centred.
inline TestLens over(const LensProfile& p, double camera_crop, int width, int height) {
  TestLens t;
  t.model = p.model;
  for (int i = 0; i < 3; ++i) t.k[i] = p.terms[i];
  t.cx = width / 2.0;
  t.cy = height / 2.0;
  const int shorter = width < height ? width : height;
  t.unit = (shorter - 1.0) / 2.0 / (p.crop_factor / camera_crop);
  return t;
}

// The tags of a photo from a Canon EOS 400D through its EF-S 18-55 mm at
// 18 mm, as read from a width x height file that names them.
inline ExifTags eos_400d_at_18mm(int width, int height) {
  ExifTags t;
  t.width = width;
  t.height = height;
  t.make = "Canon";
  t.model = "Canon EOS 400D DIGITAL";
  t.lens_model = "EF-S18-55mm f/3.5-5.6";
  t.focal_length = 18.0;
  return t;
}

}  // namespace lentavo::test_lens
