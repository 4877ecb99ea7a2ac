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

// Why a transform made no picture; the host layer turns it into a message.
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
};

// Largest image side the host accepts.
inline constexpr int kMaxImageSide = 524288;

// First test of every transform, before any host call.
bool viewangle_refused(const TransformVals& vals);

// Centre and focal distance of a box; refuses when f < 0.0001.
std::optional<Frame> make_frame(const TransformVals& vals, Box box);

// Which transform the settings select.
enum class Transform { cylinder, perspective, cone };
Transform choose_transform(const TransformVals& vals);

}  // namespace lentavo
