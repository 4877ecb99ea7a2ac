/*
 * Registers and answers a GIMP procedure that measures a camera's inclination and roll from a
 * drawable. A run checks its arguments, reads the pixels inside the selection's bounds through
 * GEGL, passes them to the core's estimate with the layer's lens, and packs the outcome into a
 * static array that the host reads afterwards. The reading and estimating steps are also callable
 * on their own, without the procedure's argument checks or its start of GEGL.
 */
#include "estimate_procedure.hpp"
#include "layer_lens.hpp"
#include "render.hpp"
#include "lentavo.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "lentavo/estimate.hpp"
#include "lentavo/image.hpp"

namespace {

// Live for the whole process: the host library reads the return values
// after run has returned.
GimpParam values[7];
// values[6] points into this string, so it may change only when a new run rebuilds the answer.
std::string message;

// The advice for a script: of the procedures it may call next, only the
// one that takes the roll levels the photo; the others do not rotate.
std::string script_advice(const lentavo::InclinationEstimate& e) {
  // With no roll to level, the estimate's own message passes through, which is how a failure's
  // reason reaches the script.
  if (!e.level_first) return e.message;
  char buf[512];
  // The roll is printed twice, signed and then as a magnitude: -1.5 gives "Roll -1.50°" and "1.50°
  // counter-clockwise". Every translation must keep both numbers in this order.
  std::snprintf(buf, sizeof buf,
                e.roll > 0.0 ? _("Roll %.2f°: gimp-lentavo-project, passed the roll, levels the photo in the same "
                                 "resampling; gimp-lentavo and gimp-lentavo-precise do not rotate, so for them "
                                 "first rotate the photo %.2f° clockwise.")
                             : _("Roll %.2f°: gimp-lentavo-project, passed the roll, levels the photo in the same "
                                 "resampling; gimp-lentavo and gimp-lentavo-precise do not rotate, so for them "
                                 "first rotate the photo %.2f° counter-clockwise."),
                e.roll, std::fabs(e.roll));
  return buf;
}

}  // namespace

lentavo::Image read_picture(gint32 drawable_id, const lentavo::Box& box) {
  // The perceptual samples in the layer's own sample type: for a photo
  // opened from a file the very samples the command line reads from it, so
  // both give the same estimate.  A palette is read as its colours.
  const HostFormat hf = host_format(drawable_id);
  lentavo::PixelLayout l = hf.layout;
  // An indexed layer's samples are palette positions, which mean nothing as brightness, so it is
  // read as 8-bit colour instead.
  if (l.indexed) l.type = lentavo::SampleType::u8;
  l.indexed = false;
  l.alpha = gimp_drawable_has_alpha(drawable_id) != 0;
  const bool gray = gimp_drawable_is_gray(drawable_id) != 0;
  // An indexed layer is not gray and so counts three colours: with alpha it has 4 channels, while
  // a gray layer without alpha has 1.
  l.channels = (gray ? 1 : 3) + (l.alpha ? 1 : 0);
  const char* type = "u8";
  switch (l.type) {
    case lentavo::SampleType::u8: type = "u8"; break;
    case lentavo::SampleType::u16: type = "u16"; break;
    case lentavo::SampleType::u32: type = "u32"; break;
    case lentavo::SampleType::f32: type = "float"; break;
    case lentavo::SampleType::f64: type = "double"; break;
  }
  // The name must describe the same channels and sample type as l, because GEGL writes straight
  // into an image laid out by l. A 16-bit RGB layer with alpha gives "R'G'B'A u16", a gray float
  // one without alpha "Y' float".
  const std::string name = std::string(gray ? "Y'" : "R'G'B'") + (l.alpha ? "A " : " ") + type;
  const Babl* format = babl_format_with_space(name.c_str(), babl_format_get_space(hf.format));
  // Allocated before the buffer is taken: if memory runs out here, no GEGL reference is left
  // unreleased.
  lentavo::Image img = lentavo::make_image(box.width(), box.height(), l);
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable_id);
  const GeglRectangle rect{box.x1, box.y1, box.width(), box.height()};
  // The automatic row stride packs the rows without padding, at scale 1.0, so each sample in the
  // image is one of the layer's pixels.
  gegl_buffer_get(buffer, &rect, 1.0, format, img.data.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref(buffer);
  return img;
}

lentavo::InclinationEstimate estimate_drawable(gint32 drawable_id, double viewangle,
                                               const std::optional<lentavo::LensDistortion>& lens) {
  lentavo::Box box{};
  // With no selection these bounds are the whole drawable.
  gimp_drawable_mask_bounds(drawable_id, &box.x1, &box.y1, &box.x2, &box.y2);
  // Running out of memory, in the read or in the measuring, becomes an ordinary failed estimate;
  // other exceptions go on to the caller.
  try {
    return lentavo::estimate_inclination(read_picture(drawable_id, box), viewangle, box, lens ? &*lens : nullptr);
  } catch (const std::bad_alloc&) {
    lentavo::InclinationEstimate e;
    e.status = lentavo::EstimateStatus::failed;
    e.message = "not enough memory to measure this picture";
    return e;
  }
}

void estimate_query() {
  // estimate_run reads these by position: param[1] is the image, param[2] the drawable and
  // param[3] the view angle.
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run_mode"), const_cast<gchar*>("Interactive, non-interactive")},
      {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image")},
      {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Photo to measure")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("viewangle"), const_cast<gchar*>("Horizontal view angle, degrees")},
  };
  // These six fill values[1] to values[6] in this order; the status in values[0] is not declared
  // here. A new result needs a larger array and a higher count in estimate_run as well.
  static const GimpParamDef results[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("found"), const_cast<gchar*>("TRUE when there is an estimate")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("inclination"), const_cast<gchar*>("Camera inclination, degrees, up > 0")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("uncertainty"), const_cast<gchar*>("Its standard deviation, degrees")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("roll"), const_cast<gchar*>("Camera roll, degrees, right side down > 0")},
      {GIMP_PDB_INT32, const_cast<gchar*>("lines"), const_cast<gchar*>("Vertical lines used")},
      {GIMP_PDB_STRING, const_cast<gchar*>("message"),
       const_cast<gchar*>("Why there is no estimate, or the advice for a rolled photo; empty otherwise")},
  };
  gimp_install_procedure(kEstimateProcedureName, N_("Measure the camera's inclination from the photo's converging verticals"),
                         N_("Finds the near-vertical straight edges of the drawable, fits their common vanishing "
                            "point for the given horizontal view angle and returns the camera's inclination with "
                            "its uncertainty and the roll.  Changes nothing."),
                         "The Lentavo developers", "The Lentavo developers", "2026", nullptr,
                         "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN, G_N_ELEMENTS(args), G_N_ELEMENTS(results), args,
                         results);
}

bool estimate_run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
                  GimpParam** return_vals) {
  if (std::strcmp(name, kEstimateProcedureName) != 0) return false;
  *return_vals = values;
  *nreturn_vals = 1;
  values[0].type = GIMP_PDB_STATUS;
  // The answer starts as a calling error with one value, so the early returns below only have to
  // return true, meaning the name was handled.
  values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
  if (nparams != 4) return true;
  // The text domain must be set before script_advice looks up its translations, and GEGL started
  // before any pixels are read.
  bindtextdomain(LENTAVO_TEXT_DOMAIN, LENTAVO_LOCALEDIR);
  bind_textdomain_codeset(LENTAVO_TEXT_DOMAIN, "UTF-8");
  textdomain(LENTAVO_TEXT_DOMAIN);
  start_gegl();
  const gint32 image_id = param[1].data.d_image, drawable_id = param[2].data.d_drawable;
  // Wrong items are calling errors, with the status alone: the host passes
  // no message with an error status from a procedure that declares return
  // values.
  if (!gimp_image_is_valid(image_id) || !gimp_item_is_valid(drawable_id) || !gimp_item_is_drawable(drawable_id) ||
      gimp_item_get_image(drawable_id) != image_id)
    return true;
  // Every answer of the estimate, a view angle it cannot use included, comes
  // back as values with its reason.
  const lentavo::InclinationEstimate e =
      estimate_drawable(drawable_id, param[3].data.d_float, layer_lens(image_id, drawable_id).distortion);
  // A photo that yields no estimate is still a successful call: the script must test found, since
  // the zeros given for the angles then look like real measurements.
  const bool found = e.status == lentavo::EstimateStatus::ok;
  message = script_advice(e);
  values[0].data.d_status = GIMP_PDB_SUCCESS;
  values[1].type = GIMP_PDB_INT32;
  values[1].data.d_int32 = found ? TRUE : FALSE;
  values[2].type = GIMP_PDB_FLOAT;
  values[2].data.d_float = found ? e.inclination : 0.0;
  values[3].type = GIMP_PDB_FLOAT;
  values[3].data.d_float = found ? e.uncertainty : 0.0;
  values[4].type = GIMP_PDB_FLOAT;
  values[4].data.d_float = found ? e.roll : 0.0;
  values[5].type = GIMP_PDB_INT32;
  // Passed on even without an estimate, so a script can see how many lines were counted.
  values[5].data.d_int32 = e.lines;
  values[6].type = GIMP_PDB_STRING;
  values[6].data.d_string = const_cast<gchar*>(message.c_str());
  *nreturn_vals = 7;
  return true;
}
