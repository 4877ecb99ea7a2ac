// Tag sets from real cameras and the reference view angle, worked out
// independently of the core; the tool's tests check the reference's frame
// against exiftool itself.
#pragma once

#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "lentavo/exif.hpp"

namespace lentavo::exif_cases {

using Tags = std::map<std::string, std::string>;

constexpr double kPiHere = 3.14159265358979323846;

// Reads a plain number or a rational: "682/32" gives 21.3125. A missing tag gives 0.0, which
// callers use as their sign for "absent" by testing for > 0. Text that is not a number makes
// std::stod throw, and a zero denominator divides as floating point, so it gives no exception.
inline double number(const Tags& t, const char* key) {
  const auto it = t.find(key);
  if (it == t.end()) return 0.0;
  const std::string& s = it->second;
  const std::size_t slash = s.find('/');
  if (slash == std::string::npos) return std::stod(s);
  return std::stod(s.substr(0, slash)) / std::stod(s.substr(slash + 1));
}

// Takes the part after the slash unreduced, 877 from "3888000/877", because the number as written
// carries the sensor size and the quotient would lose it. A missing tag throws from at(). Without
// a slash, npos + 1 wraps to 0 and the whole text is read.
inline double denominator(const Tags& t, const char* key) {
  const std::string& s = t.at(key);
  return std::stod(s.substr(s.find('/') + 1));
}

// The reference, worked out the way exiftool derives a camera's scale
// factor (CalcScaleFactor35efl: FocalLengthIn35mmFilm over FocalLength;
// else Canon's sensor size in the denominators; else the focal plane over
// ExifImageWidth x ExifImageHeight), turned into the width the upright
// photo covers of the camera's frame: a frame of aspect `aspect` (long over
// short) with that diagonal, of which the photo is the largest part with its
// own aspect.  The crop factor, where the case gives one, stands for the
// scale factor.
struct Reference {
  Tags tags;          // the camera's own tags, before any resizing
  // Used only where the frame comes from a scale factor. A case whose tags lead there must set it,
  // since an aspect of 0 would give a frame of length 0.
  double aspect = 0;  // the sensor's, long over short; 0: from the tags
  // Above 0 it overrides the ratio of the two focal lengths.
  double crop = 0;    // the camera's crop factor, when the case gives it
};

// Sides are ordered by length, not by how the photo was held; reference_angle does the turning.
struct ReferenceFrame {
  double longer, shorter;  // the camera's frame, mm
  double focal;            // mm
};

// Tries three ways in a fixed order, and the first that applies decides alone: sensor size in the
// denominators, then a scale factor, then the focal plane resolution. Exif tags go before their
// XMP twins. Tags that suit an earlier way hide a later one, so a case meant to be judged by its
// focal plane must leave out the 35 mm equivalent and the crop factor.
inline ReferenceFrame reference_frame(const Reference& r) {
  const Tags& t = r.tags;
  const double f = number(t, "Exif.Photo.FocalLength") > 0 ? number(t, "Exif.Photo.FocalLength")
                                                            : number(t, "Xmp.exif.FocalLength");
  const double f35 = number(t, "Exif.Photo.FocalLengthIn35mmFilm") > 0 ? number(t, "Exif.Photo.FocalLengthIn35mmFilm")
                                                                        : number(t, "Xmp.exif.FocalLengthIn35mmFilm");
  double frame_long = 0, frame_short = 0;  // the sensor, mm
  double focal = f;
  // The bound on the denominator separates sensor sizes from ordinary rationals: 877 passes, while
  // the 32768 of the EOS 70D would mean a sensor 832 mm wide and is turned away. Only the Y tag is
  // checked for presence before the X one is read, so tags with Y but without X would throw.
  const bool canon = t.count("Exif.Image.Make") && t.at("Exif.Image.Make") == "Canon" &&
                     t.count("Exif.Photo.FocalPlaneYResolution") &&
                     denominator(t, "Exif.Photo.FocalPlaneXResolution") < 1500;
  if (canon) {
    // The denominators are thousandths of an inch: 877 * 0.0254 = 22.28 mm, and 582 gives 14.78
    // mm.
    frame_long = denominator(t, "Exif.Photo.FocalPlaneXResolution") * 0.0254;
    frame_short = denominator(t, "Exif.Photo.FocalPlaneYResolution") * 0.0254;
  } else if (r.crop > 0 || (f > 0 && f35 > 0) || (f35 > 0 && !t.count("Exif.Photo.FocalPlaneXResolution"))) {
    // 27 over 18 gives a scale of 1.5, a diagonal of 28.84 mm and, at aspect 1.5, a frame of 24 x
    // 16 mm. With only the equivalent known the scale is 1 and the equivalent becomes the focal
    // length, so frame and focal length both belong to 35 mm film and the angle still comes out
    // right.
    const double scale = r.crop > 0 ? r.crop : f > 0 ? f35 / f : 1.0;
    if (f <= 0) focal = f35;
    const double a = r.aspect;
    // The constant is the diagonal of a 36 x 24 mm frame, the square root of 1872. The next two
    // lines split the diagonal so that the sides have the ratio a and their squares add up to its
    // square.
    const double diagonal = 43.26661530556787 / scale;
    frame_long = diagonal * a / std::sqrt(1 + a * a);
    frame_short = diagonal / std::sqrt(1 + a * a);
  } else {
    // Millimetres in one resolution unit. A missing tag reads as 0 and so counts as inches, as
    // does the value 2.
    const double unit = number(t, "Exif.Photo.FocalPlaneResolutionUnit") == 3   ? 10.0
                        : number(t, "Exif.Photo.FocalPlaneResolutionUnit") == 4 ? 1.0
                                                                                 : 25.4;
    const double xres = number(t, "Exif.Photo.FocalPlaneXResolution");
    // One resolution alone is taken to mean square pixels.
    const double yres =
        t.count("Exif.Photo.FocalPlaneYResolution") ? number(t, "Exif.Photo.FocalPlaneYResolution") : xres;
    // Pixels over pixels per unit: 6000 * 10 / 1675 = 35.8 mm. This holds only while the pixel
    // dimensions are those the camera wrote. A resized 1200 in their place would give 7.2 mm,
    // which is why the resized cases pass the camera's own tags as their reference.
    frame_long = number(t, "Exif.Photo.PixelXDimension") * unit / xres;
    frame_short = number(t, "Exif.Photo.PixelYDimension") * unit / yres;
  }
  return {frame_long, frame_short, focal};
}

// Fits the largest rectangle of the photo's aspect into the frame and takes the angle across its
// width. For the EOS 400D the frame's aspect is 1.507 and the photo's 1.5, so the height limits
// it: 14.78 * 1.5 = 22.17 mm, and at 18 mm that makes 63.3 degrees. Only the ratio of width to
// height counts, so resizing leaves the angle alone.
inline double reference_angle(const Reference& r, int width, int height) {
  const ReferenceFrame frame = reference_frame(r);
  const double frame_long = frame.longer, frame_short = frame.shorter, focal = frame.focal;
  // The upright photo on the frame.
  const bool portrait = height > width;
  // Longer over shorter in both orientations, so it can be compared with the frame's aspect
  // directly. A square photo goes the landscape way with an aspect of 1.
  const double a = portrait ? double(height) / width : double(width) / height;
  const double frame_aspect = frame_long / frame_short;
  // On a 24 x 16 mm frame a 16:9 landscape photo keeps the full 24 mm, while a 4:3 one is bounded
  // by the height and covers 16 * 4 / 3 = 21.3 mm. For a portrait photo the width lies along the
  // frame's shorter side, so the long side limits it when the photo is the slimmer of the two.
  double covered;
  if (!portrait)
    covered = a >= frame_aspect ? frame_long : frame_short * a;
  else
    covered = a >= frame_aspect ? frame_long / a : frame_short;
  return 2.0 * std::atan(covered / (2.0 * focal)) * 180.0 / kPiHere;
}

// The rows of kCases fill the fields by position, so a field added or moved here shifts the
// meaning of every row.
struct Case {
  const char* camera;
  // What the photo's file holds now, which may have been rewritten by resizing; reference.tags
  // keeps the values from before that.
  Tags tags;
  int width, height;  // the upright photo
  std::optional<CropFactor> crop;
  Reference reference;  // empty tags: the case's own
  // The way expected to supply the angle, so a right angle reached by the wrong way is still told
  // apart.
  ExifSource source;
  bool disagree;  // a way is reported as further than 2 % from the one used
};

// Both ways agree on this set: 3888 pixels at 3888000 / 877 per inch span 0.877 inch, just what
// the denominator says.
inline const Tags kEos400d = {{"Exif.Image.Make", "Canon"},
                       {"Exif.Image.Model", "Canon EOS 400D DIGITAL"},
                       {"Exif.Photo.FocalLength", "18/1"},
                       {"Exif.Photo.FocalPlaneXResolution", "3888000/877"},
                       {"Exif.Photo.FocalPlaneYResolution", "2592000/582"},
                       {"Exif.Photo.FocalPlaneResolutionUnit", "2"},
                       {"Exif.Photo.PixelXDimension", "3888"},
                       {"Exif.Photo.PixelYDimension", "2592"}};

// Works on its own copy, so the shared sets stay as they are. An empty value removes the tag, and
// removing one that is not there does nothing; any other value replaces or adds it.
inline Tags with(Tags t, const Tags& changes) {
  for (const auto& [k, v] : changes) {
    if (v.empty())
      t.erase(k);
    else
      t[k] = v;
  }
  return t;
}

// The denominators give a sensor of 7.19 x 5.38 mm whatever the pixel dimensions say. With
// PixelXDimension rewritten to 800 the focal plane would come to only 2.2 mm, hence the
// disagreement expected of the resized case.
inline const Tags kS50 = {{"Exif.Image.Make", "Canon"},
                   {"Exif.Image.Model", "Canon PowerShot S50"},
                   {"Exif.Photo.FocalLength", "682/32"},
                   {"Exif.Photo.FocalPlaneXResolution", "2592000/283"},
                   {"Exif.Photo.FocalPlaneYResolution", "1944000/212"},
                   {"Exif.Photo.FocalPlaneResolutionUnit", "2"},
                   {"Exif.Photo.PixelXDimension", "2592"},
                   {"Exif.Photo.PixelYDimension", "1944"}};

// Has no pixel dimensions, so its focal plane of 2452 pixels per cm yields no width until a case
// adds them. With 5472 it gives 22.3 mm, against 22.5 mm from the crop factor 1.6 at aspect 1.5, a
// difference of about 1 %; with 400 it gives 1.6 mm.
inline const Tags kEos70d = {{"Exif.Image.Make", "Canon"},
                      {"Exif.Image.Model", "Canon EOS 70D"},
                      {"Exif.Photo.FocalLength", "50/1"},
                      {"Exif.Photo.FocalPlaneXResolution", "80351024/32768"},
                      {"Exif.Photo.FocalPlaneYResolution", "80351024/32768"},
                      {"Exif.Photo.FocalPlaneResolutionUnit", "3"}};

// A full-frame body that writes its focal plane in centimetres.
inline const Tags kFullFrame = {{"Exif.Image.Make", "Body"},
                         {"Exif.Photo.FocalLength", "24/1"},
                         {"Exif.Photo.FocalPlaneXResolution", "1675/1"},
                         {"Exif.Photo.FocalPlaneYResolution", "1675/1"},
                         {"Exif.Photo.FocalPlaneResolutionUnit", "3"},
                         {"Exif.Photo.PixelXDimension", "6000"},
                         {"Exif.Photo.PixelYDimension", "4000"},
                         {"Exif.Photo.FocalLengthIn35mmFilm", "24"}};

// Bare focal lengths with the ratio 1.5, and no pixel dimensions or resolution to compete with
// them.
inline const Tags kApsc18 = {{"Exif.Photo.FocalLength", "18/1"}, {"Exif.Photo.FocalLengthIn35mmFilm", "27"}};

inline const CropFactor kEos70dCrop{1.6, "Canon EOS 70D"};

// Copies the tag sets above while it is initialised, so they have to stay defined before it. An
// empty reference means that the case's own tags serve for both sides. In the rows that expect a
// disagreement PixelXDimension holds the width after resizing while the resolution is still the
// camera's, so the focal plane comes out too small. A new row whose reference goes through a scale
// factor needs the sensor's aspect, not the photo's: the 16:9 and 4:3 crops both give 1.5.
inline const Case kCases[] = {
    // Canon's rationals carry the sensor: 0.877 x 0.582 inch.
    {"Canon EOS 400D, 18 mm, as shot", kEos400d, 3888, 2592, {}, {}, ExifSource::sensor_rationals, false},
    {"the same resized to 1920 x 1280, PixelXDimension kept", kEos400d, 1920, 1280, {}, {},
     ExifSource::sensor_rationals, false},
    {"the same held upright", kEos400d, 2592, 3888, {}, {}, ExifSource::sensor_rationals, false},
    {"Canon PowerShot S50 resized to 800 x 600, PixelXDimension rewritten",
     with(kS50, {{"Exif.Photo.PixelXDimension", "800"}, {"Exif.Photo.PixelYDimension", "600"}}), 800, 600, {},
     {kS50, 0, 0}, ExifSource::sensor_rationals, true},
    {"Canon EOS 350D at 107 mm cut to a 16:10 wallpaper",
     {{"Exif.Image.Make", "Canon"},
      {"Exif.Photo.FocalLength", "107/1"},
      {"Exif.Photo.FocalPlaneXResolution", "3456000/874"},
      {"Exif.Photo.FocalPlaneYResolution", "2304000/582"},
      {"Exif.Photo.FocalPlaneResolutionUnit", "2"},
      {"Exif.Photo.PixelXDimension", "1920"},
      {"Exif.Photo.PixelYDimension", "1200"}},
     1920, 1200, {}, {}, ExifSource::sensor_rationals, true},
    // Focal plane in centimetres; a converter dropped PixelXDimension, so
    // only the camera's crop factor knows the width.
    {"Canon EOS 70D, focal plane in cm without PixelXDimension, crop factor from the database", kEos70d, 2560, 1600,
     kEos70dCrop, {kEos70d, 1.5, 1.6}, ExifSource::crop_factor, false},
    {"its 400 x 250 screenshot with PixelXDimension rewritten",
     with(kEos70d, {{"Exif.Photo.PixelXDimension", "400"}, {"Exif.Photo.PixelYDimension", "250"}}), 400, 250,
     kEos70dCrop, {kEos70d, 1.5, 1.6}, ExifSource::crop_factor, true},
    {"Canon EOS 70D as shot, focal plane in cm: within 2 % of the crop factor, and more precise",
     with(kEos70d, {{"Exif.Photo.PixelXDimension", "5472"}, {"Exif.Photo.PixelYDimension", "3648"}}), 5472, 3648,
     kEos70dCrop, {}, ExifSource::focal_plane, false},
    {"full-frame body, focal plane in cm: more precise than its equivalent", kFullFrame, 6000, 4000, {},
     {with(kFullFrame, {{"Exif.Photo.FocalLengthIn35mmFilm", ""}}), 0, 0}, ExifSource::focal_plane, false},
    {"the same resized to 1200 x 800, PixelXDimension rewritten: the 35 mm equivalent holds",
     with(kFullFrame, {{"Exif.Photo.PixelXDimension", "1200"}, {"Exif.Photo.PixelYDimension", "800"}}), 1200, 800,
     {}, {kFullFrame, 1.5, 0}, ExifSource::film_equivalent, true},
    {"portrait with unequal resolutions: the Y one across the width",
     {{"Exif.Photo.FocalLength", "35/1"},
      {"Exif.Photo.FocalPlaneXResolution", "1670/1"},
      {"Exif.Photo.FocalPlaneYResolution", "1600/1"},
      {"Exif.Photo.FocalPlaneResolutionUnit", "3"},
      {"Exif.Photo.PixelXDimension", "6000"},
      {"Exif.Photo.PixelYDimension", "4000"}},
     4000, 6000, {}, {}, ExifSource::focal_plane, false},
    {"focal plane in mm",
     {{"Exif.Photo.FocalLength", "35/1"},
      {"Exif.Photo.FocalPlaneXResolution", "2551/10"},
      {"Exif.Photo.FocalPlaneResolutionUnit", "4"},
      {"Exif.Photo.PixelXDimension", "6000"},
      {"Exif.Photo.PixelYDimension", "4000"}},
     6000, 4000, {}, {}, ExifSource::focal_plane, false},
    {"compact, focal plane in inches by default",
     {{"Exif.Photo.FocalLength", "52/10"},
      {"Exif.Photo.FocalPlaneXResolution", "4000000/295"},
      {"Exif.Photo.PixelXDimension", "4000"},
      {"Exif.Photo.PixelYDimension", "3000"}},
     4000, 3000, {}, {}, ExifSource::focal_plane, false},
    {"a 4:3 crop mode of a 3:2 sensor, its focal plane and equivalent agreeing",
     with(kApsc18, {{"Exif.Photo.FocalPlaneXResolution", "2553/1"},
                    {"Exif.Photo.FocalPlaneResolutionUnit", "3"},
                    {"Exif.Photo.PixelXDimension", "5328"},
                    {"Exif.Photo.PixelYDimension", "3996"}}),
     5328, 3996, {}, {with(kApsc18, {{"Exif.Photo.FocalLengthIn35mmFilm", ""},
                                     {"Exif.Photo.FocalPlaneXResolution", "2553/1"},
                                     {"Exif.Photo.FocalPlaneResolutionUnit", "3"},
                                     {"Exif.Photo.PixelXDimension", "5328"},
                                     {"Exif.Photo.PixelYDimension", "3996"}}),
                      0, 0},
     ExifSource::focal_plane, false},
    {"APS-C, 35 mm equivalent, 3:2", kApsc18, 6000, 4000, {}, {kApsc18, 1.5, 0}, ExifSource::film_equivalent, false},
    {"16:9 crop of a 3:2 sensor by its 35 mm equivalent", kApsc18, 1920, 1080, {}, {kApsc18, 1.5, 0},
     ExifSource::film_equivalent, false},
    {"4:3 crop of a 3:2 sensor by its 35 mm equivalent", kApsc18, 1600, 1200, {}, {kApsc18, 1.5, 0},
     ExifSource::film_equivalent, false},
    {"phone, 4:3, 35 mm equivalent",
     {{"Exif.Photo.FocalLength", "415/100"}, {"Exif.Photo.FocalLengthIn35mmFilm", "29"}}, 4032, 3024, {},
     {{{"Exif.Photo.FocalLength", "415/100"}, {"Exif.Photo.FocalLengthIn35mmFilm", "29"}}, 4.0 / 3.0, 0},
     ExifSource::film_equivalent, false},
    {"phone held upright",
     {{"Exif.Photo.FocalLength", "415/100"}, {"Exif.Photo.FocalLengthIn35mmFilm", "29"}}, 3024, 4032, {},
     {{{"Exif.Photo.FocalLength", "415/100"}, {"Exif.Photo.FocalLengthIn35mmFilm", "29"}}, 4.0 / 3.0, 0},
     ExifSource::film_equivalent, false},
    {"XMP only: a one-inch compact's 16:9 photo",
     {{"Xmp.exif.FocalLength", "88/10"}, {"Xmp.exif.FocalLengthIn35mmFilm", "24"}, {"Xmp.tiff.Make", "SONY"}},
     3840, 2160, {}, {{{"Xmp.exif.FocalLength", "88/10"}, {"Xmp.exif.FocalLengthIn35mmFilm", "24"}}, 1.5, 0},
     ExifSource::film_equivalent, false},
    {"no absolute unit (1), but an equivalent",
     {{"Exif.Photo.FocalLength", "24/1"},
      {"Exif.Photo.FocalPlaneXResolution", "4000/1"},
      {"Exif.Photo.FocalPlaneResolutionUnit", "1"},
      {"Exif.Photo.FocalLengthIn35mmFilm", "24"},
      {"Exif.Photo.PixelXDimension", "6000"},
      {"Exif.Photo.PixelYDimension", "4000"}},
     6000, 4000, {},
     {{{"Exif.Photo.FocalLength", "24/1"}, {"Exif.Photo.FocalLengthIn35mmFilm", "24"}}, 1.5, 0},
     ExifSource::film_equivalent, false},
    {"Four Thirds body, FocalLength alone, 16:10 wallpaper, crop factor from the database",
     {{"Exif.Photo.FocalLength", "7/1"}}, 2560, 1600, CropFactor{2.0, "Olympus E-M1"},
     {{{"Exif.Photo.FocalLength", "7/1"}}, 4.0 / 3.0, 2.0}, ExifSource::crop_factor, false},
    {"phone, FocalLength alone, crop factor given", {{"Exif.Photo.FocalLength", "415/100"}}, 4032, 3024,
     CropFactor{7.0, ""}, {{{"Exif.Photo.FocalLength", "415/100"}}, 4.0 / 3.0, 7.0}, ExifSource::crop_factor, false},
};


}  // namespace lentavo::exif_cases
