#include "plugin.hpp"

namespace {

void query() { lentavo_query(); }

void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
         GimpParam** return_vals) {
  lentavo_run(name, nparams, param, nreturn_vals, return_vals);
}

}  // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()
