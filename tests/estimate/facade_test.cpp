// A photographed texture on a building of known geometry: GIMP's brick
// pattern (gimp-data's Stone/brick.pat, read where the package installs it)
// tiled over a flat facade with windows and downpipes, seen by the scene
// tool's camera looking up at it, the rays cast through scene::unproject and
// the sky and ground behind from scene::colour_at.  The estimate must find
// the inclination, and the perspective correction at that estimate must
// leave the downpipes straight by the straightness measure of the
// perspective tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "degrade.hpp"
#include "lentavo/estimate.hpp"
#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/keystone.hpp"
#include "line_measure.hpp"
#include "scene.hpp"

namespace lentavo {
namespace {

constexpr double kDeg = kPi / 180.0;
constexpr const char* kPattern = "/usr/share/gimp/2.0/patterns/Stone/brick.pat";

struct Texture {
  int width = 0, height = 0, bytes = 0;
  std::vector<std::uint8_t> data;
};

std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
         std::uint32_t{d[at + 3]};
}

// A GIMP pattern: big-endian header size, version, width, height, bytes per
// pixel, "GPAT", the name; then the pixels.
std::optional<Texture> read_pattern(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> d{std::istreambuf_iterator<char>(in), {}};
  if (d.size() < 24 || std::string(d.begin() + 20, d.begin() + 24) != "GPAT") return std::nullopt;
  Texture t;
  const std::size_t header = be32(d, 0);
  t.width = static_cast<int>(be32(d, 8));
  t.height = static_cast<int>(be32(d, 12));
  t.bytes = static_cast<int>(be32(d, 16));
  const std::size_t size = static_cast<std::size_t>(t.width) * t.height * t.bytes;
  if (t.bytes != 3 || d.size() < header + size) return std::nullopt;
  t.data.assign(d.begin() + static_cast<std::ptrdiff_t>(header), d.begin() + static_cast<std::ptrdiff_t>(header + size));
  return t;
}

// The pattern at half its resolution, each texel the mean of four: 0.8 m of
// facade 20 m away spans about 50 pixels, and the full 96 texels would
// alias into the edges as no lens lets them.
Texture halved(const Texture& t) {
  Texture h;
  h.width = t.width / 2;
  h.height = t.height / 2;
  h.bytes = 3;
  h.data.resize(static_cast<std::size_t>(h.width) * h.height * 3);
  for (int y = 0; y < h.height; ++y)
    for (int x = 0; x < h.width; ++x)
      for (int k = 0; k < 3; ++k) {
        int sum = 0;
        for (int j = 0; j < 2; ++j)
          for (int i = 0; i < 2; ++i)
            sum += t.data[(static_cast<std::size_t>(2 * y + j) * t.width + (2 * x + i)) * 3 + k];
        h.data[(static_cast<std::size_t>(y) * h.width + x) * 3 + k] = static_cast<std::uint8_t>((sum + 2) / 4);
      }
  return h;
}

// Facade: the plane 20 m ahead (azimuth 0), 18 m wide, from the ground 1.6 m
// below the camera to 26 m above it.  One pattern tile is 0.8 m.
constexpr double kDistance = 20.0, kHalfWidth = 9.0, kGround = -1.6, kTop = 26.0, kTile = 0.8;
constexpr double kPipes[] = {-6.0, 0.0, 6.0};
constexpr double kPipeHalf = 0.05;

// Linear colour of the facade at (x, y) metres, false off the facade.
// plain: the downpipes alone on a uniform wall, for the straightness
// measure, whose row centroids the bricks' texture would only blur.
bool facade(const Texture& tex, double x, double y, bool pipes, bool plain, double rgb[3]) {
  if (std::fabs(x) > kHalfWidth || y < kGround || y > kTop) return false;
  if (pipes)
    for (double p : kPipes)
      if (std::fabs(x - p) < kPipeHalf) {
        rgb[0] = 0.16, rgb[1] = 0.17, rgb[2] = 0.19;
        return true;
      }
  if (plain) {
    rgb[0] = rgb[1] = rgb[2] = 0.7;
    return true;
  }
  // Windows 1.4 m by 1.8 m, 3 m apart, from 1.5 m above the ground; white
  // frames 0.12 m wide round dark glass.
  const double wx = x - 3.0 * std::floor(x / 3.0) - 1.5;  // -1.5 .. 1.5 about a window's centre
  const double level = (y - kGround - 1.5) / 3.2;
  const double wy = (level - std::floor(level)) * 3.2;  // 0 .. 3.2 above a window's sill
  if (level >= 0.0 && y < kTop - 2.0 && std::fabs(wx) < 0.7 && wy < 1.8) {
    const bool frame = std::fabs(wx) > 0.58 || wy < 0.12 || wy > 1.68;
    const double glass = 0.10 + 0.06 * wy;
    rgb[0] = frame ? 0.92 : glass, rgb[1] = frame ? 0.92 : glass + 0.02, rgb[2] = frame ? 0.90 : glass + 0.05;
    return true;
  }
  // Bilinear in the tiled pattern.
  const double u = (x + kHalfWidth) / kTile * tex.width - 0.5, v = (kTop - y) / kTile * tex.height - 0.5;
  const double fu = std::floor(u), fv = std::floor(v);
  const int iu = trunc_to_int(fu), iv = trunc_to_int(fv);
  const double tu = u - fu, tv = v - fv;
  auto at = [&](int i, int j, int k) {
    const int ii = ((i % tex.width) + tex.width) % tex.width, jj = ((j % tex.height) + tex.height) % tex.height;
    return tex.data[(static_cast<std::size_t>(jj) * tex.width + ii) * 3 + k] / 255.0;
  };
  for (int k = 0; k < 3; ++k)
    rgb[k] = (at(iu, iv, k) * (1 - tu) + at(iu + 1, iv, k) * tu) * (1 - tv) +
             (at(iu, iv + 1, k) * (1 - tu) + at(iu + 1, iv + 1, k) * tu) * tv;
  return true;
}

struct V3 {
  double x, y, z;  // x towards azimuth 90, y up, z towards azimuth 0
};

V3 direction(double az_deg, double el_deg) {
  return {std::cos(el_deg * kDeg) * std::sin(az_deg * kDeg), std::sin(el_deg * kDeg),
          std::cos(el_deg * kDeg) * std::cos(az_deg * kDeg)};
}

Image render_facade(const scene::Camera& cam, const Texture& tex, bool pipes, bool plain = false) {
  // The camera's axes from the scene's own unproject: the rays through the
  // centre and one focal length right of and below it.
  const double f = scene::focal_length(cam), cx = cam.width / 2.0, cy = cam.height / 2.0;
  double az = 0.0, el = 0.0;
  scene::unproject(cam, cx, cy, &az, &el);
  const V3 fw = direction(az, el);
  scene::unproject(cam, cx + f, cy, &az, &el);
  V3 t = direction(az, el);
  const V3 right{std::sqrt(2.0) * t.x - fw.x, std::sqrt(2.0) * t.y - fw.y, std::sqrt(2.0) * t.z - fw.z};
  scene::unproject(cam, cx, cy + f, &az, &el);
  t = direction(az, el);
  const V3 down{std::sqrt(2.0) * t.x - fw.x, std::sqrt(2.0) * t.y - fw.y, std::sqrt(2.0) * t.z - fw.z};

  Image img = make_image(cam.width, cam.height, 3);
  const scene::Content sky{!plain, false, true, true};
  constexpr int n = 2;
  auto rows = [&](int j0, int j1) {
    for (int j = j0; j < j1; ++j)
      for (int i = 0; i < cam.width; ++i) {
        double acc[3] = {0.0, 0.0, 0.0};
        for (int sj = 0; sj < n; ++sj)
          for (int si = 0; si < n; ++si) {
            const double u = i + (si + 0.5) / n - cx, v = j + (sj + 0.5) / n - cy;
            const V3 r{(u * right.x + v * down.x) + f * fw.x, (u * right.y + v * down.y) + f * fw.y,
                       (u * right.z + v * down.z) + f * fw.z};
            double c[3];
            if (!(r.z > 0.0) || !facade(tex, r.x * kDistance / r.z, r.y * kDistance / r.z, pipes, plain, c))
              scene::colour_at(std::atan2(r.x, r.z) / kDeg, std::atan2(r.y, std::hypot(r.x, r.z)) / kDeg, sky, c);
            for (int k = 0; k < 3; ++k) acc[k] += c[k];
          }
        for (int k = 0; k < 3; ++k)
          img.pixel(i, j)[k] =
              static_cast<std::uint8_t>(std::clamp(trunc_to_int(acc[k] / (n * n) * 255.0 + 0.5), 0, 255));
      }
  };
  // Rows are independent: any split gives the same bytes.
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k)
    pool.emplace_back(rows, cam.height * k / threads, cam.height * (k + 1) / threads);
  for (std::thread& th : pool) th.join();
  return img;
}

// Source column of a downpipe's centre on the picture's centre row.
double pipe_column(const scene::Camera& cam, double x) {
  double lo = kGround, hi = kTop;
  double px = 0.0, py = 0.0;
  for (int it = 0; it < 60; ++it) {
    const double y = (lo + hi) / 2.0;
    scene::project(cam, std::atan2(x, kDistance) / kDeg, std::atan2(y, std::hypot(x, kDistance)) / kDeg, &px, &py);
    (py > cam.height / 2.0 ? lo : hi) = y;
  }
  return px;
}

struct Straightness {
  double worst = 0.0;
  int least_rows = 1 << 30;
};

// The perspective correction at an inclination, then each downpipe
// followed from the centre row.
Straightness corrected(const scene::Camera& cam, const Image& with, const Image& without, double inclination) {
  TransformVals v = kDefaultVals;
  v.viewangle = static_cast<float>(cam.viewangle);
  v.inclination = static_cast<float>(inclination);
  v.perspective = 1;
  const Box box{0, 0, cam.width, cam.height};
  const std::optional<PerspectivePlan> plan = plan_perspective(v, box, nullptr);
  Straightness s;
  if (!plan) return s;
  Image a = with, b = without;
  if (apply_in_place(a, v, box) != Refusal::none || apply_in_place(b, v, box) != Refusal::none) return s;
  const std::vector<double> strength = line_measure::line_strength(a, b);
  for (double x : kPipes) {
    const double xs = pipe_column(cam, x);
    const line_measure::Deviation d = line_measure::follow(strength, a.width, a.height, trunc_to_int(plan->T1),
                                                            plan->halfw + (xs - plan->frame.cx));
    s.worst = std::max(s.worst, d.max_px);
    s.least_rows = std::min(s.least_rows, d.rows);
  }
  return s;
}

TEST(EstimateFacade, BrickBuildingLookedUpAt) {
  const std::optional<Texture> full = read_pattern(kPattern);
  if (!full) GTEST_SKIP() << kPattern << " (gimp-data) is not installed";
  const Texture tex = halved(*full);
  scene::Camera cam;
  cam.width = 1200;
  cam.height = 800;
  cam.viewangle = 60.0;
  cam.yaw = 4.0;
  cam.inclination = 17.0;
  cam.roll = 0.0;
  // The photo as a camera saves it.
  const Image photo = degrade::through_jpeg(render_facade(cam, tex, true), 85);
  const InclinationEstimate e = estimate_inclination(photo, cam.viewangle);
  std::printf("facade: %s (truth %.1f, error %+.4f; roll error %+.4f; %d of %d segments)\n",
              format_estimate(e).c_str(), cam.inclination, e.inclination - cam.inclination, e.roll - cam.roll,
              e.segments, e.candidates);
  ASSERT_EQ(e.status, EstimateStatus::ok) << e.message;
  EXPECT_NEAR(e.inclination, cam.inclination, 0.1);
  EXPECT_NEAR(e.roll, cam.roll, 0.05);
  EXPECT_LT(std::fabs(e.inclination - cam.inclination), 4.0 * e.uncertainty + 0.002);
  EXPECT_FALSE(e.level_first);

  const Image with = render_facade(cam, tex, true, true);
  const Image without = render_facade(cam, tex, false, true);
  const Straightness at_estimate = corrected(cam, with, without, e.inclination);
  const Straightness at_truth = corrected(cam, with, without, cam.inclination);
  const Straightness one_off = corrected(cam, with, without, e.inclination - 1.0);
  const Straightness none = corrected(cam, with, without, 0.0);
  std::printf("downpipes after the correction: at the estimate %.3f px (over at least %d rows), at the truth "
              "%.3f px, 1 degree off %.3f px, uncorrected %.3f px\n",
              at_estimate.worst, at_estimate.least_rows, at_truth.worst, one_off.worst, none.worst);
  EXPECT_GT(at_estimate.least_rows, cam.height / 2);
  EXPECT_LT(at_estimate.worst, 0.5);
  // The measure tells a degree apart.
  EXPECT_GT(one_off.worst, 2.0);
}

// The same building from other places: straight at its middle with a long
// lens, looking down at it rolled, far off to one side, up at it and down
// at it with a wide lens.  The bricks beside the window frames and
// downpipes repeat with the windows, so their small pull on each edge does
// not average out as it would on a real wall: the roll is held to a tenth of
// a degree here, the inclination to a tenth and to three times its
// uncertainty.
TEST(EstimateFacade, FromOtherPlaces) {
  const std::optional<Texture> full = read_pattern(kPattern);
  if (!full) GTEST_SKIP() << kPattern << " (gimp-data) is not installed";
  const Texture tex = halved(*full);
  const struct {
    double viewangle, yaw, inclination, roll;
  } views[] = {{40.0, 0.0, 6.0, 0.0},
               {75.0, -10.0, -8.0, 0.8},
               {45.0, 25.0, 6.0, -0.3},
               {55.0, -12.0, 22.0, 0.4},
               {85.0, 0.0, -20.0, -0.6}};
  for (const auto& v : views) {
    scene::Camera cam;
    cam.viewangle = v.viewangle;
    cam.yaw = v.yaw;
    cam.inclination = v.inclination;
    cam.roll = v.roll;
    const InclinationEstimate e =
        estimate_inclination(degrade::through_jpeg(render_facade(cam, tex, true), 80), cam.viewangle);
    std::printf("facade, view %.0f yaw %+.0f inclination %+.1f roll %+.1f: %s (error %+.4f, roll error %+.4f)\n",
                v.viewangle, v.yaw, v.inclination, v.roll, format_estimate(e).c_str(), e.inclination - v.inclination,
                e.roll - v.roll);
    ASSERT_EQ(e.status, EstimateStatus::ok) << e.message;
    EXPECT_NEAR(e.inclination, v.inclination, 0.1) << v.viewangle;
    EXPECT_LT(std::fabs(e.inclination - v.inclination), 3.0 * e.uncertainty) << v.viewangle;
    EXPECT_NEAR(e.roll, v.roll, 0.1) << v.viewangle;
  }
}

}  // namespace
}  // namespace lentavo
