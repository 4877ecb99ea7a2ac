// Perspective (keystone) correction: straightens the converging verticals of a picture
// taken with the camera inclined, and leaves the picture flat.
//
// The source picture is taken to lie in a plane turned by the inclination a
// about its horizontal centre line (row cy), at the focal distance f from the
// projection centre; it is projected onto the vertical plane through the
// picture's centre.  Output row i stands t = i - T1 rows below the centre row
// and shows the source row position p = cy + u, scaled horizontally about
// the centre column by w source pixels per output pixel, so that output
// column halfw meets source column cx on every row.  The output covers the
// drawable rectangle 0 .. 2*cx by 0 .. 2*cy; only the box is read, columns
// outside it come out blank and rows outside it repeat its edge rows.
//
// Exactly, for the centre (u, v) of an output pixel, t = v - T1:
//
//   X = cx + (u - halfw) f / (f - t sin a),  Y = cy + f cos a t / (f - t sin a)
//
// the homography of a turn by the inclination about the horizontal axis
// onto the vertical plane through the picture's centre.  The output starts
// at the layer's top-left corner.
#pragma once

#include <optional>

#include "lentavo/geometry.hpp"
#include "lentavo/layout.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/line_io.hpp"
#include "lentavo/roll.hpp"
#include "lentavo/settings.hpp"
#include "lentavo/warp.hpp"

namespace lentavo {

struct PerspectivePlan {
  Frame frame;
  double a, s, c;  // inclination in radians, its sine and cosine
  double D1, D2;   // depth terms of the top and bottom edges
  double T1, T2;   // output rows above and below the centre row
  double H1, H2;   // half-widths of the top and bottom output rows
  int halfw;       // output column of the centre
  int width, height;
  // A rolled camera (precise only): the turn; T1, halfw, width and height
  // are then those of the rolled picture's footprint on the plane.
  Roll roll = {};
};

// The edge terms of a box at an inclination, before any refusal; halfw,
// width and height are left 0.
PerspectivePlan perspective_geometry(const Frame& fr, double inclination);

// Validates the settings and the box (the opening of geometry.hpp first)
// and computes the output geometry.  Refuses (and sets *why, when given)
// before anything may change; the output and the layer while it is mapped,
// max(width, x2) x max(height, y2), then fit in memory at kAssumedBpp.
// A non-zero roll (degrees) gives the rolled footprint, which must lie in
// front of the camera and fit too.
std::optional<PerspectivePlan> plan_perspective(const TransformVals& vals, Box box, Refusal* why,
                                                double roll = 0.0);

Extent extent_of(const PerspectivePlan& plan);

// What an output refusal quotes: the output of the edge terms, and the
// layer while it is mapped, max(width, x2) x max(height, y2).
OutputSizes perspective_sizes(const TransformVals& vals, const Frame& fr, double roll = 0.0);

// The exact geometry: where output pixel (x, y) comes from.
SourcePoint source_of(const PerspectivePlan& plan, int x, int y, OutputShift shift = {});

// The precise rendering: the warp through the exact geometry.
void run_precise(const PerspectivePlan& plan, const PixelLayout& layout, const LineIo& io, int threads,
                 OutputShift shift = {}, const LensDistortion* lens = nullptr);

// The classic kernel.
void run_classic(const PerspectivePlan& plan, const PixelLayout& layout, const LineIo& io, int threads);

// How an output row is resampled.
enum class RowCase {
  enlarge,       // w < 1: bilinear in tenths between row r0 and the next
  reduce,        // three-tap weights on row r0
  reduce_blend,  // three-tap weights on the 3 : 1 blend of r0 and the row above
};

struct PerspectiveRow {
  double t, u, p, w;
  int r0;  // source row read, within the box
  RowCase kind;
};

// Output row i, given the source row r0 of the previous output row (y1
// before the first).
PerspectiveRow plan_row(const PerspectivePlan& plan, int i, int prev);

// Writes output rows 0 .. height-1, columns 0 .. width-1; reads only the box.
void run_perspective(const PerspectivePlan& plan, const PixelLayout& layout, const LineIo& io, int threads);

// The same on bpp bytes resampled alike, on one thread.
void run_perspective(const PerspectivePlan& plan, int bpp, const LineIo& io);

}  // namespace lentavo
