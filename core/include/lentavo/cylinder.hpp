// Mapping of a level camera's picture onto a vertical cylinder of radius f.
//
// Output column i stands for the angle (i - cx) / f around the axis; it shows
// the source column f * tan(angle) + cx, shrunk vertically about cy by the
// cosine of the angle.
#pragma once

#include <vector>

#include "lentavo/geometry.hpp"
#include "lentavo/layout.hpp"
#include "lentavo/line_io.hpp"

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
};

CylinderPlan plan_cylinder(const Frame& fr);

// Writes every output column x1 .. x2-1 over rows y1 .. y2-1.
void run_cylinder(const CylinderPlan& plan, const PixelLayout& layout, const LineIo& io, int threads);

// The same on bpp bytes resampled alike, on one thread.
CylinderResult run_cylinder(const Frame& fr, int bpp, const LineIo& io);

}  // namespace lentavo
