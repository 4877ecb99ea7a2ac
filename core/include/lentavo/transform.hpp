// Every transform as one plan: the output's size and place, worked out and
// validated before any pixel is read, and the steps a host takes to carry
// it out.  A host reads the box, runs the plan into an output of the plan's
// size, and only then changes its layer: alpha channel, resize so that the
// output's top-left corner lands at (offx, offy) of the layer as it was,
// and the output written over the whole layer.
//
// A projection is one unit (cylinder.hpp, keystone.hpp, cone.hpp): its plan
// type, the planner that validates the settings and the box, extent_of,
// the sizes its output refusals quote, its exact geometry (source_of) and
// its precise rendering through the warp, and, where it has one, its
// classic kernel (run_classic).  A projection without a classic kernel is
// always rendered precisely.  A new projection is its unit, its member of
// Transform and ProjectionPlan, and its line in the selector
// (transform.cpp).
#pragma once

#include <functional>
#include <optional>
#include <variant>

#include "lentavo/cone.hpp"
#include "lentavo/cylinder.hpp"
#include "lentavo/geometry.hpp"
#include "lentavo/layout.hpp"
#include "lentavo/line_io.hpp"
#include "lentavo/keystone.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/rendering.hpp"
#include "lentavo/settings.hpp"
#include "lentavo/sphere.hpp"

namespace lentavo {

// The plan of each projection, in the order of Transform.
using ProjectionPlan = std::variant<CylinderPlan, PerspectivePlan, ConePlan, SpherePlan>;

struct TransformPlan {
  Box box;            // the source pixels read
  int width, height;  // the output
  int offx, offy;     // the output's top-left corner in the layer's coordinates
  // False when the cylinder maps no column: the layer only gains alpha.
  bool changes;
  ProjectionPlan projection;
  // Same size, place and refusals in both renderings; only the pixels differ.
  Rendering rendering = Rendering::classic;
  // Precise only: the picture moved within the output (warp.hpp).
  OutputShift shift;
  // The lens the precise rendering undistorts in the same resampling, in
  // the layer's coordinates; the classic rendering is a pinhole's always.
  std::optional<LensDistortion> lens;

  Transform kind() const { return static_cast<Transform>(projection.index()); }
};

// Plans the projection chosen.  Refuses (and sets *why, when given) before
// anything may change.  roll: degrees, right side down positive, folded
// into the precise rendering; the classic one does not turn, and refuses a
// non-zero roll (roll_classic), and maps only a level camera onto the
// cylinder, refusing an inclined one (inclination_classic).
std::optional<TransformPlan> plan_transform(Transform projection, const TransformVals& vals, Box box, Refusal* why,
                                            Rendering rendering = Rendering::classic, double roll = 0.0);

// The projection of the settings and the dialog's own record: the sphere
// where it is chosen, else the one the settings choose.
inline Transform chosen_projection(const TransformVals& vals, const ProjectionVals& p) {
  return p.sphere != 0 ? Transform::sphere : choose_transform(vals);
}

// Whether the projection has a classic kernel; one without is always
// rendered precisely.
bool has_classic(Transform projection);
// The projection the settings choose (choose_transform).
std::optional<TransformPlan> plan_transform(const TransformVals& vals, Box box, Refusal* why);
std::optional<TransformPlan> plan_transform(const TransformVals& vals, Box box, Refusal* why,
                                            Rendering rendering);

// What an output refusal of the projection on the box quotes; empty when
// the box has no focal distance.
std::optional<OutputSizes> output_sizes(Transform projection, const TransformVals& vals, Box box,
                                        double roll = 0.0);

// Reads within the plan's box and writes the output through io in the
// layer's coordinates; writes that fall outside the output are the host's
// to drop.  threads lines run at once; the result is the same for any count.
void run_transform(const TransformPlan& plan, const PixelLayout& layout, const LineIo& io, int threads);

}  // namespace lentavo
