#include "lentavo/verticals.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lentavo/numeric.hpp"

namespace lentavo {

namespace {

std::optional<PerspectivePlan> refuse(Refusal* why, Refusal r) {
  if (why) *why = r;
  return std::nullopt;
}

}  // namespace

std::optional<PerspectivePlan> plan_perspective(const TransformVals& vals, Box box, Refusal* why) {
  if (why) *why = Refusal::none;
  if (viewangle_refused(vals)) return refuse(why, Refusal::viewangle_range);
  const std::optional<Frame> fr = make_frame(vals, box);
  if (!fr) return refuse(why, Refusal::focal_distance);
  const double incl = vals.inclination;
  // A NaN passes every comparison below and would leave halfw undefined.
  if (!std::isfinite(incl)) return refuse(why, Refusal::inclination_not_finite);

  PerspectivePlan pl{};
  pl.frame = *fr;
  const double cx = fr->cx, cy = fr->cy, f = fr->f;
  pl.a = (incl * kPi) / 180.0;
  pl.s = std::sin(pl.a);
  pl.c = std::cos(pl.a);
  pl.D1 = f * pl.c - cy * pl.s;
  if (std::fabs(pl.D1) < 0.0001) return refuse(why, Refusal::perspective_depth);
  pl.D2 = cy * pl.s + f * pl.c;
  if (std::fabs(pl.D2) < 0.0001) return refuse(why, Refusal::perspective_depth);

  pl.T1 = (cy * f) / pl.D1;
  pl.T2 = (cy * f) / pl.D2;
  pl.H1 = ((cx * f) * pl.c) / pl.D1;
  pl.H2 = ((cx * f) * pl.c) / pl.D2;
  const double span = cx + cx;
  if (pl.H1 > span || pl.H2 > span) return refuse(why, Refusal::perspective_width);
  if (pl.T1 < 0.0001 || pl.T2 < 0.0001 || pl.H1 < 0.0001 || pl.H2 < 0.0001)
    return refuse(why, Refusal::perspective_extent);

  pl.halfw = pl.H1 > pl.H2 ? trunc_to_int(pl.H1) : trunc_to_int(pl.H2);
  pl.height = trunc_to_int(pl.T1 + pl.T2);
  // Near the depth margins T1 and T2 grow without bound; halfw is tested
  // before doubling so that the width cannot overflow.
  if (pl.halfw > kMaxImageSide / 2 || pl.height > kMaxImageSide)
    return refuse(why, Refusal::output_too_large);
  pl.width = 2 * pl.halfw;
  // A one-pixel box at the drawable's edge can truncate to nothing.
  if (pl.width < 1 || pl.height < 1) return refuse(why, Refusal::output_empty);
  return pl;
}

PerspectiveRow plan_row(const PerspectivePlan& pl, int i, int prev) {
  const Box& b = pl.frame.box;
  const double cy = pl.frame.cy, f = pl.frame.f, s = pl.s, c = pl.c;
  PerspectiveRow r{};
  r.t = static_cast<double>(i) - pl.T1;
  r.u = ((r.t * f) * c) / (f - r.t * s);
  r.p = r.u + cy;
  r.r0 = trunc_to_int(r.p);
  if (r.r0 < b.y1) r.r0 = b.y1;
  if (r.r0 >= b.y2) r.r0 = b.y2 - 1;
  r.w = ((r.u * s + f * c) / f) / c;
  if (r.w < 1.0)
    r.kind = RowCase::enlarge;
  else if (r.r0 - prev <= 1)
    r.kind = RowCase::reduce;
  else
    r.kind = RowCase::reduce_blend;
  return r;
}

void run_perspective(const PerspectivePlan& pl, int bpp, const LineIo& io) {
  const Box& b = pl.frame.box;
  const int cols = b.width();
  const std::size_t row_bytes = static_cast<std::size_t>(cols) * static_cast<std::size_t>(bpp);
  std::vector<std::uint8_t> cur(row_bytes), second(row_bytes);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(pl.width) * static_cast<std::size_t>(bpp));

  const double cx = pl.frame.cx;
  const double bx1 = b.x1, bx2 = b.x2;
  int prev = b.y1;

  for (int i = 0; i < pl.height; ++i) {
    const PerspectiveRow r = plan_row(pl, i, prev);
    io.read_row(cur.data(), b.x1, r.r0, cols);
    if (r.kind == RowCase::enlarge)
      io.read_row(second.data(), b.x1, r.r0 < b.y2 - 1 ? r.r0 + 1 : r.r0, cols);
    else if (r.kind == RowCase::reduce_blend)
      io.read_row(second.data(), b.x1, r.r0 - 1, cols);

    // Rows above the box have p < y1: they take the box's first row alone.
    double fy = (r.p - static_cast<double>(r.r0)) * 10.0;
    if (fy < 0.0) fy = 0.0;

    std::uint8_t* o = out.data();
    for (int j = 0; j < pl.width; ++j, o += bpp) {
      const double A = static_cast<double>(j - pl.halfw) * r.w + cx;
      if (A < bx1 || A >= bx2) {
        for (int k = 0; k < bpp; ++k) o[k] = 0;
        continue;
      }
      if (r.kind == RowCase::enlarge) {
        int n = trunc_to_int(A);
        if (n < b.x1) n = b.x1;
        if (n >= b.x2) n = b.x2 - 1;
        const int m = n < b.x2 - 1 ? n + 1 : n;
        const double fx = (A - static_cast<double>(n)) * 10.0;
        const std::uint8_t* cn = cur.data() + static_cast<std::size_t>(n - b.x1) * bpp;
        const std::uint8_t* cm = cur.data() + static_cast<std::size_t>(m - b.x1) * bpp;
        const std::uint8_t* nn = second.data() + static_cast<std::size_t>(n - b.x1) * bpp;
        const std::uint8_t* nm = second.data() + static_cast<std::size_t>(m - b.x1) * bpp;
        for (int k = 0; k < bpp; ++k) {
          const double vn = (10.0 - fy) * static_cast<double>(cn[k]) + fy * static_cast<double>(nn[k]);
          const double vm = (10.0 - fy) * static_cast<double>(cm[k]) + fy * static_cast<double>(nm[k]);
          o[k] = low_byte(((10.0 - fx) * vn + fx * vm) / 100.0);
        }
        continue;
      }
      const Taps t = three_tap(A, r.w, b.x1, b.x2);
      const std::size_t o0 = static_cast<std::size_t>(t.t0 - b.x1) * bpp;
      const std::size_t o1 = static_cast<std::size_t>(t.t1 - b.x1) * bpp;
      const std::size_t o2 = static_cast<std::size_t>(t.t2 - b.x1) * bpp;
      if (r.kind == RowCase::reduce) {
        for (int k = 0; k < bpp; ++k) o[k] = tap_byte(t, cur[o0 + k], cur[o1 + k], cur[o2 + k]);
      } else {
        for (int k = 0; k < bpp; ++k)
          o[k] = tap_byte_blend(t, 3 * cur[o0 + k] + second[o0 + k], 3 * cur[o1 + k] + second[o1 + k],
                                3 * cur[o2 + k] + second[o2 + k]);
      }
    }
    io.write_row(out.data(), 0, i, pl.width);
    prev = r.r0;
    if (io.progress && i % 10 == 0)
      io.progress(static_cast<double>(i) / static_cast<double>(pl.height));
  }
}

}  // namespace lentavo
