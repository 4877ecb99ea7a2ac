// The cylinder and the perspective correction written out pixel by pixel
// from their formulas, reading the source directly (no column buffers, row
// plans, line ranges or threads), in any sample type and with the rules of
// a layer's layout; compared byte for byte with the host path (plan, box in
// memory, run on several threads) over a table of boxes, view angles and
// layouts.  A mismatch names the first pixel and channel that differ.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/transform.hpp"
#include "layout_support.hpp"

namespace lentavo {
namespace {

using namespace testing_support;

template <typename T>
T stored(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(static_cast<std::uint64_t>(truncate_toward_zero<std::int64_t>(v)));
  } else {
    return static_cast<T>(static_cast<unsigned>(trunc_to_int(v)) & std::numeric_limits<T>::max());
  }
}

// A resampled pixel from its taps (source pixel, weight), in tap order.
struct Tap {
  int x, y;
  double w;
};

// The layout's rules: the index of the first strongest tap, and full alpha
// where every tap that weighs is opaque.
template <typename T>
void apply_rules(const Image& src, const std::vector<Tap>& taps, T* out) {
  const PixelLayout& l = src.layout;
  if (l.indexed) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < taps.size(); ++i)
      if (taps[i].w > taps[best].w) best = i;
    out[0] = at<T>(src, taps[best].x, taps[best].y)[0];
  }
  if (l.alpha) {
    bool any = false, opaque = true;
    for (const Tap& t : taps)
      if (t.w > 0.0) {
        any = true;
        if (at<T>(src, t.x, t.y)[l.channels - 1] != full<T>()) opaque = false;
      }
    if (any && opaque) out[l.channels - 1] = full<T>();
  }
}

constexpr double kGate = 1.5706963267948966;

template <typename T>
Image reference_cylinder(const Image& src, const Frame& fr, int* first, int* last) {
  const Box& b = fr.box;
  const int ch = src.layout.channels;
  Image out = make_image(src.width, src.height, src.layout);
  *first = b.x1 - 1;
  *last = b.x2 + 1;
  int prev = b.x1;
  for (int i = b.x1; i < b.x2; ++i) {
    const double a0 = (i - fr.cx) / fr.f, a1 = (i + 1 - fr.cx) / fr.f;
    if (a0 < -kGate || a1 > kGate) continue;
    const double xa = std::tan(a0) * fr.f + fr.cx, xb = std::tan(a1) * fr.f + fr.cx;
    if (b.x1 >= xb || xa >= b.x2) {
      if (xa >= b.x2 && *last > b.x2) *last = i;
      continue;
    }
    if (*first < b.x1) *first = i;
    int s = trunc_to_int((xa + xb) / 2.0 - 0.5);
    s = std::min(std::max(s, b.x1), b.x2 - 1);
    const bool blend = s > b.x1 && s - prev > 1;
    prev = s;
    const double k = std::cos(a0);
    for (int y = b.y1; y < b.y2; ++y) {
      const double ya = (y - fr.cy) / k + fr.cy, yb = (y + 1 - fr.cy) / k + fr.cy;
      if (b.y1 >= yb || ya >= b.y2) continue;
      const Taps t = three_tap((ya + yb) / 2.0 - 0.5, yb - ya, b.y1, b.y2);
      if (t.sum == 0.0) continue;
      const int rows[3] = {t.t0, t.t1, t.t2};
      const double w[3] = {t.w0, t.w1, t.w2};
      T* o = at<T>(out, i, y);
      for (int q = 0; q < ch; ++q) {
        double v[3];
        for (int n = 0; n < 3; ++n) {
          v[n] = static_cast<double>(at<T>(src, s, rows[n])[q]);
          if (blend) v[n] = 3.0 * v[n] + static_cast<double>(at<T>(src, s - 1, rows[n])[q]);
        }
        double r = ((w[0] * v[0] + w[1] * v[1]) + w[2] * v[2]) / t.sum;
        if (blend) r = r / 4.0;
        o[q] = stored<T>(r);
      }
      std::vector<Tap> taps;
      for (int n = 0; n < 3; ++n) taps.push_back({s, rows[n], blend ? 3.0 * w[n] : w[n]});
      if (blend)
        for (int n = 0; n < 3; ++n) taps.push_back({s - 1, rows[n], w[n]});
      apply_rules<T>(src, taps, o);
    }
  }
  return out;
}

template <typename T>
Image reference_perspective(const Image& src, const PerspectivePlan& pl) {
  const Box& b = pl.frame.box;
  const int ch = src.layout.channels;
  const double cx = pl.frame.cx, cy = pl.frame.cy, f = pl.frame.f, s = pl.s, c = pl.c;
  Image out = make_image(pl.width, pl.height, src.layout);
  int prev = b.y1;
  for (int i = 0; i < pl.height; ++i) {
    const double t = static_cast<double>(i) - pl.T1;
    const double u = ((t * f) * c) / (f - t * s);
    const double p = u + cy;
    int r0 = std::min(std::max(trunc_to_int(p), b.y1), b.y2 - 1);
    const double w = ((u * s + f * c) / f) / c;
    const bool enlarge = w < 1.0, blend = !enlarge && r0 - prev > 1;
    prev = r0;
    const int r1 = enlarge ? (r0 < b.y2 - 1 ? r0 + 1 : r0) : r0 - 1;
    const double fy = std::max((p - r0) * 10.0, 0.0), gy = 10.0 - fy;
    for (int j = 0; j < pl.width; ++j) {
      const double A = static_cast<double>(j - pl.halfw) * w + cx;
      if (A < b.x1 || A >= b.x2) continue;
      T* o = at<T>(out, j, i);
      std::vector<Tap> taps;
      if (enlarge) {
        const int n = std::min(std::max(trunc_to_int(A), b.x1), b.x2 - 1);
        const int m = n < b.x2 - 1 ? n + 1 : n;
        const double fx = (A - n) * 10.0, gx = 10.0 - fx;
        for (int q = 0; q < ch; ++q) {
          const double vn = gy * at<T>(src, n, r0)[q] + fy * static_cast<double>(at<T>(src, n, r1)[q]);
          const double vm = gy * at<T>(src, m, r0)[q] + fy * static_cast<double>(at<T>(src, m, r1)[q]);
          o[q] = stored<T>((gx * vn + fx * vm) / 100.0);
        }
        taps = {{n, r0, gy * gx}, {m, r0, gy * fx}, {n, r1, fy * gx}, {m, r1, fy * fx}};
      } else {
        const Taps tp = three_tap(A, w, b.x1, b.x2);
        if (tp.sum == 0.0) continue;
        const int cols[3] = {tp.t0, tp.t1, tp.t2};
        const double wt[3] = {tp.w0, tp.w1, tp.w2};
        for (int q = 0; q < ch; ++q) {
          double v[3];
          for (int n = 0; n < 3; ++n) {
            v[n] = static_cast<double>(at<T>(src, cols[n], r0)[q]);
            if (blend) v[n] = 3.0 * v[n] + static_cast<double>(at<T>(src, cols[n], r1)[q]);
          }
          double r = ((wt[0] * v[0] + wt[1] * v[1]) + wt[2] * v[2]) / tp.sum;
          if (blend) r = r / 4.0;
          o[q] = stored<T>(r);
        }
        for (int n = 0; n < 3; ++n) taps.push_back({cols[n], r0, blend ? 3.0 * wt[n] : wt[n]});
        if (blend)
          for (int n = 0; n < 3; ++n) taps.push_back({cols[n], r1, wt[n]});
      }
      apply_rules<T>(src, taps, o);
    }
  }
  return out;
}

// A fixture in any layout: the byte pattern spread over the type's range,
// with alpha mostly full so that the opaque rule has work to do.
template <typename T>
Image fixture(int w, int h, const PixelLayout& l, std::uint32_t seed) {
  Image img = make_image(w, h, l);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < l.channels; ++k) {
        const std::uint8_t byte = fixture_byte(seed, x, y, k);
        T v;
        if constexpr (std::is_floating_point_v<T>)
          v = static_cast<T>(byte) / T(64);  // up to about 4.0: beyond 1.0 on purpose
        else
          v = static_cast<T>(static_cast<std::uint64_t>(byte) * (std::numeric_limits<T>::max() / 255));
        if (l.alpha && k == l.channels - 1) v = byte < 200 ? full<T>() : v;
        if (l.indexed && k == 0) v = static_cast<T>(byte % 7);
        at<T>(img, x, y)[k] = v;
      }
  return img;
}

// The host path: the box cut out, run on threads into an output of the
// plan's size placed at the plan's offsets.
Image host_output(const Image& src, const TransformPlan& plan, int threads) {
  const Box& b = plan.box;
  const Image box = cropped(src, b.x1, b.y1, b.width(), b.height());
  Image out = make_image(plan.width, plan.height, src.layout);
  run_transform(plan, src.layout, window_io(box, b.x1, b.y1, out, plan.offx, plan.offy), threads);
  return out;
}

struct LayoutCase {
  const char* name;
  PixelLayout layout;
};

const LayoutCase kLayouts[] = {
    {"gray u8", {1, false, false, SampleType::u8}},
    {"graya u8", {2, true, false, SampleType::u8}},
    {"rgb u8", {3, false, false, SampleType::u8}},
    {"rgba u8", {4, true, false, SampleType::u8}},
    {"indexed-a u8", {2, true, true, SampleType::u8}},
    {"indexed u8", {1, false, true, SampleType::u8}},
    {"five plain u8", {5, false, false, SampleType::u8}},
    {"rgba u16", {4, true, false, SampleType::u16}},
    {"rgb u32", {3, false, false, SampleType::u32}},
    {"rgba float", {4, true, false, SampleType::f32}},
    {"ya double", {2, true, false, SampleType::f64}},
};

struct GeometryCase {
  int w, h;
  Box box;
  float va, incl;
};

const GeometryCase kCylinderCases[] = {
    {120, 90, {0, 0, 120, 90}, 65.0f, 0.0f},  {130, 70, {9, 4, 111, 66}, 120.0f, 0.0f},
    {80, 60, {0, 0, 80, 60}, 170.0f, 0.0f},   {60, 90, {3, 10, 40, 90}, 10.0f, 0.0f},
    {40, 30, {1, 1, 3, 29}, 65.0f, 0.0f},
};

const GeometryCase kPerspectiveCases[] = {
    {120, 90, {0, 0, 120, 90}, 65.0f, 10.0f},   {130, 70, {9, 4, 111, 66}, 50.0f, -25.0f},
    {80, 60, {0, 0, 80, 60}, 65.0f, 40.0f},     {90, 80, {0, 30, 90, 80}, 65.0f, 20.0f},
    {60, 40, {10, 5, 50, 35}, 65.0f, 0.0f},
    // An odd width puts every column centre between two taps of equal weight.
    {61, 40, {0, 0, 61, 40}, 65.0f, 0.0f},
};

TEST(CylinderReference, HostPathMatchesPixelByPixelInEveryLayout) {
  for (const LayoutCase& lc : kLayouts)
    for (const GeometryCase& g : kCylinderCases) {
      SCOPED_TRACE(::testing::Message() << lc.name << " box " << g.box.x1 << "," << g.box.y1 << " va " << g.va);
      for_each_type(lc.layout.type, [&](auto tag) {
        using T = decltype(tag);
        const Image src = fixture<T>(g.w, g.h, lc.layout, 31);
        TransformVals v = kDefaultVals;
        v.viewangle = g.va;
        const std::optional<TransformPlan> plan = plan_transform(v, g.box, nullptr);
        ASSERT_TRUE(plan);
        int first = 0, last = 0;
        const Image full_ref = reference_cylinder<T>(src, std::get<CylinderPlan>(plan->projection).frame, &first, &last);
        EXPECT_EQ(std::get<CylinderPlan>(plan->projection).result.first, first);
        EXPECT_EQ(std::get<CylinderPlan>(plan->projection).result.last, last);
        const Image want = cropped(full_ref, plan->offx, plan->offy, plan->width, plan->height);
        for (int threads : {1, 4})
          EXPECT_EQ(first_difference(host_output(src, *plan, threads), want), "") << threads << " threads";
      });
    }
}

TEST(PerspectiveReference, HostPathMatchesPixelByPixelInEveryLayout) {
  for (const LayoutCase& lc : kLayouts)
    for (const GeometryCase& g : kPerspectiveCases) {
      SCOPED_TRACE(::testing::Message() << lc.name << " box " << g.box.x1 << "," << g.box.y1 << " incl " << g.incl);
      for_each_type(lc.layout.type, [&](auto tag) {
        using T = decltype(tag);
        const Image src = fixture<T>(g.w, g.h, lc.layout, 37);
        TransformVals v = kDefaultVals;
        v.viewangle = g.va;
        v.inclination = g.incl;
        v.perspective = 1;
        const std::optional<TransformPlan> plan = plan_transform(v, g.box, nullptr);
        ASSERT_TRUE(plan);
        const Image want = reference_perspective<T>(src, std::get<PerspectivePlan>(plan->projection));
        for (int threads : {1, 4})
          EXPECT_EQ(first_difference(host_output(src, *plan, threads), want), "") << threads << " threads";
      });
    }
}

}  // namespace
}  // namespace lentavo
