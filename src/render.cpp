#include "render.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "lentavo/image.hpp"
#include "lentavo/transform.hpp"

using lentavo::Box;
using lentavo::Image;
using lentavo::PixelLayout;
using lentavo::Refusal;
using lentavo::SampleType;

namespace {

void refuse(lentavo::RefusalRecord* why, const TransformVals& vals, const Box& box, Refusal r, int bpp) {
  if (why != nullptr) *why = lentavo::refusal_record(vals, box, r, bpp);
}

}  // namespace

void start_gegl() {
  // The plug-in asks GEGL only for buffers in the drawable's own format: it
  // needs no operation modules, and babl's exact conversions, which set up
  // in a tenth of the time its approximate ones take (together 0.4 s of
  // every run otherwise).  A setting of the user's own is kept.
  g_setenv("GEGL_PATH", LENTAVO_DATADIR, FALSE);
  g_setenv("BABL_TOLERANCE", "0", FALSE);
  gimp_plugin_enable_precision();
  gegl_init(nullptr, nullptr);
}

HostFormat host_format(gint32 drawable_id) {
  const Babl* format = gimp_drawable_get_format(drawable_id);
  PixelLayout l;
  l.channels = babl_format_get_n_components(format);
  l.alpha = babl_format_has_alpha(format) != 0;
  l.indexed = babl_format_is_palette(format) != 0;
  if (l.indexed) {
    // Index and alpha bytes, exactly as stored.
    l.channels = babl_format_get_bytes_per_pixel(format);
    l.type = SampleType::u8;
    return {format, l};
  }
  const Babl* type = babl_format_get_type(format, 0);
  if (type == babl_type("u8")) {
    l.type = SampleType::u8;
  } else if (type == babl_type("u16")) {
    l.type = SampleType::u16;
  } else if (type == babl_type("u32")) {
    l.type = SampleType::u32;
  } else if (type == babl_type("double")) {
    l.type = SampleType::f64;
  } else {
    // Float, and half widened to float: every half is exact in a float.
    l.type = SampleType::f32;
    if (type != babl_type("float")) {
      std::string name = babl_format_get_encoding(format);
      const std::size_t at = name.rfind(' ');
      name = name.substr(0, at) + " float";
      format = babl_format_with_space(name.c_str(), babl_format_get_space(format));
    }
  }
  return {format, l};
}

int host_threads() {
  gchar* value = gimp_gimprc_query("num-processors");
  int n = value != nullptr ? std::atoi(value) : 0;
  g_free(value);
  if (n < 1) n = static_cast<int>(std::thread::hardware_concurrency());
  return n < 1 ? 1 : n;
}

const char* drawable_refusal(gint32 image_id, gint32 drawable_id) {
  if (!gimp_image_is_valid(image_id)) return _("The image does not exist.");
  if (!gimp_item_is_valid(drawable_id)) return _("The drawable does not exist.");
  if (gimp_item_get_image(drawable_id) != image_id)
    return _("The drawable belongs to another image than the one passed.");
  if (gimp_item_is_layer_mask(drawable_id))
    return _("A layer mask cannot be mapped alone: pass its layer, and the mask is mapped with it.");
  if (gimp_item_is_selection(drawable_id) || gimp_item_is_channel(drawable_id))
    return _("A channel or the selection cannot be mapped: pass a layer.");
  if (gimp_item_is_group(drawable_id)) return _("A layer group cannot be mapped: pass one of its layers.");
  if (!gimp_item_is_layer(drawable_id)) return _("Only a layer can be mapped.");
  return nullptr;
}

namespace {

// The box of a drawable in memory, in the drawable's own precision.
Image read_box(gint32 drawable_id, const HostFormat& hf, const Box& b) {
  Image img = lentavo::make_image(b.width(), b.height(), hf.layout);
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable_id);
  const GeglRectangle rect{b.x1, b.y1, b.width(), b.height()};
  gegl_buffer_get(buffer, &rect, 1.0, hf.format, img.data.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref(buffer);
  return img;
}

// The output over a drawable's whole extent, through its shadow (in place,
// for the undo step that the merge records) or straight into it.
void write_all(gint32 drawable_id, const Image& out, gboolean through_shadow) {
  const HostFormat hf = host_format(drawable_id);
  GeglBuffer* buffer =
      through_shadow ? gimp_drawable_get_shadow_buffer(drawable_id) : gimp_drawable_get_buffer(drawable_id);
  const GeglRectangle rect{0, 0, out.width, out.height};
  gegl_buffer_set(buffer, &rect, 0, hf.format, out.data.data(), GEGL_AUTO_ROWSTRIDE);
  gegl_buffer_flush(buffer);
  g_object_unref(buffer);
}

// The output of a plan on a box already in memory.
Image compute(const lentavo::TransformPlan& plan, const Image& box, gboolean report) {
  Image out = lentavo::make_image(plan.width, plan.height, box.layout);
  std::function<void(double)> progress;
  if (report) progress = [](double fraction) { gimp_progress_update(fraction); };
  const Box& b = plan.box;
  lentavo::run_transform(plan, box.layout, lentavo::window_io(box, b.x1, b.y1, out, plan.offx, plan.offy, progress),
                         host_threads());
  return out;
}

// The host merges shadow buffers only through the selection mask and
// keeps the alpha of a layer whose alpha is locked (a floating selection
// always is); the output replaces the old pixels in full, as a transform
// does, so the selection and the lock are lifted for the merges and put
// back afterwards, all inside the open undo group.
void merge_in_full(gint32 image_id, gint32 layer, gint32 mask) {
  const gint32 active = gimp_image_get_active_layer(image_id);
  gint32 saved = -1;
  if (!gimp_selection_is_empty(image_id)) {
    saved = gimp_selection_save(image_id);
    gimp_selection_none(image_id);
  }
  const gboolean locked = gimp_layer_get_lock_alpha(layer);
  if (locked) gimp_layer_set_lock_alpha(layer, FALSE);
  gimp_drawable_merge_shadow(layer, TRUE);
  if (locked) gimp_layer_set_lock_alpha(layer, TRUE);
  if (mask != -1) gimp_drawable_merge_shadow(mask, TRUE);
  if (saved != -1) {
    gimp_image_select_item(image_id, GIMP_CHANNEL_OP_REPLACE, saved);
    gimp_image_remove_channel(image_id, saved);
  }
  if (active != -1 && gimp_item_is_valid(active)) gimp_image_set_active_layer(image_id, active);
}

gint32 render_preview_layer(gint32 image_id, gint32 source, const lentavo::TransformPlan& plan) {
  if (!plan.changes) return -1;
  const Image box = lentavo::with_alpha(read_box(source, host_format(source), plan.box));
  const Image out = compute(plan, box, FALSE);
  GimpImageType type = gimp_drawable_type_with_alpha(source);
  const gint32 layer = gimp_layer_new(image_id, "tmp_pv_layer", plan.width, plan.height, type, 100.0,
                                      GIMP_NORMAL_MODE);
  gimp_image_insert_layer(image_id, layer, 0, -1);
  gimp_layer_set_offsets(layer, plan.offx, plan.offy);
  write_all(layer, out, FALSE);
  return layer;
}

}  // namespace

gint32 render(gint32 image_id, gint32 drawable_id, const TransformVals& vals, gboolean preview,
              lentavo::RefusalRecord* why, lentavo::Rendering rendering, gboolean fit_canvas) {
  if (why != nullptr) *why = lentavo::RefusalRecord{};
  Box box{};
  gimp_drawable_mask_bounds(drawable_id, &box.x1, &box.y1, &box.x2, &box.y2);
  const HostFormat hf = host_format(drawable_id);
  // Alpha is added in memory, where it is exact: GEGL's conversion to the
  // format with alpha can pass through linear light and round.
  const int bpp = lentavo::pixel_bytes(hf.layout) + (hf.layout.alpha ? 0 : lentavo::sample_bytes(hf.layout.type));
  Refusal reason = Refusal::none;
  const std::optional<lentavo::TransformPlan> plan = lentavo::plan_transform(vals, box, &reason, rendering);
  if (!plan) {
    refuse(why, vals, box, reason, bpp);
    return -1;
  }
  // The box and the output are held in memory at the layer's own precision.
  if (lentavo::output_fit(plan->width, plan->height, bpp, lentavo::memory_bound()) != Refusal::none ||
      lentavo::output_fit(box.width(), box.height(), bpp, lentavo::memory_bound()) != Refusal::none) {
    refuse(why, vals, box, Refusal::output_memory, bpp);
    return -1;
  }
  if (preview) return render_preview_layer(image_id, drawable_id, *plan);

  // Everything is read and computed before the image changes.
  const gint32 mask = gimp_layer_get_mask(drawable_id);
  std::optional<Image> out, mask_out;
  if (plan->changes) {
    out = compute(*plan, lentavo::with_alpha(read_box(drawable_id, hf, plan->box)), TRUE);
    if (mask != -1) mask_out = compute(*plan, read_box(mask, host_format(mask), plan->box), FALSE);
  }

  gimp_image_undo_group_start(image_id);
  if (!hf.layout.alpha) gimp_layer_add_alpha(drawable_id);
  if (out) {
    gimp_layer_resize(drawable_id, plan->width, plan->height, -plan->offx, -plan->offy);
    write_all(drawable_id, *out, TRUE);
    if (mask_out) write_all(mask, *mask_out, TRUE);
    merge_in_full(image_id, drawable_id, mask_out ? mask : -1);
    gimp_drawable_update(drawable_id, 0, 0, plan->width, plan->height);
    if (mask_out) gimp_drawable_update(mask, 0, 0, plan->width, plan->height);
  }
  if (fit_canvas) gimp_image_resize_to_layers(image_id);
  gimp_image_undo_group_end(image_id);
  return drawable_id;
}
