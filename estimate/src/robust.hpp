#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace lentavo {

// The upper median (of an even count, the larger middle value); 0 of none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  const std::size_t k = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Tukey's biweight: a residual beyond c counts for nothing.
inline double tukey(double e, double c) {
  if (std::fabs(e) >= c) return 0.0;
  const double t = 1.0 - (e / c) * (e / c);
  return t * t;
}

}  // namespace lentavo
