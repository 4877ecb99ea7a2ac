/*
 * Works out the numbers behind the dialogs: a view angle from focal length and chip width, the
 * lens that reproduces a given view angle, the inclination that goes with a changed view angle,
 * stored settings brought back into range, and the size of a preview copy. The functions share no
 * state. A lens or angle that fails the range check comes back as nullopt, while dialog_settings
 * puts defaults in place of bad fields.
 */
#include "lentavo/dialog_rules.hpp"

#include <algorithm>
#include <cmath>

#include "lentavo/numeric.hpp"

namespace lentavo {

namespace {

// acos of a quotient that should not exceed 1 but may by the last bits of
// double arithmetic.
constexpr double kAcosSlack = 1e-12;

bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

}  // namespace

std::optional<float> lens_viewangle(float focallength, float chipwidth) {
  const float q = chipwidth / focallength;
  const double va = std::atan(static_cast<double>(q) / 2.0) * 360.0 / kPi;
  if (!within(va, kViewAngleMin, kViewAngleMax)) return std::nullopt;
  return static_cast<float>(va);
}

std::optional<Lens> lens_for_viewangle(const ExifViewAngle& angle, const ExifTags& tags) {
  if (!angle.degrees) return std::nullopt;
  const auto positive = [](const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0.0; };
  double f = 0.0;
  if (positive(tags.focal_length))
    f = *tags.focal_length;
  else if (positive(tags.focal_length_35mm))
    f = *tags.focal_length_35mm;
  else
    return std::nullopt;
  // The inverse of lens_viewangle, so the returned pair gives the same angle again: 90 degrees at
  // 20 mm needs a chip 40 mm wide. Only the ratio matters for that, which is why a 35 mm
  // equivalent can stand in for a missing focal length.
  const double chip = 2.0 * f * std::tan(*angle.degrees * kPi / 360.0);
  if (!within(f, kFocalLengthMin, kFocalLengthMax) || !within(chip, kChipWidthMin, kChipWidthMax))
    return std::nullopt;
  return Lens{static_cast<float>(f), static_cast<float>(chip)};
}

std::optional<float> stick_inclination(float viewangle, double stick_viewangle,
                                       double stick_incl, bool perspective) {
  const double h = static_cast<double>(viewangle) * kPi / 360.0;
  const double hs = kPi * stick_viewangle / 360.0;
  const double is = kPi * stick_incl / 180.0;
  double incl = 0.0;
  if (perspective) {
    // Keeps tan(inclination) * tan(half view angle) constant: stuck at 90 degrees wide and tilted
    // 45, a change to 60 wide gives atan(1 / 0.577), an inclination of 60.
    incl = 180.0 * std::atan(std::tan(hs) * std::tan(is) / std::tan(h)) / kPi;
  } else {
    double q = std::tan(h) * (std::cos(is) * hs) / h / std::tan(hs);
    // With equal view angles and no tilt q is 1 in theory; a last bit above that would make acos
    // return NaN and the range check reject a valid angle.
    if (q > 1.0 && q <= 1.0 + kAcosSlack) q = 1.0;
    incl = std::acos(q) * 180.0 / kPi;
    // The arc cosine has no sign: a camera stuck tilted down stays down.
    if (stick_incl < 0.0) incl = -incl;
  }
  if (!within(incl, kInclinationMin, kInclinationMax)) return std::nullopt;
  return static_cast<float>(incl);
}

TransformVals dialog_settings(const TransformVals& stored) {
  TransformVals v = stored;
  const auto keep = [](float& field, float fallback, double lo, double hi) {
    if (!within(field, lo, hi)) field = fallback;
  };
  keep(v.viewangle, kDefaultVals.viewangle, kViewAngleMin, kViewAngleMax);
  keep(v.focallength, kDefaultVals.focallength, kFocalLengthMin, kFocalLengthMax);
  keep(v.chipwidth, kDefaultVals.chipwidth, kChipWidthMin, kChipWidthMax);
  keep(v.inclination, kDefaultVals.inclination, kInclinationMin, kInclinationMax);
  return v;
}

PreviewCopy preview_copy(unsigned w, unsigned h) {
  PreviewCopy c{};
  if (h <= w) {
    c.width = 128;
    c.height = h * 128u / w;
    c.scale = static_cast<double>(static_cast<float>(w) / 128.0f);
  } else {
    c.height = 128;
    c.width = w * 128u / h;
    c.scale = static_cast<double>(static_cast<float>(h) / 128.0f);
  }
  // A layer more than 128 times longer than wide still gets a copy.
  c.width = std::max(c.width, 1u);
  c.height = std::max(c.height, 1u);
  return c;
}

}  // namespace lentavo
