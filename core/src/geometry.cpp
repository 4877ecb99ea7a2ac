#include "lentavo/geometry.hpp"

#include <unistd.h>

#include <cmath>

#include "lentavo/numeric.hpp"

namespace lentavo {

namespace {

std::optional<Frame> refuse(Refusal* why, Refusal r) {
  if (why) *why = r;
  return std::nullopt;
}

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // A system that does not say gets the bound of a small machine.
  if (pages <= 0 || page_size <= 0) return std::uint64_t{4} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace

std::uint64_t memory_bound() {
  static const std::uint64_t bound = physical_memory() / 4;
  return bound;
}

Refusal output_fit(double width, double height, int bpp, std::uint64_t bound) {
  const double over = static_cast<double>(kMaxImageSide) + 1.0;
  if (!std::isfinite(width) || !std::isfinite(height) || width >= over || height >= over)
    return Refusal::output_too_large;
  const int w = trunc_to_int(width), h = trunc_to_int(height);
  if (w < 1 || h < 1) return Refusal::output_empty;
  // At most 2^38 pixels times a small bpp: no overflow in 64 bits.
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(bpp);
  if (bytes > bound) return Refusal::output_memory;
  return Refusal::none;
}

bool viewangle_refused(const TransformVals& vals) {
  const double va = vals.viewangle;
  // A NaN passes both comparisons, so test finiteness as well.
  return !std::isfinite(va) || va < 0.0001 || va > 179.99;
}

std::optional<Frame> make_frame(const TransformVals& vals, Box box) {
  Frame fr{box, 0.0, 0.0, 0.0};
  fr.cx = static_cast<double>(box.x1 + box.x2) / 2.0;
  fr.cy = static_cast<double>(box.y1 + box.y2) / 2.0;
  const double va = vals.viewangle;
  fr.f = fr.cx / std::tan((va * kPi) / 360.0);
  if (fr.f < 0.0001) return std::nullopt;
  return fr;
}

std::optional<Frame> open_frame(const TransformVals& vals, Box box, Refusal* why, bool upright) {
  if (why) *why = Refusal::none;
  if (viewangle_refused(vals)) return refuse(why, Refusal::viewangle_range);
  // The host clips the selection's bounds to the drawable: a selection
  // beside the layer leaves a box with no columns or no rows at its edge.
  if (box.width() < 1 || box.height() < 1) return refuse(why, Refusal::selection_empty);
  const std::optional<Frame> fr = make_frame(vals, box);
  if (!fr) return refuse(why, Refusal::focal_distance);
  // A NaN passes every comparison of the plans; beyond a quarter turn the
  // camera looks backwards and no projection of the picture is meant.
  const double incl = vals.inclination;
  if (!std::isfinite(incl)) return refuse(why, Refusal::inclination_not_finite);
  if (upright ? std::fabs(incl) > 90.0 : std::fabs(incl) >= 90.0) return refuse(why, Refusal::inclination_range);
  return fr;
}

std::optional<Frame> cylinder_frame(const TransformVals& vals, Box box, Refusal* why) {
  const std::optional<Frame> fr = open_frame(vals, box, why);
  if (!fr) return fr;
  const Refusal fit = output_fit(box.width(), box.height(), kAssumedBpp, memory_bound());
  if (fit != Refusal::none) return refuse(why, fit);
  return fr;
}

Transform choose_transform(const TransformVals& vals) {
  if (vals.perspective != 0) return Transform::perspective;
  if (inclined(vals)) return Transform::cone;
  return Transform::cylinder;
}

bool inclined(const TransformVals& vals) { return std::fabs(vals.inclination) > 0.0001; }

}  // namespace lentavo
