/*
 * Turns settings that cannot be mapped into a sentence for the user. A planner names the cause,
 * refusal_record gathers the numbers behind it (sizes, the memory bound, the largest angle that
 * would still work), and refusal_message words that record without planning again. Angle limits do
 * not come from a formula: the planning code itself is asked repeatedly until the last accepted
 * float is found, so they agree with what it accepts. Angles are then printed so that the quoted
 * value and the quoted bound do not contradict each other.
 */
#include "lentavo/refusal.hpp"

#include <libintl.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <vector>

#include "lentavo/keystone.hpp"
#include "lentavo/transform.hpp"

// Names the text domain in the call, because plain gettext would search whichever domain the host
// program has made current.
#define _(String) dgettext(kTextDomain, String)

namespace lentavo {

namespace {

Refusal plan_refusal(const TransformVals& vals, Box box) {
  Refusal why = Refusal::none;
  plan_transform(vals, box, &why);
  return why;
}

// Non-negative floats order like their bit patterns: bisection over the
// patterns finds the exact last float of a run of accepted values.
float last_accepted(float ok, float refused, const std::function<bool(float)>& accepts) {
  // ok must be accepted and refused must not be, both non-negative with ok the smaller, and the
  // answer may change only once between them; neither end is tested here. lo stays accepted and hi
  // refused throughout, so once they are neighbouring patterns lo is the result. From 0 to 90
  // there are 1119092736 patterns, so at most 31 calls settle it.
  std::uint32_t lo = 0, hi = 0;
  std::memcpy(&lo, &ok, sizeof lo);
  std::memcpy(&hi, &refused, sizeof hi);
  while (hi - lo > 1) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    float m = 0.0f;
    std::memcpy(&m, &mid, sizeof m);
    if (accepts(m))
      lo = mid;
    else
      hi = mid;
  }
  float out = 0.0f;
  std::memcpy(&out, &lo, sizeof out);
  return out;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

// Tests the number as printed, not as held: rounding may put the text on the other side of a
// bound.
bool reads_as(double p, Reads reads, double bound) {
  switch (reads) {
    case Reads::any:
      return true;
    case Reads::at_least:
      return p >= bound;
    case Reads::at_most:
      return p <= bound;
    case Reads::above:
      return p > bound;
    case Reads::below:
      return p < bound;
  }
  return true;
}

// A bound rounded toward zero, so that every value up to it is valid, to
// the fewest decimals (at least min_decimals) that keep it within 1 % of
// the exact bound.
std::string shown_bound(double v, int min_decimals, double* shown) {
  // For 0.01234 and two decimals, 0.01 is below 99 % of the bound (0.0122166), and so is 0.012;
  // four decimals give 0.0123, which passes.
  int d = min_decimals;
  double r = 0.0;
  for (;; ++d) {
    const double scale = std::pow(10.0, d);
    r = std::trunc(v * scale) / scale;
    if (std::fabs(r) >= std::fabs(v) * 0.99 || d >= 6) break;
  }
  std::string s = fixed(r, d);
  // "47.0" reads as 47.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // Hands back the truncated number, so that a caller compares the refused value with the bound
  // the user reads rather than the exact one.
  if (shown) *shown = r;
  return s;
}

std::string shown_pixels(double v) {
  if (!std::isfinite(v)) return shown_value(v);
  return fixed(std::trunc(v), 0);
}

// Gigabytes to one decimal, rounded up (need) or down (allowance), so that
// a need just over the allowance never reads as equal or below it.
std::string shown_gb(double bytes, bool up) {
  // 1e8 bytes are a tenth of a gigabyte: a need of 4010000000 bytes is 40.1 tenths and prints as
  // 4.1, while an allowance of 4000000000 prints as 4.0.
  const double tenths = bytes / 1e8;
  return fixed((up ? std::ceil(tenths) : std::floor(tenths)) / 10.0, 1);
}

// A number as the reader's locale writes it: the host's fields write
// "180,0" under a German locale, so its messages do too.
std::string localized(std::string number) {
  const char* point = std::localeconv()->decimal_point;
  if (point == nullptr || std::strcmp(point, ".") == 0) return number;
  std::string out;
  for (const char c : number) {
    if (c == '.')
      out += point;
    else
      out += c;
  }
  return out;
}

// Fills "%s" in order, or "%N$s" by position, as translations may reorder;
// every argument is a number.
std::string fill(const char* format, std::initializer_list<std::string> args) {
  std::vector<std::string> a;
  for (const std::string& arg : args) a.push_back(localized(arg));
  std::string out;
  std::size_t next = 0;
  // The tests below run left to right and stop at the terminating zero, so a lone % at the end
  // reads no further and is copied as it is.
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      if (next < a.size()) out += a[next];
      ++next;
      ++p;
    } else if (p[0] == '%' && p[1] >= '1' && p[1] <= '9' && p[2] == '$' && p[3] == 's') {
      // "%2$s" picks index 1. Positions do not advance next, and one past the arguments prints
      // nothing.
      const std::size_t i = static_cast<std::size_t>(p[1] - '1');
      if (i < a.size()) out += a[i];
      p += 3;
    } else if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

void record_sizes(RefusalRecord& r, const TransformVals& vals, Box box) {
  // Needs r.transform and r.roll filled in beforehand. Without a frame there are no sizes, and the
  // record keeps what it had.
  const std::optional<OutputSizes> s = output_sizes(r.transform, vals, box, r.roll);
  if (!s) return;
  r.width = s->width;
  r.height = s->height;
}

std::string viewangle_message(const RefusalRecord& r) {
  const double v = r.viewangle;
  // As a double, 0.0001f is slightly below 0.0001, so it takes the first branch; four decimals
  // read back as the same float and satisfy at_most, which gives "got 0.0001". NaN fails the
  // comparison, but shown_value returns it before looking at the bound.
  const std::string got = v < 0.0001 ? shown_value(v, Reads::at_most, 0.0001)
                                     : shown_value(v, Reads::at_least, 179.99);
  return fill(_("The view angle must be greater than %s and less than %s degrees (got %s)"), {"0.0001", "179.99", got});
}

std::string inclination_message(const RefusalRecord& r) {
  const double v = r.inclination;
  if (r.transform == Transform::sphere) {
    // The sphere takes exactly -90 and 90, so a refused value must read as beyond them. The other
    // projections refuse the ends as well, so there a value may read as the end itself.
    const std::string got = v < 0.0 ? shown_value(v, Reads::below, -90.0) : shown_value(v, Reads::above, 90.0);
    return fill(_("The inclination must be from -90 to 90 degrees (got %s)"), {got});
  }
  const std::string got =
      v < 0.0 ? shown_value(v, Reads::at_most, -90.0) : shown_value(v, Reads::at_least, 90.0);
  return fill(_("The inclination must be greater than -90 and less than 90 degrees (got %s)"), {got});
}

std::string focal_message(const RefusalRecord& r) {
  // A NaN limit means that the search found no view angle that works, so there is none to suggest.
  if (std::isnan(r.limit))
    return fill(_("The selection is too narrow for a view angle of %s degrees."), {shown_value(r.viewangle)});
  double bound = 0.0;
  const std::string limit = shown_bound(r.limit, 2, &bound);
  return fill(_("The selection is too narrow for this view angle, which must be at most %s degrees (got %s)"),
              {limit, shown_value(r.viewangle, Reads::above, bound)});
}

std::string perspective_message(const RefusalRecord& r) {
  const std::string va = shown_value(r.viewangle);
  const double v = r.inclination;
  // When the inclination is within the limit, quoting that limit would contradict the refusal, so
  // this sentence names no bound.
  if (std::isnan(r.limit) || std::fabs(v) <= std::fabs(r.limit))
    return fill(_("At a view angle of %s degrees the perspective correction cannot straighten an "
                  "inclination of %s degrees."),
                {va, shown_value(v)});
  double bound = 0.0;
  // Truncation goes toward zero for negative limits too: -47.38 becomes -47.3, which is still
  // within the limit.
  const std::string limit = shown_bound(r.limit, 1, &bound);
  if (v < 0.0)
    return fill(_("At a view angle of %s degrees the perspective correction can straighten inclinations "
                  "down to %s degrees (got %s)"),
                {va, limit, shown_value(v, Reads::below, bound)});
  return fill(_("At a view angle of %s degrees the perspective correction can straighten inclinations up to "
                "%s degrees (got %s)"),
              {va, limit, shown_value(v, Reads::above, bound)});
}

std::string empty_message(const RefusalRecord& r) {
  const bool narrow = !(r.width >= 1.0);
  if (r.transform == Transform::cone && narrow && !std::isnan(r.limit)) {
    double bound = 0.0;
    const std::string limit = shown_bound(r.limit, 2, &bound);
    return fill(_("The view angle is too wide for a cone: at an inclination of %s degrees it must be at most %s "
                  "degrees (got %s)"),
                {shown_value(r.inclination), limit, shown_value(r.viewangle, Reads::above, bound)});
  }
  if (r.transform == Transform::cone) {
    const std::string incl = shown_value(r.inclination);
    return narrow ? fill(_("At an inclination of %s degrees the cone would be narrower than one pixel."), {incl})
                  : fill(_("At an inclination of %s degrees the cone would be lower than one pixel."), {incl});
  }
  return narrow ? std::string(_("The selection is too small: the result would be narrower than one pixel."))
                : std::string(_("The selection is too small: the result would be lower than one pixel."));
}

std::string memory_message(const RefusalRecord& r) {
  // Computed in double, since a refused size can exceed what an int holds. A need of 0 means that
  // none was given, and the bytes of the output alone are quoted: 50000 × 40000 pixels at 4 bytes
  // make 8 GB.
  const double output = std::trunc(r.width) * std::trunc(r.height) * r.bpp;
  const double bytes = r.need > 0 ? static_cast<double>(r.need) : output;
  const std::string w = shown_pixels(r.width), h = shown_pixels(r.height);
  const std::string need = shown_gb(bytes, true), allowed = shown_gb(static_cast<double>(r.bound), false);
  const std::string bpp = std::to_string(r.bpp);
  return fill(_("The result would be %s × %s pixels, more than this computer can hold: mapping it needs %s GB "
                "at %s bytes a pixel, and a run may take at most %s GB, a quarter of the memory."),
              {w, h, need, bpp, allowed});
}

}  // namespace

// Finds the fewest decimals that read back as the same float and lie on the side of the bound that
// reads asks for. The float nearest 0.1 is about 0.10000000149 as a double; one decimal gives
// "0.1", which converts to the same float and is returned if the bound allows it.
std::string shown_value(double v, Reads reads, double bound) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0.0 ? "inf" : "-inf";
  if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
    // Passed as a double beyond single precision: quoted as passed, not as
    // the infinity it would be held as.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
  }
  const float held = static_cast<float>(v);
  // Below 1e9 the text needs at most a sign, ten digits, a point and 20 decimals, which fits the
  // buffer in fixed.
  if (std::fabs(v) < 1e9) {
    for (int d = 0; d <= 20; ++d) {
      const std::string s = fixed(v, d);
      double p = 0.0;
      std::from_chars(s.data(), s.data() + s.size(), p);
      if (static_cast<float>(p) == held && reads_as(p, reads, bound)) return s;
    }
  }
  char buf[64];
  // Serves values from 1e9 up and those too tiny for 20 decimals, such as 1e-30; the float's
  // shortest form may use an exponent.
  const auto res = std::to_chars(buf, buf + sizeof buf, held);
  return std::string(buf, res.ptr);
}

std::optional<float> perspective_limit(const TransformVals& vals, Box box, float toward) {
  TransformVals v = vals;
  v.perspective = 1;
  // The bisection needs non-negative floats, so it runs on the magnitude, and the sign is put back
  // for each trial and for the result.
  const float sign = toward < 0.0f ? -1.0f : 1.0f;
  const auto accepts = [&](float m) {
    v.inclination = sign * m;
    return plan_perspective(v, box, nullptr).has_value();
  };
  // If not even a level camera can be corrected, there is no limit to give. The upper end, 90, is
  // taken as refused without a test.
  if (!accepts(0.0f)) return std::nullopt;
  return sign * last_accepted(0.0f, 90.0f, accepts);
}

std::optional<float> viewangle_limit(const TransformVals& vals, Box box) {
  TransformVals v = vals;
  const auto accepts = [&](float va) {
    v.viewangle = va;
    return !viewangle_refused(v) && make_frame(v, box).has_value();
  };
  // 0.0001f and 179.99f themselves lie just outside the view angle's range.
  const float lo = std::nextafter(0.0001f, 1.0f), hi = 179.99f;
  if (!accepts(lo)) return std::nullopt;
  return last_accepted(lo, hi, accepts);
}

namespace {

bool cone_has_width(const TransformVals& vals, Box box) {
  const std::optional<Frame> fr = make_frame(vals, box);
  if (!fr || viewangle_refused(vals)) return false;
  const ConeGeometry g = cone_geometry(*fr, vals.inclination);
  return g.half + g.half >= 1.0;
}

// Where a cone is narrower than a pixel even at the slightest inclination a
// cone has, the view angle is the cause: the largest at which this cone
// has a column.  Empty where the inclination is the cause.
std::optional<float> cone_viewangle_limit(const TransformVals& vals, Box box) {
  TransformVals level = vals;
  level.inclination = std::copysign(std::nextafter(0.0001f, 1.0f), vals.inclination);
  // If the cone is wide enough when nearly level, the given inclination is what narrows it, and no
  // view angle is named.
  if (cone_has_width(level, box)) return std::nullopt;
  TransformVals v = vals;
  const auto accepts = [&](float va) {
    v.viewangle = va;
    return cone_has_width(v, box);
  };
  const float lo = std::nextafter(0.0001f, 1.0f);
  // last_accepted relies on both ends: the lowest angle must give a column and the passed one must
  // not.
  if (!accepts(lo) || accepts(vals.viewangle)) return std::nullopt;
  return last_accepted(lo, vals.viewangle, accepts);
}

}  // namespace

RefusalRecord refusal_record(const TransformVals& vals, Box box, Refusal why, int bpp, std::uint64_t need) {
  return refusal_record(choose_transform(vals), vals, box, why, bpp, need);
}

RefusalRecord refusal_record(Transform projection, const TransformVals& vals, Box box, Refusal why, int bpp,
                             std::uint64_t need, double roll) {
  RefusalRecord r;
  // roll and transform have to be in place before record_sizes reads them.
  r.roll = roll;
  r.why = why;
  r.bpp = bpp;
  if (why == Refusal::output_memory) r.need = need;
  r.transform = projection;
  r.viewangle = vals.viewangle;
  r.inclination = vals.inclination;
  switch (why) {
    case Refusal::focal_distance:
      // limit is left as it was when the search finds nothing; the messages test it for NaN.
      if (const std::optional<float> l = viewangle_limit(vals, box)) r.limit = *l;
      break;
    case Refusal::perspective_depth:
    case Refusal::perspective_width:
    case Refusal::perspective_extent:
      if (const std::optional<float> l = perspective_limit(vals, box, vals.inclination)) r.limit = *l;
      break;
    case Refusal::output_too_large:
    case Refusal::output_empty:
    case Refusal::output_memory:
      r.bound = memory_bound();
      record_sizes(r, vals, box);
      if (why == Refusal::output_empty && r.transform == Transform::cone && !(r.width >= 1.0))
        if (const std::optional<float> l = cone_viewangle_limit(vals, box)) r.limit = *l;
      // Refused for the whole run: the plan was made, and its size is the result's.
      if (why == Refusal::output_memory && need > 0)
        if (const std::optional<TransformPlan> p = plan_transform(projection, vals, box, nullptr, Rendering::classic)) {
          r.width = p->width;
          r.height = p->height;
        }
      break;
    default:
      break;
  }
  return r;
}

namespace {

// Only a finite double that became an infinity is quoted otherwise: every
// other value reads as the float the settings hold.
void quote_one(double passed, double* held) {
  if (std::isfinite(passed) && !std::isfinite(static_cast<float>(passed)) &&
      static_cast<float>(passed) == static_cast<float>(*held))
    *held = passed;
}

}  // namespace

// Call this after the record is built and before refusal_message, which prints the two fields as
// they stand.
void quote_passed(RefusalRecord& r, double viewangle, double inclination) {
  quote_one(viewangle, &r.viewangle);
  quote_one(inclination, &r.inclination);
}

RefusalRecord check_settings(const TransformVals& vals, Box box) {
  return refusal_record(vals, box, plan_refusal(vals, box));
}

RefusalRecord check_settings(Transform projection, const TransformVals& vals, Box box, Rendering rendering,
                             double roll) {
  Refusal why = Refusal::none;
  plan_transform(projection, vals, box, &why, rendering, roll);
  // No need is known here, so it is 0, and a memory refusal is priced from the output sizes at
  // kAssumedBpp bytes a pixel.
  return refusal_record(projection, vals, box, why, kAssumedBpp, 0, roll);
}

std::string refusal_message(const RefusalRecord& r) {
  switch (r.why) {
    case Refusal::none:
      return "";
    case Refusal::selection_empty:
      return _("The selection does not overlap the layer.");
    case Refusal::viewangle_range:
      return viewangle_message(r);
    case Refusal::focal_distance:
      return focal_message(r);
    case Refusal::inclination_not_finite:
    case Refusal::inclination_range:
      return inclination_message(r);
    case Refusal::perspective_depth:
    case Refusal::perspective_width:
    case Refusal::perspective_extent:
      return perspective_message(r);
    case Refusal::output_too_large:
      return fill(_("The result would be %s × %s pixels, more than a GIMP image can hold (at most %s pixels a "
                    "side)."),
                  {shown_pixels(r.width), shown_pixels(r.height), std::to_string(kMaxImageSide)});
    case Refusal::output_empty:
      return empty_message(r);
    case Refusal::output_memory:
      return memory_message(r);
    case Refusal::roll_not_finite:
      return fill(_("The roll must be a number of degrees (got %s)."), {shown_value(r.roll)});
    case Refusal::cylinder_pole:
      return fill(r.inclination > 0.0
                      ? _("At an inclination of %s degrees the photo takes in the zenith, which lies endlessly far up "
                          "the cylinder: map it onto the sphere.")
                      : _("At an inclination of %s degrees the photo takes in the nadir, which lies endlessly far "
                          "down the cylinder: map it onto the sphere."),
                  {shown_value(r.inclination)});
    case Refusal::inclination_classic:
      return fill(_("The classic rendering maps only a level camera onto the cylinder: for an inclination of %s "
                    "degrees choose the precise rendering, or the cone."),
                  {shown_value(r.inclination)});
    case Refusal::roll_classic:
      return fill(_("The classic rendering does not turn the picture: for a roll of %s degrees choose the precise "
                    "rendering, or set the roll to 0."),
                  {shown_value(r.roll)});
  }
  return "";
}

}  // namespace lentavo
