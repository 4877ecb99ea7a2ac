// An inclined, rolled camera on the vertical cylinder (precise only):
// every scene point lands at column cx + f azimuth and row cy - f
// tan(elevation), against the scene drawn straight onto the cylinder whose
// horizon and axis are placed from the plan's offsets alone; a photo that
// takes in a pole is refused, as is the classic rendering, and a camera
// within 0.0001 degree of level keeps the level plan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <span>

#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/refusal.hpp"
#include "lentavo/transform.hpp"
#include "patch_align.hpp"
#include "scene.hpp"

namespace lentavo {
namespace {

const scene::Content kTexture{true, false, false, false};
constexpr int kW = 640, kH = 480;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

scene::Camera camera(double incl, double roll) {
  scene::Camera cam;
  cam.width = kW;
  cam.height = kH;
  cam.viewangle = 65.0;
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
    const scene::Camera cam = camera(c.incl, c.roll);
    Image img = scene::render_image(cam, kTexture);
    const std::optional<TransformPlan> p = plan(c.incl, c.roll);
    ASSERT_TRUE(p);
    carry_out(img, *p, 4);
    const CylinderPlan& cp = std::get<CylinderPlan>(p->projection);
    const double f = (kW / 2.0) / std::tan(65.0 / 2.0 * kPi / 180.0);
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
