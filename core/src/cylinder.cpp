#include "lentavo/cylinder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "lentavo/numeric.hpp"

namespace lentavo {

namespace {

// pi/2 - 0.0001: keeps tan away from its poles.
constexpr double kAngleGate = 1.5706963267948966;

}  // namespace

CylinderResult run_cylinder(const Frame& fr, int bpp, const LineIo& io) {
  const Box& b = fr.box;
  const int rows = b.height();
  const std::size_t col_bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(bpp);
  std::vector<std::uint8_t> col_a(col_bytes), col_b(col_bytes), out(col_bytes);

  const double cx = fr.cx, cy = fr.cy, f = fr.f;
  const double bx1 = b.x1, bx2 = b.x2, by1 = b.y1, by2 = b.y2;
  int prev = b.x1;
  CylinderResult res{b.x1 - 1, b.x2 + 1};

  for (int i = b.x1; i < b.x2; ++i) {
    const double a0 = (static_cast<double>(i) - cx) / f;
    const double a1 = (static_cast<double>(i + 1) - cx) / f;
    bool mapped = false;
    int s = 0;
    if (!(a0 < -kAngleGate || a1 > kAngleGate)) {
      const double xa = std::tan(a0) * f + cx;
      const double xb = std::tan(a1) * f + cx;
      if (bx1 >= xb || xa >= bx2) {
        if (xa >= bx2 && res.last > b.x2) res.last = i;
      } else {
        mapped = true;
      }
      if (mapped) {
        if (res.first < b.x1) res.first = i;
        const double ch = (xa + xb) / 2.0 - 0.5;
        s = trunc_to_int(ch);
        if (s < b.x1) s = b.x1;
        if (s >= b.x2) s = b.x2 - 1;
        io.read_col(col_a.data(), s, b.y1, rows);
        const bool blend = s > b.x1 && s - prev > 1;
        if (blend) io.read_col(col_b.data(), s - 1, b.y1, rows);
        const double k = std::cos(a0);

        std::uint8_t* o = out.data();
        for (int j = b.y1; j < b.y2; ++j, o += bpp) {
          const double ya = (static_cast<double>(j) - cy) / k + cy;
          const double yb = (static_cast<double>(j + 1) - cy) / k + cy;
          if (by1 >= yb || ya >= by2) {
            for (int q = 0; q < bpp; ++q) o[q] = 0;
            continue;
          }
          const Taps t = three_tap((ya + yb) / 2.0 - 0.5, yb - ya, b.y1, b.y2);
          const std::size_t r0 = static_cast<std::size_t>(t.t0 - b.y1) * bpp;
          const std::size_t r1 = static_cast<std::size_t>(t.t1 - b.y1) * bpp;
          const std::size_t r2 = static_cast<std::size_t>(t.t2 - b.y1) * bpp;
          if (blend) {
            for (int q = 0; q < bpp; ++q)
              o[q] = tap_byte_blend(t, 3 * col_a[r0 + q] + col_b[r0 + q],
                                    3 * col_a[r1 + q] + col_b[r1 + q],
                                    3 * col_a[r2 + q] + col_b[r2 + q]);
          } else {
            for (int q = 0; q < bpp; ++q)
              o[q] = tap_byte(t, col_a[r0 + q], col_a[r1 + q], col_a[r2 + q]);
          }
        }
      }
    }
    if (!mapped) std::fill(out.begin(), out.end(), std::uint8_t{0});
    io.write_col(out.data(), i, b.y1, rows);
    if (mapped) prev = s;
    if (io.progress && i % 10 == 0)
      io.progress(static_cast<double>(i - b.x1) / static_cast<double>(b.x2 - b.x1));
  }
  return res;
}

}  // namespace lentavo
