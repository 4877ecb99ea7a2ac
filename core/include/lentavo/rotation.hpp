// A plain rotation of the box about its centre by the inclination's angle,
// counter-clockwise on the screen: a fifth projection, precise only, in one
// file.  The output is the box, in place; the corners that turn out of it
// are cut off and those that turn in from beside it come out transparent.
#pragma once

#include <cmath>
#include <optional>

#include "lentavo/geometry.hpp"
#include "lentavo/layout.hpp"
#include "lentavo/line_io.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/settings.hpp"
#include "lentavo/warp.hpp"

namespace lentavo {

struct RotationPlan {
  Frame frame;
  double c, s;  // cosine and sine of the angle
};

inline std::optional<RotationPlan> plan_rotation(const TransformVals& vals, Box box, Refusal* why) {
  const std::optional<Frame> fr = cylinder_frame(vals, box, why);  // the opening, the box's size fits
  if (!fr) return std::nullopt;
  const double a = (static_cast<double>(vals.inclination) * kPi) / 180.0;
  return RotationPlan{*fr, std::cos(a), std::sin(a)};
}

inline Extent extent_of(const RotationPlan& p) {
  const Box& b = p.frame.box;
  return {b.width(), b.height(), b.x1, b.y1, true};
}

inline OutputSizes rotation_sizes(const TransformVals&, const Frame& fr) {
  const double w = fr.box.width(), h = fr.box.height();
  return {w, h, w, h};
}

// The output centre turned back about the box's centre (y downward).
struct RotationWarp {
  const RotationPlan& p;
  SourcePoint source(int x, int y) const {
    const double u = (static_cast<double>(x) + 0.5) - p.frame.cx, v = (static_cast<double>(y) + 0.5) - p.frame.cy;
    return {true, p.frame.cx + (p.c * u - p.s * v), p.frame.cy + (p.s * u + p.c * v), 1.0, 1.0};
  }
};

inline SourcePoint source_of(const RotationPlan& p, int x, int y) { return RotationWarp{p}.source(x, y); }

inline void run_precise(const RotationPlan& p, const PixelLayout& layout, const LineIo& io, int threads) {
  const Box& b = p.frame.box;
  warp(RotationWarp{p}, WarpExtent{b, b.width(), b.height(), b.x1, b.y1}, layout, io, threads);
}

}  // namespace lentavo
