// What a layer's layout asks of every transform: the same output on any
// number of threads, its own precision kept (no trip through 8 bits), an
// index never blended, and opaque pixels kept opaque.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/transform.hpp"

namespace lentavo {
namespace {

// One row of the table the tests below loop over; name labels failures, the rest goes into
// TransformVals.
struct Setting {
  const char* name;
  float va, incl;
  int perspective;
};

const Setting kSettings[] = {
    {"cylinder", 65.0f, 0.0f, 0},
    {"cone 12", 65.0f, 12.0f, 0},
    {"cone -35", 80.0f, -35.0f, 0},
    {"perspective 15", 65.0f, 15.0f, 1},
};

// Starts from kDefaultVals, so whatever a Setting doesn't list keeps its default.
TransformVals vals_of(const Setting& s) {
  TransformVals v = kDefaultVals;
  v.viewangle = s.va;
  v.inclination = s.incl;
  v.perspective = s.perspective;
  return v;
}

// Takes the layer by value: apply_in_place works on the copy, so a test can map one source under
// many settings. A refusal is recorded as a failure, but the layer is still returned.
Image mapped(Image layer, const Setting& s, Box box, int threads) {
  EXPECT_EQ(apply_in_place(layer, vals_of(s), box, threads), Refusal::none) << s.name;
  return layer;
}

// The index after px<T>() counts samples, not bytes: in a 16-bit RGBA pixel, [3] is the alpha at
// bytes 6 and 7.
template <typename T>
T* px(Image& img, int x, int y) {
  return reinterpret_cast<T*>(img.pixel(x, y));
}
template <typename T>
const T* px(const Image& img, int x, int y) {
  return reinterpret_cast<const T*>(img.pixel(x, y));
}

// A smooth picture with fine detail: many more levels than a byte holds.
template <typename T>
Image gradient(int w, int h, int channels, double scale) {
  // The sample type follows T's size first, so float passes both size checks and reaches f32. T
  // has to be 1, 2 or 4 bytes wide, as 8-byte samples would not fit the layout chosen here.
  Image img = make_image(w, h, PixelLayout{channels, false, false,
                                            sizeof(T) == 1   ? SampleType::u8
                                            : sizeof(T) == 2 ? SampleType::u16
                                            : std::is_floating_point_v<T> ? SampleType::f32
                                                                          : SampleType::u32});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < channels; ++k) {
        // v stays within 0.1 and 0.9, so nothing clips: a scale of 65535 gives about 6553 to
        // 58981, a scale of 4 gives 0.4 to 3.6.
        const double v = 0.5 + 0.4 * std::sin(0.037 * x + 0.051 * y + k) * std::cos(0.013 * x * (k + 1));
        px<T>(img, x, y)[k] = static_cast<T>(v * scale);
      }
  return img;
}

// 65535 / 257 is 255, so full range maps to full range; the division truncates, e.g. 511 becomes
// 1. Alpha is declared absent, so the input must have none.
Image to_8bit(const Image& img16) {
  Image out = make_image(img16.width, img16.height, PixelLayout{img16.layout.channels, false, false, SampleType::u8});
  const std::uint16_t* s = reinterpret_cast<const std::uint16_t*>(img16.data.data());
  for (std::size_t i = 0; i < out.data.size(); ++i) out.data[i] = static_cast<std::uint8_t>(s[i] / 257);
  return out;
}

TEST(Threads, EveryCountGivesTheSameOutput) {
  const Image rgb = make_fixture(173, 121, 3, 5);
  Image rgba16 = make_image(90, 140, PixelLayout{4, true, false, SampleType::u16});
  // Fills bytes, not samples, so alpha varies too and partly transparent pixels are compared.
  for (std::size_t i = 0; i < rgba16.data.size(); ++i) rgba16.data[i] = fixture_byte(9, static_cast<int>(i), 0, 0);
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.name);
    for (const Image* src : std::vector<const Image*>{&rgb, &rgba16}) {
      // Leaves a margin on each side; for the 173 by 121 layer the box is {3, 2, 169, 120}.
      const Box box{3, 2, src->width - 4, src->height - 1};
      const Image one = mapped(*src, s, box, 1);
      // 0 asks for the default count, the cores available to the process. The whole buffers are
      // compared, blank pixels included.
      for (int threads : {2, 7, 0}) EXPECT_EQ(mapped(*src, s, box, threads).data, one.data) << threads;
    }
  }
}

TEST(Precision, SixteenBitsKeepTheirLevelsAndFollowTheEightBitResult) {
  const Image g16 = gradient<std::uint16_t>(160, 120, 3, 65535.0);
  const Image g8 = to_8bit(g16);
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.name);
    const Box box{0, 0, 160, 120};
    const Image a = mapped(g16, s, box, 3), b = mapped(g8, s, box, 3);
    // The loop below reads samples through a 16-bit pointer, so a wrong type has to end the test
    // here.
    ASSERT_EQ(a.layout.type, SampleType::u16);
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    std::set<std::uint16_t> levels;
    int worst = 0;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        const std::uint16_t* p = px<std::uint16_t>(a, x, y);
        const std::uint8_t* q = b.pixel(x, y);
        // The source has three channels, so sample 3 is the alpha the transform added; where it is
        // 0 the colour means nothing.
        if (p[3] == 0) continue;
        for (int k = 0; k < 3; ++k) {
          levels.insert(p[k]);
          worst = std::max(worst, std::abs(p[k] / 257 - static_cast<int>(q[k])));
        }
        EXPECT_EQ(p[3], 65535) << "added alpha is full in 16 bits";
      }
    // A trip through 8 bits would leave at most 256 distinct values.
    EXPECT_GT(levels.size(), 5000u);
    // One level of slack, because g8 was truncated before resampling while a is truncated only
    // after it.
    EXPECT_LE(worst, 1);
  }
}

TEST(Precision, FloatsKeepValuesAboveOne) {
  const Image g = gradient<float>(150, 100, 1, 4.0);
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.name);
    const Image a = mapped(g, s, Box{0, 0, 150, 100}, 2);
    ASSERT_EQ(a.layout.type, SampleType::f32);
    float top = 0.0f;
    std::set<float> levels;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        const float* p = px<float>(a, x, y);
        if (p[1] == 0.0f) continue;
        EXPECT_EQ(p[1], 1.0f);
        top = std::max(top, p[0]);
        levels.insert(p[0]);
      }
    // The source peaks near 3.6, so a clamp to 1 anywhere on the way would fail here.
    EXPECT_GT(top, 3.0f);
    EXPECT_GT(levels.size(), 5000u);
  }
}

// Every layout: a fully opaque source gives only fully opaque or fully
// blank pixels, whatever the truncation does to the colour.
TEST(OpaqueAlpha, OpaqueSourcesGiveOpaqueResults) {
  struct Src {
    const char* name;
    Image img;
  };
  Image rgba = make_fixture(140, 100, 4, 3);
  // Overwrites the fixture's alpha, the fourth byte of each pixel.
  for (int i = 3; i < static_cast<int>(rgba.data.size()); i += 4) rgba.data[static_cast<std::size_t>(i)] = 255;
  Image ya16 = make_image(140, 100, PixelLayout{2, true, false, SampleType::u16});
  // Odd samples are alpha, even ones grey. The grey wraps at 16 bits: i = 1772 gives 65564, stored
  // as 28.
  for (std::size_t i = 0; i < ya16.data.size() / 2; ++i)
    reinterpret_cast<std::uint16_t*>(ya16.data.data())[i] = i % 2 ? 65535 : static_cast<std::uint16_t>(i * 37);
  const Src srcs[] = {{"rgb made rgba", make_fixture(140, 100, 3, 4)}, {"rgba", rgba}, {"ya16", ya16}};
  for (const Src& src : srcs)
    for (const Setting& s : kSettings) {
      SCOPED_TRACE(std::string(src.name) + " " + s.name);
      const Image a = mapped(src.img, s, Box{0, 0, 140, 100}, 2);
      // Byte offset of alpha, taken from the result's layout because the RGB source gains a
      // channel: 3 for 8-bit RGBA, 2 for ya16.
      const int ss = sample_bytes(a.layout.type), at = (a.layout.channels - 1) * ss;
      int opaque = 0;
      for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
          const std::uint8_t* p = a.pixel(x, y);
          // All bytes 0 or all 0xff means blank or full for integer samples of either width and
          // byte order. It would not hold for floats, whose full alpha is 1.0.
          bool zero = true, full = true;
          for (int b = 0; b < ss; ++b) {
            zero = zero && p[at + b] == 0;
            full = full && p[at + b] == 0xff;
          }
          ASSERT_TRUE(zero || full) << x << "," << y;
          opaque += full;
        }
      // Without this, an entirely blank output would pass.
      EXPECT_GT(opaque, a.width * a.height / 2);
    }
}

// Black and green stripes on a palette of black, red, green and white: no
// pixel may come out red or white, which a blend of indices would make.
TEST(IndexedLayers, AnIndexIsNeverBlended) {
  for (int alpha = 0; alpha <= 1; ++alpha) {
    Image stripes = make_image(120, 90, PixelLayout{1 + alpha, alpha == 1, true, SampleType::u8});
    for (int y = 0; y < 90; ++y)
      for (int x = 0; x < 120; ++x) {
        // Cells of 3 by 5 pixels hold index 0 or 2; averaging two neighbours would give 1, which
        // is red.
        stripes.pixel(x, y)[0] = ((x / 3 + y / 5) % 2) ? 2 : 0;
        if (alpha) stripes.pixel(x, y)[1] = 255;
      }
    for (const Setting& s : kSettings) {
      SCOPED_TRACE(::testing::Message() << s.name << (alpha ? " with alpha" : ""));
      const Image a = mapped(stripes, s, Box{0, 0, 120, 90}, 2);
      ASSERT_TRUE(a.layout.indexed);
      std::set<int> seen;
      // Sample 1 is alpha in both passes, since the transform adds it when the source has none.
      for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
          if (a.pixel(x, y)[1] != 0) seen.insert(a.pixel(x, y)[0]);
      // Equality also demands that both colours survive.
      EXPECT_EQ(seen, (std::set<int>{0, 2}));
    }
  }
}

// A box read in place gains the same alpha as the copying form, in every
// sample type and channel count: no sample moved over one not yet moved.
TEST(Alpha, SpreadInPlaceEqualsTheCopy) {
  for (const SampleType t : {SampleType::u8, SampleType::u16, SampleType::u32, SampleType::f32, SampleType::f64}) {
    for (const int ch : {1, 2, 3}) {
      const PixelLayout raw{ch, false, false, t};
      Image src = make_image(37, 11, raw);
      // Arbitrary bytes can form NaNs in the float types, so the results are compared as bytes,
      // not as values.
      for (std::size_t i = 0; i < src.data.size(); ++i) src.data[i] = fixture_byte(5, static_cast<int>(i), ch, 0);
      const Image want = with_alpha(src);
      Image got = make_image(src.width, src.height, want.layout);
      // Packs the samples without gaps at the front of the larger buffer. For 8-bit RGB, pixel 0's
      // alpha belongs at byte 3, where pixel 1's first sample still lies.
      std::memcpy(got.data.data(), src.data.data(), src.data.size());
      spread_alpha(got);
      EXPECT_TRUE(got.data == want.data) << ch << " channels, " << sample_bytes(t) << " bytes";
    }
  }
}

}  // namespace
}  // namespace lentavo
