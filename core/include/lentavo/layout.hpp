// How a pixel is stored: the channels, whether the last one is alpha, and
// the type of every sample.  The host hands over pixels in the layer's own
// precision; the transforms compute in doubles and store back in that type.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lentavo {

// Half floats are widened to f32 by the host: every half is exact in f32.
enum class SampleType : std::uint8_t { u8, u16, u32, f32, f64 };

struct PixelLayout {
  int channels = 3;  // including alpha
  bool alpha = false;
  // Channel 0 is a palette index: never blended, taken from one tap.
  bool indexed = false;
  SampleType type = SampleType::u8;
};

inline int sample_bytes(SampleType t) {
  switch (t) {
    case SampleType::u8: return 1;
    case SampleType::u16: return 2;
    case SampleType::u32:
    case SampleType::f32: return 4;
    case SampleType::f64: return 8;
  }
  return 1;
}

inline int pixel_bytes(const PixelLayout& l) { return l.channels * sample_bytes(l.type); }

// Full alpha of a sample type: the type's largest value, 1.0 for floats.
inline double full_alpha(SampleType t) {
  switch (t) {
    case SampleType::u8: return 255.0;
    case SampleType::u16: return 65535.0;
    case SampleType::u32: return 4294967295.0;
    case SampleType::f32:
    case SampleType::f64: return 1.0;
  }
  return 255.0;
}

// An 8-bit layout from a byte count: 2 and 4 bytes carry alpha.
inline PixelLayout layout_8bit(int bpp) {
  return PixelLayout{bpp, bpp == 2 || bpp == 4, false, SampleType::u8};
}

// The same channels with every channel blended alike and no alpha rule:
// the plain resampling of each sample.
inline PixelLayout plain_layout(int bpp) { return PixelLayout{bpp, false, false, SampleType::u8}; }

inline bool operator==(const PixelLayout& a, const PixelLayout& b) {
  return a.channels == b.channels && a.alpha == b.alpha && a.indexed == b.indexed && a.type == b.type;
}

}  // namespace lentavo
