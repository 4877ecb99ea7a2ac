#include "lentavo/transform.hpp"

#include "lentavo/precise.hpp"

namespace lentavo {

std::optional<TransformPlan> plan_transform(const TransformVals& vals, Box box, Refusal* why) {
  if (why) *why = Refusal::none;
  auto refuse = [why](Refusal r) {
    if (why) *why = r;
    return std::optional<TransformPlan>{};
  };
  TransformPlan p{choose_transform(vals), box, 0, 0, 0, 0, true, CylinderPlan{Frame{box, 0.0, 0.0, 0.0}, {}, {}},
                  {}, {}};
  Refusal reason = Refusal::none;
  switch (p.kind) {
    case Transform::cylinder: {
      const std::optional<Frame> fr = cylinder_frame(vals, box, &reason);
      if (!fr) return refuse(reason);
      p.cylinder = plan_cylinder(*fr);
      const CylinderResult& r = p.cylinder.result;
      p.changes = r.mapped();
      // Cut to the mapped columns, the content staying where it was.
      p.width = r.width();
      p.height = box.height();
      p.offx = r.first;
      p.offy = box.y1;
      return p;
    }
    case Transform::perspective:
      p.perspective = plan_perspective(vals, box, &reason);
      if (!p.perspective) return refuse(reason);
      p.width = p.perspective->width;
      p.height = p.perspective->height;
      return p;
    case Transform::cone:
      p.cone = plan_cone(vals, box, &reason);
      if (!p.cone) return refuse(reason);
      p.width = p.cone->width();
      p.height = p.cone->height();
      return p;
  }
  return p;
}

void run_transform(const TransformPlan& plan, const PixelLayout& layout, const LineIo& io, int threads) {
  if (!plan.changes) return;
  if (plan.rendering == Rendering::precise) return run_precise(plan, layout, io, threads);
  switch (plan.kind) {
    case Transform::cylinder:
      return run_cylinder(plan.cylinder, layout, io, threads);
    case Transform::perspective:
      return run_perspective(*plan.perspective, layout, io, threads);
    case Transform::cone:
      return run_cone(*plan.cone, layout, io, threads);
  }
}

}  // namespace lentavo
