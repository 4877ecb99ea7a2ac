// What the uncertainties mean: over a table of rendered scenes, through
// sensor noise and JPEG, the truth lies within two of the inclination's
// (and of the roll's) in at least 90 % of the cases and within one in 55 to
// 80 %, as for a standard deviation.  Twice or half the figure would fall
// outside those bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "degrade.hpp"
#include "lentavo/estimate.hpp"
#include "scene.hpp"
#include "test_lens.hpp"

namespace lentavo {
namespace {

struct Draw {
  scene::Camera cam;
  double noise;
  int jpeg;
};

// Cameras a hand holds for a panorama: view angles 40 to 90 degrees, any
// yaw, inclinations within 30 degrees, a roll within one and a half, a
// little sensor noise, JPEG at the qualities cameras save.  A fixed stream,
// so that the table is the same on every run.
std::vector<Draw> table(int n) {
  degrade::Noise r;
  r.s ^= 0x5DEECE66Dull;
  std::vector<Draw> out;
  for (int k = 0; k < n; ++k) {
    Draw d;
    d.cam.width = 720;
    d.cam.height = 480;
    d.cam.supersample = 2;
    d.cam.viewangle = 40.0 + 50.0 * r.uniform();
    d.cam.yaw = 360.0 * r.uniform() - 180.0;
    d.cam.inclination = 60.0 * r.uniform() - 30.0;
    d.cam.roll = 3.0 * r.uniform() - 1.5;
    d.noise = 4.0 * r.uniform();
    d.jpeg = k % 4 == 3 ? 0 : 70 + static_cast<int>(25.0 * r.uniform());
    out.push_back(d);
  }
  return out;
}

struct Result {
  bool ok = false;
  double error = 0.0, uncertainty = 0.0, roll_error = 0.0, roll_uncertainty = 0.0;
  int lines = 0;
};

// A lens, as the test renders it and as the estimate is given it.
struct Lens {
  test_lens::TestLens rendered;
  LensDistortion model;
};

Result measure(const Draw& d, const Lens* lens = nullptr) {
  Image img = lens == nullptr ? scene::render_image(d.cam)
                              : scene::render_image_through(d.cam, [&](double x, double y, double* px, double* py) {
                                  lens->rendered.to_pinhole(x, y, px, py);
                                });
  if (d.noise > 0.0) img = degrade::add_noise(std::move(img), d.noise);
  if (d.jpeg > 0) img = degrade::through_jpeg(img, d.jpeg);
  const InclinationEstimate e = estimate_inclination(img, d.cam.viewangle, Box{0, 0, img.width, img.height},
                                                     lens == nullptr ? nullptr : &lens->model);
  Result res;
  res.ok = e.status == EstimateStatus::ok;
  res.error = e.inclination - d.cam.inclination;
  res.uncertainty = e.uncertainty;
  res.roll_error = e.roll - d.cam.roll;
  res.roll_uncertainty = e.roll_uncertainty;
  res.lines = e.lines;
  return res;
}

// The share of cases whose error lies within factor times the uncertainty.
double within(const std::vector<Result>& rs, double factor, bool roll) {
  int in = 0;
  for (const Result& r : rs)
    if (std::fabs(roll ? r.roll_error : r.error) <= factor * (roll ? r.roll_uncertainty : r.uncertainty)) ++in;
  return static_cast<double>(in) / static_cast<double>(rs.size());
}

void expect_calibrated(int n, const Lens* lens) {
  const std::vector<Draw> draws = table(n);
  std::vector<Result> results(draws.size());
  // The cases are independent: any split over threads gives the same figures.
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (std::size_t k = static_cast<std::size_t>(t); k < draws.size(); k += static_cast<std::size_t>(threads))
        results[k] = measure(draws[k], lens);
    });
  for (std::thread& th : pool) th.join();
  std::vector<Result> found;
  for (std::size_t k = 0; k < results.size(); ++k) {
    const Draw& d = draws[k];
    const Result& r = results[k];
    std::printf("va %5.1f yaw %+7.1f incl %+6.2f roll %+5.2f noise %.1f jpeg %2d: %s err %+.4f unc %.4f (%.2f) "
                "roll err %+.4f unc %.4f (%.2f) lines %d\n",
                d.cam.viewangle, d.cam.yaw, d.cam.inclination, d.cam.roll, d.noise, d.jpeg, r.ok ? "ok" : "--",
                r.error, r.uncertainty, r.uncertainty > 0 ? std::fabs(r.error) / r.uncertainty : 0.0, r.roll_error,
                r.roll_uncertainty, r.roll_uncertainty > 0 ? std::fabs(r.roll_error) / r.roll_uncertainty : 0.0, r.lines);
    if (r.ok) found.push_back(r);
  }
  ASSERT_GE(found.size(), draws.size() * 9 / 10);
  // A standard deviation's coverage, for the figure times scale: the
  // inclination's, or the roll's.
  const auto calibrated = [&](double scale, bool roll) {
    std::vector<Result> scaled = found;
    for (Result& r : scaled) {
      r.uncertainty *= scale;
      r.roll_uncertainty *= scale;
    }
    const double one = within(scaled, 1.0, roll), two = within(scaled, 2.0, roll);
    std::printf("%s uncertainty x %.1f: within one %.3f, two %.3f\n", roll ? "roll" : "inclination", scale, one,
                two);
    return two >= 0.90 && one >= 0.55 && one <= 0.80;
  };
  for (const bool roll : {false, true}) {
    EXPECT_TRUE(calibrated(1.0, roll)) << roll;
    // The table tells the figure from twice or half of it.
    EXPECT_FALSE(calibrated(2.0, roll)) << roll;
    EXPECT_FALSE(calibrated(0.5, roll)) << roll;
  }
}

TEST(EstimateUncertainty, CalibratedOverRenderedScenes) {
#if defined(__SANITIZE_ADDRESS__)
  // A figure over 200 renders, many times slower under the sanitizers,
  // which see the same code in the other estimate tests.
  GTEST_SKIP() << "statistical: run in the optimised build";
#endif
  expect_calibrated(200, nullptr);
}

// The same through a real lens's barrel, measured with its model: the
// lines followed as the lens bent them are as certain as a pinhole's.
TEST(EstimateUncertainty, CalibratedThroughALens) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "statistical: run in the optimised build";
#endif
  const std::optional<LensProfile> p =
      find_lens_profile("Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 18.0);
  ASSERT_TRUE(p.has_value());
  const std::optional<LensDistortion> d = lens_distortion(*p, 1.622, 720, 480);
  ASSERT_TRUE(d.has_value());
  const Lens lens{test_lens::over(*p, 1.622, 720, 480), *d};
  expect_calibrated(200, &lens);
}

}  // namespace
}  // namespace lentavo
