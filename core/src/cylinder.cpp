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

// Two doubles at a time: the byte loop's divisions and products go in
// pairs.  Lane-wise IEEE operations give exactly the scalar results, and
// -ffp-contract=off keeps them unfused here too.
typedef double Pair __attribute__((vector_size(16)));
typedef long long PairMask __attribute__((vector_size(16)));
typedef int IntPair __attribute__((vector_size(8)));

// three_tap with the clamp of the two outer weights done on bit masks: where
// the picture's rows fall between the taps is irregular, so a branch on the
// sign of an outer weight is mispredicted often.  w < 0 gives +0.0, a -0.0
// or a NaN passes through, exactly as in tap_weight.
inline void column_taps(double c, double d, int lo, int hi, Taps& t) {
  int n = trunc_to_int(c);
  if (n < lo) n = lo;
  if (n >= hi) n = hi - 1;
  const Pair ct = {c, c}, dt = {d, d}, zero = {0.0, 0.0};
  const Pair outer = {static_cast<double>(n - 1), static_cast<double>(n + 1)};
  const Pair w = ((ct - outer) + dt) * ((outer - ct) + dt);
  const Pair kept = reinterpret_cast<Pair>(reinterpret_cast<PairMask>(w) & ~(w < zero));
  // Field by field into the plan: a whole struct built on the stack and
  // copied stalls on store forwarding.
  double w0 = kept[0], w2 = kept[1];
  const double w1 = tap_weight(n, c, d);
  t.t0 = n - 1;
  t.t1 = n;
  t.t2 = n + 1;
  if (n - 1 < lo) {
    t.t0 = lo;
    w0 = 0.0;
  }
  if (n + 1 >= hi) {
    t.t2 = hi - 1;
    w2 = 0.0;
  }
  t.w0 = w0;
  t.w1 = w1;
  t.w2 = w2;
  t.sum = (w0 + w1) + w2;
}

// low_byte of both lanes.  Where both lie strictly between -2^31 - 1 and
// 2^31 (so neither is NaN nor infinite) trunc_to_int is the plain
// truncation, done for both at once; elsewhere low_byte itself decides.
inline void low_bytes(Pair r, std::uint8_t* o) {
  const Pair lo = {-2147483649.0, -2147483649.0}, hi = {2147483648.0, 2147483648.0};
  const PairMask fits = (r > lo) & (r < hi);
  if (fits[0] & fits[1]) {
    const IntPair n = __builtin_convertvector(r, IntPair);
    o[0] = static_cast<std::uint8_t>(static_cast<unsigned>(n[0]) & 0xffu);
    o[1] = static_cast<std::uint8_t>(static_cast<unsigned>(n[1]) & 0xffu);
  } else {
    o[0] = low_byte(r[0]);
    o[1] = low_byte(r[1]);
  }
}

// Every byte value as a double, the exact result of the conversion.
struct ByteTable {
  double v[256];
  constexpr ByteTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = static_cast<double>(i);
  }
};
constexpr ByteTable kByte{};

// The per-byte work of one output pixel, with the pixel size known at
// compile time.  Each byte is computed exactly as tap_byte / tap_byte_blend
// do: the same products, sums and divisions in the same order.
template <int Bpp>
inline void pixel_plain(const Taps& t, const std::uint8_t* p0, const std::uint8_t* p1,
                        const std::uint8_t* p2, std::uint8_t* o) {
  if (t.sum == 0.0) {
    for (int q = 0; q < Bpp; ++q) o[q] = 0;
    return;
  }
  const Pair w0 = {t.w0, t.w0}, w1 = {t.w1, t.w1}, w2 = {t.w2, t.w2}, sum = {t.sum, t.sum};
  int q = 0;
  for (; q + 1 < Bpp; q += 2) {
    const Pair v0 = {kByte.v[p0[q]], kByte.v[p0[q + 1]]};
    const Pair v1 = {kByte.v[p1[q]], kByte.v[p1[q + 1]]};
    const Pair v2 = {kByte.v[p2[q]], kByte.v[p2[q + 1]]};
    low_bytes(((w0 * v0 + w1 * v1) + w2 * v2) / sum, o + q);
  }
  if (q < Bpp) o[q] = tap_byte(t, p0[q], p1[q], p2[q]);
}

// Bytes q and q+1 of the 3 : 1 blend, formed in integers, as doubles.
inline Pair blend_pair(const std::uint8_t* a, const std::uint8_t* b, int q) {
  return Pair{static_cast<double>(3 * a[q] + b[q]), static_cast<double>(3 * a[q + 1] + b[q + 1])};
}

template <int Bpp>
inline void pixel_blend(const Taps& t, const std::uint8_t* a0, const std::uint8_t* a1,
                        const std::uint8_t* a2, const std::uint8_t* b0, const std::uint8_t* b1,
                        const std::uint8_t* b2, std::uint8_t* o) {
  if (t.sum == 0.0) {
    for (int q = 0; q < Bpp; ++q) o[q] = 0;
    return;
  }
  const Pair w0 = {t.w0, t.w0}, w1 = {t.w1, t.w1}, w2 = {t.w2, t.w2}, sum = {t.sum, t.sum};
  const Pair four = {4.0, 4.0};
  int q = 0;
  for (; q + 1 < Bpp; q += 2) {
    const Pair v0 = blend_pair(a0, b0, q), v1 = blend_pair(a1, b1, q), v2 = blend_pair(a2, b2, q);
    low_bytes(((w0 * v0 + w1 * v1) + w2 * v2) / sum / four, o + q);
  }
  if (q < Bpp) o[q] = tap_byte_blend(t, 3 * a0[q] + b0[q], 3 * a1[q] + b1[q], 3 * a2[q] + b2[q]);
}

// The vertical resampling of one column is the same for every byte, so it is
// worked out for a block of rows first, in a pass with no dependence on the
// pixels, and the pixel pass then has only independent rows.  Blocks keep
// the plan in the first-level cache, next to the column buffers and the
// host's tiles.
constexpr int kBlockRows = 256;

struct RowPlan {
  double edge[kBlockRows + 1];  // source position of each row edge of the block
  Taps taps[kBlockRows];        // per output row; a blank row has weights 0 and sum 0
};

// Rows j0 .. j0+n-1, counted from y1.
void plan_rows(const Frame& fr, double k, int j0, int n, RowPlan& plan) {
  const Box& b = fr.box;
  const double cy = fr.cy, by1 = b.y1, by2 = b.y2;
  // Row j's bottom edge is row j+1's top edge, the same expression of the
  // same integer, so each edge is computed once, two per division.
  double* e = plan.edge;
  const Pair kk = {k, k}, cc = {cy, cy};
  const int y0 = b.y1 + j0;
  int r = 0;
  for (; r + 1 <= n; r += 2) {
    const Pair y = {static_cast<double>(y0 + r), static_cast<double>(y0 + r + 1)};
    const Pair v = (y - cc) / kk + cc;
    e[r] = v[0];
    e[r + 1] = v[1];
  }
  for (; r <= n; ++r) e[r] = (static_cast<double>(y0 + r) - cy) / k + cy;

  for (int j = 0; j < n; ++j) {
    const double ya = e[j], yb = e[j + 1];
    Taps& t = plan.taps[j];
    if (by1 >= yb || ya >= by2) {
      // Every byte comes out 0, as tap_byte gives for a zero sum.
      t.t0 = t.t1 = t.t2 = b.y1;
      t.w0 = t.w1 = t.w2 = t.sum = 0.0;
    } else {
      column_taps((ya + yb) / 2.0 - 0.5, yb - ya, b.y1, b.y2, t);
    }
  }
}

// Rows y1 .. y2-1 of one mapped column, vertical scale k, into out.  Bpp 0
// stands for a pixel size known only at run time.
template <int Bpp>
void map_rows(const Frame& fr, int bpp_rt, double k, RowPlan& plan, bool blend,
              const std::uint8_t* col_a, const std::uint8_t* col_b, std::uint8_t* out) {
  const Box& b = fr.box;
  const int bpp = Bpp > 0 ? Bpp : bpp_rt;
  const int rows = b.height();
  for (int j0 = 0; j0 < rows; j0 += kBlockRows) {
    const int n = std::min(kBlockRows, rows - j0);
    plan_rows(fr, k, j0, n, plan);
    std::uint8_t* o = out + static_cast<std::size_t>(j0) * bpp;
    for (int j = 0; j < n; ++j, o += bpp) {
      const Taps& t = plan.taps[j];
      const std::size_t r0 = static_cast<std::size_t>(t.t0 - b.y1) * bpp;
      const std::size_t r1 = static_cast<std::size_t>(t.t1 - b.y1) * bpp;
      const std::size_t r2 = static_cast<std::size_t>(t.t2 - b.y1) * bpp;
      if constexpr (Bpp > 0) {
        if (blend)
          pixel_blend<Bpp>(t, col_a + r0, col_a + r1, col_a + r2, col_b + r0, col_b + r1,
                           col_b + r2, o);
        else
          pixel_plain<Bpp>(t, col_a + r0, col_a + r1, col_a + r2, o);
      } else if (blend) {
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

void map_rows_any(const Frame& fr, int bpp, double k, RowPlan& plan, bool blend,
                  const std::uint8_t* col_a, const std::uint8_t* col_b, std::uint8_t* out) {
  switch (bpp) {
    case 1: return map_rows<1>(fr, bpp, k, plan, blend, col_a, col_b, out);
    case 2: return map_rows<2>(fr, bpp, k, plan, blend, col_a, col_b, out);
    case 3: return map_rows<3>(fr, bpp, k, plan, blend, col_a, col_b, out);
    case 4: return map_rows<4>(fr, bpp, k, plan, blend, col_a, col_b, out);
    default: return map_rows<0>(fr, bpp, k, plan, blend, col_a, col_b, out);
  }
}

}  // namespace

CylinderResult run_cylinder(const Frame& fr, int bpp, const LineIo& io) {
  const Box& b = fr.box;
  const int rows = b.height();
  const std::size_t col_bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(bpp);
  std::vector<std::uint8_t> col_a(col_bytes), col_b(col_bytes), out(col_bytes);
  RowPlan plan;

  const double cx = fr.cx, f = fr.f;
  const double bx1 = b.x1, bx2 = b.x2;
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
        map_rows_any(fr, bpp, std::cos(a0), plan, blend, col_a.data(), col_b.data(), out.data());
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
