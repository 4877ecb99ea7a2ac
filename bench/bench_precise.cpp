// The precise rendering against OpenCV's cylindrical warper with bicubic
// interpolation, on the same photo and the same number of threads.
// Usage: bench_precise [photo.ppm]
//
// Figures, each on one thread and on every core: the precise cylinder
// (plan and run into an output of the plan's size) on the RGB photo and on
// its RGBA form, OpenCV's CylindricalWarper (maps and remap, INTER_CUBIC,
// constant border) on the same two, and the precise cone (10 and 30
// degrees) and perspective correction (10 degrees) on RGBA.  The classic
// cylinder on RGBA is timed alongside for scale.  The spherical mapping
// (10 and 30 degrees, and 30 rolled 2 degrees) against the cone at the
// same inclinations, the rolled cone among them.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include "bench_util.hpp"
#include "lentavo/image.hpp"
#include "lentavo/parallel.hpp"
#include "lentavo/transform.hpp"

namespace {

std::vector<double> time_plan(const lentavo::TransformPlan& plan, const lentavo::Image& src, int threads) {
  std::vector<double> ms;
  lentavo::Image out = lentavo::make_image(plan.width, plan.height, src.layout);
  for (int r = 0; r < bench::kRuns; ++r) {
    const double t0 = bench::now_ms();
    lentavo::run_transform(plan, src.layout, lentavo::window_io(src, 0, 0, out, plan.offx, plan.offy), threads);
    ms.push_back(bench::now_ms() - t0);
  }
  return ms;
}

std::vector<double> time_opencv(const cv::Mat& src, double f, int threads) {
  cv::setNumThreads(threads);
  const double cx = src.cols / 2.0, cy = src.rows / 2.0;
  const cv::Mat K = (cv::Mat_<float>(3, 3) << static_cast<float>(f), 0.f, static_cast<float>(cx), 0.f,
                     static_cast<float>(f), static_cast<float>(cy), 0.f, 0.f, 1.f);
  const cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  cv::detail::CylindricalWarper warper(static_cast<float>(f));
  std::vector<double> ms;
  for (int r = 0; r < bench::kRuns; ++r) {
    cv::Mat xmap, ymap, dst;
    const double t0 = bench::now_ms();
    warper.buildMaps(src.size(), K, R, xmap, ymap);
    cv::remap(src, dst, xmap, ymap, cv::INTER_CUBIC, cv::BORDER_CONSTANT);
    ms.push_back(bench::now_ms() - t0);
  }
  return ms;
}

lentavo::TransformPlan explicit_plan(lentavo::Transform t, float inclination, double roll, const lentavo::Box& box) {
  lentavo::TransformVals v = lentavo::kDefaultVals;
  v.inclination = inclination;
  return *lentavo::plan_transform(t, v, box, nullptr, lentavo::Rendering::precise, roll);
}

lentavo::TransformPlan plan_of(float inclination, int perspective, lentavo::Rendering r, const lentavo::Box& box) {
  lentavo::TransformVals v = lentavo::kDefaultVals;
  v.inclination = inclination;
  v.perspective = perspective;
  return *lentavo::plan_transform(v, box, nullptr, r);
}

}  // namespace

int main(int argc, char** argv) {
  std::string source;
  const lentavo::Image photo = bench::load_photo(argc, argv, &source);
  const lentavo::Image rgba = lentavo::with_alpha(photo);
  const lentavo::Box box{0, 0, photo.width, photo.height};
  const double f = (photo.width / 2.0) / std::tan((65.0 * 3.141592653589793) / 360.0);
  const int cores = lentavo::resolve_threads(0);
  std::printf("# bench_precise: OpenCV %s, %dx%d from %s, f %.3f, %d runs, %d cores\n", CV_VERSION, photo.width,
              photo.height, source.c_str(), f, bench::kRuns, cores);
  const cv::Mat src3(photo.height, photo.width, CV_8UC3, const_cast<std::uint8_t*>(photo.data.data()));
  const cv::Mat src4(rgba.height, rgba.width, CV_8UC4, const_cast<std::uint8_t*>(rgba.data.data()));
  const auto precise = lentavo::Rendering::precise;
  const lentavo::TransformPlan cyl = plan_of(0.0f, 0, precise, box);
  for (int threads : {1, cores}) {
    const std::string t = "_t" + std::to_string(threads);
    bench::report(("precise_cyl_rgb" + t).c_str(), time_plan(cyl, photo, threads));
    bench::report(("opencv_cubic_rgb" + t).c_str(), time_opencv(src3, f, threads));
    bench::report(("precise_cyl_rgba" + t).c_str(), time_plan(cyl, rgba, threads));
    bench::report(("opencv_cubic_rgba" + t).c_str(), time_opencv(src4, f, threads));
    bench::report(("classic_cyl_rgba" + t).c_str(),
                  time_plan(plan_of(0.0f, 0, lentavo::Rendering::classic, box), rgba, threads));
    bench::report(("precise_persp10_rgba" + t).c_str(), time_plan(plan_of(10.0f, 1, precise, box), rgba, threads));
    bench::report(("precise_cone10_rgba" + t).c_str(), time_plan(plan_of(10.0f, 0, precise, box), rgba, threads));
    bench::report(("precise_cone30_rgba" + t).c_str(), time_plan(plan_of(30.0f, 0, precise, box), rgba, threads));
    bench::report(("precise_cone30_roll2_rgba" + t).c_str(),
                  time_plan(explicit_plan(lentavo::Transform::cone, 30.0f, 2.0, box), rgba, threads));
    bench::report(("precise_sphere10_rgba" + t).c_str(),
                  time_plan(explicit_plan(lentavo::Transform::sphere, 10.0f, 0.0, box), rgba, threads));
    bench::report(("precise_sphere30_rgba" + t).c_str(),
                  time_plan(explicit_plan(lentavo::Transform::sphere, 30.0f, 0.0, box), rgba, threads));
    bench::report(("precise_sphere30_roll2_rgba" + t).c_str(),
                  time_plan(explicit_plan(lentavo::Transform::sphere, 30.0f, 2.0, box), rgba, threads));
  }
  return 0;
}
