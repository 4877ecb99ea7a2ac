// The reference the core is held to: OpenCV's cylindrical warp of the same
// photo with the same focal distance, on all cores and on one.  Usage:
// bench_opencv PHOTO [--threads N]
//
// Figures: the maps (CylindricalWarper::buildMaps) plus cv::remap with
// bilinear interpolation and a constant border, and remap alone, on the RGB
// photo, its RGBA form (the channel count the plug-in works on) and its
// 16-bit form, each with cv::setNumThreads(N) and (1).
//
// Then, on one thread and taking turns run by run so that the machine's
// load falls on both alike: the core's classic cylinder against bilinear
// maps + remap, its precise cylinder against bicubic maps + remap, each
// also against the remap of prebuilt maps, and the precise cone (10
// degrees) against the precise cylinder, with their ratios.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include "bench_util.hpp"
#include "lentavo/image.hpp"
#include "lentavo/parallel.hpp"
#include "lentavo/transform.hpp"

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

// One thread, turn by turn: OpenCV's maps + remap and its remap alone at
// both interpolations, and the core's plans, each into an output allocated
// once, as remap's dst is reused.
void side_by_side(const lentavo::Image& img, const std::string& tag, double f) {
  cv::setNumThreads(1);
  const int type = img.layout.type == lentavo::SampleType::u16 ? CV_16UC(img.layout.channels)
                                                                 : CV_8UC(img.layout.channels);
  const cv::Mat src(img.height, img.width, type, const_cast<std::uint8_t*>(img.data.data()));
  const double cx = src.cols / 2.0, cy = src.rows / 2.0;
  const cv::Mat K = (cv::Mat_<float>(3, 3) << static_cast<float>(f), 0.f, static_cast<float>(cx), 0.f,
                     static_cast<float>(f), static_cast<float>(cy), 0.f, 0.f, 1.f);
  const cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  cv::detail::CylindricalWarper warper(static_cast<float>(f));
  cv::Mat xmap, ymap, dst;
  warper.buildMaps(src.size(), K, R, xmap, ymap);

  const lentavo::Box box{0, 0, img.width, img.height};
  lentavo::TransformVals cone = lentavo::kDefaultVals;
  cone.inclination = 10.0f;
  const lentavo::TransformPlan plans[3] = {
      *lentavo::plan_transform(lentavo::kDefaultVals, box, nullptr, lentavo::Rendering::classic),
      *lentavo::plan_transform(lentavo::kDefaultVals, box, nullptr, lentavo::Rendering::precise),
      *lentavo::plan_transform(cone, box, nullptr, lentavo::Rendering::precise)};
  std::vector<lentavo::Image> outs;
  for (const lentavo::TransformPlan& p : plans) outs.push_back(lentavo::make_image(p.width, p.height, img.layout));

  std::vector<double> lin, lin_remap, cub, cub_remap, core[3];
  for (int r = 0; r < g_runs; ++r) {
    const int interp[2] = {cv::INTER_LINEAR, cv::INTER_CUBIC};
    std::vector<double>* whole[2] = {&lin, &cub};
    std::vector<double>* alone[2] = {&lin_remap, &cub_remap};
    for (int k = 0; k < 2; ++k) {
      double t0 = bench::now_ms();
      cv::Mat xm, ym;
      warper.buildMaps(src.size(), K, R, xm, ym);
      cv::remap(src, dst, xm, ym, interp[k], cv::BORDER_CONSTANT);
      whole[k]->push_back(bench::now_ms() - t0);
      t0 = bench::now_ms();
      cv::remap(src, dst, xmap, ymap, interp[k], cv::BORDER_CONSTANT);
      alone[k]->push_back(bench::now_ms() - t0);
    }
    for (int k = 0; k < 3; ++k) {
      const lentavo::TransformPlan& p = plans[k];
      const double t0 = bench::now_ms();
      lentavo::run_transform(p, img.layout, lentavo::window_io(img, 0, 0, outs[k], p.offx, p.offy), 1);
      core[k].push_back(bench::now_ms() - t0);
    }
  }
  const std::string k = "one_" + tag + "_";
  bench::report((k + "opencv_linear").c_str(), lin);
  bench::report((k + "opencv_linear_remap").c_str(), lin_remap);
  bench::report((k + "opencv_cubic").c_str(), cub);
  bench::report((k + "opencv_cubic_remap").c_str(), cub_remap);
  bench::report((k + "classic_cyl").c_str(), core[0]);
  bench::report((k + "precise_cyl").c_str(), core[1]);
  bench::report((k + "precise_cone10").c_str(), core[2]);
  const double m_lin = bench::median(lin), m_cub = bench::median(cub);
  const double m_cyl = bench::median(core[0]), m_pre = bench::median(core[1]);
  std::printf("%sratio_classic_cyl_to_linear %.3f\n", k.c_str(), m_cyl / m_lin);
  std::printf("%sratio_classic_cyl_to_linear_remap %.3f\n", k.c_str(), m_cyl / bench::median(lin_remap));
  std::printf("%sratio_precise_cyl_to_cubic %.3f\n", k.c_str(), m_pre / m_cub);
  std::printf("%sratio_precise_cyl_to_cubic_remap %.3f\n", k.c_str(), m_pre / bench::median(cub_remap));
  std::printf("%sratio_precise_cone10_to_cyl %.3f\n", k.c_str(), bench::median(core[2]) / m_pre);
  std::fflush(stdout);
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
  // LENTAVO_BENCH_SIDE_ONLY: only the one-thread figures below.
  if (std::getenv("LENTAVO_BENCH_SIDE_ONLY") == nullptr) {
    const int counts[2] = {threads, 1};
    const char* tags[2] = {"all", "one"};
    for (int n = 0; n < 2; ++n) {
      cv::setNumThreads(counts[n]);
      std::printf("opencv_threads_%s %d\n", tags[n], cv::getNumThreads());
      report(std::string("opencv_rgb_u8_") + tags[n], time_warp(src3, f));
      report(std::string("opencv_rgba_u8_") + tags[n], time_warp(src4, f));
      report(std::string("opencv_rgb_u16_") + tags[n], time_warp(src16, f));
    }
  }
  lentavo::PixelLayout l16 = photo.layout;
  l16.type = lentavo::SampleType::u16;
  lentavo::Image rgb16 = lentavo::make_image(photo.width, photo.height, l16);
  std::memcpy(rgb16.data.data(), src16.data, rgb16.data.size());
  side_by_side(photo, "rgb_u8", f);
  side_by_side(rgba, "rgba_u8", f);
  side_by_side(rgb16, "rgb_u16", f);
  return 0;
}
