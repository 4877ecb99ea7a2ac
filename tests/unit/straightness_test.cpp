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
#include "lentavo/perspective.hpp"
#include "scene.hpp"

namespace lentavo {
namespace {

struct Deviation {
  double max_px = 0.0;  // largest distance of a row's centroid from the line's column
  int rows = 0;         // rows measured
  std::vector<std::pair<int, double>> track;  // row, centroid
};

// Line strength per pixel: how far the picture with lines departs from the
// same picture without them.
std::vector<double> line_strength(const Image& with, const Image& without) {
  std::vector<double> d(static_cast<std::size_t>(with.width) * with.height, 0.0);
  for (int y = 0; y < with.height; ++y) {
    for (int x = 0; x < with.width; ++x) {
      const std::uint8_t* a = with.pixel(x, y);
      const std::uint8_t* b = without.pixel(x, y);
      // Resampled alpha can be 254 (truncation); only blank pixels are out.
      if (with.bpp == 4 && (a[3] == 0 || b[3] == 0)) continue;
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += std::abs(int(a[k]) - int(b[k]));
      d[static_cast<std::size_t>(y) * with.width + x] = s;
    }
  }
  return d;
}

// Follows one line from row y0, column x0, up and down: the sub-pixel
// centroid of the line's strength in a window around the previous row's
// centroid.
Deviation follow(const std::vector<double>& d, int width, int height, int y0, double x0) {
  constexpr int kHalf = 6;
  Deviation dev;
  for (int dir : {-1, 1}) {
    double x = x0;
    for (int y = dir < 0 ? y0 : y0 + 1; y >= 0 && y < height; y += dir) {
      const int c = static_cast<int>(std::lround(x));
      if (c - kHalf < 0 || c + kHalf >= width) break;
      const double* row = d.data() + static_cast<std::size_t>(y) * width;
      double sum = 0.0, moment = 0.0;
      for (int i = c - kHalf; i <= c + kHalf; ++i) {
        sum += row[i];
        moment += row[i] * (i + 0.5);
      }
      // Where the line barely differs from the ground behind it, the bytes'
      // rounding would dominate the centroid.
      if (sum < 300.0) continue;
      x = moment / sum;
      dev.track.emplace_back(y, x);
    }
  }
  // The line's column: the median of the row centroids.
  std::vector<double> xs;
  for (const auto& [y, cx] : dev.track) xs.push_back(cx);
  if (xs.empty()) return dev;
  std::nth_element(xs.begin(), xs.begin() + xs.size() / 2, xs.end());
  const double column = xs[xs.size() / 2];
  for (const auto& [y, cx] : dev.track) dev.max_px = std::max(dev.max_px, std::fabs(cx - column));
  dev.rows = static_cast<int>(dev.track.size());
  return dev;
}

// Source column where the vertical line at azimuth az crosses row y.
double line_column(const scene::Camera& cam, double az, double y) {
  double lo = 0.0, hi = cam.width;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2.0;
    double a = 0.0, e = 0.0;
    scene::unproject(cam, mid, y, &a, &e);
    (a < az ? lo : hi) = mid;
  }
  return (lo + hi) / 2.0;
}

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
