// The dialog of the row's join: the view angle (with the image's EXIF),
// the inclination (with the row's own from the photos' verticals), the
// seam width, and a preview of the joined row on reduced copies.  And the
// sphere's: the view angle, the seam width, and the rows the photos' own
// inclinations make, each layer's row and each row's inclination to be
// changed.
#pragma once

#include <libgimp/gimp.h>

#include <string>
#include <vector>

#include "lentavo/image.hpp"

struct JoinVals {
  float viewangle;
  float inclination;
  gint32 from_photos;  // TRUE: the row's inclination from the photos when run
  gint32 seam;         // pixels
};

inline constexpr JoinVals kDefaultJoinVals{65.0f, 0.0f, 1, 64};
inline constexpr const char* kJoinSettingsKey = "gimp_lentavo_join";

// Edits vals in place; TRUE when the user pressed OK.
gboolean join_dialog(gint32 image_id, JoinVals* vals);

struct JoinSphereVals {
  float viewangle;
  gint32 from_photos;  // TRUE: each row's inclination from its photos when run
  gint32 seam;         // pixels
};

inline constexpr JoinSphereVals kDefaultJoinSphereVals{65.0f, 1, 64};
inline constexpr const char* kJoinSphereSettingsKey = "gimp_lentavo_join_sphere";

// The rows as the dialog leaves them: each photo's row from 1, and each
// row's inclination, degrees.
struct SphereRowChoice {
  std::vector<int> row_of;
  std::vector<double> inclinations;
};

// The photos are the image's layers from the bottom up, read in full: the
// rows are found on them.  Edits vals and rows; TRUE when the user pressed OK.
gboolean join_sphere_dialog(gint32 image_id, const std::vector<const lentavo::Image*>& photos,
                            const std::vector<std::string>& names, JoinSphereVals* vals, SphereRowChoice* rows);
