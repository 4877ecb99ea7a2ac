// Shared by the benchmark programs: the photo they all work on, timing, and
// the figures they print.  Each figure is one "key value" line so that
// bench/run.sh can gather them into its table.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "lentavo/image.hpp"
#include "raw_io.hpp"

namespace bench {

inline constexpr int kWidth = 6000;
inline constexpr int kHeight = 4000;
inline constexpr int kRuns = 5;

// The rendered photo when a path is given and readable, else the core's
// deterministic pattern of the same size (noisier than a photo, which makes
// no difference to a loop that does the same work for every byte value).
inline lentavo::Image load_photo(int argc, char** argv, std::string* source) {
  if (argc > 1) {
    if (std::optional<lentavo::Image> img = lentavo::read_ppm(argv[1])) {
      *source = argv[1];
      return std::move(*img);
    }
    std::fprintf(stderr, "cannot read %s; using the built-in pattern\n", argv[1]);
  }
  *source = "pattern";
  return lentavo::make_fixture(kWidth, kHeight, 3, 1);
}

inline double now_ms() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

inline double minimum(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

inline void report(const char* key, const std::vector<double>& ms) {
  std::printf("%s_median_ms %.1f\n%s_min_ms %.1f\n", key, median(ms), key, minimum(ms));
  std::printf("# %s runs:", key);
  for (double t : ms) std::printf(" %.1f", t);
  std::printf("\n");
}

// FNV-1a over the bytes: shows that every run, and every build of the loop,
// produced the same picture.
inline std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace bench
