// The reference the core is held to: OpenCV's cylindrical warp of the same
// photo, on one thread, with the same focal distance.  Usage:
// bench_opencv [photo.ppm]
//
// Figures: the maps (CylindricalWarper::buildMaps) plus cv::remap with
// bilinear interpolation and a constant border, and remap alone, on the RGB
// photo and on its RGBA form (the channel count the plug-in works on).
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include "bench_util.hpp"
#include "lentavo/image.hpp"

namespace {

struct WarpFigures {
  std::vector<double> total_ms, remap_ms;
  cv::Size out_size;
};

WarpFigures time_warp(const cv::Mat& src, double f) {
  const double cx = src.cols / 2.0, cy = src.rows / 2.0;
  const cv::Mat K = (cv::Mat_<float>(3, 3) << static_cast<float>(f), 0.f, static_cast<float>(cx),
                     0.f, static_cast<float>(f), static_cast<float>(cy), 0.f, 0.f, 1.f);
  const cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  cv::detail::CylindricalWarper warper(static_cast<float>(f));
  WarpFigures out;
  for (int r = 0; r < bench::kRuns; ++r) {
    cv::Mat xmap, ymap, dst;
    const double t0 = bench::now_ms();
    warper.buildMaps(src.size(), K, R, xmap, ymap);
    const double t1 = bench::now_ms();
    cv::remap(src, dst, xmap, ymap, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    const double t2 = bench::now_ms();
    out.total_ms.push_back(t2 - t0);
    out.remap_ms.push_back(t2 - t1);
    out.out_size = dst.size();
  }
  return out;
}

void report(const char* key, const WarpFigures& w) {
  const std::string total = std::string(key);
  const std::string remap = std::string(key) + "_remap";
  bench::report(total.c_str(), w.total_ms);
  bench::report(remap.c_str(), w.remap_ms);
  std::printf("%s_size %dx%d\n", key, w.out_size.width, w.out_size.height);
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  std::string source;
  lentavo::Image photo = bench::load_photo(argc, argv, &source);
  lentavo::Image rgba = lentavo::with_alpha(photo);
  // The project's own focal distance: cx / tan(view angle / 2), 65 degrees.
  const double f = (photo.width / 2.0) / std::tan((65.0 * 3.141592653589793) / 360.0);
  std::printf("# bench_opencv: OpenCV %s, %d thread(s), %dx%d from %s, f %.3f, %d runs\n",
              CV_VERSION, cv::getNumThreads(), photo.width, photo.height, source.c_str(), f,
              bench::kRuns);
  std::printf("opencv_f %.6f\n", f);
  const cv::Mat src3(photo.height, photo.width, CV_8UC3, photo.data.data());
  const cv::Mat src4(rgba.height, rgba.width, CV_8UC4, rgba.data.data());
  report("opencv_rgb", time_warp(src3, f));
  report("opencv_rgba", time_warp(src4, f));
  return 0;
}
