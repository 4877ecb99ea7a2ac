// Sub-pixel alignment of two pictures by textured patches: each patch of A
// is matched in B by iterated least squares (Lucas-Kanade) on a bicubic
// interpolation of B, giving its displacement to a few thousandths of a
// pixel on smooth texture.  Pixels that are not fully opaque are not used.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/precise.hpp"

namespace lentavo::patch_align {

struct Grey {
  int width = 0, height = 0;
  std::vector<double> v;
  std::vector<char> opaque;
  double at(int x, int y) const { return v[static_cast<std::size_t>(y) * width + x]; }
  bool ok(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < height && opaque[static_cast<std::size_t>(y) * width + x];
  }
};

inline Grey grey(const Image& img) {
  Grey g;
  g.width = img.width;
  g.height = img.height;
  g.v.resize(static_cast<std::size_t>(img.width) * img.height);
  g.opaque.resize(g.v.size());
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* p = img.pixel(x, y);
      const std::size_t i = static_cast<std::size_t>(y) * img.width + x;
      g.v[i] = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
      g.opaque[i] = img.bpp != 4 || p[3] == 255;
    }
  return g;
}

// B at continuous (x, y), pixel centres at +0.5; false where a tap is not
// opaque.
inline bool sample(const Grey& g, double x, double y, double* out) {
  const double px = x - 0.5, py = y - 0.5;
  const double fx = std::floor(px), fy = std::floor(py);
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  double wx[4], wy[4];
  for (int i = 0; i < 4; ++i) {
    wx[i] = keys_cubic((px - fx) - (i - 1));
    wy[i] = keys_cubic((py - fy) - (i - 1));
  }
  double s = 0.0;
  for (int j = 0; j < 4; ++j) {
    double r = 0.0;
    for (int i = 0; i < 4; ++i) {
      if (!g.ok(ix - 1 + i, iy - 1 + j)) return false;
      r += wx[i] * g.at(ix - 1 + i, iy - 1 + j);
    }
    s += wy[j] * r;
  }
  *out = s;
  return true;
}

struct Match {
  bool found = false;
  double dx = 0.0, dy = 0.0;  // B(p + d) = A(p)
  double texture = 0.0;       // smaller eigenvalue of the gradient matrix per pixel
};

// The patch of A centred on pixel (x, y), half-size r, matched in B from
// the initial displacement (dx0, dy0).
inline Match match(const Grey& a, const Grey& b, int x, int y, int r, double dx0, double dy0) {
  Match m;
  double h11 = 0.0, h12 = 0.0, h22 = 0.0;
  std::vector<double> gx, gy, va;
  for (int j = -r; j <= r; ++j)
    for (int i = -r; i <= r; ++i) {
      const int px = x + i, py = y + j;
      if (!a.ok(px - 1, py) || !a.ok(px + 1, py) || !a.ok(px, py - 1) || !a.ok(px, py + 1) || !a.ok(px, py))
        return m;
      const double ux = (a.at(px + 1, py) - a.at(px - 1, py)) / 2.0;
      const double uy = (a.at(px, py + 1) - a.at(px, py - 1)) / 2.0;
      gx.push_back(ux);
      gy.push_back(uy);
      va.push_back(a.at(px, py));
      h11 += ux * ux;
      h12 += ux * uy;
      h22 += uy * uy;
    }
  const double n = static_cast<double>(va.size());
  const double tr = (h11 + h22) / 2.0, det = h11 * h22 - h12 * h12;
  m.texture = (tr - std::sqrt(std::max(0.0, tr * tr - det))) / n;
  if (!(det > 0.0)) return m;
  double dx = dx0, dy = dy0;
  for (int it = 0; it < 30; ++it) {
    double b1 = 0.0, b2 = 0.0;
    std::size_t k = 0;
    for (int j = -r; j <= r; ++j)
      for (int i = -r; i <= r; ++i, ++k) {
        double vb = 0.0;
        if (!sample(b, x + i + 0.5 + dx, y + j + 0.5 + dy, &vb)) return m;
        const double e = va[k] - vb;
        b1 += gx[k] * e;
        b2 += gy[k] * e;
      }
    const double sx = (h22 * b1 - h12 * b2) / det, sy = (h11 * b2 - h12 * b1) / det;
    dx += sx;
    dy += sy;
    if (std::fabs(sx) < 1e-5 && std::fabs(sy) < 1e-5) {
      m.found = true;
      break;
    }
  }
  m.dx = dx;
  m.dy = dy;
  return m;
}

inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

struct PairAlignment {
  int patches = 0;
  double shift = 0.0;      // best pure horizontal shift: x in A minus x in B, the median
  double vertical = 0.0;   // median of the vertical displacement
  double p95 = 0.0;        // 95th percentile of |d - (shift, 0)|
  double p95_vertical = 0.0;  // 95th percentile of |dy|
};

// Patches on a grid over A whose match in B lies a shift of about
// `expected` to the left, kept where texture exceeds min_texture.
inline PairAlignment align(const Image& ia, const Image& ib, double expected, int step = 24, int r = 16,
                           double min_texture = 1.0) {
  const Grey a = grey(ia), b = grey(ib);
  std::vector<double> dxs, dys;
  for (int y = r + 2; y < a.height - r - 2; y += step)
    for (int x = r + 2; x < a.width - r - 2; x += step) {
      const Match m = match(a, b, x, y, r, -expected, 0.0);
      if (!m.found || m.texture < min_texture) continue;
      dxs.push_back(m.dx);
      dys.push_back(m.dy);
    }
  PairAlignment out;
  out.patches = static_cast<int>(dxs.size());
  if (dxs.empty()) return out;
  out.shift = -percentile(dxs, 0.5);
  out.vertical = percentile(dys, 0.5);
  std::vector<double> res, vres;
  for (std::size_t i = 0; i < dxs.size(); ++i) {
    res.push_back(std::hypot(dxs[i] + out.shift, dys[i]));
    vres.push_back(std::fabs(dys[i]));
  }
  out.p95 = percentile(res, 0.95);
  out.p95_vertical = percentile(vres, 0.95);
  return out;
}

}  // namespace lentavo::patch_align
