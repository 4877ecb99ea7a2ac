// The camera's inclination and roll from a photo's converging verticals.
//
// Straight edges are found with OpenCV's line segment detector; the
// near-vertical ones are taken for world verticals, whose common vanishing
// point is fitted robustly (every pair of the longest segments proposes one,
// the one most segments agree with wins, then an iteratively reweighted
// least-squares refinement of the inclination and roll themselves).  The
// vanishing point is kept as a direction in the camera's frame, so a level
// camera, whose verticals are parallel, is no special case.  Each segment
// is re-measured on the full-resolution picture before the fit.  There is
// an estimate only when the agreeing lines are too many to meet by chance,
// for cameras within 80 degrees of inclination and 10 of roll.
//
// Camera: the one the mapping takes for the box it maps (make_frame): the
// principal point at the box's centre and f = cx / tan(viewangle / 2)
// pixels, cx the centre's column on the layer; image x to the right, y
// downwards;
// inclination up > 0, roll right side down > 0.  For inclination a and roll
// r, the world's up direction in the camera frame (right, down, forward) is
// (-sin r cos a, -cos r cos a, sin a).
#pragma once

#include <string>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/lens.hpp"

namespace lentavo {

enum class EstimateStatus {
  ok,
  not_enough_lines,  // too few near-vertical lines agree on a vanishing point
  beyond_range,      // the lines meet only beyond 80 degrees of inclination or 10 of roll
  bad_input,         // empty or indexed image, a view angle or box the mapping refuses
  failed,            // the picture could not be measured (memory, the line detector)
};

// A straight edge in image pixels: x right, y down, pixel centres at +0.5.
struct EdgeSegment {
  double x1, y1, x2, y2;
};

struct InclinationEstimate {
  EstimateStatus status = EstimateStatus::bad_input;
  double inclination = 0.0;  // degrees, up > 0
  // Degrees, a standard deviation: the spread of the inclination over
  // resamplings of the lines, widened for the two numbers fitted from
  // them.  Over 200 rendered scenes with noise and JPEG the truth lay
  // within it in 70 % of the cases and within twice it in 95 %.
  double uncertainty = 0.0;
  double roll = 0.0;         // degrees, right side down > 0
  double roll_uncertainty = 0.0;  // degrees
  int lines = 0;       // distinct straight lines that agree (an edge split in parts counts once)
  int segments = 0;    // detected segments that agree
  int candidates = 0;  // near-vertical segments detected
  double rms_px = 0.0; // rms distance of the agreeing segments' ends from their fitted lines
  // log10 of how often lines leaning at random would meet as well: far
  // below zero for real verticals.
  double false_alarms_log10 = 0.0;
  bool level_first = false;  // |roll| above kLevelRoll: the classic rendering does not rotate
  // The reason when not ok; when level_first the classic rendering's advice
  // to level the photo first, which a caller whose rendering takes the roll
  // replaces with its own.
  std::string message;
  // The agreeing segments as re-measured, in the picture's pixels as a
  // pinhole would show them (through a lens, where the fit saw them);
  // empty when no vanishing point was fitted.
  std::vector<EdgeSegment> used;
};

// Roll above which the user is told to level the photo first, degrees.
inline constexpr double kLevelRoll = 0.1;
// Fewest distinct lines that give an estimate: two always meet somewhere,
// only a third can disagree.
inline constexpr int kMinLines = 3;

// Accepts 8-, 16- and 32-bit and float samples, gray or RGB, with or without
// alpha (pixels are taken over black by their alpha).  img holds the pixels
// of the box that will be mapped, box where they lie on the layer (its size
// img's); viewangle is the horizontal view angle in degrees, held in single
// precision as the settings hold it.  A view angle or box the mapping
// refuses gets no estimate, with the mapping's own message.  Never throws:
// whatever keeps a picture from being measured is an answer with its reason.
InclinationEstimate estimate_inclination(const Image& img, double viewangle_deg, Box box);
// Through the photo's lens: lens, in the layer's coordinates as the
// mapping takes it (TransformPlan::lens), bends the lines the estimate
// measures; each edge is followed as the lens drew it and fitted where a
// pinhole would have put it, so that the estimate is the one the
// corrected mapping straightens.  Null: a pinhole.
InclinationEstimate estimate_inclination(const Image& img, double viewangle_deg, Box box, const LensDistortion* lens);
// The whole image is the box.
InclinationEstimate estimate_inclination(const Image& img, double viewangle_deg);

// One line: "inclination=DEG uncertainty=DEG roll=DEG lines=N", followed by
// the levelling advice when the roll is too large; otherwise
// "no estimate: REASON".  Numbers in the C locale whatever the process's.
std::string format_estimate(const InclinationEstimate& e);

}  // namespace lentavo
