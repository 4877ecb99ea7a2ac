#include "render.hpp"

#include <algorithm>
#include <optional>

#include "lentavo/cone.hpp"
#include "lentavo/cylinder.hpp"
#include "lentavo/verticals.hpp"
#include "lentavo/line_io.hpp"
#include "tile_cache.hpp"

using lentavo::Box;
using lentavo::Frame;
using lentavo::Refusal;

namespace {

void refuse(Refusal* why, Refusal r) {
  if (why != nullptr) *why = r;
}

// Line access over the two pixel regions of one run.
lentavo::LineIo region_io(GimpPixelRgn* src, GimpPixelRgn* dst, gboolean preview) {
  lentavo::LineIo io;
  io.read_col = [src](guchar* buf, int x, int y, int h) { gimp_pixel_rgn_get_col(src, buf, x, y, h); };
  io.read_row = [src](guchar* buf, int x, int y, int w) { gimp_pixel_rgn_get_row(src, buf, x, y, w); };
  io.read_rect = [src](guchar* buf, int x, int y, int w, int h) {
    gimp_pixel_rgn_get_rect(src, buf, x, y, w, h);
  };
  io.write_col = [dst](const guchar* buf, int x, int y, int h) {
    gimp_pixel_rgn_set_col(dst, const_cast<guchar*>(buf), x, y, h);
  };
  io.write_row = [dst](const guchar* buf, int x, int y, int w) {
    gimp_pixel_rgn_set_row(dst, const_cast<guchar*>(buf), x, y, w);
  };
  if (!preview) io.progress = [](double fraction) { gimp_progress_update(fraction); };
  return io;
}

// The host merges shadow tiles only through the selection mask; the output
// replaces the old pixels in full, so the selection is lifted for the merge
// and put back afterwards, all inside the open undo group.
void merge_in_full(gint32 image_id, gint32 drawable_id, gint32 active_layer) {
  gint32 saved = -1;
  if (!gimp_selection_is_empty(image_id)) {
    saved = gimp_selection_save(image_id);
    gimp_selection_none(image_id);
  }
  gimp_drawable_merge_shadow(drawable_id, TRUE);
  if (saved != -1) {
    gimp_image_select_item(image_id, GIMP_CHANNEL_OP_REPLACE, saved);
    gimp_image_remove_channel(image_id, saved);
    if (active_layer != -1) gimp_image_set_active_layer(image_id, active_layer);
  }
}

// The opening every transform shares, up to its own refusals.
struct Opening {
  gint32 drawable_id;
  gint32 active_layer;
  Box box;
};

bool open_transform(gint32 image_id, GimpDrawable* drawable, const TransformVals& vals, Opening* o,
                    Refusal* why) {
  if (lentavo::viewangle_refused(vals)) {
    refuse(why, Refusal::viewangle_range);
    return false;
  }
  o->drawable_id = drawable->drawable_id;
  o->active_layer = gimp_image_get_active_layer(image_id);
  gimp_drawable_mask_bounds(o->drawable_id, &o->box.x1, &o->box.y1, &o->box.x2, &o->box.y2);
  return true;
}

// Output outside the mapped picture is all-zero bytes, which only an alpha
// channel makes transparent.  Returns the handle to use from now on.
GimpDrawable* with_alpha_channel(GimpDrawable* handle, gint32 drawable_id, gint32 layer) {
  if (gimp_drawable_has_alpha(drawable_id)) return handle;
  gimp_drawable_detach(handle);
  gimp_layer_add_alpha(layer);
  return gimp_drawable_get(drawable_id);
}

// Where a transform writes.
struct Target {
  gint32 layer;          // the result layer
  GimpDrawable* handle;  // the destination handle
  gint32 id;             // the destination drawable
};

Target preview_target(gint32 image_id, int width, int height, GimpImageType type) {
  Target t{};
  t.layer = gimp_layer_new(image_id, "tmp_pv_layer", width, height, type, 100.0, GIMP_NORMAL_MODE);
  gimp_image_add_layer(image_id, t.layer, -1);
  t.handle = gimp_drawable_get(t.layer);
  t.id = t.handle->drawable_id;
  return t;
}

void merge_output(gint32 image_id, const Target& dst, gint32 active_layer, gboolean preview) {
  gimp_drawable_flush(dst.handle);
  if (preview)
    gimp_drawable_merge_shadow(dst.id, TRUE);
  else
    merge_in_full(image_id, dst.id, active_layer);
}

void close_transform(gint32 image_id, GimpDrawable* src, const Target& dst, gboolean preview) {
  if (preview) {
    gimp_drawable_detach(dst.handle);
  } else {
    gimp_drawable_detach(src);
    gimp_image_undo_group_end(image_id);
  }
}

void init_regions(GimpPixelRgn* src_rgn, GimpDrawable* src, const Box& box, GimpPixelRgn* dst_rgn,
                  const Target& dst, int x, int y, int width, int height) {
  gimp_pixel_rgn_init(src_rgn, src, box.x1, box.y1, box.width(), box.height(), FALSE, FALSE);
  gimp_pixel_rgn_init(dst_rgn, dst.handle, x, y, width, height, TRUE, TRUE);
}

}  // namespace

void size_tile_cache_for_columns(int rows) {
  const int per_column = rows / static_cast<int>(gimp_tile_height()) + 2;
  gimp_tile_cache_ntiles(static_cast<gulong>(4 * per_column));
}

void size_tile_cache_for_rows(int src_width, int dst_width) {
  const int tw = static_cast<int>(gimp_tile_width());
  gimp_tile_cache_ntiles(static_cast<gulong>(2 * (2 * (src_width / tw + 2) + (dst_width / tw + 2))));
}

void size_tile_cache_for_bands(int band_width, int rows, int out_rows) {
  const int tw = static_cast<int>(gimp_tile_width()), th = static_cast<int>(gimp_tile_height());
  const int band = (band_width / tw + 2) * (rows / th + 2);
  gimp_tile_cache_ntiles(static_cast<gulong>(2 * band + 2 * (out_rows / th + 2)));
}

gint32 render(gint32 image_id, GimpDrawable* drawable, TransformVals* vals, ImageVals* image_vals,
              DrawableVals* drawable_vals, gboolean preview, Refusal* why) {
  switch (lentavo::choose_transform(*vals)) {
    case lentavo::Transform::perspective:
      return correct_perspective(image_id, drawable, vals, image_vals, drawable_vals, preview, why);
    case lentavo::Transform::cone:
      return map_cone(image_id, drawable, vals, image_vals, drawable_vals, preview, why);
    case lentavo::Transform::cylinder:
      break;
  }
  return map_cylinder(image_id, drawable, vals, image_vals, drawable_vals, preview, why);
}

gint32 map_cylinder(gint32 image_id, GimpDrawable* drawable, TransformVals* vals, ImageVals*,
                    DrawableVals*, gboolean preview, Refusal* why) {
  Opening o{};
  if (!open_transform(image_id, drawable, *vals, &o, why)) return -1;
  const Box& box = o.box;
  Refusal reason = Refusal::none;
  const std::optional<Frame> fr = lentavo::plan_cylinder(*vals, box, &reason);
  if (!fr) {
    refuse(why, reason);
    return -1;
  }

  if (!preview) gimp_image_undo_group_start(image_id);
  GimpDrawable* src = with_alpha_channel(drawable, o.drawable_id, o.active_layer);
  Target dst{o.active_layer, src, o.drawable_id};
  if (preview) dst = preview_target(image_id, box.width(), box.height(), gimp_drawable_type(o.drawable_id));

  const int bpp = gimp_drawable_bpp(o.drawable_id);
  GimpPixelRgn src_rgn, dst_rgn;
  init_regions(&src_rgn, src, box, &dst_rgn, dst, box.x1, box.y1, box.width(), box.height());
  size_tile_cache_for_columns(box.height());

  const lentavo::CylinderResult res = lentavo::run_cylinder(*fr, bpp, region_io(&src_rgn, &dst_rgn, preview));

  gint32 result = dst.layer;
  if (res.mapped()) {
    merge_output(image_id, dst, o.active_layer, preview);
    gimp_drawable_update(dst.id, box.x1, box.y1, box.width(), box.height());
    // Cut to the mapped columns, keeping the content where it was.
    gimp_layer_resize(result, res.width(), box.height(), -res.first, -box.y1);
  } else if (preview) {
    gimp_image_remove_layer(image_id, result);
    result = -1;
  }
  close_transform(image_id, src, dst, preview);
  return result;
}

gint32 correct_perspective(gint32 image_id, GimpDrawable* drawable, TransformVals* vals, ImageVals*,
                           DrawableVals*, gboolean preview, Refusal* why) {
  Opening o{};
  if (!open_transform(image_id, drawable, *vals, &o, why)) return -1;
  const Box& box = o.box;
  Refusal reason = Refusal::none;
  const std::optional<lentavo::PerspectivePlan> plan = lentavo::plan_perspective(*vals, box, &reason);
  if (!plan) {
    refuse(why, reason);
    return -1;
  }

  GimpDrawable* src = drawable;
  Target dst{};
  if (preview) {
    dst = preview_target(image_id, plan->width, plan->height, gimp_drawable_type(o.drawable_id));
    dst.handle = with_alpha_channel(dst.handle, dst.id, dst.layer);
  } else {
    gimp_image_undo_group_start(image_id);
    // Room for the output, and for the whole box until its last row is
    // read: x2 and y2 also cover a box that does not start at 0, 0.
    gimp_drawable_detach(drawable);
    gimp_layer_resize(o.active_layer, std::max(plan->width, box.x2), std::max(plan->height, box.y2), 0, 0);
    src = with_alpha_channel(gimp_drawable_get(o.drawable_id), o.drawable_id, o.active_layer);
    dst = Target{o.active_layer, src, o.drawable_id};
  }

  const int bpp = gimp_drawable_bpp(o.drawable_id);
  GimpPixelRgn src_rgn, dst_rgn;
  init_regions(&src_rgn, src, box, &dst_rgn, dst, 0, 0, plan->width, plan->height);
  size_tile_cache_for_rows(box.width(), plan->width);

  lentavo::run_perspective(*plan, bpp, region_io(&src_rgn, &dst_rgn, preview));

  merge_output(image_id, dst, o.active_layer, preview);
  gimp_drawable_update(dst.id, 0, 0, plan->width, plan->height);
  if (preview) {
    close_transform(image_id, src, dst, preview);
    return dst.layer;
  }
  gimp_drawable_detach(src);
  gimp_layer_resize(o.active_layer, plan->width, plan->height, 0, 0);
  gimp_image_undo_group_end(image_id);
  return dst.layer;
}

gint32 map_cone(gint32 image_id, GimpDrawable* drawable, TransformVals* vals, ImageVals*,
                DrawableVals*, gboolean preview, Refusal* why) {
  Opening o{};
  if (!open_transform(image_id, drawable, *vals, &o, why)) return -1;
  const Box& box = o.box;
  Refusal reason = Refusal::none;
  const std::optional<lentavo::ConePlan> plan = lentavo::plan_cone(*vals, box, &reason);
  if (!plan) {
    refuse(why, reason);
    return -1;
  }

  if (!preview) gimp_image_undo_group_start(image_id);
  GimpDrawable* src = with_alpha_channel(drawable, o.drawable_id, o.active_layer);
  Target dst{o.active_layer, src, o.drawable_id};
  if (preview) dst = preview_target(image_id, box.width(), box.height(), gimp_drawable_type(o.drawable_id));

  if (plan->enlarges()) {
    // Grown at the top-left corner; also large enough to keep a box that
    // does not start there until its last band has been read.
    gimp_drawable_detach(dst.handle);
    gimp_layer_resize(dst.layer, plan->work_width(), plan->work_height(), 0, 0);
    dst.handle = gimp_drawable_get(dst.id);
    if (!preview) src = dst.handle;
  }

  const int bpp = gimp_drawable_bpp(o.drawable_id);
  GimpPixelRgn src_rgn, dst_rgn;
  init_regions(&src_rgn, src, box, &dst_rgn, dst, 0, 0, plan->width(), plan->height());
  size_tile_cache_for_bands(plan->band_capacity, box.height(), plan->height());

  lentavo::run_cone(*plan, bpp, region_io(&src_rgn, &dst_rgn, preview));

  merge_output(image_id, dst, o.active_layer, preview);
  gimp_drawable_update(dst.id, box.x1, box.y1, box.width(), box.height());
  gimp_layer_resize(dst.layer, plan->width(), plan->height(), 0, 0);
  close_transform(image_id, src, dst, preview);
  return dst.layer;
}
