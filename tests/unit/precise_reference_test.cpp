// The precise rendering written out pixel by pixel from its formulas: each
// output pixel centre mapped to the source, Keys cubic weights on each
// axis widened by the local scale, premultiplied alpha, taps read straight
// from the source (no line sums, no tables, no threads).  Compared byte for
// byte with the host path (plan, box in memory, run on several threads)
// over a table of boxes, settings and layouts.  The sums are taken in the
// order the rendering defines: across then down for the cylinder and the
// cone, down then across for the perspective correction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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

double keys(double t) {
  const double a = std::fabs(t);
  if (a < 1.0) return (1.5 * a - 2.5) * a * a + 1.0;
  if (a < 2.0) return ((-0.5 * a + 2.5) * a - 4.0) * a + 2.0;
  return 0.0;
}

double scale_of(double s) { return s > 1.0 ? (s < 32.0 ? s : 32.0) : 1.0; }

struct AxisTaps {
  int first = 0;
  std::vector<double> w;
};

// Pixels m with |m + 0.5 - p| < 2 s, weights normalised to sum 1 (by the
// reciprocals of the scale and of the sum).
AxisTaps axis(double p, double s) {
  AxisTaps t;
  t.first = trunc_to_int(std::floor((p - 0.5) - 2.0 * s)) + 1;
  const int last = trunc_to_int(std::ceil((p - 0.5) + 2.0 * s)) - 1;
  const double inv = 1.0 / s;
  double sum = 0.0;
  for (int m = t.first; m <= last; ++m) {
    t.w.push_back(keys(((static_cast<double>(m) + 0.5) - p) * inv));
    sum += t.w.back();
  }
  const double norm = 1.0 / sum;
  for (double& w : t.w) w = w * norm;
  return t;
}

struct Mapped {
  bool valid;
  double x, y, sx, sy;
};

template <typename T>
T rounded(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    if (!(v > 0.0)) return T(0);
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(truncate_toward_zero<std::int64_t>(v + 0.5));
  }
}

// One output pixel from the source at a mapped point.
template <typename T>
void resample(const Image& src, const Box& b, const Mapped& p, bool down_first, T* out) {
  const PixelLayout& l = src.layout;
  const int ch = l.channels;
  for (int q = 0; q < ch; ++q) out[q] = T(0);
  if (!p.valid) return;
  if (l.indexed) {
    if (p.x >= b.x1 && p.x < b.x2 && p.y >= b.y1 && p.y < b.y2)
      std::memcpy(out, at<T>(src, trunc_to_int(p.x), trunc_to_int(p.y)), sizeof(T) * ch);
    return;
  }
  const bool alpha = l.alpha;
  if (!(p.x > b.x1 - 2.0 * p.sx && p.x < b.x2 + 2.0 * p.sx && p.y > b.y1 - 2.0 * p.sy && p.y < b.y2 + 2.0 * p.sy))
    return;
  const AxisTaps tx = axis(p.x, p.sx), ty = axis(p.y, p.sy);
  auto inside = [&](int m, int n) { return m >= b.x1 && m < b.x2 && n >= b.y1 && n < b.y2; };
  std::vector<double> acc(ch, 0.0), line(ch);
  bool opaque = true;
  // inner(m, n) adds the weighted premultiplied pixel to line.
  auto add = [&](int m, int n, double w) {
    const T* px = at<T>(src, m, n);
    if (alpha) {
      const double a = static_cast<double>(px[ch - 1]);
      for (int q = 0; q < ch - 1; ++q) line[q] += w * (static_cast<double>(px[q]) * a);
      line[ch - 1] += w * a;
      if (px[ch - 1] != full<T>()) opaque = false;
    } else {
      for (int q = 0; q < ch; ++q) line[q] += w * static_cast<double>(px[q]);
    }
  };
  const AxisTaps& outer = down_first ? tx : ty;
  const AxisTaps& inner = down_first ? ty : tx;
  for (std::size_t o = 0; o < outer.w.size(); ++o) {
    if (outer.w[o] == 0.0) continue;
    const int oc = outer.first + static_cast<int>(o);
    std::fill(line.begin(), line.end(), 0.0);
    for (std::size_t i = 0; i < inner.w.size(); ++i) {
      if (inner.w[i] == 0.0) continue;
      const int ic = inner.first + static_cast<int>(i);
      const int m = down_first ? oc : ic, n = down_first ? ic : oc;
      if (!inside(m, n)) {
        opaque = false;
        continue;
      }
      add(m, n, inner.w[i]);
    }
    const bool line_inside = down_first ? (oc >= b.x1 && oc < b.x2) : (oc >= b.y1 && oc < b.y2);
    if (!line_inside) {
      opaque = false;
      continue;
    }
    for (int q = 0; q < ch; ++q) acc[q] += outer.w[o] * line[q];
  }
  if (!alpha) {
    for (int q = 0; q < ch; ++q) out[q] = rounded<T>(acc[q]);
    return;
  }
  const double a = acc[ch - 1];
  if (!(a > static_cast<double>(full<T>()) * 1e-9)) return;
  T alpha_out;
  if (opaque)
    alpha_out = full<T>();
  else if constexpr (std::is_floating_point_v<T>)
    alpha_out = a >= 1.0 ? T(1) : static_cast<T>(a);
  else
    alpha_out = rounded<T>(a);
  if (alpha_out == T(0)) return;
  for (int q = 0; q < ch - 1; ++q) out[q] = rounded<T>(acc[q] / a);
  out[ch - 1] = alpha_out;
}

Mapped cylinder_point(const Frame& fr, int i, int j) {
  const double theta = ((i + 0.5) - fr.cx) / fr.f;
  if (!(std::fabs(theta) < 1.5706963267948966)) return {false, 0, 0, 1, 1};
  const double k = std::cos(theta);
  return {true, fr.f * std::tan(theta) + fr.cx, ((j + 0.5) - fr.cy) / k + fr.cy, scale_of(1.0 / (k * k)),
          scale_of(1.0 / k)};
}

Mapped perspective_point(const PerspectivePlan& pl, int j, int i) {
  const double f = pl.frame.f;
  const double t = (i + 0.5) - pl.T1;
  const double den = f - t * pl.s;
  if (!(den > 0.0)) return {false, 0, 0, 1, 1};
  const double w = f / den;
  return {true, pl.frame.cx + ((j + 0.5) - pl.halfw) * w, pl.frame.cy + ((f * pl.c) * t) / den, scale_of(w),
          scale_of(((f * pl.c) * f) / (den * den))};
}

// The ray of (azimuth psi, elevation e) in the camera inclined by a.
struct Ray {
  bool valid;
  double x, y;
};
Ray cone_ray(const ConePlan& p, double u, double v) {
  const double psi = ((u - p.geo.hw) / p.frame.f) / p.geo.ca;
  const double e = p.geo.a - std::atan((v - p.geo.hh) / p.frame.f);
  const double sp = std::sin(psi), cp = std::cos(psi), se = std::sin(e), ce = std::cos(e);
  const double fwd = p.geo.sa * se + p.geo.ca * (ce * cp);
  if (!(fwd > 1e-12)) return {false, 0, 0};
  return {true, p.frame.cx + (p.frame.f * (ce * sp)) / fwd,
          p.frame.cy + (p.frame.f * (p.geo.sa * (ce * cp) - p.geo.ca * se)) / fwd};
}

Mapped cone_point(const ConePlan& p, int j, int k) {
  const Ray c = cone_ray(p, j + 0.5, k + 0.5);
  if (!c.valid) return {false, 0, 0, 1, 1};
  const Ray l = cone_ray(p, j, k + 0.5), r = cone_ray(p, j + 1.0, k + 0.5);
  const Ray t = cone_ray(p, j + 0.5, k), d = cone_ray(p, j + 0.5, k + 1.0);
  Mapped m{true, c.x, c.y, 1.0, 1.0};
  if (l.valid && r.valid && t.valid && d.valid) {
    m.sx = scale_of(std::sqrt((r.x - l.x) * (r.x - l.x) + (d.x - t.x) * (d.x - t.x)));
    m.sy = scale_of(std::sqrt((r.y - l.y) * (r.y - l.y) + (d.y - t.y) * (d.y - t.y)));
  }
  return m;
}

// The camera inclined by a and rolled by q (right side down): its right,
// down and forward axes, world x right, y up, z ahead.
struct Axes {
  double r[3], d[3], f[3];
};
Axes axes(double a, double q) {
  const double sp = std::sin(a), cp = std::cos(a), sq = q == 0.0 ? 0.0 : std::sin(q), cq = q == 0.0 ? 1.0 : std::cos(q);
  Axes ax{};
  const double r0[3] = {1, 0, 0}, d0[3] = {0, -cp, sp};
  for (int i = 0; i < 3; ++i) {
    ax.r[i] = cq * r0[i] + sq * d0[i];
    ax.d[i] = cq * d0[i] - sq * r0[i];
  }
  ax.f[0] = 0.0;
  ax.f[1] = sp;
  ax.f[2] = cp;
  return ax;
}

// Output (u, v) on the sphere: azimuth (left + u) / f - pi, elevation
// pi / 2 - (top + v) / f, projected into the camera.
Ray sphere_ray(const SpherePlan& p, const Axes& ax, double u, double v) {
  const double az = (p.left + u) / p.frame.f - kPi, el = kPi / 2.0 - (p.top + v) / p.frame.f;
  const double w0 = std::cos(el) * std::sin(az), w1 = std::sin(el), w2 = std::cos(el) * std::cos(az);
  const double fwd = (w0 * ax.f[0] + w1 * ax.f[1]) + w2 * ax.f[2];
  if (!(fwd > 1e-12)) return {false, 0, 0};
  const double right = (w0 * ax.r[0] + w1 * ax.r[1]) + w2 * ax.r[2];
  const double down = (w0 * ax.d[0] + w1 * ax.d[1]) + w2 * ax.d[2];
  return {true, p.frame.cx + (p.frame.f * right) / fwd, p.frame.cy + (p.frame.f * down) / fwd};
}

Mapped sphere_point(const SpherePlan& p, double roll_deg, int j, int k) {
  const Axes ax = axes(p.a, (roll_deg * kPi) / 180.0);
  const Ray c = sphere_ray(p, ax, j + 0.5, k + 0.5);
  if (!c.valid) return {false, 0, 0, 1, 1};
  const Ray l = sphere_ray(p, ax, j, k + 0.5), r = sphere_ray(p, ax, j + 1.0, k + 0.5);
  const Ray t = sphere_ray(p, ax, j + 0.5, k), d = sphere_ray(p, ax, j + 0.5, k + 1.0);
  Mapped m{true, c.x, c.y, 1.0, 1.0};
  if (l.valid && r.valid && t.valid && d.valid) {
    m.sx = scale_of(std::sqrt((r.x - l.x) * (r.x - l.x) + (d.x - t.x) * (d.x - t.x)));
    m.sy = scale_of(std::sqrt((r.y - l.y) * (r.y - l.y) + (d.y - t.y) * (d.y - t.y)));
  }
  return m;
}

// The level camera's point as the rolled camera sees it: turned about the
// picture's centre, each kernel scale now spread over both axes.
Mapped rolled(const Frame& fr, double roll_deg, Mapped m) {
  if (roll_deg == 0.0 || !m.valid) return m;
  const double q = (roll_deg * kPi) / 180.0, s = std::sin(q), c = std::cos(q);
  const double dx = m.x - fr.cx, dy = m.y - fr.cy;
  return {true, fr.cx + (c * dx + s * dy), fr.cy + (c * dy - s * dx), scale_of(std::hypot(c * m.sx, s * m.sy)),
          scale_of(std::hypot(s * m.sx, c * m.sy))};
}

// The output of the plan, pixel by pixel, in the plan's own frame.
template <typename T>
Image reference(const Image& src, const TransformPlan& plan, double roll = 0.0) {
  Image out = make_image(plan.width, plan.height, src.layout);
  for (int r = 0; r < plan.height; ++r)
    for (int c = 0; c < plan.width; ++c) {
      const int x = plan.offx + c, y = plan.offy + r;
      Mapped m{};
      bool down_first = false;
      switch (plan.kind()) {
        case Transform::cylinder: {
          const Frame& fr = std::get<CylinderPlan>(plan.projection).frame;
          m = rolled(fr, roll, cylinder_point(fr, x, y));
          break;
        }
        case Transform::perspective: {
          const PerspectivePlan& pl = std::get<PerspectivePlan>(plan.projection);
          m = rolled(pl.frame, roll, perspective_point(pl, x, y));
          // Rolled, nothing is separable: across then down, pixel by pixel.
          down_first = roll == 0.0;
          break;
        }
        case Transform::cone: {
          const ConePlan& pl = std::get<ConePlan>(plan.projection);
          m = rolled(pl.frame, roll, cone_point(pl, x, y));
          break;
        }
        case Transform::sphere: m = sphere_point(std::get<SpherePlan>(plan.projection), roll, x, y); break;
      }
      resample<T>(src, plan.box, m, down_first, at<T>(out, c, r));
    }
  return out;
}

// A fixture in any layout: bytes spread over the type's range, floats up to
// about 4, alpha mostly full with some of every level.
template <typename T>
Image fixture(int w, int h, const PixelLayout& l, std::uint32_t seed) {
  Image img = make_image(w, h, l);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < l.channels; ++k) {
        const std::uint8_t byte = fixture_byte(seed, x, y, k);
        T v;
        if constexpr (std::is_floating_point_v<T>)
          v = static_cast<T>(byte) / T(64);
        else
          v = static_cast<T>(static_cast<std::uint64_t>(byte) * (std::numeric_limits<T>::max() / 255));
        if (l.alpha && k == l.channels - 1) v = byte < 200 ? full<T>() : (std::is_floating_point_v<T> ? v / T(4) : v);
        if (l.indexed && k == 0) v = static_cast<T>(byte % 7);
        at<T>(img, x, y)[k] = v;
      }
  return img;
}

// The host path, as in the classic references; the source is read only
// through the window (view_rect), or only by rectangle reads.
Image host_output(const Image& src, const TransformPlan& plan, int threads, bool in_place) {
  const Box& b = plan.box;
  const Image box = cropped(src, b.x1, b.y1, b.width(), b.height());
  Image out = make_image(plan.width, plan.height, src.layout);
  LineIo io = window_io(box, b.x1, b.y1, out, plan.offx, plan.offy);
  if (!in_place) io.view_rect = nullptr;
  run_transform(plan, src.layout, io, threads);
  return out;
}

struct LayoutCase {
  const char* name;
  PixelLayout layout;
};

const LayoutCase kLayouts[] = {
    {"gray u8", {1, false, false, SampleType::u8}},       {"graya u8", {2, true, false, SampleType::u8}},
    {"rgb u8", {3, false, false, SampleType::u8}},        {"rgba u8", {4, true, false, SampleType::u8}},
    {"indexed-a u8", {2, true, true, SampleType::u8}},    {"indexed u8", {1, false, true, SampleType::u8}},
    {"five plain u8", {5, false, false, SampleType::u8}}, {"rgba u16", {4, true, false, SampleType::u16}},
    {"rgb u32", {3, false, false, SampleType::u32}},      {"rgba float", {4, true, false, SampleType::f32}},
    {"ya double", {2, true, false, SampleType::f64}},
};

struct GeometryCase {
  int w, h;
  Box box;
  float va, incl;
  int perspective;
};

const GeometryCase kCases[] = {
    // Cylinders: a whole layer, an off-centre box, one so wide that the
    // kernel reaches its widest scale, a narrow angle, a sliver.
    {96, 64, {0, 0, 96, 64}, 65.0f, 0.0f, 0},
    {110, 60, {9, 4, 101, 56}, 120.0f, 0.0f, 0},
    {70, 50, {0, 0, 70, 50}, 175.0f, 0.0f, 0},
    {50, 70, {3, 10, 40, 70}, 10.0f, 0.0f, 0},
    {40, 30, {1, 1, 4, 29}, 65.0f, 0.0f, 0},
    // Cones, up and down and steep.
    {96, 64, {0, 0, 96, 64}, 65.0f, 12.0f, 0},
    {90, 60, {5, 3, 85, 57}, 80.0f, -35.0f, 0},
    {60, 60, {0, 0, 60, 60}, 65.0f, 60.0f, 0},
    // Perspective corrections.
    {96, 64, {0, 0, 96, 64}, 65.0f, 10.0f, 1},
    {110, 60, {9, 4, 101, 56}, 50.0f, -25.0f, 1},
    {70, 50, {0, 0, 70, 50}, 65.0f, 40.0f, 1},
    {61, 40, {0, 0, 61, 40}, 65.0f, 0.0f, 1},
};

TEST(PreciseReference, HostPathMatchesPixelByPixelInEveryLayoutAndThreadCount) {
  for (const GeometryCase& g : kCases)
    for (const LayoutCase& lc : kLayouts) {
      SCOPED_TRACE(::testing::Message() << lc.name << " box " << g.box.x1 << "," << g.box.y1 << "-" << g.box.x2
                                        << "," << g.box.y2 << " va " << g.va << " incl " << g.incl << " persp "
                                        << g.perspective);
      for_each_type(lc.layout.type, [&](auto tag) {
        using T = decltype(tag);
        const Image src = fixture<T>(g.w, g.h, lc.layout, 43);
        TransformVals v = kDefaultVals;
        v.viewangle = g.va;
        v.inclination = g.incl;
        v.perspective = g.perspective;
        const std::optional<TransformPlan> plan = plan_transform(v, g.box, nullptr, Rendering::precise);
        ASSERT_TRUE(plan);
        ASSERT_TRUE(plan->changes);
        const Image want = reference<T>(src, *plan);
        EXPECT_EQ(first_difference(host_output(src, *plan, 1, true), want), "") << "1 thread";
        EXPECT_EQ(first_difference(host_output(src, *plan, 4, true), want), "") << "4 threads";
        EXPECT_EQ(first_difference(host_output(src, *plan, 3, false), want), "") << "3 threads, rectangle reads";
      });
    }
}

// The sphere and every rolled projection, chosen explicitly.
TEST(PreciseReference, SphereAndRolledProjectionsMatchPixelByPixel) {
  struct Case {
    int w, h;
    Box box;
    float va, incl;
    Transform t;
    double roll;
  };
  const Case cases[] = {
      {96, 64, {0, 0, 96, 64}, 65.0f, 0.0f, Transform::sphere, 0.0},
      {90, 60, {5, 3, 85, 57}, 80.0f, -35.0f, Transform::sphere, 4.0},
      // Holds the zenith: the whole circle of azimuth.
      {40, 40, {0, 0, 40, 40}, 90.0f, 70.0f, Transform::sphere, -2.5},
      {96, 64, {0, 0, 96, 64}, 65.0f, 0.0f, Transform::cylinder, 3.0},
      {110, 60, {9, 4, 101, 56}, 120.0f, 0.0f, Transform::cylinder, -5.0},
      {96, 64, {0, 0, 96, 64}, 65.0f, 12.0f, Transform::cone, 2.0},
      {60, 60, {0, 0, 60, 60}, 65.0f, -40.0f, Transform::cone, -4.0},
      {96, 64, {0, 0, 96, 64}, 65.0f, 10.0f, Transform::perspective, 1.5},
      {110, 60, {9, 4, 101, 56}, 50.0f, -25.0f, Transform::perspective, -3.0},
  };
  for (const Case& g : cases)
    for (const LayoutCase& lc : kLayouts) {
      SCOPED_TRACE(::testing::Message() << lc.name << " projection " << static_cast<int>(g.t) << " va " << g.va
                                        << " incl " << g.incl << " roll " << g.roll);
      for_each_type(lc.layout.type, [&](auto tag) {
        using T = decltype(tag);
        const Image src = fixture<T>(g.w, g.h, lc.layout, 47);
        TransformVals v = kDefaultVals;
        v.viewangle = g.va;
        v.inclination = g.incl;
        const std::optional<TransformPlan> plan = plan_transform(g.t, v, g.box, nullptr, Rendering::precise, g.roll);
        ASSERT_TRUE(plan);
        const Image want = reference<T>(src, *plan, g.roll);
        EXPECT_EQ(first_difference(host_output(src, *plan, 1, true), want), "") << "1 thread";
        EXPECT_EQ(first_difference(host_output(src, *plan, 3, false), want), "") << "3 threads, rectangle reads";
      });
    }
}

// Size, place and refusals are the classic plan's, so layers made by
// either rendering stack alike.
TEST(PreciseReference, PlansKeepTheClassicSizePlaceAndRefusals) {
  struct Case {
    float va, incl;
    int perspective;
  } cases[] = {{65.0f, 0.0f, 0}, {120.0f, 0.0f, 0}, {65.0f, 20.0f, 0}, {65.0f, -40.0f, 0},
               {65.0f, 15.0f, 1}, {180.0f, 0.0f, 0}, {65.0f, 89.0f, 1}, {65.0f, 90.0f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.va << " " << c.incl << " " << c.perspective);
    TransformVals v = kDefaultVals;
    v.viewangle = c.va;
    v.inclination = c.incl;
    v.perspective = c.perspective;
    const Box box{7, 5, 207, 135};
    Refusal classic_why = Refusal::none, precise_why = Refusal::none;
    const auto classic = plan_transform(v, box, &classic_why);
    const auto precise = plan_transform(v, box, &precise_why, Rendering::precise);
    EXPECT_EQ(classic_why, precise_why);
    ASSERT_EQ(classic.has_value(), precise.has_value());
    if (!classic) continue;
    EXPECT_EQ(classic->rendering, Rendering::classic);
    EXPECT_EQ(precise->rendering, Rendering::precise);
    EXPECT_EQ(precise->width, classic->width);
    EXPECT_EQ(precise->height, classic->height);
    EXPECT_EQ(precise->offx, classic->offx);
    EXPECT_EQ(precise->offy, classic->offy);
    EXPECT_EQ(precise->changes, classic->changes);
  }
}

}  // namespace
}  // namespace lentavo
