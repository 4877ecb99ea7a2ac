#include "lentavo/estimate.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "lentavo/numeric.hpp"
#include "lentavo/refusal.hpp"
#include "robust.hpp"

namespace lentavo {
namespace {

constexpr double kDeg = kPi / 180.0;
// Larger photos are reduced to this long side first: the detector's time
// grows with the area, and the fit needs no more pixels than this.
constexpr int kMaxSide = 3000;
// A world vertical leans at most this far from the image's vertical in any
// corner of a 90-degree view inclined 30 degrees (43 degrees); steeper
// segments are horizontals.
constexpr double kMaxTilt = 50.0;
// Vanishing points outside these bounds are no camera a user holds level
// enough for the transforms; a roll above 10 degrees mostly comes from
// slanted edges that happen to meet.
constexpr double kMaxInclination = 80.0;
constexpr double kMaxRoll = 10.0;
// Pairs are drawn from this many of the longest candidates.
constexpr int kPairPool = 80;
// Distance of a segment's ends from the line towards the vanishing point
// within which the segment agrees, pixels.  The re-measured edges of the
// rendered scenes agree to 0.2 px rms or better, through noise and JPEG.
constexpr double kAgree = 1.5;
// Segments this close along the centre row are one straight thing: the
// parts of an edge split by crossings, and both sides of a pole or a thin
// line, which are no independent evidence.
constexpr double kSameLine = 6.0;
// Expected number of chance meetings of that many lines in one point below
// which the lines are taken for the world's verticals.  Measured: rendered
// scenes give 1e-4 (four lines of a 40-degree view) to 1e-25; fourteen to
// thirty long lines leaning at random, 7e-3 at the lowest in 80 pictures.
constexpr double kMaxFalseAlarms = 1e-3;
constexpr int kBootstrap = 200;

struct Vec3 {
  double x, y, z;
};

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double norm(const Vec3& a) { return std::sqrt((a.x * a.x + a.y * a.y) + a.z * a.z); }

// A segment in pixels about the principal point, x right, y down.
struct Segment {
  double x1, y1, x2, y2;
  double length;
};

// The world's up direction in the camera frame for inclination a and roll r
// (radians).
Vec3 up_direction(double a, double r) {
  return {-std::sin(r) * std::cos(a), -std::cos(r) * std::cos(a), std::sin(a)};
}

// Signed distance of the segment's first end from the line through its
// midpoint and the vanishing direction u; the second end lies as far on the
// other side.
double residual(const Segment& s, const Vec3& u, double f) {
  const Vec3 m{(s.x1 + s.x2) / 2.0, (s.y1 + s.y2) / 2.0, f};
  const Vec3 n = cross(m, u);
  const double h = std::hypot(n.x, n.y);
  if (h == 0.0) return s.length;
  return ((n.x * s.x1 + n.y * s.y1) + n.z * f) / h;
}

// Where the segment's line towards u crosses the centre row, pixels: one
// value for every segment of one straight line.
double centre_crossing(const Segment& s, const Vec3& u, double f) {
  const Vec3 m{(s.x1 + s.x2) / 2.0, (s.y1 + s.y2) / 2.0, f};
  const Vec3 n = cross(m, u);
  return n.x == 0.0 ? 0.0 : -(n.z * f) / n.x;
}

// Sample value in 0 .. 1.
double sample_at(const std::uint8_t* p, SampleType t) {
  switch (t) {
    case SampleType::u8: return p[0] / 255.0;
    case SampleType::u16: {
      std::uint16_t v;
      std::memcpy(&v, p, sizeof v);
      return v / 65535.0;
    }
    case SampleType::u32: {
      std::uint32_t v;
      std::memcpy(&v, p, sizeof v);
      return v / 4294967295.0;
    }
    case SampleType::f32: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<double>(v);
    }
    case SampleType::f64: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
  }
  return 0.0;
}

// Luma of the colour in 0 .. 255, taken over black by the alpha.
cv::Mat gray(const Image& img) {
  const PixelLayout& l = img.layout;
  const int sb = sample_bytes(l.type);
  const int colours = l.channels - (l.alpha ? 1 : 0);
  cv::Mat g(img.height, img.width, CV_32FC1);
  for (int y = 0; y < img.height; ++y) {
    float* row = g.ptr<float>(y);
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* p = img.pixel(x, y);
      double v = colours >= 3 ? (0.299 * sample_at(p, l.type) + 0.587 * sample_at(p + sb, l.type)) +
                                    0.114 * sample_at(p + 2 * sb, l.type)
                              : sample_at(p, l.type);
      if (l.alpha) v *= sample_at(p + colours * sb, l.type);
      row[x] = static_cast<float>(v * 255.0);
    }
  }
  return g;
}

// The detector takes 8-bit gray.
cv::Mat to_8bit(const cv::Mat& g) {
  cv::Mat out(g.rows, g.cols, CV_8UC1);
  for (int y = 0; y < g.rows; ++y) {
    const float* in = g.ptr<float>(y);
    std::uint8_t* row = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < g.cols; ++x)
      row[x] = static_cast<std::uint8_t>(std::clamp(trunc_to_int(in[x] + 0.5), 0, 255));
  }
  return out;
}

std::vector<Segment> detect(const cv::Mat& g) {
  cv::Mat g8 = to_8bit(g);
  double scale = 1.0;
  const int side = std::max(g.cols, g.rows);
  if (side > kMaxSide) {
    scale = static_cast<double>(kMaxSide) / side;
    // A short side that the reduction would take below one pixel (30000 x
    // 2) holds no line the fit could use.
    if (std::min(g.cols, g.rows) * scale < 1.0) return {};
    cv::Mat small;
    cv::resize(g8, small, cv::Size(), scale, scale, cv::INTER_AREA);
    g8 = small;
  }
  std::vector<cv::Vec4f> found;
  cv::createLineSegmentDetector(cv::LSD_REFINE_STD)->detect(g8, found);
  // The detector puts pixel centres on integers; the project puts them at
  // +0.5, and the principal point at the image's centre.
  const double cx = g.cols / 2.0, cy = g.rows / 2.0;
  std::vector<Segment> segs;
  segs.reserve(found.size());
  for (const cv::Vec4f& v : found) {
    Segment s{(v[0] + 0.5) / scale - cx, (v[1] + 0.5) / scale - cy, (v[2] + 0.5) / scale - cx,
              (v[3] + 0.5) / scale - cy, 0.0};
    s.length = std::hypot(s.x2 - s.x1, s.y2 - s.y1);
    segs.push_back(s);
  }
  return segs;
}

// The lens between the picture and the pinhole the fit assumes: positions
// on the box's pixels (centres at +0.5), the lens's on the layer's.
struct Through {
  const LensDistortion* lens = nullptr;
  double x0 = 0.0, y0 = 0.0;  // the box's corner on the layer

  // False beyond the radius the model can be inverted at.
  bool to_pinhole(double x, double y, double* px, double* py) const {
    if (lens == nullptr) {
      *px = x;
      *py = y;
      return true;
    }
    const std::optional<LensPoint> u = undistorted(*lens, x + x0, y + y0);
    if (!u) return false;
    *px = u->x - x0;
    *py = u->y - y0;
    return true;
  }

  // Where the pinhole's line x = at + slope y crosses the picture's row at
  // height y: the lens bends it, moving its points along their radii.
  double crossing(double at, double slope, double y) const {
    if (lens == nullptr) return at + slope * y;
    double v = y;
    LensPoint q{0.0, 0.0};
    for (int i = 0; i < 20; ++i) {
      q = distorted(*lens, at + slope * v + x0, v + y0);
      const double miss = y - (q.y - y0);
      if (std::fabs(miss) < 1e-9) break;
      v += miss;
    }
    return q.x - x0;
  }
};

// The detector's segments lean towards the pixel grid's axes: near-vertical
// edges come out nearer vertical than they are, which pulls every
// inclination towards level (0.08 degree at a 40-degree view).  Each
// candidate is re-measured on the full-resolution gray, row by row: the
// sub-pixel peak of the edge's gradient across the row, then a straight
// line through the peaks.  Through a lens the rows follow the edge as the
// lens bent it, and the peaks are taken back to the pinhole before the
// line is fitted.  False when the rows do not show one clean edge.
bool remeasure(const cv::Mat& g, const Through& lens, Segment* s) {
  constexpr int kHalf = 2;   // pixels searched either side of the line
  constexpr int kTrim = 3;   // rows left out at each end (crossings, corners)
  const double cx = g.cols / 2.0, cy = g.rows / 2.0;
  double ya = s->y1 + cy, yb = s->y2 + cy, xa = s->x1 + cx, xb = s->x2 + cx;
  if (ya > yb) {
    std::swap(ya, yb);
    std::swap(xa, xb);
  }
  if (yb - ya < 4 * kTrim) return false;
  // The ends through the pinhole; without a lens the picture's own.
  double pxa, pya, pxb, pyb;
  if (!lens.to_pinhole(xa, ya, &pxa, &pya) || !lens.to_pinhole(xb, yb, &pxb, &pyb) || !(pyb > pya)) return false;
  double slope = (pxb - pxa) / (pyb - pya), at = pxa - slope * pya;  // x = at + slope * y
  const int j0 = std::max(0, trunc_to_int(ya) + kTrim), j1 = std::min(g.rows - 1, trunc_to_int(yb) - kTrim);
  for (int pass = 0; pass < 2; ++pass) {
    // Which way the edge turns: the sign of the summed gradient.
    std::vector<std::array<double, 3>> pts;  // y, x, weight
    double polarity = 0.0;
    for (int pass_sign = 0; pass_sign < 2; ++pass_sign) {
      pts.clear();
      for (int j = j0; j <= j1; ++j) {
        const double y = j + 0.5;
        const double xe = lens.crossing(at, slope, y);  // edge crossing of the row, project coordinates
        // Gradient between pixel centres i - 0.5 and i + 0.5 sits at x = i.
        const int c = trunc_to_int(std::floor(xe + 0.5));
        if (c - kHalf < 1 || c + kHalf >= g.cols) continue;
        const float* row = g.ptr<float>(j);
        double grad[2 * kHalf + 1];
        for (int i = c - kHalf; i <= c + kHalf; ++i) {
          const double d = static_cast<double>(row[i]) - static_cast<double>(row[i - 1]);
          // Only right at the edge: a thin line's other side, a few pixels
          // off, turns the other way.
          if (pass_sign == 0 && std::fabs(i - xe) <= 1.0) polarity += d;
          grad[i - (c - kHalf)] = polarity > 0.0 ? d : -d;
        }
        if (pass_sign == 0) continue;
        // The parabola through the strongest gradient and its two
        // neighbours: texture beside the edge, a pixel or two off, pulls a
        // peak less than a centroid (measured on a brick facade).
        int peak = 0;
        for (int k = 1; k < 2 * kHalf + 1; ++k)
          if (grad[k] > grad[peak]) peak = k;
        if (!(grad[peak] > 0.0)) continue;
        if (peak == 0 || peak == 2 * kHalf) continue;
        const double gl = grad[peak - 1], g0 = grad[peak], gr = grad[peak + 1];
        const double den = gl - 2.0 * g0 + gr;
        const double off = den < 0.0 ? 0.5 * (gl - gr) / den : 0.0;
        double px, py;
        if (!lens.to_pinhole(c - kHalf + peak + off, y, &px, &py)) continue;
        pts.push_back({py, px, g0});
      }
    }
    if (pts.size() < static_cast<std::size_t>(2 * kTrim)) return false;
    // Rows where the edge is faint (a crossing line hides it) would only
    // add noise.
    std::vector<double> ws;
    for (const auto& p : pts) ws.push_back(p[2]);
    std::nth_element(ws.begin(), ws.begin() + static_cast<std::ptrdiff_t>(ws.size() / 2), ws.end());
    const double floor_w = 0.5 * ws[ws.size() / 2];
    // A straight line through the rows' peaks; rows far off it (a
    // window sill, a knot in the texture) are dropped and the line fitted
    // again.
    double cut = 1e30;
    for (int round = 0; round < 3; ++round) {
      double S = 0.0, Sy = 0.0, Sx = 0.0, Syy = 0.0, Sxy = 0.0;
      for (const auto& p : pts) {
        if (p[2] < floor_w || std::fabs(p[1] - (at + slope * p[0])) > cut) continue;
        S += 1.0;
        Sy += p[0];
        Sx += p[1];
        Syy += p[0] * p[0];
        Sxy += p[0] * p[1];
      }
      const double det = S * Syy - Sy * Sy;
      if (S < 2 * kTrim || !(det > 0.0)) return false;
      slope = (S * Sxy - Sy * Sx) / det;
      at = (Sx - slope * Sy) / S;
      std::vector<double> dev;
      for (const auto& p : pts)
        if (p[2] >= floor_w) dev.push_back(std::fabs(p[1] - (at + slope * p[0])));
      std::nth_element(dev.begin(), dev.begin() + static_cast<std::ptrdiff_t>(dev.size() / 2), dev.end());
      cut = std::max(3.0 * 1.4826 * dev[dev.size() / 2], 0.1);
    }
  }
  s->x1 = at + slope * pya - cx;
  s->y1 = pya - cy;
  s->x2 = at + slope * pyb - cx;
  s->y2 = pyb - cy;
  s->length = std::hypot(s->x2 - s->x1, s->y2 - s->y1);
  return true;
}

struct Fit {
  double a = 0.0, r = 0.0;  // radians
  double sigma = 0.0;       // robust scale of the residuals, pixels
  std::vector<double> w;    // final weight per segment
  bool ok = false;
};

// Weighted Gauss-Newton steps on (a, r) with the weights w fixed (the
// bootstrap multiplies them by how often a line was drawn); jtj, when
// given, receives the normal matrix at the last step.
void gauss_newton(const std::vector<Segment>& segs, const std::vector<double>& w, double f, int steps,
                  double* a, double* r, double* jtj = nullptr) {
  constexpr double h = 1e-6;
  for (int it = 0; it < steps; ++it) {
    double A00 = 0.0, A01 = 0.0, A11 = 0.0, b0 = 0.0, b1 = 0.0;
    const Vec3 u = up_direction(*a, *r);
    const Vec3 ua0 = up_direction(*a - h, *r), ua1 = up_direction(*a + h, *r);
    const Vec3 ur0 = up_direction(*a, *r - h), ur1 = up_direction(*a, *r + h);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (w[i] == 0.0) continue;
      const double e = residual(segs[i], u, f);
      const double ja = (residual(segs[i], ua1, f) - residual(segs[i], ua0, f)) / (2.0 * h);
      const double jr = (residual(segs[i], ur1, f) - residual(segs[i], ur0, f)) / (2.0 * h);
      A00 += w[i] * ja * ja;
      A01 += w[i] * ja * jr;
      A11 += w[i] * jr * jr;
      b0 += w[i] * ja * e;
      b1 += w[i] * jr * e;
    }
    const double det = A00 * A11 - A01 * A01;
    if (jtj) {
      jtj[0] = A00;
      jtj[1] = A01;
      jtj[2] = A11;
    }
    if (!(det > 0.0)) return;
    const double da = -(A11 * b0 - A01 * b1) / det;
    const double dr = -(A00 * b1 - A01 * b0) / det;
    *a += da;
    *r += dr;
    if (std::fabs(da) < 1e-12 && std::fabs(dr) < 1e-12) break;
  }
}

// The vanishing direction most of the segments' length agrees with: every
// pair of the longest candidates proposes the meeting point of their lines.
// beyond counts the pairs that meet outside the cameras' bounds.
bool propose(const std::vector<Segment>& segs, double f, double* a, double* r, int* beyond) {
  std::vector<std::size_t> order(segs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t p, std::size_t q) { return segs[p].length > segs[q].length; });
  if (order.size() > kPairPool) order.resize(kPairPool);
  std::vector<Vec3> normals;
  for (std::size_t i : order) {
    const Segment& s = segs[i];
    Vec3 n = cross({s.x1, s.y1, f}, {s.x2, s.y2, f});
    const double l = norm(n);
    normals.push_back({n.x / l, n.y / l, n.z / l});
  }
  double best = 0.0;
  bool found = false;
  for (std::size_t i = 0; i < normals.size(); ++i) {
    for (std::size_t j = i + 1; j < normals.size(); ++j) {
      Vec3 u = cross(normals[i], normals[j]);
      const double l = norm(u);
      if (!(l > 1e-9)) continue;  // the same line twice
      u = {u.x / l, u.y / l, u.z / l};
      if (u.y > 0.0) u = {-u.x, -u.y, -u.z};  // up is towards the image's top
      const double ha = std::asin(std::clamp(u.z, -1.0, 1.0));
      const double hr = std::atan2(-u.x, -u.y);
      if (std::fabs(ha) > kMaxInclination * kDeg || std::fabs(hr) > kMaxRoll * kDeg) {
        ++*beyond;
        continue;
      }
      double score = 0.0;
      for (const Segment& s : segs) {
        const double e = residual(s, u, f) / kAgree;
        if (std::fabs(e) < 1.0) score += s.length * (1.0 - e * e);
      }
      if (score > best) {
        best = score;
        *a = ha;
        *r = hr;
        found = true;
      }
    }
  }
  return found;
}

// Iteratively reweighted refinement from a proposal.
Fit refine(const std::vector<Segment>& segs, double f, double a, double r) {
  Fit fit;
  fit.a = a;
  fit.r = r;
  std::vector<double> e(segs.size());
  fit.w.assign(segs.size(), 0.0);
  double c = 2.0 * kAgree;
  for (int round = 0; round < 12; ++round) {
    const Vec3 u = up_direction(fit.a, fit.r);
    std::vector<double> inl;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      e[i] = residual(segs[i], u, f);
      if (std::fabs(e[i]) < c) inl.push_back(std::fabs(e[i]));
    }
    if (inl.size() < 2) return fit;
    // The scale from the agreeing segments only; never below what the
    // detector's coordinates can tell apart.
    fit.sigma = std::max(1.4826 * median(inl), 0.02);
    c = std::min(4.685 * fit.sigma, kAgree);
    for (std::size_t i = 0; i < segs.size(); ++i) fit.w[i] = tukey(e[i], c);
    const double a0 = fit.a, r0 = fit.r;
    gauss_newton(segs, fit.w, f, 3, &fit.a, &fit.r);
    if (std::fabs(fit.a - a0) < 1e-10 && std::fabs(fit.r - r0) < 1e-10 && round > 2) break;
  }
  double jtj[3] = {0.0, 0.0, 0.0};
  double a1 = fit.a, r1 = fit.r;
  gauss_newton(segs, fit.w, f, 1, &a1, &r1, jtj);
  double sw = 0.0;
  for (const double wi : fit.w) sw += wi;
  // The lines must fix both numbers, with weight to spare.
  const double det = jtj[0] * jtj[2] - jtj[1] * jtj[1];
  if (!(det > 0.0) || !(sw > 2.0)) return fit;
  fit.ok = true;
  return fit;
}

// Lines found in a picture, each a cluster of segments: where it crosses
// the centre row, its tilt, and its extent.
struct Found {
  double x0, tilt, extent;
};

// Both ends of the segments, projected on the longest one's direction: the
// extent of a straight line seen in parts.
double extent(const std::vector<Segment>& segs, const std::vector<std::size_t>& idx) {
  std::size_t longest = idx[0];
  for (std::size_t i : idx)
    if (segs[i].length > segs[longest].length) longest = i;
  const Segment& l = segs[longest];
  const double dx = (l.x2 - l.x1) / l.length, dy = (l.y2 - l.y1) / l.length;
  double lo = 0.0, hi = 0.0;
  bool first = true;
  for (std::size_t i : idx)
    for (const double t : {segs[i].x1 * dx + segs[i].y1 * dy, segs[i].x2 * dx + segs[i].y2 * dy}) {
      lo = first ? t : std::min(lo, t);
      hi = first ? t : std::max(hi, t);
      first = false;
    }
  return hi - lo;
}

// Independent straight lines among the candidates: segments whose own lines
// cross the centre row within kSameLine of each other at about the same
// tilt are one.
int count_lines(const std::vector<Segment>& segs) {
  std::vector<std::pair<double, double>> xt;  // crossing, tilt
  for (const Segment& s : segs) {
    const double slope = (s.x2 - s.x1) / (s.y2 - s.y1);
    xt.emplace_back(s.x1 - slope * s.y1, std::atan(slope));
  }
  std::sort(xt.begin(), xt.end());
  std::vector<std::pair<double, double>> kept;
  for (const auto& [x, t] : xt) {
    bool same = false;
    for (auto k = kept.rbegin(); k != kept.rend() && x - k->first <= kSameLine; ++k)
      if (std::fabs(t - k->second) < 1.0 * kDeg) same = true;
    if (!same) kept.emplace_back(x, t);
  }
  return static_cast<int>(kept.size());
}

// log10 of the expected number of times that as many of n lines, leaning
// at random within kMaxTilt, would meet in one point as well as the k
// agreeing lines do (an a-contrario test): every pair of lines proposes a
// point, and each further line passes it within kAgree at its ends with
// a chance of its angular tolerance over the range of tilts.  The two
// longest lines are taken as the proposing pair, which gives the largest,
// most cautious figure.
double log10_false_alarms(std::vector<double> extents, int n) {
  const int k = static_cast<int>(extents.size());
  if (n < k) n = k;
  auto log10_choose = [](int a, int b) {
    return (std::lgamma(a + 1.0) - std::lgamma(b + 1.0) - std::lgamma(a - b + 1.0)) / std::log(10.0);
  };
  std::sort(extents.begin(), extents.end(), std::greater<>());
  double lg = log10_choose(n, 2) + log10_choose(n - 2, k - 2);
  for (int j = 2; j < k; ++j) {
    const double p = std::min(1.0, 2.0 * std::atan(2.0 * kAgree / extents[static_cast<std::size_t>(j)]) /
                                       (2.0 * kMaxTilt * kDeg));
    lg += std::log10(p);
  }
  return lg;
}

// Deterministic draws for the bootstrap: the same photo gives the same
// uncertainty on every run and platform.
struct Draws {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::size_t below(std::size_t n) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::size_t>(s % n);
  }
};

std::string fixed(double v, int decimals) {
  if (std::fabs(v) < 0.5 * std::pow(10.0, -decimals)) v = 0.0;  // no "-0.000"
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

InclinationEstimate measure(const Image& img, double viewangle_deg, Box box, const LensDistortion* lens) {
  InclinationEstimate out;
  if (box.width() != img.width || box.height() != img.height) {
    out.message = "the box is not the picture's size";
    return out;
  }
  // The camera the mapping takes, refused where the mapping refuses it.
  TransformVals vals = kDefaultVals;
  vals.viewangle = static_cast<float>(viewangle_deg);
  vals.inclination = 0.0f;
  Refusal why = Refusal::none;
  const std::optional<Frame> frame = open_frame(vals, box, &why);
  if (!frame) {
    out.message = refusal_message(refusal_record(vals, box, why));
    return out;
  }
  const double f = frame->f;
  if (img.data.size() < static_cast<std::size_t>(img.width) * img.height * img.bpp) {
    out.message = "the image is empty";
    return out;
  }
  if (img.layout.indexed) {
    out.message = "indexed colours: convert the image to RGB or grayscale first";
    return out;
  }
  if (pixel_bytes(img.layout) != img.bpp || img.layout.channels < 1 || img.layout.channels > 4) {
    out.message = "unsupported pixel layout";
    return out;
  }

  const double min_length = std::max(20.0, 0.02 * std::hypot(img.width, img.height));
  const cv::Mat g = gray(img);
  const Through through{lens, static_cast<double>(box.x1), static_cast<double>(box.y1)};
  std::vector<Segment> cand;
  for (Segment s : detect(g)) {
    const double tilt = std::atan2(std::fabs(s.x2 - s.x1), std::fabs(s.y2 - s.y1)) / kDeg;
    if (s.length >= min_length && tilt <= kMaxTilt && remeasure(g, through, &s)) cand.push_back(s);
  }
  out.candidates = static_cast<int>(cand.size());
  out.status = EstimateStatus::not_enough_lines;
  auto too_few = [&](int lines) {
    out.lines = lines;
    out.message = "not enough vertical lines (" + std::to_string(lines) + " found, " +
                  std::to_string(kMinLines) + " needed)";
    return out;
  };
  // Lines that meet only where no camera is held point at a wrong view
  // angle rather than at too few lines (a tiny one makes every meeting
  // point a steep inclination).
  auto beyond_bounds = [&] {
    out.status = EstimateStatus::beyond_range;
    out.message = "the vertical lines meet at no inclination within " + fixed(kMaxInclination, 0) +
                  " degrees and roll within " + fixed(kMaxRoll, 0) + " degrees at this view angle";
    return out;
  };
  double a = 0.0, r = 0.0;
  int beyond = 0;
  if (cand.size() < 2) return too_few(0);
  if (!propose(cand, f, &a, &r, &beyond))
    return beyond > 0 && cand.size() >= static_cast<std::size_t>(kMinLines) ? beyond_bounds() : too_few(0);
  const Fit fit = refine(cand, f, a, r);
  if (!fit.ok) return too_few(0);
  // The refinement may walk off the proposal's bounds where the view angle
  // makes the meeting point ill-defined (a tenth of a degree).
  if (!(std::fabs(fit.a) <= kMaxInclination * kDeg && std::fabs(fit.r) <= kMaxRoll * kDeg)) return beyond_bounds();

  // Segments of one straight line, side by side along the centre row.
  const Vec3 u = up_direction(fit.a, fit.r);
  std::vector<std::pair<double, std::size_t>> at;
  for (std::size_t i = 0; i < cand.size(); ++i)
    if (fit.w[i] > 0.0) at.emplace_back(centre_crossing(cand[i], u, f), i);
  std::sort(at.begin(), at.end());
  std::vector<std::vector<std::size_t>> lines;
  for (std::size_t k = 0; k < at.size(); ++k) {
    if (k == 0 || at[k].first - at[k - 1].first > kSameLine) lines.emplace_back();
    lines.back().push_back(at[k].second);
  }
  out.segments = static_cast<int>(at.size());
  const double cx = img.width / 2.0, cy = img.height / 2.0;
  for (const auto& xi : at) {
    const Segment& s = cand[xi.second];
    out.used.push_back({s.x1 + cx, s.y1 + cy, s.x2 + cx, s.y2 + cy});
  }
  if (static_cast<int>(lines.size()) < kMinLines) return too_few(static_cast<int>(lines.size()));
  std::vector<double> extents;
  for (const auto& l : lines) extents.push_back(extent(cand, l));
  out.false_alarms_log10 = log10_false_alarms(extents, count_lines(cand));
  if (out.false_alarms_log10 > std::log10(kMaxFalseAlarms)) {
    out.lines = static_cast<int>(lines.size());
    out.message = "not enough vertical lines (" + std::to_string(lines.size()) +
                  " meet in one point, as often as chance would have them)";
    return out;
  }

  // Segments of one line share their errors, so the lines, not the
  // segments, are drawn with replacement.
  Draws draws;
  std::vector<double> as, rs;
  std::vector<double> w(cand.size());
  for (int b = 0; b < kBootstrap; ++b) {
    std::fill(w.begin(), w.end(), 0.0);
    for (std::size_t k = 0; k < lines.size(); ++k)
      for (std::size_t i : lines[draws.below(lines.size())]) w[i] += fit.w[i];
    double ba = fit.a, br = fit.r;
    gauss_newton(cand, w, f, 4, &ba, &br);
    as.push_back(ba);
    rs.push_back(br);
  }
  // Half the central 68 percent: a draw of only a few lines side by side
  // fixes the inclination poorly, and must not dominate as it would a
  // standard deviation.
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t lo = v.size() * 16 / 100, hi = v.size() * 84 / 100;
    return (v[hi] - v[lo]) / 2.0;
  };
  // Drawing n lines from the n found sees the spread of n with nothing
  // fitted; two numbers were fitted from them, which the n - 2 degrees of
  // freedom give back.  The fit's own standard error, which counts each
  // segment as a measure of its own, came out twice the error on the
  // rendered scenes and is left out.
  const double n = static_cast<double>(lines.size());
  const double dof = std::sqrt(n / (n - 2.0));
  const double sd_a = spread(as) * dof, sd_r = spread(rs) * dof;

  double ss = 0.0, sw = 0.0;
  for (std::size_t i = 0; i < cand.size(); ++i) {
    const double e = residual(cand[i], u, f);
    ss += fit.w[i] * e * e;
    sw += fit.w[i];
  }
  out.status = EstimateStatus::ok;
  out.inclination = fit.a / kDeg;
  out.roll = fit.r / kDeg;
  out.uncertainty = sd_a / kDeg;
  out.roll_uncertainty = sd_r / kDeg;
  out.lines = static_cast<int>(lines.size());
  out.rms_px = sw > 0.0 ? std::sqrt(ss / sw) : 0.0;
  if (std::fabs(out.roll) > kLevelRoll) {
    out.level_first = true;
    // The camera's right side down turns the picture counter-clockwise:
    // turning it back is clockwise.
    out.message = "roll " + fixed(out.roll, 2) + " degrees: level the photo first, rotating it " +
                  fixed(std::fabs(out.roll), 2) + (out.roll > 0.0 ? " degrees clockwise" : " degrees counter-clockwise") +
                  "; the classic rendering does not rotate";
  }
  return out;
}

}  // namespace

InclinationEstimate estimate_inclination(const Image& img, double viewangle_deg, Box box,
                                         const LensDistortion* lens) {
  // The boundary of everything OpenCV and the allocations may throw: a
  // photo that cannot be measured is an answer, and a batch goes on.
  InclinationEstimate out;
  out.status = EstimateStatus::failed;
  try {
    return measure(img, viewangle_deg, box, lens);
  } catch (const cv::Exception& e) {
    out.message = "the line detector failed on this picture (" + e.err + ")";
  } catch (const std::bad_alloc&) {
    out.message = "not enough memory to measure this picture";
  } catch (const std::exception& e) {
    out.message = std::string("the picture could not be measured (") + e.what() + ")";
  }
  return out;
}

InclinationEstimate estimate_inclination(const Image& img, double viewangle_deg, Box box) {
  return estimate_inclination(img, viewangle_deg, box, nullptr);
}

InclinationEstimate estimate_inclination(const Image& img, double viewangle_deg) {
  return estimate_inclination(img, viewangle_deg, Box{0, 0, img.width, img.height}, nullptr);
}

std::string format_estimate(const InclinationEstimate& e) {
  if (e.status != EstimateStatus::ok) return "no estimate: " + e.message;
  std::string s = "inclination=" + fixed(e.inclination, 3) + " uncertainty=" + fixed(e.uncertainty, 3) +
                  " roll=" + fixed(e.roll, 3) + " lines=" + std::to_string(e.lines);
  if (e.level_first) s += " (" + e.message + ")";
  return s;
}

}  // namespace lentavo
