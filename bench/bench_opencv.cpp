// The reference the core is held to: OpenCV's cylindrical warp of the same
// photo with the same focal distance, on all cores and on one.  Usage:
// bench_opencv PHOTO [--threads N]
//
// Figures: the maps (CylindricalWarper::buildMaps) plus cv::remap with
// bilinear interpolation and a constant border, and remap alone, on the RGB
// photo, its RGBA form (the channel count the plug-in works on) and its
// 16-bit form, each with cv::setNumThreads(N) and (1).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include "bench_util.hpp"
#include "lentavo/image.hpp"
#include "lentavo/parallel.hpp"

namespace {

int g_runs = bench::kRuns;

struct WarpFigures {
  std::vector<double> total_ms, remap_ms;
  cv::Size out_size;
};

WarpFigures time_warp(const cv::Mat& src, double f) {
  const double cx = src.cols / 2.0, cy = src.rows / 2.0;
  const cv::Mat K = (cv::Mat_<float>(3, 3) << static_cast<float>(f), 0.f, static_cast<float>(cx), 0.f,
                     static_cast<float>(f), static_cast<float>(cy), 0.f, 0.f, 1.f);
  const cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  cv::detail::CylindricalWarper warper(static_cast<float>(f));
  WarpFigures out;
  for (int r = 0; r < g_runs; ++r) {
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

void report(const std::string& key, const WarpFigures& w) {
  bench::report(key.c_str(), w.total_ms);
  bench::report((key + "_remap").c_str(), w.remap_ms);
  std::printf("%s_size %dx%d\n", key.c_str(), w.out_size.width, w.out_size.height);
}

}  // namespace

int main(int argc, char** argv) {
  int threads = lentavo::resolve_threads(0);
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--threads" && i + 1 < argc)
      threads = lentavo::resolve_threads(std::atoi(argv[++i]));
    else
      args.push_back(argv[i]);
  }
  if (const char* n = std::getenv("LENTAVO_BENCH_RUNS")) g_runs = std::max(1, std::atoi(n));
  std::string source;
  lentavo::Image photo = bench::load_photo(static_cast<int>(args.size()), args.data(), &source);
  lentavo::Image rgba = lentavo::with_alpha(photo);
  // The project's own focal distance: cx / tan(view angle / 2), 65 degrees.
  const double f = (photo.width / 2.0) / std::tan((65.0 * 3.141592653589793) / 360.0);
  std::printf("# bench_opencv: OpenCV %s, %dx%d from %s, f %.3f, %d runs, all = %d threads\n", CV_VERSION,
              photo.width, photo.height, source.c_str(), f, g_runs, threads);
  const cv::Mat src3(photo.height, photo.width, CV_8UC3, photo.data.data());
  const cv::Mat src4(rgba.height, rgba.width, CV_8UC4, rgba.data.data());
  cv::Mat src16;
  src3.convertTo(src16, CV_16UC3, 257.0);
  const int counts[2] = {threads, 1};
  const char* tags[2] = {"all", "one"};
  for (int n = 0; n < 2; ++n) {
    cv::setNumThreads(counts[n]);
    std::printf("opencv_threads_%s %d\n", tags[n], cv::getNumThreads());
    report(std::string("opencv_rgb_u8_") + tags[n], time_warp(src3, f));
    report(std::string("opencv_rgba_u8_") + tags[n], time_warp(src4, f));
    report(std::string("opencv_rgb_u16_") + tags[n], time_warp(src16, f));
  }
  return 0;
}
