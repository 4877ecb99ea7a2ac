#include "lentavo/transform.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>

#include "lentavo/precise.hpp"

namespace lentavo {

namespace {

template <Transform t, class P>
constexpr bool kInOrder = std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(t), ProjectionPlan>, P>;
static_assert(kInOrder<Transform::cylinder, CylinderPlan>);
static_assert(kInOrder<Transform::perspective, PerspectivePlan>);
static_assert(kInOrder<Transform::cone, ConePlan>);

// A projection as the selector knows it before there is a plan.
struct Unit {
  std::optional<ProjectionPlan> (*plan)(const TransformVals& vals, Box box, Refusal* why);
  OutputSizes (*sizes)(const TransformVals& vals, const Frame& fr);
};

template <auto plan_of>
std::optional<ProjectionPlan> planned(const TransformVals& vals, Box box, Refusal* why) {
  auto p = plan_of(vals, box, why);
  if (!p) return std::nullopt;
  return ProjectionPlan{std::move(*p)};
}

// The selector.
Unit unit_of(Transform t) {
  switch (t) {
    case Transform::cylinder: break;
    case Transform::perspective: return {planned<plan_perspective>, perspective_sizes};
    case Transform::cone: return {planned<plan_cone>, cone_sizes};
  }
  return {planned<plan_cylinder>, cylinder_sizes};
}

template <class P>
concept HasClassic = requires(const P& p, const PixelLayout& l, const LineIo& io) { run_classic(p, l, io, 1); };

}  // namespace

std::optional<TransformPlan> plan_transform(Transform projection, const TransformVals& vals, Box box, Refusal* why,
                                            Rendering rendering) {
  if (why) *why = Refusal::none;
  std::optional<ProjectionPlan> p = unit_of(projection).plan(vals, box, why);
  if (!p) return std::nullopt;
  const Extent e = std::visit([](const auto& q) { return extent_of(q); }, *p);
  const bool classic = std::visit([](const auto& q) { return HasClassic<std::decay_t<decltype(q)>>; }, *p);
  return TransformPlan{box, e.width, e.height, e.offx, e.offy, e.changes, std::move(*p),
                       classic ? rendering : Rendering::precise, OutputShift{}};
}

std::optional<TransformPlan> plan_transform(const TransformVals& vals, Box box, Refusal* why, Rendering rendering) {
  return plan_transform(choose_transform(vals), vals, box, why, rendering);
}

std::optional<TransformPlan> plan_transform(const TransformVals& vals, Box box, Refusal* why) {
  return plan_transform(choose_transform(vals), vals, box, why, Rendering::classic);
}

std::optional<OutputSizes> output_sizes(Transform projection, const TransformVals& vals, Box box) {
  const std::optional<Frame> fr = make_frame(vals, box);
  if (!fr) return std::nullopt;
  return unit_of(projection).sizes(vals, *fr);
}

SourcePoint precise_source(const TransformPlan& plan, int x, int y) {
  return std::visit([&](const auto& p) { return source_of(p, x, y, plan.shift); }, plan.projection);
}

void run_precise(const TransformPlan& plan, const PixelLayout& layout, const LineIo& io, int threads) {
  std::visit([&](const auto& p) { run_precise(p, layout, io, threads, plan.shift); }, plan.projection);
}

void run_transform(const TransformPlan& plan, const PixelLayout& layout, const LineIo& io, int threads) {
  if (!plan.changes) return;
  std::visit(
      [&](const auto& p) {
        if constexpr (HasClassic<std::decay_t<decltype(p)>>) {
          if (plan.rendering == Rendering::classic) return run_classic(p, layout, io, threads);
        }
        run_precise(p, layout, io, threads, plan.shift);
      },
      plan.projection);
}

}  // namespace lentavo
