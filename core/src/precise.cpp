#include "lentavo/precise.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "lentavo/numeric.hpp"
#include "lentavo/parallel.hpp"
#include "lentavo/resample.hpp"

namespace lentavo {

namespace {

// pi/2 - 0.0001, as in the classic cylinder: keeps tan away from its poles.
constexpr double kAngleGate = 1.5706963267948966;
constexpr int kMaxChannels = 8;

// Below this share of full alpha a pixel counts as empty: its colour would
// be the quotient of two rounding residues.
constexpr double kEmptyAlpha = 1e-9;

}  // namespace

namespace {

inline double keys_at(double t) {
  const double a = std::fabs(t);
  if (a < 1.0) return (1.5 * a - 2.5) * a * a + 1.0;
  if (a < 2.0) return ((-0.5 * a + 2.5) * a - 4.0) * a + 2.0;
  return 0.0;
}

}  // namespace

double keys_cubic(double t) { return keys_at(t); }

double kernel_scale(double s) {
  if (!(s > 1.0)) return 1.0;
  return s < kMaxKernelScale ? s : kMaxKernelScale;
}

namespace {

// floor and ceil of a value within the int range, as ints.
inline int floor_int(double v) {
  const int i = trunc_to_int(v);
  return static_cast<double>(i) > v ? i - 1 : i;
}
inline int ceil_int(double v) {
  const int i = trunc_to_int(v);
  return static_cast<double>(i) < v ? i + 1 : i;
}

}  // namespace

namespace {

// One division for the scale and one for the sum, not one per tap: the
// vertical taps are worked out afresh for every output pixel.
inline void taps_at(double p, double s, double inv, PreciseTaps* t) {
  const double reach = 2.0 * s;
  const int first = floor_int((p - 0.5) - reach) + 1;
  const int last = ceil_int((p - 0.5) + reach) - 1;
  t->first = first;
  t->count = last - first + 1;
  double sum = 0.0;
  for (int i = 0; i < t->count; ++i) {
    const double d = (static_cast<double>(first + i) + 0.5) - p;
    t->w[i] = keys_at(d * inv);
    sum += t->w[i];
  }
  const double norm = 1.0 / sum;
  for (int i = 0; i < t->count; ++i) t->w[i] = t->w[i] * norm;
}

}  // namespace

void precise_taps(double p, double s, PreciseTaps* t) { taps_at(p, s, 1.0 / s, t); }

namespace {

// The geometry of one transform, with the terms every pixel shares.
struct CylinderColumnMap {
  bool valid;
  double x, k, sx, sy;  // source column, cos(theta), kernel scales
};

CylinderColumnMap cylinder_column(const Frame& fr, int i, double shift) {
  const double theta = (((static_cast<double>(i) + 0.5) - shift) - fr.cx) / fr.f;
  if (!(std::fabs(theta) < kAngleGate)) return {false, 0.0, 1.0, 1.0, 1.0};
  const double k = std::cos(theta);
  const double x = fr.f * std::tan(theta) + fr.cx;
  // dX/du = 1 / cos^2, dY/dv = 1 / cos.
  return {true, x, k, kernel_scale(1.0 / (k * k)), kernel_scale(1.0 / k)};
}

double cylinder_row(const Frame& fr, double k, int j, double shift) {
  return (((static_cast<double>(j) + 0.5) - shift) - fr.cy) / k + fr.cy;
}

struct PerspectiveRowMap {
  bool valid;
  double y, w, sx, sy;  // source row, source columns per output column, scales
};

PerspectiveRowMap perspective_row_map(const PerspectivePlan& pl, int i, double shift) {
  const double f = pl.frame.f;
  const double t = ((static_cast<double>(i) + 0.5) - shift) - pl.T1;
  const double den = f - t * pl.s;
  if (!(den > 0.0)) return {false, 0.0, 1.0, 1.0, 1.0};
  const double w = f / den;
  const double y = pl.frame.cy + ((f * pl.c) * t) / den;
  // dY/dt = f cos a f / den^2.
  return {true, y, w, kernel_scale(w), kernel_scale(((f * pl.c) * f) / (den * den))};
}

double perspective_column(const PerspectivePlan& pl, const PerspectiveRowMap& r, int j, double shift) {
  return pl.frame.cx + (((static_cast<double>(j) + 0.5) - shift) - static_cast<double>(pl.halfw)) * r.w;
}

// Sine and cosine of an azimuth or an elevation.
struct SinCos {
  double s, c;
};

SinCos cone_azimuth(const ConePlan& p, double u) {
  const double psi = ((u - p.geo.hw) / p.frame.f) / p.geo.ca;
  return {std::sin(psi), std::cos(psi)};
}

SinCos cone_elevation(const ConePlan& p, double v) {
  const double e = p.geo.a - std::atan((v - p.geo.hh) / p.frame.f);
  return {std::sin(e), std::cos(e)};
}

struct Point {
  bool valid;
  double x, y;
};

// The cone's columns and rows count from azimuth 0 and the centre row:
// moving those moves the picture.
ConePlan shifted_cone(const TransformPlan& plan) {
  ConePlan p = *plan.cone;
  p.geo.hw += plan.shift_x;
  p.geo.hh += plan.shift_y;
  return p;
}

// The ray of azimuth (relative to the optical axis) and elevation in the
// camera inclined by a: right (1, 0, 0), down (0, cos a, sin a), forward
// (0, -sin a, cos a), y downward.
Point cone_point(const ConePlan& p, const SinCos& az, const SinCos& el) {
  const double sa = p.geo.sa, ca = p.geo.ca, f = p.frame.f;
  const double cc = el.c * az.c;
  const double fwd = sa * el.s + ca * cc;
  if (!(fwd > 1e-12)) return {false, 0.0, 0.0};
  const double right = el.c * az.s;
  const double down = sa * cc - ca * el.s;
  return {true, p.frame.cx + (f * right) / fwd, p.frame.cy + (f * down) / fwd};
}

// The kernel scales of a cone pixel: the lengths of the source steps
// between the pixel's opposite edges, across and along.
void cone_scales(const Point& l, const Point& r, const Point& t, const Point& b, double* sx, double* sy) {
  if (!(l.valid && r.valid && t.valid && b.valid)) {
    *sx = *sy = 1.0;
    return;
  }
  const double xu = r.x - l.x, xv = b.x - t.x, yu = r.y - l.y, yv = b.y - t.y;
  *sx = kernel_scale(std::sqrt(xu * xu + xv * xv));
  *sy = kernel_scale(std::sqrt(yu * yu + yv * yv));
}

// The box in memory: pixel (m, n) of the layer.  C is the channel count,
// 0 for one known only at run time.
template <typename T, int C>
struct Source {
  const std::uint8_t* base;
  std::size_t stride;
  Box box;
  int channels;
  bool alpha;
  int ch() const { return C > 0 ? C : channels; }
  const T* at(int m, int n) const {
    return reinterpret_cast<const T*>(base + static_cast<std::size_t>(n - box.y1) * stride +
                                      static_cast<std::size_t>(m - box.x1) * ch() * sizeof(T));
  }
};

// Adds w times the premultiplied pixel to acc: colour times alpha, and
// alpha.  Returns whether the pixel is opaque.
template <typename T, int C>
inline bool add_pixel(const Source<T, C>& s, const T* px, double w, double* acc) {
  if (!s.alpha) {
    for (int q = 0; q < s.ch(); ++q) acc[q] += w * static_cast<double>(px[q]);
    return true;
  }
  const int ai = s.ch() - 1;
  const double a = static_cast<double>(px[ai]);
  for (int q = 0; q < ai; ++q) acc[q] += w * (static_cast<double>(px[q]) * a);
  acc[ai] += w * a;
  return px[ai] == kFullAlpha<T>;
}

// Sum over the taps of one row n: returns whether every tap that weighs
// lies in the box and is opaque.
template <typename T, int C>
bool row_sum(const Source<T, C>& s, const PreciseTaps& tx, int n, double* h) {
  for (int q = 0; q < s.ch(); ++q) h[q] = 0.0;
  bool opaque = true;
  for (int i = 0; i < tx.count; ++i) {
    const double w = tx.w[i];
    if (w == 0.0) continue;
    const int m = tx.first + i;
    if (m < s.box.x1 || m >= s.box.x2) {
      opaque = false;
      continue;
    }
    if (!add_pixel(s, s.at(m, n), w, h)) opaque = false;
  }
  return opaque;
}

// The taps of row_sum that weigh and lie in the box, in the same order,
// worked out once for all the rows of a column.
struct InsideTaps {
  int count;
  bool complete;  // no tap that weighs lies outside the box
  int m[kMaxPreciseTaps];  // counted from lo
  double w[kMaxPreciseTaps];
};

inline void inside_taps(const PreciseTaps& t, int lo, int hi, InsideTaps* in) {
  in->count = 0;
  in->complete = true;
  for (int i = 0; i < t.count; ++i) {
    if (t.w[i] == 0.0) continue;
    const int m = t.first + i;
    if (m < lo || m >= hi) {
      in->complete = false;
      continue;
    }
    in->m[in->count] = m - lo;
    in->w[in->count] = t.w[i];
    ++in->count;
  }
}

// The same over the taps of one column m.
template <typename T, int C>
bool col_sum(const Source<T, C>& s, const PreciseTaps& ty, int m, double* v) {
  for (int q = 0; q < s.ch(); ++q) v[q] = 0.0;
  bool opaque = true;
  for (int i = 0; i < ty.count; ++i) {
    const double w = ty.w[i];
    if (w == 0.0) continue;
    const int n = ty.first + i;
    if (n < s.box.y1 || n >= s.box.y2) {
      opaque = false;
      continue;
    }
    if (!add_pixel(s, s.at(m, n), w, v)) opaque = false;
  }
  return opaque;
}

// Combines line sums (each ch doubles, line lo at index 0) with the taps of
// the other axis; lines outside [lo, hi) are transparent.
template <int C>
inline bool combine(const PreciseTaps& t, int lo, int hi, const double* sums, const char* line_opaque, int channels,
                    double* acc) {
  const int ch = C > 0 ? C : channels;
  for (int q = 0; q < ch; ++q) acc[q] = 0.0;
  bool opaque = true;
  for (int i = 0; i < t.count; ++i) {
    const double w = t.w[i];
    if (w == 0.0) continue;
    const int n = t.first + i;
    if (n < lo || n >= hi) {
      opaque = false;
      continue;
    }
    const double* h = sums + static_cast<std::size_t>(n - lo) * ch;
    for (int q = 0; q < ch; ++q) acc[q] += w * h[q];
    if (!line_opaque[n - lo]) opaque = false;
  }
  return opaque;
}

// Integers are rounded and clamped to their range, so the kernel's
// negative lobes cannot wrap around; floats keep their values, alpha
// clamped to [0, 1].
template <typename T>
inline T store_value(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (!(v > 0.0)) return T(0);
    if (v >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(truncate_toward_zero<std::int64_t>(v + 0.5));
  }
}

template <typename T>
inline T store_alpha(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    if (!(v > 0.0)) return T(0);
    if (v >= 1.0) return T(1);
    return static_cast<T>(v);
  } else {
    return store_value<T>(v);
  }
}

template <typename T, int C>
inline void store_pixel(const Source<T, C>& s, const double* acc, bool opaque, T* out) {
  if (!s.alpha) {
    for (int q = 0; q < s.ch(); ++q) out[q] = store_value<T>(acc[q]);
    return;
  }
  const int ai = s.ch() - 1;
  const double a = acc[ai];
  const T stored = opaque ? kFullAlpha<T> : store_alpha<T>(a);
  // A pixel that stores no alpha stores no colour either.
  if (!(a > static_cast<double>(kFullAlpha<T>) * kEmptyAlpha) || stored == T(0)) {
    for (int q = 0; q < s.ch(); ++q) out[q] = T(0);
    return;
  }
  for (int q = 0; q < ai; ++q) out[q] = store_value<T>(acc[q] / a);
  out[ai] = stored;
}

template <typename T>
inline void blank(T* out, int ch) {
  for (int q = 0; q < ch; ++q) out[q] = T(0);
}

// True when a kernel of scale s at p can reach a pixel of [lo, hi).
inline bool reaches(double p, double s, int lo, int hi) {
  return p > static_cast<double>(lo) - 2.0 * s && p < static_cast<double>(hi) + 2.0 * s;
}

// Output columns [c0, c1) as a block: the horizontal taps of a column are
// the same on every row, so each source row is summed across for every
// column of the block while it is in cache, then each column is resampled
// down.
template <typename T, int C>
void cylinder_columns(const TransformPlan& plan, const Source<T, C>& s, const LineIo& io, int c0, int c1) {
  const Frame& fr = plan.cylinder.frame;
  const Box& b = fr.box;
  const int rows = b.height(), ch = s.ch(), n = c1 - c0;
  if (n <= 0 || rows <= 0) return;
  const std::size_t column_samples = static_cast<std::size_t>(rows) * static_cast<std::size_t>(ch);
  const std::size_t columns = static_cast<std::size_t>(n);
  std::vector<CylinderColumnMap> cols(columns);
  std::vector<InsideTaps> taps(columns);
  std::vector<char> live(columns);
  PreciseTaps tx;
  for (int c = 0; c < n; ++c) {
    cols[c] = cylinder_column(fr, plan.offx + c0 + c, plan.shift_x);
    live[c] = cols[c].valid && reaches(cols[c].x, cols[c].sx, b.x1, b.x2);
    if (!live[c]) continue;
    taps_at(cols[c].x, cols[c].sx, 1.0 / cols[c].sx, &tx);
    inside_taps(tx, b.x1, b.x2, &taps[c]);
  }
  // The source columns the block reads: each row's span is loaded once,
  // premultiplied, and shared by the columns whose taps overlap.
  int lo = b.x2, hi = b.x1;
  for (int c = 0; c < n; ++c)
    if (live[c] && taps[c].count > 0) {
      lo = std::min(lo, b.x1 + taps[c].m[0]);
      hi = std::max(hi, b.x1 + taps[c].m[taps[c].count - 1] + 1);
    }
  std::vector<double> sums(column_samples * columns);
  std::vector<char> line_opaque(static_cast<std::size_t>(rows) * columns);
  const std::size_t span = hi > lo ? static_cast<std::size_t>(hi - lo) : 0;
  std::vector<double> loaded(span * ch);
  std::vector<char> loaded_opaque(span);
  for (int r = 0; r < rows && span > 0; ++r) {
    const T* row = s.at(lo, b.y1 + r);
    for (std::size_t m = 0; m < span; ++m) {
      const T* px = row + m * ch;
      double* d = loaded.data() + m * ch;
      if (s.alpha) {
        const double a = static_cast<double>(px[ch - 1]);
        for (int q = 0; q < ch - 1; ++q) d[q] = static_cast<double>(px[q]) * a;
        d[ch - 1] = a;
        loaded_opaque[m] = px[ch - 1] == kFullAlpha<T>;
      } else {
        for (int q = 0; q < ch; ++q) d[q] = static_cast<double>(px[q]);
      }
    }
    for (int c = 0; c < n; ++c) {
      if (!live[c]) continue;
      const InsideTaps& tx = taps[c];
      double* h = sums.data() + c * column_samples + static_cast<std::size_t>(r) * ch;
      for (int q = 0; q < ch; ++q) h[q] = 0.0;
      bool opaque = tx.complete;
      const int shift = b.x1 - lo;
      for (int i = 0; i < tx.count; ++i) {
        const std::size_t m = static_cast<std::size_t>(tx.m[i] + shift);
        const double* d = loaded.data() + m * ch;
        const double w = tx.w[i];
        for (int q = 0; q < ch; ++q) h[q] += w * d[q];
        if (s.alpha && !loaded_opaque[m]) opaque = false;
      }
      line_opaque[static_cast<std::size_t>(c) * rows + r] = opaque;
    }
  }
  std::vector<T> out(column_samples);
  PreciseTaps ty;
  double acc[kMaxChannels];
  for (int c = 0; c < n; ++c) {
    const int i = plan.offx + c0 + c;
    const CylinderColumnMap& col = cols[c];
    if (!live[c]) {
      for (T& v : out) v = T(0);
    } else {
      const double* column = sums.data() + c * column_samples;
      const double inv_sy = 1.0 / col.sy;
      const char* opaque_rows = line_opaque.data() + static_cast<std::size_t>(c) * rows;
      for (int j = 0; j < rows; ++j) {
        T* o = out.data() + static_cast<std::size_t>(j) * ch;
        const double y = cylinder_row(fr, col.k, b.y1 + j, plan.shift_y);
        if (!reaches(y, col.sy, b.y1, b.y2)) {
          blank(o, ch);
          continue;
        }
        taps_at(y, col.sy, inv_sy, &ty);
        const bool opaque = combine<C>(ty, b.y1, b.y2, column, opaque_rows, ch, acc);
        store_pixel(s, acc, opaque, o);
      }
    }
    io.write_col(reinterpret_cast<const std::uint8_t*>(out.data()), i, b.y1, rows);
  }
}

template <typename T, int C>
void perspective_rows(const PerspectivePlan& pl, double shift_x, double shift_y, const Source<T, C>& s,
                      const LineIo& io, int r0, int r1) {
  const Box& b = pl.frame.box;
  const int cols = b.width(), ch = s.ch();
  std::vector<double> sums(static_cast<std::size_t>(cols) * ch);
  std::vector<char> line_opaque(static_cast<std::size_t>(cols));
  std::vector<T> out(static_cast<std::size_t>(pl.width) * ch);
  PreciseTaps tx, ty;
  double acc[kMaxChannels];
  for (int i = r0; i < r1; ++i) {
    const PerspectiveRowMap row = perspective_row_map(pl, i, shift_y);
    if (!row.valid || !reaches(row.y, row.sy, b.y1, b.y2)) {
      for (T& v : out) v = T(0);
    } else {
      taps_at(row.y, row.sy, 1.0 / row.sy, &ty);
      // Columns first: the vertical taps are the same in every column of the row.
      for (int m = 0; m < cols; ++m)
        line_opaque[m] = col_sum(s, ty, b.x1 + m, sums.data() + static_cast<std::size_t>(m) * ch);
      const double inv_sx = 1.0 / row.sx;
      for (int j = 0; j < pl.width; ++j) {
        T* o = out.data() + static_cast<std::size_t>(j) * ch;
        const double x = perspective_column(pl, row, j, shift_x);
        if (!reaches(x, row.sx, b.x1, b.x2)) {
          blank(o, ch);
          continue;
        }
        taps_at(x, row.sx, inv_sx, &tx);
        const bool opaque = combine<C>(tx, b.x1, b.x2, sums.data(), line_opaque.data(), ch, acc);
        store_pixel(s, acc, opaque, o);
      }
    }
    io.write_row(reinterpret_cast<const std::uint8_t*>(out.data()), 0, i, pl.width);
  }
}

// Terms of the cone shared by every column: each row's elevation at its
// centre and at its top edge (one more edge at the bottom).
struct ConeRows {
  std::vector<SinCos> centre, edge;
};

ConeRows cone_rows(const ConePlan& p) {
  const int H = p.geo.height;
  ConeRows r;
  r.centre.resize(static_cast<std::size_t>(H));
  r.edge.resize(static_cast<std::size_t>(H) + 1);
  for (int k = 0; k < H; ++k) r.centre[k] = cone_elevation(p, static_cast<double>(k) + 0.5);
  for (int k = 0; k <= H; ++k) r.edge[k] = cone_elevation(p, static_cast<double>(k));
  return r;
}

// One cone pixel: every source row of the vertical taps summed across,
// then down.
template <typename T, int C>
void cone_pixel_at(const ConePlan& p, const Source<T, C>& s, const Point& c, double sx, double sy, PreciseTaps& tx,
                   PreciseTaps& ty, T* o) {
  const Box& b = p.frame.box;
  if (!c.valid || !reaches(c.x, sx, b.x1, b.x2) || !reaches(c.y, sy, b.y1, b.y2)) {
    blank(o, s.ch());
    return;
  }
  taps_at(c.x, sx, 1.0 / sx, &tx);
  taps_at(c.y, sy, 1.0 / sy, &ty);
  double acc[kMaxChannels], h[kMaxChannels];
  for (int q = 0; q < s.ch(); ++q) acc[q] = 0.0;
  bool opaque = true;
  for (int i = 0; i < ty.count; ++i) {
    const double w = ty.w[i];
    if (w == 0.0) continue;
    const int n = ty.first + i;
    if (n < b.y1 || n >= b.y2) {
      opaque = false;
      continue;
    }
    if (!row_sum(s, tx, n, h)) opaque = false;
    for (int q = 0; q < s.ch(); ++q) acc[q] += w * h[q];
  }
  store_pixel(s, acc, opaque, o);
}

template <typename T, int C>
void cone_columns(const ConePlan& p, const ConeRows& rows, const Source<T, C>& s, const LineIo& io, int j0, int j1) {
  const int H = p.geo.height, ch = s.ch();
  std::vector<T> out(static_cast<std::size_t>(H) * ch);
  PreciseTaps tx, ty;
  for (int j = j0; j < j1; ++j) {
    const SinCos az = cone_azimuth(p, static_cast<double>(j) + 0.5);
    const SinCos left = cone_azimuth(p, static_cast<double>(j));
    const SinCos right = cone_azimuth(p, static_cast<double>(j) + 1.0);
    for (int k = 0; k < H; ++k) {
      const SinCos& el = rows.centre[k];
      const Point c = cone_point(p, az, el);
      double sx = 1.0, sy = 1.0;
      cone_scales(cone_point(p, left, el), cone_point(p, right, el), cone_point(p, az, rows.edge[k]),
                  cone_point(p, az, rows.edge[k + 1]), &sx, &sy);
      cone_pixel_at(p, s, c, sx, sy, tx, ty, out.data() + static_cast<std::size_t>(k) * ch);
    }
    io.write_col(reinterpret_cast<const std::uint8_t*>(out.data()), j, 0, H);
  }
}

// Indexed layouts: the pixel containing the mapped centre, every channel
// as stored.
template <typename T, int C>
void nearest_rows(const TransformPlan& plan, const Source<T, C>& s, const LineIo& io, int r0, int r1) {
  const Box& b = plan.box;
  const int ch = s.ch();
  std::vector<T> out(static_cast<std::size_t>(plan.width) * ch);
  for (int r = r0; r < r1; ++r) {
    const int y = plan.offy + r;
    for (int c = 0; c < plan.width; ++c) {
      T* o = out.data() + static_cast<std::size_t>(c) * ch;
      const SourcePoint sp = precise_source(plan, plan.offx + c, y);
      if (!sp.valid || !(sp.x >= b.x1 && sp.x < b.x2 && sp.y >= b.y1 && sp.y < b.y2)) {
        blank(o, ch);
        continue;
      }
      const T* px = s.at(trunc_to_int(sp.x), trunc_to_int(sp.y));
      for (int q = 0; q < ch; ++q) o[q] = px[q];
    }
    io.write_row(reinterpret_cast<const std::uint8_t*>(out.data()), plan.offx, y, plan.width);
  }
}

template <typename T, int C>
void run_channels(const TransformPlan& plan, const Source<T, C>& s, bool indexed, const LineIo& io, int threads) {
  constexpr int kChunk = 16;
  if (indexed) {
    parallel_for(plan.height, threads, kChunk, [&](int r0, int r1) { nearest_rows(plan, s, io, r0, r1); },
                 io.progress);
    return;
  }
  switch (plan.kind) {
    case Transform::cylinder:
      parallel_for(plan.width, threads, kChunk, [&](int c0, int c1) { cylinder_columns(plan, s, io, c0, c1); },
                   io.progress);
      return;
    case Transform::perspective:
      parallel_for(plan.height, threads, kChunk,
                   [&](int r0, int r1) {
                     perspective_rows(*plan.perspective, plan.shift_x, plan.shift_y, s, io, r0, r1);
                   },
                   io.progress);
      return;
    case Transform::cone: {
      const ConePlan cone = shifted_cone(plan);
      const ConeRows rows = cone_rows(cone);
      parallel_for(plan.width, threads, kChunk,
                   [&](int j0, int j1) { cone_columns(cone, rows, s, io, j0, j1); }, io.progress);
      return;
    }
  }
}

template <typename T>
void run_typed(const TransformPlan& plan, const PixelLayout& l, const LineIo& io, int threads) {
  const Box& b = plan.box;
  if (b.width() <= 0 || b.height() <= 0 || l.channels < 1 || l.channels > kMaxChannels) return;
  const std::size_t px_bytes = static_cast<std::size_t>(pixel_bytes(l));
  std::vector<std::uint8_t> copy;
  std::size_t stride = static_cast<std::size_t>(b.width()) * px_bytes;
  const std::uint8_t* base = nullptr;
  if (io.view_rect) {
    base = io.view_rect(b.x1, b.y1, b.width(), b.height(), &stride);
  } else {
    copy.resize(stride * static_cast<std::size_t>(b.height()));
    io.read_rect(copy.data(), b.x1, b.y1, b.width(), b.height());
    base = copy.data();
  }
  const bool alpha = l.alpha && !l.indexed;
  switch (l.channels) {
    case 1: return run_channels(plan, Source<T, 1>{base, stride, b, 1, alpha}, l.indexed, io, threads);
    case 2: return run_channels(plan, Source<T, 2>{base, stride, b, 2, alpha}, l.indexed, io, threads);
    case 3: return run_channels(plan, Source<T, 3>{base, stride, b, 3, alpha}, l.indexed, io, threads);
    case 4: return run_channels(plan, Source<T, 4>{base, stride, b, 4, alpha}, l.indexed, io, threads);
    default: return run_channels(plan, Source<T, 0>{base, stride, b, l.channels, alpha}, l.indexed, io, threads);
  }
}

}  // namespace

SourcePoint precise_source(const TransformPlan& plan, int x, int y) {
  switch (plan.kind) {
    case Transform::cylinder: {
      const CylinderColumnMap col = cylinder_column(plan.cylinder.frame, x, plan.shift_x);
      if (!col.valid) return {false, 0.0, 0.0, 1.0, 1.0};
      return {true, col.x, cylinder_row(plan.cylinder.frame, col.k, y, plan.shift_y), col.sx, col.sy};
    }
    case Transform::perspective: {
      const PerspectivePlan& pl = *plan.perspective;
      const PerspectiveRowMap row = perspective_row_map(pl, y, plan.shift_y);
      if (!row.valid) return {false, 0.0, 0.0, 1.0, 1.0};
      return {true, perspective_column(pl, row, x, plan.shift_x), row.y, row.sx, row.sy};
    }
    case Transform::cone: {
      const ConePlan p = shifted_cone(plan);
      const SinCos az = cone_azimuth(p, static_cast<double>(x) + 0.5);
      const SinCos el = cone_elevation(p, static_cast<double>(y) + 0.5);
      const Point c = cone_point(p, az, el);
      SourcePoint sp{c.valid, c.x, c.y, 1.0, 1.0};
      cone_scales(cone_point(p, cone_azimuth(p, x), el), cone_point(p, cone_azimuth(p, x + 1.0), el),
                  cone_point(p, az, cone_elevation(p, y)), cone_point(p, az, cone_elevation(p, y + 1.0)), &sp.sx,
                  &sp.sy);
      return sp;
    }
  }
  return {false, 0.0, 0.0, 1.0, 1.0};
}

void run_precise(const TransformPlan& plan, const PixelLayout& layout, const LineIo& io, int threads) {
  with_sample_type(layout.type, [&](auto tag) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
    run_typed<T>(plan, layout, io, threads);
  });
}

std::optional<TransformPlan> plan_transform(const TransformVals& vals, Box box, Refusal* why, Rendering rendering) {
  std::optional<TransformPlan> plan = plan_transform(vals, box, why);
  if (plan) plan->rendering = rendering;
  return plan;
}

}  // namespace lentavo
