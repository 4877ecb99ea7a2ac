// The precise rendering of a plan: the warp (warp.hpp) through the exact
// geometry of the plan's projection.  Output size and placement are the
// plan's, the same as the classic rendering's.
#pragma once

#include "lentavo/layout.hpp"
#include "lentavo/line_io.hpp"
#include "lentavo/transform.hpp"
#include "lentavo/warp.hpp"

namespace lentavo {

// Where the centre of output pixel (x, y), in layer coordinates, comes
// from in the plan's projection.
SourcePoint precise_source(const TransformPlan& plan, int x, int y);

// Carries out a plan with the precise rendering.
void run_precise(const TransformPlan& plan, const PixelLayout& layout, const LineIo& io, int threads);

}  // namespace lentavo
