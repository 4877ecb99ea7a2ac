// The rows the photos' own inclinations make, found before any photo is
// mapped, for a host that shows them to be changed before the join.
#pragma once

#include <string>
#include <vector>

#include "lentavo/estimate.hpp"
#include "lentavo/image.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/row_join.hpp"

namespace lentavo {

struct SphereRows {
  JoinStatus status = JoinStatus::bad_input;
  std::string photo;  // the photo a failure names
  std::string message;
  std::vector<InclinationEstimate> own;  // per photo as given
  // From the lowest inclination up, each row's photos as given.  A photo
  // without verticals, or one that sees a pole by its own estimate, is a
  // row of its own: the rows without verticals come last.
  std::vector<std::vector<int>> rows;
  std::vector<double> inclinations;  // per row, the median of its photos' own; NAN without
};

// Photos whose own inclinations lie within kRowGap of the next are of one
// row, as the sphere's join groups them; refuses what it refuses.  lenses:
// per photo, the lens its lines are measured through (null for a
// pinhole's); empty for none.
SphereRows find_sphere_rows(const std::vector<const Image*>& photos, const std::vector<std::string>& names,
                            double viewangle, int threads, const std::vector<const LensDistortion*>& lenses = {});

}  // namespace lentavo
