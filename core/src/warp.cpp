#include "lentavo/warp.hpp"

#include <climits>

namespace lentavo {

double keys_cubic(double t) { return warp_detail::keys_at(t); }

double kernel_scale(double s) {
  if (!(s > 1.0)) return 1.0;
  return s < kMaxKernelScale ? s : kMaxKernelScale;
}

void precise_taps(double p, double s, PreciseTaps* t) {
  // The renderings pass clamped scales and positions near the box; a caller
  // of the header may pass any scale, and a position at the int range's
  // ends whose outermost taps would lie beyond it.
  const double scale = kernel_scale(s);
  constexpr double margin = 2.0 * kMaxKernelScale + 2.0;
  const double lo = static_cast<double>(INT_MIN) + margin, hi = static_cast<double>(INT_MAX) - margin;
  const double q = p < lo ? lo : (p > hi ? hi : p);
  warp_detail::taps_at(q, scale, 1.0 / scale, t);
}

}  // namespace lentavo
