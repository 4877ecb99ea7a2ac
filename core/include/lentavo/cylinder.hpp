// Mapping of a level camera's picture onto a vertical cylinder of radius f.
//
// Output column i stands for the angle (i - cx) / f around the axis; it shows
// the source column f * tan(angle) + cx, shrunk vertically about cy by the
// cosine of the angle.  Exactly, for the centre (u, v) of an output pixel:
//
//   theta = (u - cx) / f,  X = f tan(theta) + cx,  Y = (v - cy) / cos(theta) + cy
//
// The output is the box's rows, cut to the mapped columns, the content
// staying where it was.
//
// An inclined camera (precise only) is mapped onto the same vertical
// cylinder: column cx + f azimuth, row cy - f tan(elevation), the optical
// axis's azimuth at cx and the horizon at cy, so that photos of every row
// taken from one spot land on one cylinder.  Its output is the photo's
// footprint there; one that takes in the zenith or the nadir is unbounded
// and refused (cylinder_pole).
#pragma once

#include <optional>
#include <vector>

#include "lentavo/geometry.hpp"
#include "lentavo/layout.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/line_io.hpp"
#include "lentavo/roll.hpp"
#include "lentavo/settings.hpp"
#include "lentavo/warp.hpp"

namespace lentavo {

struct CylinderResult {
  int first;  // first mapped output column, x1 - 1 when none
  int last;   // first column whose source lies right of the box, x2 + 1 when none
  bool mapped() const { return last - first > 1; }
  int width() const { return last - first; }
};

// What one output column reads: source column s (and s - 1 for the 3 : 1
// blend where the previous mapped column skipped source columns), scaled
// vertically by k.
struct CylinderColumn {
  bool mapped;
  bool blend;
  int s;
  double k;
};

// The columns in order, worked out before any pixel: whether a column
// blends depends on the one mapped before it.
struct CylinderPlan {
  Frame frame;
  CylinderResult result;
  std::vector<CylinderColumn> columns;  // output columns x1 .. x2-1
  // A rolled or inclined camera (precise only): the turn, the inclination
  // (radians; 0 within 0.0001 degree of level) and their pose, and the
  // footprint of the picture in the layer's coordinates, azimuth 0 still at
  // cx and the horizon at cy.
  Roll roll = {};
  double a = 0.0;
  Pose pose = {};
  Extent rolled = {};
  bool footprint() const { return roll.any() || a != 0.0; }
};

// The opening of geometry.hpp, an output (never larger than the box) that
// fits in memory at kAssumedBpp, and the columns.  Refuses (and sets *why,
// when given) before anything may change.
// A non-zero roll (degrees) or inclination gives the footprint, which must
// fit too.
std::optional<CylinderPlan> plan_cylinder(const TransformVals& vals, Box box, Refusal* why, double roll = 0.0);

// The mapped columns of the box's rows; changes is false when none is.
// Rolled: the footprint.
Extent extent_of(const CylinderPlan& plan);

// What an output refusal of the box quotes: the box's own size, or the
// footprint's.
OutputSizes cylinder_sizes(const TransformVals& vals, const Frame& fr, double roll = 0.0);

// The exact geometry: where output pixel (x, y) comes from.
SourcePoint source_of(const CylinderPlan& plan, int x, int y, OutputShift shift = {});

// The precise rendering: the warp through the exact geometry.
void run_precise(const CylinderPlan& plan, const PixelLayout& layout, const LineIo& io, int threads,
                 OutputShift shift = {}, const LensDistortion* lens = nullptr);

// The classic kernel.
void run_classic(const CylinderPlan& plan, const PixelLayout& layout, const LineIo& io, int threads);

// Writes every output column x1 .. x2-1 over rows y1 .. y2-1.
void run_cylinder(const CylinderPlan& plan, const PixelLayout& layout, const LineIo& io, int threads);

// The same on bpp bytes resampled alike, on one thread.
CylinderResult run_cylinder(const Frame& fr, int bpp, const LineIo& io);

}  // namespace lentavo
