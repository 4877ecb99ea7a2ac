// The perspective correction exists to make world verticals vertical: on a
// rendered scene with known lines, each line must lie on one column after
// the correction, and visibly does not before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/keystone.hpp"
#include "line_measure.hpp"
#include "scene.hpp"

namespace lentavo {
namespace {

using line_measure::Deviation;
using line_measure::follow;
using line_measure::line_column;
using line_measure::line_strength;

TEST(PerspectiveStraightness, WorldVerticalsBecomeColumns) {
  scene::Camera cam;
  cam.width = 1200;
  cam.height = 800;
  cam.viewangle = 65.0;
  cam.inclination = 15.0;
  // Vertical lines only, on the plain sky and ground.
  const scene::Content lines{false, true, false}, plain{false, false, false};
  const Image photo = scene::render_image(cam, lines);
  const Image bare = scene::render_image(cam, plain);

  TransformVals v = kDefaultVals;
  v.viewangle = 65.0f;
  v.inclination = 15.0f;
  v.perspective = 1;
  const Box box{0, 0, cam.width, cam.height};
  const std::optional<PerspectivePlan> plan = plan_perspective(v, box, nullptr);
  ASSERT_TRUE(plan);
  Image fixed = photo, fixed_bare = bare;
  ASSERT_EQ(apply_in_place(fixed, v, box), Refusal::none);
  ASSERT_EQ(apply_in_place(fixed_bare, v, box), Refusal::none);

  const std::vector<double> before = line_strength(photo, bare);
  const std::vector<double> after = line_strength(fixed, fixed_bare);
  // Output row trunc(T1) shows source row cy at scale 1 about the centre.
  const int r0 = static_cast<int>(plan->T1);
  const double cy = plan->frame.cy;

  double worst_after = 0.0, least_before = 1e9;
  for (double az : {-20.0, -10.0, 0.0, 10.0, 20.0}) {
    const double xs = line_column(cam, az, cy);
    const Deviation b = follow(before, photo.width, photo.height, static_cast<int>(cy), xs);
    const Deviation a = follow(after, fixed.width, fixed.height, r0, plan->halfw + (xs - plan->frame.cx));
    std::printf("azimuth %+5.1f: before %6.2f px over %d rows, after %5.3f px over %d rows\n", az,
                b.max_px, b.rows, a.max_px, a.rows);
    EXPECT_GT(a.rows, fixed.height * 3 / 4) << az;
    worst_after = std::max(worst_after, a.max_px);
    if (az != 0.0) least_before = std::min(least_before, b.max_px);
  }
  // Measured on this scene: at most 0.28 px over all 839 rows after the
  // correction (the rows' tenths and truncations); before it, the lines at
  // +-10 and +-20 degrees drift by 18 and 38 px.
  EXPECT_LT(worst_after, 0.4);
  EXPECT_GT(least_before, 5.0);
}

}  // namespace
}  // namespace lentavo
