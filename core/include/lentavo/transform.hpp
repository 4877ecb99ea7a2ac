// Every transform as one plan: the output's size and place, worked out and
// validated before any pixel is read, and the steps a host takes to carry
// it out.  A host reads the box, runs the plan into an output of the plan's
// size, and only then changes its layer: alpha channel, resize so that the
// output's top-left corner lands at (offx, offy) of the layer as it was,
// and the output written over the whole layer.
#pragma once

#include <functional>
#include <optional>

#include "lentavo/cone.hpp"
#include "lentavo/cylinder.hpp"
#include "lentavo/geometry.hpp"
#include "lentavo/layout.hpp"
#include "lentavo/line_io.hpp"
#include "lentavo/keystone.hpp"
#include "lentavo/rendering.hpp"
#include "lentavo/settings.hpp"

namespace lentavo {

struct TransformPlan {
  Transform kind;
  Box box;            // the source pixels read
  int width, height;  // the output
  int offx, offy;     // the output's top-left corner in the layer's coordinates
  // False when the cylinder maps no column: the layer only gains alpha.
  bool changes;
  CylinderPlan cylinder;
  std::optional<PerspectivePlan> perspective;
  std::optional<ConePlan> cone;
  // Same size, place and refusals in both renderings; only the pixels differ.
  Rendering rendering = Rendering::classic;
  // Precise only: the picture drawn this far right and down (output
  // pixels, usually below one) of where the plan puts it, the output's
  // size and place unchanged.  A joined row moves each photo by the
  // fraction of its offset here, so that every layer lands on whole pixels
  // and each pixel is resampled once.
  double shift_x = 0.0, shift_y = 0.0;
};

// Refuses (and sets *why, when given) before anything may change.
std::optional<TransformPlan> plan_transform(const TransformVals& vals, Box box, Refusal* why);
// The same plan, to be carried out with the given rendering.
std::optional<TransformPlan> plan_transform(const TransformVals& vals, Box box, Refusal* why,
                                            Rendering rendering);

// Reads within the plan's box and writes the output through io in the
// layer's coordinates; writes that fall outside the output are the host's
// to drop.  threads lines run at once; the result is the same for any count.
void run_transform(const TransformPlan& plan, const PixelLayout& layout, const LineIo& io, int threads);

}  // namespace lentavo
