/*
 * Finds a photo's horizontal view angle from its metadata and puts the outcome into words.
 * read_exif_tags fills ExifTags through the caller's lookup, photo_viewangle adds a crop factor,
 * and exif_viewangle computes the angle in as many ways as the tags allow, picks one and records
 * those that disagree with it. If no way works, it leaves the angle unset and sets bits in a mask
 * of missing tags instead. The text functions turn that mask, the chosen way and the disagreements
 * into messages, translated when the host passes a function for it.
 */
#include "lentavo/exif.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "lentavo/numeric.hpp"

// Marks the messages a host may translate; the core itself does not.
#define N_(String) String

namespace lentavo {

namespace {

const char* tr(ExifTranslate translate, const char* s) { return translate != nullptr ? translate(s) : s; }

// The format with each %s replaced by the next argument.
std::string fill(const char* format, std::initializer_list<std::string> args) {
  // Arguments go in strictly from left to right, so a translated format must keep their order.
  // Inserted text is not scanned again, so a %s inside a camera name stays as it is; a %s without
  // an argument left vanishes.
  std::string out;
  auto next = args.begin();
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      if (next != args.end()) out += *next++;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

bool usable(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0.0; }

bool usable(const std::optional<ExifRational>& r) {
  return r && std::isfinite(r->num) && std::isfinite(r->den) && r->num > 0.0 && r->den > 0.0;
}

// Callers check usable() first, which rules out a zero denominator.
double value(const ExifRational& r) { return r.num / r.den; }

// Millimetres per FocalPlaneResolutionUnit.  The standard's default, when
// the tag is absent, is the inch; 1 ("no absolute unit") gives no length.
std::optional<double> unit_mm(const std::optional<int>& unit) {
  switch (unit.value_or(2)) {
    case 2:
      return 25.4;
    case 3:
      return 10.0;
    case 4:
      return 1.0;
    case 5:
      return 0.001;
    default:
      return std::nullopt;
  }
}

double full_angle(double extent, double focal) {
  return 2.0 * std::atan(extent / (2.0 * focal)) * 180.0 / kPi;
}

// The width an upright w x h photo covers on a landscape frame of extent
// sx x sy: the largest part of the frame with the photo's aspect, turned a
// quarter for a portrait photo.
double photo_extent(double sx, double sy, double w, double h) {
  // Only the ratio and orientation of w and h count, so a scaled photo gives the same result. On a
  // 36 x 24 frame a 4000 x 3000 photo is limited by height and covers 24 * 4/3 = 32 mm; turned to
  // 3000 x 4000 it covers 24 mm.
  const bool portrait = h > w;
  const double across = portrait ? std::min(sx, sy) : std::max(sx, sy);
  const double along = portrait ? std::max(sx, sy) : std::min(sx, sy);
  const double aspect = w / h;
  return aspect >= across / along ? across : along * aspect;
}

// The sensor's extent in mm from rationals written as Canon writes them,
// with the bounds exiftool checks them by (a reduced fraction, or a square
// sensor, does not say its size).
struct Extent {
  double x = 0.0, y = 0.0;
};
std::optional<Extent> rational_sensor(const ExifTags& t) {
  if (!usable(t.focal_plane_x_resolution) || !usable(t.focal_plane_y_resolution)) return std::nullopt;
  if (t.focal_plane_resolution_unit.value_or(2) != 2) return std::nullopt;
  const ExifRational x = *t.focal_plane_x_resolution, y = *t.focal_plane_y_resolution;
  const auto whole = [](double v) { return v == std::floor(v); };
  if (!whole(x.num) || !whole(y.num) || !whole(x.den) || !whole(y.den)) return std::nullopt;
  // In this form the numerator is the pixel count times 1000 and the denominator the sensor side
  // in thousandths of an inch. 3888000/877 thus means 3888 pixels over 0.877 inch, and 877 *
  // 0.0254 gives 22.28 mm.
  if (std::fmod(x.num, 1000.0) != 0.0 || std::fmod(y.num, 1000.0) != 0.0) return std::nullopt;
  if (x.num < 640000.0 || y.num < 480000.0 || x.num >= 1e7 || y.num >= 1e7) return std::nullopt;
  if (x.den < 61.0 || x.den >= 1500.0 || y.den < 61.0 || y.den >= 1000.0 || x.den == y.den) return std::nullopt;
  return Extent{x.den * 0.0254, y.den * 0.0254};
}

// Sensors of these sizes come in one aspect (long over short side).
std::optional<double> aspect_of_crop(double c) {
  // Factors between these bands give no answer, and exif_viewangle then falls back on the photo's
  // own aspect.
  if (c >= 1.0 && c < 1.9) return 1.5;
  if (c >= 1.9 && c <= 2.1) return 4.0 / 3.0;
  if (c >= 2.6 && c <= 2.8) return 1.5;
  return std::nullopt;
}

// Lower is more trusted. This order differs from the order of precision in which exif_viewangle
// collects its ways; its choice needs both.
int trust_rank(ExifSource s) {
  switch (s) {
    case ExifSource::sensor_rationals:
      return 0;
    case ExifSource::film_equivalent:
      return 1;
    case ExifSource::crop_factor:
      return 2;
    default:
      return 3;
  }
}

// A way's angle with the range its tags' rounding leaves: an integer
// FocalLengthIn35mmFilm is half a millimetre either way (Sony writes 42 for
// 28 mm on a sensor of crop factor 1.534).
struct Way {
  ExifWay way;
  double lo, hi;
};

bool apart(const Way& a, const Way& b) {
  // The gap is zero or negative when the ranges touch or overlap, so such ways agree. Otherwise it
  // is judged relative to the smaller angle. Swapping a and b changes nothing.
  const double gap = std::max(a.lo - b.hi, b.lo - a.hi);
  return gap > kExifWaysApart * std::min(a.way.degrees, b.way.degrees);
}

}  // namespace

const char* exif_tag_name(ExifTag tag) {
  switch (tag) {
    case kExifFocalLength:
      return "FocalLength";
    case kExifFocalPlaneXResolution:
      return "FocalPlaneXResolution";
    case kExifFocalPlaneResolutionUnit:
      return "FocalPlaneResolutionUnit";
    case kExifFocalLengthIn35mmFilm:
      return "FocalLengthIn35mmFilm";
    case kExifPixelDimensions:
      return "PixelXDimension/PixelYDimension";
    case kExifCropFactor:
      return N_("the camera's crop factor");
  }
  return "";
}

std::string exif_missing_text(unsigned missing, ExifTranslate translate) {
  std::string s;
  // Relies on kExifCropFactor being the highest bit: a flag above it would never be listed. It is
  // also the one name that is a phrase rather than a tag, hence the only one translated.
  for (unsigned bit = 1; bit <= kExifCropFactor; bit <<= 1) {
    if ((missing & bit) == 0) continue;
    if (!s.empty()) s += ", ";
    const char* name = exif_tag_name(static_cast<ExifTag>(bit));
    s += bit == kExifCropFactor ? tr(translate, name) : name;
  }
  return s;
}

bool exif_type_is_number(int tiff_type) {
  return tiff_type != 2 && tiff_type != 7 && tiff_type >= 1 && tiff_type <= 12;
}

std::optional<double> exif_sensor_aspect(const ExifTags& t, const std::optional<CropFactor>& crop) {
  if (const std::optional<Extent> sensor = rational_sensor(t))
    return std::max(sensor->x, sensor->y) / std::min(sensor->x, sensor->y);
  // A valid crop factor settles the matter even when its band is unknown; the ratio of the two
  // focal lengths is tried only without one. There, 42 mm over 28 mm is a factor of 1.5 and so an
  // aspect of 1.5.
  if (crop && std::isfinite(crop->factor) && crop->factor > 0.0) return aspect_of_crop(crop->factor);
  if (usable(t.focal_length) && usable(t.focal_length_35mm))
    return aspect_of_crop(*t.focal_length_35mm / *t.focal_length);
  return std::nullopt;
}

ExifViewAngle exif_viewangle(const ExifTags& t, const std::optional<CropFactor>& crop_given) {
  ExifViewAngle out;
  const std::optional<CropFactor> crop =
      crop_given && std::isfinite(crop_given->factor) && crop_given->factor > 0.0 ? crop_given : std::nullopt;
  const bool dims = t.width && t.height && *t.width > 0 && *t.height > 0;
  const bool focal = usable(t.focal_length);
  // Each way needs the photo's shape, so without it no other missing tag is worth reporting.
  if (!dims) {
    out.missing = kExifPixelDimensions;
    return out;
  }
  const double w = *t.width, h = *t.height;
  std::vector<Way> ways;  // in order of precision
  // The range starts out as a single point; only the film equivalent widens it below.
  const auto add = [&](ExifSource source, double degrees) { ways.push_back({{source, degrees}, degrees, degrees}); };

  const std::optional<Extent> sensor = rational_sensor(t);
  if (focal && sensor)
    add(ExifSource::sensor_rationals, full_angle(photo_extent(sensor->x, sensor->y, w, h), *t.focal_length));

  unsigned plane_lacks = 0;
  const std::optional<double> mm = unit_mm(t.focal_plane_resolution_unit);
  const bool pixels =
      t.pixel_x_dimension && t.pixel_y_dimension && *t.pixel_x_dimension > 0 && *t.pixel_y_dimension > 0;
  // Without the X resolution the unit and pixel counts are of no use, so they are not reported as
  // lacking. An absent unit counts as inches, so only an unsupported one leaves mm empty.
  if (!usable(t.focal_plane_x_resolution)) {
    plane_lacks = kExifFocalPlaneXResolution;
  } else {
    if (!mm) plane_lacks |= kExifFocalPlaneResolutionUnit;
    if (!pixels) plane_lacks |= kExifPixelDimensions;
  }
  if (focal && plane_lacks == 0) {
    const double xres = value(*t.focal_plane_x_resolution);
    // Without a Y resolution the pixels are taken as square.
    const double yres = usable(t.focal_plane_y_resolution) ? value(*t.focal_plane_y_resolution) : xres;
    // The resolution is written along the sensor's long side.
    const double long_px = std::max(*t.pixel_x_dimension, *t.pixel_y_dimension);
    const double short_px = std::min(*t.pixel_x_dimension, *t.pixel_y_dimension);
    // Pixels divided by pixels per unit, times millimetres per unit: 3888 pixels at 4433.3 per
    // inch are 22.28 mm. The counts are those recorded in the tags, as the resolution refers to
    // them; w and h only supply the photo's shape.
    const double ex = long_px / xres * *mm, ey = short_px / yres * *mm;
    add(ExifSource::focal_plane, full_angle(photo_extent(ex, ey, w, h), *t.focal_length));
  }

  // The sensor's aspect for the ways that know only its diagonal.
  const std::optional<double> aspect = exif_sensor_aspect(t, crop);
  const double a = aspect.value_or(std::max(w, h) / std::min(w, h));
  const auto diagonal_extent = [&](double diagonal) {
    // Splits a diagonal into sides k * a and k, since their hypotenuse is k * hypot(a, 1). A
    // diagonal of 43.27 mm with a = 1.5 gives k = 24, a frame of 36 x 24 mm.
    const double k = diagonal / std::hypot(a, 1.0);
    return photo_extent(k * a, k, w, h);
  };
  if (focal && crop)
    add(ExifSource::crop_factor, full_angle(diagonal_extent(kFilmDiagonalMm / crop->factor), *t.focal_length));
  // The one way that works without FocalLength.
  if (usable(t.focal_length_35mm)) {
    const double f35 = *t.focal_length_35mm, extent = diagonal_extent(kFilmDiagonalMm);
    add(ExifSource::film_equivalent, full_angle(extent, f35));
    // A longer focal length means a narrower angle, so adding half a millimetre gives the lower
    // bound. A value of 50 on a 36 mm extent reads as 39.6 degrees with a range of about 39.2 to
    // 40.0. These lines must follow add, as they change the entry it just appended.
    ways.back().lo = full_angle(extent, f35 + 0.5);
    ways.back().hi = f35 > 0.5 ? full_angle(extent, f35 - 0.5) : 180.0;
  }

  if (ways.empty()) {
    if (!focal) out.missing |= kExifFocalLength;
    out.missing |= plane_lacks;
    if (!usable(t.focal_length_35mm)) out.missing |= kExifFocalLengthIn35mmFilm;
    // A crop factor is asked for only when FocalLength is there, because it gives no angle by
    // itself.
    if (focal && !crop) out.missing |= kExifCropFactor;
    return out;
  }
  // The most trusted way serves as the yardstick, not necessarily as the result.
  const Way anchor = *std::min_element(ways.begin(), ways.end(), [](const Way& x, const Way& y) {
    return trust_rank(x.way.source) < trust_rank(y.way.source);
  });
  // Takes the most precise way that agrees with the anchor: if the film equivalent spans 39.2 to
  // 40.0 degrees, a focal plane angle of 39.5 is used instead of its 39.6, but one far outside is
  // passed over. The search cannot fail, since the anchor is in the list and is not apart from
  // itself.
  const Way used = *std::find_if(ways.begin(), ways.end(), [&](const Way& way) { return !apart(way, anchor); });
  out.degrees = used.way.degrees;
  out.source = used.way.source;
  out.crop = crop;
  // Compared with the way used, not with the anchor, so the anchor itself never shows up here.
  for (const Way& way : ways)
    if (apart(way, used)) out.disagreeing.push_back(way.way);
  return out;
}

ExifViewAngle photo_viewangle(const ExifTags& tags, std::optional<double> given_crop_factor) {
  // A given factor takes the place of the lookup by make and model, even if exif_viewangle then
  // drops it for not being positive and finite. Its empty camera name is what makes exif_way_text
  // call it given rather than found in the database.
  std::optional<CropFactor> crop;
  if (given_crop_factor)
    crop = CropFactor{*given_crop_factor, ""};
  else
    crop = camera_crop_factor(tags.make, tags.model);
  return exif_viewangle(tags, crop);
}

std::string exif_way_text(ExifSource source, const std::optional<CropFactor>& crop, ExifTranslate translate) {
  switch (source) {
    case ExifSource::none:
      return "";
    case ExifSource::sensor_rationals:
      return tr(translate, N_("FocalLength and the sensor size in FocalPlaneXResolution/FocalPlaneYResolution"));
    case ExifSource::focal_plane:
      return tr(translate, N_("FocalLength and FocalPlaneXResolution"));
    case ExifSource::film_equivalent:
      return "FocalLengthIn35mmFilm";
    case ExifSource::crop_factor: {
      char factor[32];
      std::snprintf(factor, sizeof factor, "%g", crop ? crop->factor : 0.0);
      if (!crop || crop->camera.empty())
        return fill(tr(translate, N_("FocalLength and the crop factor %s given")), {factor});
      return fill(tr(translate, N_("FocalLength and the crop factor %s of %s in lensfun's database")),
                  {factor, crop->camera});
    }
  }
  return "";
}

std::string exif_way_text(const ExifViewAngle& angle, ExifTranslate translate) {
  return exif_way_text(angle.source, angle.crop, translate);
}

std::string exif_disagreement_text(const ExifViewAngle& angle, ExifTranslate translate) {
  std::string s;
  for (const ExifWay& way : angle.disagreeing) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.2f", way.degrees);
    if (!s.empty()) s += "; ";
    // One tag gives, two tags give.
    const char* format = way.source == ExifSource::film_equivalent ? N_("%s gives %s") : N_("%s give %s");
    s += fill(tr(translate, format), {exif_way_text(way.source, angle.crop, translate), buf});
  }
  return s;
}

namespace {

bool one_of(const std::string& type, std::initializer_list<const char*> types) {
  // A lookup that reports no type is let through, leaving the decision to the parser.
  if (type.empty()) return true;
  for (const char* t : types)
    if (type == t) return true;
  return false;
}

// The first component of a value: "3888000/877", "2", "8.8".
std::optional<ExifRational> parse_rational(const std::string& text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return std::nullopt;
  std::size_t end = text.find(' ', start);
  if (end == std::string::npos) end = text.size();
  const std::string word = text.substr(start, end - start);
  const std::size_t slash = word.find('/');
  const auto number = [](const std::string& s) -> std::optional<double> {
    double v = 0.0;
    // from_chars ignores the locale, so the decimal point is read alike everywhere. The pointer
    // check refuses trailing characters, such as the unit in "50mm".
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  if (slash == std::string::npos) {
    const std::optional<double> v = number(word);
    if (!v) return std::nullopt;
    return ExifRational{*v, 1.0};
  }
  const std::optional<double> n = number(word.substr(0, slash)), d = number(word.substr(slash + 1));
  if (!n || !d || *d == 0.0) return std::nullopt;
  // The fraction is not reduced, because rational_sensor reads the sensor's size out of the
  // numerator and denominator themselves.
  return ExifRational{*n, *d};
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  const std::size_t start = s.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : s.substr(start);
}

}  // namespace

ExifTags read_exif_tags(const ExifTagLookup& lookup, int width, int height) {
  // The first key whose value has the type and reads as the kind wanted.
  const auto find = [&](std::initializer_list<const char*> keys, std::initializer_list<const char*> types,
                        const auto& parse) -> decltype(parse(std::string())) {
    // A value of the wrong type or one the parser refuses does not end the search; the next key
    // gets its turn. XMP values skip the type check, so the parser alone judges them.
    for (const char* key : keys) {
      const std::optional<ExifTagValue> v = lookup(key);
      if (!v) continue;
      const bool xmp = std::string(key).rfind("Xmp.", 0) == 0;
      if (!xmp && !one_of(v->type, types)) continue;
      if (auto parsed = parse(v->text)) return parsed;
    }
    return std::nullopt;
  };
  const std::initializer_list<const char*> rationals = {"Rational", "SRational", "XmpText"};
  const std::initializer_list<const char*> integers = {"Short", "Long", "SShort", "SLong", "Byte", "XmpText"};
  const auto rational = [&](std::initializer_list<const char*> keys) {
    return find(keys, rationals, [](const std::string& s) -> std::optional<ExifRational> {
      const std::optional<ExifRational> r = parse_rational(s);
      // A zero or negative value counts as absent, which lets a later key supply a better one.
      if (!usable(r)) return std::nullopt;
      return r;
    });
  };
  const auto real = [&](std::initializer_list<const char*> keys) -> std::optional<double> {
    const std::optional<ExifRational> r = rational(keys);
    if (!r) return std::nullopt;
    return value(*r);
  };
  const auto integer = [&](std::initializer_list<const char*> keys) {
    return find(keys, integers, [](const std::string& s) -> std::optional<int> {
      const std::optional<ExifRational> r = parse_rational(s);
      // Accepts "2" and "2/1" but not "4/2", as the denominator must be 1. The limit of 1e9 keeps
      // the cast within the range of a 32-bit int.
      if (!r || r->den != 1.0 || r->num != std::floor(r->num) || std::fabs(r->num) > 1e9) return std::nullopt;
      return static_cast<int>(r->num);
    });
  };
  const auto text = [&](std::initializer_list<const char*> keys) {
    return find(keys, {"Ascii", "XmpText"},
                [](const std::string& s) -> std::optional<std::string> {
                  std::string v = trimmed(s);
                  if (v.empty()) return std::nullopt;
                  return v;
                })
        .value_or("");
  };

  ExifTags t;
  // The size comes from the caller and not from the tags, so it may differ from the recorded pixel
  // dimensions, which are kept separately below.
  t.width = width;
  t.height = height;
  t.focal_length = real({"Exif.Photo.FocalLength", "Xmp.exif.FocalLength"});
  // Most cameras write the focal plane tags in the Exif IFD; TIFF/EP
  // writers put them in the image's own IFD.
  t.focal_plane_x_resolution = rational(
      {"Exif.Photo.FocalPlaneXResolution", "Exif.Image.FocalPlaneXResolution", "Xmp.exif.FocalPlaneXResolution"});
  t.focal_plane_y_resolution = rational(
      {"Exif.Photo.FocalPlaneYResolution", "Exif.Image.FocalPlaneYResolution", "Xmp.exif.FocalPlaneYResolution"});
  t.focal_plane_resolution_unit = integer({"Exif.Photo.FocalPlaneResolutionUnit",
                                           "Exif.Image.FocalPlaneResolutionUnit", "Xmp.exif.FocalPlaneResolutionUnit"});
  // Zero is Exif's way of saying unknown, so it leaves the field unset. It still parses as an
  // integer, though, and so ends the search before the XMP key.
  if (const std::optional<int> f35 = integer({"Exif.Photo.FocalLengthIn35mmFilm", "Xmp.exif.FocalLengthIn35mmFilm"});
      f35 && *f35 > 0)
    t.focal_length_35mm = *f35;
  t.pixel_x_dimension = integer({"Exif.Photo.PixelXDimension", "Xmp.exif.PixelXDimension"});
  t.pixel_y_dimension = integer({"Exif.Photo.PixelYDimension", "Xmp.exif.PixelYDimension"});
  t.make = text({"Exif.Image.Make", "Xmp.tiff.Make"});
  t.model = text({"Exif.Image.Model", "Xmp.tiff.Model"});
  t.lens_model = text({"Exif.Photo.LensModel", "Exif.Canon.LensModel", "Xmp.exifEX.LensModel", "Xmp.aux.Lens"});
  return t;
}

}  // namespace lentavo
