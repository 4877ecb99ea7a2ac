// The procedure that maps a drawable by a projection named explicitly,
// with the camera's roll, always in the precise rendering: the one way to
// the sphere from scripts.  No menu entry and no dialog; every run mode
// maps with the parameters given.  Registered and run by the plug-in's own
// query and run.
#pragma once

#include <libgimp/gimp.h>

inline constexpr const char* kProjectProcedureName = "gimp_lentavo_project";
// The same with an eighth parameter, whether to correct the lens's
// distortion: the seven-parameter procedure always corrects it where
// lensfun has the photo's profile, and its callers keep their signature.
inline constexpr const char* kProjectLensProcedureName = "gimp_lentavo_project_lens";

void project_query();

// Runs the procedure when name is one of its two; false, and nothing done, for
// any other name.
bool project_run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
                 GimpParam** return_vals);
