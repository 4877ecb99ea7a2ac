// The camera's roll about its optical axis (right side down positive, as the
// estimate measures it) and the pose of an inclined, rolled camera.
//
// A roll turns the picture about its centre and nothing else: the rolled
// camera sees at (cx, cy) + R(dx, dy) what the level one sees at (cx, cy) +
// (dx, dy), R the turn by the roll.  So each projection's exact geometry
// takes the roll as one turn of the source position it finds, and the
// rolled photo comes out level in the same single resampling.
//
// Directions are given as azimuth (right of the optical axis positive) and
// elevation (up positive), radians; world x right, y up, z forward along
// the horizontal of the optical axis.
#pragma once

#include <cmath>
#include <concepts>

#include "lentavo/geometry.hpp"
#include "lentavo/warp.hpp"

namespace lentavo {

struct Roll {
  double s = 0.0, c = 1.0;  // sine and cosine of the roll
  bool any() const { return s != 0.0; }
};

// 0 degrees gives exactly {0, 1}, so that an unrolled plan stays bit for bit
// what it was.
Roll make_roll(double degrees);

// The source position of the level camera as the rolled one sees it.
inline void turn_point(const Frame& fr, const Roll& r, double* x, double* y) {
  const double dx = *x - fr.cx, dy = *y - fr.cy;
  *x = fr.cx + (r.c * dx + r.s * dy);
  *y = fr.cy + (r.c * dy - r.s * dx);
}

// The kernel scales follow the turn: each source axis now crosses both of
// the level camera's.
inline SourcePoint turned(const Frame& fr, const Roll& r, SourcePoint p) {
  turn_point(fr, r, &p.x, &p.y);
  const double sx = p.sx, sy = p.sy;
  p.sx = kernel_scale(std::hypot(r.c * sx, r.s * sy));
  p.sy = kernel_scale(std::hypot(r.s * sx, r.c * sy));
  return p;
}

// A projection's geometry followed by the turn.  Shares a column's terms
// where the geometry does; the turn mixes the axes, so nothing stays
// separable.
template <WarpGeometry G>
struct Rolled {
  const G& g;
  const Frame& fr;
  Roll r;
  SourcePoint source(int x, int y) const { return turned(fr, r, g.source(x, y)); }
};

template <class G>
  requires SeparableColumns<G> || ColumnTerms<G>
struct RolledColumns {
  const G& g;
  const Frame& fr;
  Roll r;
  using Column = typename G::Column;
  Column column(int x) const { return g.column(x); }
  SourcePoint at(const Column& c, int y) const {
    if constexpr (ColumnTerms<G>) {
      return turned(fr, r, g.at(c, y));
    } else {
      if (!c.valid) return {false, 0.0, 0.0, 1.0, 1.0};
      return turned(fr, r, SourcePoint{true, c.x, g.row_in(c, y), c.sx, c.sy});
    }
  }
  SourcePoint source(int x, int y) const { return at(column(x), y); }
};

// The camera inclined by a (up positive) and rolled: its right, down and
// forward axes in world coordinates.
struct Pose {
  double r[3], d[3], f[3];
};
Pose make_pose(double inclination_radians, const Roll& roll);

// Where the ray of azimuth and elevation, each a pair (s, c) in the ratio
// of the angle's sine and cosine, meets the posed camera's picture;
// invalid at or behind the camera.
struct PicturePoint {
  bool valid;
  double x, y;
};
template <class Angle>
PicturePoint picture_point(const Frame& fr, const Pose& q, const Angle& az, const Angle& el) {
  const double v0 = el.c * az.s, v1 = el.s, v2 = el.c * az.c;
  const double fwd = (v0 * q.f[0] + v1 * q.f[1]) + v2 * q.f[2];
  if (!(fwd > 1e-12)) return {false, 0.0, 0.0};
  const double right = (v0 * q.r[0] + v1 * q.r[1]) + v2 * q.r[2];
  const double down = (v0 * q.d[0] + v1 * q.d[1]) + v2 * q.d[2];
  return {true, fr.cx + (fr.f * right) / fwd, fr.cy + (fr.f * down) / fwd};
}

// Direction of the ray through source position (x, y).
struct Direction {
  double azimuth, elevation;
};
Direction direction_of(const Frame& fr, const Pose& pose, double x, double y);

// The direction's world vector.
inline void world_of(double azimuth, double elevation, double v[3]) {
  const double ce = std::cos(elevation);
  v[0] = ce * std::sin(azimuth);
  v[1] = std::sin(elevation);
  v[2] = ce * std::cos(azimuth);
}

// Whether the box sees the zenith (pole > 0) or the nadir (pole < 0).
bool sees_pole(const Frame& fr, const Pose& pose, int pole);

// Calls each(Direction) along the box's edges, at least one point a source
// pixel and every corner: the photo's footprint, whose extremes in any
// projection lie on its edges.
template <class F>
void each_edge_direction(const Frame& fr, const Pose& pose, F&& each) {
  const Box& b = fr.box;
  const double x1 = b.x1, x2 = b.x2, y1 = b.y1, y2 = b.y2;
  const int nx = b.width(), ny = b.height();
  for (int i = 0; i <= nx; ++i) {
    const double x = x1 + (x2 - x1) * (static_cast<double>(i) / nx);
    each(direction_of(fr, pose, x, y1));
    each(direction_of(fr, pose, x, y2));
  }
  for (int j = 0; j <= ny; ++j) {
    const double y = y1 + (y2 - y1) * (static_cast<double>(j) / ny);
    each(direction_of(fr, pose, x1, y));
    each(direction_of(fr, pose, x2, y));
  }
}

// The bounds of a footprint in a projection's output coordinates.
struct Bounds {
  double umin = INFINITY, umax = -INFINITY, vmin = INFINITY, vmax = -INFINITY;
  bool valid = true;  // false where an edge point has no place in the output
  void add(double u, double v) {
    if (!(std::isfinite(u) && std::isfinite(v))) {
      valid = false;
      return;
    }
    umin = std::fmin(umin, u);
    umax = std::fmax(umax, u);
    vmin = std::fmin(vmin, v);
    vmax = std::fmax(vmax, v);
  }
};

}  // namespace lentavo
