// The mapped scene against the scene drawn straight onto the ideal surface
// (scene::render_surface): what each rendering loses on the way.  Compared
// over the pixels both renderings leave opaque, as PSNR and the 99th
// percentile of the absolute error of the RGB samples.  Measured on
// 600 x 400 at view angle 65: precise 33.7 dB / p99 29 on the cylinder,
// 33.4 / 29 on the cone at 15 and 36.2 / 21 at -30; classic 26.4 / 57,
// 21.1 / 125 and 23.2 / 88.  Bilinear interpolation on the exact geometry
// comes within 0.3 to 0.7 dB of the cubic kernel here: what is left is the
// resampling of the scene's hard-edged 2-pixel lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/precise.hpp"
#include "lentavo/transform.hpp"
#include "scene.hpp"

namespace lentavo {
namespace {

struct Error {
  double psnr = 0.0;
  int p99 = 0;
  long samples = 0;
};

// Over the pixels opaque in both a and b, a against ideal.
Error error_of(const Image& a, const Image& b, const Image& ideal) {
  std::vector<long> histogram(256, 0);
  double sq = 0.0;
  long n = 0;
  for (int y = 0; y < ideal.height; ++y)
    for (int x = 0; x < ideal.width; ++x) {
      if (a.pixel(x, y)[3] != 255 || b.pixel(x, y)[3] != 255) continue;
      for (int k = 0; k < 3; ++k) {
        const int d = std::abs(static_cast<int>(a.pixel(x, y)[k]) - static_cast<int>(ideal.pixel(x, y)[k]));
        sq += static_cast<double>(d) * d;
        ++histogram[static_cast<std::size_t>(d)];
        ++n;
      }
    }
  Error e;
  e.samples = n;
  if (n == 0) return e;
  e.psnr = 10.0 * std::log10(255.0 * 255.0 / (sq / static_cast<double>(n)));
  long seen = 0;
  while (e.p99 < 255 && (seen += histogram[static_cast<std::size_t>(e.p99)]) < n * 99 / 100) ++e.p99;
  return e;
}

// The precise geometry with bilinear interpolation instead of the cubic
// kernel, for comparison: an opaque RGB photo, its pixel centres at +0.5.
Image bilinear(const Image& photo, const TransformPlan& plan) {
  Image out = make_image(plan.width, plan.height, 4);
  const Box& b = plan.box;
  for (int r = 0; r < plan.height; ++r)
    for (int c = 0; c < plan.width; ++c) {
      const SourcePoint sp = precise_source(plan, plan.offx + c, plan.offy + r);
      const double px = sp.x - 0.5, py = sp.y - 0.5;
      const double fx = std::floor(px), fy = std::floor(py);
      const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
      if (!sp.valid || ix < b.x1 || iy < b.y1 || ix + 1 >= b.x2 || iy + 1 >= b.y2) continue;
      const double tx = px - fx, ty = py - fy;
      std::uint8_t* o = out.pixel(c, r);
      for (int k = 0; k < 3; ++k) {
        const double top = (1 - tx) * photo.pixel(ix, iy)[k] + tx * photo.pixel(ix + 1, iy)[k];
        const double bottom = (1 - tx) * photo.pixel(ix, iy + 1)[k] + tx * photo.pixel(ix + 1, iy + 1)[k];
        o[k] = static_cast<std::uint8_t>(trunc_to_int((1 - ty) * top + ty * bottom + 0.5));
      }
      o[3] = 255;
    }
  return out;
}

TEST(PreciseSurface, MappedSceneIsCloserToTheIdealSurfaceThanClassic) {
  struct Case {
    const char* name;
    double inclination;
    double min_gain_db;  // precise PSNR above classic, at least
  } cases[] = {{"cylinder", 0.0, 3.0}, {"cone 15", 15.0, 6.0}, {"cone -30", -30.0, 6.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene::Camera cam;
    cam.width = 600;
    cam.height = 400;
    cam.viewangle = 65.0;
    cam.inclination = c.inclination;
    TransformVals v = kDefaultVals;
    v.viewangle = 65.0f;
    v.inclination = static_cast<float>(c.inclination);
    const Box box{0, 0, cam.width, cam.height};
    const std::optional<TransformPlan> plan = plan_transform(v, box, nullptr, Rendering::precise);
    ASSERT_TRUE(plan);
    scene::Surface s;
    s.width = plan->width;
    s.height = plan->height;
    if (plan->kind() == Transform::cylinder) {
      s.column = std::get<CylinderPlan>(plan->projection).frame.cx - plan->offx;
      s.row = std::get<CylinderPlan>(plan->projection).frame.cy - plan->offy;
      s.f = s.spacing = std::get<CylinderPlan>(plan->projection).frame.f;
    } else {
      s.column = std::get<ConePlan>(plan->projection).geo.hw;
      s.row = std::get<ConePlan>(plan->projection).geo.hh;
      s.f = std::get<ConePlan>(plan->projection).frame.f;
      s.spacing = s.f * std::get<ConePlan>(plan->projection).geo.ca;
      s.inclination = c.inclination;
    }
    Image photo, ideal;
    {
      std::thread t([&] { ideal = scene::render_surface(cam, s); });
      photo = scene::render_image(cam);
      t.join();
    }
    Image precise = photo, classic = photo;
    ASSERT_EQ(apply_in_place(precise, v, box, Rendering::precise, 4), Refusal::none);
    ASSERT_EQ(apply_in_place(classic, v, box, Rendering::classic, 4), Refusal::none);
    ASSERT_EQ(precise.width, ideal.width);
    ASSERT_EQ(classic.height, ideal.height);
    const Image linear = bilinear(photo, *plan);
    const Error ep = error_of(precise, classic, ideal), ec = error_of(classic, precise, ideal);
    // Over the same pixels, as far as bilinear reaches.
    Image both = precise;
    for (int y = 0; y < both.height; ++y)
      for (int x = 0; x < both.width; ++x)
        if (classic.pixel(x, y)[3] != 255) both.pixel(x, y)[3] = 0;
    const Error eb = error_of(linear, both, ideal), ep_b = error_of(precise, linear, ideal);
    std::printf("%-8s: precise PSNR %.2f dB, p99 %d; classic PSNR %.2f dB, p99 %d; over %ld samples; "
                "exact geometry bilinear %.2f dB, p99 %d (precise %.2f dB, p99 %d there)\n",
                c.name, ep.psnr, ep.p99, ec.psnr, ec.p99, ep.samples, eb.psnr, eb.p99, ep_b.psnr, ep_b.p99);
    EXPECT_GT(ep.samples, 3L * plan->width * plan->height * 3 / 5);
    EXPECT_GT(ep.psnr, 32.0);
    EXPECT_LE(ep.p99, 32);
    EXPECT_GT(ep.psnr, ec.psnr + c.min_gain_db);
    EXPECT_LT(ep.p99, ec.p99);
    // The cubic kernel beats bilinear interpolation on the same geometry.
    EXPECT_GT(ep_b.psnr, eb.psnr + 0.2);
    EXPECT_LE(ep_b.p99, eb.p99);
  }
}

}  // namespace
}  // namespace lentavo
