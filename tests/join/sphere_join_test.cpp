// Rendered sets of several rows joined on the sphere: the rows found, each
// row's inclination, every photo's place against the geometry, the seams
// after one resampling, a full circle's closure, a zenith photo placed by its
// overlaps with the row below it, a zenith's or a nadir's photo without
// verticals found by its overlaps and refined, and the photo that overlaps
// nothing named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lentavo/numeric.hpp"
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include "lentavo/lens.hpp"
#include "lentavo/roll.hpp"
#include "lentavo/sphere_join.hpp"

#include "degrade.hpp"
#include "join_support.hpp"
#include "patch_align.hpp"
#include "scene.hpp"
#include "test_lens.hpp"

namespace lentavo {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Row {
  double inclination;
  int photos;
  double step, first_yaw;
  double roll = 0.0;  // the row's photos' own, beyond a small one each
};

struct SetCase {
  const char* name;
  std::vector<Row> rows;
  double viewangle;
  int width, height;
  double noise;
  int jpeg;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

struct Shot {
  double yaw, inclination, roll;
  int row;
};

// Each photo's camera, row after row; a small roll of its own.
std::vector<Shot> shots(const SetCase& c) {
  std::vector<Shot> out;
  for (std::size_t r = 0; r < c.rows.size(); ++r)
    for (int k = 0; k < c.rows[r].photos; ++k) {
      const double roll = c.rows[r].roll + 0.6 * std::sin(1.9 * static_cast<double>(out.size()) + 0.3);
      out.push_back({c.rows[r].first_yaw + k * c.rows[r].step, c.rows[r].inclination, roll, static_cast<int>(r)});
    }
  return out;
}

Image render(const SetCase& c, const Shot& s, std::size_t k, const scene::Content& content = {}, bool clean = false) {
  scene::Camera cam;
  cam.width = c.width;
  cam.height = c.height;
  cam.viewangle = c.viewangle;
  cam.yaw = s.yaw;
  cam.inclination = s.inclination;
  cam.roll = s.roll;
  cam.supersample = 2;
  Image img = scene::render_image(cam, content);
  if (clean) return img;
  if (c.noise > 0.0) img = degrade::add_noise(std::move(img), c.noise, k + 1);
  if (c.jpeg > 0) img = degrade::through_jpeg(img, c.jpeg);
  return img;
}

std::vector<Image> render_all(const SetCase& c, const scene::Content& content = {}, bool clean = false) {
  const std::vector<Shot> s = shots(c);
  std::vector<Image> out(s.size());
  std::vector<std::thread> t;
  for (std::size_t k = 0; k < s.size(); ++k) t.emplace_back([&, k] { out[k] = render(c, s[k], k, content, clean); });
  for (std::thread& th : t) th.join();
  return out;
}

// Two and three rows, in any order of the photos but the rows' own.
const SetCase kSets[] = {
    {"two rows -15 and 25", {{-15, 4, 30, 0}, {25, 4, 35, 12}}, 70, 480, 360, 3, 80},
    {"three rows -40, 2 and 45", {{-40, 4, 25, -10}, {2, 3, 35, 5}, {45, 3, 40, -20}}, 75, 480, 360, 3, 80},
    {"two rows 20 and 60", {{20, 3, 30, 0}, {60, 3, 40, 10}}, 65, 480, 360, 3, 80},
};

class Sets : public ::testing::TestWithParam<SetCase> {};

// The join's settings where everything comes from the photos.
SphereJoinSettings from_the_photos(const SetCase& c) {
  SphereJoinSettings s;
  s.viewangle = c.viewangle;
  s.threads = 4;
  return s;
}

// The join's settings with each row, its inclination and every roll given
// as the set was rendered.
SphereJoinSettings at_the_truth(const SetCase& c) {
  SphereJoinSettings s = from_the_photos(c);
  s.auto_inclination = false;
  for (const Row& r : c.rows) {
    s.rows.push_back(r.photos);
    s.inclinations.push_back(r.inclination);
  }
  for (const Shot& h : shots(c)) s.rolls.push_back(h.roll);
  return s;
}

std::vector<double> seam_residuals(const SetCase& c, const SphereJoin& j, const SphereJoinSettings& s);

// The rows and their inclinations from the photos alone.
TEST_P(Sets, RowsFoundAndEachRowsInclinationEstimated) {
  if (kSanitized) GTEST_SKIP() << "minutes under the sanitizers: the optimised build runs it";
  const SetCase& c = GetParam();
  const std::vector<Image> photos = render_all(c);
  const SphereJoinSettings s = from_the_photos(c);
  const SphereJoin j = join_sphere(pointers(photos), names_of(photos.size()), s);
  ASSERT_EQ(j.status, JoinStatus::ok) << j.message;
  ASSERT_EQ(j.rows.size(), c.rows.size());
  const std::vector<Shot> sh = shots(c);
  for (std::size_t r = 0; r < c.rows.size(); ++r) {
    const SphereRow& row = j.rows[r];
    std::printf("row %zu: inclination %.4f (truth %.1f, uncertainty %.4f), %zu photos\n", r, row.inclination,
                c.rows[r].inclination, row.estimate ? row.estimate->uncertainty : 0.0, row.photos.size());
    EXPECT_NEAR(row.inclination, c.rows[r].inclination, 0.02);
    std::vector<int> expected, found = row.photos;
    for (std::size_t k = 0; k < sh.size(); ++k)
      if (sh[k].row == static_cast<int>(r)) expected.push_back(static_cast<int>(k));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
  }
  // The rolls from the rows' joint fits, refined by the overlaps (a level
  // row's verticals alone tell its rolls to a tenth of a degree), and the
  // seams after one resampling at what was estimated.
  double roll_error = 0.0;
  for (std::size_t k = 0; k < sh.size(); ++k) roll_error = std::max(roll_error, std::fabs(j.roll[k] - sh[k].roll));
  const std::vector<double> res = seam_residuals(c, j, s);
  std::printf("rolls within %.4f degree; seams from the estimates: %zu patches, p95 %.4f px\n", roll_error,
              res.size(), patch_align::percentile(res, 0.95));
  EXPECT_LT(roll_error, 0.03);
  EXPECT_GT(res.size(), 200u);
  EXPECT_LE(patch_align::percentile(res, 0.95), 0.10);
  // Each vertical step as the inclinations give it, within what their
  // errors allow.
  for (const RowStep& st : j.steps) {
    std::printf("step %d -> %d: %.3f measured, %.3f from the inclinations (%d overlaps)\n", st.lower, st.upper,
                st.measured, st.predicted, st.overlaps);
    EXPECT_NEAR(st.measured, st.predicted, 0.04 * kPi / 180.0 * j.f + 0.05);
  }
  EXPECT_GE(j.steps.size(), c.rows.size() - 1);
}

// Residual displacements of the placed photos' clean texture, patch by
// patch over every overlap at the placement's whole-pixel offsets; the
// scene's haze kinks at the horizon, sampled at each row's own phase, so
// patches within 3.5 degrees of it are left out between rows.
std::vector<double> seam_residuals(const SetCase& c, const SphereJoin& j, const SphereJoinSettings& s) {
  const std::vector<Image> texture = render_all(c, scene::Content{true, false, false, false}, true);
  std::vector<patch_align::Grey> grey;
  for (std::size_t q = 0; q < j.placed.photos.size(); ++q) {
    const PlacedPhoto& p = j.placed.photos[q];
    const int k = j.placed_photo[q];
    const SphereRow& row = j.rows[static_cast<std::size_t>(j.row_of[static_cast<std::size_t>(k)])];
    const std::optional<Image> m =
        map_onto_sphere(texture[static_cast<std::size_t>(k)], s.viewangle, row.inclination,
                        j.roll[static_cast<std::size_t>(k)], row.left, row.top, row.width, row.height,
                        OutputShift{p.shift_x, p.shift_y}, 4, nullptr);
    EXPECT_TRUE(m.has_value());
    grey.push_back(patch_align::grey(*m));
  }
  std::vector<double> res;
  for (const SphereOverlap& o : j.overlaps) {
    // The two placed pictures (or copies past the circle) the overlap is
    // between.
    int qa = -1, qb = -1;
    double best = INFINITY;
    for (std::size_t a = 0; a < j.placed.photos.size(); ++a)
      for (std::size_t b = 0; b < j.placed.photos.size(); ++b) {
        if (j.placed_photo[a] != o.a || j.placed_photo[b] != o.b) continue;
        const double d = std::fabs(j.placed.photos[b].x - j.placed.photos[a].x - o.dx);
        if (d < best) {
          best = d;
          qa = static_cast<int>(a);
          qb = static_cast<int>(b);
        }
      }
    const PlacedPhoto &pa = j.placed.photos[static_cast<std::size_t>(qa)], &pb = j.placed.photos[static_cast<std::size_t>(qb)];
    const patch_align::Grey &a = grey[static_cast<std::size_t>(qa)], &b = grey[static_cast<std::size_t>(qb)];
    const int ox = pb.x - pa.x, oy = pb.y - pa.y;
    for (int y = 18; y < a.height - 18; y += 16)
      for (int x = 18; x < a.width - 18; x += 16) {
        const double el = (kPi / 2.0 - (j.top + pa.y + y + 0.5) / j.f) * 180.0 / kPi;
        if (o.between_rows && std::fabs(el) < 3.5) continue;
        const patch_align::Match m = patch_align::match(a, b, x, y, 16, -ox, -oy);
        if (!m.found || m.texture < 1.0) continue;
        res.push_back(std::hypot(m.dx + ox, m.dy + oy));
      }
  }
  return res;
}

// At the true inclinations: every placement against the yaws, and the
// seams after one resampling.
TEST_P(Sets, PlacedWithinFiveHundredthsOfAPixelAndSeamsFit) {
  if (kSanitized) GTEST_SKIP() << "figures only in the optimised build";
  const SetCase& c = GetParam();
  const std::vector<Image> photos = render_all(c);
  const std::vector<Shot> sh = shots(c);
  const SphereJoinSettings s = at_the_truth(c);
  const SphereJoin j = join_sphere(pointers(photos), names_of(photos.size()), s);
  ASSERT_EQ(j.status, JoinStatus::ok) << j.message;
  const double f = j.f;
  for (std::size_t k = 0; k < sh.size(); ++k) {
    const SphereRow& row = j.rows[static_cast<std::size_t>(j.row_of[k])];
    const double truth = (sh[k].yaw - sh[0].yaw) * kPi / 180.0 * f;
    std::printf("photo %zu: x %.4f (truth %.4f), y %+.4f\n", k, j.x[k] - row.left, truth, j.y[k] - row.top);
    EXPECT_NEAR(j.x[k] - row.left, truth, 0.05) << k;
    EXPECT_NEAR(j.y[k] - row.top, 0.0, 0.05) << k;
  }
  double worst = 0.0;
  for (const SphereOverlap& o : j.overlaps) worst = std::max(worst, std::hypot(o.residual_x, o.residual_y));
  const std::vector<double> res = seam_residuals(c, j, s);
  std::printf("%zu overlaps, largest residual %.4f px; seams: %zu patches, p95 %.4f px\n", j.overlaps.size(), worst,
              res.size(), patch_align::percentile(res, 0.95));
  EXPECT_GT(res.size(), 200u);
  EXPECT_LE(patch_align::percentile(res, 0.95), 0.10);
}

INSTANTIATE_TEST_SUITE_P(SphereJoin, Sets, ::testing::ValuesIn(kSets));

}  // namespace
}  // namespace lentavo

namespace lentavo {
namespace {

// Two rows of nine photos each go round: each row's shifts, measured from
// neighbour to neighbour, sum to the circumference within a tenth of a
// pixel, the placement keeps to the yaws all the way round, and the
// blended circle has no gap at its seam.
TEST(SphereJoin, AFullCircleCloses) {
  if (kSanitized) GTEST_SKIP() << "figures only in the optimised build";
  const SetCase c{"full circle", {{-10, 9, 40, 0}, {30, 9, 40, 20}}, 65, 400, 300, 3, 80};
  const std::vector<Image> photos = render_all(c);
  const std::vector<Shot> sh = shots(c);
  const SphereJoinSettings s = at_the_truth(c);
  const SphereJoin j = join_sphere(pointers(photos), names_of(photos.size()), s);
  ASSERT_EQ(j.status, JoinStatus::ok) << j.message;
  EXPECT_TRUE(j.full);
  for (const SphereRow& row : j.rows) {
    std::printf("row %.0f: closure %+.4f px of %.2f\n", row.inclination, row.closure, j.circumference);
    EXPECT_TRUE(row.closed);
    EXPECT_LE(std::fabs(row.closure), 0.1);
  }
  for (std::size_t k = 0; k < sh.size(); ++k) {
    const SphereRow& row = j.rows[static_cast<std::size_t>(j.row_of[k])];
    const double truth = (sh[k].yaw - sh[0].yaw) * kPi / 180.0 * j.f;
    const double x = j.x[k] - row.left - truth;
    EXPECT_NEAR(x - std::round(x / j.circumference) * j.circumference, 0.0, 0.05) << k;
    EXPECT_NEAR(j.y[k] - row.top, 0.0, 0.05) << k;
  }
  const Image out = blend_sphere(j, BlendSettings{});
  ASSERT_EQ(out.width, j.full_width);
  ASSERT_EQ(out.height, j.height);
  // The rows of the horizon's neighbourhood, seen by both rows' photos,
  // are opaque in every column.
  const int horizon = trunc_to_int(std::floor(kPi / 2.0 * j.f)) - j.top;
  int gaps = 0;
  for (int y = horizon - 20; y <= horizon + 20; ++y)
    for (int x = 0; x < out.width; ++x) gaps += out.pixel(x, y)[3] != 255;
  EXPECT_EQ(gaps, 0);
  // Across the seam at column 0 the picture changes as little as between
  // any two neighbouring columns.
  double seam = 0.0, typical = 0.0;
  for (int y = horizon - 20; y <= horizon + 20; ++y) {
    seam += std::abs(out.pixel(0, y)[1] - out.pixel(out.width - 1, y)[1]);
    typical += std::abs(out.pixel(out.width / 2, y)[1] - out.pixel(out.width / 2 - 1, y)[1]);
  }
  std::printf("seam at 360 degrees: %.1f, between neighbouring columns elsewhere %.1f\n", seam, typical);
  EXPECT_LT(seam, 3.0 * typical + 41.0 * 4.0);
}

// Two rows and a zenith photo, whose yaw puts its window's seam across the
// upper row's first photo: the zenith placed by its overlaps with that row
// as every photo is, its seams as close, and the blend reaches the pole.
TEST(SphereJoin, AZenithPhotoIsPlacedByTheRowBelowIt) {
  if (kSanitized) GTEST_SKIP() << "figures only in the optimised build";
  const SetCase c{"zenith", {{20, 3, 30, 0}, {60, 3, 40, 10}, {90, 1, 0, 200}}, 65, 480, 360, 3, 80};
  const std::vector<Image> photos = render_all(c);
  const std::vector<Shot> sh = shots(c);
  const SphereJoinSettings s = at_the_truth(c);
  const SphereJoin j = join_sphere(pointers(photos), names_of(photos.size()), s);
  ASSERT_EQ(j.status, JoinStatus::ok) << j.message;
  EXPECT_TRUE(j.full);
  for (std::size_t k = 0; k < sh.size(); ++k) {
    const SphereRow& row = j.rows[static_cast<std::size_t>(j.row_of[k])];
    const double truth = (sh[k].yaw - sh[0].yaw) * kPi / 180.0 * j.f;
    const double x = j.x[k] - row.left - truth;
    std::printf("photo %zu: x off by %+.4f, y %+.4f\n", k, x - std::round(x / j.circumference) * j.circumference,
                j.y[k] - row.top);
    EXPECT_NEAR(x - std::round(x / j.circumference) * j.circumference, 0.0, 0.05) << k;
    EXPECT_NEAR(j.y[k] - row.top, 0.0, 0.05) << k;
  }
  // The zenith's overlaps, each with its residual.
  int zenith = 0;
  for (const SphereOverlap& o : j.overlaps)
    if (o.a == 6 || o.b == 6) {
      ++zenith;
      EXPECT_TRUE(o.between_rows);
      EXPECT_LT(std::hypot(o.residual_x, o.residual_y), 0.05) << o.a << " " << o.b;
    }
  EXPECT_GE(zenith, 2);
  const std::vector<double> res = seam_residuals(c, j, s);
  std::printf("%d overlaps of the zenith; seams: %zu patches, p95 %.4f px\n", zenith, res.size(),
              patch_align::percentile(res, 0.95));
  EXPECT_GT(res.size(), 200u);
  EXPECT_LE(patch_align::percentile(res, 0.95), 0.10);
  const Image out = blend_sphere(j, BlendSettings{});
  ASSERT_EQ(out.width, j.full_width);
  ASSERT_EQ(j.top, 0);
  // The rows next to the pole are opaque all round, and so are the
  // elevations the rows share with each other and with the zenith, across
  // the yaws all three cover.
  int gaps = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < out.width; ++x) gaps += out.pixel(x, y)[3] != 255;
  for (const double el : {40.0, 58.0, 65.0})
    for (double yaw = 5.0; yaw <= 55.0; yaw += 0.5) {
      const int x = trunc_to_int(std::floor((yaw + 180.0) / 360.0 * j.circumference));
      const int y = trunc_to_int(std::floor((90.0 - el) * kPi / 180.0 * j.f)) - j.top;
      gaps += out.pixel(x, y)[3] != 255;
    }
  EXPECT_EQ(gaps, 0);
}

// How far a photo's camera, as the join fitted it, turns its optical and
// right axes from the truth, in pixels of f: its yaw from the first
// photo's (as the join holds it), its row's inclination and its roll.
double camera_error(const SphereJoin& j, std::size_t k, const Shot& truth, const Shot& first) {
  const SphereRow& row = j.rows[static_cast<std::size_t>(j.row_of[k])];
  const auto axes = [](double yaw, double inclination, double roll, double out[2][3]) {
    const Pose p = make_pose(inclination * kPi / 180.0, make_roll(roll));
    const double* v[2] = {p.f, p.r};
    for (int a = 0; a < 2; ++a) {
      out[a][0] = v[a][0] * std::cos(yaw) + v[a][2] * std::sin(yaw);
      out[a][1] = v[a][1];
      out[a][2] = -v[a][0] * std::sin(yaw) + v[a][2] * std::cos(yaw);
    }
  };
  double fit[2][3], real[2][3];
  axes((j.x[k] - row.left) / j.f, row.inclination, j.roll[k], fit);
  axes((truth.yaw - first.yaw) * kPi / 180.0, truth.inclination, truth.roll, real);
  double worst = 0.0;
  for (int a = 0; a < 2; ++a) {
    const double c[3] = {fit[a][1] * real[a][2] - fit[a][2] * real[a][1], fit[a][2] * real[a][0] - fit[a][0] * real[a][2],
                         fit[a][0] * real[a][1] - fit[a][1] * real[a][0]};
    const double dot = fit[a][0] * real[a][0] + fit[a][1] * real[a][1] + fit[a][2] * real[a][2];
    worst = std::max(worst, std::atan2(std::hypot(c[0], std::hypot(c[1], c[2])), dot) * j.f);
  }
  return worst;
}

// A photo of the sky or the ground, whose verticals give no inclination,
// given first or among the rows' photos: tried at the zenith and at the
// nadir, it is placed where its overlaps with the nearest row agree.  Not
// aimed straight at the pole, tilted across its yaw as much as along it,
// it is turned onto its geometry by the refinement, where a yaw and a roll
// are one turn.
struct PoleCase {
  SetCase set;
  std::size_t pole;  // its index among the photos
};
void PrintTo(const PoleCase& c, std::ostream* os) { *os << c.set.name; }

class Poles : public ::testing::TestWithParam<PoleCase> {};

TEST_P(Poles, APoleWithoutVerticalsIsFoundAndRefined) {
  if (kSanitized) GTEST_SKIP() << "minutes under the sanitizers: the optimised build runs it";
  const SetCase& c = GetParam().set;
  const std::size_t pole = GetParam().pole;
  const std::vector<Image> photos = render_all(c);
  const std::vector<Shot> sh = shots(c);
  const SphereJoinSettings s = from_the_photos(c);
  const SphereJoin j = join_sphere(pointers(photos), names_of(photos.size()), s);
  ASSERT_EQ(j.status, JoinStatus::ok) << j.message;
  ASSERT_EQ(j.rows.size(), c.rows.size());
  EXPECT_TRUE(j.full);
  const SphereRow& at = j.rows[static_cast<std::size_t>(j.row_of[pole])];
  EXPECT_TRUE(at.pole_guessed);
  EXPECT_EQ(at.photos, std::vector<int>{static_cast<int>(pole)});
  for (const SphereRow& row : j.rows) {
    const Row* truth = nullptr;
    for (const Row& r : c.rows)
      if (std::fabs(r.inclination - row.inclination) < 10.0) truth = &r;
    ASSERT_NE(truth, nullptr) << row.inclination;
    std::printf("row: inclination %.4f (truth %.1f), corrected by %.4f, %zu photos\n", row.inclination,
                truth->inclination, row.corrected, row.photos.size());
    EXPECT_EQ(row.photos.size(), static_cast<std::size_t>(truth->photos));
    EXPECT_NEAR(row.inclination, truth->inclination, 0.02);
  }
  double worst = 0.0;
  const Shot& first = sh[pole == 0 ? 1 : 0];
  for (std::size_t k = 0; k < sh.size(); ++k) {
    const double e = camera_error(j, k, sh[k], first);
    std::printf("photo %zu: camera within %.4f px (roll %.4f, truth %.4f)\n", k, e, j.roll[k], sh[k].roll);
    if (k == pole) worst = e;
  }
  int overlaps = 0;
  for (const SphereOverlap& o : j.overlaps)
    if (o.a == static_cast<int>(pole) || o.b == static_cast<int>(pole)) {
      ++overlaps;
      EXPECT_LT(std::hypot(o.residual_x, o.residual_y), 0.05) << o.a << " " << o.b;
    }
  const std::vector<double> res = seam_residuals(c, j, s);
  std::printf("the pole's camera within %.4f px, %d overlaps; seams: %zu patches, p95 %.4f px\n", worst, overlaps,
              res.size(), patch_align::percentile(res, 0.95));
  EXPECT_GE(overlaps, 2);
  EXPECT_LT(worst, 0.02 * kPi / 180.0 * j.f);
  EXPECT_LE(patch_align::percentile(res, 0.95), 0.10);
}

// The zenith given first, tilted 1.3 degrees off the pole and rolled 70,
// so that the turn the rows see it by lies across its tilt; the nadir among
// the rows, 0.8 off and rolled -35.
const PoleCase kPoles[] = {
    {{"zenith", {{88.7, 1, 0, 200, 70}, {20, 3, 30, 0}, {60, 3, 40, 10}}, 65, 480, 360, 3, 80}, 0},
    {{"nadir", {{-20, 3, 30, 0}, {-89, 1, 0, 110, -35}, {-60, 3, 40, 10}}, 65, 480, 360, 3, 80}, 3},
};
INSTANTIATE_TEST_SUITE_P(SphereJoin, Poles, ::testing::ValuesIn(kPoles));

// Two rows through a strong barrel lens (lensfun's EF-S 18-55 at 18 mm, as
// the test's own model renders it): with the lens given, each photo's
// lines measured through it and its pixels undistorted, the rows'
// inclinations and the overlaps are as a pinhole's; without it the bent
// lines pull the estimate off and the photos no longer meet by shifts.
TEST(SphereJoin, ThroughALensTheRowsAreAPinholes) {
  if (kSanitized) GTEST_SKIP() << "minutes under the sanitizers: the optimised build runs it";
  const SetCase c{"through a lens", {{-12, 3, 30, 0}, {22, 3, 30, 10}}, 63.3, 600, 400, 3, 80};
  const std::optional<LensProfile> profile =
      find_lens_profile("Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 18.0);
  ASSERT_TRUE(profile.has_value());
  const test_lens::TestLens model = test_lens::over(*profile, 1.622, c.width, c.height);
  const std::optional<LensDistortion> d = lens_distortion(*profile, 1.622, c.width, c.height);
  ASSERT_TRUE(d.has_value());
  const std::vector<Shot> sh = shots(c);
  std::vector<Image> photos(sh.size());
  std::vector<std::thread> t;
  for (std::size_t k = 0; k < sh.size(); ++k)
    t.emplace_back([&, k] {
      scene::Camera cam;
      cam.width = c.width;
      cam.height = c.height;
      cam.viewangle = c.viewangle;
      cam.yaw = sh[k].yaw;
      cam.inclination = sh[k].inclination;
      cam.roll = sh[k].roll;
      cam.supersample = 2;
      Image img = scene::render_image_through(
          cam, [&](double x, double y, double* px, double* py) { model.to_pinhole(x, y, px, py); });
      photos[k] = degrade::through_jpeg(degrade::add_noise(std::move(img), c.noise, k + 1), c.jpeg);
    });
  for (std::thread& th : t) th.join();
  const auto join = [&](bool with) {
    SphereJoinSettings s = from_the_photos(c);
    if (with) s.lenses.assign(photos.size(), d);
    return join_sphere(pointers(photos), names_of(photos.size()), s);
  };
  // The largest error of the rows' inclinations and of the overlaps'
  // residuals; infinite where the join failed.
  const auto figures = [&](const SphereJoin& j) {
    std::pair<double, double> f{INFINITY, INFINITY};
    if (j.status != JoinStatus::ok || j.rows.size() != c.rows.size()) return f;
    f = {0.0, 0.0};
    for (std::size_t r = 0; r < c.rows.size(); ++r)
      f.first = std::max(f.first, std::fabs(j.rows[r].inclination - c.rows[r].inclination));
    for (const SphereOverlap& o : j.overlaps) f.second = std::max(f.second, std::hypot(o.residual_x, o.residual_y));
    return f;
  };
  const SphereJoin with = join(true), without = join(false);
  ASSERT_EQ(with.status, JoinStatus::ok) << with.message;
  const auto [incl, residual] = figures(with);
  const auto [incl_without, residual_without] = figures(without);
  std::printf("with the lens: inclinations within %.4f, residuals %.4f px over %zu overlaps; without: %.4f, %.4f (%s)\n",
              incl, residual, with.overlaps.size(), incl_without, residual_without, without.message.c_str());
  EXPECT_LT(incl, 0.02);
  EXPECT_LT(residual, 0.1);
  EXPECT_GE(with.overlaps.size(), 7u);
  EXPECT_TRUE(incl_without > 0.1 || residual_without > 0.3);
}

// A photo that overlaps nothing is named, whether it forms a row of its
// own, lies in a row far from the others or sees a pole above them, with
// its inclination given or without verticals to give one.
TEST(SphereJoin, APhotoThatOverlapsNothingIsNamed) {
  const SetCase base{"", {{-15, 3, 30, 0}, {25, 3, 30, 10}}, 65, 400, 300, 3, 80};
  std::vector<Image> photos = render_all(base);
  struct Stray {
    const char* what;
    double yaw, inclination;
    std::vector<int> rows;
    std::vector<double> inclinations;
    std::string message;
  };
  const Stray cases[] = {
      {"a row of its own", 200, 5, {3, 3, 1}, {-15, 25, 5},
       "photo7.jpg overlaps none of the other 6 photos"},
      {"in a row", 200, -15, {4, 3}, {-15, 25},
       "photo4.jpg overlaps none of the other photos of its row at inclination -15.00"},
      {"the zenith, above the rows' reach", 0, 90, {3, 3, 1}, {-15, 25, 90},
       "photo7.jpg sees the zenith at inclination 90.00 and overlaps none of the other 6 photos: its place comes "
       "from its overlap with the nearest row"},
  };
  for (const Stray& st : cases) {
    SCOPED_TRACE(st.what);
    std::vector<Image> set = photos;
    const Shot shot{st.yaw, st.inclination, 0.0, 0};
    set.insert(set.begin() + (st.rows.size() == 3 ? 6 : 3), render(base, shot, 9));
    SphereJoinSettings s;
    s.viewangle = base.viewangle;
    s.threads = 4;
    s.auto_inclination = false;
    s.rows = st.rows;
    s.inclinations = st.inclinations;
    for (const Shot& h : shots(base)) s.rolls.push_back(h.roll);
    s.rolls.insert(s.rolls.begin() + (st.rows.size() == 3 ? 6 : 3), 0.0);
    const SphereJoin j = join_sphere(pointers(set), names_of(set.size()), s);
    EXPECT_EQ(j.status, JoinStatus::no_overlap);
    EXPECT_EQ(j.message, st.message);
    EXPECT_EQ(j.photo, st.message.substr(0, 10));
    EXPECT_TRUE(j.placed.photos.empty());
  }
  // A photo of the sky without verticals, at the zenith above the rows'
  // reach: tried at both poles, it is named before anything is placed (the
  // search takes minutes under the sanitizers).
  if (!kSanitized) {
    std::vector<Image> set = photos;
    set.push_back(render(base, Shot{0, 90, 0.0, 0}, 9));
    SphereJoinSettings s;
    s.viewangle = base.viewangle;
    s.threads = 4;
    const SphereJoin j = join_sphere(pointers(set), names_of(set.size()), s);
    EXPECT_EQ(j.status, JoinStatus::no_overlap);
    EXPECT_EQ(j.photo, "photo7.jpg");
    EXPECT_EQ(j.message.rfind("photo7.jpg shows no verticals (", 0), 0u) << j.message;
    EXPECT_NE(j.message.find(") and overlaps neither the highest row as a zenith's photo nor the lowest as a nadir's"),
              std::string::npos)
        << j.message;
    EXPECT_TRUE(j.placed.photos.empty());
  }
  // A pole's photo among others of a row is refused before anything is
  // mapped.
  std::vector<Image> set = photos;
  set.push_back(render(base, Shot{0, 90, 0.0, 0}, 9));
  SphereJoinSettings s;
  s.viewangle = base.viewangle;
  s.threads = 4;
  s.auto_inclination = false;
  s.rows = {3, 4};
  s.inclinations = {-15, 90};
  const SphereJoin j = join_sphere(pointers(set), names_of(set.size()), s);
  EXPECT_EQ(j.status, JoinStatus::refused);
  EXPECT_EQ(j.photo, "photo4.jpg");
  EXPECT_EQ(j.message,
            "photo4.jpg sees the zenith at inclination 90.00: a photo that sees a pole is joined as a row of its own");
}

// Real photographs (Debian's mate-backgrounds) taken as the world seen by a
// level camera of 90 degrees and photographed again from there by cameras
// of two rows, -7 and 8 degrees, at yaws 18 degrees apart (OpenCV's Lanczos
// resampling of the homography, JPEG 90): real texture whose places are
// known.  Its verticals are too few for an estimate: the inclinations are
// given.
TEST(SphereJoin, PlacesRealPhotographsOnTheirGeometry) {
  const double view = 50.0;
  struct Shot {
    double yaw, inclination;
  };
  const std::vector<Shot> shots{{-10, -7}, {8, -7}, {-4, 8}, {14, 8}};
  for (const char* name : {"Wood.jpg", "Dune.jpg"}) {
    SCOPED_TRACE(name);
    const cv::Mat world = cv::imread(std::string("/usr/share/backgrounds/mate/nature/") + name, cv::IMREAD_COLOR);
    ASSERT_FALSE(world.empty()) << "needs the package mate-backgrounds (scripts/install-deps.sh)";
    const int w = 640, h = 427;
    std::vector<Image> photos;
    for (const Shot& s : shots) photos.push_back(view_of_world(world, view, w, h, s.inclination, s.yaw));
    SphereJoinSettings s;
    s.viewangle = view;
    s.threads = 4;
    s.auto_inclination = false;
    s.rows = {2, 2};
    s.inclinations = {-7, 8};
    const SphereJoin j = join_sphere(pointers(photos), names_of(photos.size()), s);
    ASSERT_EQ(j.status, JoinStatus::ok) << j.message;
    EXPECT_EQ(j.overlaps.size(), 6u);
    for (std::size_t k = 0; k < shots.size(); ++k) {
      const SphereRow& row = j.rows[static_cast<std::size_t>(j.row_of[k])];
      const double truth = (shots[k].yaw - shots[0].yaw) * kPi / 180.0 * j.f;
      std::printf("%s photo %zu: x %.4f (truth %.4f), y %+.4f\n", name, k, j.x[k] - row.left, truth, j.y[k] - row.top);
      EXPECT_NEAR(j.x[k] - row.left, truth, 0.05);
      EXPECT_NEAR(j.y[k] - row.top, 0.0, 0.05);
    }
  }
}

}  // namespace
}  // namespace lentavo
