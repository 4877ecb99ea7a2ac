// The procedure that joins the photos of one row, the image's layers from
// the bottom (the row's left end) to the top: each layer mapped, placed by
// the shifts found between neighbours, given a mask that fades it in over
// the middle of its overlap with the layer below, and the canvas fitted to
// the row, in one undo step.  Registered and run by the plug-in's own
// query and run.
#pragma once

#include <libgimp/gimp.h>

inline constexpr const char* kJoinProcedureName = "gimp_lentavo_join";
// The photos of several rows joined on the sphere: the rows found by the
// layers' own inclinations (or given), shown in a dialog to be changed.
inline constexpr const char* kJoinSphereProcedureName = "gimp_lentavo_join_sphere";

void join_query();

// Runs the procedure when name is its own; false, and nothing done, for
// any other name.
bool join_run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals, GimpParam** return_vals);
