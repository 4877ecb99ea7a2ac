// A bench-only plug-in: its procedure times, inside one GIMP session (so no
// start-up is counted), the real plug-in on the 6000 x 4000 photo and the
// floor under it, a pass that only moves the same lines through pixel
// regions: the cylindrical mapping, the perspective correction at
// inclination 10 and the conical mapping at 10 and 30.  It also times
// GIMP's own perspective transform with the corners of the correction.
// The photo's path comes from LENTAVO_BENCH_PHOTO; the figures go to the
// report file as "key value" lines.  LENTAVO_BENCH_RUNS sets the number of
// runs (default 5), for trial runs.
#include <libgimp/gimp.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "lentavo/cone.hpp"
#include "lentavo/settings.hpp"
#include "lentavo/perspective.hpp"
#include "tile_cache.hpp"

namespace {

FILE* g_report = nullptr;

void say(const char* fmt, ...) G_GNUC_PRINTF(1, 2);
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_report, fmt, ap);
  va_end(ap);
  std::fflush(g_report);
}

int g_runs = bench::kRuns;

double ms_since(gint64 t0) { return static_cast<double>(g_get_monotonic_time() - t0) / 1000.0; }

void report(const char* key, const std::vector<double>& ms) {
  say("%s_median_ms %.1f\n%s_min_ms %.1f\n# %s runs:", key, bench::median(ms), key,
      bench::minimum(ms), key);
  for (double t : ms) say(" %.1f", t);
  say("\n");
}

// Every column read from the layer and written to its shadow, no arithmetic,
// then the same flush, merge and update as the plug-in.
void column_floor(gint32 layer, bool size_cache) {
  GimpDrawable* d = gimp_drawable_get(layer);
  gint x1, y1, x2, y2;
  gimp_drawable_mask_bounds(layer, &x1, &y1, &x2, &y2);
  const int rows = y2 - y1;
  GimpPixelRgn src, dst;
  gimp_pixel_rgn_init(&src, d, x1, y1, x2 - x1, rows, FALSE, FALSE);
  gimp_pixel_rgn_init(&dst, d, x1, y1, x2 - x1, rows, TRUE, TRUE);
  if (size_cache) size_tile_cache_for_columns(rows);
  std::vector<guchar> buf(static_cast<std::size_t>(rows) * d->bpp);
  for (int i = x1; i < x2; ++i) {
    gimp_pixel_rgn_get_col(&src, buf.data(), i, y1, rows);
    gimp_pixel_rgn_set_col(&dst, buf.data(), i, y1, rows);
  }
  gimp_drawable_flush(d);
  gimp_drawable_merge_shadow(layer, TRUE);
  gimp_drawable_update(layer, x1, y1, x2 - x1, rows);
  gimp_drawable_detach(d);
}

struct PluginRun {
  GimpPDBStatusType status = GIMP_PDB_EXECUTION_ERROR;
  double ms = 0.0;
};

// The real procedure, non-interactive, with (viewangle, 18, 35, inclination,
// perspective, 0, 1).
PluginRun call_plugin(gint32 image, gint32 layer, double viewangle, double inclination = 0.0,
                      int perspective = 0) {
  GimpParam p[10];
  p[0].type = GIMP_PDB_INT32;
  p[0].data.d_int32 = GIMP_RUN_NONINTERACTIVE;
  p[1].type = GIMP_PDB_IMAGE;
  p[1].data.d_image = image;
  p[2].type = GIMP_PDB_DRAWABLE;
  p[2].data.d_drawable = layer;
  const double floats[4] = {viewangle, 18.0, 35.0, inclination};
  for (int i = 0; i < 4; ++i) {
    p[3 + i].type = GIMP_PDB_FLOAT;
    p[3 + i].data.d_float = floats[i];
  }
  const gint32 ints[3] = {perspective, 0, 1};
  for (int i = 0; i < 3; ++i) {
    p[7 + i].type = GIMP_PDB_INT32;
    p[7 + i].data.d_int32 = ints[i];
  }
  PluginRun r;
  gint nret = 0;
  const gint64 t0 = g_get_monotonic_time();
  GimpParam* ret = gimp_run_procedure2(lentavo::kProcedureName, &nret, 10, p);
  r.ms = ms_since(t0);
  if (nret > 0) r.status = ret[0].data.d_status;
  gimp_destroy_params(ret, nret);
  return r;
}

std::uint64_t layer_hash(gint32 layer) {
  GimpDrawable* d = gimp_drawable_get(layer);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(d->width) * d->height * d->bpp);
  GimpPixelRgn rgn;
  gimp_pixel_rgn_init(&rgn, d, 0, 0, d->width, d->height, FALSE, FALSE);
  gimp_pixel_rgn_get_rect(&rgn, bytes.data(), 0, 0, d->width, d->height);
  gimp_drawable_detach(d);
  return bench::fnv1a(bytes);
}

struct Copy {
  gint32 image, layer;
};

Copy fresh_copy(gint32 image) {
  Copy c;
  c.image = gimp_image_duplicate(image);
  c.layer = gimp_image_get_active_layer(c.image);
  return c;
}

lentavo::TransformVals inclined(float inclination, int perspective) {
  lentavo::TransformVals v = lentavo::kDefaultVals;
  v.inclination = inclination;
  v.perspective = perspective;
  return v;
}

lentavo::Box layer_box(gint32 layer) {
  lentavo::Box b{};
  gimp_drawable_mask_bounds(layer, &b.x1, &b.y1, &b.x2, &b.y2);
  return b;
}

// The perspective correction's in-place frame with the loop's reads and
// writes and nothing computed: the same undo group, temporary resize, alpha
// step, regions and tile cache; for each output row the source row(s) the
// loop reads, by plan_row's own rule, and one row written to the shadow;
// then the same flush, merge, update and final resize.
//
// With the core's loop instead (with_loop): the plug-in's work run from this
// process, which splits the plug-in's own start-up and process costs from
// its arithmetic.
void perspective_floor(gint32 image, gint32 layer, const lentavo::PerspectivePlan& plan,
                       bool with_loop = false) {
  const lentavo::Box& b = plan.frame.box;
  gimp_image_undo_group_start(image);
  gimp_layer_resize(layer, std::max(plan.width, b.x2), std::max(plan.height, b.y2), 0, 0);
  if (!gimp_drawable_has_alpha(layer)) gimp_layer_add_alpha(layer);
  GimpDrawable* d = gimp_drawable_get(layer);
  const int bpp = static_cast<int>(d->bpp);
  GimpPixelRgn src, dst;
  gimp_pixel_rgn_init(&src, d, b.x1, b.y1, b.width(), b.height(), FALSE, FALSE);
  gimp_pixel_rgn_init(&dst, d, 0, 0, plan.width, plan.height, TRUE, TRUE);
  size_tile_cache_for_rows(b.width(), plan.width);
  const int cols = b.width();
  std::vector<guchar> cur(static_cast<std::size_t>(cols) * bpp), second(cur.size());
  std::vector<guchar> out(static_cast<std::size_t>(plan.width) * bpp);
  const std::size_t moved = std::min(cur.size(), out.size());
  if (with_loop) {
    lentavo::LineIo io;
    io.read_row = [&src](guchar* buf, int x, int y, int w) { gimp_pixel_rgn_get_row(&src, buf, x, y, w); };
    io.write_row = [&dst](const guchar* buf, int x, int y, int w) {
      gimp_pixel_rgn_set_row(&dst, const_cast<guchar*>(buf), x, y, w);
    };
    io.progress = [](double fraction) { gimp_progress_update(fraction); };
    lentavo::run_perspective(plan, bpp, io);
  }
  int prev = b.y1;
  for (int i = 0; !with_loop && i < plan.height; ++i) {
    const lentavo::PerspectiveRow r = lentavo::plan_row(plan, i, prev);
    gimp_pixel_rgn_get_row(&src, cur.data(), b.x1, r.r0, cols);
    if (r.kind == lentavo::RowCase::enlarge)
      gimp_pixel_rgn_get_row(&src, second.data(), b.x1, r.r0 < b.y2 - 1 ? r.r0 + 1 : r.r0, cols);
    else if (r.kind == lentavo::RowCase::reduce_blend)
      gimp_pixel_rgn_get_row(&src, second.data(), b.x1, r.r0 - 1, cols);
    std::memcpy(out.data(), cur.data(), moved);
    gimp_pixel_rgn_set_row(&dst, out.data(), 0, i, plan.width);
    prev = r.r0;
  }
  gimp_drawable_flush(d);
  gimp_drawable_merge_shadow(layer, TRUE);
  gimp_drawable_update(layer, 0, 0, plan.width, plan.height);
  gimp_drawable_detach(d);
  gimp_layer_resize(layer, plan.width, plan.height, 0, 0);
  gimp_image_undo_group_end(image);
}

// Source columns [xa, xb) that run_cone reads for output column j through
// read_rect (a host offers no view_rect): cone_band of the column's two
// boundaries, cut to the band capacity as the loop cuts it.
lentavo::ConeBand cone_read_band(const lentavo::ConePlan& plan, int j) {
  lentavo::ConeBand bd = lentavo::cone_band(plan, std::tan(lentavo::cone_psi(plan, j)),
                                            std::tan(lentavo::cone_psi(plan, j + 1)));
  if (bd.xb - bd.xa > plan.band_capacity) bd.xb = bd.xa + plan.band_capacity;
  return bd;
}

// The conical mapping's in-place frame with the loop's reads and writes and
// nothing computed: the same undo group, alpha step, enlargement, regions
// and tile cache; for each output column the loop's band read as one
// full-height rectangle and one column written to the shadow; then the same
// flush, merge, update over the box and final resize.
void cone_floor(gint32 image, gint32 layer, const lentavo::ConePlan& plan,
                long long* band_pixels) {
  const lentavo::Box& b = plan.frame.box;
  gimp_image_undo_group_start(image);
  if (!gimp_drawable_has_alpha(layer)) gimp_layer_add_alpha(layer);
  if (plan.enlarges()) gimp_layer_resize(layer, plan.work_width(), plan.work_height(), 0, 0);
  GimpDrawable* d = gimp_drawable_get(layer);
  const int bpp = static_cast<int>(d->bpp);
  const int rows = b.height(), W = plan.width(), H = plan.height();
  GimpPixelRgn src, dst;
  gimp_pixel_rgn_init(&src, d, b.x1, b.y1, b.width(), rows, FALSE, FALSE);
  gimp_pixel_rgn_init(&dst, d, 0, 0, W, H, TRUE, TRUE);
  size_tile_cache_for_bands(plan.band_capacity, rows, H);
  std::vector<guchar> band(static_cast<std::size_t>(plan.band_capacity) * rows * bpp);
  std::vector<guchar> column(static_cast<std::size_t>(H) * bpp);
  long long pixels = 0;
  for (int j = 0; j < W; ++j) {
    const lentavo::ConeBand bd = cone_read_band(plan, j);
    gimp_pixel_rgn_get_rect(&src, band.data(), bd.xa, b.y1, bd.xb - bd.xa, rows);
    pixels += static_cast<long long>(bd.xb - bd.xa) * rows;
    gimp_pixel_rgn_set_col(&dst, column.data(), j, 0, H);
  }
  gimp_drawable_flush(d);
  gimp_drawable_merge_shadow(layer, TRUE);
  gimp_drawable_update(layer, b.x1, b.y1, b.width(), rows);
  gimp_drawable_detach(d);
  gimp_layer_resize(layer, W, H, 0, 0);
  gimp_image_undo_group_end(image);
  if (band_pixels != nullptr) *band_pixels = pixels;
}

// Where the correction puts the source rectangle's corners (the box is the
// whole layer here): the top row keeps row 0 and spans halfw -+ H1, the
// bottom row lands on row height and spans halfw -+ H2.  The correction is
// a homography of the plane, so these four corners give the same mapping.
struct Corners {
  double x0, y0, x1, y1, x2, y2, x3, y3;  // top-left, top-right, bottom-left, bottom-right
};

Corners perspective_corners(const lentavo::PerspectivePlan& plan) {
  const double hw = plan.halfw, h = plan.height;
  return {hw - plan.H1, 0.0, hw + plan.H1, 0.0, hw - plan.H2, h, hw + plan.H2, h};
}

// GIMP's own perspective transform of the layer, linear interpolation, the
// result grown to hold the whole picture (the context's defaults otherwise).
double gimp_perspective(gint32 layer, const Corners& c, gint32* result) {
  gimp_context_push();
  gimp_context_set_interpolation(GIMP_INTERPOLATION_LINEAR);
  gimp_context_set_transform_direction(GIMP_TRANSFORM_FORWARD);
  gimp_context_set_transform_resize(GIMP_TRANSFORM_RESIZE_ADJUST);
  const gint64 t0 = g_get_monotonic_time();
  *result = gimp_item_transform_perspective(layer, c.x0, c.y0, c.x1, c.y1, c.x2, c.y2, c.x3, c.y3);
  const double ms = ms_since(t0);
  gimp_context_pop();
  return ms;
}

void say_result(const char* key, gint32 image, const PluginRun& run) {
  const gint32 out = gimp_image_get_active_layer(image);
  say("%s_status %d\n%s_result %dx%dx%d alpha %d\n%s_hash %016llx\n", key,
      static_cast<int>(run.status), key, gimp_drawable_width(out), gimp_drawable_height(out),
      gimp_drawable_bpp(out), gimp_drawable_has_alpha(out), key,
      static_cast<unsigned long long>(layer_hash(out)));
}

// The perspective correction at inclination 10 and the conical mapping at
// 10 and 30 on the RGB photo: the plug-in and its floor alternate, run by
// run, each on a fresh copy; then GIMP's perspective transform.
void run_inclined(gint32 img) {
  const gint32 layer = gimp_image_get_active_layer(img);
  const lentavo::Box box = layer_box(layer);

  const std::optional<lentavo::PerspectivePlan> pp =
      lentavo::plan_perspective(inclined(10.0f, 1), box, nullptr);
  if (pp) {
    say("# perspective 10: %dx%d, halfw %d, H1 %.3f, H2 %.3f, T1 %.3f, T2 %.3f\n", pp->width,
        pp->height, pp->halfw, pp->H1, pp->H2, pp->T1, pp->T2);
    std::vector<double> plugin, floor, inproc;
    for (int r = 0; r < g_runs; ++r) {
      {
        const Copy c = fresh_copy(img);
        const PluginRun run = call_plugin(c.image, c.layer, 65.0, 10.0, 1);
        plugin.push_back(run.ms);
        if (r == 0) say_result("plugin_persp", c.image, run);
        gimp_image_delete(c.image);
      }
      {
        const Copy c = fresh_copy(img);
        const gint64 t0 = g_get_monotonic_time();
        perspective_floor(c.image, c.layer, *pp);
        floor.push_back(ms_since(t0));
        gimp_image_delete(c.image);
      }
      {
        const Copy c = fresh_copy(img);
        const gint64 t0 = g_get_monotonic_time();
        perspective_floor(c.image, c.layer, *pp, true);
        inproc.push_back(ms_since(t0));
        if (r == 0)
          say("inproc_persp_hash %016llx\n",
              static_cast<unsigned long long>(layer_hash(gimp_image_get_active_layer(c.image))));
        gimp_image_delete(c.image);
      }
    }
    report("plugin_persp", plugin);
    report("floor_persp", floor);
    report("inproc_persp", inproc);

    const Corners cn = perspective_corners(*pp);
    say("# GIMP perspective corners: (%.3f, %.3f) (%.3f, %.3f) (%.3f, %.3f) (%.3f, %.3f)\n", cn.x0,
        cn.y0, cn.x1, cn.y1, cn.x2, cn.y2, cn.x3, cn.y3);
    std::vector<double> tool;
    for (int r = 0; r < g_runs; ++r) {
      const Copy c = fresh_copy(img);
      gint32 out = -1;
      tool.push_back(gimp_perspective(c.layer, cn, &out));
      if (r == 0 && out != -1) {
        gint ox = 0, oy = 0;
        gimp_drawable_offsets(out, &ox, &oy);
        say("gimp_persp_result %dx%dx%d alpha %d at %d,%d\n", gimp_drawable_width(out),
            gimp_drawable_height(out), gimp_drawable_bpp(out), gimp_drawable_has_alpha(out), ox,
            oy);
      }
      if (out == -1) say("# GIMP perspective transform failed\n");
      gimp_image_delete(c.image);
    }
    report("gimp_persp", tool);
  } else {
    say("# perspective 10 refused\n");
  }

  const struct {
    const char* tag;
    float inclination;
  } cones[] = {{"cone10", 10.0f}, {"cone30", 30.0f}};
  for (const auto& k : cones) {
    const std::optional<lentavo::ConePlan> cp =
        lentavo::plan_cone(inclined(k.inclination, 0), box, nullptr);
    if (!cp) {
      say("# %s refused\n", k.tag);
      continue;
    }
    say("# %s: %dx%d, band capacity %d, enlarges %d\n", k.tag, cp->width(), cp->height(),
        cp->band_capacity, cp->enlarges() ? 1 : 0);
    const std::string pkey = std::string("plugin_") + k.tag;
    const std::string fkey = std::string("floor_") + k.tag;
    std::vector<double> plugin, floor;
    long long band_pixels = 0;
    for (int r = 0; r < g_runs; ++r) {
      {
        const Copy c = fresh_copy(img);
        const PluginRun run = call_plugin(c.image, c.layer, 65.0, k.inclination, 0);
        plugin.push_back(run.ms);
        if (r == 0) say_result(pkey.c_str(), c.image, run);
        gimp_image_delete(c.image);
      }
      {
        const Copy c = fresh_copy(img);
        const gint64 t0 = g_get_monotonic_time();
        cone_floor(c.image, c.layer, *cp, &band_pixels);
        floor.push_back(ms_since(t0));
        gimp_image_delete(c.image);
      }
    }
    say("%s_band_mpixels %.1f\n", k.tag, static_cast<double>(band_pixels) / 1e6);
    report(pkey.c_str(), plugin);
    report(fkey.c_str(), floor);
  }
}

void run_bench(const char* photo) {
  const gint32 img = gimp_file_load(GIMP_RUN_NONINTERACTIVE, photo, photo);
  if (img == -1) {
    say("error cannot load %s\n", photo);
    return;
  }
  const gint32 layer = gimp_image_get_active_layer(img);
  say("# photo %s: %dx%d, bpp %d, alpha %d, tile %ux%u, %d runs\n", photo,
      gimp_drawable_width(layer), gimp_drawable_height(layer), gimp_drawable_bpp(layer),
      gimp_drawable_has_alpha(layer), gimp_tile_width(), gimp_tile_height(), g_runs);
  // GIMP's own operations (alpha, merge, resize, its perspective transform)
  // may run on several threads; the plug-in and the floors run on one.
  if (gchar* n = gimp_gimprc_query("num-processors")) {
    say("# GIMP num-processors %s\n", n);
    g_free(n);
  }

  // The same photo with its alpha channel already there, so that plug-in and
  // floor can also be compared on four bytes per pixel with no alpha step.
  const Copy rgba = fresh_copy(img);
  gimp_layer_add_alpha(rgba.layer);

  // First, while this process still has libgimp's default tile cache: once
  // sized, it cannot be set back.  LENTAVO_BENCH_SKIP_NOCACHE=1 skips it,
  // for profiling runs.
  if (std::getenv("LENTAVO_BENCH_SKIP_NOCACHE") == nullptr) {
    const Copy c = fresh_copy(img);
    const gint64 t0 = g_get_monotonic_time();
    column_floor(c.layer, false);
    report("floor_nocache_rgb", {ms_since(t0)});
    gimp_image_delete(c.image);
  }

  // What one call costs with no pixel work: a view angle the plug-in refuses
  // at once (the executable is started anew for every call).
  {
    std::vector<double> ms;
    for (int r = 0; r < g_runs; ++r) {
      const Copy c = fresh_copy(img);
      const PluginRun run = call_plugin(c.image, c.layer, 180.0);
      ms.push_back(run.ms);
      gimp_image_delete(c.image);
    }
    report("call_refused", ms);
  }

  std::vector<double> plugin_rgb, plugin_rgba, floor_rgb, floor_rgba, alpha, alpha_floor;
  std::vector<double> resize, progress;
  for (int r = 0; r < g_runs; ++r) {
    {
      const Copy c = fresh_copy(img);
      const PluginRun run = call_plugin(c.image, c.layer, 65.0);
      plugin_rgb.push_back(run.ms);
      if (r == 0) {
        const gint32 out = gimp_image_get_active_layer(c.image);
        say("plugin_rgb_status %d\nplugin_rgb_result %dx%dx%d alpha %d\nplugin_rgb_hash %016llx\n",
            static_cast<int>(run.status), gimp_drawable_width(out), gimp_drawable_height(out),
            gimp_drawable_bpp(out), gimp_drawable_has_alpha(out),
            static_cast<unsigned long long>(layer_hash(out)));
      }
      gimp_image_delete(c.image);
    }
    {
      const Copy c = fresh_copy(rgba.image);
      const PluginRun run = call_plugin(c.image, c.layer, 65.0);
      plugin_rgba.push_back(run.ms);
      if (r == 0) say("plugin_rgba_status %d\n", static_cast<int>(run.status));
      gimp_image_delete(c.image);
    }
    {
      const Copy c = fresh_copy(img);
      const gint64 t0 = g_get_monotonic_time();
      column_floor(c.layer, true);
      floor_rgb.push_back(ms_since(t0));
      gimp_image_delete(c.image);
    }
    {
      const Copy c = fresh_copy(rgba.image);
      const gint64 t0 = g_get_monotonic_time();
      column_floor(c.layer, true);
      floor_rgba.push_back(ms_since(t0));
      gimp_image_delete(c.image);
    }
    {
      // Like for like with the plug-in on the RGB photo, which adds the
      // alpha channel inside its run.
      const Copy c = fresh_copy(img);
      const gint64 t0 = g_get_monotonic_time();
      gimp_layer_add_alpha(c.layer);
      const gint64 t1 = g_get_monotonic_time();
      column_floor(c.layer, true);
      alpha.push_back(static_cast<double>(t1 - t0) / 1000.0);
      alpha_floor.push_back(ms_since(t0));
      // Two steps of the plug-in's run that the floor leaves out: the cut to
      // the mapped columns (at view angle 65 the plug-in keeps 5344 of
      // 6000), and a progress update on every tenth column.
      const int width = gimp_drawable_width(c.layer), height = gimp_drawable_height(c.layer);
      const int kept = width * 5344 / 6000, first = (width - kept) / 2;
      const gint64 t2 = g_get_monotonic_time();
      gimp_layer_resize(c.layer, kept, height, -first, 0);
      resize.push_back(ms_since(t2));
      const gint64 t3 = g_get_monotonic_time();
      for (int i = 0; i < width; i += 10) gimp_progress_update(static_cast<double>(i) / width);
      progress.push_back(ms_since(t3));
      gimp_image_delete(c.image);
    }
  }
  report("plugin_rgb", plugin_rgb);
  report("plugin_rgba", plugin_rgba);
  report("floor_rgb", floor_rgb);
  report("floor_rgba", floor_rgba);
  report("add_alpha", alpha);
  report("floor_alpha_rgb", alpha_floor);
  report("resize", resize);
  report("progress", progress);
  gimp_image_delete(rgba.image);
  run_inclined(img);
  gimp_image_delete(img);
}

void query() {
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run_mode"), const_cast<gchar*>("Run mode")},
      {GIMP_PDB_STRING, const_cast<gchar*>("report"), const_cast<gchar*>("Report file")},
  };
  gimp_install_procedure("lentavo_bench_run", "Benchmark only", "Benchmark only", "bench",
                         "bench", "2026", nullptr, "", GIMP_PLUGIN, G_N_ELEMENTS(args), 0, args,
                         nullptr);
}

void run(const gchar*, gint nparams, const GimpParam* param, gint* nreturn_vals,
         GimpParam** return_vals) {
  static GimpParam values[1];
  *nreturn_vals = 1;
  *return_vals = values;
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_SUCCESS;
  const char* photo = std::getenv("LENTAVO_BENCH_PHOTO");
  if (nparams != 2 || photo == nullptr) {
    values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
    return;
  }
  g_report = std::fopen(param[1].data.d_string, "w");
  if (g_report == nullptr) {
    values[0].data.d_status = GIMP_PDB_EXECUTION_ERROR;
    return;
  }
  if (const char* n = std::getenv("LENTAVO_BENCH_RUNS")) g_runs = std::max(1, std::atoi(n));
  run_bench(photo);
  say("done 1\n");
  std::fclose(g_report);
}

}  // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()
