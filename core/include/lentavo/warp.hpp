// The warp: every output pixel centre is mapped through a projection's
// exact geometry to a source position, and the source is resampled there
// with the Keys cubic kernel (a = -1/2) in both directions, on
// premultiplied alpha.  Where the mapping shrinks, the kernel is widened by
// the local scale (source pixels per output pixel, never below 1), so that
// it averages the area an output pixel covers.  The precise rendering of
// every projection is this one resampler; the projection only says where.
//
// Coordinates are continuous: source pixel (m, n) covers [m, m+1) x [n, n+1)
// and its centre is (m + 0.5, n + 0.5); the same for the output.  Output
// pixels are given in layer coordinates, as the host writes them.  Only the
// box is read; outside it the source is transparent.  Every output pixel
// depends on its position alone, so the result is the same for any thread
// count.
//
// A geometry G is a small struct that answers, for output pixel (x, y):
//
//   SourcePoint source(int x, int y) const           every geometry
//
// and may say how it factors, so that the warp shares the work of a line:
//
//   separable by columns: the source column and both kernel scales are the
//     same along an output column, so its horizontal taps are summed once
//     for every source row:
//       G::Column column(int x) const   (fields valid, x, sx, sy)
//       double row_in(const G::Column&, int y) const
//   separable by rows: the same with rows and columns exchanged:
//       G::Row row(int y) const         (fields valid, y, sx, sy)
//       double column_in(const G::Row&, int x) const
//   by columns of terms: terms shared along an output column, each pixel
//     then resampled alone:
//       G::Column column(int x) const
//       SourcePoint at(const G::Column&, int y) const
//
// A geometry that says none of these is resampled pixel by pixel through
// source().  An indexed layout always takes every channel (index and alpha)
// from the one source pixel that contains the mapped centre.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "lentavo/geometry.hpp"
#include "lentavo/layout.hpp"
#include "lentavo/line_io.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/parallel.hpp"
#include "lentavo/resample.hpp"

namespace lentavo {

// The Keys cubic convolution kernel with a = -1/2 (Catmull-Rom): support
// (-2, 2), interpolating, exact on quadratics.  Prefiltered cubic splines
// (B-spline, o-MOMS), Lanczos 2 and 3 and sharper Keys kernels were tried
// in its place (README, the precise rendering): none joins photos clearly
// better without bending lines or losing sharpness, because what a join
// leaves is the photo's own aliasing where the mapping is nearly a shift.
double keys_cubic(double t);

// Widest kernel scale: beyond it an output pixel averages only part of the
// area it covers (the outermost columns of a very wide cylinder).
inline constexpr double kMaxKernelScale = 32.0;
inline constexpr int kMaxPreciseTaps = 4 * 32 + 2;  // 4 s taps at most, and one past an odd count

// The local scale clamped to [1, kMaxKernelScale]; 1 for NaN.
double kernel_scale(double s);

// The taps of one axis at position p and kernel scale s: every pixel m
// with |(m + 0.5) - p| < 2 s, weights keys((m + 0.5 - p) * (1 / s)) times
// 1 / their sum.  Taps may lie outside the box.  s is clamped as
// kernel_scale clamps it; p must be finite, and within the int range it is
// kept 2 kMaxKernelScale + 2 from its ends, so that every tap is an int.
struct PreciseTaps {
  int first;
  int count;
  double w[kMaxPreciseTaps];
};
void precise_taps(double p, double s, PreciseTaps* taps);

// Where the centre of output pixel (x, y), in layer coordinates, comes
// from, and the local scales of the kernel on each source axis.
struct SourcePoint {
  bool valid;  // false where the ray misses the picture's side of the camera
  double x, y;
  double sx, sy;
};

// A geometry that maps by angles (azimuth across, elevation along): the
// source position of a pixel's centre, with as kernel scales the lengths of
// the source steps between its opposite edges, across and along.  point(a,
// e) gives a struct with valid, x and y.
// The same from the five points: the centre c, l and r at its left and
// right edges, t and b at its top and bottom ones.
template <class Point>
SourcePoint edge_scaled_point(const Point& c, const Point& l, const Point& r, const Point& t, const Point& b) {
  SourcePoint sp{c.valid, c.x, c.y, 1.0, 1.0};
  if (!(l.valid && r.valid && t.valid && b.valid)) return sp;
  const double xu = r.x - l.x, xv = b.x - t.x, yu = r.y - l.y, yv = b.y - t.y;
  sp.sx = kernel_scale(std::sqrt(xu * xu + xv * xv));
  sp.sy = kernel_scale(std::sqrt(yu * yu + yv * yv));
  return sp;
}
template <class PointAt, class Angle>
SourcePoint edge_scaled_pixel(const PointAt& point, const Angle& az, const Angle& left, const Angle& right,
                              const Angle& el, const Angle& top, const Angle& bottom) {
  return edge_scaled_point(point(az, el), point(left, el), point(right, el), point(az, top), point(az, bottom));
}

// The same for rows of a column, from each row's centre elevation and
// its edges (rows + 1 of them), each point worked out once: a row's bottom
// edge is the next row's top, and a column's right edge, kept in right, the
// next column's left (next: this column follows the one right was filled
// for), the same angles of the same values.  Three points a pixel, not five.
template <class PointAt, class Angle, class Point>
void edge_scaled_band(const PointAt& point, const Angle& az, const Angle& left, const Angle& right,
                      const Angle* centre, const Angle* edge, int rows, bool next, Point* right_points,
                      SourcePoint* sp) {
  Point top = point(az, edge[0]);
  for (int r = 0; r < rows; ++r) {
    const Point l = next ? right_points[r] : point(left, centre[r]);
    const Point rt = point(right, centre[r]);
    const Point bottom = point(az, edge[r + 1]);
    sp[r] = edge_scaled_point(point(az, centre[r]), l, rt, top, bottom);
    right_points[r] = rt;
    top = bottom;
  }
}

// The picture a precise mapping draws moved this far right and down
// (output pixels, usually below one), the output's size and place
// unchanged: each geometry takes an output position less the shift.  A
// joined row moves each photo by the fraction of its offset, so that every
// layer lands on whole pixels and each pixel is resampled once.
struct OutputShift {
  double x = 0.0, y = 0.0;
};

// What a warp reads and writes: the source box, and the output's size and
// top-left corner in the layer's coordinates.
struct WarpExtent {
  Box box;
  int width, height;
  int offx, offy;
};

template <class G>
concept WarpGeometry = requires(const G& g, int i) {
  { g.source(i, i) } -> std::same_as<SourcePoint>;
};

template <class G>
concept SeparableColumns = WarpGeometry<G> && requires(const G& g, const typename G::Column& c, int i) {
  { g.column(i) } -> std::same_as<typename G::Column>;
  { g.row_in(c, i) } -> std::same_as<double>;
};

template <class G>
concept SeparableRows = WarpGeometry<G> && requires(const G& g, const typename G::Row& r, int i) {
  { g.row(i) } -> std::same_as<typename G::Row>;
  { g.column_in(r, i) } -> std::same_as<double>;
};

template <class G>
concept ColumnTerms = WarpGeometry<G> && requires(const G& g, const typename G::Column& c, int i) {
  { g.column(i) } -> std::same_as<typename G::Column>;
  { g.at(c, i) } -> std::same_as<SourcePoint>;
};

// The rows of a band the per-pixel path works out together.
inline constexpr int kBandRows = 32;

//   by bands of a column: the same terms, and the points a pixel shares
//   with its neighbours (a pixel's bottom edge is the next one's top, its
//   right edge the next column's left) worked out once, for the rows
//   [y, y + rows) of a column, rows at most kBandRows; next says that the
//   column is the one after the column across was last filled for:
//     void band(const G::Column&, int y, int rows, bool next, G::Across*, SourcePoint*) const
template <class G>
concept BandTerms = ColumnTerms<G> && requires(const G& g, const typename G::Column& c, typename G::Across* a,
                                               SourcePoint* sp, int i) { g.band(c, i, i, true, a, sp); };

namespace warp_detail {

inline constexpr int kMaxChannels = 8;
inline constexpr int kChunk = 16;
inline constexpr int kPrefetchRows = 6;

// Below this share of full alpha a pixel counts as empty: its colour would
// be the quotient of two rounding residues.
inline constexpr double kEmptyAlpha = 1e-9;

// Two doubles side by side, each lane computing what the same expression
// computes on one double.
typedef double Lanes2 __attribute__((vector_size(2 * sizeof(double))));
typedef std::int64_t Mask2 __attribute__((vector_size(2 * sizeof(std::int64_t))));

// The kernel at two positions: both pieces worked out and the one that
// applies kept, so that no branch waits on a position.
inline Lanes2 keys_lanes(Lanes2 t) {
  const Lanes2 a = reinterpret_cast<Lanes2>(reinterpret_cast<Mask2>(t) & Mask2{INT64_MAX, INT64_MAX});
  const Lanes2 inner = (1.5 * a - 2.5) * a * a + 1.0;
  const Lanes2 outer = ((-0.5 * a + 2.5) * a - 4.0) * a + 2.0;
  const Lanes2 zero = {0.0, 0.0};
  return a < 1.0 ? inner : (a < 2.0 ? outer : zero);
}

inline double keys_at(double t) { return keys_lanes(Lanes2{t, t})[0]; }

// floor and ceil of a value within the int range, as ints.
inline int floor_int(double v) {
  const int i = trunc_to_int(v);
  return static_cast<double>(i) > v ? i - 1 : i;
}
inline int ceil_int(double v) {
  const int i = trunc_to_int(v);
  return static_cast<double>(i) < v ? i + 1 : i;
}

// The pixels [first, end) a kernel of scale s at p spans.
struct TapSpan {
  int first, end;
  int count() const { return end - first; }
};
inline TapSpan tap_span(double p, double s) {
  const double reach = 2.0 * s;
  return {floor_int((p - 0.5) - reach) + 1, ceil_int((p - 0.5) + reach)};
}

// The weights of a span into t (first, count, w; w with room for one past
// an odd count).  One division for the scale and one for the sum, not one
// per tap: the vertical taps are worked out afresh for every output pixel.
template <class Taps>
inline void tap_weights(double p, double inv, TapSpan span, Taps* t) {
  const int first = span.first;
  t->first = first;
  t->count = span.count();
  // Two taps at a time; an odd count works out one weight past the last,
  // which nothing reads.
  const Lanes2 pv = {p, p};
  for (int i = 0; i < t->count; i += 2) {
    const Lanes2 m = {static_cast<double>(first + i), static_cast<double>(first + i + 1)};
    const Lanes2 w = keys_lanes(((m + 0.5) - pv) * inv);
    std::memcpy(t->w + i, &w, sizeof w);
  }
  double sum = 0.0;
  for (int i = 0; i < t->count; ++i) sum += t->w[i];
  const double norm = 1.0 / sum;
  for (int i = 0; i < t->count; i += 2) {
    Lanes2 w;
    std::memcpy(&w, t->w + i, sizeof w);
    w = w * norm;
    std::memcpy(t->w + i, &w, sizeof w);
  }
}

inline void taps_at(double p, double s, double inv, PreciseTaps* t) { tap_weights(p, inv, tap_span(p, s), t); }

// The taps of a span of at most kFewTaps, the usual case: worked out in
// registers, every lane past the count weighing exactly 0, which leaves
// the sum of the others as it was.
inline constexpr int kFewTaps = 8;
struct FewTaps {
  int first, count;
  double w[kFewTaps];
};
// The tap positions are counted up from the first in doubles, exact for
// any int, instead of each converted from an int: a conversion writes only
// part of its register and so waited on the kernel of the taps before.  The
// last pair is worked out only where the span reaches it: a weight is never
// -0, so leaving out +0 terms leaves the sum as it was.
struct FewWeights {
  Lanes2 w[kFewTaps / 2];
  double sum;
};
inline void few_weights(double p, double inv, TapSpan span, FewTaps* t, FewWeights* fw) {
  constexpr int P = kFewTaps / 2;
  const int first = span.first;
  t->first = first;
  t->count = span.count();
  const Lanes2 pv = {p, p};
  const Lanes2 zero = {0.0, 0.0};
  const double f = static_cast<double>(first);
  const int pairs = span.count() > kFewTaps - 2 ? P : P - 1;
  Lanes2 m = {f, f + 1.0};
  for (int k = 0; k < P; ++k, m += 2.0) {
    const Mask2 in = Mask2{2 * k, 2 * k + 1} < span.count();
    fw->w[k] = k < pairs && in[0] ? (in ? keys_lanes(((m + 0.5) - pv) * inv) : zero) : zero;
  }
  double sum = 0.0;
  for (int k = 0; k < pairs; ++k) {
    sum += fw->w[k][0];
    sum += fw->w[k][1];
  }
  fw->sum = sum;
}
inline void scale_weights(const FewWeights& fw, double norm, FewTaps* t) {
  for (int k = 0; k < kFewTaps / 2; ++k) {
    const Lanes2 w = fw.w[k] * norm;
    std::memcpy(t->w + 2 * k, &w, sizeof w);
  }
}
inline void tap_weights(double p, double inv, TapSpan span, FewTaps* t) {
  FewWeights fw;
  few_weights(p, inv, span, t, &fw);
  scale_weights(fw, 1.0 / fw.sum, t);
}
// Two spans at once, one division for both sums: each lane divides as
// the division of one would, and neither chain of kernel, sum and
// division waits on the other.
inline void tap_weights(double p0, double inv0, TapSpan span0, FewTaps* t0, double p1, double inv1, TapSpan span1,
                        FewTaps* t1) {
  FewWeights a, b;
  few_weights(p0, inv0, span0, t0, &a);
  few_weights(p1, inv1, span1, t1, &b);
  const Lanes2 norm = Lanes2{1.0, 1.0} / Lanes2{a.sum, b.sum};
  scale_weights(a, norm[0], t0);
  scale_weights(b, norm[1], t1);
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

// The taps of one axis that weigh and lie in the box, in their order,
// worked out once for all the lines they are summed over.
struct InsideTaps {
  int count;
  bool complete;  // no tap that weighs lies outside the box
  int m[kMaxPreciseTaps];  // counted from lo
  double w[kMaxPreciseTaps];
};

template <class Taps, class Inside>
inline void inside_taps(const Taps& t, int lo, int hi, Inside* in) {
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

// Sum over the taps of one column m: returns whether every tap that weighs
// lies in the box and is opaque.
template <typename T, int C>
inline bool col_sum(const Source<T, C>& s, const PreciseTaps& ty, int m, double* v) {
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
template <int C, class Taps>
inline bool combine(const Taps& t, int lo, int hi, const double* sums, const char* line_opaque, int channels,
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

// The taps a pixel resampled alone works with: both axes' as computed, and
// the horizontal ones that weigh and lie in the box, sorted out once for
// all its rows.
struct PixelTaps {
  PreciseTaps x, y;
  InsideTaps across;
};

// The same, small, for a pixel whose kernel spans at most kFewTaps on
// either axis, whose taps are worked out for a run of pixels before any is
// summed, so that one pixel's taps are computed while another's sum waits
// on its loads.
struct FewInside {
  int count;
  bool complete;
  int m[kFewTaps];
  double w[kFewTaps];
};
struct FewPixel {
  bool live, few;
  FewTaps y;
  FewInside x;
};

// The sum of a pixel over its vertical taps ty and the horizontal ones tx
// that weigh and lie in the box: every source row summed across, then down.
template <typename T, int C, class Y, class X>
inline void sum_taps(const Source<T, C>& s, const Y& ty, const X& tx, T* o) {
  const Box& b = s.box;
  if (tx.count > 0) {
    // A column's pixels go down the source a row at a time, each row a
    // stride apart, too far for the hardware to see coming.
    const int ahead = std::clamp(ty.first + ty.count + kPrefetchRows, b.y1, b.y2 - 1);
    const T* first = s.at(b.x1 + tx.m[0], ahead);
    __builtin_prefetch(first);
    __builtin_prefetch(first + static_cast<std::size_t>(tx.m[tx.count - 1] - tx.m[0]) * s.ch());
  }
  const int ch = s.ch();
  double acc[kMaxChannels], h[kMaxChannels];
  for (int q = 0; q < ch; ++q) acc[q] = 0.0;
  bool opaque = true;
  for (int i = 0; i < ty.count; ++i) {
    const double w = ty.w[i];
    if (w == 0.0) continue;
    const int n = ty.first + i;
    if (n < b.y1 || n >= b.y2) {
      opaque = false;
      continue;
    }
    const T* row = s.at(b.x1, n);
    for (int q = 0; q < ch; ++q) h[q] = 0.0;
    bool row_opaque = tx.complete;
    for (int k = 0; k < tx.count; ++k)
      if (!add_pixel(s, row + static_cast<std::size_t>(tx.m[k]) * ch, tx.w[k], h)) row_opaque = false;
    if (!row_opaque) opaque = false;
    for (int q = 0; q < ch; ++q) acc[q] += w * h[q];
  }
  store_pixel(s, acc, opaque, o);
}

template <typename T, int C>
inline bool pixel_reaches(const Source<T, C>& s, const SourcePoint& c) {
  const Box& b = s.box;
  return c.valid && reaches(c.x, c.sx, b.x1, b.x2) && reaches(c.y, c.sy, b.y1, b.y2);
}

// One pixel resampled alone.
template <typename T, int C>
inline void pixel_at(const Source<T, C>& s, const SourcePoint& c, PixelTaps& t, T* o) {
  if (!pixel_reaches(s, c)) {
    blank(o, s.ch());
    return;
  }
  taps_at(c.x, c.sx, 1.0 / c.sx, &t.x);
  taps_at(c.y, c.sy, 1.0 / c.sy, &t.y);
  inside_taps(t.x, s.box.x1, s.box.x2, &t.across);
  sum_taps(s, t.y, t.across, o);
}

// The taps of pixel c where it reaches the box and both its spans are
// small; p->few false otherwise, for pixel_at to work out alone.
template <typename T, int C>
inline void few_taps(const Source<T, C>& s, const SourcePoint& c, FewPixel* p) {
  p->live = pixel_reaches(s, c);
  p->few = false;
  if (!p->live) return;
  const TapSpan sx = tap_span(c.x, c.sx), sy = tap_span(c.y, c.sy);
  if (sx.count() > kFewTaps || sy.count() > kFewTaps) return;
  p->few = true;
  FewTaps tx;
  const Lanes2 inv = Lanes2{1.0, 1.0} / Lanes2{c.sx, c.sy};
  tap_weights(c.x, inv[0], sx, &tx, c.y, inv[1], sy, &p->y);
  inside_taps(tx, s.box.x1, s.box.x2, &p->x);
}

// Output columns [c0, c1) of a geometry separable by columns, as a block:
// the horizontal taps of a column are the same on every row, so each
// source row is summed across for every column of the block while it is in
// cache, then each column is resampled down.
template <SeparableColumns G, typename T, int C>
void separable_columns(const G& g, const WarpExtent& e, const Source<T, C>& s, const LineIo& io, int c0, int c1,
                       bool whole) {
  const Box& b = e.box;
  const int ch = s.ch(), n = c1 - c0;
  if (n <= 0 || b.height() <= 0) return;
  const std::size_t columns = static_cast<std::size_t>(n);
  std::vector<typename G::Column> cols(columns);
  std::vector<InsideTaps> taps(columns);
  std::vector<char> live(columns);
  PreciseTaps tx;
  for (int c = 0; c < n; ++c) {
    cols[c] = g.column(e.offx + c0 + c);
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
  // The source rows [top, top + rows) the block's output rows reach: the
  // whole box for a whole run, the band's taps for a band of it.  A tap in
  // the box always lies within them, so every sum is the whole run's.
  int top = b.y1, rows = b.height();
  if (!whole) {
    int r0 = b.y2, r1 = b.y1;
    for (int c = 0; c < n; ++c) {
      if (!live[c]) continue;
      for (int j = 0; j < e.height; ++j) {
        const double y = g.row_in(cols[c], e.offy + j);
        if (!reaches(y, cols[c].sy, b.y1, b.y2)) continue;
        const TapSpan span = tap_span(y, cols[c].sy);
        r0 = std::min(r0, std::max(span.first, b.y1));
        r1 = std::max(r1, std::min(span.end, b.y2));
      }
    }
    top = r0;
    rows = std::max(0, r1 - r0);
    if (io.wait_rows && rows > 0) io.wait_rows(top, top + rows);
  }
  const std::size_t column_samples = static_cast<std::size_t>(rows) * static_cast<std::size_t>(ch);
  std::vector<double> sums(column_samples * columns);
  std::vector<char> line_opaque(static_cast<std::size_t>(rows) * columns);
  const std::size_t span = hi > lo ? static_cast<std::size_t>(hi - lo) : 0;
  std::vector<double> loaded(span * ch);
  std::vector<char> loaded_opaque(span);
  for (int r = 0; r < rows && span > 0; ++r) {
    const T* row = s.at(lo, top + r);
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
  std::vector<T> out(static_cast<std::size_t>(e.height) * ch);
  PreciseTaps ty;
  double acc[kMaxChannels];
  FewPixel fp[kBandRows];
  double ys[kBandRows];
  for (int c = 0; c < n; ++c) {
    const int i = e.offx + c0 + c;
    const typename G::Column& col = cols[c];
    if (!live[c]) {
      for (T& v : out) v = T(0);
    } else {
      const double* column = sums.data() + c * column_samples;
      const double inv_sy = 1.0 / col.sy;
      const char* opaque_rows = line_opaque.data() + static_cast<std::size_t>(c) * rows;
      // A band of rows' taps first, then their sums, as pixel_columns does.
      for (int j0 = 0; j0 < e.height; j0 += kBandRows) {
        const int band = std::min(e.height - j0, kBandRows);
        // Two rows' taps at a time, one waiting for its division while
        // the other's kernel is worked out.
        int pending = -1;
        TapSpan pending_span{0, 0};
        for (int r = 0; r < band; ++r) {
          FewPixel& p = fp[r];
          ys[r] = g.row_in(col, e.offy + j0 + r);
          p.live = reaches(ys[r], col.sy, b.y1, b.y2);
          if (!p.live) continue;
          const TapSpan span = tap_span(ys[r], col.sy);
          p.few = span.count() <= kFewTaps;
          if (!p.few) continue;
          if (pending < 0) {
            pending = r;
            pending_span = span;
          } else {
            tap_weights(ys[pending], inv_sy, pending_span, &fp[pending].y, ys[r], inv_sy, span, &p.y);
            pending = -1;
          }
        }
        if (pending >= 0) tap_weights(ys[pending], inv_sy, pending_span, &fp[pending].y);
        for (int r = 0; r < band; ++r) {
          T* o = out.data() + static_cast<std::size_t>(j0 + r) * ch;
          if (!fp[r].live) {
            blank(o, ch);
            continue;
          }
          bool opaque;
          if (fp[r].few) {
            opaque = combine<C>(fp[r].y, top, top + rows, column, opaque_rows, ch, acc);
          } else {
            taps_at(ys[r], col.sy, inv_sy, &ty);
            opaque = combine<C>(ty, top, top + rows, column, opaque_rows, ch, acc);
          }
          store_pixel(s, acc, opaque, o);
        }
      }
    }
    io.write_col(reinterpret_cast<const std::uint8_t*>(out.data()), i, e.offy, e.height);
  }
}

// Output rows [r0, r1) of a geometry separable by rows: the vertical taps
// are the same in every column of a row, so each source column is summed
// down first.
template <SeparableRows G, typename T, int C>
void separable_rows(const G& g, const WarpExtent& e, const Source<T, C>& s, const LineIo& io, int r0, int r1) {
  const Box& b = e.box;
  const int cols = b.width(), ch = s.ch();
  std::vector<double> sums(static_cast<std::size_t>(cols) * ch);
  std::vector<char> line_opaque(static_cast<std::size_t>(cols));
  std::vector<T> out(static_cast<std::size_t>(e.width) * ch);
  PreciseTaps tx, ty;
  double acc[kMaxChannels];
  for (int i = r0; i < r1; ++i) {
    const int y = e.offy + i;
    const typename G::Row row = g.row(y);
    if (!row.valid || !reaches(row.y, row.sy, b.y1, b.y2)) {
      for (T& v : out) v = T(0);
    } else {
      taps_at(row.y, row.sy, 1.0 / row.sy, &ty);
      for (int m = 0; m < cols; ++m)
        line_opaque[m] = col_sum(s, ty, b.x1 + m, sums.data() + static_cast<std::size_t>(m) * ch);
      const double inv_sx = 1.0 / row.sx;
      for (int j = 0; j < e.width; ++j) {
        T* o = out.data() + static_cast<std::size_t>(j) * ch;
        const double x = g.column_in(row, e.offx + j);
        if (!reaches(x, row.sx, b.x1, b.x2)) {
          blank(o, ch);
          continue;
        }
        taps_at(x, row.sx, inv_sx, &tx);
        const bool opaque = combine<C>(tx, b.x1, b.x2, sums.data(), line_opaque.data(), ch, acc);
        store_pixel(s, acc, opaque, o);
      }
    }
    io.write_row(reinterpret_cast<const std::uint8_t*>(out.data()), e.offx, y, e.width);
  }
}

// A geometry's Column where it shares terms along one, else nothing.
template <class G>
struct ColumnsOf {
  struct type {};
};
template <ColumnTerms G>
struct ColumnsOf<G> {
  using type = typename G::Column;
};
template <class G>
struct AcrossOf {
  struct type {};
};
template <BandTerms G>
struct AcrossOf<G> {
  using type = typename G::Across;
};

// Output columns [j0, j1), each pixel alone, with the terms its geometry
// shares along a column where it has them.  The columns are worked out
// together a band of rows at a time, so that the source rows a band reads
// stay in cache from one column to the next.
template <WarpGeometry G, typename T, int C>
void pixel_columns(const G& g, const WarpExtent& e, const Source<T, C>& s, const LineIo& io, int j0, int j1) {
  const int H = e.height, ch = s.ch(), n = j1 - j0;
  if (n <= 0 || H <= 0) return;
  const std::size_t column_samples = static_cast<std::size_t>(H) * static_cast<std::size_t>(ch);
  std::vector<T> out(column_samples * static_cast<std::size_t>(n));
  PixelTaps t;
  std::vector<typename ColumnsOf<G>::type> cols;
  if constexpr (ColumnTerms<G>) {
    cols.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) cols.push_back(g.column(e.offx + j0 + c));
  }
  SourcePoint sp[kBandRows];
  FewPixel fp[kBandRows];
  typename AcrossOf<G>::type across;
  for (int k0 = 0; k0 < H; k0 += kBandRows) {
    const int rows = std::min(H - k0, kBandRows);
    for (int c = 0; c < n; ++c) {
      if constexpr (BandTerms<G>) g.band(cols[static_cast<std::size_t>(c)], e.offy + k0, rows, c > 0, &across, sp);
      for (int r = 0; r < rows && !BandTerms<G>; ++r) {
        if constexpr (ColumnTerms<G>)
          sp[r] = g.at(cols[static_cast<std::size_t>(c)], e.offy + k0 + r);
        else
          sp[r] = g.source(e.offx + j0 + c, e.offy + k0 + r);
      }
      for (int r = 0; r < rows; ++r) few_taps(s, sp[r], &fp[r]);
      T* o = out.data() + static_cast<std::size_t>(c) * column_samples + static_cast<std::size_t>(k0) * ch;
      for (int r = 0; r < rows; ++r, o += ch) {
        if (!fp[r].live)
          blank(o, ch);
        else if (fp[r].few)
          sum_taps(s, fp[r].y, fp[r].x, o);
        else
          pixel_at(s, sp[r], t, o);
      }
    }
  }
  for (int c = 0; c < n; ++c)
    io.write_col(reinterpret_cast<const std::uint8_t*>(out.data() + static_cast<std::size_t>(c) * column_samples),
                 e.offx + j0 + c, e.offy, H);
}

// Indexed layouts: the pixel containing the mapped centre, every channel
// as stored.
template <WarpGeometry G, typename T, int C>
void nearest_rows(const G& g, const WarpExtent& e, const Source<T, C>& s, const LineIo& io, int r0, int r1) {
  const Box& b = e.box;
  const int ch = s.ch();
  std::vector<T> out(static_cast<std::size_t>(e.width) * ch);
  for (int r = r0; r < r1; ++r) {
    const int y = e.offy + r;
    for (int c = 0; c < e.width; ++c) {
      T* o = out.data() + static_cast<std::size_t>(c) * ch;
      const SourcePoint sp = g.source(e.offx + c, y);
      if (!sp.valid || !(sp.x >= b.x1 && sp.x < b.x2 && sp.y >= b.y1 && sp.y < b.y2)) {
        blank(o, ch);
        continue;
      }
      const T* px = s.at(trunc_to_int(sp.x), trunc_to_int(sp.y));
      for (int q = 0; q < ch; ++q) o[q] = px[q];
    }
    io.write_row(reinterpret_cast<const std::uint8_t*>(out.data()), e.offx, y, e.width);
  }
}

template <WarpGeometry G, typename T, int C>
void warp_channels(const G& g, const WarpExtent& e, const Source<T, C>& s, bool indexed, const LineIo& io,
                   int threads, bool whole) {
  if (indexed) {
    parallel_for(e.height, threads, kChunk, [&](int r0, int r1) { nearest_rows(g, e, s, io, r0, r1); },
                 io.progress);
  } else if constexpr (SeparableColumns<G>) {
    parallel_for(e.width, threads, kChunk, [&](int c0, int c1) { separable_columns(g, e, s, io, c0, c1, whole); },
                 io.progress);
  } else if constexpr (SeparableRows<G>) {
    parallel_for(e.height, threads, kChunk, [&](int r0, int r1) { separable_rows(g, e, s, io, r0, r1); },
                 io.progress);
  } else {
    parallel_for(e.width, threads, kChunk, [&](int j0, int j1) { pixel_columns(g, e, s, io, j0, j1); },
                 io.progress);
  }
}

template <typename T, WarpGeometry G>
void warp_typed(const G& g, const WarpExtent& whole_extent, const PixelLayout& l, const LineIo& io, int threads) {
  const Box& b = whole_extent.box;
  if (b.width() <= 0 || b.height() <= 0 || l.channels < 1 || l.channels > kMaxChannels) return;
  // A band is the output of its rows alone: every pixel depends on its
  // position only.
  const RowBand band = row_band(io, whole_extent.height);
  if (band.end <= band.first) return;
  WarpExtent e = whole_extent;
  e.offy += band.first;
  e.height = band.end - band.first;
  const std::size_t px_bytes = static_cast<std::size_t>(pixel_bytes(l));
  std::vector<std::uint8_t> copy;
  std::size_t stride = static_cast<std::size_t>(b.width()) * px_bytes;
  const std::uint8_t* base = nullptr;
  // A band separable by columns knows the rows it reads before it reads
  // them: it need not wait for the rest of a source still being filled.
  bool filling = false;
  if constexpr (SeparableColumns<G>) filling = !band.whole && io.view_filling && io.wait_rows && !l.indexed;
  if (filling) {
    base = io.view_filling(b.x1, b.y1, b.width(), b.height(), &stride);
  } else if (io.view_rect) {
    base = io.view_rect(b.x1, b.y1, b.width(), b.height(), &stride);
  } else {
    copy.resize(stride * static_cast<std::size_t>(b.height()));
    io.read_rect(copy.data(), b.x1, b.y1, b.width(), b.height());
    base = copy.data();
  }
  const bool alpha = l.alpha && !l.indexed;
  switch (l.channels) {
    case 1: return warp_channels(g, e, Source<T, 1>{base, stride, b, 1, alpha}, l.indexed, io, threads, band.whole);
    case 2: return warp_channels(g, e, Source<T, 2>{base, stride, b, 2, alpha}, l.indexed, io, threads, band.whole);
    case 3: return warp_channels(g, e, Source<T, 3>{base, stride, b, 3, alpha}, l.indexed, io, threads, band.whole);
    case 4: return warp_channels(g, e, Source<T, 4>{base, stride, b, 4, alpha}, l.indexed, io, threads, band.whole);
    default: return warp_channels(g, e, Source<T, 0>{base, stride, b, l.channels, alpha}, l.indexed, io, threads, band.whole);
  }
}

}  // namespace warp_detail

// Resamples the box through the geometry into the extent's output, written
// through io in the layer's coordinates.
template <WarpGeometry G>
void warp(const G& geometry, const WarpExtent& extent, const PixelLayout& layout, const LineIo& io, int threads) {
  with_sample_type(layout.type, [&](auto tag) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
    warp_detail::warp_typed<T>(geometry, extent, layout, io, threads);
  });
}

}  // namespace lentavo
