// Photos of several rows joined on the sphere.
//
// Every photo is mapped onto the sphere (sphere.hpp) at its row's
// inclination and its own roll: what a photo shows then lands on the
// sphere's grid up to its yaw, so that any two photos, of one row or of
// two, differ by a pure shift.  Within a row the photos of one window all
// share its size and place (the union of the row's footprints), and the
// row is joined as a row of mapped photos (row_join.hpp) with f pixels
// per radian of azimuth on every row.  Between neighbouring rows the
// shifts are measured on the overlaps the same way; the elevation is
// absolute on the sphere, so the vertical one checks the two rows'
// inclinations: it should be the difference of the window tops, that is
// f times the difference of the inclinations less the windows' margins.
// All the shifts are then fitted at once by least squares, each weighed by
// its standard error; a row that goes round ties its last photo to its
// first a circumference further on.
//
// A photo of the sky or the ground without verticals is a row of its own,
// tried at the zenith against the highest row and at the nadir against the
// lowest: its tilt off the pole searched on a grid, it goes where its
// overlaps agree best, and is placed and refined as any photo.
//
// Positions: a photo's x, y is the top-left corner of its mapped window on
// the full sphere, 2 pi f by pi f pixels, column 0 at azimuth -180 degrees
// from the first photo's yaw (the first that is not a pole's, whose yaw
// and roll are one turn), row 0 the zenith.  The placement is whole
// pixels with the fraction folded into each photo's mapping.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/row_blend.hpp"
#include "lentavo/row_estimate.hpp"
#include "lentavo/row_join.hpp"

namespace lentavo {

// Photos whose own inclinations lie closer than this, in degrees, are of
// one row: single estimates err by tenths of a degree, rows lie tens of
// degrees apart.
inline constexpr double kRowGap = 4.0;

struct SphereRow {
  std::vector<int> photos;  // as given; from left to right once joined
  double inclination = 0.0;  // degrees, used
  std::optional<RowEstimate> estimate;  // when it came from the photos
  double uncertainty = 0.0;  // degrees, of the photos' estimate; 0 when given
  // Degrees the overlaps moved the estimate by: inclination
  // is the estimate plus this.
  double corrected = 0.0;
  // A pole's photo without verticals: its inclination 90 or -90 as the
  // overlaps chose, then refined by them.
  bool pole_guessed = false;
  bool closed = false;  // goes round: its last photo overlaps its first
  double closure = 0.0;  // the measured shifts round it minus the circumference, pixels
  // Its photos' window on the full sphere, each at yaw 0: whole pixels.
  double left = 0.0, top = 0.0;
  int width = 0, height = 0;
};

// One measured overlap.  b's window lies at (dx, dy) from a's as measured
// on the two windows, which places it wrap circumferences further to the
// left on the sphere (1 where a row's last photo meets its first).
struct SphereOverlap {
  int a = 0, b = 0;  // photo indices as given
  bool between_rows = false;
  double dx = 0.0, dy = 0.0;
  int wrap = 0;
  double error = 0.0;  // standard error of dx, pixels
  double confidence = 0.0;
  double gain = 1.0;  // a's exposure over b's
  // The placement's shift less the measured one.
  double residual_x = 0.0, residual_y = 0.0;
  // The vertical shift the inclinations give: the difference of the
  // window tops (0 within a row).
  double predicted_dy = 0.0;
};

// The vertical step from one row to the next one up, as measured over
// their overlaps (the median) and as the two inclinations give it.
struct RowStep {
  int lower = 0, upper = 0;  // row indices
  double measured = 0.0, predicted = 0.0;  // pixels, window top to window top
  int overlaps = 0;
};

struct SphereJoinSettings {
  double viewangle = 0.0;  // degrees, the same for every photo
  // The rows: photos per row in the order given; empty to find them by
  // the photos' own inclinations.
  std::vector<int> rows;
  bool auto_inclination = true;  // each row's joint estimate, and each photo's roll from it
  std::vector<double> inclinations;  // per row, degrees, when not auto (with rows given)
  std::vector<double> rolls;  // per photo, degrees, when not auto; empty: none
  // Per photo, the lens its estimate measures through and its mapping
  // undistorts (lensfun's profile); empty, or nullopt, for a pinhole's.
  std::vector<std::optional<LensDistortion>> lenses;
  int threads = 1;
};

struct SphereJoin {
  JoinStatus status = JoinStatus::bad_input;
  std::string photo;  // the photo a failure names
  std::string message;
  std::vector<SphereRow> rows;  // from the lowest inclination up
  std::vector<int> row_of;      // per photo, its row's index
  std::vector<double> roll;     // per photo, degrees, folded into its mapping
  std::vector<SphereOverlap> overlaps;
  std::vector<RowStep> steps;
  double f = 0.0;  // pixels per radian
  double circumference = 0.0;  // 2 pi f
  int full_width = 0, full_height = 0;  // round(2 pi f), round(pi f): the GPano full panorama
  bool full = false;  // some row goes round: the panorama spans 360 degrees
  std::vector<double> x, y;  // per photo, its window's corner on the full sphere
  std::vector<double> gains;  // per photo, for exposure matching: the overlaps' fitted, geometric mean 1
  // The placed photos, copies of those by the seam at 360 degrees among
  // them (placed_photo tells whose), on a canvas whose corner lies at
  // (left, top) on the full sphere.
  RowJoin placed;
  std::vector<int> placed_photo;
  int left = 0, top = 0;
  // The blended panorama: width x height pixels of the canvas from column
  // crop; on a full circle that is the circle's round(2 pi f) columns,
  // turned so that its column 0 is the sphere's.
  int crop = 0, width = 0, height = 0;
};

// Stages: estimate (per photo while rows are found, -1 per row), map,
// measure, place, as a row's.
SphereJoin join_sphere(const std::vector<const Image*>& photos, const std::vector<std::string>& names,
                       const SphereJoinSettings& settings, const JoinProgress& progress = {});

// The placed photos blended, the seams between the photos' optical axes;
// exposure, when asked, matched by gains fitted to every overlap's.  An
// empty image when the join failed.
Image blend_sphere(const SphereJoin& j, const BlendSettings& s);

// Masks for the placed photos stacked as given, the first at the bottom,
// for a host that composes layers: each photo's own part of the canvas
// (the pixels whose nearest axis is its own, among the photos opaque
// there) with the parts of those above it, faded out over width pixels
// across its edge, 0.5 on it; the bottom photo's opaque throughout.  8-bit
// gray, each its photo's mapped size; the copies by a full circle's seam
// after the originals, stacked above them.
std::vector<Image> seam_masks(const SphereJoin& j, double width);

// A photo mapped onto the sphere at the inclination and roll, into the
// given window of the full sphere, moved by shift; refuses as the
// plug-in's mapping does.
std::optional<Image> map_onto_sphere(const Image& photo, double viewangle, double inclination, double roll,
                                     double left, double top, int width, int height, OutputShift shift, int threads,
                                     Refusal* why, const LensDistortion* lens = nullptr);

}  // namespace lentavo
