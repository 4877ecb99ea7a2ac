/*
 * Runs two modal dialogs that gather the settings for joining an image's layers into a panorama:
 * one for a single row, with a live preview, and one for several rows on the sphere, with tables
 * of rows and layers. Each keeps its state in a local struct whose address goes to the GTK signal
 * handlers, and these write straight into the caller's values. The single-row dialog rejoins
 * reduced photos when the view angle or inclination changes. The sphere dialog proposes rows from
 * the photos, then lets the user move layers between rows and edit the inclinations. Both share
 * the dialog shell, the view angle scale and its EXIF button.
 */
#include "join_dialog.hpp"

#include <libgimp/gimpui.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "interface.hpp"
#include "lentavo.hpp"
#include "lentavo/exif.hpp"
#include "lentavo/image.hpp"
#include "lentavo/row_blend.hpp"
#include "lentavo/row_join.hpp"
#include "lentavo/sphere_rows.hpp"
#include "render.hpp"

namespace {

// The preview's photos: each layer reduced to this width.
constexpr int kPreviewPhotoWidth = 200;
// Size in pixels of the preview area; the joined row is scaled to fit inside it with its
// proportions kept.
constexpr int kPreviewWidth = 640, kPreviewHeight = 200;

// The view angle's scale and where its From EXIF button says it found none.
struct ViewAngleRow {
  // Must be set to a real image before the button can be clicked, as exif_clicked reads the tags
  // from it.
  gint32 image = -1;
  GtkObject* adj = nullptr;
  // Borrowed from the dialog, which also writes its own messages there; settings_table leaves it
  // for the caller to set.
  GtkWidget* status = nullptr;
};

// Lives on join_dialog's stack while the signal handlers hold its address, so the widgets must be
// gone before it is. The layers, names and thumbnails share one index.
struct JoinDialogState {
  JoinVals* vals;
  std::vector<gint32> layers;              // from the bottom: the row from the left
  std::vector<std::string> names;
  std::vector<lentavo::Image> thumbnails;  // RGBA u8, kPreviewPhotoWidth wide
  ViewAngleRow viewangle;
  GtkObject* inclination_adj = nullptr;
  GtkWidget* from_photos = nullptr;
  GtkWidget* preview = nullptr;
  GtkWidget* status = nullptr;
  bool guard = false;
};

// Reduces a layer of whatever type to RGBA, so that the join sees one format. The height follows
// the proportions: 6000 x 4000 gives 200 * 4000 / 6000 = 133 lines. A very flat layer, say 10000 x
// 40, would come to 0 and is held at 1.
lentavo::Image thumbnail(gint32 layer) {
  const int w = gimp_drawable_width(layer), h = gimp_drawable_height(layer);
  gint tw = kPreviewPhotoWidth, th = std::max(1, kPreviewPhotoWidth * h / std::max(1, w)), bpp = 0;
  // GIMP writes back the size and bytes per pixel it really delivered, so everything below uses
  // tw, th and bpp rather than the size asked for.
  guchar* data = gimp_drawable_get_thumbnail_data(layer, &tw, &th, &bpp);
  lentavo::Image img = lentavo::make_image(tw, th, 4);
  for (int i = 0; i < tw * th; ++i) {
    const guchar* s = data + static_cast<std::size_t>(i) * bpp;
    std::uint8_t* d = img.data.data() + static_cast<std::size_t>(i) * 4;
    // One or two bytes are gray without or with alpha, three or four are RGB without or with
    // alpha. Gray is copied to all three colors, and alpha is the last byte where there is one,
    // else opaque.
    const bool gray = bpp <= 2, alpha = bpp == 2 || bpp == 4;
    d[0] = s[0];
    d[1] = gray ? s[0] : s[1];
    d[2] = gray ? s[0] : s[2];
    d[3] = alpha ? s[bpp - 1] : 255;
  }
  // The thumbnail buffer belongs to the caller and comes from GLib's allocator.
  g_free(data);
  return img;
}

// The row joined on the reduced photos at the dialog's settings, drawn over
// the checks; or why it cannot be joined.
void update_preview(JoinDialogState* st) {
  // Pointers into st->thumbnails, good for this call only; that vector must not change while they
  // are in use.
  std::vector<const lentavo::Image*> views;
  for (const lentavo::Image& t : st->thumbnails) views.push_back(&t);
  lentavo::JoinSettings s;
  s.viewangle = st->vals->viewangle;
  s.auto_inclination = false;  // the photos' own inclination only on OK: it reads them in full
  // Used even when the inclination is to come from the photos, so the preview then shows the
  // scale's last value.
  s.inclination = st->vals->inclination;
  s.threads = 2;
  const lentavo::RowJoin j = lentavo::join_row(views, st->names, s);
  // Starts as an even gray of 64, which stays wherever the row does not reach and fills the whole
  // area when the join fails.
  std::vector<guchar> rgb(static_cast<std::size_t>(kPreviewWidth) * kPreviewHeight * 3, 64);
  if (j.shifts.status == lentavo::JoinStatus::ok) {
    const lentavo::Image row = lentavo::blend_row(j, lentavo::BlendSettings{});
    // The smaller ratio wins so that both sides fit: a row of 1280 x 200 gives min(0.5, 1.0) = 0.5
    // and fills 640 x 100, leaving the lower half gray. A row smaller than the area is enlarged.
    const double scale = std::min(static_cast<double>(kPreviewWidth) / row.width,
                                  static_cast<double>(kPreviewHeight) / row.height);
    for (int y = 0; y < kPreviewHeight; ++y)
      for (int x = 0; x < kPreviewWidth; ++x) {
        const int sx = static_cast<int>(x / scale), sy = static_cast<int>(y / scale);
        if (sx >= row.width || sy >= row.height) continue;
        const std::uint8_t* p = row.pixel(sx, sy);
        guchar* d = rgb.data() + (static_cast<std::size_t>(y) * kPreviewWidth + x) * 3;
        // Mixes the pixel with the gray ground by its alpha: 255 gives the pixel, 0 gives 64, and
        // a value of 200 at alpha 128 gives (25600 + 8128) / 255 = 132.
        for (int q = 0; q < 3; ++q) d[q] = static_cast<guchar>((p[q] * p[3] + 64 * (255 - p[3])) / 255);
      }
    // Clears an earlier join error, and also a message left by the From EXIF button, since both
    // use this label.
    gtk_label_set_text(GTK_LABEL(st->status), "");
  } else {
    gtk_label_set_text(GTK_LABEL(st->status), j.shifts.message.c_str());
  }
  // Drawn in either case, so a failed join replaces the previous picture instead of leaving it
  // beside the error.
  gimp_preview_area_draw(GIMP_PREVIEW_AREA(st->preview), 0, 0, kPreviewWidth, kPreviewHeight, GIMP_RGB_IMAGE,
                         rgb.data(), kPreviewWidth * 3);
}

// Also reached from the From EXIF button, which only moves the scale. The whole preview is joined
// again within the handler, so its cost is felt while dragging.
void viewangle_changed(GtkAdjustment* adj, gpointer data) {
  auto* st = static_cast<JoinDialogState*>(data);
  if (st->guard) return;
  st->vals->viewangle = static_cast<float>(gtk_adjustment_get_value(adj));
  update_preview(st);
}

// The scale is insensitive while the inclination comes from the photos, but its value is kept for
// when that is switched off again.
void inclination_changed(GtkAdjustment* adj, gpointer data) {
  auto* st = static_cast<JoinDialogState*>(data);
  if (st->guard) return;
  st->vals->inclination = static_cast<float>(gtk_adjustment_get_value(adj));
  update_preview(st);
}

// No preview update: the preview blends with default settings, so the seam width would not show in
// it.
void seam_changed(GtkAdjustment* adj, gpointer data) {
  static_cast<JoinDialogState*>(data)->vals->seam = static_cast<gint32>(gtk_adjustment_get_value(adj));
}

// Leaves the preview alone, as it uses the scale's inclination whichever way this is set.
void from_photos_toggled(GtkToggleButton* button, gpointer data) {
  auto* st = static_cast<JoinDialogState*>(data);
  st->vals->from_photos = gtk_toggle_button_get_active(button) ? TRUE : FALSE;
  gimp_scale_entry_set_sensitive(st->inclination_adj, !st->vals->from_photos);
}

// Takes the ViewAngleRow rather than a dialog's state, which lets both dialogs use it. When there
// is no angle, the scale and the stored value stay as they were.
void exif_clicked(GtkButton*, gpointer data) {
  auto* v = static_cast<ViewAngleRow*>(data);
  const lentavo::ExifViewAngle va = lentavo::exif_viewangle(read_exif(v->image));
  if (!va.degrees) {
    gtk_label_set_text(GTK_LABEL(v->status), _("The image has no view angle in its EXIF."));
    return;
  }
  // The stored angle is not set here: moving the adjustment emits value_changed, and the dialog's
  // own handler stores it. GTK holds the value within the scale's 1 to 179 degrees.
  gtk_adjustment_set_value(GTK_ADJUSTMENT(v->adj), *va.degrees);
}

// The join's dialog and the box its parts go in.
GtkWidget* join_dialog_new(const char* title, const char* role, GtkWidget** vbox) {
  // Has to come before any widget is made, so both dialogs call this function before building
  // their parts.
  gimp_ui_init("gimp-lentavo", TRUE);
  GtkWidget* dlg = gimp_dialog_new(title, role, nullptr, static_cast<GtkDialogFlags>(0), gimp_standard_help_func,
                                   "plug-in-template", "gtk-cancel", GTK_RESPONSE_CANCEL, "gtk-ok", GTK_RESPONSE_OK,
                                   nullptr);
  *vbox = gtk_vbox_new(FALSE, 12);
  gtk_container_set_border_width(GTK_CONTAINER(*vbox), 12);
  gtk_container_add(GTK_CONTAINER(GTK_DIALOG(dlg)->vbox), *vbox);
  gtk_widget_show(*vbox);
  // The dialog itself is still hidden; the caller shows it once its parts are in place.
  return dlg;
}

// The settings' table packed into vbox, its first row the view angle with
// its From EXIF button.
GtkWidget* settings_table(GtkWidget* vbox, guint rows, float viewangle, ViewAngleRow* v, GCallback changed,
                          gpointer data) {
  // Four columns: a scale entry takes three, for label, scale and number, and the last holds the
  // button or check box beside it.
  GtkWidget* table = gtk_table_new(rows, 4, FALSE);
  gtk_table_set_col_spacings(GTK_TABLE(table), 6);
  gtk_table_set_row_spacings(GTK_TABLE(table), 4);
  gtk_box_pack_start(GTK_BOX(vbox), table, FALSE, FALSE, 0);
  gtk_widget_show(table);
  // v must outlive the table, because the button's handler keeps the pointer. The handler is
  // connected after the scale has its starting value, so building the table triggers no update.
  v->adj = gimp_scale_entry_new(GTK_TABLE(table), 0, 0, _("View angle:"), 180, 75, viewangle, 1.0, 179.0, 1.0, 10.0,
                                2, TRUE, 0.0, 0.0, nullptr, nullptr);
  g_signal_connect(v->adj, "value_changed", changed, data);
  GtkWidget* exif = gtk_button_new_with_label(_("From EXIF"));
  gtk_table_attach(GTK_TABLE(table), exif, 3, 4, 0, 1, GTK_FILL, static_cast<GtkAttachOptions>(0), 0, 0);
  g_signal_connect(exif, "clicked", G_CALLBACK(exif_clicked), v);
  gtk_widget_show(exif);
  return table;
}

}  // namespace

// Returns TRUE only for OK. The handlers change vals as the user works, so after FALSE it may
// still hold the edits, and a caller that wants the old values needs its own copy.
gboolean join_dialog(gint32 image_id, JoinVals* vals) {
  JoinDialogState st;
  st.vals = vals;
  gint count = 0;
  gint* ids = gimp_image_get_layers(image_id, &count);
  // GIMP lists layers from the top, so walking backwards puts the bottom layer at index 0, the
  // row's left end.
  for (int i = count - 1; i >= 0; --i) {
    st.layers.push_back(ids[i]);
    gchar* n = gimp_item_get_name(ids[i]);
    st.names.emplace_back(n != nullptr ? n : "");
    g_free(n);
    st.thumbnails.push_back(thumbnail(ids[i]));
  }
  g_free(ids);

  GtkWidget* vbox = nullptr;
  GtkWidget* dlg = join_dialog_new(_("Join panorama row"), "gimp-lentavo-join", &vbox);

  GtkWidget* frame = gimp_frame_new(_("Preview"));
  gtk_box_pack_start(GTK_BOX(vbox), frame, FALSE, FALSE, 0);
  gtk_widget_show(frame);
  st.preview = gimp_preview_area_new();
  gtk_widget_set_size_request(st.preview, kPreviewWidth, kPreviewHeight);
  gtk_container_add(GTK_CONTAINER(frame), st.preview);
  gtk_widget_show(st.preview);
  st.status = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(vbox), st.status, FALSE, FALSE, 0);
  gtk_widget_show(st.status);

  // The button's image and label are filled in before the dialog runs, so no click can find them
  // unset.
  st.viewangle.image = image_id;
  st.viewangle.status = st.status;
  GtkWidget* table = settings_table(vbox, 4, vals->viewangle, &st.viewangle, G_CALLBACK(viewangle_changed), &st);
  st.inclination_adj = gimp_scale_entry_new(GTK_TABLE(table), 0, 1, _("Inclination:"), 180, 75, vals->inclination,
                                            -89.0, 89.0, 0.1, 1.0, 2, TRUE, 0.0, 0.0, nullptr, nullptr);
  g_signal_connect(st.inclination_adj, "value_changed", G_CALLBACK(inclination_changed), &st);
  st.from_photos = gtk_check_button_new_with_label(_("From the photos"));
  gtk_table_attach(GTK_TABLE(table), st.from_photos, 3, 4, 1, 2, GTK_FILL, static_cast<GtkAttachOptions>(0), 0, 0);
  // Set before the handler is connected, so the handler does not run for the starting state; the
  // scale's sensitivity is therefore set by hand below.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(st.from_photos), vals->from_photos);
  g_signal_connect(st.from_photos, "toggled", G_CALLBACK(from_photos_toggled), &st);
  gtk_widget_show(st.from_photos);
  gimp_scale_entry_set_sensitive(st.inclination_adj, !vals->from_photos);
  GtkObject* seam = gimp_scale_entry_new(GTK_TABLE(table), 0, 2, _("Seam width:"), 180, 75, vals->seam, 1.0, 512.0,
                                         1.0, 8.0, 0, TRUE, 0.0, 0.0, nullptr, nullptr);
  g_signal_connect(seam, "value_changed", G_CALLBACK(seam_changed), &st);

  gtk_widget_show(dlg);
  // Comes after the dialog is shown, because the preview area can take pixels only once it has
  // been given its size.
  update_preview(&st);
  const gboolean ok = gimp_dialog_run(GIMP_DIALOG(dlg)) == GTK_RESPONSE_OK;
  // Destroyed before st goes out of scope, since the handlers point to it.
  gtk_widget_destroy(dlg);
  return ok;
}

namespace {

// Rows of the layers' table shown before it scrolls.
constexpr int kLayerRowsShown = 8;

// Photos, names, own and rows->row_of share one index per layer. Row numbers in row_of count from
// 1, while rows->inclinations counts from 0, so row 2 has its inclination at index 1.
struct SphereDialogState {
  JoinSphereVals* vals;
  SphereRowChoice* rows;
  const std::vector<const lentavo::Image*>* photos;
  const std::vector<std::string>* names;
  std::vector<lentavo::InclinationEstimate> own;
  ViewAngleRow viewangle;
  GtkWidget* rows_box = nullptr;    // the rows' table lives in it
  GtkWidget* layers_box = nullptr;  // the layers' table
  GtkWidget* status = nullptr;
  // The spin buttons of the present rows' table only; build_rows_table refills it whenever it
  // replaces them.
  std::vector<GtkWidget*> inclination_spins;
};

// Two decimals and a degree sign, so 12.5 reads 12.50°, with the decimal mark of the user's
// locale.
std::string degrees_text(double v) {
  gchar* t = g_strdup_printf("%.2f\u00b0", v);
  std::string s = t;
  g_free(t);
  return s;
}

// The list is a copy of the container's own, so destroying the children while walking it is fine;
// only the list is left to free.
void clear_box(GtkWidget* box) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* c = children; c != nullptr; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
}

// Shows the label itself, as the dialogs show their widgets one by one.
GtkWidget* left_label(const std::string& text) {
  GtkWidget* l = gtk_label_new(text.c_str());
  gtk_misc_set_alignment(GTK_MISC(l), 0.0, 0.5);
  gtk_widget_show(l);
  return l;
}

// A table of lines under three headings, in place of what box held.
GtkWidget* heading_table(GtkWidget* box, std::size_t lines, const char* first, const char* second, const char* third) {
  clear_box(box);
  GtkWidget* table = gtk_table_new(static_cast<guint>(lines + 1), 3, FALSE);
  gtk_table_set_col_spacings(GTK_TABLE(table), 12);
  gtk_table_set_row_spacings(GTK_TABLE(table), 2);
  gtk_table_attach_defaults(GTK_TABLE(table), left_label(first), 0, 1, 0, 1);
  gtk_table_attach_defaults(GTK_TABLE(table), left_label(second), 1, 2, 0, 1);
  gtk_table_attach_defaults(GTK_TABLE(table), left_label(third), 2, 3, 0, 1);
  gtk_box_pack_start(GTK_BOX(box), table, FALSE, FALSE, 0);
  gtk_widget_show(table);
  return table;
}

// Line y (from 1) of such a table: two texts and a spin button.
void attach_line(GtkWidget* table, std::size_t y, const std::string& first, const std::string& second,
                 GtkWidget* spin) {
  const guint t = static_cast<guint>(y);
  gtk_table_attach_defaults(GTK_TABLE(table), left_label(first), 0, 1, t, t + 1);
  gtk_table_attach_defaults(GTK_TABLE(table), left_label(second), 1, 2, t, t + 1);
  gtk_table_attach(GTK_TABLE(table), spin, 2, 3, t, t + 1, GTK_FILL, static_cast<GtkAttachOptions>(0), 0, 0);
  gtk_widget_show(spin);
}

// Stores the value without rebuilding the table, so the spin button being edited stays in place.
void sphere_inclination_changed(GtkSpinButton* spin, gpointer data) {
  auto* st = static_cast<SphereDialogState*>(data);
  const auto r = static_cast<std::size_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(spin), "row")));
  if (r < st->rows->inclinations.size()) st->rows->inclinations[r] = gtk_spin_button_get_value(spin);
}

// The rows' table: each row's photo count and inclination, as many rows as
// the highest row a layer is in.
void build_rows_table(SphereDialogState* st) {
  // Emptied first, because heading_table destroys these widgets and a toggle must not reach them
  // afterwards.
  st->inclination_spins.clear();
  const std::vector<int>& row_of = st->rows->row_of;
  // Rows without layers below the highest one still get a line: row_of {1, 3, 3} makes three rows,
  // the second with 0 photos.
  const int nrows = row_of.empty() ? 0 : *std::max_element(row_of.begin(), row_of.end());
  // Fits the inclinations to the row count. A new row starts with the last one's value, or 0 when
  // there is none: {10, 40} grown to three rows becomes {10, 40, 40}. Rows past the count are cut
  // off and their values lost.
  std::vector<double>& incl = st->rows->inclinations;
  while (static_cast<int>(incl.size()) < nrows) incl.push_back(incl.empty() ? 0.0 : incl.back());
  incl.resize(static_cast<std::size_t>(nrows));
  GtkWidget* table = heading_table(st->rows_box, static_cast<std::size_t>(nrows), _("Row"), _("Photos"), _("Inclination"));
  for (int r = 0; r < nrows; ++r) {
    const long count = std::count(row_of.begin(), row_of.end(), r + 1);
    GtkWidget* spin = gtk_spin_button_new_with_range(-90.0, 90.0, 0.1);
    gtk_spin_button_set_digits(GTK_SPIN_BUTTON(spin), 2);
    // Set before the handler is connected, so filling the table does not write back into the
    // inclinations.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), incl[static_cast<std::size_t>(r)]);
    g_object_set_data(G_OBJECT(spin), "row", GINT_TO_POINTER(r));
    g_signal_connect(spin, "value-changed", G_CALLBACK(sphere_inclination_changed), st);
    gtk_widget_set_sensitive(spin, !st->vals->from_photos);
    attach_line(table, static_cast<std::size_t>(r + 1), std::to_string(r + 1), std::to_string(count), spin);
    st->inclination_spins.push_back(spin);
  }
}

// Rebuilds only the rows' table. The spin button sending this signal sits in the layers' table,
// which must not be destroyed from its own handler.
void layer_row_changed(GtkSpinButton* spin, gpointer data) {
  auto* st = static_cast<SphereDialogState*>(data);
  const auto k = static_cast<std::size_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(spin), "layer")));
  st->rows->row_of[k] = gtk_spin_button_get_value_as_int(spin);
  build_rows_table(st);
}

// The layers' table, from the top layer down as GIMP lists them: each one's
// own inclination and its row.
void build_layers_table(SphereDialogState* st) {
  const std::size_t n = st->names->size();
  GtkWidget* table = heading_table(st->layers_box, n, _("Layer"), _("Its own inclination"), _("Row"));
  for (std::size_t i = 0; i < n; ++i) {
    // Layers are indexed from the bottom but listed from the top: with three layers, the first
    // line shows index 2.
    const std::size_t k = n - 1 - i;
    // Needs an entry for each layer, which find_rows ensures. A layer whose estimate failed shows
    // "none" but can still be put in a row.
    const lentavo::InclinationEstimate& e = st->own[k];
    // Rows run from 1 to the number of layers, enough for each layer to have its own.
    GtkWidget* spin = gtk_spin_button_new_with_range(1.0, static_cast<double>(n), 1.0);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), st->rows->row_of[k]);
    g_object_set_data(G_OBJECT(spin), "layer", GINT_TO_POINTER(static_cast<int>(k)));
    g_signal_connect(spin, "value-changed", G_CALLBACK(layer_row_changed), st);
    attach_line(table, i + 1, (*st->names)[k],
                e.status == lentavo::EstimateStatus::ok ? degrees_text(e.inclination) : std::string(_("none")), spin);
  }
}

// The rows the photos' own inclinations make at the dialog's view angle.
void find_rows(SphereDialogState* st) {
  // Works on the photos handed to the dialog, and its result replaces rows and inclinations the
  // user has set by hand.
  const lentavo::SphereRows found =
      lentavo::find_sphere_rows(*st->photos, *st->names, st->vals->viewangle, host_threads());
  const std::size_t n = st->names->size();
  st->own = found.own;
  // Brought to one entry per layer, whatever the search returned, because build_layers_table
  // indexes it by layer.
  st->own.resize(n);
  // A layer that the search puts in no row stays in row 1, so every layer has a valid row number.
  st->rows->row_of.assign(n, 1);
  st->rows->inclinations.clear();
  for (std::size_t r = 0; r < found.rows.size(); ++r) {
    // Turns lists of layers per row into a row per layer: {{0, 2}, {1}} gives row_of {1, 2, 1}. A
    // NaN inclination becomes 0, as the spin button needs a number.
    for (const int k : found.rows[r]) st->rows->row_of[static_cast<std::size_t>(k)] = static_cast<int>(r + 1);
    st->rows->inclinations.push_back(std::isnan(found.inclinations[r]) ? 0.0 : found.inclinations[r]);
  }
  // A failed search only changes the message; the tables are built all the same, so the user can
  // assign the rows by hand.
  if (found.status != lentavo::JoinStatus::ok) {
    gtk_label_set_text(GTK_LABEL(st->status), found.message.c_str());
  } else {
    // The count is passed twice: once to choose the language's plural form, once to be printed.
    gchar* t = g_strdup_printf(dngettext(LENTAVO_TEXT_DOMAIN, "%d row found", "%d rows found", static_cast<int>(found.rows.size())),
                               static_cast<int>(found.rows.size()));
    gtk_label_set_text(GTK_LABEL(st->status), t);
    g_free(t);
  }
  // Both tables can be replaced here because the button that starts the search lies outside their
  // boxes.
  build_rows_table(st);
  build_layers_table(st);
}

void find_rows_clicked(GtkButton*, gpointer data) { find_rows(static_cast<SphereDialogState*>(data)); }

// Does not search again, so the rows and the layers' own inclinations remain those of the earlier
// angle until Find rows is clicked.
void sphere_viewangle_changed(GtkAdjustment* adj, gpointer data) {
  static_cast<SphereDialogState*>(data)->vals->viewangle = static_cast<float>(gtk_adjustment_get_value(adj));
}

void sphere_seam_changed(GtkAdjustment* adj, gpointer data) {
  static_cast<SphereDialogState*>(data)->vals->seam = static_cast<gint32>(gtk_adjustment_get_value(adj));
}

// Switches the spin buttons now shown; those built later read the stored flag themselves.
void sphere_from_photos_toggled(GtkToggleButton* button, gpointer data) {
  auto* st = static_cast<SphereDialogState*>(data);
  st->vals->from_photos = gtk_toggle_button_get_active(button) ? TRUE : FALSE;
  for (GtkWidget* spin : st->inclination_spins) gtk_widget_set_sensitive(spin, !st->vals->from_photos);
}

}  // namespace

// photos and names must match in order and length and outlive the call, as only their addresses
// are kept. What row_of and inclinations hold on entry is replaced by the first search. As
// handlers write at once, vals and rows can differ from their old contents even when FALSE is
// returned.
gboolean join_sphere_dialog(gint32 image_id, const std::vector<const lentavo::Image*>& photos,
                            const std::vector<std::string>& names, JoinSphereVals* vals, SphereRowChoice* rows) {
  SphereDialogState st;
  st.vals = vals;
  st.rows = rows;
  st.photos = &photos;
  st.names = &names;

  GtkWidget* vbox = nullptr;
  GtkWidget* dlg = join_dialog_new(_("Join panorama rows on the sphere"), "gimp-lentavo-join-sphere", &vbox);
  st.viewangle.image = image_id;
  GtkWidget* table =
      settings_table(vbox, 3, vals->viewangle, &st.viewangle, G_CALLBACK(sphere_viewangle_changed), &st);
  GtkObject* seam = gimp_scale_entry_new(GTK_TABLE(table), 0, 1, _("Seam width:"), 180, 75, vals->seam, 1.0, 512.0,
                                         1.0, 8.0, 0, TRUE, 0.0, 0.0, nullptr, nullptr);
  g_signal_connect(seam, "value_changed", G_CALLBACK(sphere_seam_changed), &st);

  GtkWidget* hbox = gtk_hbox_new(FALSE, 12);
  gtk_box_pack_start(GTK_BOX(vbox), hbox, FALSE, FALSE, 0);
  gtk_widget_show(hbox);
  GtkWidget* find = gtk_button_new_with_mnemonic(_("_Find rows"));
  gtk_box_pack_start(GTK_BOX(hbox), find, FALSE, FALSE, 0);
  g_signal_connect(find, "clicked", G_CALLBACK(find_rows_clicked), &st);
  gtk_widget_show(find);
  st.status = gtk_label_new("");
  // The label is made after the table with the EXIF button, so the button's pointer to it is
  // filled in here, before the dialog runs.
  st.viewangle.status = st.status;
  gtk_misc_set_alignment(GTK_MISC(st.status), 0.0, 0.5);
  gtk_box_pack_start(GTK_BOX(hbox), st.status, TRUE, TRUE, 0);
  gtk_widget_show(st.status);

  GtkWidget* rows_frame = gimp_frame_new(_("Rows"));
  gtk_box_pack_start(GTK_BOX(vbox), rows_frame, FALSE, FALSE, 0);
  gtk_widget_show(rows_frame);
  GtkWidget* rows_vbox = gtk_vbox_new(FALSE, 6);
  gtk_container_add(GTK_CONTAINER(rows_frame), rows_vbox);
  gtk_widget_show(rows_vbox);
  GtkWidget* from_photos = gtk_check_button_new_with_mnemonic(_("Inclinations from the _photos"));
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(from_photos), vals->from_photos);
  g_signal_connect(from_photos, "toggled", G_CALLBACK(sphere_from_photos_toggled), &st);
  gtk_box_pack_start(GTK_BOX(rows_vbox), from_photos, FALSE, FALSE, 0);
  gtk_widget_show(from_photos);
  st.rows_box = gtk_vbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(rows_vbox), st.rows_box, FALSE, FALSE, 0);
  gtk_widget_show(st.rows_box);

  GtkWidget* layers_frame = gimp_frame_new(_("Layers"));
  gtk_box_pack_start(GTK_BOX(vbox), layers_frame, TRUE, TRUE, 0);
  gtk_widget_show(layers_frame);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  // Allows 30 pixels a line, heading included, up to eight lines: 3 layers ask for 4 * 30 = 120,
  // and 20 layers for 240, with the rest scrolled.
  gtk_widget_set_size_request(scrolled, -1, 30 * std::min<int>(kLayerRowsShown, static_cast<int>(names.size()) + 1));
  gtk_container_add(GTK_CONTAINER(layers_frame), scrolled);
  gtk_widget_show(scrolled);
  st.layers_box = gtk_vbox_new(FALSE, 0);
  gtk_scrolled_window_add_with_viewport(GTK_SCROLLED_WINDOW(scrolled), st.layers_box);
  gtk_widget_show(st.layers_box);

  // Needs the status label and both boxes to exist. Running it before the dialog is shown means
  // the window opens with its tables filled, after the search has finished.
  find_rows(&st);
  gtk_widget_show(dlg);
  const gboolean ok = gimp_dialog_run(GIMP_DIALOG(dlg)) == GTK_RESPONSE_OK;
  gtk_widget_destroy(dlg);
  return ok;
}
