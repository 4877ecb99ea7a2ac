// In-place runs on an in-memory layer, mirroring the plug-in's host frames:
// the merge replaces the layer's pixels with the output in full (unwritten
// areas are all-zero, as the host's fresh shadow buffer is), then the layer
// is resized to the result.
#include <algorithm>
#include <optional>

#include "lentavo/cone.hpp"
#include "lentavo/cylinder.hpp"
#include "lentavo/image.hpp"
#include "lentavo/verticals.hpp"

namespace lentavo {

namespace {

Refusal cylinder_in_place(Image& layer, const TransformVals& vals, Box box) {
  Refusal why = Refusal::none;
  const std::optional<Frame> plan = plan_cylinder(vals, box, &why);
  if (!plan) return why;
  const Frame& fr = *plan;
  Image src = with_alpha(layer);
  Image shadow = make_image(src.width, src.height, src.bpp);
  const CylinderResult res = run_cylinder(fr, src.bpp, image_io(src, shadow));
  if (!res.mapped()) {
    layer = std::move(src);  // the alpha channel stays
    return Refusal::none;
  }
  layer = resized(shadow, res.width(), fr.box.height(), -res.first, -fr.box.y1);
  return Refusal::none;
}

// The layer is first grown to hold the output, keeping its top-left corner.
// It must also keep the box: x2 and y2 cover x2 - x1 and y2 - y1, and a box
// starting at column 1 can have x2 just beyond the output width.
Refusal perspective_in_place(Image& layer, const TransformVals& vals, Box box) {
  Refusal why = Refusal::none;
  const std::optional<PerspectivePlan> plan = plan_perspective(vals, box, &why);
  if (!plan) return why;
  const int tw = std::max(plan->width, box.x2);
  const int th = std::max(plan->height, box.y2);
  Image src = resized(with_alpha(layer), tw, th, 0, 0);
  Image shadow = make_image(tw, th, src.bpp);
  run_perspective(*plan, src.bpp, image_io(src, shadow));
  layer = resized(shadow, plan->width, plan->height, 0, 0);
  return Refusal::none;
}

// The layer grows only when the output exceeds the box, keeping its top-left
// corner; while the bands are read it keeps the box too, wherever it lies.
Refusal cone_in_place(Image& layer, const TransformVals& vals, Box box) {
  Refusal why = Refusal::none;
  const std::optional<ConePlan> plan = plan_cone(vals, box, &why);
  if (!plan) return why;
  Image src = with_alpha(layer);
  if (plan->enlarges()) src = resized(src, plan->work_width(), plan->work_height(), 0, 0);
  Image shadow = make_image(src.width, src.height, src.bpp);
  run_cone(*plan, src.bpp, image_io(src, shadow));
  layer = resized(shadow, plan->width(), plan->height(), 0, 0);
  return Refusal::none;
}

}  // namespace

Refusal apply_in_place(Image& layer, const TransformVals& vals, Box box) {
  switch (choose_transform(vals)) {
    case Transform::cylinder:
      return cylinder_in_place(layer, vals, box);
    case Transform::perspective:
      return perspective_in_place(layer, vals, box);
    case Transform::cone:
      return cone_in_place(layer, vals, box);
  }
  return Refusal::none;  // not reached: the switch covers every transform
}

}  // namespace lentavo
