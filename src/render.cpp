#include "render.hpp"

#include <algorithm>
#include <optional>

#include "lentavo/cone.hpp"
#include "lentavo/cylinder.hpp"
#include "lentavo/perspective.hpp"
#include "lentavo/line_io.hpp"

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

// Column passes keep one column of tiles of the source (two where a column
// blends with its left neighbour) and one of the shadow busy; without room
// for them every column read refetches its tiles from the host.
void size_tile_cache_for_columns(int rows) {
  const int per_column = rows / static_cast<int>(gimp_tile_height()) + 2;
  gimp_tile_cache_ntiles(static_cast<gulong>(4 * per_column));
}

// Row passes read two neighbouring source rows and write one output row.
void size_tile_cache_for_rows(int src_width, int dst_width) {
  const int tw = static_cast<int>(gimp_tile_width());
  gimp_tile_cache_ntiles(static_cast<gulong>(2 * (2 * (src_width / tw + 2) + (dst_width / tw + 2))));
}

// Column passes over bands: the band's tiles of the source, which the next
// columns mostly reuse, and one column of tiles of the shadow.
void size_tile_cache_for_bands(int band_width, int rows, int out_rows) {
  const int tw = static_cast<int>(gimp_tile_width()), th = static_cast<int>(gimp_tile_height());
  const int band = (band_width / tw + 2) * (rows / th + 2);
  gimp_tile_cache_ntiles(static_cast<gulong>(2 * band + 2 * (out_rows / th + 2)));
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

}  // namespace

const char* refusal_message(Refusal why) {
  switch (why) {
    case Refusal::none:
      return "";
    case Refusal::viewangle_range:
      return _("The view angle must lie between 0.0001 and 179.99 degrees.");
    case Refusal::focal_distance:
      return _("The selection is too narrow for this view angle: choose a smaller view angle or a "
               "wider selection.");
    case Refusal::inclination_not_finite:
      return _("The inclination must be a finite number of degrees.");
    case Refusal::perspective_depth:
    case Refusal::perspective_width:
    case Refusal::perspective_extent:
      return _("The perspective cannot be corrected for this inclination: the inclination must be "
               "smaller in magnitude, well below 90 degrees.");
    case Refusal::output_too_large:
      return _("The result would be larger than the largest image GIMP accepts: choose a smaller "
               "inclination or view angle.");
    case Refusal::output_empty:
      return _("The result would have no pixels: the inclination must lie strictly between -90 and "
               "90 degrees.");
  }
  return "";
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
  if (lentavo::viewangle_refused(*vals)) {
    refuse(why, Refusal::viewangle_range);
    return -1;
  }
  const gint32 drawable_id = drawable->drawable_id;
  const gint32 active_layer = gimp_image_get_active_layer(image_id);
  Box box{};
  gimp_drawable_mask_bounds(drawable_id, &box.x1, &box.y1, &box.x2, &box.y2);
  const std::optional<Frame> fr = lentavo::make_frame(*vals, box);
  if (!fr) {
    refuse(why, Refusal::focal_distance);
    return -1;
  }

  if (!preview) gimp_image_undo_group_start(image_id);

  GimpDrawable* src = drawable;
  if (!gimp_drawable_has_alpha(drawable_id)) {
    gimp_drawable_detach(src);
    gimp_layer_add_alpha(active_layer);
    src = gimp_drawable_get(drawable_id);
  }

  gint32 result = active_layer;
  GimpDrawable* dst = src;
  gint32 dst_id = drawable_id;
  if (preview) {
    result = gimp_layer_new(image_id, "tmp_pv_layer", box.width(), box.height(),
                            gimp_drawable_type(drawable_id), 100.0, GIMP_NORMAL_MODE);
    gimp_image_add_layer(image_id, result, -1);
    dst = gimp_drawable_get(result);
    dst_id = dst->drawable_id;
  }

  const int bpp = gimp_drawable_bpp(drawable_id);
  GimpPixelRgn src_rgn, dst_rgn;
  gimp_pixel_rgn_init(&src_rgn, src, box.x1, box.y1, box.width(), box.height(), FALSE, FALSE);
  gimp_pixel_rgn_init(&dst_rgn, dst, box.x1, box.y1, box.width(), box.height(), TRUE, TRUE);
  size_tile_cache_for_columns(box.height());

  const lentavo::CylinderResult res = lentavo::run_cylinder(*fr, bpp, region_io(&src_rgn, &dst_rgn, preview));

  if (res.mapped()) {
    gimp_drawable_flush(dst);
    if (preview)
      gimp_drawable_merge_shadow(dst_id, TRUE);
    else
      merge_in_full(image_id, dst_id, active_layer);
    gimp_drawable_update(dst_id, box.x1, box.y1, box.width(), box.height());
    // Cut to the mapped columns, keeping the content where it was.
    gimp_layer_resize(result, res.width(), box.height(), -res.first, -box.y1);
  } else if (preview) {
    gimp_image_remove_layer(image_id, result);
    result = -1;
  }

  if (preview) {
    gimp_drawable_detach(dst);
  } else {
    gimp_drawable_detach(src);
    gimp_image_undo_group_end(image_id);
  }
  return result;
}

gint32 correct_perspective(gint32 image_id, GimpDrawable* drawable, TransformVals* vals, ImageVals*,
                           DrawableVals*, gboolean preview, Refusal* why) {
  if (lentavo::viewangle_refused(*vals)) {
    refuse(why, Refusal::viewangle_range);
    return -1;
  }
  const gint32 drawable_id = drawable->drawable_id;
  const gint32 active_layer = gimp_image_get_active_layer(image_id);
  Box box{};
  gimp_drawable_mask_bounds(drawable_id, &box.x1, &box.y1, &box.x2, &box.y2);
  Refusal reason = Refusal::none;
  const std::optional<lentavo::PerspectivePlan> plan = lentavo::plan_perspective(*vals, box, &reason);
  if (!plan) {
    refuse(why, reason);
    return -1;
  }

  GimpDrawable* src = drawable;
  GimpDrawable* dst = nullptr;
  gint32 result = active_layer;
  if (preview) {
    result = gimp_layer_new(image_id, "tmp_pv_layer", plan->width, plan->height,
                            gimp_drawable_type(drawable_id), 100.0, GIMP_NORMAL_MODE);
    gimp_image_add_layer(image_id, result, -1);
    dst = gimp_drawable_get(result);
    if (!gimp_drawable_has_alpha(dst->drawable_id)) {
      const gint32 dst_id = dst->drawable_id;
      gimp_drawable_detach(dst);
      gimp_layer_add_alpha(result);
      dst = gimp_drawable_get(dst_id);
    }
  } else {
    gimp_image_undo_group_start(image_id);
    // Room for the output, and for the whole box until its last row is
    // read: x2 and y2 also cover a box that does not start at 0, 0.
    const int tw = std::max(plan->width, box.x2);
    const int th = std::max(plan->height, box.y2);
    gimp_drawable_detach(drawable);
    gimp_layer_resize(active_layer, tw, th, 0, 0);
    src = gimp_drawable_get(drawable_id);
    if (!gimp_drawable_has_alpha(drawable_id)) {
      gimp_drawable_detach(src);
      gimp_layer_add_alpha(active_layer);
      src = gimp_drawable_get(drawable_id);
    }
    dst = src;
  }
  const gint32 dst_id = dst->drawable_id;

  const int bpp = gimp_drawable_bpp(drawable_id);
  GimpPixelRgn src_rgn, dst_rgn;
  gimp_pixel_rgn_init(&src_rgn, src, box.x1, box.y1, box.width(), box.height(), FALSE, FALSE);
  gimp_pixel_rgn_init(&dst_rgn, dst, 0, 0, plan->width, plan->height, TRUE, TRUE);
  size_tile_cache_for_rows(box.width(), plan->width);

  lentavo::run_perspective(*plan, bpp, region_io(&src_rgn, &dst_rgn, preview));

  gimp_drawable_flush(dst);
  if (preview)
    gimp_drawable_merge_shadow(dst_id, TRUE);
  else
    merge_in_full(image_id, dst_id, active_layer);
  gimp_drawable_update(dst_id, 0, 0, plan->width, plan->height);
  if (preview) {
    gimp_drawable_detach(dst);
    return result;
  }
  gimp_drawable_detach(src);
  gimp_layer_resize(active_layer, plan->width, plan->height, 0, 0);
  gimp_image_undo_group_end(image_id);
  return result;
}

gint32 map_cone(gint32 image_id, GimpDrawable* drawable, TransformVals* vals, ImageVals*,
                DrawableVals*, gboolean preview, Refusal* why) {
  if (lentavo::viewangle_refused(*vals)) {
    refuse(why, Refusal::viewangle_range);
    return -1;
  }
  const gint32 drawable_id = drawable->drawable_id;
  const gint32 active_layer = gimp_image_get_active_layer(image_id);
  Box box{};
  gimp_drawable_mask_bounds(drawable_id, &box.x1, &box.y1, &box.x2, &box.y2);
  Refusal reason = Refusal::none;
  const std::optional<lentavo::ConePlan> plan = lentavo::plan_cone(*vals, box, &reason);
  if (!plan) {
    refuse(why, reason);
    return -1;
  }

  if (!preview) gimp_image_undo_group_start(image_id);

  GimpDrawable* src = drawable;
  if (!gimp_drawable_has_alpha(drawable_id)) {
    gimp_drawable_detach(src);
    gimp_layer_add_alpha(active_layer);
    src = gimp_drawable_get(drawable_id);
  }

  gint32 result = active_layer;
  GimpDrawable* dst = src;
  gint32 dst_id = drawable_id;
  if (preview) {
    result = gimp_layer_new(image_id, "tmp_pv_layer", box.width(), box.height(),
                            gimp_drawable_type(drawable_id), 100.0, GIMP_NORMAL_MODE);
    gimp_image_add_layer(image_id, result, -1);
    dst = gimp_drawable_get(result);
    dst_id = dst->drawable_id;
  }

  if (plan->enlarges()) {
    // Grown at the top-left corner; also large enough to keep a box that
    // does not start there until its last band has been read.
    gimp_drawable_detach(dst);
    gimp_layer_resize(result, plan->work_width(), plan->work_height(), 0, 0);
    dst = gimp_drawable_get(dst_id);
    if (!preview) src = dst;
  }

  const int bpp = gimp_drawable_bpp(drawable_id);
  GimpPixelRgn src_rgn, dst_rgn;
  gimp_pixel_rgn_init(&src_rgn, src, box.x1, box.y1, box.width(), box.height(), FALSE, FALSE);
  gimp_pixel_rgn_init(&dst_rgn, dst, 0, 0, plan->width(), plan->height(), TRUE, TRUE);
  size_tile_cache_for_bands(plan->band_capacity, box.height(), plan->height());

  lentavo::run_cone(*plan, bpp, region_io(&src_rgn, &dst_rgn, preview));

  gimp_drawable_flush(dst);
  if (preview)
    gimp_drawable_merge_shadow(dst_id, TRUE);
  else
    merge_in_full(image_id, dst_id, active_layer);
  gimp_drawable_update(dst_id, box.x1, box.y1, box.width(), box.height());
  gimp_layer_resize(result, plan->width(), plan->height(), 0, 0);
  if (preview) {
    gimp_drawable_detach(dst);
  } else {
    gimp_drawable_detach(src);
    gimp_image_undo_group_end(image_id);
  }
  return result;
}
