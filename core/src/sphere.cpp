/*
 * Maps a photo onto a sphere unrolled with azimuth across and elevation down, at the frame's f
 * pixels per radian. plan_sphere checks the settings and finds the window of that sphere which the
 * photo covers; the warp then goes the other way, from an output pixel to its direction and on to
 * a point in the photo. window_of and SphereWarp must agree on how columns and rows count angles,
 * or the picture would move inside its window. A shift is applied to a copy of the plan, after
 * planning.
 */
#include "lentavo/sphere.hpp"

#include <cmath>
#include <vector>

#include "lentavo/lens_warp.hpp"
#include "lentavo/numeric.hpp"

namespace lentavo {

namespace {

struct Window {
  double left, top, width, height;  // whole pixels, before conversion to int
  bool full;
};

Window window_of(const Frame& fr, const Pose& pose) {
  const double f = fr.f, tw = 2.0 * kPi * f, th = kPi * f;
  const bool zenith = sees_pole(fr, pose, 1), nadir = sees_pole(fr, pose, -1);
  double amin = INFINITY, amax = -INFINITY, emin = INFINITY, emax = -INFINITY;
  each_edge_direction(fr, pose, [&](const Direction& d) {
    amin = std::fmin(amin, d.azimuth);
    amax = std::fmax(amax, d.azimuth);
    emin = std::fmin(emin, d.elevation);
    emax = std::fmax(emax, d.elevation);
  });
  // A pole inside the picture is higher or lower than any point of its edge, and around it every
  // azimuth occurs, hence the full width below.
  if (zenith) emax = kPi / 2.0;
  if (nadir) emin = -kPi / 2.0;
  Window w{};
  w.full = zenith || nadir;
  // Rounding outward keeps partly covered rows: with f = 100 and elevations from -0.3 to 0.3 the
  // rows run from 127.08 to 187.08, so top is 127 and height is 188 - 127 = 61.
  w.top = std::fmax(0.0, std::floor((kPi / 2.0 - emax) * f));
  w.height = std::fmin(std::round(th), std::ceil((kPi / 2.0 - emin) * f)) - w.top;
  if (w.full) {
    w.left = 0.0;
    w.width = std::round(tw);
  } else {
    w.left = std::floor((amin + kPi) * f);
    w.width = std::ceil((amax + kPi) * f) - w.left;
  }
  return w;
}

struct SinCos {
  double s, c;
};

// The exact geometry, with the terms a column shares (its azimuth at the
// centre and both edges) and those every column shares (each row's
// elevation at its centre and top edge, one more edge at the bottom).  The
// kernel scales are the lengths of the source steps between the pixel's
// opposite edges, across and along, as on the cone.
struct SphereWarp {
  // A reference, so the plan has to outlive the warp; the callers keep the shifted copy in a local
  // for that.
  const SpherePlan& p;
  std::vector<SinCos> centre, edge;

  SinCos azimuth(double u) const {
    // Undoes the column formula of window_of: without a shift, column 0 of a full sphere starts at
    // azimuth -pi.
    const double az = (p.left + u) / p.frame.f - kPi;
    return {std::sin(az), std::cos(az)};
  }
  SinCos elevation(double v) const {
    const double el = kPi / 2.0 - (p.top + v) / p.frame.f;
    return {std::sin(el), std::cos(el)};
  }
  // Must run before at and band, which read these tables; source computes its own rows and works
  // without them. Neighbouring rows share an edge, so H rows need H + 1.
  void fill_rows() {
    const int H = p.height;
    centre.resize(static_cast<std::size_t>(H));
    edge.resize(static_cast<std::size_t>(H) + 1);
    for (int k = 0; k < H; ++k) centre[k] = elevation(static_cast<double>(k) + 0.5);
    for (int k = 0; k <= H; ++k) edge[k] = elevation(static_cast<double>(k));
  }

  PicturePoint point(const SinCos& az, const SinCos& el) const { return picture_point(p.frame, p.pose, az, el); }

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
    PicturePoint right[kBandRows];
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

}  // namespace

std::optional<SpherePlan> plan_sphere(const TransformVals& vals, Box box, Refusal* why, double roll) {
  // A zenith or nadir photo has its place on the sphere.
  const std::optional<Frame> fr = open_frame(vals, box, why, true);
  if (!fr) return std::nullopt;
  const auto refuse = [why](Refusal r) {
    if (why) *why = r;
    return std::optional<SpherePlan>{};
  };
  if (!std::isfinite(roll)) return refuse(Refusal::roll_not_finite);
  SpherePlan p{};
  p.frame = *fr;
  p.a = (static_cast<double>(vals.inclination) * kPi) / 180.0;
  p.roll = make_roll(roll);
  p.pose = make_pose(p.a, p.roll);
  const Window w = window_of(p.frame, p.pose);
  // Judged in double, before the conversion to int below, since a refused size may be too large
  // for an int.
  const Refusal fit = output_fit(w.width, w.height, kAssumedBpp, memory_bound());
  if (fit != Refusal::none) return refuse(fit);
  p.left = w.left;
  p.top = w.top;
  p.width = trunc_to_int(w.width);
  p.height = trunc_to_int(w.height);
  p.full = w.full;
  p.full_width = 2.0 * kPi * p.frame.f;
  p.full_height = kPi * p.frame.f;
  return p;
}

Extent extent_of(const SpherePlan& plan) { return {plan.width, plan.height, 0, 0, true}; }

// Applies no fit test, so that the size of a refused picture can still be quoted.
OutputSizes sphere_sizes(const TransformVals& vals, const Frame& fr, double roll) {
  const Window w = window_of(fr, make_pose((static_cast<double>(vals.inclination) * kPi) / 180.0, make_roll(roll)));
  return {w.width, w.height};
}

// The window's corner counts the sphere's columns and rows: moving the
// picture right and down moves the corner the other way.
SpherePlan shifted(SpherePlan plan, OutputShift shift) {
  plan.left -= shift.x;
  plan.top -= shift.y;
  return plan;
}

SourcePoint source_of(const SpherePlan& plan, int x, int y, OutputShift shift) {
  const SpherePlan p = shifted(plan, shift);
  return SphereWarp{p, {}, {}}.source(x, y);
}

void run_precise(const SpherePlan& plan, const PixelLayout& layout, const LineIo& io, int threads,
                 OutputShift shift, const LensDistortion* lens) {
  const SpherePlan p = shifted(plan, shift);
  SphereWarp g{p, {}, {}};
  g.fill_rows();
  // The extent is built from the box and the size, which a shift does not alter; only g works from
  // the moved corner.
  warp_through_lens(g, lens, WarpExtent{plan.frame.box, plan.width, plan.height, 0, 0}, layout, io, threads);
}

}  // namespace lentavo
