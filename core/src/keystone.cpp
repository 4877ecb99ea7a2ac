/*
 * Projects a picture tilted about the horizontal line through its centre onto an output image,
 * working backwards from each output row to a source row and a column step. plan_perspective turns
 * the settings into a plan or a refusal, and the rendering functions take that plan without
 * checking it again. The classic path plans its rows in order, then resamples them, serially or in
 * parallel bands. The precise path hands the same geometry, taken at pixel centres, to
 * warp_through_lens. A roll changes the plan's size and origin, and the classic path ignores it.
 */
#include "lentavo/keystone.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lentavo/lens_warp.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/parallel.hpp"
#include "lentavo/resample.hpp"


namespace lentavo {

namespace {

// With a null why the caller learns only that there is no plan.
std::optional<PerspectivePlan> refuse(Refusal* why, Refusal r) {
  if (why) *why = r;
  return std::nullopt;
}

// The exact geometry, with the terms an output row shares: its source row
// and the source columns per output column, dY/dt = f cos a f / den^2.
struct PerspectiveWarp {
  // Held by reference: the plan has to outlive the warp.
  const PerspectivePlan& pl;
  OutputShift shift;

  struct Row {
    bool valid;
    double y, w, sx, sy;
  };
  // Works at pixel centres, where plan_row uses the bare index. The shift is subtracted from the
  // output position: with shift.y = 0.25, row 10 is computed at 10.25.
  Row row(int i) const {
    const double f = pl.frame.f;
    const double t = ((static_cast<double>(i) + 0.5) - shift.y) - pl.T1;
    const double den = f - t * pl.s;
    // den reaches zero where the line of sight runs parallel to the source plane; past that the
    // formula would yield a mirrored point. Written as a negation so that a NaN is invalid too.
    if (!(den > 0.0)) return {false, 0.0, 1.0, 1.0, 1.0};
    const double w = f / den;
    const double y = pl.frame.cy + ((f * pl.c) * t) / den;
    return {true, y, w, kernel_scale(w), kernel_scale(((f * pl.c) * f) / (den * den))};
  }
  // The centre falls on output column halfw, so the distance from there times w is the distance
  // from cx in the source.
  double column_in(const Row& r, int j) const {
    return pl.frame.cx + (((static_cast<double>(j) + 0.5) - shift.x) - static_cast<double>(pl.halfw)) * r.w;
  }
  SourcePoint source(int x, int y) const {
    const Row r = row(y);
    if (!r.valid) return {false, 0.0, 0.0, 1.0, 1.0};
    return {true, column_in(r, x), r.y, r.sx, r.sy};
  }
};

// The rolled picture's footprint on the vertical plane at f cos a: across
// from the centre, and down from the picture's centre at f sin a up.
Bounds rolled_bounds(const Frame& fr, const PerspectivePlan& pl, const Roll& roll) {
  Bounds b;
  const double f = fr.f;
  each_edge_direction(fr, make_pose(pl.a, roll), [&](const Direction& d) {
    double v[3];
    world_of(d.azimuth, d.elevation, v);
    // A direction that does not point ahead never meets the plane, and a single one leaves the
    // whole footprint without bounds.
    if (!(v[2] > 1e-9)) {
      b.valid = false;
      return;
    }
    // Stretches the direction until its depth is f cos a, where across and up can be read off.
    // Output rows count downwards, hence the subtraction of v[1].
    const double lambda = (f * pl.c) / v[2];
    b.add(lambda * v[0], f * pl.s - lambda * v[1]);
  });
  return b;
}

// The footprint's output, the centre at whole pixels.
void roll_extent(const Bounds& b, PerspectivePlan* pl, double* w, double* h) {
  // Replaces the unrolled T1 and halfw, from which row and column_in take their origin. A
  // footprint from -120.4 to 98.2 across gives halfw 121 and a width of ceil(219.2) = 220, so
  // halfw is no longer half the width.
  pl->T1 = std::ceil(-b.vmin);
  const double halfw = std::ceil(-b.umin);
  *w = std::ceil(halfw + b.umax);
  *h = std::ceil(pl->T1 + b.vmax);
  // A halfw beyond int is stored as 0; w still carries the real size for output_fit to judge.
  pl->halfw = fits_int(halfw) ? trunc_to_int(halfw) : 0;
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

std::optional<PerspectivePlan> plan_perspective(const TransformVals& vals, Box box, Refusal* why, double roll) {
  const std::optional<Frame> fr = open_frame(vals, box, why);
  if (!fr) return std::nullopt;

  PerspectivePlan pl = perspective_geometry(*fr, vals.inclination);
  // T and H divide by these depths. At 45 degrees with f = cy the top edge has D1 = 0 and would
  // lie infinitely far out. A negative depth passes here but makes T and H negative, which the
  // extent test below refuses.
  if (std::fabs(pl.D1) < 0.0001) return refuse(why, Refusal::perspective_depth);
  if (std::fabs(pl.D2) < 0.0001) return refuse(why, Refusal::perspective_depth);
  // Each half-width may reach 2 cx, so with cx = 150 the output stops at 600 columns.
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
  // Side lengths and emptiness are settled above, so memory is the only refusal left.
  if (output_fit(pl.width, pl.height, kAssumedBpp, memory_bound()) != Refusal::none)
    return refuse(why, Refusal::output_memory);
  // The tests above judge the unrolled plan; a rolled one has to pass them as well.
  if (!std::isfinite(roll)) return refuse(why, Refusal::roll_not_finite);
  pl.roll = make_roll(roll);
  if (!pl.roll.any()) return pl;
  // Rolled, the precise rendering alone runs: the output is the footprint.
  const Bounds b = rolled_bounds(*fr, pl, pl.roll);
  if (!b.valid) return refuse(why, Refusal::perspective_depth);
  double w = 0.0, h = 0.0;
  roll_extent(b, &pl, &w, &h);
  // Tested as doubles, before the truncation to int below.
  const Refusal fit = output_fit(w, h, kAssumedBpp, memory_bound());
  if (fit != Refusal::none) return refuse(why, fit);
  pl.width = trunc_to_int(w);
  pl.height = trunc_to_int(h);
  return pl;
}

// prev is the r0 of the output row before, or the box's first row for row 0. Only r0 is clamped to
// the box; p keeps its true value for the vertical weights.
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
  // w is the source columns per output column, equal to f / (f - t s). In the 30 degree example it
  // runs from 0.71 at the top, enlarged, to 1.29 at the bottom. There the source advances about
  // 1.44 rows per output row, so some steps skip a row: going from r0 = 10 to 12 blends row 11 in.
  if (r.w < 1.0)
    r.kind = RowCase::enlarge;
  else if (r.r0 - prev <= 1)
    r.kind = RowCase::reduce;
  else
    r.kind = RowCase::reduce_blend;
  return r;
}

namespace {

// Scratch lines reused across rows: the row read, the second row, the
// source line as doubles, and the output row.  In an enlarged row that line
// already holds the vertical blend of each source sample, which every
// output column meeting the source column shares; in a reduced row it holds
// the sample (or the 3 : 1 blend), so that the per-sample loop only does the
// weighted sums.
template <typename T>
struct Lines {
  std::vector<T> cur, second, out;
  std::vector<double> val;
};

// C is the channel count, 0 for one known only at run time.
template <typename T, int C>
void perspective_row(const PerspectivePlan& pl, const PerspectiveRow& r, const PixelLayout& l,
                     Lines<T>& ln) {
  const int ch = C > 0 ? C : l.channels;
  const Box& b = pl.frame.box;
  const int cols = b.width();
  const std::size_t n = static_cast<std::size_t>(cols) * static_cast<std::size_t>(ch);
  const T* cur = ln.cur.data();
  const T* second = ln.second.data();
  double* val = ln.val.data();
  const double cx = pl.frame.cx;
  const double bx1 = b.x1, bx2 = b.x2;
  // finish_pixel needs the raw samples with their weights, because val has already mixed two rows
  // together.
  const bool rules = l.indexed || l.alpha;

  // Rows above the box have p < y1: they take the box's first row alone.
  double fy = (r.p - static_cast<double>(r.r0)) * 10.0;
  if (fy < 0.0) fy = 0.0;

  if (r.kind == RowCase::enlarge) {
    // Weights are in tenths: p = 12.3 gives gy = 7 and fy = 3. With the column weights, also in
    // tenths, the four products total 100, hence the division below.
    const double gy = 10.0 - fy;
    for (std::size_t x = 0; x < n; ++x)
      val[x] = gy * static_cast<double>(cur[x]) + fy * static_cast<double>(second[x]);
  } else if (r.kind == RowCase::reduce) {
    for (std::size_t x = 0; x < n; ++x) val[x] = static_cast<double>(cur[x]);
  } else {
    for (std::size_t x = 0; x < n; ++x)
      val[x] = 3.0 * static_cast<double>(cur[x]) + static_cast<double>(second[x]);
  }

  T* o = ln.out.data();
  if (r.kind == RowCase::enlarge) {
    const double gy = 10.0 - fy;
    for (int j = 0; j < pl.width; ++j, o += ch) {
      const double A = static_cast<double>(j - pl.halfw) * r.w + cx;
      // Columns outside the box become zero, whereas rows outside it repeat an edge row.
      if (A < bx1 || A >= bx2) {
        for (int k = 0; k < ch; ++k) o[k] = T(0);
        continue;
      }
      int nn = trunc_to_int(A);
      if (nn < b.x1) nn = b.x1;
      if (nn >= b.x2) nn = b.x2 - 1;
      const int m = nn < b.x2 - 1 ? nn + 1 : nn;
      const double fx = (A - static_cast<double>(nn)) * 10.0;
      const double gx = 10.0 - fx;
      const std::size_t on = static_cast<std::size_t>(nn - b.x1) * ch;
      const std::size_t om = static_cast<std::size_t>(m - b.x1) * ch;
      for (int k = 0; k < ch; ++k) o[k] = store_sample<T>((gx * val[on + k] + fx * val[om + k]) / 100.0);
      if (rules) {
        const T* const px[4] = {cur + on, cur + om, second + on, second + om};
        const double w[4] = {gy * gx, gy * fx, fy * gx, fy * fx};
        finish_pixel(l, px, w, o);
      }
    }
    return;
  }
  const bool blend = r.kind == RowCase::reduce_blend;
  for (int j = 0; j < pl.width; ++j, o += ch) {
    const double A = static_cast<double>(j - pl.halfw) * r.w + cx;
    // Outside the box the sum is zero, so such columns share the zero-filling branch below.
    const Taps t = (A < bx1 || A >= bx2) ? Taps{b.x1, b.x1, b.x1, 0.0, 0.0, 0.0, 0.0}
                                         : three_tap(A, r.w, b.x1, b.x2);
    if (t.sum == 0.0) {
      for (int k = 0; k < ch; ++k) o[k] = T(0);
      continue;
    }
    const std::size_t o0 = static_cast<std::size_t>(t.t0 - b.x1) * ch;
    const std::size_t o1 = static_cast<std::size_t>(t.t1 - b.x1) * ch;
    const std::size_t o2 = static_cast<std::size_t>(t.t2 - b.x1) * ch;
    if (blend) {
      // val holds four parts here: samples 100 and 200 give 3 * 100 + 200 = 500, and 500 / 4 =
      // 125.
      for (int k = 0; k < ch; ++k)
        o[k] = store_sample<T>(tap_mean(t, val[o0 + k], val[o1 + k], val[o2 + k]) / 4.0);
      if (rules) {
        const T* const px[6] = {cur + o0, cur + o1, cur + o2, second + o0, second + o1, second + o2};
        const double w[6] = {3.0 * t.w0, 3.0 * t.w1, 3.0 * t.w2, t.w0, t.w1, t.w2};
        finish_pixel(l, px, w, o);
      }
    } else {
      for (int k = 0; k < ch; ++k) o[k] = store_sample<T>(tap_mean(t, val[o0 + k], val[o1 + k], val[o2 + k]));
      if (rules) {
        const T* const px[3] = {cur + o0, cur + o1, cur + o2};
        const double w[3] = {t.w0, t.w1, t.w2};
        finish_pixel(l, px, w, o);
      }
    }
  }
}

// Output rows [i0, i1), from the rows planned in order.
template <typename T, int C>
void perspective_rows(const PerspectivePlan& pl, const std::vector<PerspectiveRow>& rows,
                      const PixelLayout& l, const LineIo& io, int i0, int i1, bool report) {
  const Box& b = pl.frame.box;
  const int cols = b.width();
  const std::size_t row_samples = static_cast<std::size_t>(cols) * static_cast<std::size_t>(l.channels);
  Lines<T> ln;
  ln.cur.resize(row_samples);
  ln.second.resize(row_samples);
  ln.val.resize(row_samples);
  ln.out.resize(static_cast<std::size_t>(pl.width) * static_cast<std::size_t>(l.channels));
  auto bytes = [](std::vector<T>& v) { return reinterpret_cast<std::uint8_t*>(v.data()); };
  for (int i = i0; i < i1; ++i) {
    const PerspectiveRow& r = rows[static_cast<std::size_t>(i)];
    io.read_row(bytes(ln.cur), b.x1, r.r0, cols);
    // A plain reduced row leaves an older row in second, so perspective_row must not read it in
    // that case. For a blend, r0 is at least prev + 2, which keeps r0 - 1 inside the box.
    if (r.kind == RowCase::enlarge)
      io.read_row(bytes(ln.second), b.x1, r.r0 < b.y2 - 1 ? r.r0 + 1 : r.r0, cols);
    else if (r.kind == RowCase::reduce_blend)
      io.read_row(bytes(ln.second), b.x1, r.r0 - 1, cols);
    perspective_row<T, C>(pl, r, l, ln);
    io.write_row(bytes(ln.out), 0, i, pl.width);
    if (report && io.progress && i % 10 == 0)
      io.progress(static_cast<double>(i) / static_cast<double>(pl.height));
  }
}

// C fixes the channel count at compile time for the inner loops.
template <typename T, int C>
void perspective_typed(const PerspectivePlan& pl, const PixelLayout& l, const LineIo& io, int threads) {
  // Whether a row blends depends on the row read before it: planned in order.
  std::vector<PerspectiveRow> rows(static_cast<std::size_t>(pl.height));
  int prev = pl.frame.box.y1;
  for (int i = 0; i < pl.height; ++i) {
    rows[static_cast<std::size_t>(i)] = plan_row(pl, i, prev);
    prev = rows[static_cast<std::size_t>(i)].r0;
  }
  // The whole height is planned before the band is cut out: a band planned alone would not know
  // the row read before its first one.
  const RowBand band = row_band(io, pl.height);
  if (threads <= 1) return perspective_rows<T, C>(pl, rows, l, io, band.first, band.end, true);
  // The workers count from 0 within the band, so band.first is added back. Each call has its own
  // scratch lines and shares only the finished plan, but read_row and write_row may run
  // concurrently. Progress is left to parallel_for.
  parallel_for(band.end - band.first, threads, 16,
               [&](int i0, int i1) { perspective_rows<T, C>(pl, rows, l, io, band.first + i0, band.first + i1, false); },
               io.progress);
}

}  // namespace

void run_perspective(const PerspectivePlan& pl, const PixelLayout& l, const LineIo& io, int threads) {
  with_sample_type(l.type, [&](auto tag) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
    switch (l.channels) {
      case 1: return perspective_typed<T, 1>(pl, l, io, threads);
      case 2: return perspective_typed<T, 2>(pl, l, io, threads);
      case 3: return perspective_typed<T, 3>(pl, l, io, threads);
      case 4: return perspective_typed<T, 4>(pl, l, io, threads);
      default: return perspective_typed<T, 0>(pl, l, io, threads);
    }
  });
}

void run_perspective(const PerspectivePlan& pl, int bpp, const LineIo& io) {
  run_perspective(pl, plain_layout(bpp), io, 1);
}

Extent extent_of(const PerspectivePlan& plan) { return {plan.width, plan.height, 0, 0, true}; }

// Refuses nothing, and keeps doubles so that sizes beyond int survive. A roll that is not finite
// yields the unrolled size.
OutputSizes perspective_sizes(const TransformVals& vals, const Frame& fr, double roll) {
  PerspectivePlan g = perspective_geometry(fr, vals.inclination);
  if (roll != 0.0 && std::isfinite(roll)) {
    double w = 0.0, h = 0.0;
    roll_extent(rolled_bounds(fr, g, make_roll(roll)), &g, &w, &h);
    return {w, h};
  }
  // Truncates as plan_perspective does, so both agree on an accepted unrolled plan.
  return {2.0 * std::trunc(std::max(g.H1, g.H2)), std::trunc(g.T1 + g.T2)};
}

// Chooses between plain and rolled warp just as run_precise does; the two have to stay in step.
// The lens plays no part here.
SourcePoint source_of(const PerspectivePlan& plan, int x, int y, OutputShift shift) {
  const PerspectiveWarp g{plan, shift};
  if (plan.roll.any()) return Rolled<PerspectiveWarp>{g, plan.frame, plan.roll}.source(x, y);
  return g.source(x, y);
}

void run_precise(const PerspectivePlan& plan, const PixelLayout& layout, const LineIo& io, int threads,
                 OutputShift shift, const LensDistortion* lens) {
  const PerspectiveWarp g{plan, shift};
  if (plan.roll.any())
    return warp_through_lens(Rolled<PerspectiveWarp>{g, plan.frame, plan.roll}, lens,
                             WarpExtent{plan.frame.box, plan.width, plan.height, 0, 0}, layout, io, threads);
  warp_through_lens(g, lens, WarpExtent{plan.frame.box, plan.width, plan.height, 0, 0}, layout, io, threads);
}

// Not for a rolled plan: its T1, halfw and size describe the rolled footprint, while plan_row
// would still apply the unrolled mapping.
void run_classic(const PerspectivePlan& plan, const PixelLayout& layout, const LineIo& io, int threads) {
  run_perspective(plan, layout, io, threads);
}

}  // namespace lentavo
