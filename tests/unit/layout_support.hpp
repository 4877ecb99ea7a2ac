// Helpers for tests over pixel layouts: typed access to an image's samples,
// full alpha of a type, a dispatch on the sample type, and where two images
// first differ.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>

#include "lentavo/image.hpp"

namespace lentavo::testing_support {

template <typename T>
const T* at(const Image& img, int x, int y) {
  return reinterpret_cast<const T*>(img.pixel(x, y));
}
template <typename T>
T* at(Image& img, int x, int y) {
  return reinterpret_cast<T*>(img.pixel(x, y));
}

template <typename T>
constexpr T full() {
  if constexpr (std::is_floating_point_v<T>)
    return T(1);
  else
    return std::numeric_limits<T>::max();
}

// Calls f with a value of the C++ type of a sample type.
template <typename F>
void for_each_type(SampleType t, F&& f) {
  switch (t) {
    case SampleType::u8: return f(std::uint8_t{});
    case SampleType::u16: return f(std::uint16_t{});
    case SampleType::u32: return f(std::uint32_t{});
    case SampleType::f32: return f(float{});
    case SampleType::f64: return f(double{});
  }
}

// Empty when the images are equal; otherwise the first pixel and channel
// that differ, or the sizes.
inline std::string first_difference(const Image& got, const Image& want) {
  if (got.width != want.width || got.height != want.height || got.bpp != want.bpp) {
    std::ostringstream o;
    o << "size " << got.width << "x" << got.height << "x" << got.bpp << ", reference " << want.width << "x"
      << want.height << "x" << want.bpp;
    return o.str();
  }
  const int ss = sample_bytes(got.layout.type);
  for (int y = 0; y < got.height; ++y)
    for (int x = 0; x < got.width; ++x)
      if (std::memcmp(got.pixel(x, y), want.pixel(x, y), static_cast<std::size_t>(got.bpp)) != 0)
        for (int k = 0; k < got.bpp; ++k)
          if (got.pixel(x, y)[k] != want.pixel(x, y)[k]) {
            std::ostringstream o;
            o << "first difference at (" << x << "," << y << ") channel " << k / ss;
            return o.str();
          }
  return "";
}

}  // namespace lentavo::testing_support
