// Measuring the scene's known lines in a picture: a line-strength map from a
// render with lines minus the same render without them, and the per-row
// sub-pixel centroid of one line followed from a starting point.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "lentavo/image.hpp"
#include "scene.hpp"

namespace lentavo::line_measure {

struct Deviation {
  double max_px = 0.0;  // largest distance of a row's centroid from the line's column
  int rows = 0;         // rows measured
  std::vector<std::pair<int, double>> track;  // row, centroid
};

// Line strength per pixel: how far the picture with lines departs from the
// same picture without them.
inline std::vector<double> line_strength(const Image& with, const Image& without) {
  std::vector<double> d(static_cast<std::size_t>(with.width) * with.height, 0.0);
  for (int y = 0; y < with.height; ++y) {
    for (int x = 0; x < with.width; ++x) {
      const std::uint8_t* a = with.pixel(x, y);
      const std::uint8_t* b = without.pixel(x, y);
      // Resampled alpha can be 254 (truncation); only blank pixels are out.
      if (with.bpp == 4 && (a[3] == 0 || b[3] == 0)) continue;
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += std::abs(int(a[k]) - int(b[k]));
      d[static_cast<std::size_t>(y) * with.width + x] = s;
    }
  }
  return d;
}

// The map with rows and columns swapped, so that follow() tracks a
// horizontal line column by column.
inline std::vector<double> transposed(const std::vector<double>& d, int width, int height) {
  std::vector<double> t(d.size());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      t[static_cast<std::size_t>(x) * height + y] = d[static_cast<std::size_t>(y) * width + x];
  return t;
}

// Follows one line from row y0, column x0, up and down: the sub-pixel
// centroid of the line's strength in a window around the previous row's
// centroid.
inline Deviation follow(const std::vector<double>& d, int width, int height, int y0, double x0) {
  constexpr int kHalf = 6;
  Deviation dev;
  for (int dir : {-1, 1}) {
    double x = x0;
    for (int y = dir < 0 ? y0 : y0 + 1; y >= 0 && y < height; y += dir) {
      const int c = static_cast<int>(std::lround(x));
      if (c - kHalf < 0 || c + kHalf >= width) break;
      const double* row = d.data() + static_cast<std::size_t>(y) * width;
      double sum = 0.0, moment = 0.0;
      for (int i = c - kHalf; i <= c + kHalf; ++i) {
        sum += row[i];
        moment += row[i] * (i + 0.5);
      }
      // Where the line barely differs from the ground behind it, the bytes'
      // rounding would dominate the centroid.
      if (sum < 300.0) continue;
      x = moment / sum;
      dev.track.emplace_back(y, x);
    }
  }
  // The line's column: the median of the row centroids.
  std::vector<double> xs;
  for (const auto& [y, cx] : dev.track) xs.push_back(cx);
  if (xs.empty()) return dev;
  std::nth_element(xs.begin(), xs.begin() + xs.size() / 2, xs.end());
  const double column = xs[xs.size() / 2];
  for (const auto& [y, cx] : dev.track) dev.max_px = std::max(dev.max_px, std::fabs(cx - column));
  dev.rows = static_cast<int>(dev.track.size());
  return dev;
}

// Source column where the vertical line at azimuth az crosses row y.
inline double line_column(const scene::Camera& cam, double az, double y) {
  double lo = 0.0, hi = cam.width;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2.0;
    double a = 0.0, e = 0.0;
    scene::unproject(cam, mid, y, &a, &e);
    (a < az ? lo : hi) = mid;
  }
  return (lo + hi) / 2.0;
}

}  // namespace lentavo::line_measure
