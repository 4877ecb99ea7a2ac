// The precise rendering exists so that photos taken from one spot at
// different yaws join by a pure horizontal shift to a tenth of a pixel.  On
// rendered pairs (1200 x 800, view angle 65, yaws 0 and 20; level, and
// inclined 15 and 30 degrees up and down) the mapped photos are matched
// patch by patch with sub-pixel least squares (patch_align.hpp) on the
// scene's texture, without its lines: sharp, aliased edges would read as
// displacements of the matching itself.
//
// Where the metric's limit lies: the scene drawn straight onto the ideal
// surface at both yaws, a pair with no mapping at all, reads 0.015 px at the
// 95th percentile (the two pictures sample the texture at a different
// sub-pixel phase, and the bytes round); that is the floor under every
// figure here.  Measured for the precise rendering: p95 0.03 to 0.08 px,
// shifts within 0.003 px of the prediction, vertical medians below 0.002
// px, and against the ideal surface of its own yaw within 0.0003 px.  The
// classic rendering reads p95 0.55 px level and 5.7 to 13 px inclined, its
// shifts 0.03 px (level) to 3.9 px short.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "lentavo/image.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/transform.hpp"
#include "patch_align.hpp"
#include "scene.hpp"
#include "test_lens.hpp"

namespace lentavo {
namespace {

constexpr double kViewAngle = 65.0;
constexpr double kYawB = 20.0;
constexpr double kDeg = kPi / 180.0;
const scene::Content kTexture{true, false, false, false};

scene::Camera camera(double yaw, double inclination) {
  scene::Camera cam;
  cam.width = 1200;
  cam.height = 800;
  cam.viewangle = kViewAngle;
  cam.yaw = yaw;
  cam.inclination = inclination;
  return cam;
}

TransformVals settings(double inclination) {
  TransformVals v = kDefaultVals;
  v.viewangle = static_cast<float>(kViewAngle);
  v.inclination = static_cast<float>(inclination);
  v.perspective = 0;
  return v;
}

Image mapped(const Image& img, double inclination, Rendering r) {
  Image out = img;
  EXPECT_EQ(apply_in_place(out, settings(inclination), Box{0, 0, img.width, img.height}, r, 4), Refusal::none);
  return out;
}

// The surface the plan unrolls, for the scene to be drawn on directly.
scene::Surface surface_of(const TransformPlan& p, double inclination) {
  scene::Surface s;
  s.width = p.width;
  s.height = p.height;
  if (p.kind() == Transform::cylinder) {
    s.column = std::get<CylinderPlan>(p.projection).frame.cx - p.offx;
    s.row = std::get<CylinderPlan>(p.projection).frame.cy - p.offy;
    s.f = s.spacing = std::get<CylinderPlan>(p.projection).frame.f;
  } else {
    s.column = std::get<ConePlan>(p.projection).geo.hw;
    s.row = std::get<ConePlan>(p.projection).geo.hh;
    s.f = std::get<ConePlan>(p.projection).frame.f;
    s.spacing = s.f * std::get<ConePlan>(p.projection).geo.ca;
    s.inclination = inclination;
  }
  return s;
}

void print(const char* what, double incl, const patch_align::PairAlignment& al, double predicted) {
  std::printf("inclination %+5.1f %-22s: %4d patches, shift %9.4f (predicted %9.4f), vertical %+.4f, p95 %.4f\n",
              incl, what, al.patches, al.shift, predicted, al.vertical, al.p95);
}

// Under the sanitizers the run looks for memory errors and undefined
// behaviour, not for the figures, and every render is many times slower:
// the level pair and one inclined pair cover the code there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void expect_pair_joins(double incl) {
  const double f = 600.0 / std::tan(kViewAngle / 2.0 * kDeg);
  const std::optional<TransformPlan> plan =
      plan_transform(settings(incl), Box{0, 0, 1200, 800}, nullptr, Rendering::precise);
  ASSERT_TRUE(plan);
  Image a, b, ideal_a;
  {
    std::thread tb([&] { b = scene::render_image(camera(kYawB, incl), kTexture); });
    std::thread ti([&] { ideal_a = scene::render_surface(camera(0.0, incl), surface_of(*plan, incl), kTexture); });
    a = scene::render_image(camera(0.0, incl), kTexture);
    tb.join();
    ti.join();
  }
  // The column spacing is f cos a, f on the cylinder.
  const double predicted = kYawB * kDeg * f * std::cos(incl * kDeg);

  const Image pa = mapped(a, incl, Rendering::precise), pb = mapped(b, incl, Rendering::precise);
  const patch_align::PairAlignment precise = patch_align::align(pa, pb, predicted);
  print("precise pair", incl, precise, predicted);
  EXPECT_GT(precise.patches, 400);
  EXPECT_NEAR(precise.shift, predicted, 0.05);
  EXPECT_LE(precise.p95, 0.10);
  EXPECT_LT(std::fabs(precise.vertical), 0.05);

  // Not only relative: the mapped photo lies on the ideal surface where
  // the plan says, to a few hundredths of a pixel.
  const patch_align::PairAlignment placed = patch_align::align(pa, ideal_a, 0.0);
  print("precise vs ideal", incl, placed, 0.0);
  EXPECT_GT(placed.patches, 400);
  EXPECT_LT(std::fabs(placed.shift), 0.02);
  EXPECT_LT(std::fabs(placed.vertical), 0.02);
  EXPECT_LE(placed.p95, 0.10);

  const patch_align::PairAlignment classic =
      patch_align::align(mapped(a, incl, Rendering::classic), mapped(b, incl, Rendering::classic), predicted);
  print("classic pair", incl, classic, predicted);
  EXPECT_GT(classic.p95, 3.0 * precise.p95);

  if (incl == 0.0) {
    const Image ideal_b = scene::render_surface(camera(kYawB, incl), surface_of(*plan, incl), kTexture);
    const patch_align::PairAlignment floor = patch_align::align(ideal_a, ideal_b, predicted);
    print("ideal pair (the floor)", incl, floor, predicted);
    EXPECT_LT(floor.p95, 0.03);
  }
}

TEST(PreciseAlignment, LevelPairJoinsOnTheCylinder) { expect_pair_joins(0.0); }
TEST(PreciseAlignment, PairUp30JoinsOnTheCone) { expect_pair_joins(30.0); }

TEST(PreciseAlignment, PairUp15JoinsOnTheCone) {
  if (kSanitized) GTEST_SKIP() << "figures only in the optimised build";
  expect_pair_joins(15.0);
}
TEST(PreciseAlignment, PairDown15JoinsOnTheCone) {
  if (kSanitized) GTEST_SKIP() << "figures only in the optimised build";
  expect_pair_joins(-15.0);
}
TEST(PreciseAlignment, PairDown30JoinsOnTheCone) {
  if (kSanitized) GTEST_SKIP() << "figures only in the optimised build";
  expect_pair_joins(-30.0);
}

// Through a real lens, Canon's EF-S 18-55 mm at 18 mm on a 400D (the
// test's own model of lensfun's profile, test_lens.hpp), the level pair
// joins on the cylinder as the pinhole's does when the mapping undoes the
// lens.  Measured: p95 0.039 px (the pinhole pair's 0.075), the shift
// within 0.002 px of the prediction, on the ideal cylinder within 0.0004
// px; without the correction the barrel squeezes the two photos' overlap
// from opposite sides: p95 8.7 px, the shift 0.92 px short and the rows
// 0.18 px apart at the median.
TEST(PreciseAlignment, LevelPairThroughALensJoinsOnTheCylinder) {
  const std::optional<LensProfile> profile =
      find_lens_profile("Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 18.0);
  ASSERT_TRUE(profile.has_value());
  const test_lens::TestLens lens = test_lens::over(*profile, 1.622, 1200, 800);
  std::optional<TransformPlan> plan = plan_transform(settings(0.0), Box{0, 0, 1200, 800}, nullptr, Rendering::precise);
  ASSERT_TRUE(plan);
  const scene::ToPinhole through = [&](double x, double y, double* px, double* py) { lens.to_pinhole(x, y, px, py); };
  Image a, b;
  {
    std::thread tb([&] { b = scene::render_image_through(camera(kYawB, 0.0), through, kTexture); });
    a = scene::render_image_through(camera(0.0, 0.0), through, kTexture);
    tb.join();
  }
  const double f = 600.0 / std::tan(kViewAngle / 2.0 * kDeg);
  const double predicted = kYawB * kDeg * f;
  const auto mapped_with = [&](const Image& img, const TransformPlan& p) {
    Image out = img;
    carry_out(out, p, 4);
    return out;
  };

  const patch_align::PairAlignment kept = patch_align::align(mapped_with(a, *plan), mapped_with(b, *plan), predicted);
  print("lens kept", 0.0, kept, predicted);
  EXPECT_GT(kept.p95, 1.0);

  plan->lens = lens_distortion(*profile, 1.622, 1200, 800);
  ASSERT_TRUE(plan->lens);
  const Image pa = mapped_with(a, *plan);
  const patch_align::PairAlignment corrected = patch_align::align(pa, mapped_with(b, *plan), predicted);
  print("lens corrected", 0.0, corrected, predicted);
  EXPECT_GT(corrected.patches, 400);
  EXPECT_NEAR(corrected.shift, predicted, 0.05);
  EXPECT_LE(corrected.p95, 0.10);
  EXPECT_LT(std::fabs(corrected.vertical), 0.05);
  // And where the pinhole's photo lands: on the ideal cylinder.
  const patch_align::PairAlignment placed =
      patch_align::align(pa, scene::render_surface(camera(0.0, 0.0), surface_of(*plan, 0.0), kTexture), 0.0);
  print("lens vs ideal", 0.0, placed, 0.0);
  EXPECT_LT(std::fabs(placed.shift), 0.02);
  EXPECT_LT(std::fabs(placed.vertical), 0.02);
  EXPECT_LE(placed.p95, 0.10);
}

}  // namespace
}  // namespace lentavo
