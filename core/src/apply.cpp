/*
 * Plans the transform of a box first and runs it on the layer only if planning succeeds, so a
 * refused plan returns its reason with the layer untouched.
 */
#include <optional>

#include "lentavo/image.hpp"
#include "lentavo/transform.hpp"

namespace lentavo {

Refusal apply_in_place(Image& layer, const TransformVals& vals, Box box, Rendering rendering, int threads) {
  Refusal why = Refusal::none;
  const std::optional<TransformPlan> plan = plan_transform(vals, box, &why, rendering);
  if (!plan) return why;
  carry_out(layer, *plan, threads);
  return Refusal::none;
}

Refusal apply_in_place(Image& layer, const TransformVals& vals, Box box, int threads) {
  return apply_in_place(layer, vals, box, Rendering::classic, threads);
}

}  // namespace lentavo
