// A bench-only plug-in: its procedure times, inside one GIMP session (so no
// start-up is counted), the real plug-in on the 6000 x 4000 photo and the
// floor under it, a pass that only moves the same columns through pixel
// regions.  The photo's path comes from LENTAVO_BENCH_PHOTO; the figures go
// to the report file as "key value" lines.
#include <libgimp/gimp.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "lentavo/settings.hpp"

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

double ms_since(gint64 t0) { return static_cast<double>(g_get_monotonic_time() - t0) / 1000.0; }

void report(const char* key, const std::vector<double>& ms) {
  say("%s_median_ms %.1f\n%s_min_ms %.1f\n# %s runs:", key, bench::median(ms), key,
      bench::minimum(ms), key);
  for (double t : ms) say(" %.1f", t);
  say("\n");
}

// The same sizing as the plug-in's column passes (src/render.cpp): one
// column of tiles of the source, one of its left neighbour, one of the
// shadow, with room to spare.
void size_tile_cache_for_columns(int rows) {
  const int per_column = rows / static_cast<int>(gimp_tile_height()) + 2;
  gimp_tile_cache_ntiles(static_cast<gulong>(4 * per_column));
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

// The real procedure, non-interactive, with (65, 18, 35, 0, 0, 0, 1) or
// another view angle.
PluginRun call_plugin(gint32 image, gint32 layer, double viewangle) {
  GimpParam p[10];
  p[0].type = GIMP_PDB_INT32;
  p[0].data.d_int32 = GIMP_RUN_NONINTERACTIVE;
  p[1].type = GIMP_PDB_IMAGE;
  p[1].data.d_image = image;
  p[2].type = GIMP_PDB_DRAWABLE;
  p[2].data.d_drawable = layer;
  const double floats[4] = {viewangle, 18.0, 35.0, 0.0};
  for (int i = 0; i < 4; ++i) {
    p[3 + i].type = GIMP_PDB_FLOAT;
    p[3 + i].data.d_float = floats[i];
  }
  const gint32 ints[3] = {0, 0, 1};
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

void run_bench(const char* photo) {
  const gint32 img = gimp_file_load(GIMP_RUN_NONINTERACTIVE, photo, photo);
  if (img == -1) {
    say("error cannot load %s\n", photo);
    return;
  }
  const gint32 layer = gimp_image_get_active_layer(img);
  say("# photo %s: %dx%d, bpp %d, alpha %d, tile %ux%u, %d runs\n", photo,
      gimp_drawable_width(layer), gimp_drawable_height(layer), gimp_drawable_bpp(layer),
      gimp_drawable_has_alpha(layer), gimp_tile_width(), gimp_tile_height(), bench::kRuns);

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
    for (int r = 0; r < bench::kRuns; ++r) {
      const Copy c = fresh_copy(img);
      const PluginRun run = call_plugin(c.image, c.layer, 180.0);
      ms.push_back(run.ms);
      gimp_image_delete(c.image);
    }
    report("call_refused", ms);
  }

  std::vector<double> plugin_rgb, plugin_rgba, floor_rgb, floor_rgba, alpha, alpha_floor;
  std::vector<double> resize, progress;
  for (int r = 0; r < bench::kRuns; ++r) {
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
  run_bench(photo);
  say("done 1\n");
  std::fclose(g_report);
}

}  // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()
