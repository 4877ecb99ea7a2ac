#include "lentavo/verticals.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lentavo/numeric.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lentavo {

namespace {

std::optional<PerspectivePlan> refuse(Refusal* why, Refusal r) {
  if (why) *why = r;
  return std::nullopt;
}

}  // namespace

PerspectivePlan perspective_geometry(const Frame& fr, double inclination) {
  PerspectivePlan pl{};
  pl.frame = fr;
  const double cx = fr.cx, cy = fr.cy, f = fr.f;
  pl.a = (inclination * kPi) / 180.0;
  pl.s = std::sin(pl.a);
  pl.c = std::cos(pl.a);
  pl.D1 = f * pl.c - cy * pl.s;
  pl.D2 = cy * pl.s + f * pl.c;
  pl.T1 = (cy * f) / pl.D1;
  pl.T2 = (cy * f) / pl.D2;
  pl.H1 = ((cx * f) * pl.c) / pl.D1;
  pl.H2 = ((cx * f) * pl.c) / pl.D2;
  return pl;
}

std::optional<PerspectivePlan> plan_perspective(const TransformVals& vals, Box box, Refusal* why) {
  const std::optional<Frame> fr = open_frame(vals, box, why);
  if (!fr) return std::nullopt;

  PerspectivePlan pl = perspective_geometry(*fr, vals.inclination);
  if (std::fabs(pl.D1) < 0.0001) return refuse(why, Refusal::perspective_depth);
  if (std::fabs(pl.D2) < 0.0001) return refuse(why, Refusal::perspective_depth);
  const double span = fr->cx + fr->cx;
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
  // In place the layer holds the output and the whole box until the last
  // row is read.
  const int work_w = std::max(pl.width, box.x2), work_h = std::max(pl.height, box.y2);
  if (output_fit(work_w, work_h, kAssumedBpp, memory_bound()) != Refusal::none)
    return refuse(why, Refusal::output_memory);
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

namespace {

// One output byte from three tap values already converted to double; the
// same expression as tap_byte.
inline std::uint8_t tap_value(const Taps& t, double v0, double v1, double v2) {
  const double v = (t.w0 * v0 + t.w1 * v1) + t.w2 * v2;
  return low_byte(v / t.sum);
}

// The same expression as tap_byte_blend.
inline std::uint8_t tap_value_blend(const Taps& t, double v0, double v1, double v2) {
  const double v = (t.w0 * v0 + t.w1 * v1) + t.w2 * v2;
  return low_byte(v / t.sum / 4.0);
}

#if defined(__SSE2__)
// low_byte of four doubles, two per register, stored as four bytes.  The
// hardware truncation gives 0x80000000 for NaN and for values outside the
// int range; its low byte 0 is what low_byte gives for NaN and for values
// below the range, and values at or above 2^31 saturate to INT_MAX, whose
// low byte is 0xff.
inline void low_bytes4(std::uint8_t* o, __m128d lo, __m128d hi) {
  const __m128d top = _mm_set1_pd(2147483648.0);
  const __m128i t = _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
  const __m128 big = _mm_shuffle_ps(_mm_castpd_ps(_mm_cmpge_pd(lo, top)),
                                    _mm_castpd_ps(_mm_cmpge_pd(hi, top)), _MM_SHUFFLE(2, 0, 2, 0));
  __m128i v = _mm_and_si128(_mm_or_si128(t, _mm_castps_si128(big)), _mm_set1_epi32(0xff));
  v = _mm_packs_epi32(v, v);
  v = _mm_packus_epi16(v, v);
  const int word = _mm_cvtsi128_si32(v);
  std::memcpy(o, &word, 4);
}
#endif

// Scratch lines reused across rows: the row read, the second row, and the
// source line as doubles.  In an enlarged row that line already holds the
// vertical blend of each source byte, which every output column meeting
// the source column shares; in a reduced row it holds the byte (or the
// 3 : 1 blend), so that the per-byte loop only does the weighted sums.
struct Lines {
  std::vector<std::uint8_t> cur, second, out;
  std::vector<double> val;
};

// B is the number of bytes per pixel, or 0 for any other count, taken from
// bpp at run time.
template <int B>
void perspective_row(const PerspectivePlan& pl, const PerspectiveRow& r, int bpp_rt, Lines& ln) {
  const int bpp = B > 0 ? B : bpp_rt;
  const Box& b = pl.frame.box;
  const int cols = b.width();
  const std::size_t n_bytes = static_cast<std::size_t>(cols) * static_cast<std::size_t>(bpp);
  const std::uint8_t* cur = ln.cur.data();
  const std::uint8_t* second = ln.second.data();
  double* val = ln.val.data();
  const double cx = pl.frame.cx;
  const double bx1 = b.x1, bx2 = b.x2;

  // Rows above the box have p < y1: they take the box's first row alone.
  double fy = (r.p - static_cast<double>(r.r0)) * 10.0;
  if (fy < 0.0) fy = 0.0;

  if (r.kind == RowCase::enlarge) {
    const double gy = 10.0 - fy;
    for (std::size_t x = 0; x < n_bytes; ++x)
      val[x] = gy * static_cast<double>(cur[x]) + fy * static_cast<double>(second[x]);
  } else if (r.kind == RowCase::reduce) {
    for (std::size_t x = 0; x < n_bytes; ++x) val[x] = static_cast<double>(cur[x]);
  } else {
    for (std::size_t x = 0; x < n_bytes; ++x) val[x] = static_cast<double>(3 * cur[x] + second[x]);
  }

  std::uint8_t* o = ln.out.data();
  if (r.kind == RowCase::enlarge) {
    for (int j = 0; j < pl.width; ++j, o += bpp) {
      const double A = static_cast<double>(j - pl.halfw) * r.w + cx;
      if (A < bx1 || A >= bx2) {
        for (int k = 0; k < bpp; ++k) o[k] = 0;
        continue;
      }
      int n = trunc_to_int(A);
      if (n < b.x1) n = b.x1;
      if (n >= b.x2) n = b.x2 - 1;
      const int m = n < b.x2 - 1 ? n + 1 : n;
      const double fx = (A - static_cast<double>(n)) * 10.0;
      const double gx = 10.0 - fx;
      const double* vn = val + static_cast<std::size_t>(n - b.x1) * bpp;
      const double* vm = val + static_cast<std::size_t>(m - b.x1) * bpp;
#if defined(__SSE2__)
      if constexpr (B == 4) {
        const __m128d g = _mm_set1_pd(gx), h = _mm_set1_pd(fx), hundred = _mm_set1_pd(100.0);
        const __m128d lo = _mm_div_pd(
            _mm_add_pd(_mm_mul_pd(g, _mm_loadu_pd(vn)), _mm_mul_pd(h, _mm_loadu_pd(vm))), hundred);
        const __m128d hi = _mm_div_pd(
            _mm_add_pd(_mm_mul_pd(g, _mm_loadu_pd(vn + 2)), _mm_mul_pd(h, _mm_loadu_pd(vm + 2))),
            hundred);
        low_bytes4(o, lo, hi);
        continue;
      }
#endif
      for (int k = 0; k < bpp; ++k) o[k] = low_byte((gx * vn[k] + fx * vm[k]) / 100.0);
    }
    return;
  }
  const bool blend = r.kind == RowCase::reduce_blend;
  for (int j = 0; j < pl.width; ++j, o += bpp) {
    const double A = static_cast<double>(j - pl.halfw) * r.w + cx;
    const Taps t = (A < bx1 || A >= bx2) ? Taps{b.x1, b.x1, b.x1, 0.0, 0.0, 0.0, 0.0}
                                         : three_tap(A, r.w, b.x1, b.x2);
    if (t.sum == 0.0) {
      for (int k = 0; k < bpp; ++k) o[k] = 0;
      continue;
    }
    const double* v0 = val + static_cast<std::size_t>(t.t0 - b.x1) * bpp;
    const double* v1 = val + static_cast<std::size_t>(t.t1 - b.x1) * bpp;
    const double* v2 = val + static_cast<std::size_t>(t.t2 - b.x1) * bpp;
#if defined(__SSE2__)
    if constexpr (B == 4) {
      const __m128d a0 = _mm_set1_pd(t.w0), a1 = _mm_set1_pd(t.w1), a2 = _mm_set1_pd(t.w2);
      const __m128d sum = _mm_set1_pd(t.sum);
      __m128d lo = _mm_div_pd(
          _mm_add_pd(_mm_add_pd(_mm_mul_pd(a0, _mm_loadu_pd(v0)), _mm_mul_pd(a1, _mm_loadu_pd(v1))),
                     _mm_mul_pd(a2, _mm_loadu_pd(v2))),
          sum);
      __m128d hi = _mm_div_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(a0, _mm_loadu_pd(v0 + 2)),
                                                    _mm_mul_pd(a1, _mm_loadu_pd(v1 + 2))),
                                         _mm_mul_pd(a2, _mm_loadu_pd(v2 + 2))),
                              sum);
      if (blend) {
        const __m128d four = _mm_set1_pd(4.0);
        lo = _mm_div_pd(lo, four);
        hi = _mm_div_pd(hi, four);
      }
      low_bytes4(o, lo, hi);
      continue;
    }
#endif
    if (blend) {
      for (int k = 0; k < bpp; ++k) o[k] = tap_value_blend(t, v0[k], v1[k], v2[k]);
    } else {
      for (int k = 0; k < bpp; ++k) o[k] = tap_value(t, v0[k], v1[k], v2[k]);
    }
  }
}

}  // namespace

void run_perspective(const PerspectivePlan& pl, int bpp, const LineIo& io) {
  const Box& b = pl.frame.box;
  const int cols = b.width();
  const std::size_t row_bytes = static_cast<std::size_t>(cols) * static_cast<std::size_t>(bpp);
  Lines ln;
  ln.cur.resize(row_bytes);
  ln.second.resize(row_bytes);
  ln.val.resize(row_bytes);
  ln.out.resize(static_cast<std::size_t>(pl.width) * static_cast<std::size_t>(bpp));

  void (*row_fn)(const PerspectivePlan&, const PerspectiveRow&, int, Lines&) = &perspective_row<0>;
  switch (bpp) {
    case 1: row_fn = &perspective_row<1>; break;
    case 2: row_fn = &perspective_row<2>; break;
    case 3: row_fn = &perspective_row<3>; break;
    case 4: row_fn = &perspective_row<4>; break;
    default: break;
  }

  int prev = b.y1;
  for (int i = 0; i < pl.height; ++i) {
    const PerspectiveRow r = plan_row(pl, i, prev);
    io.read_row(ln.cur.data(), b.x1, r.r0, cols);
    if (r.kind == RowCase::enlarge)
      io.read_row(ln.second.data(), b.x1, r.r0 < b.y2 - 1 ? r.r0 + 1 : r.r0, cols);
    else if (r.kind == RowCase::reduce_blend)
      io.read_row(ln.second.data(), b.x1, r.r0 - 1, cols);

    row_fn(pl, r, bpp, ln);

    io.write_row(ln.out.data(), 0, i, pl.width);
    prev = r.r0;
    if (io.progress && i % 10 == 0)
      io.progress(static_cast<double>(i) / static_cast<double>(pl.height));
  }
}

}  // namespace lentavo
