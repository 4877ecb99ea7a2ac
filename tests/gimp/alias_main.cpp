/*
 * Builds a plug-in executable that registers the procedure lentavo_test_alias and hands its calls
 * to lentavo_run, which is thus entered under this name.
 */
#include "plugin.hpp"

namespace {

void query() {
  // Callers pass arguments by position, so the order here is the call's signature; the casts are
  // needed because GimpParamDef holds non-const strings.
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run_mode"), const_cast<gchar*>("Run mode")},
      {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image")},
      {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Input drawable")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("viewangle"), const_cast<gchar*>("")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("focallength"), const_cast<gchar*>("")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("chipwidth"), const_cast<gchar*>("")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("inclination"), const_cast<gchar*>("")},
      {GIMP_PDB_INT32, const_cast<gchar*>("perspective"), const_cast<gchar*>("")},
      {GIMP_PDB_INT32, const_cast<gchar*>("stickincl"), const_cast<gchar*>("")},
      {GIMP_PDB_INT32, const_cast<gchar*>("all_layers"), const_cast<gchar*>("")},
  };
  // The null menu label gives the procedure no menu entry, so it is reached by name; it declares
  // no return values.
  gimp_install_procedure("lentavo_test_alias", "Test only", "Test only", "test", "test", "2026",
                         nullptr, "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN, G_N_ELEMENTS(args), 0,
                         args, nullptr);
}

}  // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, lentavo_run};

MAIN()
