// lentavo-lines: the straight edges the inclination estimate used, for
// drawing over the photo.  Usage: lentavo-lines PHOTO.ppm VIEWANGLE
// Prints "x1 y1 x2 y2" per agreeing segment (image pixels, centres at +0.5)
// on standard output and the estimate on standard error.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "lentavo/estimate.hpp"
#include "raw_io.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: lentavo-lines PHOTO.ppm VIEWANGLE\n", stderr);
    return 2;
  }
  const std::optional<lentavo::Image> img = lentavo::read_ppm(argv[1]);
  if (!img) {
    std::fprintf(stderr, "lentavo-lines: cannot read %s\n", argv[1]);
    return 1;
  }
  const lentavo::InclinationEstimate e = lentavo::estimate_inclination(*img, std::strtod(argv[2], nullptr));
  std::fprintf(stderr, "%s\n", lentavo::format_estimate(e).c_str());
  for (const lentavo::EdgeSegment& s : e.used) std::printf("%.2f %.2f %.2f %.2f\n", s.x1, s.y1, s.x2, s.y2);
  return e.status == lentavo::EstimateStatus::ok ? 0 : 1;
}
