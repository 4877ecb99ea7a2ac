// The three transforms by the core alone, on one thread, on an in-memory
// 6000 x 4000 photo at view angle 65.  Usage: bench_core [photo.ppm]
//
// Figures: run_cylinder on the RGBA layer (what the plug-in computes once it
// has added the alpha channel), run_cylinder on the RGB layer (the same
// channels as the OpenCV warp of bench_opencv), and the whole in-place run
// apply_in_place (alpha channel, loop, cut to the mapped columns).
// A diagnostic figure runs the loop over column-major copies, where a column
// read or write is one contiguous copy: it splits the loop's own arithmetic
// from the cost of the in-memory image's strided per-pixel column copies.
// The perspective correction (inclination 10) and the conical mapping
// (inclinations 10 and 30) of the same photo get two figures each: the bare
// loop on the RGBA layer, and the whole in-place run on the RGB photo.
// bench_core --write-pattern OUT.ppm writes the built-in pattern instead, for
// when the scene renderer is not available.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "lentavo/cone.hpp"
#include "lentavo/cylinder.hpp"
#include "lentavo/geometry.hpp"
#include "lentavo/image.hpp"
#include "lentavo/perspective.hpp"
#include "lentavo/settings.hpp"

namespace {

struct LoopFigures {
  std::vector<double> ms;
  std::uint64_t hash = 0;
  bool stable = true;  // every run gave the same bytes
};

LoopFigures time_loop(const lentavo::Frame& fr, const lentavo::Image& src) {
  LoopFigures out;
  lentavo::Image dst = lentavo::make_image(src.width, src.height, src.bpp);
  for (int r = 0; r < bench::kRuns; ++r) {
    const double t0 = bench::now_ms();
    lentavo::run_cylinder(fr, src.bpp, lentavo::image_io(src, dst));
    out.ms.push_back(bench::now_ms() - t0);
    const std::uint64_t h = bench::fnv1a(dst.data);
    if (r > 0 && h != out.hash) out.stable = false;
    out.hash = h;
  }
  return out;
}

// Columns stored one after another: read_col and write_col are one memcpy.
struct ColumnMajor {
  int width, height, bpp;
  std::vector<std::uint8_t> data;
  std::uint8_t* col(int x, int y) {
    return data.data() + (static_cast<std::size_t>(x) * height + y) * bpp;
  }
};

ColumnMajor transposed(const lentavo::Image& img) {
  ColumnMajor c{img.width, img.height, img.bpp, std::vector<std::uint8_t>(img.data.size())};
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      std::memcpy(c.col(x, y), img.pixel(x, y), static_cast<std::size_t>(img.bpp));
  return c;
}

LoopFigures time_loop_column_major(const lentavo::Frame& fr, const lentavo::Image& img) {
  ColumnMajor src = transposed(img);
  ColumnMajor dst{img.width, img.height, img.bpp, std::vector<std::uint8_t>(img.data.size())};
  lentavo::LineIo io;
  io.read_col = [&src](std::uint8_t* buf, int x, int y, int h) {
    std::memcpy(buf, src.col(x, y), static_cast<std::size_t>(h) * src.bpp);
  };
  io.write_col = [&dst](const std::uint8_t* buf, int x, int y, int h) {
    std::memcpy(dst.col(x, y), buf, static_cast<std::size_t>(h) * dst.bpp);
  };
  LoopFigures out;
  for (int r = 0; r < bench::kRuns; ++r) {
    const double t0 = bench::now_ms();
    lentavo::run_cylinder(fr, img.bpp, io);
    out.ms.push_back(bench::now_ms() - t0);
  }
  return out;
}

void print_hash(const char* key, const LoopFigures& lf) {
  std::printf("%s_hash %016llx%s\n", key, static_cast<unsigned long long>(lf.hash),
              lf.stable ? "" : " UNSTABLE");
}

// The bare loop of the perspective correction or the conical mapping: the
// RGBA layer read through image_io into an output buffer of the result's
// size, which is all the loop writes.
template <class Plan, class Run>
LoopFigures time_plan_loop(const Plan& plan, int out_w, int out_h, const lentavo::Image& src,
                           Run run) {
  LoopFigures out;
  lentavo::Image dst = lentavo::make_image(out_w, out_h, src.bpp);
  for (int r = 0; r < bench::kRuns; ++r) {
    const double t0 = bench::now_ms();
    run(plan, src.bpp, lentavo::image_io(src, dst));
    out.ms.push_back(bench::now_ms() - t0);
    const std::uint64_t h = bench::fnv1a(dst.data);
    if (r > 0 && h != out.hash) out.stable = false;
    out.hash = h;
  }
  return out;
}

// apply_in_place on a fresh copy of the RGB photo each run; the copy is made
// outside the timed span.  Prints KEY_median_ms etc., KEY_size and KEY_hash.
bool time_apply(const char* key, const lentavo::Image& photo, const lentavo::TransformVals& vals,
                const lentavo::Box& box) {
  std::vector<double> ms;
  std::uint64_t hash = 0;
  bool stable = true;
  int w = 0, h = 0, bpp = 0;
  for (int r = 0; r < bench::kRuns; ++r) {
    lentavo::Image layer = photo;
    const double t0 = bench::now_ms();
    const lentavo::Refusal why = lentavo::apply_in_place(layer, vals, box);
    ms.push_back(bench::now_ms() - t0);
    if (why != lentavo::Refusal::none) {
      std::fprintf(stderr, "bench_core: apply_in_place refused for %s\n", key);
      return false;
    }
    const std::uint64_t hh = bench::fnv1a(layer.data);
    if (r > 0 && hh != hash) stable = false;
    hash = hh;
    w = layer.width, h = layer.height, bpp = layer.bpp;
  }
  bench::report(key, ms);
  std::printf("%s_size %dx%dx%d\n%s_hash %016llx%s\n", key, w, h, bpp, key,
              static_cast<unsigned long long>(hash), stable ? "" : " UNSTABLE");
  return stable;
}

lentavo::TransformVals inclined(float inclination, int perspective) {
  lentavo::TransformVals v = lentavo::kDefaultVals;
  v.inclination = inclination;
  v.perspective = perspective;
  return v;
}

// Perspective correction at inclination 10: the loop and the whole run.
bool bench_perspective(const lentavo::Image& photo, const lentavo::Image& rgba,
                       const lentavo::Box& box) {
  const lentavo::TransformVals vals = inclined(10.0f, 1);
  lentavo::Refusal why = lentavo::Refusal::none;
  const std::optional<lentavo::PerspectivePlan> plan = lentavo::plan_perspective(vals, box, &why);
  if (!plan) {
    std::fprintf(stderr, "bench_core: perspective refused\n");
    return false;
  }
  std::printf("persp_size %dx%d\n", plan->width, plan->height);
  const LoopFigures lf = time_plan_loop(*plan, plan->width, plan->height, rgba,
                                        [](const lentavo::PerspectivePlan& p, int bpp,
                                           const lentavo::LineIo& io) {
                                          lentavo::run_perspective(p, bpp, io);
                                        });
  bench::report("core_persp_rgba", lf.ms);
  print_hash("core_persp_rgba", lf);
  return time_apply("core_persp_apply", photo, vals, box) && lf.stable;
}

// Conical mapping at one inclination: the loop and the whole run.  image_io
// offers view_rect, so the loop reads its bands in place.
bool bench_cone(const char* tag, float inclination, const lentavo::Image& photo,
                const lentavo::Image& rgba, const lentavo::Box& box) {
  const lentavo::TransformVals vals = inclined(inclination, 0);
  lentavo::Refusal why = lentavo::Refusal::none;
  const std::optional<lentavo::ConePlan> plan = lentavo::plan_cone(vals, box, &why);
  if (!plan) {
    std::fprintf(stderr, "bench_core: cone %s refused\n", tag);
    return false;
  }
  std::printf("%s_size %dx%d\n%s_band_capacity %d\n%s_enlarges %d\n", tag, plan->width(),
              plan->height(), tag, plan->band_capacity, tag, plan->enlarges() ? 1 : 0);
  const LoopFigures lf = time_plan_loop(*plan, plan->width(), plan->height(), rgba,
                                        [](const lentavo::ConePlan& p, int bpp,
                                           const lentavo::LineIo& io) {
                                          lentavo::run_cone(p, bpp, io);
                                        });
  const std::string loop_key = std::string("core_") + tag + "_rgba";
  const std::string apply_key = std::string("core_") + tag + "_apply";
  bench::report(loop_key.c_str(), lf.ms);
  print_hash(loop_key.c_str(), lf);
  return time_apply(apply_key.c_str(), photo, vals, box) && lf.stable;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-pattern")
    return lentavo::write_ppm(argv[2], lentavo::make_fixture(bench::kWidth, bench::kHeight, 3, 1))
               ? 0
               : 1;
  std::string source;
  const lentavo::Image photo = bench::load_photo(argc, argv, &source);
  const lentavo::TransformVals vals = lentavo::kDefaultVals;  // view angle 65
  const lentavo::Box box{0, 0, photo.width, photo.height};
  const std::optional<lentavo::Frame> fr = lentavo::make_frame(vals, box);
  if (!fr) {
    std::fprintf(stderr, "bench_core: refused frame\n");
    return 1;
  }
  std::printf("# bench_core: %dx%dx%d from %s, view angle %.0f, f %.3f, %d runs, one thread\n",
              photo.width, photo.height, photo.bpp, source.c_str(), vals.viewangle, fr->f,
              bench::kRuns);
  std::printf("core_f %.6f\n", fr->f);

  const lentavo::Image rgba = lentavo::with_alpha(photo);
  const LoopFigures loop4 = time_loop(*fr, rgba);
  bench::report("core_rgba", loop4.ms);
  std::printf("core_rgba_hash %016llx%s\n", static_cast<unsigned long long>(loop4.hash),
              loop4.stable ? "" : " UNSTABLE");

  bench::report("core_rgba_colmajor", time_loop_column_major(*fr, rgba).ms);

  const LoopFigures loop3 = time_loop(*fr, photo);
  bench::report("core_rgb", loop3.ms);
  std::printf("core_rgb_hash %016llx%s\n", static_cast<unsigned long long>(loop3.hash),
              loop3.stable ? "" : " UNSTABLE");

  std::vector<double> whole;
  std::uint64_t whole_hash = 0;
  int out_w = 0, out_h = 0, out_bpp = 0;
  for (int r = 0; r < bench::kRuns; ++r) {
    lentavo::Image layer = photo;  // copied outside the timed span
    const double t0 = bench::now_ms();
    const lentavo::Refusal why = lentavo::apply_in_place(layer, vals, box);
    whole.push_back(bench::now_ms() - t0);
    if (why != lentavo::Refusal::none) {
      std::fprintf(stderr, "bench_core: apply_in_place refused\n");
      return 1;
    }
    whole_hash = bench::fnv1a(layer.data);
    out_w = layer.width, out_h = layer.height, out_bpp = layer.bpp;
  }
  bench::report("core_apply", whole);
  std::printf("core_apply_size %dx%dx%d\ncore_apply_hash %016llx\n", out_w, out_h, out_bpp,
              static_cast<unsigned long long>(whole_hash));

  bool stable = loop4.stable && loop3.stable;
  stable = bench_perspective(photo, rgba, box) && stable;
  stable = bench_cone("cone10", 10.0f, photo, rgba, box) && stable;
  stable = bench_cone("cone30", 30.0f, photo, rgba, box) && stable;
  return stable ? 0 : 1;
}
