// The precise rendering: every output pixel centre is mapped through the
// exact pinhole geometry of its transform to a source position, and the
// source is resampled there with the Keys cubic kernel (a = -1/2) in both
// directions, on premultiplied alpha.  Where the mapping shrinks, the
// kernel is widened by the local scale (source pixels per output pixel,
// never below 1), so that it averages the area an output pixel covers.
//
// Coordinates are continuous: source pixel (m, n) covers [m, m+1) x [n, n+1)
// and its centre is (m + 0.5, n + 0.5); the same for the output.  Output
// pixels are given in layer coordinates, as the host writes them.
//
//   cylinder:     theta = (u - cx) / f,  X = f tan(theta) + cx,
//                 Y = (v - cy) / cos(theta) + cy
//   perspective:  t = v - T1, X = cx + (u - halfw) f / (f - t sin a),
//                 Y = cy + f cos a t / (f - t sin a)
//                 (the homography of a turn by the inclination about the
//                 horizontal axis onto the vertical plane through the
//                 picture's centre)
//   cone:         azimuth psi = ((u - hw) / f) / cos a, elevation
//                 e = a - atan((v - hh) / f); the ray of (psi, e) projected
//                 into the camera inclined by a.  Columns are equal steps of
//                 azimuth, f cos a pixels per radian, and rows are equal
//                 elevations, so photos of one row taken at different yaws
//                 join by a shift of the yaw difference times f cos a.
//
// Output size and placement are the classic plan's; the plan's shift_x and
// shift_y move the picture within them (u and v above are then the output
// position minus the shift).  Only the box is read;
// outside it the source is transparent.  Every output pixel depends on its
// position alone, so the result is the same for any thread count.
#pragma once

#include "lentavo/layout.hpp"
#include "lentavo/line_io.hpp"
#include "lentavo/transform.hpp"

namespace lentavo {

// The Keys cubic convolution kernel with a = -1/2 (Catmull-Rom): support
// (-2, 2), interpolating, exact on quadratics.
double keys_cubic(double t);

// Widest kernel scale: beyond it an output pixel averages only part of the
// area it covers (the outermost columns of a very wide cylinder).
inline constexpr double kMaxKernelScale = 32.0;
inline constexpr int kMaxPreciseTaps = 4 * 32 + 2;

// The local scale clamped to [1, kMaxKernelScale]; 1 for NaN.
double kernel_scale(double s);

// The taps of one axis at position p and kernel scale s: every pixel m
// with |(m + 0.5) - p| < 2 s, weights keys((m + 0.5 - p) * (1 / s)) times
// 1 / their sum.  Taps may lie outside the box; p must be finite and within
// the int range.
struct PreciseTaps {
  int first;
  int count;
  double w[kMaxPreciseTaps];
};
void precise_taps(double p, double s, PreciseTaps* taps);

// Where the centre of output pixel (x, y), in layer coordinates, comes
// from, and the local scales of the kernel on each source axis.
struct SourcePoint {
  bool valid;  // false where the ray misses the picture's side of the camera
  double x, y;
  double sx, sy;
};
SourcePoint precise_source(const TransformPlan& plan, int x, int y);

// Carries out a plan with the precise rendering.  An indexed layout takes
// every channel (index and alpha) from the one source pixel that contains
// the mapped centre; no sample is blended.
void run_precise(const TransformPlan& plan, const PixelLayout& layout, const LineIo& io, int threads);

}  // namespace lentavo
