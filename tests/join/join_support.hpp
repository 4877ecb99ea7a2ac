// What the join tests share: the photos' names and the pointers the joins take.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"

namespace lentavo {

inline std::vector<std::string> names_of(std::size_t n) {
  std::vector<std::string> names;
  for (std::size_t k = 0; k < n; ++k) names.push_back("photo" + std::to_string(k + 1) + ".jpg");
  return names;
}

inline std::vector<const Image*> pointers(const std::vector<Image>& photos) {
  std::vector<const Image*> p;
  for (const Image& img : photos) p.push_back(&img);
  return p;
}

// A real photograph taken as the world seen by a level camera of 90
// degrees, photographed again from there by a camera of `view` degrees at
// that inclination and yaw (OpenCV's Lanczos resampling of the homography,
// then JPEG 90): real texture whose geometry is known.
inline Image view_of_world(const cv::Mat& world, double view, int w, int h, double inclination, double yaw) {
  const double fs = (world.cols / 2.0) / std::tan(kPi / 4.0);
  const cv::Matx33d ks(fs, 0, world.cols / 2.0 - 0.5, 0, fs, world.rows / 2.0 - 0.5, 0, 0, 1);
  const double ft = (w / 2.0) / std::tan(view * kPi / 360.0);
  const cv::Matx33d kt(ft, 0, w / 2.0 - 0.5, 0, ft, h / 2.0 - 0.5, 0, 0, 1);
  const double a = inclination * kPi / 180.0, psi = yaw * kPi / 180.0;
  const cv::Vec3d fwd(std::cos(a) * std::sin(psi), -std::sin(a), std::cos(a) * std::cos(psi));
  const cv::Vec3d right(std::cos(psi), 0, -std::sin(psi));
  const cv::Vec3d down = fwd.cross(right);
  const cv::Matx33d rot(right[0], down[0], fwd[0], right[1], down[1], fwd[1], right[2], down[2], fwd[2]);
  cv::Mat seen, rgb;
  cv::warpPerspective(world, seen, cv::Mat(ks * rot * kt.inv()), cv::Size(w, h),
                      cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP);
  std::vector<std::uint8_t> jpeg;
  cv::imencode(".jpg", seen, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
  cv::cvtColor(cv::imdecode(jpeg, cv::IMREAD_COLOR), rgb, cv::COLOR_BGR2RGB);
  Image img = make_image(w, h, 3);
  std::memcpy(img.data.data(), rgb.data, img.data.size());
  return img;
}

}  // namespace lentavo
