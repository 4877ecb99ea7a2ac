// The core alone on an in-memory 6000 x 4000 photo, at 8 and 16 bits, on
// all cores and on one.  Usage:
//   bench_core PHOTO [--threads N]    the figures (N: "all", default every core)
//   bench_core PHOTO --peak CASE DEPTH [--threads N]
//                                     one computation in this process and its
//                                     peak resident memory (getrusage), with
//                                     the peak before it (the photo loaded)
//   bench_core --write-pattern OUT    the built-in pattern, for when the scene
//                                     renderer is not available
// CASE is cyl, cone10, cone30 or persp10; DEPTH u8 or u16.
//
// Figures: the whole computation of each transform as the plug-in does it
// once the box is in memory (alpha channel, plan run into the output); the cylinder alone on RGB and RGBA, plan and run, to hold
// against OpenCV's warper (bench_opencv); the cone at 10 on 3000 x 2000,
// 6000 x 4000 and 12000 x 8000 copies of the photo (nearest pixel), all
// cores, whole and its loop alone beside the cylinder's.  Every output is hashed: the same bytes on every thread count.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "lentavo/image.hpp"
#include "lentavo/parallel.hpp"
#include "lentavo/settings.hpp"
#include "lentavo/transform.hpp"

namespace {

int g_runs = bench::kRuns;

struct Case {
  const char* tag;
  float inclination;
  int perspective;
};
constexpr Case kCases[] = {{"cyl", 0.0f, 0}, {"cone10", 10.0f, 0}, {"cone30", 30.0f, 0}, {"persp10", 10.0f, 1}};

lentavo::TransformVals vals_of(const Case& c) {
  lentavo::TransformVals v = lentavo::kDefaultVals;
  v.inclination = c.inclination;
  v.perspective = c.perspective;
  return v;
}

// The 8-bit photo in 16 bits as GIMP converts it: v * 257.
lentavo::Image to_u16(const lentavo::Image& img) {
  lentavo::PixelLayout l = img.layout;
  l.type = lentavo::SampleType::u16;
  lentavo::Image out = lentavo::make_image(img.width, img.height, l);
  auto* d = reinterpret_cast<std::uint16_t*>(out.data.data());
  for (std::size_t i = 0; i < img.data.size(); ++i) d[i] = static_cast<std::uint16_t>(img.data[i] * 257u);
  return out;
}

// A copy of w x h, each pixel the nearest of the photo's.
lentavo::Image scaled(const lentavo::Image& img, int w, int h) {
  lentavo::Image out = lentavo::make_image(w, h, img.layout);
  for (int y = 0; y < h; ++y) {
    const int sy = static_cast<int>(static_cast<long long>(y) * img.height / h);
    for (int x = 0; x < w; ++x) {
      const int sx = static_cast<int>(static_cast<long long>(x) * img.width / w);
      std::memcpy(out.pixel(x, y), img.pixel(sx, sy), static_cast<std::size_t>(img.bpp));
    }
  }
  return out;
}

std::string digest(const lentavo::Image& img) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%016llx %dx%dx%d", static_cast<unsigned long long>(bench::fnv1a(img.data)),
                img.width, img.height, img.bpp);
  return buf;
}

struct Timed {
  std::vector<double> ms;
  std::string digest;
  bool stable = true;  // every run gave the same bytes
};

// What the plug-in computes once the box is in memory: the box given its
// alpha channel, then the plan run into an output of the plan's size (as
// carry_out does, without its copy of the box out of the layer, which the
// plug-in reads through GEGL instead).
Timed time_compute(const lentavo::Image& photo, const lentavo::TransformPlan& plan, int threads, int runs) {
  Timed t;
  const lentavo::Box& b = plan.box;
  for (int r = 0; r < runs; ++r) {
    const double t0 = bench::now_ms();
    const lentavo::Image src = lentavo::with_alpha(photo);
    lentavo::Image out = lentavo::make_image(plan.width, plan.height, src.layout);
    lentavo::run_transform(plan, src.layout, lentavo::window_io(src, b.x1, b.y1, out, plan.offx, plan.offy),
                           threads);
    t.ms.push_back(bench::now_ms() - t0);
    const std::string d = digest(out);
    if (r > 0 && d != t.digest) t.stable = false;
    t.digest = d;
  }
  return t;
}

// The cylinder's plan and run on the photo's own channels into an output
// of the plan's size: what OpenCV's maps and remap do.
Timed time_cylinder(const lentavo::Image& src, int threads) {
  Timed t;
  const lentavo::Box box{0, 0, src.width, src.height};
  for (int r = 0; r < g_runs; ++r) {
    const double t0 = bench::now_ms();
    const std::optional<lentavo::TransformPlan> plan =
        lentavo::plan_transform(lentavo::kDefaultVals, box, nullptr);
    lentavo::Image out = lentavo::make_image(plan->width, plan->height, src.layout);
    lentavo::run_transform(*plan, src.layout, lentavo::window_io(src, 0, 0, out, plan->offx, plan->offy),
                           threads);
    t.ms.push_back(bench::now_ms() - t0);
    const std::string d = digest(out);
    if (r > 0 && d != t.digest) t.stable = false;
    t.digest = d;
  }
  return t;
}

const Case* find_case(const std::string& tag) {
  for (const Case& c : kCases)
    if (tag == c.tag) return &c;
  return nullptr;
}

long peak_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-pattern")
    return lentavo::write_ppm(argv[2], lentavo::make_fixture(bench::kWidth, bench::kHeight, 3, 1)) ? 0 : 1;
  int threads = lentavo::resolve_threads(0);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--threads" && i + 1 < argc)
      threads = lentavo::resolve_threads(std::atoi(argv[++i]));
    else
      args.push_back(argv[i]);
  }
  if (const char* n = std::getenv("LENTAVO_BENCH_RUNS")) g_runs = std::max(1, std::atoi(n));
  std::string source;
  char* photo_arg[2] = {argv[0], args.empty() ? nullptr : args[0].data()};
  const lentavo::Image photo8 = bench::load_photo(args.empty() ? 1 : 2, photo_arg, &source);
  const lentavo::Box box{0, 0, photo8.width, photo8.height};

  if (args.size() == 4 && args[1] == "--peak") {
    const Case* c = find_case(args[2]);
    if (c == nullptr || (args[3] != "u8" && args[3] != "u16")) return 2;
    const lentavo::Image photo = args[3] == "u8" ? photo8 : to_u16(photo8);
    const std::optional<lentavo::TransformPlan> plan = lentavo::plan_transform(vals_of(*c), box, nullptr);
    if (!plan) return 1;
    const long before = peak_kb();
    time_compute(photo, *plan, threads, 1);
    std::printf("corepeak_%s_%s_kb %ld\ncorepeak_%s_%s_before_kb %ld\n", c->tag, args[3].c_str(), peak_kb(),
                c->tag, args[3].c_str(), before);
    return 0;
  }

  std::printf("# bench_core: %dx%dx%d from %s, view angle 65, %d runs, all = %d threads\n", photo8.width,
              photo8.height, photo8.bpp, source.c_str(), g_runs, threads);
  std::printf("core_threads %d\n", threads);
  const lentavo::Image photo16 = to_u16(photo8);
  const lentavo::Image* photos[2] = {&photo8, &photo16};
  const char* depths[2] = {"u8", "u16"};
  const int counts[2] = {threads, 1};
  const char* counts_tag[2] = {"all", "one"};
  bool stable = true;

  for (int d = 0; d < 2; ++d) {
    for (const Case& c : kCases) {
      const std::optional<lentavo::TransformPlan> plan = lentavo::plan_transform(vals_of(c), box, nullptr);
      if (!plan) {
        std::fprintf(stderr, "bench_core: %s refused\n", c.tag);
        stable = false;
        continue;
      }
      std::string first;
      bool same = true;
      for (int n = 0; n < 2; ++n) {
        const Timed t = time_compute(*photos[d], *plan, counts[n], g_runs);
        const std::string k = std::string("core_") + c.tag + "_" + depths[d] + "_" + counts_tag[n];
        bench::report(k.c_str(), t.ms);
        if (n == 0) first = t.digest;
        same = same && t.stable && t.digest == first;
        stable = stable && t.stable;
      }
      std::printf("core_%s_%s_digest %s\ncore_%s_%s_same_threads %s\n", c.tag, depths[d], first.c_str(), c.tag,
                  depths[d], same ? "yes" : "NO");
      stable = stable && same;
    }
  }

  // The cylinder alone, as OpenCV's warper is timed.
  const lentavo::Image rgba8 = lentavo::with_alpha(photo8);
  const struct {
    const char* tag;
    const lentavo::Image* img;
  } warps[] = {{"rgb_u8", &photo8}, {"rgba_u8", &rgba8}, {"rgb_u16", &photo16}};
  for (const auto& w : warps) {
    std::string first;
    bool same = true;
    for (int n = 0; n < 2; ++n) {
      const Timed t = time_cylinder(*w.img, counts[n]);
      const std::string k = std::string("corecv_") + w.tag + "_" + counts_tag[n];
      bench::report(k.c_str(), t.ms);
      if (n == 0) first = t.digest;
      same = same && t.stable && t.digest == first;
    }
    std::printf("corecv_%s_same_threads %s\n", w.tag, same ? "yes" : "NO");
    stable = stable && same;
  }

  // The cone's cost against its pixel count: half, the photo, double.
  const struct {
    const char* tag;
    int w, h;
  } sizes[] = {{"3000", 3000, 2000}, {"6000", 6000, 4000}, {"12000", 12000, 8000}};
  for (const auto& s : sizes) {
    const lentavo::Image img = scaled(photo8, s.w, s.h);
    const std::optional<lentavo::TransformPlan> plan =
        lentavo::plan_transform(vals_of(kCases[1]), lentavo::Box{0, 0, s.w, s.h}, nullptr);
    if (!plan) continue;
    // Fewer runs here: the largest size alone takes seconds on a small machine.
    const int runs = std::min(g_runs, 3);
    const Timed t = time_compute(img, *plan, threads, runs);
    const std::string k = std::string("conescale_") + s.tag;
    bench::report(k.c_str(), t.ms);
    std::printf("%s_mpixels %.2f\n%s_out_mpixels %.2f\n", k.c_str(), s.w * static_cast<double>(s.h) / 1e6,
                k.c_str(), plan->width * static_cast<double>(plan->height) / 1e6);
    stable = stable && t.stable;
    // The loops alone, into an output allocated once, the cylinder's beside
    // the cone's: what is left once the alpha copy and the first touch of
    // fresh pages, which grow with the size too, are taken out.
    const lentavo::Image rgba = lentavo::with_alpha(img);
    const std::optional<lentavo::TransformPlan> cyl =
        lentavo::plan_transform(vals_of(kCases[0]), lentavo::Box{0, 0, s.w, s.h}, nullptr);
    const lentavo::TransformPlan* loops[2] = {&*plan, cyl ? &*cyl : nullptr};
    const char* names[2] = {"conescale_", "cylscale_"};
    for (int q = 0; q < 2; ++q) {
      if (loops[q] == nullptr) continue;
      const lentavo::TransformPlan& lp = *loops[q];
      lentavo::Image out = lentavo::make_image(lp.width, lp.height, rgba.layout);
      std::vector<double> ms;
      for (int r = 0; r < runs; ++r) {
        const double t0 = bench::now_ms();
        lentavo::run_transform(lp, rgba.layout, lentavo::window_io(rgba, 0, 0, out, lp.offx, lp.offy), threads);
        ms.push_back(bench::now_ms() - t0);
      }
      bench::report((std::string(names[q]) + s.tag + "_loop").c_str(), ms);
    }
  }
  return stable ? 0 : 1;
}
