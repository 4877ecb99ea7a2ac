// The procedure that returns the camera's inclination from a drawable's
// converging verticals, for scripts; it changes nothing and has no menu
// entry.  Registered and run by the plug-in's own query and run.
#pragma once

#include <libgimp/gimp.h>

#include <optional>

#include "lentavo/estimate.hpp"
#include "lentavo/image.hpp"
#include "lentavo/lens.hpp"

inline constexpr const char* kEstimateProcedureName = "gimp_lentavo_estimate_inclination";

void estimate_query();

// Runs the procedure when name is its own; false, and nothing done, for
// any other name.
bool estimate_run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
                  GimpParam** return_vals);

// The pixels of the box that the mapping would map (the selection's
// bounding box on the drawable), as the estimate reads them.
lentavo::Image read_picture(gint32 drawable_id, const lentavo::Box& box);

// The estimate of the picture that the mapping would map, at the view
// angle, its lines measured through the lens when one is given (the
// procedure gives the layer's, layer_lens.hpp): the same
// numbers from the dialog, the procedure and the command line for the same
// pixels.
lentavo::InclinationEstimate estimate_drawable(gint32 drawable_id, double viewangle,
                                               const std::optional<lentavo::LensDistortion>& lens);
