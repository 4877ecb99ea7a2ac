// The inclination and roll found from a photo's converging verticals, on
// rendered scenes whose camera is known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "lentavo/estimate.hpp"
#include "lentavo/image.hpp"
#include "scene.hpp"

namespace lentavo {
namespace {

struct Case {
  double viewangle, inclination, roll;
  double noise;  // standard deviation of added gray noise, 8-bit levels
  int jpeg;      // JPEG quality the picture goes through, 0 for none
};

// Deterministic Gaussian noise, the same on every platform.
struct Noise {
  std::uint64_t s = 0x2545F4914F6CDD1Dull;
  double uniform() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
  }
  double gauss() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * 3.141592653589793 * uniform()); }
};

Image add_noise(Image img, double sigma) {
  Noise n;
  for (std::size_t i = 0; i < img.data.size(); i += 3) {
    const double d = sigma * n.gauss();
    for (std::size_t k = 0; k < 3; ++k)
      img.data[i + k] = static_cast<std::uint8_t>(std::clamp(std::lround(img.data[i + k] + d), 0L, 255L));
  }
  return img;
}

Image through_jpeg(const Image& img, int quality) {
  cv::Mat rgb(img.height, img.width, CV_8UC3, const_cast<std::uint8_t*>(img.data.data()));
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(cv::imencode(".jpg", rgb, bytes, {cv::IMWRITE_JPEG_QUALITY, quality}));
  const cv::Mat back = cv::imdecode(bytes, cv::IMREAD_COLOR);
  Image out = img;
  std::memcpy(out.data.data(), back.data, out.data.size());
  return out;
}

Image photo(const Case& c) {
  scene::Camera cam;
  cam.width = 1200;
  cam.height = 800;
  cam.viewangle = c.viewangle;
  cam.inclination = c.inclination;
  cam.roll = c.roll;
  cam.supersample = 2;
  Image img = scene::render_image(cam);
  if (c.noise > 0.0) img = add_noise(std::move(img), c.noise);
  if (c.jpeg > 0) img = through_jpeg(img, c.jpeg);
  return img;
}

TEST(EstimateInclination, RenderedScenesWithinATenthOfADegree) {
  const Case cases[] = {
      {40, 0, 0, 0, 0},      {40, 30, 1, 3, 80},     {40, -30, -2, 0, 0},   {50, 10, 0.5, 3, 0},
      {50, -20, 0, 0, 80},   {65, 0, 2, 3, 80},      {65, 15, 0, 0, 0},     {65, -5, -0.05, 3, 0},
      {65, 3, 0.3, 0, 80},   {75, 25, -1, 3, 80},    {75, -12, 1.5, 0, 0},  {90, 30, 2, 0, 0},
      {90, -30, -2, 3, 80},  {90, 0.5, 0, 3, 0},     {90, -0.2, -0.7, 0, 80},
  };
  for (const Case& c : cases) {
    const InclinationEstimate e = estimate_inclination(photo(c), c.viewangle);
    std::printf("va %4.1f incl %+6.2f roll %+5.2f noise %.0f jpeg %2d: incl %+8.4f (err %+.4f, unc %.4f)"
                " roll %+7.4f (err %+.4f, unc %.4f) lines %d segs %d/%d rms %.3f\n",
                c.viewangle, c.inclination, c.roll, c.noise, c.jpeg, e.inclination,
                e.inclination - c.inclination, e.uncertainty, e.roll, e.roll - c.roll, e.roll_uncertainty,
                e.lines, e.segments, e.candidates, e.rms_px);
    ASSERT_EQ(e.status, EstimateStatus::ok) << e.message;
    EXPECT_NEAR(e.inclination, c.inclination, 0.1) << c.viewangle << " " << c.inclination;
    EXPECT_NEAR(e.roll, c.roll, 0.05) << c.viewangle << " " << c.inclination;
  }
}

}  // namespace
}  // namespace lentavo
