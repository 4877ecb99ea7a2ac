/*
 * Chooses a projection, plans it and runs it, keeping the four projections behind one variant. A
 * Transform value picks the planner through unit_of; after that the plan's own type decides,
 * through std::visit and overload resolution, which extent_of, source_of or run function is
 * called. TransformPlan carries the outcome, so a run does not consult the settings again.
 * Projections without a run_classic overload are rendered precisely, whatever rendering was asked
 * for.
 */
#include "lentavo/transform.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "lentavo/precise.hpp"

namespace lentavo {

namespace {

// classic_at takes a Transform's number as an index into the variant, so both must list the
// projections in the same order; the checks below stop the build otherwise.
template <Transform t, class P>
constexpr bool kInOrder = std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(t), ProjectionPlan>, P>;
static_assert(kInOrder<Transform::cylinder, CylinderPlan>);
static_assert(kInOrder<Transform::perspective, PerspectivePlan>);
static_assert(kInOrder<Transform::cone, ConePlan>);
static_assert(kInOrder<Transform::sphere, SpherePlan>);

// A projection as the selector knows it before there is a plan.
struct Unit {
  std::optional<ProjectionPlan> (*plan)(const TransformVals& vals, Box box, Refusal* why, double roll);
  OutputSizes (*sizes)(const TransformVals& vals, const Frame& fr, double roll);
};

// Gives planners with different result types one signature, so that Unit can hold a plain function
// pointer.
template <auto plan_of>
std::optional<ProjectionPlan> planned(const TransformVals& vals, Box box, Refusal* why, double roll) {
  auto p = plan_of(vals, box, why, roll);
  if (!p) return std::nullopt;
  return ProjectionPlan{std::move(*p)};
}

// The selector.
Unit unit_of(Transform t) {
  switch (t) {
    // Leaves the switch for the return below, which thus also serves a value outside the enum.
    case Transform::cylinder: break;
    case Transform::perspective: return {planned<plan_perspective>, perspective_sizes};
    case Transform::cone: return {planned<plan_cone>, cone_sizes};
    case Transform::sphere: return {planned<plan_sphere>, sphere_sizes};
  }
  return {planned<plan_cylinder>, cylinder_sizes};
}

// Holds when run_classic has an overload for P, so adding one makes the classic rendering
// available without a table to update.
template <class P>
concept HasClassic = requires(const P& p, const PixelLayout& l, const LineIo& io) { run_classic(p, l, io, 1); };

template <std::size_t... i>
bool classic_at(std::size_t k, std::index_sequence<i...>) {
  return ((k == i && HasClassic<std::variant_alternative_t<i, ProjectionPlan>>) || ...);
}

// The classic cylinder writes the box's columns only; its output may reach
// a column past them (CylinderResult::last), transparent.  Written here, so
// that a host may hand the transform memory as it comes.
void clear_beyond_box(const TransformPlan& plan, const PixelLayout& layout, const LineIo& io) {
  // With a box from 0 to 100 and a plan 101 columns wide at offx 0, only column 100 gets zeros,
  // and only in the rows of this band.
  const RowBand band = row_band(io, plan.height);
  if (band.end <= band.first) return;
  const std::vector<std::uint8_t> zero(static_cast<std::size_t>(band.end - band.first) * pixel_bytes(layout), 0);
  for (int x = plan.offx; x < plan.offx + plan.width; ++x)
    if (x < plan.box.x1 || x >= plan.box.x2) io.write_col(zero.data(), x, plan.offy + band.first, band.end - band.first);
}

}  // namespace

bool has_classic(Transform projection) {
  return classic_at(static_cast<std::size_t>(projection),
                    std::make_index_sequence<std::variant_size_v<ProjectionPlan>>{});
}

std::optional<TransformPlan> plan_transform(Transform projection, const TransformVals& vals, Box box, Refusal* why,
                                            Rendering rendering, double roll) {
  if (why) *why = Refusal::none;
  // The classic cylinder is the level camera's, as the settings choose it.
  const bool tilted = projection == Transform::cylinder && inclined(vals) && std::isfinite(vals.inclination) &&
                      std::fabs(vals.inclination) < 90.0f;
  // Inclinations that are not finite or reach 90 do not count as tilted, so without a roll they go
  // on to the planner below. A NaN roll differs from 0, so it enters here and is named as not
  // finite.
  if ((roll != 0.0 || tilted) && rendering == Rendering::classic && has_classic(projection)) {
    // After the view angle, so that settings wrong twice name the first.
    if (viewangle_refused(vals)) {
      if (why) *why = Refusal::viewangle_range;
    } else if (why) {
      *why = roll == 0.0           ? Refusal::inclination_classic
             : std::isfinite(roll) ? Refusal::roll_classic
                                   : Refusal::roll_not_finite;
    }
    return std::nullopt;
  }
  std::optional<ProjectionPlan> p = unit_of(projection).plan(vals, box, why, roll);
  if (!p) return std::nullopt;
  const Extent e = std::visit([](const auto& q) { return extent_of(q); }, *p);
  const bool classic = std::visit([](const auto& q) { return HasClassic<std::decay_t<decltype(q)>>; }, *p);
  // A plan without a classic form is marked precise even if classic was asked for, so its
  // rendering field tells what will run.
  return TransformPlan{box, e.width, e.height, e.offx, e.offy, e.changes, std::move(*p),
                       classic ? rendering : Rendering::precise, OutputShift{}, std::nullopt};
}

std::optional<TransformPlan> plan_transform(const TransformVals& vals, Box box, Refusal* why, Rendering rendering) {
  return plan_transform(choose_transform(vals), vals, box, why, rendering);
}

std::optional<TransformPlan> plan_transform(const TransformVals& vals, Box box, Refusal* why) {
  return plan_transform(choose_transform(vals), vals, box, why, Rendering::classic);
}

std::optional<OutputSizes> output_sizes(Transform projection, const TransformVals& vals, Box box, double roll) {
  const std::optional<Frame> fr = make_frame(vals, box);
  // Only a frame is needed, so settings that a planner refuses for their size still have one to
  // report.
  if (!fr) return std::nullopt;
  return unit_of(projection).sizes(vals, *fr, roll);
}

SourcePoint precise_source(const TransformPlan& plan, int x, int y) {
  SourcePoint s = std::visit([&](const auto& p) { return source_of(p, x, y, plan.shift); }, plan.projection);
  // The lens comes last, since it moves a point within the photo; an invalid point has no place
  // there to move.
  if (plan.lens && s.valid) {
    const LensPoint d = distorted(*plan.lens, s.x, s.y);
    s.x = d.x;
    s.y = d.y;
  }
  return s;
}

void run_precise(const TransformPlan& plan, const PixelLayout& layout, const LineIo& io, int threads) {
  const LensDistortion* lens = plan.lens ? &*plan.lens : nullptr;
  std::visit([&](const auto& p) { run_precise(p, layout, io, threads, plan.shift, lens); }, plan.projection);
}

void run_transform(const TransformPlan& plan, const PixelLayout& layout, const LineIo& io, int threads) {
  if (!plan.changes) return;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // This has to be if constexpr: run_classic need not exist for P, and an ordinary if would
        // not compile then.
        if constexpr (HasClassic<P>) {
          if (plan.rendering == Rendering::classic) {
            run_classic(p, layout, io, threads);
            if constexpr (std::is_same_v<P, CylinderPlan>) clear_beyond_box(plan, layout, io);
            return;
          }
        }
        run_precise(p, layout, io, threads, plan.shift, plan.lens ? &*plan.lens : nullptr);
      },
      plan.projection);
}

}  // namespace lentavo
