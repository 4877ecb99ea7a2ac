#include "plugin.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "estimate_procedure.hpp"
#include "interface.hpp"
#include "project_procedure.hpp"
#include "join_procedure.hpp"
#include "layer_lens.hpp"
#include "lentavo.hpp"
#include "lentavo/refusal.hpp"
#include "lentavo/transform.hpp"
#include "render.hpp"

namespace {

// Live for the whole process: the host library reads the return values
// after run has returned.
TransformVals vals;
ImageVals image_vals;
DrawableVals drawable_vals;
UIVals ui_vals;
GimpParam values[2];
std::string error_text;

constexpr const char* kHelpDomain = "http://gimp-lentavo.sourceforge.invalid/help";

// Another plug-in may keep a blob of another size under the same key: read
// only a blob of exactly the record's size.
template <typename T>
void load_blob(const char* key, T* record) {
  if (gimp_procedural_db_get_data_size(key) == static_cast<gint>(sizeof(T)))
    gimp_procedural_db_get_data(key, record);
}

// The display the dialog would open on: the host's, or the environment's.
bool has_display() {
  const gchar* host = gimp_display_name();
  const gchar* env = g_getenv("DISPLAY");
  return (host != nullptr && *host != '\0') || (env != nullptr && *env != '\0');
}

}  // namespace

void lentavo_query() {
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run_mode"), const_cast<gchar*>("Interactive, non-interactive")},
      {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image")},
      {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Input drawable")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("viewangle"), const_cast<gchar*>("Horizontal view angle")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("focallength"), const_cast<gchar*>("Focal length")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("chipwidth"), const_cast<gchar*>("Chip width")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("inclination"), const_cast<gchar*>("Inclination angle")},
      {GIMP_PDB_INT32, const_cast<gchar*>("perspective"), const_cast<gchar*>("Perspective only (TRUE, FALSE)")},
      {GIMP_PDB_INT32, const_cast<gchar*>("stickincl"), const_cast<gchar*>("Stick the inclination (TRUE, FALSE)")},
      {GIMP_PDB_INT32, const_cast<gchar*>("all_layers"), const_cast<gchar*>("Process all layers (TRUE, FALSE)")},
  };

  gimp_plugin_domain_register(LENTAVO_TEXT_DOMAIN, LENTAVO_LOCALEDIR);

  gchar* help_path = g_build_filename(LENTAVO_DATADIR, "help", nullptr);
  gchar* help_uri = g_filename_to_uri(help_path, nullptr, nullptr);
  g_free(help_path);
  gimp_plugin_help_register(kHelpDomain, help_uri);
  g_free(help_uri);

  // The host translates the blurb and the help with the domain registered
  // above, in the procedure browser and the menu entry's tooltip.
  gimp_install_procedure(
      lentavo::kProcedureName, N_("Map a photo onto a cylinder or a cone, or straighten its verticals, for a panorama"),
      N_("Re-projects the layer (or its selection's box) as if the photo, taken with the given horizontal view "
         "angle, were wrapped onto a surface around the camera: a cylinder for a level camera, a cone for an "
         "inclined one, so that photos taken from one spot join by a horizontal shift; with perspective set, it "
         "only straightens the converging verticals.  The layer gains alpha and takes the result's size in one "
         "undo step.  Scripts get the classic rendering; gimp-lentavo-precise gives the precise one."),
      "The Lentavo developers", "The Lentavo developers", "2012", N_("_Adjust for panorama..."),
      "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN, G_N_ELEMENTS(args), 0, args, nullptr);
  gimp_plugin_menu_register(lentavo::kProcedureName, "<Image>/Filters/Distorts/");
  // For scripts: the same parameters, the precise rendering, no menu entry.
  gimp_install_procedure(
      lentavo::kPreciseProcedureName,
      N_("Map a photo onto a cylinder or a cone, or straighten its verticals, with the precise rendering"),
      N_("The same mapping as gimp-lentavo with the same parameters, rendered with the exact camera geometry "
         "and cubic resampling, so that the photos of one row join to a tenth of a pixel; the lens's distortion "
         "is corrected in the same resampling where lensfun has the profile the photo's EXIF names "
         "(gimp-lentavo-project-lens keeps it)."),
      "The Lentavo developers", "The Lentavo developers", "2026", nullptr, "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN,
      G_N_ELEMENTS(args), 0, args, nullptr);
  estimate_query();
  project_query();
  join_query();
}

namespace {

void run_procedure(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
                   GimpParam** return_vals) {
  if (estimate_run(name, nparams, param, nreturn_vals, return_vals)) return;
  if (project_run(name, nparams, param, nreturn_vals, return_vals)) return;
  if (join_run(name, nparams, param, nreturn_vals, return_vals)) return;
  GimpPDBStatusType status = GIMP_PDB_SUCCESS;
  *nreturn_vals = 1;
  *return_vals = values;

  // The catalogue is installed with the plug-in, also in a user install,
  // where the host's own locale folder is out of reach.
  bindtextdomain(LENTAVO_TEXT_DOMAIN, LENTAVO_LOCALEDIR);
  bind_textdomain_codeset(LENTAVO_TEXT_DOMAIN, "UTF-8");
  textdomain(LENTAVO_TEXT_DOMAIN);

  start_gegl();

  // A caller with fewer than the three leading parameters gets a calling
  // error rather than a read past its array.
  const gint32 run_mode = nparams > 0 ? param[0].data.d_int32 : GIMP_RUN_NONINTERACTIVE;
  const gint32 image_id = nparams > 1 ? param[1].data.d_image : -1;
  const gint32 drawable_id = nparams > 2 ? param[2].data.d_drawable : -1;

  vals = lentavo::kDefaultVals;
  image_vals = lentavo::kDefaultImageVals;
  drawable_vals = lentavo::kDefaultDrawableVals;
  ui_vals = lentavo::kDefaultUIVals;

  // gimp_lentavo renders as it always has, except where the dialog's
  // stored choice applies (the dialog, and Repeat after it); the second
  // procedure is always precise.
  const bool precise_procedure = std::strcmp(name, lentavo::kPreciseProcedureName) == 0;
  lentavo::RenderingVals rendering{precise_procedure ? 1 : 0};
  // The dialog's sphere and roll, stored beside the record: the dialog and
  // Repeat after it use them, scripts never.
  lentavo::ProjectionVals projection = lentavo::kDefaultProjectionVals;
  lentavo::CanvasVals canvas = lentavo::kDefaultCanvasVals;
  // Scripts of gimp_lentavo_precise correct the lens where lensfun has its
  // profile, as the command line does; the dialog's check box holds for
  // the dialog and Repeat.
  lentavo::LensVals lens = lentavo::kDefaultLensVals;

  bool error = false;
  const char* unmappable = nullptr;
  if ((!precise_procedure && std::strcmp(name, lentavo::kProcedureName) != 0) || nparams < 3) {
    status = GIMP_PDB_CALLING_ERROR;
  } else if ((unmappable = drawable_refusal(image_id, drawable_id)) != nullptr) {
    status = GIMP_PDB_CALLING_ERROR;
    error_text = unmappable;
    error = true;
  } else {
    switch (run_mode) {
      case GIMP_RUN_NONINTERACTIVE:
        if (nparams != 10) {
          status = GIMP_PDB_CALLING_ERROR;
        } else {
          vals.viewangle = static_cast<float>(param[3].data.d_float);
          vals.focallength = static_cast<float>(param[4].data.d_float);
          vals.chipwidth = static_cast<float>(param[5].data.d_float);
          vals.inclination = static_cast<float>(param[6].data.d_float);
          vals.perspective = param[7].data.d_int32;
          vals.stickincl = param[8].data.d_int32;
          vals.all_layers = param[9].data.d_int32;
        }
        break;
      case GIMP_RUN_INTERACTIVE: {
        if (!has_display()) {
          // Without a display the toolkit would end the process, and the
          // caller would learn only that it returned nothing.
          status = GIMP_PDB_CALLING_ERROR;
          error_text = _("An interactive run needs a display for its dialog: without one, call the procedure "
                         "with RUN-NONINTERACTIVE and the settings.");
          error = true;
          break;
        }
        load_blob(lentavo::kSettingsKey, &vals);
        load_blob(lentavo::kUISettingsKey, &ui_vals);
        load_blob(lentavo::kCanvasSettingsKey, &canvas);
        if (!precise_procedure) {
          rendering = lentavo::kDefaultRenderingVals;
          load_blob(lentavo::kRenderingSettingsKey, &rendering);
        }
        load_blob(lentavo::kProjectionSettingsKey, &projection);
        load_blob(lentavo::kLensSettingsKey, &lens);
        GimpDrawable* drawable = gimp_drawable_get(drawable_id);
        if (!dialog(image_id, drawable, &vals, &image_vals, &drawable_vals, &ui_vals, &rendering, precise_procedure,
                    &projection, &canvas, &lens))
          status = GIMP_PDB_CANCEL;
        gimp_drawable_detach(drawable);
        break;
      }
      case GIMP_RUN_WITH_LAST_VALS:
        load_blob(lentavo::kSettingsKey, &vals);
        if (!precise_procedure) load_blob(lentavo::kRenderingSettingsKey, &rendering);
        load_blob(lentavo::kProjectionSettingsKey, &projection);
        load_blob(lentavo::kLensSettingsKey, &lens);
        break;
      default:
        // Not a mode of the host: no telling which settings the caller meant.
        status = GIMP_PDB_CALLING_ERROR;
        break;
    }
  }

  if (status == GIMP_PDB_SUCCESS) {
    // The frame plans and refuses before its first change to the image.
    lentavo::RefusalRecord refusal;
    const char* failure = nullptr;
    const lentavo::Rendering how = rendering.precise != 0 ? lentavo::Rendering::precise : lentavo::Rendering::classic;
    // Only the dialog's OK fits the canvas: scripts and Repeat get the
    // canvas they had, as they always did.
    const gboolean fit = run_mode == GIMP_RUN_INTERACTIVE && canvas.fit != 0 && only_layer(image_id, drawable_id);
    Projection chosen{lentavo::chosen_projection(vals, projection), static_cast<double>(projection.roll)};
    // The classic rendering is a pinhole's: lensfun is not even asked.
    if (lens.correct != 0 && (how == lentavo::Rendering::precise || !lentavo::has_classic(chosen.transform)))
      chosen.lens = layer_lens(image_id, drawable_id).distortion;
    render(image_id, drawable_id, vals, FALSE, &refusal, how, chosen, &failure, fit);
    if (refusal.refused() || failure != nullptr) {
      // A script's double beyond single precision is quoted as it passed it.
      if (refusal.refused() && run_mode == GIMP_RUN_NONINTERACTIVE)
        lentavo::quote_passed(refusal, param[3].data.d_float, param[6].data.d_float);
      status = GIMP_PDB_EXECUTION_ERROR;
      error_text = failure != nullptr ? failure : lentavo::refusal_message(refusal);
      error = true;
    }
    if (run_mode != GIMP_RUN_NONINTERACTIVE) gimp_displays_flush();
    // Settings that were refused are not stored: the next run would open on them.
    if (run_mode == GIMP_RUN_INTERACTIVE && status == GIMP_PDB_SUCCESS) {
      gimp_procedural_db_set_data(lentavo::kSettingsKey, &vals, sizeof vals);
      gimp_procedural_db_set_data(lentavo::kUISettingsKey, &ui_vals, sizeof ui_vals);
      gimp_procedural_db_set_data(lentavo::kCanvasSettingsKey, &canvas, sizeof canvas);
      if (!precise_procedure)
        gimp_procedural_db_set_data(lentavo::kRenderingSettingsKey, &rendering, sizeof rendering);
      gimp_procedural_db_set_data(lentavo::kProjectionSettingsKey, &projection, sizeof projection);
      gimp_procedural_db_set_data(lentavo::kLensSettingsKey, &lens, sizeof lens);
    }
  }

  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = status;
  if (error) {
    *nreturn_vals = 2;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = const_cast<gchar*>(error_text.c_str());
  }
}

}  // namespace

// The host calls this from C: no exception may leave it.  The transforms
// allocate all they need before the first change, so a run that throws
// has changed nothing.
void lentavo_run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
                 GimpParam** return_vals) {
  try {
    run_procedure(name, nparams, param, nreturn_vals, return_vals);
    return;
  } catch (const std::bad_alloc&) {
    error_text = _("Not enough memory for this run: nothing was changed.");
  } catch (const std::exception& e) {
    gchar* text = g_strdup_printf(_("The run stopped on an internal error (%s): nothing was changed."), e.what());
    error_text = text;
    g_free(text);
  } catch (...) {
    error_text = _("The run stopped on an internal error: nothing was changed.");
  }
  *nreturn_vals = 2;
  *return_vals = values;
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_EXECUTION_ERROR;
  values[1].type = GIMP_PDB_STRING;
  values[1].data.d_string = const_cast<gchar*>(error_text.c_str());
}
