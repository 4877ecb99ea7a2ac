// Conical mapping: unrolls the picture of an inclined camera from a cone.
//
// The picture lies in a plane inclined by a at the focal distance f; its
// vertical centre line sweeps a cone about the vertical axis through the
// projection centre.  Output column boundary j stands for the azimuth
// psi = ((j - hw) / f) / cos a, an arc length on the horizontal circle of
// radius f * cos a through the picture's centre; output row boundary k
// stands for r = k - hh pixels along the generating line, downward positive.
// The corner (psi, r) meets the source position (cx + xi, cy - eta):
//
//   u   = ((f sin a - r cos a) / (r sin a + f cos a)) / cos psi
//   eta = f (u - tan a) / (u tan a + 1)
//   xi  = tan psi (f cos a + r sin a)
//
// Output pixel (j, k) is resampled over the source interval between its
// corners (psi(j), r) and (psi(j + 1), r + 1) with three taps on each axis.
// At psi = 0 the rows map one to one: boundary k meets source row
// cy + (k - hh).  The output starts at the layer's top-left corner.
//
// Exactly, for the centre (u, v) of an output pixel: azimuth
// psi = ((u - hw) / f) / cos a, elevation e = a - atan((v - hh) / f); the
// ray of (psi, e) projected into the camera inclined by a.  Columns are
// equal steps of azimuth, f cos a pixels per radian, and rows are equal
// elevations, so photos of one row taken at different yaws join by a shift
// of the yaw difference times f cos a.
#pragma once

#include <optional>

#include "lentavo/geometry.hpp"
#include "lentavo/layout.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/line_io.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/roll.hpp"
#include "lentavo/settings.hpp"
#include "lentavo/warp.hpp"

namespace lentavo {

// Output extent of a box at an inclination, before any refusal.
struct ConeGeometry {
  double a, ta, sa, ca;    // inclination in radians, its tangent, sine, cosine
  double h_top, h_bottom;  // h(y1), h(y2): azimuth of the edge's right end
  double v_top, v_bottom;  // v(y1), v(y2): vertical extent of the edge
  double top, bottom;      // output rows above (negative) and below the centre
  double half;             // output columns either side of azimuth 0
  int width, height;       // W, H
  double hw, hh;           // output column of azimuth 0, row of the centre
};

ConeGeometry cone_geometry(const Frame& fr, double inclination);

struct ConePlan {
  Frame frame;
  ConeGeometry geo;
  int band_capacity;  // BW: widest band any column reads
  // A rolled camera (precise only): the turn; geo's width, height, hw and
  // hh are then those of the rolled picture's footprint on the cone.
  Roll roll = {};

  int width() const { return geo.width; }
  int height() const { return geo.height; }
  // The layer must grow before the loop when the output exceeds the box.
  bool enlarges() const { return frame.box.width() < geo.width || frame.box.height() < geo.height; }
  // Size the layer takes while the bands are read: the output and the box's
  // own size, and the box itself wherever it lies, so that no read reaches
  // outside the layer and no band loses the box's far columns or rows.
  int work_width() const;
  int work_height() const;
};

// Validates the settings and the box (the opening of geometry.hpp first)
// and computes the output geometry and the band capacity.  Refuses (and
// sets *why, when given) before anything may change; W and H are then
// finite, at least 1 and at most kMaxImageSide, and the output and the
// working layer fit in memory at kAssumedBpp.
// A non-zero roll (degrees) gives the rolled footprint, which must fit too.
std::optional<ConePlan> plan_cone(const TransformVals& vals, Box box, Refusal* why, double roll = 0.0);

Extent extent_of(const ConePlan& plan);

// What an output refusal quotes: the output of the cone's geometry, rolled
// where a roll is given.
OutputSizes cone_sizes(const TransformVals& vals, const Frame& fr, double roll = 0.0);

// The exact geometry: where output pixel (x, y) comes from.
SourcePoint source_of(const ConePlan& plan, int x, int y, OutputShift shift = {});

// The precise rendering: the warp through the exact geometry.
void run_precise(const ConePlan& plan, const PixelLayout& layout, const LineIo& io, int threads,
                 OutputShift shift = {}, const LensDistortion* lens = nullptr);

// The classic kernel.
void run_classic(const ConePlan& plan, const PixelLayout& layout, const LineIo& io, int threads);

// Azimuth of output column boundary j.
double cone_psi(const ConePlan& plan, int j);

// The terms of row boundary r that every column shares.
struct ConeRow {
  double g;  // f cos a + r sin a
  double q;  // (f sin a - r cos a) / (r sin a + f cos a)
};
ConeRow cone_row(const ConePlan& plan, double r);

// Source offsets of a corner: eta above cy, xi right of cx.
struct ConeCorner {
  double eta, xi;
};
ConeCorner cone_corner(const ConePlan& plan, double tan_psi, double cos_psi, const ConeRow& row);

// The resampling of one output pixel from its two corners.  A pixel is blank
// when its first corner falls outside the box or is not a finite number that
// fits an int; a non-blank pixel with sum 0 (or NaN) also comes out all 0.
struct ConePixel {
  bool blank;
  Taps x, y;   // horizontal and vertical tap sets, taps within the box
  double sum;  // S: the sum of the nine product weights
};
ConePixel cone_pixel(const ConePlan& plan, const ConeCorner& first, const ConeCorner& second);

// Source columns [xa, xb) of the band that column j reads, given the
// tangents of its two boundaries.
struct ConeBand {
  int xa, xb;
};
ConeBand cone_band(const ConePlan& plan, double tan_psi0, double tan_psi1);

// Writes output columns 0 .. W-1, rows 0 .. H-1, one band read per column;
// reads only the box.
void run_cone(const ConePlan& plan, const PixelLayout& layout, const LineIo& io, int threads);

// The same on bpp bytes resampled alike, on one thread.
void run_cone(const ConePlan& plan, int bpp, const LineIo& io);

}  // namespace lentavo
