#include "render.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lentavo/image.hpp"
#include "lentavo/memory.hpp"
#include "lentavo/transform.hpp"

using lentavo::Box;
using lentavo::Image;
using lentavo::PixelLayout;
using lentavo::Refusal;
using lentavo::SampleType;

namespace {

void refuse(lentavo::RefusalRecord* why, const Projection& p, const TransformVals& vals, const Box& box, Refusal r,
            int bpp) {
  if (why != nullptr) *why = lentavo::refusal_record(p.transform, vals, box, r, bpp, 0, p.roll);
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

// Whether an item linked with others, among these and their children,
// has its position locked: the host moves and resizes linked items
// together, and refuses when one of them is locked.
bool linked_position_locked(gint n, const gint* ids) {
  for (int i = 0; i < n; ++i) {
    if (gimp_item_get_linked(ids[i]) && gimp_item_get_lock_position(ids[i])) return true;
    if (gimp_item_is_group(ids[i])) {
      gint m = 0;
      gint* children = gimp_item_get_children(ids[i], &m);
      const bool locked = linked_position_locked(m, children);
      g_free(children);
      if (locked) return true;
    }
  }
  return false;
}

}  // namespace

const char* lock_refusal(gint32 layer) {
  for (gint32 item = layer; item != -1; item = gimp_item_get_parent(item)) {
    if (!gimp_item_get_lock_content(item)) continue;
    return item == layer ? _("The layer's pixels are locked: unlock them to map the layer.")
                         : _("A layer group that holds the layer has its pixels locked: unlock them to map the layer.");
  }
  const gint32 mask = gimp_layer_get_mask(layer);
  if (mask != -1 && gimp_item_get_lock_content(mask))
    return _("The layer mask's pixels are locked: unlock them to map the layer.");
  if (gimp_item_get_lock_position(layer))
    return _("The layer's position and size are locked: unlock them to map the layer.");
  if (gimp_item_get_linked(layer)) {
    const gint32 image = gimp_item_get_image(layer);
    gint n = 0;
    bool locked = false;
    for (gint* (*list)(gint32, gint*) : {gimp_image_get_layers, gimp_image_get_channels, gimp_image_get_vectors}) {
      gint* ids = list(image, &n);
      locked = locked || linked_position_locked(n, ids);
      g_free(ids);
    }
    if (locked)
      return _("An item linked to the layer has its position and size locked: unlink or unlock it to map the layer.");
  }
  return nullptr;
}

namespace {

// Rows at a time between the host and memory: the host library keeps
// every tile a buffer has passed until the buffer goes, so a whole layer
// in one call would hold a second copy of it beside the box or the output.
constexpr int kBandRows = 256;

// A run's own pixel memory, left as the allocator maps it: the box and the
// output are written in full before anything reads them, so a zero-fill
// first would only be a pass more over each.
struct Pixels {
  std::unique_ptr<std::uint8_t[]> bytes;
  lentavo::PixelView view;
  PixelLayout layout;
};

Pixels make_pixels(int width, int height, const PixelLayout& layout) {
  Pixels p;
  p.layout = layout;
  p.view = lentavo::PixelView{nullptr, width, height, lentavo::pixel_bytes(layout)};
  const std::size_t size = static_cast<std::size_t>(width) * height * p.view.bpp;
  p.bytes.reset(new std::uint8_t[size]);
  p.view.data = p.bytes.get();
#if defined(MADV_HUGEPAGE)
  // Column passes touch one pixel per row: with small pages nearly every
  // access misses the TLB.
  constexpr std::uintptr_t kHuge = 2u << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(p.view.data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1), last = (begin + size) & ~(kHuge - 1);
  if (size >= 4 * kHuge && last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
  return p;
}

// The box of a drawable in memory, in the drawable's own precision; with
// alpha, each band of the host's bytes is read straight into its place in
// a box with room for it and spread there while it is warm, so no copy
// without alpha stays beside it.
Pixels read_box(gint32 drawable_id, const HostFormat& hf, const Box& b, bool alpha) {
  PixelLayout l = hf.layout;
  const bool add = alpha && !l.alpha;
  if (add) {
    l.channels += 1;
    l.alpha = true;
  }
  Pixels img = make_pixels(b.width(), b.height(), l);
  const std::size_t stride = static_cast<std::size_t>(b.width()) * lentavo::pixel_bytes(hf.layout);
  const std::size_t with = static_cast<std::size_t>(b.width()) * img.view.bpp;
  for (int y = 0; y < b.height(); y += kBandRows) {
    const int rows = std::min(kBandRows, b.height() - y);
    std::uint8_t* band = img.view.data + y * with;
    GeglBuffer* buffer = gimp_drawable_get_buffer(drawable_id);
    const GeglRectangle rect{b.x1, b.y1 + y, b.width(), rows};
    gegl_buffer_get(buffer, &rect, 1.0, hf.format, band, static_cast<gint>(stride), GEGL_ABYSS_NONE);
    g_object_unref(buffer);
    if (add) lentavo::spread_alpha(band, static_cast<std::size_t>(rows) * b.width(), l);
  }
  return img;
}

// The output over a drawable's whole extent.  In a run the drawable's
// buffer is the one the resize (or the added alpha) just put in place,
// the old one kept by that undo step, so the write needs neither a shadow
// nor a merge: nothing of the selection, the alpha lock or the channels
// switched off comes between the output and the layer.
void write_all(gint32 drawable_id, const Pixels& out) {
  const HostFormat hf = host_format(drawable_id);
  const std::size_t stride = static_cast<std::size_t>(out.view.width) * out.view.bpp;
  for (int y = 0; y < out.view.height; y += kBandRows) {
    GeglBuffer* buffer = gimp_drawable_get_buffer(drawable_id);
    const GeglRectangle rect{0, y, out.view.width, std::min(kBandRows, out.view.height - y)};
    gegl_buffer_set(buffer, &rect, 0, hf.format, out.view.data + y * stride, static_cast<gint>(stride));
    gegl_buffer_flush(buffer);
    g_object_unref(buffer);
  }
}

// The output of a plan on a box already in memory.
Pixels compute(const lentavo::TransformPlan& plan, const Pixels& box, gboolean report) {
  // Every pixel of the output is written: the transforms fill what maps
  // nothing with transparent pixels.
  Pixels out = make_pixels(plan.width, plan.height, box.layout);
  std::function<void(double)> progress;
  if (report) progress = [](double fraction) { gimp_progress_update(fraction); };
  const Box& b = plan.box;
  lentavo::run_transform(plan, box.layout,
                         lentavo::window_io(box.view, b.x1, b.y1, out.view, plan.offx, plan.offy, progress),
                         host_threads());
  return out;
}

// Gives the layer (and its mask) the output's size and place, each in a
// buffer of its own whose predecessor the undo step keeps, and alpha.  The
// host copies the layer at each resize and at the added alpha, all of it
// about to be overwritten: so the layer passes through a single pixel
// first, gains its alpha there, and only then takes the output's size.
bool resize_to(gint32 layer, const lentavo::TransformPlan& plan, bool add_alpha) {
  const int tiny = plan.width == 1 && plan.height == 1 ? 2 : 1;
  if (!gimp_layer_resize(layer, tiny, 1, 0, 0)) return false;
  if (add_alpha && !gimp_layer_add_alpha(layer)) return false;
  return gimp_layer_resize(layer, plan.width, plan.height, -plan.offx, -plan.offy);
}

gint32 render_preview_layer(gint32 image_id, gint32 source, const lentavo::TransformPlan& plan) {
  if (!plan.changes) return -1;
  const Pixels out = compute(plan, read_box(source, host_format(source), plan.box, true), FALSE);
  GimpImageType type = gimp_drawable_type_with_alpha(source);
  const gint32 layer = gimp_layer_new(image_id, "tmp_pv_layer", plan.width, plan.height, type, 100.0,
                                      GIMP_NORMAL_MODE);
  gimp_image_insert_layer(image_id, layer, 0, -1);
  gimp_layer_set_offsets(layer, plan.offx, plan.offy);
  write_all(layer, out);
  return layer;
}

}  // namespace

gint32 render(gint32 image_id, gint32 drawable_id, const TransformVals& vals, gboolean preview,
              lentavo::RefusalRecord* why, lentavo::Rendering rendering, const char** failure,
              gboolean fit_canvas) {
  return render(image_id, drawable_id, vals, preview, why, rendering, Projection{lentavo::choose_transform(vals), 0.0},
                failure, fit_canvas);
}

gint32 render(gint32 image_id, gint32 drawable_id, const TransformVals& vals, gboolean preview,
              lentavo::RefusalRecord* why, lentavo::Rendering rendering, const Projection& projection,
              const char** failure, gboolean fit_canvas) {
  if (why != nullptr) *why = lentavo::RefusalRecord{};
  if (failure != nullptr) *failure = nullptr;
  if (!preview) {
    if (const char* locked = lock_refusal(drawable_id)) {
      if (failure != nullptr) *failure = locked;
      return -1;
    }
  }
  Box box{};
  gimp_drawable_mask_bounds(drawable_id, &box.x1, &box.y1, &box.x2, &box.y2);
  const HostFormat hf = host_format(drawable_id);
  // Alpha is added in memory, where it is exact: GEGL's conversion to the
  // format with alpha can pass through linear light and round.
  const int bpp = lentavo::pixel_bytes(hf.layout) + (hf.layout.alpha ? 0 : lentavo::sample_bytes(hf.layout.type));
  Refusal reason = Refusal::none;
  std::optional<lentavo::TransformPlan> plan =
      lentavo::plan_transform(projection.transform, vals, box, &reason, rendering, projection.roll);
  if (!plan) {
    refuse(why, projection, vals, box, reason, bpp);
    return -1;
  }
  if (plan->rendering == lentavo::Rendering::precise) plan->lens = projection.lens;
  // Everything the run holds at once, at the layer's own precision: the
  // box, its copy with alpha, the output, and the mask's box and output.
  const gint32 mask_of = gimp_layer_get_mask(drawable_id);
  const std::optional<PixelLayout> mask_layout =
      mask_of != -1 ? std::optional<PixelLayout>(host_format(mask_of).layout) : std::nullopt;
  const lentavo::RunMemory need = lentavo::run_memory(*plan, hf.layout, mask_layout ? &*mask_layout : nullptr);
  if (need.peak > lentavo::memory_bound()) {
    if (why != nullptr)
      *why = lentavo::refusal_record(projection.transform, vals, box, Refusal::output_memory, bpp, need.peak,
                                     projection.roll);
    return -1;
  }
  if (preview) return render_preview_layer(image_id, drawable_id, *plan);

  // Everything is read and computed before the image changes; each box
  // lives only while its output is computed.
  const gint32 mask = gimp_layer_get_mask(drawable_id);
  std::optional<Pixels> out, mask_out;
  if (plan->changes) {
    out = compute(*plan, read_box(drawable_id, hf, plan->box, true), TRUE);
    if (mask != -1) mask_out = compute(*plan, read_box(mask, host_format(mask), plan->box, false), FALSE);
  }
  // The host cancels a run by killing it: from here on the run changes the
  // image, and a Cancel can no longer reach it.
  gimp_progress_end();

  // The size first: a host that refuses it leaves nothing changed.
  gimp_image_undo_group_start(image_id);
  bool done = out ? resize_to(drawable_id, *plan, !hf.layout.alpha)
                  : hf.layout.alpha || gimp_layer_add_alpha(drawable_id);
  if (done && out) {
    write_all(drawable_id, *out);
    if (mask_out) write_all(mask, *mask_out);
    gimp_drawable_update(drawable_id, 0, 0, plan->width, plan->height);
    if (mask_out) gimp_drawable_update(mask, 0, 0, plan->width, plan->height);
  }
  if (done && fit_canvas) gimp_image_resize_to_layers(image_id);
  gimp_image_undo_group_end(image_id);
  if (!done) {
    if (failure != nullptr) *failure = _("GIMP refused to change the layer; nothing was mapped.");
    return -1;
  }
  return drawable_id;
}
