#include "lentavo/row_join.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "lentavo/numeric.hpp"
#include "lentavo/parallel.hpp"
#include "lentavo/precise.hpp"
#include "lentavo/refusal.hpp"
#include "lentavo/transform.hpp"

namespace lentavo {
namespace {

// The phase correlation runs on copies reduced to this long side: a pixel
// there is a few of the photo's, which the least squares then close in on.
constexpr int kCoarseSide = 512;
// Least squares uses at most about this many pixels of an overlap.
constexpr int kMaxSamples = 400000;
// Both photos are smoothed by this Gaussian (pixels) before the least
// squares: the cubic interpolation of the finest texture shifts it a
// little, by its fraction, which measured as a bias of up to 0.03 px at 1.2 and
// 0.02 at 2 (a closed row of nine photos: 0.10 px, and 0.05).
constexpr double kSoften = 2.0;
// A shift known to within a few pixels is closed in on from this
// reduction down.
constexpr int kNearFactor = 8;

double sample_value(const std::uint8_t* p, SampleType t) {
  switch (t) {
    case SampleType::u8: return p[0];
    case SampleType::u16: {
      std::uint16_t v;
      std::memcpy(&v, p, sizeof v);
      return v / 257.0;
    }
    case SampleType::u32: {
      std::uint32_t v;
      std::memcpy(&v, p, sizeof v);
      return v / 16843009.0;
    }
    case SampleType::f32: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<double>(v) * 255.0;
    }
    case SampleType::f64: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return v * 255.0;
    }
  }
  return 0.0;
}

// Luma in 0 .. 255 and where the picture is fully opaque.
struct Grey {
  cv::Mat v;     // CV_32F
  cv::Mat mask;  // CV_8U, 255 where opaque
};

// Of the part r of a picture.
Grey grey_of(const Image& img, const cv::Rect& r) {
  const PixelLayout& l = img.layout;
  const int sb = sample_bytes(l.type);
  const int colours = l.channels - (l.alpha ? 1 : 0);
  Grey g{cv::Mat(r.height, r.width, CV_32F), cv::Mat(r.height, r.width, CV_8U)};
  // Full alpha reads 255 in every sample type.
  const double opaque = 255.0 - 1e-9;
  for (int y = 0; y < r.height; ++y) {
    float* row = g.v.ptr<float>(y);
    std::uint8_t* m = g.mask.ptr<std::uint8_t>(y);
    for (int x = 0; x < r.width; ++x) {
      const std::uint8_t* p = img.pixel(r.x + x, r.y + y);
      const double v = colours >= 3 ? (0.299 * sample_value(p, l.type) + 0.587 * sample_value(p + sb, l.type)) +
                                          0.114 * sample_value(p + 2 * sb, l.type)
                                    : sample_value(p, l.type);
      row[x] = static_cast<float>(v);
      m[x] = !l.alpha || sample_value(p + colours * sb, l.type) >= opaque ? 255 : 0;
    }
  }
  return g;
}

Grey grey_of(const Image& img) { return grey_of(img, cv::Rect(0, 0, img.width, img.height)); }

// The Keys cubic, as the precise rendering's.
// inline: the least squares spend most of their time here.
inline void cubic_weights(double t, double w[4]) {
  const warp_detail::Lanes2 lo = warp_detail::keys_lanes(warp_detail::Lanes2{t + 1.0, t});
  const warp_detail::Lanes2 hi = warp_detail::keys_lanes(warp_detail::Lanes2{t - 1.0, t - 2.0});
  w[0] = lo[0];
  w[1] = lo[1];
  w[2] = hi[0];
  w[3] = hi[1];
}

// B at continuous (x, y), pixel centres at +0.5; false where a tap is not
// opaque or outside.
bool sample(const Grey& g, double x, double y, double* out) {
  const double px = x - 0.5, py = y - 0.5;
  const double fx = std::floor(px), fy = std::floor(py);
  if (!(fx >= 1.0 && fy >= 1.0 && fx + 2.0 < g.v.cols && fy + 2.0 < g.v.rows)) return false;
  const int ix = trunc_to_int(fx), iy = trunc_to_int(fy);
  double wx[4], wy[4];
  cubic_weights(px - fx, wx);
  cubic_weights(py - fy, wy);
  double s = 0.0;
  for (int j = 0; j < 4; ++j) {
    const float* row = g.v.ptr<float>(iy - 1 + j);
    const std::uint8_t* m = g.mask.ptr<std::uint8_t>(iy - 1 + j);
    double r = 0.0;
    for (int i = 0; i < 4; ++i) {
      if (!m[ix - 1 + i]) return false;
      r += wx[i] * row[ix - 1 + i];
    }
    s += wy[j] * r;
  }
  *out = s;
  return true;
}

// A picture reduced by an integer factor, its mask the pixels wholly opaque.
Grey reduced(const Grey& g, int factor) {
  if (factor <= 1) return g;
  Grey r;
  const cv::Size size(g.v.cols / factor, g.v.rows / factor);
  cv::resize(g.v, r.v, size, 0, 0, cv::INTER_AREA);
  cv::Mat m;
  cv::resize(g.mask, m, size, 0, 0, cv::INTER_AREA);
  r.mask = m >= 255;
  return r;
}

// High-passed and faded towards the picture's edges, so that only the
// content correlates: the two masks are alike and would otherwise meet at
// a shift of zero.
cv::Mat whitened(const Grey& g) {
  cv::Mat m;
  g.mask.convertTo(m, CV_32F, 1.0 / 255.0);
  cv::Mat v = g.v.mul(m), bv, bm;
  cv::GaussianBlur(v, bv, cv::Size(), 4.0);
  cv::GaussianBlur(m, bm, cv::Size(), 4.0);
  cv::Mat hp = v - bv / cv::max(bm, 1e-3);
  cv::Mat inner;
  cv::erode(g.mask, inner, cv::Mat(), cv::Point(-1, -1), 6);
  cv::Mat fade;
  inner.convertTo(fade, CV_32F, 1.0 / 255.0);
  cv::GaussianBlur(fade, fade, cv::Size(), 3.0);
  return hp.mul(fade);
}

// Smoothed a little, its mask kept clear of the edge: the agreement then
// reads the content rather than sensor noise and compression.
Grey softened(const Grey& g, double sigma) {
  Grey s;
  cv::GaussianBlur(g.v, s.v, cv::Size(), sigma);
  cv::erode(g.mask, s.mask, cv::Mat(), cv::Point(-1, -1), 3);
  return s;
}

// How well B at (dx, dy) agrees with A, -1 .. 1.
double agreement(const Grey& a, const Grey& b, double dx, double dy) {
  const int x0 = std::max(2, trunc_to_int(std::floor(dx)) + 2), x1 = std::min(a.v.cols - 2, trunc_to_int(dx) + b.v.cols - 2);
  const int y0 = std::max(2, trunc_to_int(std::floor(dy)) + 2), y1 = std::min(a.v.rows - 2, trunc_to_int(dy) + b.v.rows - 2);
  if (x1 - x0 < kMinOverlapColumns || y1 - y0 < kMinOverlapColumns) return 0.0;
  const double area = static_cast<double>(x1 - x0) * (y1 - y0);
  const int stride = std::max(1, trunc_to_int(std::ceil(std::sqrt(area / kMaxSamples))));
  // The confidence from the across gradients alone, tile by tile, the
  // median: what is constant along the rows (the horizon, circles of
  // constant elevation, sky to ground) agrees at any horizontal shift, and
  // a scene's evenly spaced verticals agree at a multiple of their
  // spacing; only the content between them tells one view from another.
  constexpr int kTile = 24;
  struct Sums {
    double n = 0.0, sa = 0.0, sb = 0.0, sab = 0.0, saa = 0.0, sbb = 0.0;
  };
  const int tiles_x = (x1 - x0) / kTile + 1, tiles_y = (y1 - y0) / kTile + 1;
  std::vector<Sums> tiles(static_cast<std::size_t>(tiles_x) * tiles_y);
  for (int py = y0; py < y1; py += stride) {
    const float* row = a.v.ptr<float>(py);
    const std::uint8_t* m = a.mask.ptr<std::uint8_t>(py);
    for (int px = x0; px < x1; px += stride) {
    if (!(m[px] && m[px - 1] && m[px + 1])) continue;
    double l = 0.0, r = 0.0;
    const double x = (px + 0.5) - dx, y = (py + 0.5) - dy;
    if (!sample(b, x - 1.0, y, &l) || !sample(b, x + 1.0, y, &r)) continue;
    const double gb = (r - l) / 2.0, ga = (static_cast<double>(row[px + 1]) - row[px - 1]) / 2.0;
    Sums& t = tiles[static_cast<std::size_t>((py - y0) / kTile) * tiles_x + static_cast<std::size_t>((px - x0) / kTile)];
    t.n += 1.0;
    t.sa += ga;
    t.sb += gb;
    t.sab += ga * gb;
    t.saa += ga * ga;
    t.sbb += gb * gb;
    }
  }
  std::vector<double> agree;
  for (const Sums& t : tiles) {
    if (t.n < 16.0) continue;
    const double cov = t.sab - t.sa * t.sb / t.n, va = t.saa - t.sa * t.sa / t.n, vb2 = t.sbb - t.sb * t.sb / t.n;
    if (va > 0.0 && vb2 > 0.0) agree.push_back(cov / std::sqrt(va * vb2));
  }
  if (agree.empty()) return 0.0;
  std::nth_element(agree.begin(), agree.begin() + static_cast<std::ptrdiff_t>(agree.size() / 2), agree.end());
  return agree[agree.size() / 2];
}

struct Fit {
  bool ok = false;
  double dx = 0.0, dy = 0.0, gain = 1.0, offset = 0.0;
  double error = 0.0, confidence = 0.0;
  int samples = 0;
  double area = 0.0;  // pixels of A the samples stand for
};

// Least squares on the overlap from the start (dx, dy): A(p) = gain B(p - d)
// + offset, the gradient taken from A.
Fit refine(const Grey& a, const Grey& b, double dx, double dy, int iterations) {
  Fit fit;
  fit.dx = dx;
  fit.dy = dy;
  // The overlap in A's pixels, and a stride that keeps the work bounded.
  const int x0 = std::max(2, trunc_to_int(std::floor(dx)) + 2), x1 = std::min(a.v.cols - 2, trunc_to_int(dx) + b.v.cols - 2);
  const int y0 = std::max(2, trunc_to_int(std::floor(dy)) + 2), y1 = std::min(a.v.rows - 2, trunc_to_int(dy) + b.v.rows - 2);
  if (x1 - x0 < kMinOverlapColumns || y1 - y0 < kMinOverlapColumns) return fit;
  const double area = static_cast<double>(x1 - x0) * (y1 - y0);
  const int stride = std::max(1, trunc_to_int(std::ceil(std::sqrt(area / kMaxSamples))));
  struct Pt {
    float x, y, v, gx, gy;
  };
  std::vector<Pt> pts;
  for (int y = y0; y < y1; y += stride) {
    const float* r = a.v.ptr<float>(y);
    const float* ru = a.v.ptr<float>(y - 1);
    const float* rd = a.v.ptr<float>(y + 1);
    const std::uint8_t* m = a.mask.ptr<std::uint8_t>(y);
    const std::uint8_t* mu = a.mask.ptr<std::uint8_t>(y - 1);
    const std::uint8_t* md = a.mask.ptr<std::uint8_t>(y + 1);
    for (int x = x0; x < x1; x += stride) {
      if (!(m[x] && m[x - 1] && m[x + 1] && mu[x] && md[x])) continue;
      pts.push_back({static_cast<float>(x), static_cast<float>(y), r[x], (r[x + 1] - r[x - 1]) / 2.0f,
                     (rd[x] - ru[x]) / 2.0f});
    }
  }
  std::vector<double> vb(pts.size());
  std::vector<char> in(pts.size());
  for (int it = 0; it < iterations; ++it) {
    // Exposure first, on the pixels both see.
    double n = 0.0, sa = 0.0, sb = 0.0, sab = 0.0, sbb = 0.0, saa = 0.0;
    for (std::size_t k = 0; k < pts.size(); ++k) {
      const Pt& p = pts[k];
      in[k] = sample(b, (p.x + 0.5) - fit.dx, (p.y + 0.5) - fit.dy, &vb[k]);
      if (!in[k]) continue;
      n += 1.0;
      sa += p.v;
      sb += vb[k];
      sab += p.v * vb[k];
      sbb += vb[k] * vb[k];
      saa += static_cast<double>(p.v) * p.v;
    }
    fit.samples = static_cast<int>(n);
    fit.area = n * stride * stride;
    if (n < 64.0) return fit;
    const double cov = sab - sa * sb / n, var_b = sbb - sb * sb / n, var_a = saa - sa * sa / n;
    if (!(var_b > 0.0 && var_a > 0.0)) return fit;
    fit.gain = cov / var_b;
    fit.offset = (sa - fit.gain * sb) / n;
    // e = A(p) - (gain B(p - d) + offset); d(gain B(p - d))/dd = -gain grad B,
    // with grad B(p - d) taken as grad A(p) / gain.
    double h11 = 0.0, h12 = 0.0, h22 = 0.0, b1 = 0.0, b2 = 0.0, ss = 0.0;
    for (std::size_t k = 0; k < pts.size(); ++k) {
      if (!in[k]) continue;
      const Pt& p = pts[k];
      const double e = p.v - (fit.gain * vb[k] + fit.offset);
      h11 += static_cast<double>(p.gx) * p.gx;
      h12 += static_cast<double>(p.gx) * p.gy;
      h22 += static_cast<double>(p.gy) * p.gy;
      b1 += p.gx * e;
      b2 += p.gy * e;
      ss += e * e;
    }
    const double det = h11 * h22 - h12 * h12;
    if (!(det > 0.0)) return fit;
    // B(p - d) = A(p + (d* - d)) to first order, so e = -grad A (d* - d).
    const double sx = -(h22 * b1 - h12 * b2) / det, sy = -(h11 * b2 - h12 * b1) / det;
    fit.dx += sx;
    fit.dy += sy;
    const double s2 = ss / std::max(1.0, n - 4.0);
    // Neighbouring pixels' errors are not independent at a stride of one;
    // the stride's share of the pixels is what the figure can claim.
    fit.error = std::sqrt(s2 * h22 / det) * static_cast<double>(stride);
    fit.ok = true;
    if (std::fabs(sx) < 1e-4 && std::fabs(sy) < 1e-4) break;
  }
  if (fit.ok) fit.confidence = agreement(a, b, fit.dx, fit.dy);
  return fit;
}

}  // namespace

std::vector<TileShift> tile_shifts(const Image& ia, const Image& ib, double dx, double dy, int tile, int most) {
  std::vector<TileShift> out;
  if (tile < 16) return out;
  // The overlap in A's pixels, in whole tiles.
  const int x0 = std::max(0, trunc_to_int(std::ceil(dx))), x1 = std::min(ia.width, trunc_to_int(std::floor(dx)) + ib.width);
  const int y0 = std::max(0, trunc_to_int(std::ceil(dy))), y1 = std::min(ia.height, trunc_to_int(std::floor(dy)) + ib.height);
  if (x1 - x0 < tile || y1 - y0 < tile) return out;
  // Only the overlap and a margin of each picture, wide enough that the
  // smoothing and the fits within it see what they would in the whole.
  constexpr int kMargin = 32;
  const cv::Rect whole_a(0, 0, ia.width, ia.height), whole_b(0, 0, ib.width, ib.height);
  const cv::Rect part_a = cv::Rect(x0 - kMargin, y0 - kMargin, x1 - x0 + 2 * kMargin, y1 - y0 + 2 * kMargin) & whole_a;
  const int bx = x0 - trunc_to_int(std::floor(dx)), by = y0 - trunc_to_int(std::floor(dy));
  const cv::Rect part_b = cv::Rect(bx - kMargin, by - kMargin, x1 - x0 + 2 * kMargin, y1 - y0 + 2 * kMargin) & whole_b;
  const Grey a = softened(grey_of(ia, part_a), kSoften), b = softened(grey_of(ib, part_b), kSoften);
  // The parts' corners move the shift.
  dx += part_b.x - part_a.x;
  dy += part_b.y - part_a.y;
  const double count = static_cast<double>((x1 - x0) / tile) * ((y1 - y0) / tile);
  const int step = tile * (most > 0 && count > most ? trunc_to_int(std::ceil(std::sqrt(count / most))) : 1);
  for (int ty = y0; ty + tile <= y1; ty += step)
    for (int tx = x0; tx + tile <= x1; tx += step) {
      // A's tile on its own, B whole: the tile's origin moves the shift.
      const int ax = tx - part_a.x, ay = ty - part_a.y;
      Grey at{a.v(cv::Rect(ax, ay, tile, tile)), a.mask(cv::Rect(ax, ay, tile, tile))};
      const Fit fit = refine(at, b, dx - ax, dy - ay, 20);
      TileShift t;
      t.x = tx + tile / 2.0;
      t.y = ty + tile / 2.0;
      t.ok = fit.ok && fit.samples >= tile * tile / 2 && std::fabs(fit.dx + ax - dx) < 2.0 && std::fabs(fit.dy + ay - dy) < 2.0;
      t.dx = fit.dx + ax - (part_b.x - part_a.x);
      t.dy = fit.dy + ay - (part_b.y - part_a.y);
      t.error = fit.error;
      if (t.ok) out.push_back(t);
    }
  return out;
}

namespace {

// From a start factor pixels of the photos off, through every halving of
// it down to the photos' own pixels: a start a reduced pixel off, several
// of the photo's, lies beyond what the least squares on the photo itself
// can close in from.
PairShift closed_in(const Image& ia, const Image& ib, const Grey& whole_a, const Grey& whole_b, double dx, double dy,
                    int factor) {
  PairShift out;
  // Only the overlap and a margin of each picture, a few starts' errors
  // and the smoothing's reach wide, on the coarsest halving's grid.
  const int margin = 2 * factor + 32;
  const auto snap = [&](int v) { return std::max(0, v / factor * factor); };
  const int fdx = trunc_to_int(std::floor(dx)), fdy = trunc_to_int(std::floor(dy));
  const int ax0 = snap(std::max(0, fdx) - margin), ay0 = snap(std::max(0, fdy) - margin);
  const int ax1 = std::min(ia.width, std::min(ia.width, fdx + 1 + ib.width) + margin);
  const int ay1 = std::min(ia.height, std::min(ia.height, fdy + 1 + ib.height) + margin);
  const int bx0 = snap(std::max(0, -fdx - 1) - margin), by0 = snap(std::max(0, -fdy - 1) - margin);
  const int bx1 = std::min(ib.width, std::min(ib.width, ia.width - fdx) + margin);
  const int by1 = std::min(ib.height, std::min(ib.height, ia.height - fdy) + margin);
  if (ax1 - ax0 < 8 || ay1 - ay0 < 8 || bx1 - bx0 < 8 || by1 - by0 < 8) return out;
  const cv::Rect ra(ax0, ay0, ax1 - ax0, ay1 - ay0), rb(bx0, by0, bx1 - bx0, by1 - by0);
  const Grey a{whole_a.v(ra), whole_a.mask(ra)}, b{whole_b.v(rb), whole_b.mask(rb)};
  // The parts' corners move the shift.
  const double cx = bx0 - ax0, cy = by0 - ay0;
  dx += cx;
  dy += cy;
  for (int f = factor / 2; f >= 2; f /= 2) {
    const Fit mid = refine(reduced(a, f), reduced(b, f), dx / f, dy / f, 10);
    if (!mid.ok) break;
    dx = mid.dx * f;
    dy = mid.dy * f;
  }
  const Grey sa = softened(a, kSoften), sb = softened(b, kSoften);
  Fit fine = refine(sa, sb, dx, dy, 30);
  if (!fine.ok) return out;
  out.confidence = agreement(sa, sb, fine.dx, fine.dy);
  fine.dx -= cx;
  fine.dy -= cy;
  out.dx = fine.dx;
  out.dy = fine.dy;
  out.error = fine.error;
  out.gain = fine.gain;
  out.overlap = trunc_to_int(fine.area);
  // Shares of the smaller picture: a strip of a photo that lies across
  // the whole width of another row's is all the two can share.
  const double smaller = std::min(static_cast<double>(ia.width) * ia.height, static_cast<double>(ib.width) * ib.height);
  const double share = fine.area / smaller;
  const double columns = std::min<double>(ia.width, fine.dx + ib.width) - std::max(0.0, fine.dx);
  const double rows = std::min<double>(ia.height, fine.dy + ib.height) - std::max(0.0, fine.dy);
  out.found = out.confidence >= kMinConfidence && share >= kMinOverlapShare &&
              columns >= std::max<double>(kMinOverlapColumns, kMinOverlapWidth * std::min(ia.width, ib.width)) &&
              rows >= kMinOverlapColumns;
  return out;
}

}  // namespace

PairShift measure_shift(const Image& ia, const Image& ib) {
  PairShift out;
  if (ia.width < 8 || ia.height < 8 || ib.width < 8 || ib.height < 8) return out;
  const Grey a = grey_of(ia), b = grey_of(ib);
  const int factor = std::max(1, (std::max(ia.width, ia.height) + kCoarseSide - 1) / kCoarseSide);
  const Grey ra = reduced(a, factor), rb = reduced(b, factor);
  // Padded to twice the size, so that no shift wraps around.
  const cv::Size pad(cv::getOptimalDFTSize(ra.v.cols + rb.v.cols), cv::getOptimalDFTSize(ra.v.rows + rb.v.rows));
  cv::Mat pa = cv::Mat::zeros(pad, CV_32F), pb = cv::Mat::zeros(pad, CV_32F);
  whitened(ra).copyTo(pa(cv::Rect(0, 0, ra.v.cols, ra.v.rows)));
  whitened(rb).copyTo(pb(cv::Rect(0, 0, rb.v.cols, rb.v.rows)));
  // The phase correlation surface (OpenCV's pieces of cv::phaseCorrelate),
  // searched for its few highest peaks rather than the one: a scene's
  // repeated lines give peaks of their own, and what two photos share
  // pixel for pixel (a sensor's pattern, dust) one at zero.  Each peak is
  // tried, at either sign, and the one whose overlap agrees best is kept.
  cv::Mat fa, fb, cross, surface;
  cv::dft(pa, fa, cv::DFT_COMPLEX_OUTPUT);
  cv::dft(pb, fb, cv::DFT_COMPLEX_OUTPUT);
  cv::mulSpectrums(fa, fb, cross, 0, true);
  std::vector<cv::Mat> parts;
  cv::split(cross, parts);
  cv::Mat mag;
  cv::magnitude(parts[0], parts[1], mag);
  mag += 1e-9;
  parts[0] /= mag;
  parts[1] /= mag;
  cv::merge(parts, cross);
  cv::idft(cross, surface, cv::DFT_REAL_OUTPUT | cv::DFT_SCALE);
  for (int y = -2; y <= 2; ++y)
    for (int x = -2; x <= 2; ++x) surface.at<float>((y + pad.height) % pad.height, (x + pad.width) % pad.width) = 0.0f;
  Fit best;
  for (int peak = 0; peak < 6; ++peak) {
    double top = 0.0;
    cv::Point at;
    cv::minMaxLoc(surface, nullptr, &top, nullptr, &at);
    if (!(top > 0.0)) break;
    for (int y = -3; y <= 3; ++y)
      for (int x = -3; x <= 3; ++x)
        surface.at<float>((at.y + y + pad.height) % pad.height, (at.x + x + pad.width) % pad.width) = 0.0f;
    const double px = at.x < pad.width / 2 ? at.x : at.x - pad.width;
    const double py = at.y < pad.height / 2 ? at.y : at.y - pad.height;
    for (const double sign : {1.0, -1.0}) {
      const Fit coarse = refine(ra, rb, sign * px, sign * py, 8);
      if (coarse.ok && coarse.confidence > best.confidence) best = coarse;
    }
  }
  if (!best.ok) return out;
  return closed_in(ia, ib, a, b, best.dx * factor, best.dy * factor, factor);
}

PairShift measure_shift_from(const Image& ia, const Image& ib, double dx, double dy) {
  if (ia.width < 8 || ia.height < 8 || ib.width < 8 || ib.height < 8) return PairShift{};
  return closed_in(ia, ib, grey_of(ia), grey_of(ib), dx, dy, kNearFactor);
}

}  // namespace lentavo

namespace lentavo {
namespace {

TransformVals row_vals(double viewangle, double inclination) {
  TransformVals v = kDefaultVals;
  v.viewangle = static_cast<float>(viewangle);
  v.inclination = static_cast<float>(inclination);
  v.perspective = 0;
  return v;
}

// The layout a photo has once mapped: alpha added where it had none.
PixelLayout with_alpha_layout(PixelLayout l) {
  if (!l.alpha) {
    l.alpha = true;
    ++l.channels;
  }
  return l;
}

// A join as measured, before the least squares moves its shift.
JoinReport report_of(int left, int right, const PairShift& p) {
  JoinReport jr;
  jr.left = left;
  jr.right = right;
  jr.measured = jr.shift = p.dx;
  jr.measured_vertical = jr.vertical = p.dy;
  jr.error = p.error;
  jr.confidence = p.confidence;
  jr.gain = p.gain;
  return jr;
}

RowShifts failed(RowShifts r, JoinStatus status, const std::string& photo, const std::string& message) {
  r.status = status;
  r.photo = photo;
  r.message = message;
  return r;
}

}  // namespace

Transform row_transform(double viewangle, double inclination) {
  return choose_transform(row_vals(viewangle, inclination));
}

double row_spacing(int width, double viewangle, double inclination) {
  // As the plans work it out from the settings' single-precision values.
  const TransformVals v = row_vals(viewangle, inclination);
  const double cx = static_cast<double>(width) / 2.0;
  const double f = cx / std::tan((static_cast<double>(v.viewangle) * kPi) / 360.0);
  if (choose_transform(v) == Transform::cylinder) return f;
  return f * std::cos((static_cast<double>(v.inclination) * kPi) / 180.0);
}

std::optional<Image> map_for_row(const Image& photo, double viewangle, double inclination, double shift_x,
                                 double shift_y, int threads, Refusal* why, const LensDistortion* lens) {
  std::optional<TransformPlan> plan =
      plan_transform(row_vals(viewangle, inclination), Box{0, 0, photo.width, photo.height}, why, Rendering::precise);
  if (!plan) return std::nullopt;
  plan->shift = OutputShift{shift_x, shift_y};
  if (lens) plan->lens = *lens;
  Image out = photo;
  carry_out(out, *plan, threads);
  return out;
}

RowShifts find_row_shifts(const std::vector<const Image*>& mapped, const std::vector<std::string>& names,
                          double spacing, bool find_order, int threads) {
  RowShifts r;
  const std::size_t n = mapped.size();
  if (names.size() != n) return failed(r, JoinStatus::bad_input, "", "one name per photo is needed");
  if (n < 2)
    return failed(r, JoinStatus::too_few_photos, n ? names[0] : "",
                  "a row needs at least two photos (" + std::to_string(n) + " given)");
  for (std::size_t i = 0; i < n; ++i) {
    if (!mapped[i] || mapped[i]->width < 8 || mapped[i]->height < 8)
      return failed(r, JoinStatus::bad_input, names[i], names[i] + ": the picture is empty");
    if (mapped[i]->width != mapped[0]->width || mapped[i]->height != mapped[0]->height)
      return failed(r, JoinStatus::sizes_differ, names[i],
                    names[i] + " is " + std::to_string(mapped[i]->width) + " x " + std::to_string(mapped[i]->height) +
                        " pixels mapped, " + names[0] + " " + std::to_string(mapped[0]->width) + " x " +
                        std::to_string(mapped[0]->height) + ": the photos of a row must come from one camera");
  }
  // Every pair measured once when the order is to be found.
  std::vector<std::vector<std::optional<PairShift>>> pairs(n, std::vector<std::optional<PairShift>>(n));
  const auto measure = [&](std::size_t i, std::size_t j) { return measure_shift(*mapped[i], *mapped[j]); };
  auto pair = [&](std::size_t i, std::size_t j) -> const PairShift& {
    if (!pairs[i][j]) pairs[i][j] = measure(i, j);
    return *pairs[i][j];
  };
  if (!find_order) {
    for (std::size_t i = 0; i < n; ++i) r.order.push_back(static_cast<int>(i));
  } else {
    // Every pair is independent: one per thread.
    std::vector<std::pair<std::size_t, std::size_t>> all;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) all.emplace_back(i, j);
    parallel_for(static_cast<int>(all.size()), threads, 1,
                 [&](int b, int e) {
                   for (int k = b; k < e; ++k) {
                     const auto [i, j] = all[static_cast<std::size_t>(k)];
                     pairs[i][j] = measure(i, j);
                   }
                 },
                 {});
    std::vector<int> right(n, -1);
    std::vector<char> is_right(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      double nearest = std::numeric_limits<double>::infinity();
      for (std::size_t j = 0; j < n; ++j) {
        if (j == i) continue;
        const PairShift& p = j > i ? pair(i, j) : pair(j, i);
        if (!p.found) continue;
        const double to_j = j > i ? p.dx : -p.dx;
        if (to_j > 0.0 && to_j < nearest) {
          nearest = to_j;
          right[i] = static_cast<int>(j);
        }
      }
      if (right[i] >= 0) is_right[static_cast<std::size_t>(right[i])] = 1;
    }
    // The row begins at a photo nobody's right neighbour that has one of
    // its own: a photo that overlaps nothing begins no row.
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (!is_right[i] && right[i] >= 0) {
        start = i;
        break;
      }
    std::vector<char> seen(n, 0);
    for (int k = static_cast<int>(start); k >= 0 && !seen[static_cast<std::size_t>(k)]; k = right[static_cast<std::size_t>(k)]) {
      seen[static_cast<std::size_t>(k)] = 1;
      r.order.push_back(k);
    }
    if (r.order.size() < n) {
      // The photo named is one that overlaps nothing, where there is one.
      for (std::size_t i = 0; i < n; ++i)
        if (!seen[i] && right[i] < 0 && !is_right[i])
          return failed(r, JoinStatus::no_overlap, names[i], names[i] + " overlaps none of the other photos");
      for (std::size_t i = 0; i < n; ++i)
        if (!seen[i])
          return failed(r, JoinStatus::no_overlap, names[i],
                        names[i] + " does not continue the row " + names[start] + " begins: it overlaps none of " +
                            "the other photos at its side");
    }
  }
  // The measurements from one photo to the next; dx of B measured from A
  // may be asked as either pair.
  auto between = [&](int i, int j) {
    PairShift p = pair(static_cast<std::size_t>(std::min(i, j)), static_cast<std::size_t>(std::max(i, j)));
    if (i > j) {
      p.dx = -p.dx;
      p.dy = -p.dy;
    }
    return p;
  };
  // The neighbours' shifts are independent: one pair per thread.
  std::vector<PairShift> neighbours(n - 1);
  parallel_for(static_cast<int>(n) - 1, threads, 1,
               [&](int b, int e) {
                 for (int k = b; k < e; ++k) {
                   const int i = r.order[static_cast<std::size_t>(k)], j = r.order[static_cast<std::size_t>(k) + 1];
                   neighbours[static_cast<std::size_t>(k)] =
                       pairs[std::min(i, j)][std::max(i, j)] ? between(i, j)
                                                              : measure(static_cast<std::size_t>(i), static_cast<std::size_t>(j));
                 }
               },
               {});
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const int i = r.order[k], j = r.order[k + 1];
    const PairShift& p = neighbours[k];
    if (!p.found)
      return failed(r, JoinStatus::no_overlap, names[j],
                    names[j] + " does not overlap " + names[i] + ", its neighbour in the row");
    r.joins.push_back(report_of(i, j, p));
  }
  r.circumference = 2.0 * kPi * spacing;
  double sum = 0.0;
  for (const JoinReport& j : r.joins) sum += j.measured;
  // Only a row that reaches round can close: its last photo then meets the
  // first a step further on.
  if (sum + static_cast<double>(mapped[0]->width) > r.circumference * 0.9) {
    const int last = r.order.back(), first = r.order.front();
    const PairShift p = measure(static_cast<std::size_t>(last), static_cast<std::size_t>(first));
    if (p.found && std::fabs(sum + p.dx - r.circumference) < 0.05 * r.circumference) {
      r.joins.push_back(report_of(last, first, p));
      r.closed = true;
      r.closure = sum + p.dx - r.circumference;
      double vsum = 0.0, weights = 0.0;
      for (const JoinReport& j : r.joins) {
        vsum += j.measured_vertical;
        weights += j.error * j.error + 1e-12;
      }
      for (JoinReport& j : r.joins) {
        const double share = (j.error * j.error + 1e-12) / weights;
        j.shift = j.measured - r.closure * share;
        j.vertical = j.measured_vertical - vsum * share;
      }
    }
  }
  for (JoinReport& j : r.joins) {
    j.residual = j.shift - j.measured;
    j.yaw_step = j.shift / spacing * 180.0 / kPi;
  }
  r.x.assign(n, 0.0);
  r.y.assign(n, 0.0);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    r.x[static_cast<std::size_t>(r.order[k + 1])] = r.x[static_cast<std::size_t>(r.order[k])] + r.joins[k].shift;
    r.y[static_cast<std::size_t>(r.order[k + 1])] = r.y[static_cast<std::size_t>(r.order[k])] + r.joins[k].vertical;
  }
  const double min_x = *std::min_element(r.x.begin(), r.x.end());
  const double min_y = *std::min_element(r.y.begin(), r.y.end());
  for (std::size_t i = 0; i < n; ++i) {
    r.x[i] -= min_x;
    r.y[i] -= min_y;
  }
  r.status = JoinStatus::ok;
  return r;
}

RowShifts check_photos(const std::vector<const Image*>& photos, const std::vector<std::string>& names) {
  RowShifts r;
  const std::size_t n = photos.size();
  if (names.size() != n) {
    return failed(r, JoinStatus::bad_input, "", "one name per photo is needed");
  }
  if (n < 2) {
    return failed(r, JoinStatus::too_few_photos, n ? names[0] : "",
               "a row needs at least two photos (" + std::to_string(n) + " given)");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!photos[i] || photos[i]->width < 1 || photos[i]->height < 1) {
      return failed(r, JoinStatus::bad_input, names[i], names[i] + ": the picture is empty");
    }
    if (photos[i]->layout.indexed) {
      return failed(r, JoinStatus::bad_input, names[i], names[i] + ": indexed colours cannot be blended into a row");
    }
    if (!(photos[i]->layout == photos[0]->layout) &&
        !(with_alpha_layout(photos[i]->layout) == with_alpha_layout(photos[0]->layout))) {
      return failed(r, JoinStatus::bad_input, names[i],
                 names[i] + " holds its pixels otherwise than " + names[0] +
                     " (gray or colour, bits per sample): the photos of a row must come from one camera");
    }
    if (photos[i]->width != photos[0]->width || photos[i]->height != photos[0]->height) {
      return failed(r, JoinStatus::sizes_differ, names[i],
                 names[i] + " is " + std::to_string(photos[i]->width) + " x " + std::to_string(photos[i]->height) +
                     " pixels, " + names[0] + " " + std::to_string(photos[0]->width) + " x " +
                     std::to_string(photos[0]->height) + ": the photos of a row must come from one camera");
    }
  }
  r.status = JoinStatus::ok;
  return r;
}

RowJoin join_row(const std::vector<const Image*>& photos, const std::vector<std::string>& names,
                 const JoinSettings& s, const JoinProgress& progress) {
  RowJoin out;
  RowShifts& r = out.shifts;
  const std::size_t n = photos.size();
  auto report = [&](JoinStage stage, int photo) {
    if (progress) progress(stage, photo, static_cast<int>(n));
  };
  r = check_photos(photos, names);
  if (r.status != JoinStatus::ok) return out;
  if (!s.lenses.empty() && s.lenses.size() != n) {
    r = failed(r, JoinStatus::bad_input, "", std::to_string(s.lenses.size()) + " lenses given for " + std::to_string(n) + " photos");
    return out;
  }
  std::vector<const LensDistortion*> lenses(n, nullptr);
  for (std::size_t i = 0; i < s.lenses.size(); ++i)
    if (s.lenses[i]) lenses[i] = &*s.lenses[i];
  out.inclination = s.inclination;
  if (s.auto_inclination) {
    report(JoinStage::estimate, -1);
    out.estimate = estimate_row_inclination(photos, names, s.viewangle, s.threads, lenses);
    if (out.estimate->status != RowEstimateStatus::ok) {
      r = failed(r, JoinStatus::estimate, out.estimate->photo, out.estimate->message);
      return out;
    }
    out.inclination = out.estimate->inclination;
  }
  out.spacing = row_spacing(photos[0]->width, s.viewangle, out.inclination);
  std::vector<Image> mapped;
  for (std::size_t i = 0; i < n; ++i) {
    report(JoinStage::map, static_cast<int>(i));
    Refusal why = Refusal::none;
    std::optional<Image> m = map_for_row(*photos[i], s.viewangle, out.inclination, 0.0, 0.0, s.threads, &why, lenses[i]);
    if (!m) {
      const Box box{0, 0, photos[i]->width, photos[i]->height};
      r = failed(r, JoinStatus::refused, names[i],
                 names[i] + ": " + refusal_message(refusal_record(row_vals(s.viewangle, out.inclination), box, why)));
      return out;
    }
    mapped.push_back(std::move(*m));
  }
  report(JoinStage::measure, -1);
  std::vector<const Image*> views;
  for (const Image& m : mapped) views.push_back(&m);
  r = find_row_shifts(views, names, out.spacing, s.find_order, s.threads);
  if (r.status != JoinStatus::ok) return out;
  for (std::size_t i = 0; i < n; ++i) {
    report(JoinStage::place, static_cast<int>(i));
    PlacedPhoto p;
    const double fx = std::floor(r.x[i]), fy = std::floor(r.y[i]);
    p.x = trunc_to_int(fx);
    p.y = trunc_to_int(fy);
    p.shift_x = r.x[i] - fx;
    p.shift_y = r.y[i] - fy;
    if (p.shift_x == 0.0 && p.shift_y == 0.0) {
      p.mapped = std::move(mapped[i]);
    } else {
      Refusal why = Refusal::none;
      std::optional<Image> m =
          map_for_row(*photos[i], s.viewangle, out.inclination, p.shift_x, p.shift_y, s.threads, &why, lenses[i]);
      if (!m) {  // the plan is the one that mapped it above
        r = failed(r, JoinStatus::refused, names[i], names[i] + ": the mapping refused the photo's shift");
        out.photos.clear();
        return out;
      }
      p.mapped = std::move(*m);
      mapped[i] = Image{};
    }
    out.width = std::max(out.width, p.x + p.mapped.width);
    out.height = std::max(out.height, p.y + p.mapped.height);
    out.photos.push_back(std::move(p));
  }
  return out;
}

}  // namespace lentavo
