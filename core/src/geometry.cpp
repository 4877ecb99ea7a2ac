#include "lentavo/geometry.hpp"

#include <cmath>

#include "lentavo/numeric.hpp"

namespace lentavo {

bool viewangle_refused(const TransformVals& vals) {
  const double va = vals.viewangle;
  // A NaN passes both comparisons, so test finiteness as well.
  return !std::isfinite(va) || va < 0.0001 || va > 179.99;
}

std::optional<Frame> make_frame(const TransformVals& vals, Box box) {
  Frame fr{box, 0.0, 0.0, 0.0};
  fr.cx = static_cast<double>(box.x1 + box.x2) / 2.0;
  fr.cy = static_cast<double>(box.y1 + box.y2) / 2.0;
  const double va = vals.viewangle;
  fr.f = fr.cx / std::tan((va * kPi) / 360.0);
  if (fr.f < 0.0001) return std::nullopt;
  return fr;
}

Transform choose_transform(const TransformVals& vals) {
  if (vals.perspective != 0) return Transform::perspective;
  const double incl = std::fabs(vals.inclination);
  if (incl > 0.0001) return Transform::cone;
  return Transform::cylinder;
}

}  // namespace lentavo
