// The conical mapping exists so that photos of one row, taken from one spot
// with an inclined camera at different yaws, join by a pure horizontal
// shift.  On rendered photos with known lines: the world verticals and the
// circles of constant elevation of two mapped photos must meet after the
// best shift, and visibly do not in the unmapped pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lentavo/cone.hpp"
#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"
#include "line_measure.hpp"
#include "scene.hpp"

namespace lentavo {
namespace {

using line_measure::follow;
using line_measure::line_column;
using line_measure::line_strength;
using line_measure::transposed;

constexpr double kInclination = 15.0;
constexpr double kYawB = 20.0;
constexpr double kViewAngle = 65.0;

// One photo: its vertical lines alone, its horizontal lines alone, and the
// plain background, so each family's strength can be isolated.
struct Photo {
  Image verticals, horizontals, plain;
};

Photo render_photo(double yaw) {
  scene::Camera cam;
  cam.width = 1200;
  cam.height = 800;
  cam.viewangle = kViewAngle;
  cam.inclination = kInclination;
  cam.yaw = yaw;
  scene::Content v{false, true, false, true}, h{false, true, true, false}, plain{false, false, false};
  return Photo{scene::render_image(cam, v), scene::render_image(cam, h), scene::render_image(cam, plain)};
}

// A line's position along one axis, indexed by the other (row -> x for a
// vertical line, column -> y for a horizontal one).
using Track = std::map<int, double>;

bool opaque(const Image& img, int x, int y) {
  return img.bpp != 4 || img.pixel(x, y)[3] != 0;
}

// Follows a vertical line from (x0, y0) and keeps the rows whose centroid
// window lies wholly on non-blank pixels: at the mapped picture's curved
// edges a cut line would pull the centroid.
Track vertical_track(const std::vector<double>& d, const Image& alpha, int y0, double x0) {
  Track t;
  for (const auto& [y, x] : follow(d, alpha.width, alpha.height, y0, x0).track) {
    const int c = static_cast<int>(std::lround(x));
    bool ok = true;
    for (int i = c - 7; i <= c + 7 && ok; ++i) ok = i >= 0 && i < alpha.width && opaque(alpha, i, y);
    if (ok) t[y] = x;
  }
  return t;
}

// The same for a horizontal line, followed column by column from (x0, y0).
Track horizontal_track(const std::vector<double>& dt, const Image& alpha, int x0, double y0) {
  Track t;
  for (const auto& [x, y] : follow(dt, alpha.height, alpha.width, x0, y0).track) {
    const int r = static_cast<int>(std::lround(y));
    bool ok = true;
    for (int i = r - 7; i <= r + 7 && ok; ++i) ok = i >= 0 && i < alpha.height && opaque(alpha, x, i);
    if (ok) t[x] = y;
  }
  return t;
}

// Where a pair's lines are expected to start: for each vertical line its
// column at a starting row, for each horizontal line its row at a starting
// column, in A and in B.
struct Start {
  int row_a, row_b;
  std::vector<double> x_a, x_b;  // per vertical line
  int col_a, col_b;
  std::vector<double> y_a, y_b;  // per horizontal line
  int horizon_row;               // row that shows elevation 0 in both
};

struct Alignment {
  double shift = 0.0;          // best pure horizontal shift: median of xA - xB
  double horizon_shift = 0.0;  // the same over the rows about the horizon alone
  double horizontal = 0.0;     // max |xA - xB - shift| on the vertical lines
  int rows = 0;                // (line, row) pairs measured in both
  double vertical = 0.0;       // max |yA(x) - yB(x - shift)| on the horizontal lines
  int columns = 0;             // (line, column) pairs measured in both
};

// Vertical lines at these azimuths and horizontal lines at these elevations
// are seen in both photos.
const std::vector<double> kAzimuths{-10.0, 0.0, 10.0, 20.0, 30.0};
const std::vector<double> kElevations{0.0, 10.0, 20.0, 30.0};

Alignment measure(const Photo& a, const Photo& b, const Start& s) {
  Alignment r;
  const int w = a.plain.width, h = a.plain.height;
  const std::vector<double> va = line_strength(a.verticals, a.plain);
  const std::vector<double> vb = line_strength(b.verticals, b.plain);
  const std::vector<double> ha = transposed(line_strength(a.horizontals, a.plain), w, h);
  const std::vector<double> hb = transposed(line_strength(b.horizontals, b.plain), w, h);

  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  std::vector<double> diffs, horizon;
  for (std::size_t i = 0; i < kAzimuths.size(); ++i) {
    const Track ta = vertical_track(va, a.plain, s.row_a, s.x_a[i]);
    const Track tb = vertical_track(vb, b.plain, s.row_b, s.x_b[i]);
    for (const auto& [y, xa] : ta) {
      const auto it = tb.find(y);
      if (it == tb.end()) continue;
      diffs.push_back(xa - it->second);
      if (std::abs(y - s.horizon_row) <= 2) horizon.push_back(xa - it->second);
    }
  }
  if (diffs.empty()) return r;
  r.shift = median(diffs);
  r.horizon_shift = median(horizon);
  for (double d : diffs) r.horizontal = std::max(r.horizontal, std::fabs(d - r.shift));
  r.rows = static_cast<int>(diffs.size());

  for (std::size_t i = 0; i < kElevations.size(); ++i) {
    const Track ta = horizontal_track(ha, a.plain, s.col_a, s.y_a[i]);
    const Track tb = horizontal_track(hb, b.plain, s.col_b, s.y_b[i]);
    for (const auto& [x, ya] : ta) {
      // Column x's centre x + 0.5 lies at x + 0.5 - shift in B: between B's
      // columns floor(x - shift) and the next, interpolated linearly.
      const double t = x - r.shift;
      const int c0 = static_cast<int>(std::floor(t));
      const auto i0 = tb.find(c0), i1 = tb.find(c0 + 1);
      if (i0 == tb.end() || i1 == tb.end()) continue;
      const double yb = i0->second + (t - c0) * (i1->second - i0->second);
      r.vertical = std::max(r.vertical, std::fabs(ya - yb));
      ++r.columns;
    }
  }
  return r;
}

Image mapped(const Image& img, const TransformVals& v) {
  Image out = img;
  EXPECT_EQ(apply_in_place(out, v, Box{0, 0, img.width, img.height}), Refusal::none);
  return out;
}

Photo mapped(const Photo& p, const TransformVals& v) {
  return Photo{mapped(p.verticals, v), mapped(p.horizontals, v), mapped(p.plain, v)};
}

TEST(ConeAlignment, RowOfInclinedPhotosJoinsByHorizontalShift) {
  scene::Camera cam_a, cam_b;
  cam_a.inclination = cam_b.inclination = kInclination;
  cam_a.viewangle = cam_b.viewangle = kViewAngle;
  cam_b.yaw = kYawB;
  const Photo a = render_photo(0.0), b = render_photo(kYawB);

  // Unmapped: start on the middle row and, for horizontal lines, at azimuth
  // 10, which both photos see.
  Start raw;
  raw.row_a = raw.row_b = cam_a.height / 2;
  for (double az : kAzimuths) {
    raw.x_a.push_back(line_column(cam_a, az, raw.row_a + 0.5));
    raw.x_b.push_back(line_column(cam_b, az, raw.row_b + 0.5));
  }
  {
    double xa = 0, ya = 0, xb = 0, yb = 0;
    ASSERT_TRUE(scene::project(cam_a, 10.0, 15.0, &xa, &ya));
    ASSERT_TRUE(scene::project(cam_b, 10.0, 15.0, &xb, &yb));
    raw.col_a = static_cast<int>(xa);
    raw.col_b = static_cast<int>(xb);
    for (double el : kElevations) {
      ASSERT_TRUE(scene::project(cam_a, 10.0, el, &xa, &ya));
      ASSERT_TRUE(scene::project(cam_b, 10.0, el, &xb, &yb));
      raw.y_a.push_back(ya);
      raw.y_b.push_back(yb);
    }
    // The horizon is a great circle: one straight row in both photos.
    ASSERT_TRUE(scene::project(cam_a, 0.0, 0.0, &xa, &ya));
    raw.horizon_row = static_cast<int>(ya);
  }

  TransformVals v = kDefaultVals;
  v.viewangle = static_cast<float>(kViewAngle);
  v.inclination = static_cast<float>(kInclination);
  v.perspective = 0;
  v.stickincl = 0;
  const std::optional<ConePlan> plan = plan_cone(v, Box{0, 0, cam_a.width, cam_a.height}, nullptr);
  ASSERT_TRUE(plan);
  // The mapped photos are computed side by side, one thread per photo.
  Photo ma, mb;
  {
    std::thread t([&] { mb = mapped(b, v); });
    ma = mapped(a, v);
    t.join();
  }
  ASSERT_EQ(ma.plain.width, plan->width());
  ASSERT_EQ(ma.plain.height, plan->height());

  // Mapped: azimuth psi relative to the optical axis sits on column boundary
  // hw + psi f cos a; elevation e on row boundary hh - f tan(e - a), the same
  // in every column.
  const double f = plan->frame.f, ca = plan->geo.ca, hw = plan->geo.hw, hh = plan->geo.hh;
  const double deg = kPi / 180.0;
  Start cone;
  cone.row_a = cone.row_b = static_cast<int>(hh);
  for (double az : kAzimuths) {
    cone.x_a.push_back(hw + az * deg * f * ca);
    cone.x_b.push_back(hw + (az - kYawB) * deg * f * ca);
  }
  cone.col_a = static_cast<int>(hw + 10.0 * deg * f * ca);
  cone.col_b = static_cast<int>(hw + (10.0 - kYawB) * deg * f * ca);
  for (double el : kElevations) {
    const double y = hh - f * std::tan((el - kInclination) * deg);
    cone.y_a.push_back(y);
    cone.y_b.push_back(y);
  }
  cone.horizon_row = static_cast<int>(hh + f * std::tan(kInclination * deg));

  const Alignment before = measure(a, b, raw);
  const Alignment after = measure(ma, mb, cone);
  const double expected = kYawB * deg * (600.0 / std::tan(32.5 * deg)) * std::cos(kInclination * deg);
  std::printf("mapped photos %d x %d; expected shift 20 deg * f cos 15 = %.2f px\n", plan->width(),
              plan->height(), expected);
  for (const auto& [name, m] : {std::pair{"unmapped", before}, std::pair{"mapped", after}})
    std::printf(
        "%-8s: shift %7.2f px (%7.2f on the horizon); horizontal residual %6.3f px over %d rows; "
        "vertical residual %6.3f px over %d columns\n",
        name, m.shift, m.horizon_shift, m.horizontal, m.rows, m.vertical, m.columns);

  // Each pair measures its five verticals on at least 3/4 of the rows and
  // its four horizontals on 3/4 of the columns its shift leaves in both.
  auto measured_enough = [](const Alignment& m, const Image& img) {
    EXPECT_GT(m.rows, 5 * img.height * 3 / 4);
    EXPECT_GT(m.columns, 4 * (img.width - m.shift) * 3 / 4);
  };
  measured_enough(before, a.plain);
  measured_enough(after, ma.plain);

  // Why the mapped residuals are not ~0: eta is the exact projection, but
  // xi is not off the centre line.  Where the exact xi of azimuth psi and
  // elevation e is f sin psi cos e / (sin e sin a + cos psi cos e cos a),
  // the mapping's is f tan psi cos e / cos(e - a): too large by about 1.3 %
  // at the outer columns of the middle row, 4 % at the top corners, -0.6 %
  // at the bottom ones, and exact on the horizon.  So content moves toward
  // the centre by an amount that grows with psi and e, differently in the
  // two photos, and the sampled circles of constant elevation bend.  An
  // exact camera followed through the mapping's xi and eta predicts, over
  // about these rows and columns, a shift of 316.52 px, a horizontal
  // residual of 7.33 px (the lines 30 degrees from one photo's axis, near
  // its top) and a vertical one of 4.21 px (the circle at elevation 30).
  // Measured: 316.64, 7.59 and 4.31 px; the unmapped pair 64.9 and 81.4 px
  // with its own best shift of 341.5 px.
  EXPECT_NEAR(after.shift, expected, 1.0);
  // On the horizon xi is exact, and so is the shift.
  EXPECT_NEAR(after.horizon_shift, expected, 0.3);
  EXPECT_LT(after.horizontal, 8.5);
  EXPECT_LT(after.vertical, 5.0);
  EXPECT_GT(before.horizontal, 3.0 * after.horizontal);
  EXPECT_GT(before.vertical, 3.0 * after.vertical);
}

}  // namespace
}  // namespace lentavo
