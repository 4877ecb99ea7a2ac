// The procedure's registration and run entries; main hands them to the host
// library.  Kept apart from main so that test plug-ins can reach run under
// another name.
#pragma once

#include <libgimp/gimp.h>

void lentavo_query();
void lentavo_run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
                 GimpParam** return_vals);
