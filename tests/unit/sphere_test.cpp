// The spherical mapping on rendered photos: every scene point lands at its
// azimuth and elevation (against the scene drawn straight onto the sphere,
// the window placed from the plan's corner alone), photos of two rows join
// by pure shifts, and a photo that sees a pole spans the whole circle.
// An inclined, rolled camera on the vertical cylinder likewise: every point
// at column cx + f azimuth and row cy - f tan(elevation), placed from the
// plan's offsets alone; a photo that takes in a pole is refused there, as
// is the classic rendering, and a camera within 0.0001 degree of level
// keeps the level plan.
// Matched patch by patch on the scene's texture (patch_align.hpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <thread>

#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/refusal.hpp"
#include "lentavo/transform.hpp"
#include "patch_align.hpp"
#include "scene.hpp"

namespace lentavo {
namespace {

constexpr double kDeg = kPi / 180.0;
const scene::Content kTexture{true, false, false, false};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

scene::Camera camera(int w, int h, double yaw, double incl, double roll) {
  scene::Camera cam;
  cam.width = w;
  cam.height = h;
  cam.viewangle = 65.0;
  cam.yaw = yaw;
  cam.inclination = incl;
  cam.roll = roll;
  return cam;
}

TransformVals settings(double incl) {
  TransformVals v = kDefaultVals;
  v.viewangle = 65.0f;
  v.inclination = static_cast<float>(incl);
  return v;
}

struct Mapped {
  Image img;
  SpherePlan plan;
};

Mapped on_sphere(const Image& photo, double incl, double roll) {
  const std::optional<TransformPlan> p = plan_transform(Transform::sphere, settings(incl),
                                                        Box{0, 0, photo.width, photo.height}, nullptr,
                                                        Rendering::precise, roll);
  EXPECT_TRUE(p);
  if (!p) return {};
  Mapped m{photo, std::get<SpherePlan>(p->projection)};
  carry_out(m.img, *p, 4);
  return m;
}

// f from the view angle across the photo, as the camera's.
double focal(int width) { return (width / 2.0) / std::tan(65.0 / 2.0 * kDeg); }

// The scene on the window of the sphere whose top-left corner is (left,
// top) pixels from azimuth -180 and the zenith, f pixels a radian.
Image ideal(const scene::Camera& cam, const Image& like, double left, double top, double f) {
  scene::Surface s;
  s.width = like.width;
  s.height = like.height;
  s.spacing = s.f = f;
  s.column = kPi * f - left;
  s.row = kPi / 2.0 * f - top;
  s.sphere = true;
  return scene::render_surface(cam, s, kTexture);
}

TEST(Sphere, EveryPointLandsAtItsAzimuthAndElevation) {
  struct Case {
    double incl, roll;
  };
  const Case all[] = {{0, 0}, {-60, 5}, {-30, -3}, {0, 5}, {30, 2}, {60, 0}, {60, -5}};
  const Case few[] = {{0, 0}, {30, 2}};
  for (const Case& c : kSanitized ? std::span<const Case>(few) : std::span<const Case>(all)) {
    SCOPED_TRACE(::testing::Message() << "inclination " << c.incl << " roll " << c.roll);
    const scene::Camera cam = camera(640, 480, 0.0, c.incl, c.roll);
    const Mapped m = on_sphere(scene::render_image(cam, kTexture), c.incl, c.roll);
    const double f = focal(640);
    ASSERT_DOUBLE_EQ(m.plan.frame.f, f);
    const Image want = ideal(cam, m.img, m.plan.left, m.plan.top, f);
    const patch_align::PairAlignment al = patch_align::align(m.img, want, 0.0, 16, 12);
    std::printf("sphere at inclination %+5.1f roll %+4.1f: %4d patches, shift %+.4f, vertical %+.4f, p95 %.4f\n",
                c.incl, c.roll, al.patches, al.shift, al.vertical, al.p95);
    EXPECT_GT(al.patches, 300);
    EXPECT_LT(std::fabs(al.shift), 0.02);
    EXPECT_LT(std::fabs(al.vertical), 0.02);
    EXPECT_LE(al.p95, 0.05);
  }
}

// Q's pixels where P's would be on the full sphere: a whole-pixel move,
// since every window's corner is whole pixels.
Image in_frame_of(const Mapped& p, const Mapped& q) {
  const int dx = trunc_to_int(p.plan.left - q.plan.left), dy = trunc_to_int(p.plan.top - q.plan.top);
  Image out = make_image(p.img.width, p.img.height, 4);
  std::memset(out.data.data(), 0, out.data.size());
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const int sx = x + dx, sy = y + dy;
      if (sx >= 0 && sy >= 0 && sx < q.img.width && sy < q.img.height) std::memcpy(out.pixel(x, y), q.img.pixel(sx, sy), 4);
    }
  return out;
}

// align() over the patches more than 3 degrees from the horizon.  There
// the scene's haze has a kink (its slope jumps), which each photo samples
// at its own phase: the rows read 0.2 px apart on the horizon's band alone,
// as an ideal pair drawn at those phases would.
patch_align::PairAlignment away_from_horizon(const Image& ia, const Image& ib, double top, double f) {
  const int r = 16, step = 24;
  const patch_align::Grey a = patch_align::grey(ia), b = patch_align::grey(ib);
  std::vector<double> dxs, dys;
  for (int y = r + 2; y < a.height - r - 2; y += step) {
    const double el = kPi / 2.0 - (top + y + 0.5) / f;
    if (std::fabs(el) < 3.0 * kDeg + r / f) continue;
    for (int x = r + 2; x < a.width - r - 2; x += step) {
      const patch_align::Match m = patch_align::match(a, b, x, y, r, 0.0, 0.0);
      if (!m.found || m.texture < 1.0) continue;
      dxs.push_back(m.dx);
      dys.push_back(m.dy);
    }
  }
  patch_align::PairAlignment out;
  out.patches = static_cast<int>(dxs.size());
  if (dxs.empty()) return out;
  out.shift = -patch_align::percentile(dxs, 0.5);
  out.vertical = patch_align::percentile(dys, 0.5);
  std::vector<double> res;
  for (std::size_t i = 0; i < dxs.size(); ++i) res.push_back(std::hypot(dxs[i] + out.shift, dys[i]));
  out.p95 = patch_align::percentile(res, 0.95);
  return out;
}

TEST(Sphere, TwoRowsJoinByPureShifts) {
  if (kSanitized) GTEST_SKIP() << "figures only in the optimised build";
  const int w = 960, h = 640;
  const double f = focal(w), yaw = 30.0;
  Mapped m[2][2];  // [row][yaw]
  {
    std::thread t[4];
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 2; ++k)
        t[r * 2 + k] = std::thread([&, r, k] {
          const double incl = r == 0 ? -10.0 : 20.0;
          m[r][k] = on_sphere(scene::render_image(camera(w, h, k * yaw, incl, 0.0), kTexture), incl, 0.0);
        });
    for (std::thread& th : t) th.join();
  }
  const double predicted = yaw * kDeg * f;
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    const patch_align::PairAlignment al = patch_align::align(m[r][0].img, in_frame_of(m[r][0], m[r][1]), predicted);
    std::printf("row %d, yaws 0 and 30: %4d patches, shift %.4f (predicted %.4f), vertical %+.4f, p95 %.4f\n", r,
                al.patches, al.shift, predicted, al.vertical, al.p95);
    EXPECT_GT(al.patches, 300);
    EXPECT_NEAR(al.shift, predicted, 0.05);
    EXPECT_LT(std::fabs(al.vertical), 0.05);
    EXPECT_LE(al.p95, 0.10);
  }
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const patch_align::PairAlignment al =
        away_from_horizon(m[0][k].img, in_frame_of(m[0][k], m[1][k]), m[0][k].plan.top, f);
    std::printf("rows -10 and +20 at yaw %d: %4d patches, shift %+.4f, vertical %+.4f, p95 %.4f\n", k * 30,
                al.patches, al.shift, al.vertical, al.p95);
    EXPECT_GT(al.patches, 100);
    EXPECT_LT(std::fabs(al.shift), 0.05);
    EXPECT_LT(std::fabs(al.vertical), 0.05);
    EXPECT_LE(al.p95, 0.10);
  }
}

// Opaque pixels of row y.
int opaque_in_row(const Image& img, int y) {
  int n = 0;
  for (int x = 0; x < img.width; ++x) n += img.pixel(x, y)[3] == 255;
  return n;
}

TEST(Sphere, APhotoThatSeesAPoleSpansTheWholeCircle) {
  const double f = focal(640);
  // Straight up and straight down as well: the pole at the picture's centre.
  for (double incl : {70.0, -75.0, 90.0, -90.0}) {
    SCOPED_TRACE(incl);
    const Mapped m = on_sphere(scene::render_image(camera(640, 480, 0.0, incl, 1.5), kTexture), incl, 1.5);
    EXPECT_TRUE(m.plan.full);
    EXPECT_EQ(m.plan.left, 0.0);
    EXPECT_EQ(m.img.width, trunc_to_int(std::round(2.0 * kPi * f)));
    if (incl > 0) {
      // The zenith's row at the top, seen in every direction.
      EXPECT_EQ(m.plan.top, 0.0);
      EXPECT_EQ(opaque_in_row(m.img, 0), m.img.width);
    } else {
      EXPECT_EQ(m.plan.top + m.img.height, std::round(kPi * f));
      EXPECT_EQ(opaque_in_row(m.img, m.img.height - 1), m.img.width);
    }
  }
  // One that does not: less than the circle, and the window's corner on
  // the grid of the sphere.
  const Mapped level = on_sphere(scene::render_image(camera(640, 480, 0.0, 40.0, 0.0), kTexture), 40.0, 0.0);
  EXPECT_FALSE(level.plan.full);
  EXPECT_LT(level.img.width, 2.0 * kPi * f / 2.0);
  EXPECT_EQ(level.plan.left, std::floor(level.plan.left));
  EXPECT_GT(level.plan.top, 0.0);
}

constexpr int kW = 640, kH = 480;

std::optional<TransformPlan> plan(double incl, double roll, Refusal* why = nullptr,
                                  Rendering rendering = Rendering::precise) {
  return plan_transform(Transform::cylinder, settings(incl), Box{0, 0, kW, kH}, why, rendering, roll);
}

TEST(InclinedCylinder, EveryPointLandsAtItsAzimuthAndTangentOfElevation) {
  struct Case {
    double incl, roll;
  };
  const Case all[] = {{20, 0}, {-35, 3}, {45, -2}, {10, 5}};
  const Case few[] = {{20, 0}, {-35, 3}};
  for (const Case& c : kSanitized ? std::span<const Case>(few) : std::span<const Case>(all)) {
    SCOPED_TRACE(::testing::Message() << "inclination " << c.incl << " roll " << c.roll);
    const scene::Camera cam = camera(kW, kH, 0.0, c.incl, c.roll);
    Image img = scene::render_image(cam, kTexture);
    const std::optional<TransformPlan> p = plan(c.incl, c.roll);
    ASSERT_TRUE(p);
    carry_out(img, *p, 4);
    const CylinderPlan& cp = std::get<CylinderPlan>(p->projection);
    const double f = focal(kW);
    ASSERT_DOUBLE_EQ(cp.frame.f, f);
    // The horizon at the layer's row cy and the optical axis's azimuth at
    // cx, wherever the footprint lies: placed from the offsets alone.
    scene::Surface s;
    s.width = img.width;
    s.height = img.height;
    s.spacing = s.f = f;
    s.column = cp.frame.cx - p->offx;
    s.row = cp.frame.cy - p->offy;
    const Image want = scene::render_surface(cam, s, kTexture);
    const patch_align::PairAlignment al = patch_align::align(img, want, 0.0, 16, 12);
    std::printf("cylinder at inclination %+5.1f roll %+4.1f: %dx%d at (%d, %d), %4d patches, shift %+.4f, "
                "vertical %+.4f, p95 %.4f\n",
                c.incl, c.roll, p->width, p->height, p->offx, p->offy, al.patches, al.shift, al.vertical, al.p95);
    EXPECT_GT(al.patches, 300);
    EXPECT_LT(std::fabs(al.shift), 0.02);
    EXPECT_LT(std::fabs(al.vertical), 0.02);
    EXPECT_LE(al.p95, 0.05);
  }
}

TEST(InclinedCylinder, PoleClassicAndLevelCamera) {
  // The vertical half-angle is 26 degrees: at 70 the zenith is in the
  // picture, and its place on the cylinder endlessly far up.  So is the
  // nadir at -66 with a roll, and either pole straight up or down.
  for (const double incl : {70.0, -66.0, 89.999, -90.0, 90.0}) {
    SCOPED_TRACE(incl);
    Refusal why = Refusal::none;
    EXPECT_FALSE(plan(incl, 1.0, &why));
    if (std::fabs(incl) == 90.0) {
      EXPECT_EQ(why, Refusal::inclination_range);
      continue;
    }
    ASSERT_EQ(why, Refusal::cylinder_pole);
    const RefusalRecord r = check_settings(Transform::cylinder, settings(incl), Box{0, 0, kW, kH},
                                           Rendering::precise, 1.0);
    EXPECT_EQ(r.why, Refusal::cylinder_pole);
    EXPECT_NE(refusal_message(r).find(incl > 0 ? "the zenith" : "the nadir"), std::string::npos)
        << refusal_message(r);
  }
  // Just short of the zenith: bounded, and sized as the refusal quotes it.
  Refusal why = Refusal::none;
  const std::optional<TransformPlan> steep = plan(63.0, 0.0, &why);
  ASSERT_TRUE(steep) << static_cast<int>(why);
  const std::optional<OutputSizes> sz = output_sizes(Transform::cylinder, settings(63.0), Box{0, 0, kW, kH});
  ASSERT_TRUE(sz);
  EXPECT_EQ(steep->width, trunc_to_int(sz->width));
  EXPECT_EQ(steep->height, trunc_to_int(sz->height));
  EXPECT_GT(steep->height, 4 * kH);

  // The classic kernel maps a level camera only.
  EXPECT_FALSE(plan(20.0, 0.0, &why, Rendering::classic));
  EXPECT_EQ(why, Refusal::inclination_classic);
  const RefusalRecord r = check_settings(Transform::cylinder, settings(20.0), Box{0, 0, kW, kH}, Rendering::classic, 0.0);
  EXPECT_EQ(refusal_message(r),
            "The classic rendering maps only a level camera onto the cylinder: for an inclination of 20 degrees "
            "choose the precise rendering, or the cone.");
  // A roll as well: the roll is named, as before.
  EXPECT_FALSE(plan(20.0, 1.0, &why, Rendering::classic));
  EXPECT_EQ(why, Refusal::roll_classic);

  // Within 0.0001 degree the camera is level, as the settings choose the
  // cylinder: the level plan, column for column, in both renderings.
  for (const Rendering rendering : {Rendering::classic, Rendering::precise}) {
    const std::optional<TransformPlan> near = plan(0.00009, 0.0, nullptr, rendering);
    const std::optional<TransformPlan> level = plan(0.0, 0.0, nullptr, rendering);
    ASSERT_TRUE(near && level);
    const CylinderPlan& a = std::get<CylinderPlan>(near->projection);
    EXPECT_EQ(a.a, 0.0);
    EXPECT_FALSE(a.footprint());
    EXPECT_EQ(near->width, level->width);
    EXPECT_EQ(near->offx, level->offx);
    EXPECT_EQ(near->offy, level->offy);
  }
}

}  // namespace
}  // namespace lentavo
