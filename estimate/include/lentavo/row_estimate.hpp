// One inclination for the photos of one row.
//
// The photos of a row are taken by one camera turned about the vertical
// axis: they share its inclination, while each may be rolled a little on
// its own.  Every photo's verticals are found as for a single photo (its
// own estimate); then one inclination and one roll per photo are fitted to
// all their segments together, so that the lines of every photo fix the
// common value.  The uncertainty is the spread over resamplings of the
// lines, drawn within each photo, or the joint fit's standard error when
// larger.  A photo whose own estimate lies far beyond the uncertainties
// from the median of the other photos' own estimates is taken for a photo
// of another row.
//
// Camera and conventions as in estimate.hpp; all photos share the view
// angle (and so their focal distance follows from each one's width).
#pragma once

#include <string>
#include <vector>

#include "lentavo/estimate.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/image.hpp"

namespace lentavo {

enum class RowEstimateStatus {
  ok,
  too_few_photos,    // fewer than two
  not_enough_lines,  // the photos together show too few verticals
  foreign_photo,     // a photo's own inclination does not fit the others'
  bad_input,         // a photo empty or unusable, view angle out of range
};

struct RowPhotoEstimate {
  std::string name;
  InclinationEstimate own;  // the photo on its own
  bool used = false;        // its segments took part in the joint fit
  double roll = 0.0;        // degrees, in the joint fit
  int segments = 0;         // segments it gave the joint fit
  // own.inclination minus the row's, and that in units of the two
  // uncertainties combined (0 when the photo has no own estimate).
  double residual = 0.0;
  double deviation = 0.0;
  double rms_px = 0.0;  // its segments' rms distance from the joint fit's lines
};

struct RowEstimate {
  RowEstimateStatus status = RowEstimateStatus::bad_input;
  double inclination = 0.0;  // degrees, up > 0
  double uncertainty = 0.0;  // degrees
  int lines = 0;             // distinct lines over all the photos used
  std::vector<RowPhotoEstimate> photos;  // in the order given
  std::string photo;    // the photo the failure is about, when one is
  std::string message;  // the reason when not ok
};

// A photo lies this many combined uncertainties from the row, and by more
// than kForeignFloor degrees, before it is taken for another row's: the
// single estimates stayed within 1.2 of their uncertainty on the rendered
// scenes.
inline constexpr double kForeignDeviations = 5.0;
inline constexpr double kForeignFloor = 0.2;

// photos and names in the row's order, the same count.  Photos of
// different sizes are allowed (a cropped frame keeps its inclination).
// The photos' own estimates run threads at once; the result is the same
// for any count.  lenses: per photo, the lens its lines are measured
// through (null for a pinhole's); empty for none.
RowEstimate estimate_row_inclination(const std::vector<const Image*>& photos, const std::vector<std::string>& names,
                                     double viewangle_deg, int threads = 1,
                                     const std::vector<const LensDistortion*>& lenses = {});

// One line for the row, "inclination=DEG uncertainty=DEG lines=N photos=N",
// then one per photo, "NAME: own=DEG residual=DEG roll=DEG segments=N";
// otherwise "no estimate: REASON".  C locale numbers.
std::string format_row_estimate(const RowEstimate& e);

}  // namespace lentavo
