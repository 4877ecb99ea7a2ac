// The parameters of a call of the plug-in's procedures, for the in-GIMP
// tests and the benchmark alike.
#pragma once

#include <libgimp/gimp.h>

#include "lentavo/settings.hpp"

namespace probe {

// The run mode, image and drawable every procedure takes first.
inline void set_target(GimpParam* p, gint32 run_mode, gint32 image, gint32 drawable) {
  p[0].type = GIMP_PDB_INT32;
  p[0].data.d_int32 = run_mode;
  p[1].type = GIMP_PDB_IMAGE;
  p[1].data.d_image = image;
  p[2].type = GIMP_PDB_DRAWABLE;
  p[2].data.d_drawable = drawable;
}

// The seven settings after them, in the stored record's order.
inline void set_settings(GimpParam* p, const lentavo::TransformVals& v) {
  const double floats[4] = {v.viewangle, v.focallength, v.chipwidth, v.inclination};
  for (int i = 0; i < 4; ++i) {
    p[3 + i].type = GIMP_PDB_FLOAT;
    p[3 + i].data.d_float = floats[i];
  }
  const gint32 ints[3] = {v.perspective, v.stickincl, v.all_layers};
  for (int i = 0; i < 3; ++i) {
    p[7 + i].type = GIMP_PDB_INT32;
    p[7 + i].data.d_int32 = ints[i];
  }
}

}  // namespace probe
