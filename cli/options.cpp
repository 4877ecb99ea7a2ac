/*
 * Turns the words of the command line into one checked Options record, or into the first error
 * found. parse_options walks the words once, storing flags and values, and only then tests the
 * options against each other, so those rules do not depend on the order they were typed in.
 * Numbers pass through small strict parsers, and an unknown long option is compared with a table
 * by edit distance to offer a hint. The remaining functions turn parsed options and a photo's name
 * into an output name, a file type, a settings record and a projection. Nothing here keeps state
 * between calls.
 */
#include "options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "join.hpp"
#include "lentavo/dialog_rules.hpp"
#include "lentavo/refusal.hpp"

namespace lentavo::cli {

namespace {

// Locale-independent: a decimal comma in the environment must not change
// what "65.5" means.  A leading '+' is the sign it reads as.
std::optional<double> parse_double(const std::string& s) {
  const char* p = s.data();
  const char* end = p + s.size();
  // std::from_chars takes a leading '-' but no '+', so one '+' is stepped over. The look at the
  // next character keeps "+-5" and "++5" from passing as numbers, and a lone "+" is left for
  // from_chars to refuse.
  if (end - p > 1 && *p == '+' && p[1] != '-' && p[1] != '+') ++p;
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(p, end, v);
  // All of the text must be used up, so "65deg" is refused at the 'd'. from_chars also accepts
  // "inf" and "nan", which the last test turns away.
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Nothing comes back both for text that is no number and for one too large for a float: 1e39 is a
// finite double but becomes infinite as a float. beyond_single tells the two cases apart
// afterwards.
std::optional<float> parse_number(const std::string& s) {
  const std::optional<double> v = parse_double(s);
  if (!v || !std::isfinite(static_cast<float>(*v))) return std::nullopt;
  return static_cast<float>(*v);
}

// A number beyond single precision is refused as the value passed, in the
// words of the refusal it would meet, not as "not a number".
std::string beyond_single(const std::string& name, const std::string& text) {
  const std::optional<double> v = parse_double(text);
  // An empty result says that the text is no finite number at all, and the caller then words its
  // own message. Callers ask only after parse_number has failed, so a number that gets past this
  // line is one a float cannot hold.
  if (!v) return "";
  RefusalRecord r;
  // The record carries the number as typed, in double precision, in the field its option belongs
  // to; the other field gets an ordinary value, 65 or 0.
  r.viewangle = name == "--view-angle" ? *v : 65.0;
  r.inclination = name == "--inclination" ? *v : 0.0;
  r.why = name == "--view-angle" ? Refusal::viewangle_range
                                 : (name == "--inclination" ? Refusal::inclination_range : Refusal::none);
  // This plain wording is for options such as --chip-width, for which why stays at Refusal::none.
  if (!r.refused()) return name + ": " + text + " is too large";
  return name + ": " + refusal_message(r);
}

// Takes whole numbers from 1 to kMaxJobs: "+8" gives 8, while "4.5" stops at the dot and is
// refused, as is a number that overflows an int. Zero is refused too, because Options::jobs uses 0
// to say that no number was given.
std::optional<int> parse_count(const std::string& s) {
  int v = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  if (end - p > 1 && *p == '+' && p[1] != '-' && p[1] != '+') ++p;
  const auto [ptr, ec] = std::from_chars(p, end, v);
  if (ec != std::errc() || ptr != end || v < 1 || v > kMaxJobs) return std::nullopt;
  return v;
}

// Every long option, for the hint after a mistyped one.
constexpr const char* kLongOptions[] = {
    "--view-angle", "--focal-length", "--chip-width", "--inclination", "--estimate", "--perspective",
    "--precise",    "--classic",      "--jobs",       "--output",      "--dir",      "--format",
    "--quiet",      "--verbose",      "--skip-existing", "--overwrite", "--join",   "--offsets",
    "--exposure",   "--find-order",   "--help",       "--version",    "--sphere",   "--cylinder",
    "--roll",       "--rows"};

// Edits (insert, delete, replace, swap of neighbours) from a to b.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
  // row and column stand for the empty beginning, which is i deletions or j insertions away.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two neighbours in swapped order count as one edit instead of two replacements: "--rlol" is
      // 1 away from "--roll", not 2. Both indexes must be above 1, as the test and the table look
      // two places back in unsigned arithmetic.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The name without folder and last extension: "row2/a.b.jpg" gives "a.b". A dot in first place
// starts a hidden file's name and no extension, so ".hidden" stays whole rather than becoming
// empty.
std::string base_stem(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

std::string lower_extension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "out.d/photo" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold for bytes of a UTF-8 name.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

bool is_output_template(const std::string& output) {
  for (std::size_t i = 0; i + 1 < output.size(); ++i) {
    if (output[i] != '%') continue;
    if (output[i + 1] == 's') return true;
    // Stepping over the second character keeps "%%s" a literal "%s": its second '%' must not be
    // read as the start of a placeholder. expand_output_template pairs the characters the same
    // way, and the two must stay in step.
    ++i;  // "%%"
  }
  return false;
}

// One pass from left to right, so text put in from the input's name is not expanded again, even if
// it holds "%s" itself. A '%' before any other character, or at the end, is copied as it is. With
// input "row2/a.jpg", "out/%s_100%%.png" becomes "out/a_100%.png".
std::string expand_output_template(const std::string& output, const std::string& input) {
  std::string out;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '%' && i + 1 < output.size() && (output[i + 1] == 's' || output[i + 1] == '%')) {
      out += output[i + 1] == 's' ? base_stem(input) : "%";
      ++i;
    } else {
      out += output[i];
    }
  }
  return out;
}

// Needs at least the two dashes in typed, since their length is taken off in unsigned arithmetic
// below; parse_options passes only names that begin with "--". Of two options equally near, the
// one earlier in kLongOptions is kept.
std::string nearest_option(const std::string& typed) {
  std::string best;
  std::size_t best_d = std::string::npos;
  for (const char* o : kLongOptions) {
    const std::size_t d = edit_distance(typed, o);
    if (d < best_d) {
      best_d = d;
      best = o;
    }
  }
  // A unique beginning of an option names it.
  std::string begun;
  int begins = 0;
  // More than 3 characters means at least two letters after the dashes. "--skip" names
  // --skip-existing this way, though it is 9 edits off; "--ro" begins both --roll and --rows, so
  // it is left to the distance.
  for (const char* o : kLongOptions)
    if (typed.size() > 3 && std::string(o).rfind(typed, 0) == 0) {
      begun = o;
      ++begins;
    }
  if (begins == 1) return begun;
  // Near enough to be a slip of the fingers, not another word.
  const std::size_t most = std::max<std::size_t>(1, (typed.size() - 2) / 4);
  // The limit grows with the letters after the dashes: one edit up to 7 letters, two from 8, three
  // from 12. "--view-angel" has 10, so two are allowed, and its one swap leads to --view-angle.
  return best_d <= most ? best : "";
}

// The text holds "%s" as plain characters, so it must be printed as a string and not passed as a
// printf format. Nothing ties it to the parser: an option added to parse_options has to be
// described here by hand, and added to kLongOptions to be hinted at.
std::string usage_text() {
  return "Usage: lentavo [OPTION]... (-o OUTPUT | -d FOLDER) INPUT...\n"
         "  or:  lentavo --estimate [--view-angle DEG | --focal-length MM\n"
         "                          --chip-width MM | --crop-factor F] INPUT...\n"
         "  or:  lentavo --join OUTPUT [--view-angle DEG] [--inclination DEG|auto]\n"
         "               [--offsets FILE] [--exposure] [--find-order] INPUT...\n"
         "  or:  lentavo --join OUTPUT --sphere [--view-angle DEG] [--rows N,N,...]\n"
         "               [--offsets FILE] [--exposure] INPUT...\n"
         "Maps photos onto a cylinder (level camera) or a cone (inclined camera), or\n"
         "only straightens their converging verticals, for panorama stitching.\n"
         "\n"
         "  --view-angle DEG      horizontal view angle of the camera, degrees\n"
         "  --focal-length MM     focal length of the lens, with --chip-width\n"
         "  --chip-width MM       width of the sensor, in the focal length's unit\n"
         "                        (without either: from each photo's EXIF)\n"
         "  --crop-factor F       the camera's crop factor, for photos whose EXIF has\n"
         "                        FocalLength alone (default: lensfun's, by camera)\n"
         "  --inclination DEG     camera tilt, positive when tilted up (default 0)\n"
         "  --inclination auto    each photo's own tilt, from its converging verticals\n"
         "  --estimate            map nothing: print each photo's inclination, its\n"
         "                        uncertainty, roll and the number of lines used\n"
         "  --perspective         only straighten the verticals, keep the picture flat\n"
         "  --cylinder            map onto the vertical cylinder even when inclined:\n"
         "                        column f azimuth, row f tan(elevation), so photos of\n"
         "                        every row land on one cylinder (inclined: precise)\n"
         "  --sphere              map onto the sphere: columns azimuth, rows elevation,\n"
         "                        the same pixels a radian both ways (precise always);\n"
         "                        photos of every row join by pure shifts\n"
         "  --roll DEG            camera roll, positive when the right side is down\n"
         "                        (default 0), folded into the precise rendering\n"
         "  --roll auto           each photo's own roll, from its converging verticals\n"
         "  --precise             the precise rendering: exact geometry, cubic resampling\n"
         "                        (the default)\n"
         "  --classic             the classic rendering, as the plug-in's gimp-lentavo\n"
         "  --no-lens-correction  keep the lens's distortion, which the precise rendering\n"
         "                        and the estimate otherwise correct where lensfun has\n"
         "                        the lens's profile\n"
         "  -j, --jobs N          photos mapped at once and threads (default: the cores\n"
         "                        this process may run on)\n"
         "  -o, --output FILE     output for a single input: .png, .tif or .tiff; with %s\n"
         "                        a name for each input (%s: its name, no extension)\n"
         "  -d, --dir FOLDER      outputs for many inputs, named after them\n"
         "  -f, --format TYPE     type of the outputs in FOLDER: png (default) or tiff\n"
         "      --overwrite       replace files already at the outputs' names\n"
         "                        (without it such a photo fails)\n"
         "  --join FILE           map the photos of one row (left to right), place them\n"
         "                        by the shifts found between neighbours and blend them\n"
         "                        into one picture; --inclination auto is then the\n"
         "                        row's one inclination from all the photos' verticals\n"
         "  --offsets FILE        with --join: each photo's place in the picture, one\n"
         "                        line per photo: name, x, y, residual of its shift\n"
         "  --exposure            with --join: match the photos' exposures first\n"
         "  --find-order          with --join: the photos in any order\n"
         "  --join FILE --sphere  map the photos of several rows onto the sphere, in any\n"
         "                        order, and blend them into one equirectangular\n"
         "                        panorama: the rows found by the photos' inclinations,\n"
         "                        each row's inclination from all its photos' verticals;\n"
         "                        a photo of the sky or the ground, without verticals,\n"
         "                        joins as the zenith's or the nadir's by its overlaps\n"
         "  --rows N,N,...        with --join --sphere: the photos per row, in the order\n"
         "                        given, rather than found\n"
         "      --skip-existing   leave a photo whose output exists alone\n"
         "  -q, --quiet           say nothing but the failures\n"
         "  -v, --verbose         also each photo's view angle and where it came from,\n"
         "                        its inclination and the time it took\n"
         "  -h, --help            show this help and exit\n"
         "  -V, --version         show the version and exit\n"
         "\n"
         "Examples:\n"
         "  lentavo --view-angle 65 -d mapped/ row1/*.jpg\n"
         "  lentavo --inclination 20 -o 'mapped/%s_cyl.png' row2/*.jpg\n"
         "  lentavo --inclination auto --skip-existing -d mapped/ row2/*.jpg\n"
         "  lentavo --focal-length 24 --chip-width 36 -o IMG_0042.png IMG_0042.jpg\n"
         "  lentavo --estimate row2/*.jpg\n"
         "\n"
         "Photos are turned upright from their EXIF orientation first; the output keeps\n"
         "their EXIF (orientation reset), ICC profile, XMP and IPTC, and has an alpha\n"
         "channel. Its XMP names the projection (on the sphere with the GPano tags\n"
         "panorama viewers read), and the lens tags of a flat photo are left out.\n"
         "With --perspective the picture is corrected; otherwise a non-zero inclination\n"
         "maps it onto a cone (with --cylinder onto the cylinder) and none onto a\n"
         "cylinder.\n"
         "\n"
         "The estimate needs at least three straight vertical edges (buildings, poles,\n"
         "door frames). The precise rendering levels a rolled photo in the same\n"
         "resampling with --roll; the classic one does not rotate, so with --classic a\n"
         "photo with a roll above 0.1 degree is best levelled first.\n"
         "\n"
         "Exit status: 0 all photos mapped or skipped (with --estimate: every photo has\n"
         "an estimate), 1 some photos failed, 2 usage error; stopped by Ctrl+C, the\n"
         "shell's status of an interrupt (130).\n";
}

// When an option is repeated its last value counts, while inputs add up in the order given. The
// first error ends the parse and returns no options, so a caller never sees a half-filled record.
Parsed parse_options(const std::vector<std::string>& args) {
  Options o;
  // Held outside Options because neither means anything alone: the two become one view angle after
  // the loop, whatever order they came in.
  std::optional<float> focal, chip;
  // Tells an explicit "--inclination 0" from the default 0, which the value alone cannot; the
  // checks after the loop depend on the difference.
  bool inclination_given = false;
  bool roll_given = false;
  auto fail = [](std::string why) { return Parsed{std::nullopt, std::move(why)}; };
  bool only_inputs = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty word count as inputs. Negative numbers do not reach this test,
    // because an option takes its value from the list itself, so "--inclination -20" works. An
    // input whose name begins with '-' must come after "--".
    if (only_inputs || a.empty() || a[0] != '-' || a == "-") {
      o.inputs.push_back(a);
      continue;
    }
    if (a == "--") {
      only_inputs = true;
      continue;
    }
    // Options taking a value accept it as the next word or after '='.
    std::string name = a, value;
    // Flags test this to refuse a value: "--sphere=1" matches no flag's branch and ends as an
    // unknown option.
    bool inline_value = false;
    // Only words with two dashes are split, and at the first '=': "--output=a=b.png" gives the
    // value "a=b.png", while "-o=x" stays whole and is unknown.
    if (const std::size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    // Moves the loop's own i past the value, so that the value is not parsed again as an option or
    // an input. Whatever word comes next is taken, even one that begins with a dash.
    auto take = [&](std::string* out) {
      if (inline_value) {
        *out = value;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    // Returns the message of the failure, or an empty string with *out filled. It tells apart a
    // missing value, a number too large for a float and text that is no number.
    auto number = [&](std::optional<float>* out) -> std::string {
      std::string v;
      if (!take(&v)) return name + " needs a value";
      *out = parse_number(v);
      if (!*out && !beyond_single(name, v).empty()) return beyond_single(name, v);
      if (!*out) return name + ": not a number: '" + v + "'";
      return "";
    };
    // Set by the branches that read through number, and tested once at the end of the loop; the
    // other branches return their errors at once.
    std::string err;
    if (name == "--view-angle") {
      err = number(&o.viewangle);
    } else if (name == "--focal-length") {
      err = number(&focal);
    } else if (name == "--chip-width") {
      err = number(&chip);
    } else if (name == "--crop-factor") {
      std::optional<float> c;
      err = number(&c);
      // err is looked at first, since c holds nothing after a failed read.
      if (err.empty() && !(*c > 0.0f)) err = name + ": not above 0";
      if (err.empty()) o.crop_factor = static_cast<double>(*c);
    } else if (name == "--inclination") {
      std::string v;
      if (!take(&v)) return fail(name + " needs a value");
      inclination_given = true;
      if (v == "auto") {
        o.auto_inclination = true;
      } else if (const std::optional<float> n = parse_number(v)) {
        // Undoes an earlier "auto", so the last one given counts. The other way round, "auto"
        // leaves an earlier number in o.inclination, so auto_inclination has to be tested before
        // that number is used.
        o.auto_inclination = false;
        o.inclination = *n;
      } else if (!beyond_single(name, v).empty()) {
        return fail(beyond_single(name, v));
      } else {
        return fail(name + ": neither a number nor 'auto': '" + v + "'");
      }
    } else if (name == "--roll") {
      std::string v;
      if (!take(&v)) return fail(name + " needs a value");
      roll_given = true;
      if (v == "auto") {
        o.auto_roll = true;
      } else if (const std::optional<float> n = parse_number(v)) {
        o.auto_roll = false;
        o.roll = *n;
      } else {
        return fail(name + ": neither a number nor 'auto': '" + v + "'");
      }
    } else if (name == "--sphere" && !inline_value) {
      o.sphere = true;
    } else if (name == "--cylinder" && !inline_value) {
      o.cylinder = true;
    } else if (name == "--estimate" && !inline_value) {
      o.estimate = true;
    } else if (name == "--overwrite" && !inline_value) {
      o.overwrite = true;
    } else if (name == "--perspective" && !inline_value) {
      o.perspective = true;
    } else if (name == "--no-lens-correction" && !inline_value) {
      o.lens_correction = false;
    } else if (name == "--classic" && !inline_value) {
      o.rendering = Rendering::classic;
    } else if (name == "--precise" && !inline_value) {
      o.rendering = Rendering::precise;
    } else if (name == "-j" || name == "--jobs") {
      std::string v;
      if (!take(&v)) return fail(name + " needs a value");
      const std::optional<int> n = parse_count(v);
      if (!n) return fail(name + ": not a whole number from 1 to " + std::to_string(kMaxJobs) + ": '" + v + "'");
      o.jobs = *n;
    } else if (name == "-o" || name == "--output") {
      if (!take(&o.output)) return fail(name + " needs a file name");
    } else if (name == "-d" || name == "--dir") {
      if (!take(&o.outdir)) return fail(name + " needs a folder");
    } else if (name == "-f" || name == "--format") {
      std::string v;
      if (!take(&v)) return fail(name + " needs a type");
      if (v == "png") {
        o.dir_type = OutputType::png;
      } else if (v == "tiff" || v == "tif") {
        o.dir_type = OutputType::tiff;
      } else {
        return fail(name + ": '" + v + "' is not an output type: png or tiff (jpeg has no alpha)");
      }
    } else if (name == "--join" || name == "--offsets") {
      if (!take(name == "--join" ? &o.join : &o.offsets)) return fail(name + " needs a file name");
    } else if (name == "--exposure" && !inline_value) {
      o.exposure = true;
    } else if (name == "--find-order" && !inline_value) {
      o.find_order = true;
    } else if (name == "--rows") {
      std::string v;
      if (!take(&v)) return fail(name + " needs the photos per row, such as 4,4,3");
      // A second --rows replaces the first list instead of adding to it.
      o.rows.clear();
      // The bound is <=, so that an empty value or a comma at the end still yields one last, empty
      // part, which is refused: in "4,4," the third round starts at 4, the length. After the last
      // part of "4,4,3" at becomes 6, past the length 5, and the loop ends.
      for (std::size_t at = 0; at <= v.size();) {
        const std::size_t comma = std::min(v.find(',', at), v.size());
        const std::string part = v.substr(at, comma - at);
        int count = 0;
        const auto res = std::from_chars(part.data(), part.data() + part.size(), count);
        if (part.empty() || res.ec != std::errc() || res.ptr != part.data() + part.size() || count < 1)
          return fail(name + ": not a list of photo counts, such as 4,4,3: '" + v + "'");
        o.rows.push_back(count);
        at = comma + 1;
      }
    } else if ((name == "-q" || name == "--quiet") && !inline_value) {
      o.verbosity = 0;
    } else if ((name == "-v" || name == "--verbose") && !inline_value) {
      o.verbosity = 2;
    } else if (name == "--skip-existing" && !inline_value) {
      o.skip_existing = true;
    } else if ((name == "-h" || name == "--help") && !inline_value) {
      o.help = true;
    } else if ((name == "-V" || name == "--version") && !inline_value) {
      o.version = true;
    } else {
      // Short options get no hint, and they neither join nor carry a value: "-qv" and "-j4" both
      // end here.
      const std::string hint = name.rfind("--", 0) == 0 ? nearest_option(name) : "";
      return fail("unknown option '" + a + "'" + (hint.empty() ? "" : "; did you mean '" + hint + "'?"));
    }
    if (!err.empty()) return fail(err);
  }
  // Help and version need no input photo, so they leave before the checks below. The loop has run
  // to its end by now, so a bad word is a usage error even next to --help.
  if (o.help || o.version) return Parsed{o, ""};

  if (focal.has_value() != chip.has_value())
    return fail("--focal-length and --chip-width go together");
  if (focal) {
    // At this point a view angle can only have come from --view-angle. The test must stay before
    // the next assignment, which fills the same field from the lens.
    if (o.viewangle) return fail("give either --view-angle or --focal-length with --chip-width");
    o.viewangle = lens_viewangle(*focal, *chip);
    if (!o.viewangle) return fail("--focal-length and --chip-width give no view angle");
    o.viewangle_given_as = "--focal-length and --chip-width";
  } else if (o.viewangle) {
    o.viewangle_given_as = "--view-angle";
  }
  // Comes after the lens has been turned into a view angle, so one test covers both ways of giving
  // it.
  if (o.viewangle && o.crop_factor)
    return fail("--crop-factor is for the view angle from EXIF: it takes no --view-angle or --focal-length");
  if (o.inputs.empty()) return fail("no input photo");
  // A join follows rules of its own and always returns inside this block, so the checks further
  // down see only runs without --join.
  if (!o.join.empty()) {
    if (o.sphere && roll_given) return fail("--join --sphere takes each photo's roll from its row's verticals: it takes no --roll");
    if (roll_given) return fail("--join maps a row at one inclination and turns no photo: it takes no --roll (--join --sphere levels each photo's roll)");
    // On the sphere each row's inclination is its photos' unless given.
    if (o.sphere && !inclination_given) o.auto_inclination = true;
    const std::string why = check_join_options(o);
    if (!why.empty()) return fail(why);
    return Parsed{o, ""};
  }
  if (!o.offsets.empty() || o.exposure || o.find_order || !o.rows.empty())
    return fail("--offsets, --exposure, --find-order and --rows go with --join");
  if (o.estimate) {
    // Only the camera's view angle matters to the estimate.
    if (!o.output.empty() || !o.outdir.empty()) return fail("--estimate maps nothing: it takes no -o or -d");
    // Asks whether the option was given, not its value, so "--inclination 0" is refused here too.
    if (inclination_given || o.perspective)
      return fail("--estimate maps nothing: it takes no --inclination or --perspective");
    if (roll_given || o.sphere) return fail("--estimate maps nothing: it takes no --roll or --sphere");
    if (o.cylinder) return fail("--estimate maps nothing: it takes no --cylinder");
    if (o.skip_existing) return fail("--estimate writes nothing: it takes no --skip-existing");
    return Parsed{o, ""};
  }
  if (o.skip_existing && o.overwrite) return fail("--skip-existing and --overwrite exclude each other");
  // The flags add up as 0 or 1, so any two of them make the sum exceed 1.
  if (o.sphere + o.perspective + o.cylinder > 1) return fail("give only one of --cylinder, --sphere and --perspective");
  if (o.sphere && o.rendering == Rendering::classic)
    return fail("--sphere has the precise rendering only: it takes no --classic");
  // Equal means both empty or both filled: this one test refuses neither and both.
  if (o.output.empty() == o.outdir.empty()) return fail("give either -o OUTPUT or -d FOLDER");
  // A single input may have a plain name or a template; two or more need a "%s", or they would
  // share one output name. "%%" alone does not make a template.
  if (!o.output.empty() && o.inputs.size() != 1 && !is_output_template(o.output))
    return fail("-o takes one input; use -d FOLDER, or a name with %s, for " + std::to_string(o.inputs.size()));
  if (!o.output.empty()) {
    // The type is read before "%s" is filled in, so the extension must stand in the template
    // itself: "mapped/%s.png" passes, "mapped/%s" is refused whatever the input is called.
    const OutputChoice c = output_type_for(o.output);
    if (!c.type) return fail(o.output + ": " + c.refusal);
  }
  return Parsed{o, ""};
}

// Goes by the name alone, in any case of letters: "A.TIF" is a TIFF. Either type is set or refusal
// says why not. JPEG names get a reason of their own, and a name without an extension is refused
// as the unknown type ''.
OutputChoice output_type_for(const std::string& path) {
  const std::string ext = lower_extension(path);
  if (ext == "png") return {OutputType::png, ""};
  if (ext == "tif" || ext == "tiff") return {OutputType::tiff, ""};
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif")
    return {std::nullopt,
            "JPEG cannot be written: it has no alpha channel, and the mapped photo is "
            "transparent outside the picture; use .png, .tif or .tiff"};
  return {std::nullopt, "unknown output type '" + ext + "': use .png, .tif or .tiff"};
}

// Starts from the core's defaults, so settings without an option here keep them. The view angle is
// an argument because Options may hold none when it comes from EXIF. The inclination is copied as
// it stands in opts, without a look at auto_inclination.
TransformVals transform_vals(const Options& opts, float viewangle) {
  TransformVals v = kDefaultVals;
  v.viewangle = viewangle;
  v.inclination = opts.inclination;
  v.perspective = opts.perspective ? 1 : 0;
  return v;
}

// The sphere and the cylinder are decided from the options, since transform_vals records neither
// in the settings. Without them choose_transform decides from vals, which should therefore come
// from the same options.
Transform projection_of(const Options& opts, const TransformVals& vals) {
  if (opts.sphere) return Transform::sphere;
  return opts.cylinder ? Transform::cylinder : choose_transform(vals);
}

}  // namespace lentavo::cli
