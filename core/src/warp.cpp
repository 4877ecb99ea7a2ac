#include "lentavo/warp.hpp"

namespace lentavo {

double keys_cubic(double t) { return warp_detail::keys_at(t); }

double kernel_scale(double s) {
  if (!(s > 1.0)) return 1.0;
  return s < kMaxKernelScale ? s : kMaxKernelScale;
}

void precise_taps(double p, double s, PreciseTaps* t) { warp_detail::taps_at(p, s, 1.0 / s, t); }

}  // namespace lentavo
