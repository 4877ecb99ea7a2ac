#include "interface.hpp"

#include <gexiv2/gexiv2.h>
#include <libgimp/gimpui.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "estimate_procedure.hpp"
#include "layer_lens.hpp"
#include "lentavo/dialog_rules.hpp"
#include "lentavo/estimate.hpp"
#include "lentavo/exif.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/refusal.hpp"
#include "lentavo/transform.hpp"
#include "render.hpp"

namespace {

constexpr int kPreviewSize = 256;

struct DialogState {
  TransformVals* settings;
  GtkObject* viewangle_adj;
  GtkObject* focallength_adj;
  GtkObject* chipwidth_adj;
  GtkObject* inclination_adj;
  GtkWidget* preview_area;
  GtkWidget* preview_frame;
  GtkWidget* reason_label;  // why the settings cannot be mapped; hidden while they can
  GtkWidget* dialog;
  GtkWidget* estimate_label;  // the last estimate's lines and uncertainty; hidden before the first
  bool estimate_setting;      // the estimate itself moves the inclination: its text stays
  guint watch;                // the timer that watches the selection and the layer
  gint32 drawable_id;         // the user's layer, which the estimate reads
  std::optional<lentavo::Lens> exif_lens;  // what the photo's EXIF fills in, when it can
  lentavo::ExifTags exif_tags;
  std::optional<lentavo::CropFactor> camera_crop;  // lensfun's, for the crop factor field
  GtkWidget* exif_button;
  lentavo::Box box;       // the user's box: what OK would map
  int layer_width, layer_height;
  bool mappable;          // the current settings map the user's layer
  std::vector<guchar> shown;  // the last picture drawn, RGBA
  gint32 updating;
  double stick_viewangle;
  double stick_inclination;
  gint32 pv_image;
  gint32 pv_source;
  gint32 pv_layer;
  // How the preview turns a result pixel into RGBA.
  GimpImageBaseType base_type;
  std::vector<guchar> colormap;  // 3 bytes per entry, indexed images only
  lentavo::RenderingVals* rendering;  // null: the classic rendering, no choice shown
  lentavo::ProjectionVals* projection;  // null: no sphere and no roll shown
  GtkObject* roll_adj;
  lentavo::CanvasVals* canvas;        // null: no choice shown
  lentavo::LensVals* lens;            // null: no choice shown, no correction
  LayerLens photo_lens;               // what lensfun has for the photo
  GtkWidget* lens_box;
  GtkWidget* lens_label;
  double pv_scale;                    // the preview copy's pixel x shows the layer's x * pv_scale
};

Projection projection_of(const DialogState& st) {
  const lentavo::ProjectionVals p = st.projection != nullptr ? *st.projection : lentavo::kDefaultProjectionVals;
  return {lentavo::chosen_projection(*st.settings, p), static_cast<double>(p.roll)};
}

lentavo::Rendering rendering_of(const DialogState& st) {
  return st.rendering != nullptr && st.rendering->precise != 0 ? lentavo::Rendering::precise
                                                                : lentavo::Rendering::classic;
}

bool maps_precisely(const DialogState& st) {
  return rendering_of(st) == lentavo::Rendering::precise || !lentavo::has_classic(projection_of(st).transform);
}

// The lens's line says what OK will do with the lens; its box can be
// changed only where there is a correction to turn off.
void update_lens(DialogState* st) {
  if (st->lens == nullptr || st->lens_label == nullptr) return;
  const std::string& name = st->photo_lens.name;
  const bool precise = maps_precisely(*st);
  char buf[512];
  if (name.empty())
    std::snprintf(buf, sizeof buf, "%s", _("Lens: no profile in lensfun's database for this photo"));
  else if (!precise)
    std::snprintf(buf, sizeof buf, _("Lens: %s; the classic rendering keeps its distortion"), name.c_str());
  else if (!st->photo_lens.distortion)
    std::snprintf(buf, sizeof buf, _("Lens: %s; the layer is not the photo's whole frame, its distortion is kept"),
                  name.c_str());
  else if (st->lens->correct != 0)
    std::snprintf(buf, sizeof buf, _("Lens: %s, distortion corrected"), name.c_str());
  else
    std::snprintf(buf, sizeof buf, _("Lens: %s, distortion kept"), name.c_str());
  gtk_label_set_text(GTK_LABEL(st->lens_label), buf);
  gtk_widget_set_sensitive(st->lens_box, precise && st->photo_lens.distortion ? TRUE : FALSE);
}

// What OK maps, on the preview's reduced copy.
Projection preview_projection(const DialogState& st) {
  Projection p = projection_of(st);
  if (st.lens != nullptr && st.lens->correct != 0 && st.photo_lens.distortion)
    p.lens = reduced_lens(*st.photo_lens.distortion, st.pv_scale);
  return p;
}

UIVals* ui_state = nullptr;

// The private image that the preview renders on: a reduced copy of the
// whole layer (selection or not), always with alpha, undo disabled.
gint32 create_pv_image(GimpDrawable* drawable, gint32 image_id, gint32* layer_id, double* scale) {
  const GimpImageBaseType base = gimp_image_base_type(image_id);
  const gint32 pv_image = gimp_image_new(kPreviewSize, kPreviewSize, base);
  gimp_image_undo_disable(pv_image);
  if (base == GIMP_INDEXED) {
    gint ncolors = 0;
    guchar* cmap = gimp_image_get_colormap(image_id, &ncolors);
    gimp_image_set_colormap(pv_image, cmap, ncolors);
    g_free(cmap);
  }

  const lentavo::PreviewCopy copy = lentavo::preview_copy(drawable->width, drawable->height);
  *scale = copy.scale;
  const gint32 layer = gimp_layer_new(pv_image, "preview_original", static_cast<gint>(copy.width),
                                      static_cast<gint>(copy.height), gimp_drawable_type(drawable->drawable_id),
                                      100.0, GIMP_NORMAL_MODE);
  *layer_id = layer;
  if (!gimp_drawable_has_alpha(layer)) gimp_layer_add_alpha(layer);
  gimp_image_add_layer(pv_image, layer, -1);

  // Whole source rows, read in the copy's 8-bit format (an index stays an
  // index); a pixel fetcher would stop at the selection's bounds.
  const gint32 src_id = drawable->drawable_id;
  const gboolean indexed = base == GIMP_INDEXED;
  const Babl* dst_format = gimp_drawable_get_format(layer);
  const Babl* row_format = indexed ? gimp_drawable_get_format(src_id) : dst_format;
  const int row_bpp = babl_format_get_bytes_per_pixel(row_format);
  const int dst_bpp = babl_format_get_bytes_per_pixel(dst_format);
  const gint src_w = gimp_drawable_width(src_id);
  std::vector<guchar> src_row(static_cast<std::size_t>(src_w) * row_bpp);
  std::vector<guchar> out(static_cast<std::size_t>(copy.width) * copy.height * dst_bpp);
  GeglBuffer* src_buffer = gimp_drawable_get_buffer(src_id);
  guchar* o = out.data();
  for (guint y = 0; y < copy.height; ++y) {
    const int sy = lentavo::trunc_to_int(y * copy.scale);
    const GeglRectangle row{0, sy, src_w, 1};
    gegl_buffer_get(src_buffer, &row, 1.0, row_format, src_row.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    for (guint x = 0; x < copy.width; ++x, o += dst_bpp) {
      const int sx = lentavo::trunc_to_int(x * copy.scale);
      o[dst_bpp - 1] = 255;  // opaque where the source has no alpha
      std::memcpy(o, src_row.data() + static_cast<std::size_t>(sx) * row_bpp, static_cast<std::size_t>(row_bpp));
    }
  }
  g_object_unref(src_buffer);
  GeglBuffer* dst_buffer = gimp_drawable_get_buffer(layer);
  const GeglRectangle all{0, 0, static_cast<gint>(copy.width), static_cast<gint>(copy.height)};
  gegl_buffer_set(dst_buffer, &all, 0, dst_format, out.data(), GEGL_AUTO_ROWSTRIDE);
  g_object_unref(dst_buffer);
  gimp_drawable_set_visible(layer, FALSE);
  return pv_image;
}

// One result pixel (value/alpha or index/alpha for two-byte layers) as RGBA.
void to_rgba(const DialogState& st, guchar* slot, int bpp) {
  if (bpp == 4) return;
  const guchar v = slot[0], alpha = slot[1];
  if (st.base_type == GIMP_INDEXED && static_cast<std::size_t>(v) * 3 + 2 < st.colormap.size()) {
    std::memcpy(slot, st.colormap.data() + static_cast<std::size_t>(v) * 3, 3);
  } else {
    slot[1] = slot[2] = v;
  }
  slot[3] = alpha;
}

void draw_preview(DialogState* st, const std::vector<guchar>& rgba) {
  gimp_preview_area_draw(GIMP_PREVIEW_AREA(st->preview_area), 0, 0, kPreviewSize, kPreviewSize,
                         GIMP_RGBA_IMAGE, rgba.data(), kPreviewSize * 4);
  gtk_widget_queue_draw(st->preview_area);
}

// While the settings cannot be mapped the last picture stays, faded, under
// a frame label that says so, with the reason beside it.
void show_state(DialogState* st, bool current, const std::string& reason) {
  gtk_frame_set_label(GTK_FRAME(st->preview_frame), current ? _("Preview") : _("Preview (not current)"));
  gtk_label_set_text(GTK_LABEL(st->reason_label), reason.c_str());
  if (reason.empty())
    gtk_widget_hide(st->reason_label);
  else
    gtk_widget_show(st->reason_label);
  if (current || st->shown.empty()) return;
  std::vector<guchar> faded = st->shown;
  for (std::size_t i = 3; i < faded.size(); i += 4) faded[i] = static_cast<guchar>(faded[i] / 4);
  draw_preview(st, faded);
}

void render_preview(DialogState* st) {
  update_lens(st);
  // Judged on the user's layer and box, which OK maps, not on the copy.
  const Projection chosen = projection_of(*st);
  const lentavo::RefusalRecord refusal =
      lentavo::check_settings(chosen.transform, *st->settings, st->box, rendering_of(*st), chosen.roll);
  st->mappable = !refusal.refused();
  if (!st->mappable) {
    show_state(st, false, lentavo::refusal_message(refusal));
    return;
  }
  if (st->pv_layer > 0) gimp_image_remove_layer(st->pv_image, st->pv_layer);
  st->pv_layer =
      render(st->pv_image, st->pv_source, *st->settings, TRUE, nullptr, rendering_of(*st), preview_projection(*st));
  if (st->pv_layer < 0) {
    show_state(st, false, _("The preview cannot show these settings; OK maps the layer with them."));
    return;
  }

  GimpDrawable* result = gimp_drawable_get(st->pv_layer);
  const guint w = result->width, h = result->height;
  const int bpp = static_cast<int>(result->bpp);
  std::vector<guchar> buf(static_cast<std::size_t>(kPreviewSize) * kPreviewSize * 4);
  GimpPixelFetcher* pft = gimp_pixel_fetcher_new(result, FALSE);
  gimp_pixel_fetcher_set_edge_mode(pft, GIMP_PIXEL_FETCHER_EDGE_BLACK);
  const int dx = lentavo::preview_offset(w), dy = lentavo::preview_offset(h);
  guchar* p = buf.data();
  for (int r = 0; r < kPreviewSize; ++r) {
    for (int c = 0; c < kPreviewSize; ++c, p += 4) {
      p[3] = 255;
      gimp_pixel_fetcher_get_pixel(pft, c + dx, r + dy, p);
      to_rgba(*st, p, bpp);
    }
  }
  gimp_pixel_fetcher_destroy(pft);
  gimp_drawable_detach(result);
  st->shown = std::move(buf);
  draw_preview(st, st->shown);
  show_state(st, true, "");
}

void capture_stick_pair(DialogState* st) {
  st->stick_viewangle = st->settings->viewangle;
  st->stick_inclination = st->settings->inclination;
}

// Writes a computed value into its field and moves its control; the
// control's own handler meets the guard and does nothing.
void set_linked(float* field, GtkObject* adj, float value) {
  *field = value;
  gtk_adjustment_set_value(GTK_ADJUSTMENT(adj), static_cast<double>(*field));
}

// The estimate's report describes the photo, the box and the numbers it was
// made with: it goes as soon as any of them changes.
void clear_estimate(DialogState* st) {
  if (st->estimate_setting) return;
  gtk_label_set_text(GTK_LABEL(st->estimate_label), "");
  gtk_widget_hide(st->estimate_label);
}

// Every handler: guard, own work, release, one preview render.  A change of
// the camera's numbers or the mode makes the estimate's report stale.
template <typename Work>
void handle(DialogState* st, Work work, bool stales_estimate = true) {
  if (st->updating) return;
  st->updating = TRUE;
  work();
  st->updating = FALSE;
  if (stales_estimate) clear_estimate(st);
  render_preview(st);
}

void viewangle_changed(GtkAdjustment* adj, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  handle(st, [&] {
    st->settings->viewangle = static_cast<float>(gtk_adjustment_get_value(adj));
    if (!st->settings->stickincl) return;
    const std::optional<float> incl = lentavo::stick_inclination(
        st->settings->viewangle, st->stick_viewangle, st->stick_inclination, st->settings->perspective != 0);
    if (incl) set_linked(&st->settings->inclination, st->inclination_adj, *incl);
  });
}

void update_viewangle_from_lens(DialogState* st) {
  const std::optional<float> va = lentavo::lens_viewangle(st->settings->focallength, st->settings->chipwidth);
  if (va) set_linked(&st->settings->viewangle, st->viewangle_adj, *va);
}

void focallength_changed(GtkAdjustment* adj, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  handle(st, [&] {
    st->settings->focallength = static_cast<float>(gtk_adjustment_get_value(adj));
    if (static_cast<double>(st->settings->focallength) > 0.00001) update_viewangle_from_lens(st);
  });
}

void chipwidth_changed(GtkAdjustment* adj, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  handle(st, [&] {
    st->settings->chipwidth = static_cast<float>(gtk_adjustment_get_value(adj));
    update_viewangle_from_lens(st);
  });
}

void incline_changed(GtkAdjustment* adj, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  handle(st, [&] {
    st->settings->inclination = static_cast<float>(gtk_adjustment_get_value(adj));
    if (st->settings->stickincl) capture_stick_pair(st);
  });
}

void perspective_toggled(GtkToggleButton* button, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  handle(st, [&] { st->settings->perspective = gtk_toggle_button_get_active(button); });
}

void stickincl_toggled(GtkToggleButton* button, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  handle(
      st,
      [&] {
        st->settings->stickincl = gtk_toggle_button_get_active(button);
        capture_stick_pair(st);
      },
      false);
}

// The preview shows the result alone, canvas or not: nothing to redraw.
void fit_toggled(GtkToggleButton* button, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  if (st->updating) return;
  st->canvas->fit = gtk_toggle_button_get_active(button) ? 1 : 0;
}

void sphere_toggled(GtkToggleButton* button, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  handle(st, [&] { st->projection->sphere = gtk_toggle_button_get_active(button) ? 1 : 0; });
}

void roll_changed(GtkAdjustment* adj, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  handle(st, [&] { st->projection->roll = static_cast<float>(gtk_adjustment_get_value(adj)); });
}

void lens_toggled(GtkToggleButton* button, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  // The estimate measures through the lens or not: its report goes.
  handle(st, [&] { st->lens->correct = gtk_toggle_button_get_active(button) ? 1 : 0; });
}

void rendering_toggled(GtkToggleButton* button, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  handle(st, [&] { st->rendering->precise = gtk_toggle_button_get_active(button) ? 1 : 0; }, false);
}

}  // namespace

// The photo's EXIF and XMP tags as the image holds them, over the image's
// own size: GIMP may have turned the photo upright on opening.  gexiv2
// gives no value's type, so the core judges the text alone.
lentavo::ExifTags read_exif(gint32 image_id) {
  const int iw = gimp_image_width(image_id), ih = gimp_image_height(image_id);
  GimpMetadata* metadata = gimp_image_get_metadata(image_id);
  GExiv2Metadata* m = metadata != nullptr ? GEXIV2_METADATA(metadata) : nullptr;
  const auto lookup = [m](const char* key) -> std::optional<lentavo::ExifTagValue> {
    if (m == nullptr || !gexiv2_metadata_has_tag(m, key)) return std::nullopt;
    gchar* text = gexiv2_metadata_get_tag_string(m, key);
    if (text == nullptr) return std::nullopt;
    lentavo::ExifTagValue v{"", text};
    g_free(text);
    return v;
  };
  const lentavo::ExifTags t = lentavo::read_exif_tags(lookup, iw, ih);
  if (metadata != nullptr) g_object_unref(metadata);
  return t;
}

namespace {

const char* translated(const char* s) { return _(s); }

// The button's lens and tooltip from the photo's tags and the crop factor.
void update_exif_button(DialogState* st, const std::optional<lentavo::CropFactor>& crop) {
  const lentavo::ExifViewAngle exif = lentavo::exif_viewangle(st->exif_tags, crop);
  st->exif_lens = lentavo::lens_for_viewangle(exif, st->exif_tags);
  std::string tip;
  if (st->exif_lens) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  _("Focal length %.2f mm and the chip width that give the photo's view angle, %.1f°, from %s"),
                  static_cast<double>(st->exif_lens->focallength), *exif.degrees,
                  lentavo::exif_way_text(exif, translated).c_str());
    tip = buf;
    if (!exif.disagreeing.empty())
      tip += std::string("\n") + _("Other tags disagree:") + " " + lentavo::exif_disagreement_text(exif, translated);
  } else if (!exif.degrees) {
    tip = std::string(_("The photo's EXIF data lack these tags:")) + " " +
          lentavo::exif_missing_text(exif.missing, translated);
  } else {
    tip = _("The photo's lens is beyond the range of the focal length or the chip width");
  }
  gimp_help_set_help_data(st->exif_button, tip.c_str(), nullptr);
  gtk_widget_set_sensitive(st->exif_button, st->exif_lens ? TRUE : FALSE);
}

void crop_changed(GtkAdjustment* adj, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  const double c = gtk_adjustment_get_value(adj);
  std::optional<lentavo::CropFactor> crop;
  if (st->camera_crop && std::fabs(c - st->camera_crop->factor) < 5e-4)
    crop = st->camera_crop;
  else if (c > 0.0)
    crop = lentavo::CropFactor{c, ""};
  update_exif_button(st, crop);
}

void exif_clicked(GtkButton*, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  if (!st->exif_lens) return;
  handle(st, [&] {
    set_linked(&st->settings->focallength, st->focallength_adj, st->exif_lens->focallength);
    set_linked(&st->settings->chipwidth, st->chipwidth_adj, st->exif_lens->chipwidth);
    update_viewangle_from_lens(st);
  });
}

std::string estimate_text(const lentavo::InclinationEstimate& e, bool turns) {
  char buf[256];
  switch (e.status) {
    case lentavo::EstimateStatus::ok: {
      std::snprintf(buf, sizeof buf, _("%d lines, uncertainty %.2f°"), e.lines, e.uncertainty);
      std::string s = buf;
      if (e.level_first && !turns) {
        // Roll is the camera's right side down, which turns the picture
        // counter-clockwise: it is turned back clockwise.  The classic
        // mapping does not rotate, hence "first".
        std::snprintf(buf, sizeof buf,
                      e.roll > 0.0 ? _("Roll %.2f°: first rotate the photo %.2f° clockwise.")
                                   : _("Roll %.2f°: first rotate the photo %.2f° counter-clockwise."),
                      e.roll, std::fabs(e.roll));
        s += std::string("\n") + buf;
      }
      return s;
    }
    case lentavo::EstimateStatus::not_enough_lines:
      // "Only": so many agreeing lines could meet in one point by chance.
      std::snprintf(buf, sizeof buf,
                    dngettext(LENTAVO_TEXT_DOMAIN, "No estimate: only %d vertical line agrees.",
                              "No estimate: only %d vertical lines agree.", static_cast<unsigned long>(e.lines)),
                    e.lines);
      return buf;
    case lentavo::EstimateStatus::beyond_range:
      return _("No estimate: the vertical lines meet at no inclination within 80° at this view angle.");
    case lentavo::EstimateStatus::bad_input:
      // The mapping's own refusal of the view angle or the selection,
      // translated by the core.
      return std::string(_("No estimate:")) + " " + e.message;
    case lentavo::EstimateStatus::failed:
      break;
  }
  return std::string(_("No estimate: the photo could not be measured.")) + " (" + e.message + ")";
}

// Reads the box OK would map at the view angle shown; the inclination's own
// handler then stores it and redraws the preview.
void estimate_clicked(GtkButton*, gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  if (st->updating) return;
  // Through the photo's lens, as the procedure and the command line
  // measure, unless its correction is turned off.
  std::optional<lentavo::LensDistortion> lens;
  if (st->lens == nullptr)
    lens = layer_lens(st->exif_tags, st->drawable_id).distortion;
  else if (st->lens->correct != 0)
    lens = st->photo_lens.distortion;
  const lentavo::InclinationEstimate e =
      estimate_drawable(st->drawable_id, static_cast<double>(st->settings->viewangle), lens);
  gtk_label_set_text(GTK_LABEL(st->estimate_label), estimate_text(e, st->roll_adj != nullptr).c_str());
  gtk_widget_show(st->estimate_label);
  if (e.status != lentavo::EstimateStatus::ok) return;
  // The roll first, without a render of its own: the inclination's handler
  // (or the render below) shows both.
  if (st->roll_adj != nullptr) {
    st->updating = TRUE;
    st->projection->roll = static_cast<float>(e.roll);
    gtk_adjustment_set_value(GTK_ADJUSTMENT(st->roll_adj), static_cast<double>(st->projection->roll));
    st->updating = FALSE;
  }
  GtkAdjustment* adj = GTK_ADJUSTMENT(st->inclination_adj);
  // Released however the preview's render ends.
  struct Setting {
    DialogState* st;
    ~Setting() { st->estimate_setting = false; }
  } setting{st};
  st->estimate_setting = true;
  if (std::fabs(gtk_adjustment_get_value(adj) - e.inclination) < 1e-9)
    render_preview(st);
  else
    gtk_adjustment_set_value(adj, e.inclination);
}

// The selection's box and the layer can change in the image window while
// the dialog is open: the refusal is judged on the new box, and an
// estimate made on the old picture goes.
gboolean watch_image(gpointer data) {
  auto* st = static_cast<DialogState*>(data);
  if (!gimp_item_is_valid(st->drawable_id)) return G_SOURCE_CONTINUE;
  lentavo::Box box{};
  gimp_drawable_mask_bounds(st->drawable_id, &box.x1, &box.y1, &box.x2, &box.y2);
  const int w = gimp_drawable_width(st->drawable_id), h = gimp_drawable_height(st->drawable_id);
  if (box.x1 != st->box.x1 || box.y1 != st->box.y1 || box.x2 != st->box.x2 || box.y2 != st->box.y2 ||
      w != st->layer_width || h != st->layer_height) {
    // No exception may cross the main loop's C frames (see guarded).
    try {
      handle(st, [&] {
        st->box = box;
        // A layer cut or scaled is no longer the frame the lens drew.
        if (st->lens != nullptr && (w != st->layer_width || h != st->layer_height))
          st->photo_lens = layer_lens(st->exif_tags, st->drawable_id);
        st->layer_width = w;
        st->layer_height = h;
      });
    } catch (const std::bad_alloc&) {
      st->updating = FALSE;
      show_state(st, false, _("Not enough memory for the preview."));
    } catch (...) {
      st->updating = FALSE;
      show_state(st, false, _("The preview stopped on an internal error."));
    }
  }
  return G_SOURCE_CONTINUE;
}

// Help through GIMP where it has a browser to show the page with (its help
// browser or the web browser plug-in, as Preferences choose); without one,
// the local page in the desktop's default application, in the first
// language of the user's that has one.
void show_help(const gchar* help_id, gpointer help_data) {
  gchar* browser = gimp_gimprc_query("help-browser");
  const bool gimp_browser = browser == nullptr || std::strcmp(browser, "web-browser") != 0;
  g_free(browser);
  if ((gimp_browser && gimp_procedural_db_proc_exists("extension-gimp-help-browser")) ||
      gimp_procedural_db_proc_exists("plug-in-web-browser")) {
    gimp_standard_help_func(help_id, help_data);
    return;
  }
  std::string page;
  for (const gchar* const* lang = g_get_language_names(); *lang != nullptr && page.empty(); ++lang) {
    gchar* path = g_build_filename(LENTAVO_DATADIR, "help", *lang, "index.html", nullptr);
    if (g_file_test(path, G_FILE_TEST_EXISTS)) page = path;
    g_free(path);
  }
  if (page.empty()) {
    gchar* path = g_build_filename(LENTAVO_DATADIR, "help", "en", "index.html", nullptr);
    page = path;
    g_free(path);
  }
  gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
  GError* error = nullptr;
  if (uri == nullptr || !g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    g_message(_("The help page could not be opened; it is %s"), page.c_str());
    if (error != nullptr) g_error_free(error);
  }
  g_free(uri);
}

// No C++ exception may cross the toolkit's C frames: a handler that fails
// (a preview or an estimate that runs out of memory) says so on the
// dialog's state line, and the dialog goes on.
template <typename Widget, void (*Handler)(Widget*, gpointer)>
void guarded(Widget* widget, gpointer data) noexcept {
  auto* st = static_cast<DialogState*>(data);
  const char* why = nullptr;
  try {
    Handler(widget, data);
    return;
  } catch (const std::bad_alloc&) {
    why = _("Not enough memory for the preview.");
  } catch (...) {
    why = _("The preview stopped on an internal error.");
  }
  st->updating = FALSE;
  show_state(st, false, why);
}

// Kept out of the Tab order, which stays that of the fields and boxes, and
// reached with its mnemonic.
GtkWidget* photo_button(GtkTable* table, int row, int rows, const char* label, const char* tooltip,
                        GCallback handler, DialogState* st) {
  GtkWidget* button = gtk_button_new_with_mnemonic(label);
  gtk_widget_set_can_focus(button, FALSE);
  gtk_table_attach(table, button, 3, 4, static_cast<guint>(row), static_cast<guint>(row + rows), GTK_FILL,
                   static_cast<GtkAttachOptions>(0), 0, 0);
  gimp_help_set_help_data(button, tooltip, nullptr);
  g_signal_connect_data(button, "clicked", handler, st, nullptr, static_cast<GConnectFlags>(0));
  gtk_widget_show(button);
  return button;
}

GtkObject* scale_entry(GtkTable* table, int row, const char* label, const char* tooltip, float value,
                       double lower, double upper, GCallback handler, DialogState* st) {
  GtkObject* adj = gimp_scale_entry_new(table, 0, row, label, 180, 75, static_cast<double>(value), lower, upper,
                                        1.0, 10.0, 1, TRUE, 0.0, 0.0, tooltip, nullptr);
  g_signal_connect_data(adj, "value_changed", handler, st, nullptr, static_cast<GConnectFlags>(0));
  return adj;
}

GtkWidget* check_box(GtkTable* table, int row, const char* label, gint32 active, GCallback handler,
                     DialogState* st) {
  GtkWidget* button = gtk_check_button_new_with_label(label);
  gtk_table_attach(table, button, 0, 2, row, row + 1, GTK_FILL, GTK_FILL, 2, 2);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), active);
  g_signal_connect_data(button, "toggled", handler, st, nullptr, static_cast<GConnectFlags>(0));
  gtk_widget_show(button);
  return button;
}

GtkWidget* settings_table(GtkWidget* vbox, const char* label, int rows, int cols) {
  GtkWidget* frame = gimp_frame_new(label);
  gtk_box_pack_start(GTK_BOX(vbox), frame, FALSE, FALSE, 0);
  gtk_widget_show(frame);
  GtkWidget* table = gtk_table_new(static_cast<guint>(rows), static_cast<guint>(cols), FALSE);
  gtk_table_set_col_spacings(GTK_TABLE(table), 6);
  gtk_table_set_row_spacings(GTK_TABLE(table), 2);
  gtk_container_add(GTK_CONTAINER(frame), table);
  gtk_widget_show(table);
  return table;
}

}  // namespace

gboolean only_layer(gint32 image_id, gint32 drawable_id) {
  gint n = 0;
  gint32* layers = gimp_image_get_layers(image_id, &n);
  const gboolean only = n == 1 && layers[0] == drawable_id;
  g_free(layers);
  return only;
}

gboolean dialog(gint32 image_id, GimpDrawable* drawable, TransformVals* vals, ImageVals*, DrawableVals*,
                UIVals* ui_vals, lentavo::RenderingVals* rendering, gboolean rendering_locked,
                lentavo::ProjectionVals* projection, lentavo::CanvasVals* canvas, lentavo::LensVals* lens) {
  gboolean result = FALSE;
  ui_state = ui_vals;

  *vals = lentavo::dialog_settings(*vals);
  DialogState st{};
  st.updating = FALSE;
  st.settings = vals;
  gimp_drawable_mask_bounds(drawable->drawable_id, &st.box.x1, &st.box.y1, &st.box.x2, &st.box.y2);
  st.layer_width = gimp_drawable_width(drawable->drawable_id);
  st.layer_height = gimp_drawable_height(drawable->drawable_id);
  st.rendering = rendering;
  st.projection = projection;
  st.roll_adj = nullptr;
  st.canvas = canvas;
  st.lens = lens;
  st.drawable_id = drawable->drawable_id;
  st.base_type = gimp_image_base_type(image_id);
  if (st.base_type == GIMP_INDEXED) {
    gint ncolors = 0;
    guchar* cmap = gimp_image_get_colormap(image_id, &ncolors);
    st.colormap.assign(cmap, cmap + 3 * ncolors);
    g_free(cmap);
  }
  st.pv_image = create_pv_image(drawable, image_id, &st.pv_source, &st.pv_scale);
  st.pv_layer = -1;
  if (vals->stickincl) capture_stick_pair(&st);

  gimp_ui_init("gimp-lentavo", TRUE);

  GtkWidget* dlg = gimp_dialog_new(_("GIMP Lentavo"), "gimp-lentavo", nullptr, static_cast<GtkDialogFlags>(0),
                                   show_help, "plug-in-template", "gtk-cancel", GTK_RESPONSE_CANCEL,
                                   "gtk-ok", GTK_RESPONSE_OK, nullptr);

  GtkWidget* hbox = gtk_hbox_new(FALSE, 12);
  gtk_container_set_border_width(GTK_CONTAINER(hbox), 12);
  gtk_container_add(GTK_CONTAINER(GTK_DIALOG(dlg)->vbox), hbox);

  st.dialog = dlg;
  GtkWidget* preview_box = gtk_vbox_new(FALSE, 6);
  gtk_box_pack_start(GTK_BOX(hbox), preview_box, FALSE, FALSE, 0);
  gtk_widget_show(preview_box);
  st.preview_frame = gimp_frame_new(_("Preview"));
  gtk_frame_set_shadow_type(GTK_FRAME(st.preview_frame), GTK_SHADOW_IN);
  gtk_box_pack_start(GTK_BOX(preview_box), st.preview_frame, FALSE, FALSE, 0);
  gtk_widget_show(st.preview_frame);
  st.preview_area = gimp_preview_area_new();
  gtk_widget_set_size_request(st.preview_area, kPreviewSize, kPreviewSize);
  gtk_container_add(GTK_CONTAINER(st.preview_frame), st.preview_area);
  gtk_widget_show(st.preview_area);
  st.reason_label = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(st.reason_label), TRUE);
  gtk_misc_set_alignment(GTK_MISC(st.reason_label), 0.0f, 0.0f);
  gtk_widget_set_size_request(st.reason_label, kPreviewSize, -1);
  gtk_box_pack_start(GTK_BOX(preview_box), st.reason_label, FALSE, FALSE, 0);

  GtkWidget* vbox = gtk_vbox_new(FALSE, 12);
  gtk_box_pack_start(GTK_BOX(hbox), vbox, FALSE, FALSE, 0);

  GtkTable* camera = GTK_TABLE(settings_table(vbox, _("Camera settings"), projection != nullptr ? 5 : 4, 4));
  st.viewangle_adj = scale_entry(camera, 0, _("View angle:"), _("Horizontal view angle"), vals->viewangle,
                                 lentavo::kViewAngleMin, lentavo::kViewAngleMax, G_CALLBACK((guarded<GtkAdjustment, viewangle_changed>)), &st);
  st.focallength_adj = scale_entry(camera, 1, _("Focal length:"), _("Focal length"), vals->focallength,
                                   lentavo::kFocalLengthMin, lentavo::kFocalLengthMax, G_CALLBACK((guarded<GtkAdjustment, focallength_changed>)), &st);
  st.chipwidth_adj = scale_entry(camera, 2, _("Chip width:"), _("Width of the camera chip"), vals->chipwidth,
                                 lentavo::kChipWidthMin, lentavo::kChipWidthMax, G_CALLBACK((guarded<GtkAdjustment, chipwidth_changed>)), &st);
  st.inclination_adj = scale_entry(camera, 3, _("Inclination:"), _("Inclination angle"), vals->inclination,
                                   lentavo::kInclinationMin, lentavo::kInclinationMax, G_CALLBACK((guarded<GtkAdjustment, incline_changed>)),
                                   &st);
  if (projection != nullptr)
    st.roll_adj = scale_entry(camera, 4, _("Roll:"), _("Camera roll, right side down positive"), projection->roll,
                              lentavo::kRollMin, lentavo::kRollMax, G_CALLBACK((guarded<GtkAdjustment, roll_changed>)), &st);

  // Nothing is read into the fields before the user asks.
  st.exif_tags = read_exif(image_id);
  st.camera_crop = lentavo::camera_crop_factor(st.exif_tags.make, st.exif_tags.model);
  st.exif_button = photo_button(camera, 1, 2, _("_View angle from the photo"), "",
                                G_CALLBACK((guarded<GtkButton, exif_clicked>)), &st);
  update_exif_button(&st, st.camera_crop);
  // A photo with FocalLength alone needs the camera's crop factor; the
  // field shows lensfun's where the database knows the camera.
  const bool focal_only = st.exif_tags.focal_length && *st.exif_tags.focal_length > 0.0 &&
                          !lentavo::exif_viewangle(st.exif_tags, std::nullopt).degrees;
  if (focal_only) {
    GtkWidget* label = gtk_label_new_with_mnemonic(_("Crop _factor:"));
    gtk_misc_set_alignment(GTK_MISC(label), 0.0f, 0.5f);
    const guint crop_row = projection != nullptr ? 5 : 4;
    gtk_table_attach(camera, label, 0, 1, crop_row, crop_row + 1, GTK_FILL, GTK_FILL, 0, 0);
    gtk_widget_show(label);
    GtkObject* adj = gtk_adjustment_new(st.camera_crop ? st.camera_crop->factor : 0.0, 0.0, 20.0, 0.01, 0.1, 0.0);
    GtkWidget* spin = gtk_spin_button_new(GTK_ADJUSTMENT(adj), 0.01, 3);
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), spin);
    gimp_help_set_help_data(spin,
                            _("The camera's crop factor: the full-frame diagonal over its sensor's, for a photo "
                              "whose EXIF has the focal length alone"),
                            nullptr);
    gtk_table_attach(camera, spin, 1, 2, crop_row, crop_row + 1, GTK_FILL, GTK_FILL, 0, 0);
    gtk_widget_show(spin);
    g_signal_connect_data(adj, "value_changed", G_CALLBACK((guarded<GtkAdjustment, crop_changed>)), &st, nullptr,
                          static_cast<GConnectFlags>(0));
  }
  photo_button(camera, 3, projection != nullptr ? 2 : 1, _("_Inclination from the photo"),
               _("Sets the inclination from the photo's converging verticals at the view angle shown"),
               G_CALLBACK((guarded<GtkButton, estimate_clicked>)), &st);

  const int sphere_row = 2, canvas_row = projection != nullptr ? 3 : 2;
  GtkTable* options = GTK_TABLE(settings_table(vbox, _("Options"), canvas_row + (canvas != nullptr ? 1 : 0), 2));
  check_box(options, 0, _("Perspective correction only"), vals->perspective, G_CALLBACK((guarded<GtkToggleButton, perspective_toggled>)), &st);
  check_box(options, 1, _("Stick inclination to view angle"), vals->stickincl, G_CALLBACK((guarded<GtkToggleButton, stickincl_toggled>)), &st);
  if (projection != nullptr) {
    GtkWidget* sphere = check_box(options, sphere_row, _("Sphere: columns azimuth, rows elevation"), projection->sphere,
                                  G_CALLBACK((guarded<GtkToggleButton, sphere_toggled>)), &st);
    gimp_help_set_help_data(sphere,
                            _("Photos of every row join by pure shifts; always the precise rendering"), nullptr);
  }
  if (canvas != nullptr) {
    GtkWidget* fit = check_box(options, canvas_row, _("Fit the canvas to the result"), canvas->fit != 0,
                               G_CALLBACK(fit_toggled), &st);
    if (only_layer(image_id, drawable->drawable_id)) {
      gimp_help_set_help_data(fit, _("The image takes the mapped layer's size, in the same undo step"), nullptr);
    } else {
      gtk_widget_set_sensitive(fit, FALSE);
      gimp_help_set_help_data(fit, _("Only for an image of one layer: the other layers keep the canvas"), nullptr);
    }
  }

  // Last in the focus order, below the options.
  if (rendering != nullptr) {
    GtkTable* choice = GTK_TABLE(settings_table(vbox, _("Rendering"), lens != nullptr ? 3 : 1, 2));
    GtkWidget* precise = check_box(choice, 0, _("Precise: exact geometry, cubic resampling"), rendering->precise != 0,
                                   G_CALLBACK((guarded<GtkToggleButton, rendering_toggled>)), &st);
    gimp_help_set_help_data(precise,
                            _("Off: the classic rendering, with the results of earlier versions"), nullptr);
    if (rendering_locked) gtk_widget_set_sensitive(precise, FALSE);
    // The lens belongs to the precise rendering: the classic one is a
    // pinhole's.
    if (lens != nullptr) {
      st.photo_lens = layer_lens(st.exif_tags, drawable->drawable_id);
      st.lens_box = check_box(choice, 1, _("Correct the lens's distortion"), lens->correct != 0,
                              G_CALLBACK((guarded<GtkToggleButton, lens_toggled>)), &st);
      gimp_help_set_help_data(
          st.lens_box,
          _("By lensfun's profile of the lens the photo's EXIF names, in the same resampling as the mapping"),
          nullptr);
      st.lens_label = gtk_label_new("");
      gtk_label_set_line_wrap(GTK_LABEL(st.lens_label), TRUE);
      gtk_misc_set_alignment(GTK_MISC(st.lens_label), 0.0f, 0.5f);
      gtk_table_attach(choice, st.lens_label, 0, 2, 2, 3, GTK_FILL, GTK_FILL, 2, 2);
      gtk_widget_show(st.lens_label);
    }
  }

  st.estimate_label = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(st.estimate_label), TRUE);
  gtk_misc_set_alignment(GTK_MISC(st.estimate_label), 0.0f, 0.0f);
  gtk_box_pack_start(GTK_BOX(vbox), st.estimate_label, FALSE, FALSE, 0);

  gtk_widget_show(vbox);
  gtk_widget_show(hbox);
  gtk_widget_show(dlg);

  render_preview(&st);
  st.watch = g_timeout_add(500, watch_image, &st);

  // OK on settings that are refused keeps the dialog open on the reason.
  // OK stays sensitive: text typed into a field and not yet entered is
  // committed only as OK is activated, and may be what makes them valid.
  while (gimp_dialog_run(GIMP_DIALOG(dlg)) == GTK_RESPONSE_OK) {
    if (st.mappable) {
      result = TRUE;
      break;
    }
    gdk_beep();
  }

  g_source_remove(st.watch);
  gtk_widget_destroy(dlg);
  gimp_image_delete(st.pv_image);
  return result;
}
