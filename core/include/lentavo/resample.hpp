// The arithmetic every transform shares once its taps are known: loading a
// stored sample as a double, storing a result back in the layer's type, the
// three-tap sum, and the two rules that keep a result honest to its source:
// an index is taken from one tap, never blended, and a pixel whose weighted
// taps are all opaque stays opaque.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "lentavo/layout.hpp"
#include "lentavo/numeric.hpp"

namespace lentavo {

// An integer result keeps the low bits of its truncation, as a byte always
// has; a float result is stored as computed, values above 1.0 included.
template <typename T>
inline T store_sample(double v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return low_byte(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return static_cast<std::uint16_t>(static_cast<unsigned>(trunc_to_int(v)) & 0xffffu);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    // Beyond int: the full 32-bit range needs the 64-bit truncation.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(truncate_toward_zero<std::int64_t>(v)) &
                                      0xffffffffu);
  } else if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(v);
  } else {
    static_assert(std::is_same_v<T, double>);
    return v;
  }
}

template <typename T>
inline constexpr T kFullAlpha = std::is_floating_point_v<T> ? T(1) : std::numeric_limits<T>::max();

// The three-tap weighted mean, grouped as (w0 v0 + w1 v1) + w2 v2.
inline double tap_mean(const Taps& t, double v0, double v1, double v2) {
  return ((t.w0 * v0 + t.w1 * v1) + t.w2 * v2) / t.sum;
}

// The index of the tap with the largest weight, the first of equal ones.
template <int N>
inline int strongest_tap(const double (&w)[N]) {
  int best = 0;
  for (int i = 1; i < N; ++i)
    if (w[i] > w[best]) best = i;
  return best;
}

// True when every tap with a positive weight has full alpha (the sample at
// alpha_at of each tap pointer).
// A pixel with no positive weight (a NaN sum) is not opaque by default.
template <typename T, int N>
inline bool taps_opaque(const T* const (&px)[N], const double (&w)[N], int alpha_at) {
  bool any = false;
  for (int i = 0; i < N; ++i) {
    if (!(w[i] > 0.0)) continue;
    if (px[i][alpha_at] != kFullAlpha<T>) return false;
    any = true;
  }
  return any;
}

// Applies both rules to a pixel already resampled channel by channel.
template <typename T, int N>
inline void finish_pixel(const PixelLayout& l, const T* const (&px)[N], const double (&w)[N], T* out) {
  if (l.indexed) out[0] = px[strongest_tap(w)][0];
  if (l.alpha) {
    const int a = l.channels - 1;
    if (taps_opaque(px, w, a)) out[a] = kFullAlpha<T>;
  }
}

// Calls f with a value of the sample type of a layout (a null pointer of
// type const T*).
template <typename F>
inline void with_sample_type(SampleType t, F&& f) {
  switch (t) {
    case SampleType::u8: return f(static_cast<const std::uint8_t*>(nullptr));
    case SampleType::u16: return f(static_cast<const std::uint16_t*>(nullptr));
    case SampleType::u32: return f(static_cast<const std::uint32_t*>(nullptr));
    case SampleType::f32: return f(static_cast<const float*>(nullptr));
    case SampleType::f64: return f(static_cast<const double*>(nullptr));
  }
}

}  // namespace lentavo
