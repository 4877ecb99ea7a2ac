// What a camera does to a rendered scene before the estimator sees it:
// sensor noise and JPEG compression, both deterministic.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"

namespace lentavo::degrade {

// Gaussian draws from a fixed xorshift stream: the same on every platform.
struct Noise {
  std::uint64_t s = 0x2545F4914F6CDD1Dull;
  double uniform() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
  }
  double gauss() {
    const double r = std::sqrt(-2.0 * std::log(uniform()));
    return r * std::cos(2.0 * 3.141592653589793 * uniform());
  }
};

// Gray noise of sigma 8-bit levels on a 3-byte RGB picture; another seed
// for each photo of a row, or they would share the noise pixel for pixel.
inline Image add_noise(Image img, double sigma, std::uint64_t seed = 0) {
  Noise n;
  n.s ^= seed * 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 2 < img.data.size(); i += 3) {
    const double d = sigma * n.gauss();
    for (std::size_t k = 0; k < 3; ++k)
      img.data[i + k] = static_cast<std::uint8_t>(trunc_to_int(std::clamp(img.data[i + k] + d, 0.0, 255.0) + 0.5));
  }
  return img;
}

// A 3-byte RGB picture encoded as JPEG at the quality and decoded again.
inline Image through_jpeg(const Image& img, int quality) {
  cv::Mat rgb(img.height, img.width, CV_8UC3, const_cast<std::uint8_t*>(img.data.data()));
  std::vector<std::uint8_t> bytes;
  cv::imencode(".jpg", rgb, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  const cv::Mat back = cv::imdecode(bytes, cv::IMREAD_COLOR);
  Image out = img;
  if (back.isContinuous() && back.total() * back.elemSize() == out.data.size())
    std::memcpy(out.data.data(), back.data, out.data.size());
  return out;
}

}  // namespace lentavo::degrade
