#include "lentavo/cylinder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lentavo/lens_warp.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/parallel.hpp"
#include "lentavo/resample.hpp"

namespace lentavo {

namespace {

// pi/2 - 0.0001: keeps tan away from its poles.
constexpr double kAngleGate = 1.5706963267948966;

// The vertical resampling of one column is the same for every channel, so
// it is worked out for a block of rows first, and the pixel pass then has
// only independent rows.  Blocks keep the taps in the first-level cache.
constexpr int kBlockRows = 256;

struct RowPlan {
  double edge[kBlockRows + 1];  // source position of each row edge of the block
  Taps taps[kBlockRows];        // per output row; a blank row has weights 0 and sum 0
};

typedef double Lanes2 __attribute__((vector_size(2 * sizeof(double))));
typedef std::int64_t Mask2 __attribute__((vector_size(2 * sizeof(std::int64_t))));
typedef std::int32_t Ints2 __attribute__((vector_size(2 * sizeof(std::int32_t))));

// The weights of taps t at centre c and width d, as tap_weight gives them.
inline Lanes2 tap_weights(Lanes2 t, Lanes2 c, Lanes2 d) {
  const Lanes2 w = ((c - t) + d) * ((t - c) + d);
  const Lanes2 zero = {0.0, 0.0};
  return w < 0.0 ? zero : w;
}

// Rows j0 .. j0+n-1, counted from y1.  Row j's bottom edge is row j+1's
// top edge, the same expression of the same integer, so each edge is
// computed once.
void plan_rows(const Frame& fr, double k, int j0, int n, RowPlan& plan) {
  const Box& b = fr.box;
  const double cy = fr.cy, by1 = b.y1, by2 = b.y2;
  const int y0 = b.y1 + j0;
  for (int r = 0; r <= n; ++r) plan.edge[r] = (static_cast<double>(y0 + r) - cy) / k + cy;
  // Stored field by field: a whole Taps assembled on the stack and copied
  // out stalled each row on a load wider than the stores before it.
  const auto store = [&plan](int j, const Taps& t) {
    Taps& d = plan.taps[j];
    d.t0 = t.t0;
    d.t1 = t.t1;
    d.t2 = t.t2;
    d.w0 = t.w0;
    d.w1 = t.w1;
    d.w2 = t.w2;
    d.sum = t.sum;
  };
  const auto one = [&](int j) {
    const double ya = plan.edge[j], yb = plan.edge[j + 1];
    store(j, by1 >= yb || ya >= by2 ? Taps{b.y1, b.y1, b.y1, 0.0, 0.0, 0.0, 0.0}
                                    : three_tap((ya + yb) / 2.0 - 0.5, yb - ya, b.y1, b.y2));
  };
  // Two rows at a time where both have three taps inside the box, the
  // usual case: each lane does what three_tap does, and the centre's
  // truncation is the int one, as c lies within the box.
  const double lo = by1 + 1.0, hi = by2 - 1.0;
  int j = 0;
  for (; j + 1 < n; j += 2) {
    Lanes2 ya, yb;
    std::memcpy(&ya, plan.edge + j, sizeof ya);
    std::memcpy(&yb, plan.edge + j + 1, sizeof yb);
    const Lanes2 c = (ya + yb) / 2.0 - 0.5, d = yb - ya;
    const Mask2 inner = (c >= lo) & (c < hi);
    if (!(inner[0] && inner[1])) {
      one(j);
      one(j + 1);
      continue;
    }
    const Ints2 ni = __builtin_convertvector(c, Ints2);
    const Lanes2 t1 = __builtin_convertvector(ni, Lanes2);
    const Lanes2 w0 = tap_weights(t1 - 1.0, c, d), w1 = tap_weights(t1, c, d), w2 = tap_weights(t1 + 1.0, c, d);
    const Lanes2 sum = (w0 + w1) + w2;
    for (int q = 0; q < 2; ++q) store(j + q, Taps{ni[q] - 1, ni[q], ni[q] + 1, w0[q], w1[q], w2[q], sum[q]});
  }
  for (; j < n; ++j) one(j);
}

// Rows y1 .. y2-1 of one mapped column from source column a (and b, the
// column left of it, in a blend), whose rows lie step samples apart.  C is
// the channel count, 0 for one known only at run time.
template <typename T, int C>
void map_column(const Frame& fr, const PixelLayout& l, const CylinderColumn& col, RowPlan& plan,
                const T* a, const T* b, std::size_t step, T* out, const RowBand& band) {
  const Box& box = fr.box;
  const int ch = C > 0 ? C : l.channels;
  for (int j0 = band.first; j0 < band.end; j0 += kBlockRows) {
    const int n = std::min(kBlockRows, band.end - j0);
    plan_rows(fr, col.k, j0, n, plan);
    T* o = out + static_cast<std::size_t>(j0) * ch;
    for (int j = 0; j < n; ++j, o += ch) {
      const Taps& t = plan.taps[j];
      if (t.sum == 0.0) {
        for (int q = 0; q < ch; ++q) o[q] = T(0);
        continue;
      }
      const std::size_t r0 = static_cast<std::size_t>(t.t0 - box.y1) * step;
      const std::size_t r1 = static_cast<std::size_t>(t.t1 - box.y1) * step;
      const std::size_t r2 = static_cast<std::size_t>(t.t2 - box.y1) * step;
      if (col.blend) {
        for (int q = 0; q < ch; ++q) {
          const double v0 = 3.0 * static_cast<double>(a[r0 + q]) + static_cast<double>(b[r0 + q]);
          const double v1 = 3.0 * static_cast<double>(a[r1 + q]) + static_cast<double>(b[r1 + q]);
          const double v2 = 3.0 * static_cast<double>(a[r2 + q]) + static_cast<double>(b[r2 + q]);
          o[q] = store_sample<T>(tap_mean(t, v0, v1, v2) / 4.0);
        }
        if (l.indexed || l.alpha) {
          const T* const px[6] = {a + r0, a + r1, a + r2, b + r0, b + r1, b + r2};
          const double w[6] = {3.0 * t.w0, 3.0 * t.w1, 3.0 * t.w2, t.w0, t.w1, t.w2};
          finish_pixel(l, px, w, o);
        }
      } else {
        for (int q = 0; q < ch; ++q)
          o[q] = store_sample<T>(tap_mean(t, static_cast<double>(a[r0 + q]),
                                          static_cast<double>(a[r1 + q]),
                                          static_cast<double>(a[r2 + q])));
        if (l.indexed || l.alpha) {
          const T* const px[3] = {a + r0, a + r1, a + r2};
          const double w[3] = {t.w0, t.w1, t.w2};
          finish_pixel(l, px, w, o);
        }
      }
    }
  }
}

// The source rows [first, end) the taps of a band's rows read in a column.
RowBand tap_rows(const Frame& fr, double k, const RowBand& band, RowPlan& plan) {
  const Box& b = fr.box;
  if (band.whole) return {b.y1, b.y2, true};
  int first = b.y2, end = b.y1;
  for (int j0 = band.first; j0 < band.end; j0 += kBlockRows) {
    const int n = std::min(kBlockRows, band.end - j0);
    plan_rows(fr, k, j0, n, plan);
    for (int j = 0; j < n; ++j) {
      const Taps& t = plan.taps[j];
      if (t.sum == 0.0) continue;
      first = std::min({first, t.t0, t.t1, t.t2});
      end = std::max({end, t.t0 + 1, t.t1 + 1, t.t2 + 1});
    }
  }
  return {first, std::max(first, end), false};
}

// Output columns [i0, i1) counted from x1, the rows of the band.
template <typename T, int C>
void run_columns(const CylinderPlan& plan, const PixelLayout& l, const LineIo& io, int i0, int i1,
                 bool report) {
  const Box& b = plan.frame.box;
  const int rows = b.height();
  const RowBand band = row_band(io, rows);
  const std::size_t ch = static_cast<std::size_t>(l.channels);
  const std::size_t samples = static_cast<std::size_t>(rows) * ch;
  RowPlan rp;
  // A source in memory is read in place, down its columns: copying each
  // column out first cost as much as the mapping's own loads.
  std::size_t stride = 0;
  const std::uint8_t* view = io.view_rect ? io.view_rect(b.x1, b.y1, b.width(), b.height(), &stride) : nullptr;
  if (stride % sizeof(T) != 0) view = nullptr;
  std::vector<T> col_a(view ? 0 : samples), col_b(view ? 0 : samples), out(samples);
  // Within a band only the rows its taps read are read, each at its place.
  auto at_row = [&](std::vector<T>& v, int y) {
    return reinterpret_cast<std::uint8_t*>(v.data() + static_cast<std::size_t>(y - b.y1) * ch);
  };
  for (int c = i0; c < i1; ++c) {
    const CylinderColumn& col = plan.columns[static_cast<std::size_t>(c)];
    const int i = b.x1 + c;
    if (col.mapped && view) {
      const T* a = reinterpret_cast<const T*>(view) + static_cast<std::size_t>(col.s - b.x1) * ch;
      map_column<T, C>(plan.frame, l, col, rp, a, col.blend ? a - ch : a, stride / sizeof(T), out.data(), band);
    } else if (col.mapped) {
      const RowBand read = tap_rows(plan.frame, col.k, band, rp);
      if (read.end > read.first) {
        io.read_col(at_row(col_a, read.first), col.s, read.first, read.end - read.first);
        if (col.blend) io.read_col(at_row(col_b, read.first), col.s - 1, read.first, read.end - read.first);
      }
      map_column<T, C>(plan.frame, l, col, rp, col_a.data(), col_b.data(), ch, out.data(), band);
    } else {
      std::fill(out.begin(), out.end(), T(0));
    }
    if (band.end > band.first) io.write_col(at_row(out, b.y1 + band.first), i, b.y1 + band.first, band.end - band.first);
    if (report && io.progress && i % 10 == 0)
      io.progress(static_cast<double>(i - b.x1) / static_cast<double>(b.x2 - b.x1));
  }
}

template <typename T, int C>
void run_typed(const CylinderPlan& plan, const PixelLayout& l, const LineIo& io, int threads) {
  const int n = plan.frame.box.width();
  if (threads <= 1) return run_columns<T, C>(plan, l, io, 0, n, true);
  parallel_for(n, threads, 32, [&](int i0, int i1) { run_columns<T, C>(plan, l, io, i0, i1, false); },
               io.progress);
}

CylinderPlan plan_columns(const Frame& fr) {
  const Box& b = fr.box;
  CylinderPlan plan{fr, CylinderResult{b.x1 - 1, b.x2 + 1}, {}};
  plan.columns.resize(static_cast<std::size_t>(std::max(b.width(), 0)));
  const double cx = fr.cx, f = fr.f;
  const double bx1 = b.x1, bx2 = b.x2;
  CylinderResult& res = plan.result;
  int prev = b.x1;
  for (int i = b.x1; i < b.x2; ++i) {
    CylinderColumn& col = plan.columns[static_cast<std::size_t>(i - b.x1)];
    col = CylinderColumn{false, false, 0, 0.0};
    const double a0 = (static_cast<double>(i) - cx) / f;
    const double a1 = (static_cast<double>(i + 1) - cx) / f;
    if (a0 < -kAngleGate || a1 > kAngleGate) continue;
    const double xa = std::tan(a0) * f + cx;
    const double xb = std::tan(a1) * f + cx;
    if (bx1 >= xb || xa >= bx2) {
      if (xa >= bx2 && res.last > b.x2) res.last = i;
      continue;
    }
    if (res.first < b.x1) res.first = i;
    int s = trunc_to_int((xa + xb) / 2.0 - 0.5);
    if (s < b.x1) s = b.x1;
    if (s >= b.x2) s = b.x2 - 1;
    col = CylinderColumn{true, s > b.x1 && s - prev > 1, s, std::cos(a0)};
    prev = s;
  }
  return plan;
}

// The exact geometry, with the terms an output column shares: its source
// column and cos(theta), dX/du = 1 / cos^2 and dY/dv = 1 / cos.
struct CylinderWarp {
  const Frame& fr;
  OutputShift shift;

  struct Column {
    bool valid;
    double x, k, sx, sy;
  };
  Column column(int i) const {
    const double theta = (((static_cast<double>(i) + 0.5) - shift.x) - fr.cx) / fr.f;
    if (!(std::fabs(theta) < kAngleGate)) return {false, 0.0, 1.0, 1.0, 1.0};
    const double k = std::cos(theta);
    const double x = fr.f * std::tan(theta) + fr.cx;
    return {true, x, k, kernel_scale(1.0 / (k * k)), kernel_scale(1.0 / k)};
  }
  double row_in(const Column& c, int j) const {
    return (((static_cast<double>(j) + 0.5) - shift.y) - fr.cy) / c.k + fr.cy;
  }
  SourcePoint source(int x, int y) const {
    const Column c = column(x);
    if (!c.valid) return {false, 0.0, 0.0, 1.0, 1.0};
    return {true, c.x, row_in(c, y), c.sx, c.sy};
  }
};

struct SinCos {
  double s, c;
};

// An inclined camera: the direction of output position (u, v) is azimuth
// (u - cx) / f and elevation atan((cy - v) / f), its elevation held as the
// pair (tan, 1), in the ratio of its sine and cosine.  Shares a column's
// azimuths and every row's, and scales the kernel by the source steps
// between the pixel's opposite edges, as the sphere does.
struct PosedCylinderWarp {
  const CylinderPlan& p;
  OutputShift shift;
  int top = 0;                       // the first row of centre and edge
  std::vector<SinCos> centre, edge;  // each row's centre and top edge, one more edge at the bottom

  SinCos azimuth(double u) const {
    const double az = ((u - shift.x) - p.frame.cx) / p.frame.f;
    return {std::sin(az), std::cos(az)};
  }
  SinCos elevation(double v) const { return {(p.frame.cy - (v - shift.y)) / p.frame.f, 1.0}; }
  void fill_rows(int y0, int rows) {
    top = y0;
    centre.resize(static_cast<std::size_t>(rows));
    edge.resize(static_cast<std::size_t>(rows) + 1);
    for (int k = 0; k < rows; ++k) centre[k] = elevation(static_cast<double>(y0 + k) + 0.5);
    for (int k = 0; k <= rows; ++k) edge[k] = elevation(static_cast<double>(y0 + k));
  }

  SourcePoint pixel(const SinCos& az, const SinCos& left, const SinCos& right, const SinCos& el,
                    const SinCos& up, const SinCos& down) const {
    return edge_scaled_pixel(
        [this](const SinCos& a, const SinCos& e) { return picture_point(p.frame, p.pose, a, e); }, az, left, right,
        el, up, down);
  }

  struct Column {
    SinCos az, left, right;
  };
  Column column(int i) const {
    return {azimuth(static_cast<double>(i) + 0.5), azimuth(static_cast<double>(i)),
            azimuth(static_cast<double>(i) + 1.0)};
  }
  SourcePoint at(const Column& c, int j) const {
    const std::size_t k = static_cast<std::size_t>(j - top);
    return pixel(c.az, c.left, c.right, centre[k], edge[k], edge[k + 1]);
  }
  struct Across {
    PicturePoint right[kBandRows];
  };
  void band(const Column& c, int j0, int rows, bool next, Across* a, SourcePoint* sp) const {
    const std::size_t k = static_cast<std::size_t>(j0 - top);
    edge_scaled_band([this](const SinCos& az, const SinCos& el) { return picture_point(p.frame, p.pose, az, el); },
                     c.az, c.left, c.right, &centre[k], &edge[k], rows, next, a->right, sp);
  }
  SourcePoint source(int i, int j) const {
    const Column c = column(i);
    return pixel(c.az, c.left, c.right, elevation(static_cast<double>(j) + 0.5), elevation(static_cast<double>(j)),
                 elevation(static_cast<double>(j) + 1.0));
  }
};

// The picture's footprint on the cylinder: column cx + f azimuth, row cy -
// f tan(elevation).  A level camera's rays all lie ahead, within the
// azimuths whose tangent the level geometry takes.
Bounds footprint_bounds(const Frame& fr, const Pose& pose, bool level) {
  Bounds b;
  each_edge_direction(fr, pose, [&](const Direction& d) {
    if (level && !(std::fabs(d.azimuth) < kAngleGate)) b.valid = false;
    b.add(fr.cx + fr.f * d.azimuth, fr.cy - fr.f * std::tan(d.elevation));
  });
  return b;
}

double inclination_of(const TransformVals& vals) {
  return inclined(vals) ? (static_cast<double>(vals.inclination) * kPi) / 180.0 : 0.0;
}

}  // namespace

std::optional<CylinderPlan> plan_cylinder(const TransformVals& vals, Box box, Refusal* why, double roll) {
  const std::optional<Frame> fr = cylinder_frame(vals, box, why);
  if (!fr) return std::nullopt;
  if (!std::isfinite(roll)) {
    if (why) *why = Refusal::roll_not_finite;
    return std::nullopt;
  }
  CylinderPlan p = plan_columns(*fr);
  p.roll = make_roll(roll);
  p.a = inclination_of(vals);
  if (!p.footprint()) return p;
  p.pose = make_pose(p.a, p.roll);
  if (sees_pole(*fr, p.pose, p.a > 0.0 ? 1 : -1)) {
    if (why) *why = Refusal::cylinder_pole;
    return std::nullopt;
  }
  const Bounds b = footprint_bounds(*fr, p.pose, p.a == 0.0);
  const double x0 = std::floor(b.umin), y0 = std::floor(b.vmin);
  const double w = std::ceil(b.umax) - x0, h = std::ceil(b.vmax) - y0;
  const Refusal fit = b.valid && fits_int(x0) && fits_int(y0) ? output_fit(w, h, kAssumedBpp, memory_bound())
                                                              : Refusal::output_too_large;
  if (fit != Refusal::none) {
    if (why) *why = fit;
    return std::nullopt;
  }
  p.rolled = {trunc_to_int(w), trunc_to_int(h), trunc_to_int(x0), trunc_to_int(y0), true};
  return p;
}

Extent extent_of(const CylinderPlan& plan) {
  if (plan.footprint()) return plan.rolled;
  const CylinderResult& r = plan.result;
  const Box& b = plan.frame.box;
  return {r.width(), b.height(), r.first, b.y1, r.mapped()};
}

OutputSizes cylinder_sizes(const TransformVals& vals, const Frame& fr, double roll) {
  const double a = std::isfinite(vals.inclination) ? inclination_of(vals) : 0.0;
  if ((roll != 0.0 && std::isfinite(roll)) || a != 0.0) {
    const Roll r = std::isfinite(roll) ? make_roll(roll) : Roll{};
    const Bounds b = footprint_bounds(fr, make_pose(a, r), a == 0.0);
    return {std::ceil(b.umax) - std::floor(b.umin), std::ceil(b.vmax) - std::floor(b.vmin)};
  }
  return {static_cast<double>(fr.box.width()), static_cast<double>(fr.box.height())};
}

SourcePoint source_of(const CylinderPlan& plan, int x, int y, OutputShift shift) {
  if (plan.a != 0.0) return PosedCylinderWarp{plan, shift, 0, {}, {}}.source(x, y);
  const CylinderWarp g{plan.frame, shift};
  if (plan.roll.any()) return RolledColumns<CylinderWarp>{g, plan.frame, plan.roll}.source(x, y);
  return g.source(x, y);
}

void run_precise(const CylinderPlan& plan, const PixelLayout& layout, const LineIo& io, int threads,
                 OutputShift shift, const LensDistortion* lens) {
  const Extent e = extent_of(plan);
  if (plan.a != 0.0) {
    PosedCylinderWarp g{plan, shift, 0, {}, {}};
    g.fill_rows(e.offy, e.height);
    return warp_through_lens(g, lens, WarpExtent{plan.frame.box, e.width, e.height, e.offx, e.offy}, layout, io,
                             threads);
  }
  const CylinderWarp g{plan.frame, shift};
  if (plan.roll.any())
    return warp_through_lens(RolledColumns<CylinderWarp>{g, plan.frame, plan.roll}, lens,
                             WarpExtent{plan.frame.box, e.width, e.height, e.offx, e.offy}, layout, io, threads);
  warp_through_lens(g, lens, WarpExtent{plan.frame.box, e.width, e.height, e.offx, e.offy}, layout, io, threads);
}

void run_classic(const CylinderPlan& plan, const PixelLayout& layout, const LineIo& io, int threads) {
  run_cylinder(plan, layout, io, threads);
}

void run_cylinder(const CylinderPlan& plan, const PixelLayout& l, const LineIo& io, int threads) {
  with_sample_type(l.type, [&](auto tag) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
    switch (l.channels) {
      case 1: return run_typed<T, 1>(plan, l, io, threads);
      case 2: return run_typed<T, 2>(plan, l, io, threads);
      case 3: return run_typed<T, 3>(plan, l, io, threads);
      case 4: return run_typed<T, 4>(plan, l, io, threads);
      default: return run_typed<T, 0>(plan, l, io, threads);
    }
  });
}

CylinderResult run_cylinder(const Frame& fr, int bpp, const LineIo& io) {
  const CylinderPlan plan = plan_columns(fr);
  run_cylinder(plan, plain_layout(bpp), io, 1);
  return plan.result;
}

}  // namespace lentavo
