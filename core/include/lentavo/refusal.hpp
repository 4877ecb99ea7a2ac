// Refusals as a user reads them.  A refusal record holds what was refused,
// the values its message quotes, and the valid bound computed for this box
// and view angle; refusal_message turns it into one translated sentence.
// Host-free, so that the plug-in, its dialog and a command-line tool print
// the same words.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "lentavo/geometry.hpp"
#include "lentavo/rendering.hpp"
#include "lentavo/settings.hpp"

namespace lentavo {

// The message catalogue's text domain; the caller binds it.
inline constexpr const char* kTextDomain = "gimp-lentavo";

struct RefusalRecord {
  Refusal why = Refusal::none;
  Transform transform = Transform::cylinder;
  double viewangle = 0.0;    // the settings as the transforms hold them
  double inclination = 0.0;  // (single precision, widened)
  double roll = 0.0;         // degrees, as asked
  // The nearest valid value on the refused value's side, computed for this
  // box: the largest view angle with a focal distance (focal_distance),
  // the steepest inclination the perspective correction accepts
  // (perspective_*), the largest view angle at which a cone narrower than
  // a pixel at any inclination has a column (output_empty).  NaN where
  // none was found.
  double limit = std::numeric_limits<double>::quiet_NaN();
  // Output refusals: the output's size in pixels before truncation to an int.
  double width = 0.0, height = 0.0;
  int bpp = kAssumedBpp;
  // output_memory: the bytes the run needs at its peak (run_memory), or 0
  // where only the output is known, and the bytes a run may take.
  std::uint64_t need = 0;
  std::uint64_t bound = 0;

  bool refused() const { return why != Refusal::none; }
};

// The record of a refusal of the settings on a box, as the plan of the
// transform they choose gave it.
// bpp: the bytes per pixel the output takes in memory; need: the run's
// peak (output_memory).
RefusalRecord refusal_record(const TransformVals& vals, Box box, Refusal why, int bpp = kAssumedBpp,
                             std::uint64_t need = 0);
// The same for the projection chosen.
RefusalRecord refusal_record(Transform projection, const TransformVals& vals, Box box, Refusal why,
                             int bpp = kAssumedBpp, std::uint64_t need = 0, double roll = 0.0);

// A caller that was passed the settings as doubles quotes them as passed
// where they lie beyond single precision, which the settings hold as an
// infinity.  Other values, and values that do not round to the record's,
// are left as the record holds them.
void quote_passed(RefusalRecord& r, double viewangle, double inclination);

// Runs the plan of the transform that the settings choose on the box: the
// record of its refusal, or one with why == none when it would map.
RefusalRecord check_settings(const TransformVals& vals, Box box);
// The same for the projection chosen, the rendering and the roll.
RefusalRecord check_settings(Transform projection, const TransformVals& vals, Box box, Rendering rendering,
                             double roll);

// The message, translated in kTextDomain.
std::string refusal_message(const RefusalRecord& r);

// The steepest inclination, on the side of the sign of toward, at which
// the perspective correction accepts the box at the settings' view angle;
// empty when it refuses even a level camera.
std::optional<float> perspective_limit(const TransformVals& vals, Box box, float toward);

// The largest view angle at which the box has a focal distance; empty when
// none has.
std::optional<float> viewangle_limit(const TransformVals& vals, Box box);

// How a quoted value must read against a bound that its message names, so
// that it never looks valid: at_least reads >= bound, above reads > bound.
enum class Reads { any, at_least, at_most, above, below };

// The shortest decimal that reads back as the same single-precision value
// and reads as asked against bound; "NaN", "inf" or "-inf" where not finite;
// a finite value beyond single precision as the shortest decimal of the double.
std::string shown_value(double v, Reads reads = Reads::any, double bound = 0.0);

}  // namespace lentavo
