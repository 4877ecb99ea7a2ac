// After the precise perspective correction and the precise cone, world
// verticals are straight columns, vertical within 0.002 degrees, at the
// column the geometry predicts; on the cone the circles of constant
// elevation are straight rows as well.  Each line is followed row by row
// (line_measure.hpp) and fitted with a straight line by least squares.
// Measured: angles at most 0.0019 degrees (the perspective correction at
// -30, lines 20 degrees off the axis; the cone 0.0004), columns and rows
// within 0.02 px of the prediction.  Single rows stray up to 0.23 px from
// the fit: the centroid of a 2-pixel line drawn with hard edges depends on
// its sub-pixel phase and width, which change along the line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/transform.hpp"
#include "line_measure.hpp"
#include "scene.hpp"
#include "test_lens.hpp"

namespace lentavo {
namespace {

using line_measure::follow;
using line_measure::line_strength;
using line_measure::transposed;

constexpr double kDeg = kPi / 180.0;

struct Fit {
  int points = 0;
  double at_mid = 0.0;     // position at the middle of the track
  double angle_deg = 0.0;  // of the line against its axis
  double worst = 0.0;      // largest distance of a point from the fitted line
};

// Fits position = c + k (index - mid) over a track, skipping the points
// within 8 pixels of a transparent pixel along the other axis.
Fit fit(const std::vector<std::pair<int, double>>& track) {
  Fit r;
  if (track.size() < 3) return r;
  double si = 0, sp = 0;
  for (const auto& [i, p] : track) {
    si += i;
    sp += p;
  }
  const double n = static_cast<double>(track.size()), mi = si / n, mp = sp / n;
  double sii = 0, sip = 0;
  for (const auto& [i, p] : track) {
    sii += (i - mi) * (i - mi);
    sip += (i - mi) * (p - mp);
  }
  const double k = sip / sii;
  r.points = static_cast<int>(track.size());
  r.at_mid = mp;
  r.angle_deg = std::atan(k) / kDeg;
  for (const auto& [i, p] : track) r.worst = std::max(r.worst, std::fabs(p - (mp + k * (i - mi))));
  return r;
}

// Keeps the points whose window of +-8 pixels across the line is opaque:
// at the picture's curved edges a cut line pulls its centroid.
std::vector<std::pair<int, double>> opaque_points(const std::vector<std::pair<int, double>>& track, const Image& img,
                                                  bool rows) {
  std::vector<std::pair<int, double>> out;
  for (const auto& [i, p] : track) {
    const int c = static_cast<int>(std::floor(p));
    bool ok = true;
    for (int d = -8; d <= 8 && ok; ++d) {
      const int x = rows ? c + d : i, y = rows ? i : c + d;
      ok = x >= 0 && y >= 0 && x < img.width && y < img.height && img.pixel(x, y)[3] == 255;
    }
    if (ok) out.emplace_back(i, p);
  }
  return out;
}

struct Photos {
  Image lines, plain;
};

Photos render(double inclination, bool verticals, double roll = 0.0) {
  scene::Camera cam;
  cam.roll = roll;
  cam.width = 1200;
  cam.height = 800;
  cam.viewangle = 65.0;
  cam.inclination = inclination;
  const scene::Content lines{false, true, !verticals, verticals}, plain{false, false, false, false};
  Photos p;
  std::thread t([&] { p.plain = scene::render_image(cam, plain); });
  p.lines = scene::render_image(cam, lines);
  t.join();
  return p;
}

Photos mapped(const Photos& p, const TransformVals& v) {
  Photos out = p;
  const Box box{0, 0, p.lines.width, p.lines.height};
  EXPECT_EQ(apply_in_place(out.lines, v, box, Rendering::precise, 4), Refusal::none);
  EXPECT_EQ(apply_in_place(out.plain, v, box, Rendering::precise, 4), Refusal::none);
  return out;
}

TransformVals settings(double inclination, int perspective) {
  TransformVals v = kDefaultVals;
  v.viewangle = 65.0f;
  v.inclination = static_cast<float>(inclination);
  v.perspective = perspective;
  return v;
}

// Every vertical line at the given azimuths: followed from the middle row
// at its predicted column; straight, vertical, and there.
void expect_vertical_columns(const Photos& m, const std::vector<double>& azimuths, int start_row,
                             double (*column)(double), const char* what) {
  const std::vector<double> d = line_strength(m.lines, m.plain);
  for (double az : azimuths) {
    SCOPED_TRACE(az);
    const double predicted = column(az);
    const Fit f = fit(opaque_points(follow(d, m.lines.width, m.lines.height, start_row, predicted).track, m.plain, true));
    std::printf("%s: vertical at azimuth %+5.1f: %d rows, column %.4f (predicted %.4f), angle %+.5f deg, "
                "worst %.3f px\n",
                what, az, f.points, f.at_mid, predicted, f.angle_deg, f.worst);
    EXPECT_GT(f.points, m.lines.height / 2);
    EXPECT_LT(std::fabs(f.angle_deg), 0.002);
    EXPECT_LT(f.worst, 0.25);
    EXPECT_NEAR(f.at_mid, predicted, 0.03);
  }
}

struct Geometry {
  double f, ca, hw, hh, halfw, incl;
};
Geometry g;

TEST(PreciseStraightness, PerspectiveCorrectionMakesWorldVerticalsColumns) {
  for (double incl : {15.0, -30.0}) {
    SCOPED_TRACE(incl);
    const TransformVals v = settings(incl, 1);
    const std::optional<TransformPlan> plan = plan_transform(v, Box{0, 0, 1200, 800}, nullptr, Rendering::precise);
    ASSERT_TRUE(plan);
    const PerspectivePlan& pl = std::get<PerspectivePlan>(plan->projection);
    // The output is the vertical plane at f cos a: azimuth az at
    // halfw + f cos a tan(az).
    g = {pl.frame.f, pl.c, 0.0, 0.0, static_cast<double>(pl.halfw), incl};
    const Photos m = mapped(render(incl, true), v);
    expect_vertical_columns(m, {-20.0, -10.0, 0.0, 10.0, 20.0}, static_cast<int>(pl.T1),
                            [](double az) { return g.halfw + g.f * g.ca * std::tan(az * kDeg); }, "perspective");
  }
}

TEST(PreciseStraightness, ConeMakesVerticalsColumnsAndElevationsRows) {
  for (double incl : {15.0, 30.0, -30.0}) {
    SCOPED_TRACE(incl);
    const TransformVals v = settings(incl, 0);
    const std::optional<TransformPlan> plan = plan_transform(v, Box{0, 0, 1200, 800}, nullptr, Rendering::precise);
    ASSERT_TRUE(plan);
    const ConePlan& cp = std::get<ConePlan>(plan->projection);
    g = {cp.frame.f, cp.geo.ca, cp.geo.hw, cp.geo.hh, 0.0, incl};
    // Azimuth az at column hw + az f cos a.
    const Photos mv = mapped(render(incl, true), v);
    expect_vertical_columns(mv, {-20.0, -10.0, 0.0, 10.0, 20.0}, static_cast<int>(cp.geo.hh),
                            [](double az) { return g.hw + az * kDeg * g.f * g.ca; }, "cone");

    // Elevation e at row hh - f tan(e - a), the same in every column.
    const Photos mh = mapped(render(incl, false), v);
    const std::vector<double> d = transposed(line_strength(mh.lines, mh.plain), mh.lines.width, mh.lines.height);
    int lines = 0;
    for (double el = -80.0; el <= 80.0; el += 10.0) {
      if (std::fabs(el - incl) > 22.0) continue;
      SCOPED_TRACE(el);
      const double predicted = g.hh - g.f * std::tan((el - incl) * kDeg);
      const Fit f = fit(opaque_points(
          follow(d, mh.lines.height, mh.lines.width, static_cast<int>(g.hw), predicted).track, mh.plain, false));
      std::printf("cone: horizontal at elevation %+5.1f: %d columns, row %.4f (predicted %.4f), angle %+.5f deg, "
                  "worst %.3f px\n",
                  el, f.points, f.at_mid, predicted, f.angle_deg, f.worst);
      EXPECT_GT(f.points, mh.lines.width / 2);
      EXPECT_LT(std::fabs(f.angle_deg), 0.002);
      EXPECT_LT(f.worst, 0.25);
      // The haze changes fastest at the horizon, so there the line's
      // strength (picture minus plain picture) is lopsided across it and its
      // centroid reads 0.056 px off; elsewhere within 0.02 px.
      EXPECT_NEAR(f.at_mid, predicted, el == 0.0 ? 0.08 : 0.03);
      ++lines;
    }
    EXPECT_GE(lines, 4);
  }
}

// A rolled camera comes out level in the one resampling: the same
// verticals, at the columns the rolled plan's own axis predicts.  The rolls
// leave every measured line slanted in the photo: at -30 degrees a roll of
// -5 stands the line at azimuth -10 upright there (slope 0.0007), its
// hard edges then keep one sub-pixel phase down the whole line, and the
// measure reads their bias, 0.0037 degrees, instead of the mapping.  The
// measure's floor also grows with a line's slant in the photo: unrolled at
// -30 it reads 0.0019 at azimuth 20, rolled -3 there (slanting that line
// further) 0.0022, so the steep rolled case is taken at -25.
TEST(PreciseStraightness, RollFoldedInLeavesVerticalsColumns) {
  struct Case {
    Transform t;
    double incl, roll;
  };
  for (const Case& c : {Case{Transform::perspective, 15.0, 3.0}, Case{Transform::perspective, -25.0, -3.0},
                        Case{Transform::cone, 30.0, 4.0}, Case{Transform::cone, -15.0, -2.0}}) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.t) << " " << c.incl << " " << c.roll);
    const TransformVals v = settings(c.incl, c.t == Transform::perspective ? 1 : 0);
    const std::optional<TransformPlan> plan =
        plan_transform(c.t, v, Box{0, 0, 1200, 800}, nullptr, Rendering::precise, c.roll);
    ASSERT_TRUE(plan);
    Photos m = render(c.incl, true, c.roll);
    carry_out(m.lines, *plan, 4);
    carry_out(m.plain, *plan, 4);
    if (c.t == Transform::perspective) {
      const PerspectivePlan& pl = std::get<PerspectivePlan>(plan->projection);
      g = {pl.frame.f, pl.c, 0.0, 0.0, static_cast<double>(pl.halfw), c.incl};
      expect_vertical_columns(m, {-20.0, -10.0, 0.0, 10.0, 20.0}, static_cast<int>(pl.T1),
                              [](double az) { return g.halfw + g.f * g.ca * std::tan(az * kDeg); },
                              "rolled perspective");
    } else {
      const ConePlan& cp = std::get<ConePlan>(plan->projection);
      g = {cp.frame.f, cp.geo.ca, cp.geo.hw, cp.geo.hh, 0.0, c.incl};
      expect_vertical_columns(m, {-20.0, -10.0, 0.0, 10.0, 20.0}, static_cast<int>(cp.geo.hh),
                              [](double az) { return g.hw + az * kDeg * g.f * g.ca; }, "rolled cone");
    }
  }
}

// A real lens, Canon's EF-S 18-55 mm at 18 mm on a 400D (PTLens terms from
// lensfun's database), put over the pinhole photo by the test's own
// model (test_lens.hpp).
using test_lens::TestLens;

Photos render_through(double inclination, bool verticals, const TestLens& lens) {
  scene::Camera cam;
  cam.width = 1200;
  cam.height = 800;
  cam.viewangle = 65.0;
  cam.inclination = inclination;
  const scene::Content lines{false, true, !verticals, verticals}, plain{false, false, false, false};
  const scene::ToPinhole through = [&](double x, double y, double* px, double* py) { lens.to_pinhole(x, y, px, py); };
  Photos p;
  std::thread t([&] { p.plain = scene::render_image_through(cam, through, plain); });
  p.lines = scene::render_image_through(cam, through, lines);
  t.join();
  return p;
}

TEST(PreciseStraightness, ThroughALensProfileTheVerticalsAreColumnsAgain) {
  const std::optional<LensProfile> profile =
      find_lens_profile("Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 18.0);
  ASSERT_TRUE(profile.has_value());
  ASSERT_EQ(profile->model, DistortionModel::ptlens);
  const double camera_crop = 1.622;  // the 400D's in the database
  const TestLens lens = test_lens::over(*profile, camera_crop, 1200, 800);
  const std::optional<LensDistortion> d = lens_distortion(*profile, camera_crop, 1200, 800);
  ASSERT_TRUE(d.has_value());
  for (double incl : {15.0, -30.0}) {
    SCOPED_TRACE(incl);
    const TransformVals v = settings(incl, 1);
    std::optional<TransformPlan> plan = plan_transform(v, Box{0, 0, 1200, 800}, nullptr, Rendering::precise);
    ASSERT_TRUE(plan);
    const PerspectivePlan& pl = std::get<PerspectivePlan>(plan->projection);
    g = {pl.frame.f, pl.c, 0.0, 0.0, static_cast<double>(pl.halfw), incl};
    const Photos photo = render_through(incl, true, lens);
    const auto column = [](double az) { return g.halfw + g.f * g.ca * std::tan(az * kDeg); };

    // Uncorrected, the barrel bows the lines away from the centre.
    Photos pinhole = photo;
    carry_out(pinhole.lines, *plan, 4);
    carry_out(pinhole.plain, *plan, 4);
    const std::vector<double> dp = line_strength(pinhole.lines, pinhole.plain);
    const Fit bowed = fit(opaque_points(
        follow(dp, pinhole.lines.width, pinhole.lines.height, static_cast<int>(pl.T1), column(20.0)).track,
        pinhole.plain, true));
    std::printf("perspective %+.0f without the lens's correction: azimuth 20 bows %.3f px from straight, "
                "angle %+.5f deg\n",
                incl, bowed.worst, bowed.angle_deg);
    EXPECT_GT(bowed.worst, 1.0);

    plan->lens = d;
    Photos m = photo;
    carry_out(m.lines, *plan, 4);
    carry_out(m.plain, *plan, 4);
    expect_vertical_columns(m, {-20.0, -10.0, 0.0, 10.0, 20.0}, static_cast<int>(pl.T1), column,
                            "perspective through the lens");
  }
}

}  // namespace
}  // namespace lentavo
