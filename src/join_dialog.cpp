#include "join_dialog.hpp"

#include <libgimp/gimpui.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "interface.hpp"
#include "lentavo.hpp"
#include "lentavo/exif.hpp"
#include "lentavo/image.hpp"
#include "lentavo/row_blend.hpp"
#include "lentavo/row_join.hpp"

namespace {

// The preview's photos: each layer reduced to this width.
constexpr int kPreviewPhotoWidth = 200;
constexpr int kPreviewWidth = 640, kPreviewHeight = 200;

struct JoinDialogState {
  JoinVals* vals;
  gint32 image;
  std::vector<gint32> layers;              // from the bottom: the row from the left
  std::vector<std::string> names;
  std::vector<lentavo::Image> thumbnails;  // RGBA u8, kPreviewPhotoWidth wide
  GtkObject* viewangle_adj = nullptr;
  GtkObject* inclination_adj = nullptr;
  GtkWidget* from_photos = nullptr;
  GtkWidget* preview = nullptr;
  GtkWidget* status = nullptr;
  bool guard = false;
};

lentavo::Image thumbnail(gint32 layer) {
  const int w = gimp_drawable_width(layer), h = gimp_drawable_height(layer);
  gint tw = kPreviewPhotoWidth, th = std::max(1, kPreviewPhotoWidth * h / std::max(1, w)), bpp = 0;
  guchar* data = gimp_drawable_get_thumbnail_data(layer, &tw, &th, &bpp);
  lentavo::Image img = lentavo::make_image(tw, th, 4);
  for (int i = 0; i < tw * th; ++i) {
    const guchar* s = data + static_cast<std::size_t>(i) * bpp;
    std::uint8_t* d = img.data.data() + static_cast<std::size_t>(i) * 4;
    const bool gray = bpp <= 2, alpha = bpp == 2 || bpp == 4;
    d[0] = s[0];
    d[1] = gray ? s[0] : s[1];
    d[2] = gray ? s[0] : s[2];
    d[3] = alpha ? s[bpp - 1] : 255;
  }
  g_free(data);
  return img;
}

// The row joined on the reduced photos at the dialog's settings, drawn over
// the checks; or why it cannot be joined.
void update_preview(JoinDialogState* st) {
  std::vector<const lentavo::Image*> views;
  for (const lentavo::Image& t : st->thumbnails) views.push_back(&t);
  lentavo::JoinSettings s;
  s.viewangle = st->vals->viewangle;
  s.auto_inclination = false;  // the photos' own inclination only on OK: it reads them in full
  s.inclination = st->vals->inclination;
  s.threads = 2;
  const lentavo::RowJoin j = lentavo::join_row(views, st->names, s);
  std::vector<guchar> rgb(static_cast<std::size_t>(kPreviewWidth) * kPreviewHeight * 3, 64);
  if (j.shifts.status == lentavo::JoinStatus::ok) {
    const lentavo::Image row = lentavo::blend_row(j, lentavo::BlendSettings{});
    const double scale = std::min(static_cast<double>(kPreviewWidth) / row.width,
                                  static_cast<double>(kPreviewHeight) / row.height);
    for (int y = 0; y < kPreviewHeight; ++y)
      for (int x = 0; x < kPreviewWidth; ++x) {
        const int sx = static_cast<int>(x / scale), sy = static_cast<int>(y / scale);
        if (sx >= row.width || sy >= row.height) continue;
        const std::uint8_t* p = row.pixel(sx, sy);
        guchar* d = rgb.data() + (static_cast<std::size_t>(y) * kPreviewWidth + x) * 3;
        for (int q = 0; q < 3; ++q) d[q] = static_cast<guchar>((p[q] * p[3] + 64 * (255 - p[3])) / 255);
      }
    gtk_label_set_text(GTK_LABEL(st->status), "");
  } else {
    gtk_label_set_text(GTK_LABEL(st->status), j.shifts.message.c_str());
  }
  gimp_preview_area_draw(GIMP_PREVIEW_AREA(st->preview), 0, 0, kPreviewWidth, kPreviewHeight, GIMP_RGB_IMAGE,
                         rgb.data(), kPreviewWidth * 3);
}

void viewangle_changed(GtkAdjustment* adj, gpointer data) {
  auto* st = static_cast<JoinDialogState*>(data);
  if (st->guard) return;
  st->vals->viewangle = static_cast<float>(gtk_adjustment_get_value(adj));
  update_preview(st);
}

void inclination_changed(GtkAdjustment* adj, gpointer data) {
  auto* st = static_cast<JoinDialogState*>(data);
  if (st->guard) return;
  st->vals->inclination = static_cast<float>(gtk_adjustment_get_value(adj));
  update_preview(st);
}

void seam_changed(GtkAdjustment* adj, gpointer data) {
  static_cast<JoinDialogState*>(data)->vals->seam = static_cast<gint32>(gtk_adjustment_get_value(adj));
}

void from_photos_toggled(GtkToggleButton* button, gpointer data) {
  auto* st = static_cast<JoinDialogState*>(data);
  st->vals->from_photos = gtk_toggle_button_get_active(button) ? TRUE : FALSE;
  gimp_scale_entry_set_sensitive(st->inclination_adj, !st->vals->from_photos);
}

void exif_clicked(GtkButton*, gpointer data) {
  auto* st = static_cast<JoinDialogState*>(data);
  const lentavo::ExifViewAngle va = lentavo::exif_viewangle(read_exif(st->image));
  if (!va.degrees) {
    gtk_label_set_text(GTK_LABEL(st->status), _("The image has no view angle in its EXIF."));
    return;
  }
  gtk_adjustment_set_value(GTK_ADJUSTMENT(st->viewangle_adj), *va.degrees);
}

}  // namespace

gboolean join_dialog(gint32 image_id, JoinVals* vals) {
  JoinDialogState st;
  st.vals = vals;
  st.image = image_id;
  gint count = 0;
  gint* ids = gimp_image_get_layers(image_id, &count);
  for (int i = count - 1; i >= 0; --i) {
    st.layers.push_back(ids[i]);
    gchar* n = gimp_item_get_name(ids[i]);
    st.names.emplace_back(n != nullptr ? n : "");
    g_free(n);
    st.thumbnails.push_back(thumbnail(ids[i]));
  }
  g_free(ids);

  gimp_ui_init("gimp-lentavo", TRUE);
  GtkWidget* dlg = gimp_dialog_new(_("Join panorama row"), "gimp-lentavo-join", nullptr,
                                   static_cast<GtkDialogFlags>(0), gimp_standard_help_func, "plug-in-template",
                                   "gtk-cancel", GTK_RESPONSE_CANCEL, "gtk-ok", GTK_RESPONSE_OK, nullptr);
  GtkWidget* vbox = gtk_vbox_new(FALSE, 12);
  gtk_container_set_border_width(GTK_CONTAINER(vbox), 12);
  gtk_container_add(GTK_CONTAINER(GTK_DIALOG(dlg)->vbox), vbox);
  gtk_widget_show(vbox);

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

  GtkWidget* table = gtk_table_new(4, 4, FALSE);
  gtk_table_set_col_spacings(GTK_TABLE(table), 6);
  gtk_table_set_row_spacings(GTK_TABLE(table), 4);
  gtk_box_pack_start(GTK_BOX(vbox), table, FALSE, FALSE, 0);
  gtk_widget_show(table);
  st.viewangle_adj = gimp_scale_entry_new(GTK_TABLE(table), 0, 0, _("View angle:"), 180, 75, vals->viewangle, 1.0,
                                          179.0, 1.0, 10.0, 2, TRUE, 0.0, 0.0, nullptr, nullptr);
  g_signal_connect(st.viewangle_adj, "value_changed", G_CALLBACK(viewangle_changed), &st);
  GtkWidget* exif = gtk_button_new_with_label(_("From EXIF"));
  gtk_table_attach(GTK_TABLE(table), exif, 3, 4, 0, 1, GTK_FILL, static_cast<GtkAttachOptions>(0), 0, 0);
  g_signal_connect(exif, "clicked", G_CALLBACK(exif_clicked), &st);
  gtk_widget_show(exif);
  st.inclination_adj = gimp_scale_entry_new(GTK_TABLE(table), 0, 1, _("Inclination:"), 180, 75, vals->inclination,
                                            -89.0, 89.0, 0.1, 1.0, 2, TRUE, 0.0, 0.0, nullptr, nullptr);
  g_signal_connect(st.inclination_adj, "value_changed", G_CALLBACK(inclination_changed), &st);
  st.from_photos = gtk_check_button_new_with_label(_("From the photos"));
  gtk_table_attach(GTK_TABLE(table), st.from_photos, 3, 4, 1, 2, GTK_FILL, static_cast<GtkAttachOptions>(0), 0, 0);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(st.from_photos), vals->from_photos);
  g_signal_connect(st.from_photos, "toggled", G_CALLBACK(from_photos_toggled), &st);
  gtk_widget_show(st.from_photos);
  gimp_scale_entry_set_sensitive(st.inclination_adj, !vals->from_photos);
  GtkObject* seam = gimp_scale_entry_new(GTK_TABLE(table), 0, 2, _("Seam width:"), 180, 75, vals->seam, 1.0, 512.0,
                                         1.0, 8.0, 0, TRUE, 0.0, 0.0, nullptr, nullptr);
  g_signal_connect(seam, "value_changed", G_CALLBACK(seam_changed), &st);

  gtk_widget_show(dlg);
  update_preview(&st);
  const gboolean ok = gimp_dialog_run(GIMP_DIALOG(dlg)) == GTK_RESPONSE_OK;
  gtk_widget_destroy(dlg);
  return ok;
}
