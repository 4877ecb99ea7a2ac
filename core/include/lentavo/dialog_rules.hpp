// The rules that link the dialog's controls, and the preview's geometry.
#pragma once

#include <optional>

#include "lentavo/exif.hpp"
#include "lentavo/settings.hpp"

namespace lentavo {

// Bounds of the dialog's scale entries.
inline constexpr double kViewAngleMin = 0.0, kViewAngleMax = 180.0;
inline constexpr double kInclinationMin = -90.0, kInclinationMax = 90.0;
inline constexpr double kRollMin = -45.0, kRollMax = 45.0;
inline constexpr double kFocalLengthMin = 0.0, kFocalLengthMax = 200.0;
inline constexpr double kChipWidthMin = 0.0, kChipWidthMax = 100.0;

// The settings the dialog opens on: a stored value that is not a finite
// number within its control's bounds becomes its default, since the control
// could not show it and OK would map what the user never saw.
TransformVals dialog_settings(const TransformVals& stored);

// The full horizontal view angle of a lens of focal length in front of a
// chip of width, degrees.  Empty where there is no finite answer within the
// view angle's bounds (both 0); the field then keeps its value.
std::optional<float> lens_viewangle(float focallength, float chipwidth);

// The focal length and chip width that the photo's EXIF view angle fills in:
// the photo's own focal length where it has one (else its 35 mm
// equivalent), and the chip width that gives that focal length the angle
// through the lens rule.  Empty without an angle, or where either value
// would leave its control's bounds.
struct Lens {
  float focallength, chipwidth;
};
std::optional<Lens> lens_for_viewangle(const ExifViewAngle& angle, const ExifTags& tags);

// The inclination that follows a new view angle while it is stuck to the
// pair (stick_viewangle, stick_inclination) captured earlier.  With the
// perspective correction, tan(inclination) * tan(half angle) is kept; with
// the mappings, cos(inclination) * half angle / tan(half angle).  Empty
// where the rule has no finite answer within the inclination's bounds.
std::optional<float> stick_inclination(float viewangle, double stick_viewangle,
                                       double stick_inclination, bool perspective);

// The reduced copy that the preview works on: at most 128 pixels on its
// longer side, never less than 1 on either, and the scale from copy to
// layer pixels (the longer side over 128, in single precision).
struct PreviewCopy {
  unsigned width, height;
  double scale;
};
PreviewCopy preview_copy(unsigned layer_width, unsigned layer_height);

// Offset that puts the centre of a result of that size on the centre of the
// 256-pixel preview.
inline int preview_offset(unsigned size) { return static_cast<int>(size / 2) - 128; }

}  // namespace lentavo
