// What the precise rendering's resampling promises, on pictures made to
// show each failure: no colour from transparent pixels at the edge,
// integer results clamped rather than wrapped where the kernel rings, area
// averaging where the mapping shrinks, and a flat picture kept flat.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/precise.hpp"
#include "lentavo/transform.hpp"

namespace lentavo {
namespace {

struct Setting {
  const char* name;
  float va, incl;
  int perspective;
};

const Setting kSettings[] = {
    {"cylinder", 65.0f, 0.0f, 0}, {"cone 12", 65.0f, 12.0f, 0}, {"cone -40", 80.0f, -40.0f, 0},
    {"perspective 15", 65.0f, 15.0f, 1}};

TransformVals vals_of(const Setting& s) {
  TransformVals v = kDefaultVals;
  v.viewangle = s.va;
  v.inclination = s.incl;
  v.perspective = s.perspective;
  return v;
}

Image precise(Image layer, const TransformVals& v, int threads = 2) {
  EXPECT_EQ(apply_in_place(layer, v, Box{0, 0, layer.width, layer.height}, Rendering::precise, threads),
            Refusal::none);
  return layer;
}

template <typename T>
T* px(Image& img, int x, int y) {
  return reinterpret_cast<T*>(img.pixel(x, y));
}

TEST(PreciseResampling, TransparentPixelsLendNoColourToTheEdge) {
  // Opaque red on the left, transparent green on the right: blended
  // without premultiplying, the edge would turn olive.
  Image img = make_image(120, 80, 4);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const bool left = x < 50 + y / 4;
      const std::uint8_t p[4] = {static_cast<std::uint8_t>(left ? 200 : 0), static_cast<std::uint8_t>(left ? 30 : 255),
                                 static_cast<std::uint8_t>(left ? 30 : 0), static_cast<std::uint8_t>(left ? 255 : 0)};
      std::memcpy(img.pixel(x, y), p, 4);
    }
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.name);
    const Image out = precise(img, vals_of(s));
    int partial = 0;
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) {
        const std::uint8_t* p = out.pixel(x, y);
        if (p[3] == 0) {
          ASSERT_EQ(p[0] | p[1] | p[2], 0) << x << "," << y;
          continue;
        }
        if (p[3] != 255) ++partial;
        ASSERT_EQ(p[0], 200) << x << "," << y << " alpha " << int(p[3]);
        ASSERT_EQ(p[1], 30) << x << "," << y << " alpha " << int(p[3]);
        ASSERT_EQ(p[2], 30) << x << "," << y << " alpha " << int(p[3]);
      }
    EXPECT_GT(partial, out.height / 2) << "the edge is soft";
  }
}

template <typename T>
void expect_step_clamped(SampleType type, T top) {
  // A hard step from 0 to the top of the range: the kernel undershoots on
  // the dark side and overshoots on the bright one.  Wrapped, an undershoot
  // would come out near the top.
  Image img = make_image(120, 60, PixelLayout{1, false, false, type});
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) *px<T>(img, x, y) = x < 37 ? T(0) : top;
  TransformVals v = kDefaultVals;
  v.viewangle = 65.0f;
  const Image out = precise(img, v);
  const int y = out.height / 2;
  bool rang = false;
  for (int x = 1; x < out.width; ++x) {
    const T a = *reinterpret_cast<const T*>(out.pixel(x - 1, y)), b = *reinterpret_cast<const T*>(out.pixel(x, y));
    ASSERT_LE(a, b) << "column " << x;
    rang = rang || (a == T(0) && b > T(0) && b < top);
  }
  EXPECT_TRUE(rang) << "the step was resampled between pixels";
}

TEST(PreciseResampling, IntegerResultsAreClampedWhereTheKernelRings) {
  expect_step_clamped<std::uint8_t>(SampleType::u8, 255);
  expect_step_clamped<std::uint16_t>(SampleType::u16, 65535);
  expect_step_clamped<std::uint32_t>(SampleType::u32, 4294967295u);
}

TEST(PreciseResampling, FloatsKeepTheirValuesAndAlphaStaysInRange) {
  Image img = make_image(90, 60, PixelLayout{2, true, false, SampleType::f32});
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      px<float>(img, x, y)[0] = 3.5f;  // beyond 1.0, as a float layer may hold
      px<float>(img, x, y)[1] = 1.0f;
    }
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.name);
    Image out = precise(img, vals_of(s));
    int interior = 0;
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) {
        const float* p = px<float>(out, x, y);
        ASSERT_GE(p[1], 0.0f);
        ASSERT_LE(p[1], 1.0f);
        if (p[1] > 0.0f) {
          ASSERT_NEAR(p[0], 3.5f, 1e-5f) << x << "," << y;
        }
        if (p[1] == 1.0f) ++interior;
      }
    EXPECT_GT(interior, out.width * out.height / 3);
  }
}

TEST(PreciseResampling, FlatOpaquePictureStaysFlatAndOpaque) {
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.name);
    Image img = make_image(100, 70, PixelLayout{4, true, false, SampleType::u16});
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) {
        const std::uint16_t p[4] = {1234, 40000, 65535, 65535};
        std::memcpy(img.pixel(x, y), p, sizeof p);
      }
    Image out = precise(img, vals_of(s));
    int opaque = 0, edge = 0;
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) {
        const std::uint16_t* p = px<std::uint16_t>(out, x, y);
        if (p[3] == 0) {
          ASSERT_EQ(p[0] | p[1] | p[2], 0);
          continue;
        }
        ASSERT_EQ(p[0], 1234) << x << "," << y;
        ASSERT_EQ(p[1], 40000) << x << "," << y;
        ASSERT_EQ(p[2], 65535) << x << "," << y;
        (p[3] == 65535 ? opaque : edge)++;
      }
    EXPECT_GT(opaque, out.width * out.height / 3);
    EXPECT_GT(edge, 0);
  }
}

TEST(PreciseResampling, ShrunkenPartsAverageTheAreaTheyCover) {
  // Stripes one pixel wide, across and along: where a wide cylinder
  // squeezes several source pixels into one, an interpolating kernel would
  // pick stripes and alias; averaging gives the mean grey.
  for (bool across : {true, false}) {
    SCOPED_TRACE(across ? "vertical stripes" : "horizontal stripes");
    Image img = make_image(300, 100, 1);
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) img.pixel(x, y)[0] = ((across ? x : y) % 2) ? 255 : 0;
    TransformVals v = kDefaultVals;
    v.viewangle = 150.0f;
    const std::optional<TransformPlan> plan = plan_transform(v, Box{0, 0, 300, 100}, nullptr, Rendering::precise);
    ASSERT_TRUE(plan);
    Image out = precise(img, v);
    int checked = 0;
    for (int c = 0; c < out.width; ++c) {
      const SourcePoint sp = precise_source(*plan, plan->offx + c, out.height / 2);
      if ((across ? sp.sx : sp.sy) < 2.5) continue;
      for (int y = out.height / 2 - 5; y <= out.height / 2 + 5; ++y) {
        const std::uint8_t* p = out.pixel(c, y);
        if (p[1] != 255) continue;
        EXPECT_NEAR(p[0], 127.5, 13.0) << "column " << c << " row " << y << " scale " << sp.sx << "," << sp.sy;
        ++checked;
      }
    }
    EXPECT_GT(checked, 100);
  }
}

// Any scale and any position of the int range the header allows: at most
// kMaxPreciseTaps taps, each an int, weights summing to one, and a scale
// out of range treated as the renderings clamp it.
TEST(PreciseResampling, TapsForEveryArgumentTheHeaderAllows) {
  const double nan = std::nan(""), inf = INFINITY;
  const double scales[] = {nan, -inf, -1.0, 0.0, 0.5, 1.0, 7.3, 32.0, 40.0, 1e300, inf};
  const double positions[] = {0.0, 0.3, -17.5, 1e6 + 0.25, 2147483647.0, -2147483648.0};
  for (double s : scales)
    for (double p : positions) {
      PreciseTaps t{}, clamped{};
      precise_taps(p, s, &t);
      ASSERT_GE(t.count, 1) << p << " " << s;
      ASSERT_LE(t.count, kMaxPreciseTaps) << p << " " << s;
      EXPECT_LE(static_cast<double>(t.first) + t.count - 1, 2147483647.0) << p << " " << s;
      double sum = 0.0;
      for (int i = 0; i < t.count; ++i) sum += t.w[i];
      EXPECT_NEAR(sum, 1.0, 1e-12) << p << " " << s;
      precise_taps(p, kernel_scale(s), &clamped);
      EXPECT_EQ(t.first, clamped.first) << p << " " << s;
      ASSERT_EQ(t.count, clamped.count) << p << " " << s;
      EXPECT_TRUE(std::memcmp(t.w, clamped.w, sizeof(double) * static_cast<std::size_t>(t.count)) == 0);
      if (std::fabs(p) < 1e9) {
        // The nearest pixel's centre is among the taps.
        EXPECT_LE(t.first, static_cast<int>(std::floor(p))) << p << " " << s;
        EXPECT_GE(t.first + t.count, static_cast<int>(std::floor(p)) + 1) << p << " " << s;
      }
    }
}

}  // namespace
}  // namespace lentavo
