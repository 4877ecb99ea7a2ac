// The dialog of the row's join: the view angle (with the image's EXIF),
// the inclination (with the row's own from the photos' verticals), the
// seam width, and a preview of the joined row on reduced copies.
#pragma once

#include <libgimp/gimp.h>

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
