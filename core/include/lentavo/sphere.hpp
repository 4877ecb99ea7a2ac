// Spherical (equirectangular) mapping: output column = azimuth, row =
// elevation, f pixels per radian on both axes, for a camera of any
// inclination and roll.  Precise only.
//
// The output is a window of the full sphere, 2 pi f by pi f pixels, whose
// column 0 is azimuth -180 degrees (the optical axis at 0) and row 0 the
// zenith: output pixel (x, y), at its centre, shows
//
//   azimuth = (left + x + 0.5) / f - pi,  elevation = pi / 2 - (top + y + 0.5) / f
//
// left and top whole pixels, so that every photo taken from one spot
// lands on the same grid of the sphere up to the yaw between them: photos
// of every row join by pure shifts.  The window is the photo's footprint;
// one that holds a pole spans all 360 degrees of azimuth, the pole's row
// at its edge.  The output starts at the layer's top-left corner.
#pragma once

#include <optional>

#include "lentavo/lens.hpp"

#include "lentavo/geometry.hpp"
#include "lentavo/layout.hpp"
#include "lentavo/line_io.hpp"
#include "lentavo/roll.hpp"
#include "lentavo/settings.hpp"
#include "lentavo/warp.hpp"

namespace lentavo {

struct SpherePlan {
  Frame frame;
  double a;  // inclination, radians
  Roll roll;
  Pose pose;
  double left, top;  // the window's top-left corner on the full sphere, whole pixels
  int width, height;
  bool full;         // the footprint holds a pole: 360 degrees of azimuth
  double full_width, full_height;  // 2 pi f and pi f
};

// The opening of geometry.hpp, a roll that is a finite number, and a
// window that fits in memory at kAssumedBpp.
std::optional<SpherePlan> plan_sphere(const TransformVals& vals, Box box, Refusal* why, double roll = 0.0);

Extent extent_of(const SpherePlan& plan);

// What an output refusal quotes: the window's size.
OutputSizes sphere_sizes(const TransformVals& vals, const Frame& fr, double roll);

// The exact geometry: where output pixel (x, y) comes from.
// The picture moved by shift output pixels, right and down.
SourcePoint source_of(const SpherePlan& plan, int x, int y, OutputShift shift = {});

void run_precise(const SpherePlan& plan, const PixelLayout& layout, const LineIo& io, int threads,
                 OutputShift shift = {}, const LensDistortion* lens = nullptr);

}  // namespace lentavo
