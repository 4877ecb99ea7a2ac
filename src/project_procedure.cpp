/*
 * Registers two procedures that map a drawable by a projection given as a string, and runs either
 * of them. A run checks the parameter count, then the drawable, then the projection's name, and
 * only then builds the settings and the lens and calls render. The status, and the message where
 * there is one, go back through the static values and error_text, which the next run overwrites.
 */
#include "project_procedure.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "layer_lens.hpp"
#include "lentavo.hpp"
#include "lentavo/refusal.hpp"
#include "render.hpp"

namespace {

// Live for the whole process: the host library reads the return values
// after run has returned.
GimpParam values[2];
std::string error_text;

// The match is exact, so "Sphere" gives nullopt. A null pointer is turned away first, because a
// std::string cannot be built from one.
std::optional<lentavo::Transform> projection_named(const char* name) {
  if (name == nullptr) return std::nullopt;
  const std::string n = name;
  if (n == "cylinder") return lentavo::Transform::cylinder;
  if (n == "cone") return lentavo::Transform::cone;
  if (n == "perspective") return lentavo::Transform::perspective;
  if (n == "sphere") return lentavo::Transform::sphere;
  return std::nullopt;
}

}  // namespace

void project_query() {
  // Both procedures share this table: lens_correction must stay last, as the shorter one is
  // registered with the count less one.
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run_mode"), const_cast<gchar*>("Interactive, non-interactive")},
      {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image")},
      {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Input drawable")},
      {GIMP_PDB_STRING, const_cast<gchar*>("projection"),
       const_cast<gchar*>("\"cylinder\", \"cone\", \"perspective\" or \"sphere\"")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("viewangle"), const_cast<gchar*>("Horizontal view angle, degrees")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("inclination"), const_cast<gchar*>("Camera inclination, degrees, up > 0")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("roll"), const_cast<gchar*>("Camera roll, degrees, right side down > 0")},
      {GIMP_PDB_INT32, const_cast<gchar*>("lens_correction"),
       const_cast<gchar*>("Correct the lens's distortion where lensfun has the photo's profile (TRUE, FALSE)")},
  };
  gimp_install_procedure(kProjectProcedureName, "Map a photo by the projection named, with the camera's roll",
                         "The precise rendering of the projection named: a cylinder (level camera), a cone "
                         "(inclined camera), the perspective correction, or the sphere (columns azimuth, rows "
                         "elevation, the same pixels a radian both ways), the roll folded in so that a rolled "
                         "photo comes out level in one resampling, and the lens's distortion corrected in the "
                         "same resampling where lensfun has the profile the photo's EXIF names.",
                         "The Lentavo developers", "The Lentavo developers", "2026", nullptr,
                         "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN, G_N_ELEMENTS(args) - 1, 0, args, nullptr);
  gimp_install_procedure(kProjectLensProcedureName,
                         "Map a photo by the projection named, with the camera's roll, the lens's correction chosen",
                         "gimp-lentavo-project with one more parameter: lens_correction FALSE keeps the lens's "
                         "distortion, which gimp-lentavo-project corrects where lensfun has the photo's profile.",
                         "The Lentavo developers", "The Lentavo developers", "2026", nullptr,
                         "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN, G_N_ELEMENTS(args), 0, args, nullptr);
}

bool project_run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
                 GimpParam** return_vals) {
  const bool with_lens = std::strcmp(name, kProjectLensProcedureName) == 0;
  if (!with_lens && std::strcmp(name, kProjectProcedureName) != 0) return false;
  *return_vals = values;
  *nreturn_vals = 1;
  // The calling error stands until a later step replaces it, so the return on a wrong count needs
  // nothing more.
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
  // No parameter is read before this check. True here means the name was ours, not that the run
  // succeeded.
  if (nparams != (with_lens ? 8 : 7)) return true;
  // The catalogue is bound before the first translated message below can be asked for.
  bindtextdomain(LENTAVO_TEXT_DOMAIN, LENTAVO_LOCALEDIR);
  bind_textdomain_codeset(LENTAVO_TEXT_DOMAIN, "UTF-8");
  textdomain(LENTAVO_TEXT_DOMAIN);
  start_gegl();
  const gint32 run_mode = param[0].data.d_int32, image_id = param[1].data.d_image,
               drawable_id = param[2].data.d_drawable;
  // The message moves into error_text before its pointer is taken: values holds only the pointer,
  // which must outlive this call.
  const auto fail = [&](GimpPDBStatusType status, std::string text) {
    values[0].data.d_status = status;
    error_text = std::move(text);
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = const_cast<gchar*>(error_text.c_str());
    *nreturn_vals = 2;
    return true;
  };
  if (const char* unmappable = drawable_refusal(image_id, drawable_id)) return fail(GIMP_PDB_CALLING_ERROR, unmappable);
  const std::optional<lentavo::Transform> projection = projection_named(param[3].data.d_string);
  if (!projection)
    return fail(GIMP_PDB_CALLING_ERROR,
                _("The projection must be \"cylinder\", \"cone\", \"perspective\" or \"sphere\"."));
  // The defaults, not the dialog's stored settings, fill what the parameters do not set, such as
  // the focal length and chip width.
  TransformVals vals = lentavo::kDefaultVals;
  // The angles narrow to the record's single precision here, while the roll goes on as the double
  // passed.
  vals.viewangle = static_cast<float>(param[4].data.d_float);
  vals.inclination = static_cast<float>(param[5].data.d_float);
  // The flag follows the name, so the record and the projection given to render agree.
  vals.perspective = *projection == lentavo::Transform::perspective ? 1 : 0;
  Projection chosen{*projection, param[6].data.d_float};
  // with_lens is tested first because param[7] exists only in the eight-parameter call. An empty
  // distortion lets the mapping go on uncorrected.
  if (!with_lens || param[7].data.d_int32 != 0) chosen.lens = layer_lens(image_id, drawable_id).distortion;
  lentavo::RefusalRecord refusal;
  render(image_id, drawable_id, vals, FALSE, &refusal, lentavo::Rendering::precise, chosen);
  // A non-interactive caller refreshes the displays itself, once its own steps are done.
  if (run_mode != GIMP_RUN_NONINTERACTIVE) gimp_displays_flush();
  // The parameters were well formed, but the mapping could not be planned or would need too much
  // memory: an execution error, not a calling error.
  if (refusal.refused()) return fail(GIMP_PDB_EXECUTION_ERROR, lentavo::refusal_message(refusal));
  values[0].data.d_status = GIMP_PDB_SUCCESS;
  return true;
}
