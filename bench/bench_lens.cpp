// The precise cylinder through a lens's profile against the same without:
// the lens costs one distortion per output pixel and the warp's pixel by
// pixel path.
// Usage: bench_lens [photo.ppm]
//
// Figures, on one thread and on six: the precise cylinder and the precise
// cone (10 degrees) on the RGB photo, without and with the EF-S 18-55 mm's
// profile at 18 mm on a 400D, and their ratio.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "lentavo/image.hpp"
#include "lentavo/lens.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  std::string source;
  const lentavo::Image photo = bench::load_photo(argc, argv, &source);
  const lentavo::Box box{0, 0, photo.width, photo.height};
  const std::optional<lentavo::LensProfile> profile =
      lentavo::find_lens_profile("Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 18.0);
  if (!profile) {
    std::printf("# bench_lens: lensfun's database has no EF-S 18-55 mm\n");
    return 1;
  }
  const std::optional<lentavo::LensDistortion> lens =
      lentavo::lens_distortion(*profile, 1.622, photo.width, photo.height);
  std::printf("# bench_lens: %dx%d from %s, %d runs\n", photo.width, photo.height, source.c_str(), bench::kRuns);
  for (const float inclination : {0.0f, 10.0f}) {
    lentavo::TransformVals v = lentavo::kDefaultVals;
    v.inclination = inclination;
    lentavo::TransformPlan plan = *lentavo::plan_transform(v, box, nullptr, lentavo::Rendering::precise);
    const char* what = inclination == 0.0f ? "cylinder" : "cone10";
    for (int threads : {1, 6}) {
      plan.lens.reset();
      const std::vector<double> pinhole = time_plan(plan, photo, threads);
      plan.lens = lens;
      const std::vector<double> through = time_plan(plan, photo, threads);
      char key[64];
      std::snprintf(key, sizeof key, "precise_%s_t%d", what, threads);
      bench::report(key, pinhole);
      std::snprintf(key, sizeof key, "precise_%s_lens_t%d", what, threads);
      bench::report(key, through);
      std::printf("ratio_%s_lens_t%d %.3f\n", what, threads, bench::median(through) / bench::median(pinhole));
    }
  }
  return 0;
}
