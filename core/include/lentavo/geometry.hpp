// Camera geometry common to every transform.
//
// Coordinates are the drawable's own pixel coordinates: x to the right, y
// downward, pixel (x, y) covering [x, x+1) x [y, y+1).  The box is the
// selection's bounding box on the drawable (x1, y1 inclusive, x2, y2
// exclusive).  cx and cy are the box's centre measured from the drawable's
// top-left corner, and f is the focal distance in pixels at which the span
// 0 .. 2*cx subtends the view angle.  Every transform works backwards: for
// each output line it computes where in the flat source picture it comes
// from, and resamples that interval with three-tap weights.
#pragma once

#include <cstdint>
#include <optional>

#include "lentavo/settings.hpp"

namespace lentavo {

struct Box {
  int x1, y1, x2, y2;
  int width() const { return x2 - x1; }
  int height() const { return y2 - y1; }
};

struct Frame {
  Box box;
  double cx, cy, f;
};

// Why a transform made no picture; refusal.hpp turns it into a message.
enum class Refusal {
  none,
  viewangle_range,        // view angle outside 0.0001 .. 179.99 or not finite
  focal_distance,         // f below 0.0001 (box too narrow for the angle)
  inclination_not_finite,
  perspective_depth,      // an edge of the picture at or behind the camera
  perspective_width,      // an edge row more than twice the picture width
  perspective_extent,     // output height or half-width collapses
  output_too_large,       // output side beyond the host's largest image
  output_empty,           // output side below one pixel
  selection_empty,        // the selection does not meet the layer
  inclination_range,      // inclination of 90 degrees or more either way
  output_memory,          // the output, or the whole run (run_memory), beyond memory_bound()
  roll_not_finite,
  roll_classic,           // a roll asked of the classic rendering, which does not turn
  cylinder_pole,          // an inclined photo that takes in the zenith or the nadir: unbounded on a cylinder
  inclination_classic,    // an inclined cylinder asked of the classic rendering, which maps a level camera
};

// Largest image side the host accepts.
inline constexpr int kMaxImageSide = 524288;

// Bytes per pixel that the plans assume for the memory test: the largest
// pixel the plug-in is handed (8-bit RGBA; the host gives plug-ins that do
// not ask for higher precision 8-bit data), so a plan never needs the
// drawable to know whether its output fits.
inline constexpr int kAssumedBpp = 4;

// The most bytes a run may take (its output alone in a plan, every buffer
// of the run in run_memory): a quarter of the machine's physical memory.  While a transform runs the host holds the
// layer, a shadow buffer of the same size and the undo copy of the old
// pixels, so the output needs about twice its own size and more.
std::uint64_t memory_bound();

// Whether an output of width x height (before truncation) fits: each side
// a finite number that truncates to 1 .. kMaxImageSide pixels
// (output_too_large, output_empty otherwise), and width * height * bpp bytes
// within bound (output_memory).  Pure, so that any host frame or tool can
// ask it with its own pixel size.
Refusal output_fit(double width, double height, int bpp, std::uint64_t bound);

// First test of every transform, before any host call.
bool viewangle_refused(const TransformVals& vals);

// Centre and focal distance of a box; refuses when f < 0.0001.
std::optional<Frame> make_frame(const TransformVals& vals, Box box);

// The opening every transform shares, in this order: the view angle, a box
// with no pixels (a selection that does not meet the layer), the focal
// distance, then an inclination that is not finite or of 90 degrees or more
// in magnitude (upright: more than 90, a camera pointed straight up or down
// being a photo the projection maps).  Refuses (and sets *why, when given)
// before anything may change.
std::optional<Frame> open_frame(const TransformVals& vals, Box box, Refusal* why, bool upright = false);

// The cylinder's plan: the opening, and an output (never larger than the
// box) that fits in memory at kAssumedBpp.
std::optional<Frame> cylinder_frame(const TransformVals& vals, Box box, Refusal* why);

// Where a projection's output goes: its size and its top-left corner in
// the layer's coordinates.  changes is false when the projection maps
// nothing: the layer then only gains alpha.
struct Extent {
  int width, height;
  int offx, offy;
  bool changes;
};

// What an output refusal quotes: the output's size in pixels before
// truncation to an int.
struct OutputSizes {
  double width, height;
};

// Which transform the settings select.
enum class Transform { cylinder, perspective, cone, sphere };
Transform choose_transform(const TransformVals& vals);

// Whether the camera is inclined: within 0.0001 degree it counts as level,
// and the settings choose the cylinder.
bool inclined(const TransformVals& vals);

}  // namespace lentavo
