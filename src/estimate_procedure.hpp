// The procedure that returns the camera's inclination from a drawable's
// converging verticals, for scripts; it changes nothing and has no menu
// entry.  Registered and run by the plug-in's own query and run.
#pragma once

#include <libgimp/gimp.h>

#include "lentavo/image.hpp"

inline constexpr const char* kEstimateProcedureName = "gimp_lentavo_estimate_inclination";

void estimate_query();

// Runs the procedure when name is its own; false, and nothing done, for
// any other name.
bool estimate_run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
                  GimpParam** return_vals);

// The drawable as gray with alpha in 16 bits, all of it (selection or not):
// what the estimate reads.
lentavo::Image read_gray(gint32 drawable_id);
