// Exact arithmetic shared by every transform.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace lentavo {

inline constexpr double kPi = 3.141592653589793;

// The one double-to-int conversion: truncation toward zero, with a defined
// result where C++ has none (NaN gives 0, out-of-range values saturate).
template <typename I>
inline I truncate_toward_zero(double v) {
  static_assert(std::is_integral_v<I> && std::is_signed_v<I>);
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
  if (std::isnan(v)) return 0;
  if (v >= hi) return std::numeric_limits<I>::max();
  if (v <= -hi - 1.0) return std::numeric_limits<I>::min();
  return static_cast<I>(v);
}

inline int trunc_to_int(double v) { return truncate_toward_zero<int>(v); }

// True when trunc_to_int(v) is the plain truncation of a finite value.
inline bool fits_int(double v) {
  return std::isfinite(v) && v > -2147483649.0 && v < 2147483648.0;
}

// An output byte is the low 8 bits of the truncated value.
inline std::uint8_t low_byte(double v) {
  return static_cast<std::uint8_t>(static_cast<unsigned>(trunc_to_int(v)) & 0xffu);
}

// Three taps around a source interval of centre c and width d on an axis
// whose valid indices are lo .. hi-1.  Weights are the inverted parabola
// d^2 - (t-c)^2, taken at the taps' positions before they are clamped.
struct Taps {
  int t0, t1, t2;
  double w0, w1, w2;
  double sum;
};

inline double tap_weight(int tap, double c, double d) {
  const double t = tap;
  const double w = ((c - t) + d) * ((t - c) + d);
  return w < 0.0 ? 0.0 : w;
}

inline Taps three_tap(double c, double d, int lo, int hi) {
  int n = trunc_to_int(c);
  if (n < lo) n = lo;
  if (n >= hi) n = hi - 1;
  Taps t{n - 1, n, n + 1, tap_weight(n - 1, c, d), tap_weight(n, c, d),
         tap_weight(n + 1, c, d), 0.0};
  if (t.t0 < lo) {
    t.t0 = lo;
    t.w0 = 0.0;
  }
  if (t.t2 >= hi) {
    t.t2 = hi - 1;
    t.w2 = 0.0;
  }
  t.sum = (t.w0 + t.w1) + t.w2;
  return t;
}

// One output byte from the three tap values.
inline std::uint8_t tap_byte(const Taps& t, double v0, double v1, double v2) {
  if (t.sum == 0.0) return 0;
  const double v = (t.w0 * v0 + t.w1 * v1) + t.w2 * v2;
  return low_byte(v / t.sum);
}

// The 3 : 1 blend of two source lines: the tap values are 3*A + B.
inline std::uint8_t tap_byte_blend(const Taps& t, int v0, int v1, int v2) {
  if (t.sum == 0.0) return 0;
  const double v = (t.w0 * static_cast<double>(v0) + t.w1 * static_cast<double>(v1)) +
                   t.w2 * static_cast<double>(v2);
  return low_byte(v / t.sum / 4.0);
}

}  // namespace lentavo
