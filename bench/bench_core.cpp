// The cylindrical mapping by the core alone, on one thread, on an in-memory
// 6000 x 4000 photo at view angle 65.  Usage: bench_core [photo.ppm]
//
// Figures: run_cylinder on the RGBA layer (what the plug-in computes once it
// has added the alpha channel), run_cylinder on the RGB layer (the same
// channels as the OpenCV warp of bench_opencv), and the whole in-place run
// apply_in_place (alpha channel, loop, cut to the mapped columns).
// A diagnostic figure runs the loop over column-major copies, where a column
// read or write is one contiguous copy: it splits the loop's own arithmetic
// from the cost of the in-memory image's strided per-pixel column copies.
// bench_core --write-pattern OUT.ppm writes the built-in pattern instead, for
// when the scene renderer is not available.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "lentavo/cylinder.hpp"
#include "lentavo/geometry.hpp"
#include "lentavo/image.hpp"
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
  return loop4.stable && loop3.stable ? 0 : 1;
}
