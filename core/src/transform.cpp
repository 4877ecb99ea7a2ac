#include "lentavo/transform.hpp"

#include <utility>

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
      std::optional<CylinderPlan> cyl = plan_cylinder(vals, box, &reason);
      if (!cyl) return refuse(reason);
      p.cylinder = std::move(*cyl);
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

std::optional<TransformPlan> plan_transform(const TransformVals& vals, Box box, Refusal* why, Rendering rendering) {
  std::optional<TransformPlan> plan = plan_transform(vals, box, why);
  if (plan) plan->rendering = rendering;
  return plan;
}

SourcePoint precise_source(const TransformPlan& plan, int x, int y) {
  switch (plan.kind) {
    case Transform::cylinder: return source_of(plan.cylinder, x, y);
    case Transform::perspective: return source_of(*plan.perspective, x, y);
    case Transform::cone: return source_of(*plan.cone, x, y);
  }
  return {false, 0.0, 0.0, 1.0, 1.0};
}

void run_precise(const TransformPlan& plan, const PixelLayout& layout, const LineIo& io, int threads) {
  switch (plan.kind) {
    case Transform::cylinder: return run_precise(plan.cylinder, layout, io, threads);
    case Transform::perspective: return run_precise(*plan.perspective, layout, io, threads);
    case Transform::cone: return run_precise(*plan.cone, layout, io, threads);
  }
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
