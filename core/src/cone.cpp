#include "lentavo/cone.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "lentavo/lens_warp.hpp"
#include "lentavo/parallel.hpp"
#include "lentavo/resample.hpp"

namespace lentavo {

namespace {

struct EdgeTerms {
  double h, v;
};

// h(e) and v(e) of edge row e.
EdgeTerms edge_terms(const Frame& fr, const ConeGeometry& g, int e) {
  const double f = fr.f;
  const double ed = e;
  const double beta = std::atan((ed - fr.cy) / f);
  const double x2 = fr.box.x2;
  const double phi = std::atan((x2 - fr.cx) / (f * g.ca - (ed - fr.cy) * g.sa));
  const double h = (phi * f) * g.ca;
  const double tab = std::tan(g.a + beta);
  const double v = ((tab * (std::cos(phi) * g.ca) - g.sa) * f) / (tab * g.sa + g.ca);
  return {h, v};
}

// f cos a + r sin a: shared by xi and by the denominator of u.
inline double g_at(const ConePlan& p, double r) { return p.frame.f * p.geo.ca + r * p.geo.sa; }

inline ConeRow make_row(const ConePlan& p, double r) {
  const double g = g_at(p, r);
  return {g, (p.frame.f * p.geo.sa - r * p.geo.ca) / g};
}

// Takes f and tan a by value so that the loop can run it over whole arrays.
inline ConeCorner corner_of(double f, double ta, double tan_psi, double cos_psi, double g,
                            double q) {
  const double u = q / cos_psi;
  const double tau = (u - ta) / (u * ta + 1.0);
  return {f * tau, tan_psi * g};
}

[[gnu::always_inline, gnu::flatten]] inline ConePixel make_pixel(const ConePlan& p,
                                                                 const ConeCorner& c0,
                                                                 const ConeCorner& c1) {
  const Box& b = p.frame.box;
  const double cx = p.frame.cx, cy = p.frame.cy;
  ConePixel px{};
  const double xs = c0.xi + cx;
  const double ys = cy - c0.eta;
  if (!fits_int(xs) || !fits_int(ys)) {
    px.blank = true;
    return px;
  }
  const int ixs = trunc_to_int(xs), iys = trunc_to_int(ys);
  if (ixs < b.x1 || ixs >= b.x2 || iys < b.y1 || iys >= b.y2) {
    px.blank = true;
    return px;
  }
  px.blank = false;
  px.x = three_tap(((c0.xi + c1.xi) / 2.0 + cx) - 0.5, c1.xi - c0.xi, b.x1, b.x2);
  px.y = three_tap((cy - (c0.eta + c1.eta) / 2.0) + 0.5, c1.eta - c0.eta, b.y1, b.y2);
  const double wy = (px.y.w1 + px.y.w0) + px.y.w2;
  double s = 0.0;
  s += px.x.w0 * wy;
  s += px.x.w1 * wy;
  s += px.x.w2 * wy;
  px.sum = s;
  return px;
}

// The band of one column: the source columns that its left boundary crosses
// between the tops of the first and the last row, one more on each side,
// clamped into the box; then widened to every horizontal tap of the column.
//
// How the taps are bounded: xi = tan psi * g(r), with g(r) = f cos a +
// r sin a formed from one product and one sum, so even after rounding xi is
// monotone in r for a fixed psi.  Over the first corners (psi(j), r) and the
// second corners (psi(j + 1), r + 1) of all rows it therefore lies between
// the values at r = -hh and r = H - hh of the two boundaries.  The centre
// ((xi0 + xi1) / 2 + cx) - 0.5 is monotone in both corners, so its clamped
// truncation n lies between those of the two bounds, and the taps lie
// within n - 1 .. n + 1, clamped into the box.
ConeBand band_of(const ConePlan& p, double t0, double t1, double g_first, double g_last,
                 double g_end) {
  const Box& b = p.frame.box;
  const double cx = p.frame.cx;
  long long xtop = trunc_to_int(t0 * g_first + cx);
  long long xbot = trunc_to_int(t0 * g_last + cx);
  long long xa = xtop, xb = xbot;
  if (xb < xa) std::swap(xa, xb);
  xa = xa - 1;
  xb = xb + 1;
  if (xa < b.x1) xa = b.x1;
  if (xb < b.x1) xb = b.x1;
  if (xa >= b.x2) xa = b.x2 - 1;
  if (xb >= b.x2) xb = b.x2 - 1;
  if (xb <= xa) xb = xa + 1;

  const double e[4] = {t0 * g_first, t0 * g_end, t1 * g_first, t1 * g_end};
  int ta = b.x1, tb = b.x2;
  if (!std::isnan(e[0]) && !std::isnan(e[1]) && !std::isnan(e[2]) && !std::isnan(e[3])) {
    const double lo = std::min(std::min(e[0], e[1]), std::min(e[2], e[3]));
    const double hi = std::max(std::max(e[0], e[1]), std::max(e[2], e[3]));
    auto centre_tap = [&](double xi) {
      int n = trunc_to_int((xi + cx) - 0.5);
      if (n < b.x1) n = b.x1;
      if (n >= b.x2) n = b.x2 - 1;
      return n;
    };
    ta = std::max(b.x1, centre_tap(lo) - 1);
    tb = std::min(b.x2, centre_tap(hi) + 2);
  }
  return {static_cast<int>(std::min<long long>(xa, ta)),
          static_cast<int>(std::max<long long>(xb, tb))};
}

struct BandRows {
  double first, last, end;  // g at r = -hh, (H - hh) - 1, H - hh
};

BandRows band_rows(const ConePlan& p) {
  const double hh = p.geo.hh;
  const double h = p.geo.height;
  return {g_at(p, -hh), g_at(p, (h - hh) - 1.0), g_at(p, h - hh)};
}

// Nine taps times the channels; C is the channel count, 0 for one known
// only at run time.  The channels accumulate side by side, each in the
// order of the taps.
template <typename T, int C>
[[gnu::always_inline]] inline void put_pixel(const ConePixel& px, const T* band, int xa,
                                             std::size_t stride, int y1, const PixelLayout& l,
                                             T* out) {
  constexpr int kMax = C ? C : 4;
  const int n = C ? C : l.channels;
  if (!(px.sum > 0.0)) {
    for (int q = 0; q < n; ++q) out[q] = T(0);
    return;
  }
  const double wx[3] = {px.x.w0, px.x.w1, px.x.w2};
  const double wy[3] = {px.y.w0, px.y.w1, px.y.w2};
  const std::size_t col[3] = {static_cast<std::size_t>(px.x.t0 - xa) * n,
                              static_cast<std::size_t>(px.x.t1 - xa) * n,
                              static_cast<std::size_t>(px.x.t2 - xa) * n};
  const std::size_t row[3] = {static_cast<std::size_t>(px.y.t0 - y1) * stride,
                              static_cast<std::size_t>(px.y.t1 - y1) * stride,
                              static_cast<std::size_t>(px.y.t2 - y1) * stride};
  const T* tap[9];
  double w[9];
  for (int pi = 0; pi < 3; ++pi)
    for (int qi = 0; qi < 3; ++qi) {
      tap[pi * 3 + qi] = band + row[qi] + col[pi];
      w[pi * 3 + qi] = wx[pi] * wy[qi];
    }
  if constexpr (C != 0) {
    double v[kMax] = {};
#pragma GCC unroll 9
    for (int t = 0; t < 9; ++t)
#pragma GCC unroll 4
      for (int q = 0; q < C; ++q) v[q] += static_cast<double>(tap[t][q]) * w[t];
    for (int q = 0; q < C; ++q) out[q] = store_sample<T>(v[q] / px.sum);
  } else {
    for (int q = 0; q < n; ++q) {
      double v = 0.0;
      for (int t = 0; t < 9; ++t) v += static_cast<double>(tap[t][q]) * w[t];
      out[q] = store_sample<T>(v / px.sum);
    }
  }
  if (l.indexed || l.alpha) finish_pixel(l, tap, w, out);
}

constexpr int kPrefetchRows = 8;

// Output columns [j0, j1).  A column's first corners are the second corners
// of the column before, computed again at the start of a range: the same
// expression of the same boundary.
template <typename T, int C>
void cone_columns(const ConePlan& p, const PixelLayout& l, const LineIo& io, int j0, int j1,
                  bool report) {
  const Box& b = p.frame.box;
  const int W = p.geo.width, H = p.geo.height;
  const int rows = b.height();
  const std::size_t px_samples = static_cast<std::size_t>(l.channels);
  const std::size_t px_bytes = px_samples * sizeof(T);
  // Output rows [k0, k1): each row's corners are the same expressions of
  // the same row edges in a band as in the whole run.
  const RowBand rb = row_band(io, H);
  const int k0 = rb.first, k1 = rb.end;
  if (k1 <= k0) return;

  std::vector<T> column(static_cast<std::size_t>(k1 - k0) * px_samples);
  // Bands are copied only from a source that cannot be read in place: at
  // steep inclinations a column's band spans hundreds of full-height columns.
  std::vector<T> band;
  if (!io.view_rect) band.resize(static_cast<std::size_t>(p.band_capacity) * rows * px_samples);
  const std::size_t nb = static_cast<std::size_t>(k1 - k0) + 1;
  std::vector<double> row_g(nb), row_q(nb);
  for (std::size_t k = 0; k < nb; ++k) {
    const ConeRow r = make_row(p, static_cast<double>(k0 + static_cast<int>(k)) - p.geo.hh);
    row_g[k] = r.g;
    row_q[k] = r.q;
  }
  std::vector<double> eta0(nb), xi0(nb), eta1(nb), xi1(nb);
  const BandRows br = band_rows(p);

  const double f = p.frame.f, ta = p.geo.ta;
  auto fill = [&](double* eta, double* xi, double t, double c) {
    const double* g = row_g.data();
    const double* q = row_q.data();
    for (std::size_t k = 0; k < nb; ++k) {
      const ConeCorner cn = corner_of(f, ta, t, c, g[k], q[k]);
      eta[k] = cn.eta;
      xi[k] = cn.xi;
    }
  };
  const double psi0 = cone_psi(p, j0);
  double t0 = std::tan(psi0);
  fill(eta0.data(), xi0.data(), t0, std::cos(psi0));

  for (int j = j0; j < j1; ++j) {
    const double psi1 = cone_psi(p, j + 1);
    const double t1 = std::tan(psi1), c1 = std::cos(psi1);
    ConeBand bd = band_of(p, t0, t1, br.first, br.last, br.end);
    if (bd.xb - bd.xa > p.band_capacity) bd.xb = bd.xa + p.band_capacity;
    const int bw = bd.xb - bd.xa;
    std::size_t stride = static_cast<std::size_t>(bw) * px_bytes;
    const std::uint8_t* src = reinterpret_cast<const std::uint8_t*>(band.data());
    if (io.view_rect)
      src = io.view_rect(bd.xa, b.y1, bw, rows, &stride);
    else
      io.read_rect(reinterpret_cast<std::uint8_t*>(band.data()), bd.xa, b.y1, bw, rows);
    const T* typed = reinterpret_cast<const T*>(src);
    const std::size_t stride_samples = stride / sizeof(T);

    fill(eta1.data(), xi1.data(), t1, c1);
    T* out = column.data();
    for (int k = 0; k < k1 - k0; ++k, out += px_samples) {
      const ConePixel px = make_pixel(p, {eta0[k], xi0[k]}, {eta1[k + 1], xi1[k + 1]});
      if (px.blank) {
        for (std::size_t q = 0; q < px_samples; ++q) out[q] = T(0);
        continue;
      }
      // Rows of the band lie a stride apart, too far for the hardware to
      // see coming.
      const int ahead = std::min(px.y.t1 - b.y1 + kPrefetchRows, rows - 1);
      __builtin_prefetch(typed + static_cast<std::size_t>(ahead) * stride_samples +
                         static_cast<std::size_t>(px.x.t1 - bd.xa) * px_samples);
      put_pixel<T, C>(px, typed, bd.xa, stride_samples, b.y1, l, out);
    }
    io.write_col(reinterpret_cast<const std::uint8_t*>(column.data()), j, k0, k1 - k0);
    if (report && io.progress && j % 10 == 0)
      io.progress(static_cast<double>(j) / static_cast<double>(W));
    std::swap(eta0, eta1);
    std::swap(xi0, xi1);
    t0 = t1;
  }
}

template <typename T, int C>
void cone_typed(const ConePlan& p, const PixelLayout& l, const LineIo& io, int threads) {
  const int W = p.geo.width;
  if (threads <= 1) return cone_columns<T, C>(p, l, io, 0, W, true);
  parallel_for(W, threads, 16, [&](int j0, int j1) { cone_columns<T, C>(p, l, io, j0, j1, false); },
               io.progress);
}

// Sine and cosine of an azimuth or an elevation.
struct SinCos {
  double s, c;
};

// The exact geometry, with the terms an output column shares (its
// azimuths at the centre and both edges) and those every column shares
// (each row's elevation at its centre and at its top edge, one more edge
// at the bottom), filled for a whole run.
struct ConeWarp {
  const ConePlan& p;
  std::vector<SinCos> centre, edge;

  SinCos azimuth(double u) const {
    const double psi = ((u - p.geo.hw) / p.frame.f) / p.geo.ca;
    return {std::sin(psi), std::cos(psi)};
  }
  SinCos elevation(double v) const {
    const double e = p.geo.a - std::atan((v - p.geo.hh) / p.frame.f);
    return {std::sin(e), std::cos(e)};
  }
  void fill_rows() {
    const int H = p.geo.height;
    centre.resize(static_cast<std::size_t>(H));
    edge.resize(static_cast<std::size_t>(H) + 1);
    for (int k = 0; k < H; ++k) centre[k] = elevation(static_cast<double>(k) + 0.5);
    for (int k = 0; k <= H; ++k) edge[k] = elevation(static_cast<double>(k));
  }

  // The ray of azimuth (relative to the optical axis) and elevation in the
  // camera inclined by a: right (1, 0, 0), down (0, cos a, sin a), forward
  // (0, -sin a, cos a), y downward.
  struct Point {
    bool valid;
    double x, y;
  };
  // Inlined: a Point returned from a call goes through memory.
  [[gnu::always_inline]] Point point(const SinCos& az, const SinCos& el) const {
    const double sa = p.geo.sa, ca = p.geo.ca, f = p.frame.f;
    const double cc = el.c * az.c;
    const double fwd = sa * el.s + ca * cc;
    if (!(fwd > 1e-12)) return {false, 0.0, 0.0};
    const double right = el.c * az.s;
    const double down = sa * cc - ca * el.s;
    return {true, p.frame.cx + (f * right) / fwd, p.frame.cy + (f * down) / fwd};
  }

  SourcePoint pixel(const SinCos& az, const SinCos& left, const SinCos& right, const SinCos& el,
                    const SinCos& top, const SinCos& bottom) const {
    return edge_scaled_pixel([this](const SinCos& a, const SinCos& e) { return point(a, e); }, az, left, right, el,
                             top, bottom);
  }

  struct Column {
    SinCos az, left, right;
  };
  Column column(int j) const {
    return {azimuth(static_cast<double>(j) + 0.5), azimuth(static_cast<double>(j)),
            azimuth(static_cast<double>(j) + 1.0)};
  }
  SourcePoint at(const Column& c, int k) const {
    return pixel(c.az, c.left, c.right, centre[k], edge[k], edge[k + 1]);
  }
  struct Across {
    Point right[kBandRows];
  };
  void band(const Column& c, int k0, int rows, bool next, Across* a, SourcePoint* sp) const {
    edge_scaled_band([this](const SinCos& az, const SinCos& el) { return point(az, el); }, c.az, c.left, c.right,
                     &centre[k0], &edge[k0], rows, next, a->right, sp);
  }
  SourcePoint source(int x, int y) const {
    const Column c = column(x);
    return pixel(c.az, c.left, c.right, elevation(static_cast<double>(y) + 0.5), elevation(static_cast<double>(y)),
                 elevation(static_cast<double>(y) + 1.0));
  }
};

// The rolled picture's footprint on the cone, about the optical axis's
// azimuth and elevation: f cos a azimuth across, f tan(a - elevation) down.
Bounds rolled_bounds(const Frame& fr, const ConeGeometry& g, const Roll& roll) {
  Bounds b;
  each_edge_direction(fr, make_pose(g.a, roll), [&](const Direction& d) {
    if (!(std::fabs(g.a - d.elevation) < kPi / 2.0)) b.valid = false;
    b.add((fr.f * g.ca) * d.azimuth, fr.f * std::tan(g.a - d.elevation));
  });
  return b;
}

// The footprint's output, the axis at whole pixels.
void roll_extent(const Bounds& b, ConeGeometry* g, double* w, double* h) {
  g->hw = std::ceil(-b.umin);
  g->hh = std::ceil(-b.vmin);
  *w = std::ceil(g->hw + b.umax);
  *h = std::ceil(g->hh + b.vmax);
}

}  // namespace

ConeGeometry cone_geometry(const Frame& fr, double inclination) {
  const Box& b = fr.box;
  ConeGeometry g{};
  g.a = (inclination * kPi) / 180.0;
  g.ta = std::tan(g.a);
  g.sa = std::sin(g.a);
  g.ca = std::cos(g.a);

  const EdgeTerms lower = edge_terms(fr, g, b.y2);
  g.h_bottom = lower.h;
  g.v_bottom = lower.v;
  g.bottom = static_cast<double>(b.y2) - fr.cy;
  if (g.v_bottom > g.bottom) g.bottom = g.v_bottom;
  const EdgeTerms upper = edge_terms(fr, g, b.y1);
  g.h_top = upper.h;
  g.v_top = upper.v;
  g.half = g.h_top > g.h_bottom ? g.h_top : g.h_bottom;
  g.top = static_cast<double>(b.y1) - fr.cy;
  if (g.top > g.v_top) g.top = g.v_top;

  g.width = trunc_to_int(g.half + g.half);
  g.height = trunc_to_int(g.bottom - g.top);
  g.hw = static_cast<double>(g.width / 2);
  g.hh = static_cast<double>(g.height / 2);
  return g;
}

int ConePlan::work_width() const { return std::max({frame.box.width(), geo.width, frame.box.x2}); }

int ConePlan::work_height() const {
  return std::max({frame.box.height(), geo.height, frame.box.y2});
}

std::optional<ConePlan> plan_cone(const TransformVals& vals, Box box, Refusal* why, double roll) {
  auto refuse = [why](Refusal r) {
    if (why) *why = r;
    return std::optional<ConePlan>{};
  };
  const std::optional<Frame> fr = open_frame(vals, box, why);
  if (!fr) return std::nullopt;

  ConePlan p{*fr, cone_geometry(*fr, vals.inclination), 0};
  // Sides before truncation, so that a side that is not a finite number or
  // exceeds an int is refused rather than truncated.
  const Refusal fit = output_fit(p.geo.half + p.geo.half, p.geo.bottom - p.geo.top, kAssumedBpp, memory_bound());
  if (fit != Refusal::none) return refuse(fit);

  // BW: the widest band of any column, found with the same rule the loop
  // applies, so that no band is ever cut.  At most x2 - x1, usually far less.
  const BandRows br = band_rows(p);
  double t0 = std::tan(cone_psi(p, 0));
  for (int j = 0; j < p.geo.width; ++j) {
    const double t1 = std::tan(cone_psi(p, j + 1));
    const ConeBand bd = band_of(p, t0, t1, br.first, br.last, br.end);
    p.band_capacity = std::max(p.band_capacity, bd.xb - bd.xa);
    t0 = t1;
  }
  if (!std::isfinite(roll)) return refuse(Refusal::roll_not_finite);
  p.roll = make_roll(roll);
  if (!p.roll.any()) return p;
  const Bounds b = rolled_bounds(p.frame, p.geo, p.roll);
  double w = 0.0, h = 0.0;
  roll_extent(b, &p.geo, &w, &h);
  const Refusal rolled = b.valid ? output_fit(w, h, kAssumedBpp, memory_bound()) : Refusal::output_too_large;
  if (rolled != Refusal::none) return refuse(rolled);
  p.geo.width = trunc_to_int(w);
  p.geo.height = trunc_to_int(h);
  return p;
}

double cone_psi(const ConePlan& plan, int j) {
  return ((static_cast<double>(j) - plan.geo.hw) / plan.frame.f) / plan.geo.ca;
}

ConeRow cone_row(const ConePlan& plan, double r) { return make_row(plan, r); }

ConeCorner cone_corner(const ConePlan& plan, double tan_psi, double cos_psi, const ConeRow& row) {
  return corner_of(plan.frame.f, plan.geo.ta, tan_psi, cos_psi, row.g, row.q);
}

ConePixel cone_pixel(const ConePlan& plan, const ConeCorner& first, const ConeCorner& second) {
  return make_pixel(plan, first, second);
}

ConeBand cone_band(const ConePlan& plan, double tan_psi0, double tan_psi1) {
  const BandRows br = band_rows(plan);
  return band_of(plan, tan_psi0, tan_psi1, br.first, br.last, br.end);
}

void run_cone(const ConePlan& plan, const PixelLayout& l, const LineIo& io, int threads) {
  with_sample_type(l.type, [&](auto tag) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
    switch (l.channels) {
      case 1: return cone_typed<T, 1>(plan, l, io, threads);
      case 2: return cone_typed<T, 2>(plan, l, io, threads);
      case 3: return cone_typed<T, 3>(plan, l, io, threads);
      case 4: return cone_typed<T, 4>(plan, l, io, threads);
      default: return cone_typed<T, 0>(plan, l, io, threads);
    }
  });
}

void run_cone(const ConePlan& plan, int bpp, const LineIo& io) { run_cone(plan, plain_layout(bpp), io, 1); }

Extent extent_of(const ConePlan& plan) { return {plan.width(), plan.height(), 0, 0, true}; }

OutputSizes cone_sizes(const TransformVals& vals, const Frame& fr, double roll) {
  ConeGeometry g = cone_geometry(fr, vals.inclination);
  if (roll != 0.0 && std::isfinite(roll)) {
    double w = 0.0, h = 0.0;
    roll_extent(rolled_bounds(fr, g, make_roll(roll)), &g, &w, &h);
    return {w, h};
  }
  return {std::trunc(g.half + g.half), std::trunc(g.bottom - g.top)};
}

// The cone's columns and rows count from azimuth 0 and the centre row:
// moving those moves the picture.
ConePlan shifted(ConePlan plan, OutputShift shift) {
  plan.geo.hw += shift.x;
  plan.geo.hh += shift.y;
  return plan;
}

SourcePoint source_of(const ConePlan& plan, int x, int y, OutputShift shift) {
  const ConePlan p = shifted(plan, shift);
  const ConeWarp g{p, {}, {}};
  if (p.roll.any()) return Rolled<ConeWarp>{g, p.frame, p.roll}.source(x, y);
  return g.source(x, y);
}

void run_precise(const ConePlan& plan, const PixelLayout& layout, const LineIo& io, int threads,
                 OutputShift shift, const LensDistortion* lens) {
  const ConePlan p = shifted(plan, shift);
  ConeWarp g{p, {}, {}};
  g.fill_rows();
  if (plan.roll.any())
    return warp_through_lens(RolledColumns<ConeWarp>{g, plan.frame, plan.roll}, lens,
                             WarpExtent{plan.frame.box, plan.width(), plan.height(), 0, 0}, layout, io, threads);
  warp_through_lens(g, lens, WarpExtent{plan.frame.box, plan.width(), plan.height(), 0, 0}, layout, io, threads);
}

void run_classic(const ConePlan& plan, const PixelLayout& layout, const LineIo& io, int threads) {
  run_cone(plan, layout, io, threads);
}

}  // namespace lentavo
