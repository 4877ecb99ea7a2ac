// Mapping of a level camera's picture onto a vertical cylinder of radius f.
//
// Output column i stands for the angle (i - cx) / f around the axis; it shows
// the source column f * tan(angle) + cx, shrunk vertically about cy by the
// cosine of the angle.
#pragma once

#include "lentavo/geometry.hpp"
#include "lentavo/line_io.hpp"

namespace lentavo {

struct CylinderResult {
  int first;  // first mapped output column, x1 - 1 when none
  int last;   // first column whose source lies right of the box, x2 + 1 when none
  bool mapped() const { return last - first > 1; }
  int width() const { return last - first; }
};

// Writes every output column x1 .. x2-1 over rows y1 .. y2-1.
CylinderResult run_cylinder(const Frame& fr, int bpp, const LineIo& io);

}  // namespace lentavo
