// The command line of the lentavo tool.
#pragma once

#include <optional>
#include <string>

#include "lentavo/rendering.hpp"
#include <vector>

#include "lentavo/geometry.hpp"
#include "lentavo/settings.hpp"

namespace lentavo::cli {

enum class OutputType { png, tiff };

// At most as many photos at once as the interrupt handler keeps track of.
inline constexpr int kMaxJobs = 256;

struct Options {
  std::optional<float> viewangle;  // empty: read from each photo's EXIF
  std::string viewangle_given_as;  // the options that gave it, for the estimate's line
  std::optional<double> crop_factor;  // for photos with FocalLength alone; else lensfun's
  float inclination = 0.0f;
  bool auto_inclination = false;  // --inclination auto: each photo's own estimate
  bool estimate = false;          // --estimate: print the estimates, map nothing
  bool perspective = false;
  bool sphere = false;            // --sphere: the spherical mapping, precise always
  bool cylinder = false;          // --cylinder: the cylinder at any inclination (precise where inclined)
  double roll = 0.0;              // --roll DEG: right side down positive
  bool auto_roll = false;         // --roll auto: each photo's own estimate
  Rendering rendering = Rendering::precise;
  bool lens_correction = true;  // the precise rendering undistorts a lens lensfun knows
  int jobs = 0;                // photos mapped at once and their threads; 0: the cores the process may run on
  std::string output;          // -o: the one output file
  std::string outdir;          // -d: folder of outputs named after the inputs
  OutputType dir_type = OutputType::png;  // type of the outputs in the folder
  bool overwrite = false;      // --overwrite: replace files already at the outputs' names
  std::vector<std::string> inputs;
  std::string join;             // --join: the row's joined picture
  std::string offsets;          // --offsets: each photo's place in it
  bool exposure = false;        // --exposure: match the photos' exposures
  bool find_order = false;      // --find-order: the photos in any order
  std::vector<int> rows;        // --rows 4,4,3: the photos per row on the sphere
  bool help = false;
  bool version = false;
  int verbosity = 1;           // 0 -q: failures only; 2 -v: each photo's numbers and time
  bool skip_existing = false;  // --skip-existing: a photo whose output exists is left alone
};

// An output name with "%s" (-o DIR/%s_cyl.png) names one output per input:
// "%s" is the input's name without its folder and extension, "%%" a "%".
bool is_output_template(const std::string& output);
std::string expand_output_template(const std::string& output, const std::string& input);

// The long option nearest to a mistyped one, or empty when none is close.
std::string nearest_option(const std::string& typed);

struct Parsed {
  std::optional<Options> options;  // empty on a usage error
  std::string error;               // what was wrong, for the usage message
};

Parsed parse_options(const std::vector<std::string>& args);

std::string usage_text();

// The type an output file name asks for, or why it cannot be written.
struct OutputChoice {
  std::optional<OutputType> type;
  std::string refusal;
};
OutputChoice output_type_for(const std::string& path);

// The settings record for a photo, given its view angle.
TransformVals transform_vals(const Options& opts, float viewangle);

// The projection the options choose for these settings.
Transform projection_of(const Options& opts, const TransformVals& vals);

}  // namespace lentavo::cli
