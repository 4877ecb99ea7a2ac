// A bench-only plug-in: its procedure times, inside one GIMP session (so no
// GIMP start-up is counted), the plug-in on the 6000 x 4000 photo at 8 and
// 16 bits for every transform (the cylinder, the cone at 10 and 30, the
// perspective correction at 10), the floor under each (the same pixels only
// moved through GEGL buffers, with the plug-in's own host steps), and GIMP's
// GEGL lens distortion filter on the same photo.
//
// The session's thread count is GIMP's num-processors, set in the profile's
// gimprc by bench/run.sh: gimp_gimprc_set only records an unknown token
// and leaves the preference (and what the plug-in reads) unchanged.  GEGL in
// this process gets the same count.  A watcher reads the plug-in process's
// /proc entries during each call: its peak thread count shows the
// preference reached it, its VmHWM is its peak memory.
//
// Environment: LENTAVO_BENCH_PHOTO the photo; LENTAVO_BENCH_WHICH "new" (the
// plug-in, floors, lens distortion) or "old" (only the plug-in, for a
// plug-in binary from before); LENTAVO_BENCH_TAG the suffix of every key
// ("all", "one"); LENTAVO_BENCH_RUNS the number of runs (default 5);
// LENTAVO_BENCH_DEPTHS the photo's depths timed, "u8 u16" by default.
// Figures go to the report file as "key value" lines.
#include <libgimp/gimp.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "lentavo/image.hpp"
#include "lentavo/settings.hpp"
#include "lentavo/transform.hpp"
#include "render.hpp"

namespace {

FILE* g_report = nullptr;
std::string g_tag = "all";
int g_runs = bench::kRuns;

void say(const char* fmt, ...) G_GNUC_PRINTF(1, 2);
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_report, fmt, ap);
  va_end(ap);
  std::fflush(g_report);
}

double ms_since(gint64 t0) { return static_cast<double>(g_get_monotonic_time() - t0) / 1000.0; }

std::string key(const std::string& base) { return base + "_" + g_tag; }

void report(const std::string& k, const std::vector<double>& ms) {
  if (ms.empty()) return;
  say("%s_median_ms %.1f\n%s_min_ms %.1f\n# %s runs:", k.c_str(), bench::median(ms), k.c_str(),
      bench::minimum(ms), k.c_str());
  for (double t : ms) say(" %.1f", t);
  say("\n");
}

// ---- the plug-in process, watched through /proc ----

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long status_field(const std::string& status, const char* name) {
  const std::size_t at = status.find(name);
  if (at == std::string::npos) return -1;
  return std::atol(status.c_str() + at + std::strlen(name));
}

// GIMP's children named gimp-lentavo (both builds of the plug-in carry
// that name); the bench plug-in's parent is GIMP.
std::vector<int> plugin_children() {
  std::vector<int> out;
  const std::string tasks = "/proc/" + std::to_string(getppid()) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream kids(slurp(tasks + "/" + e->d_name + "/children"));
    int pid = 0;
    while (kids >> pid)
      if (slurp("/proc/" + std::to_string(pid) + "/comm") == "gimp-lentavo\n") out.push_back(pid);
  }
  closedir(dir);
  return out;
}

struct Watch {
  std::atomic<bool> stop{false};
  long threads_max = 0;  // most threads seen at once
  long hwm_kb = 0;       // VmHWM, the peak resident memory
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      int pid = 0;
      while (!stop.load()) {
        if (pid == 0) {
          const std::vector<int> kids = plugin_children();
          if (!kids.empty()) pid = kids.front();
        }
        if (pid != 0) {
          const std::string st = slurp("/proc/" + std::to_string(pid) + "/status");
          if (st.empty()) {
            pid = 0;
          } else {
            threads_max = std::max(threads_max, status_field(st, "Threads:"));
            hwm_kb = std::max(hwm_kb, status_field(st, "VmHWM:"));
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pid == 0 ? 2 : 4));
      }
    });
  }
  void finish() {
    stop.store(true);
    thread.join();
  }
};

struct PluginRun {
  GimpPDBStatusType status = GIMP_PDB_EXECUTION_ERROR;
  double ms = 0.0;
  long threads_max = 0, hwm_kb = 0;
};

// The real procedure, non-interactive, with (viewangle, 18, 35, inclination,
// perspective, 0, 1).
PluginRun call_plugin(gint32 image, gint32 layer, const lentavo::TransformVals& v, bool watch) {
  GimpParam p[10];
  p[0].type = GIMP_PDB_INT32;
  p[0].data.d_int32 = GIMP_RUN_NONINTERACTIVE;
  p[1].type = GIMP_PDB_IMAGE;
  p[1].data.d_image = image;
  p[2].type = GIMP_PDB_DRAWABLE;
  p[2].data.d_drawable = layer;
  const double floats[4] = {v.viewangle, v.focallength, v.chipwidth, v.inclination};
  for (int i = 0; i < 4; ++i) {
    p[3 + i].type = GIMP_PDB_FLOAT;
    p[3 + i].data.d_float = floats[i];
  }
  const gint32 ints[3] = {v.perspective, v.stickincl, v.all_layers};
  for (int i = 0; i < 3; ++i) {
    p[7 + i].type = GIMP_PDB_INT32;
    p[7 + i].data.d_int32 = ints[i];
  }
  PluginRun r;
  Watch w;
  if (watch) w.start();
  gint nret = 0;
  const gint64 t0 = g_get_monotonic_time();
  GimpParam* ret = gimp_run_procedure2(lentavo::kProcedureName, &nret, 10, p);
  r.ms = ms_since(t0);
  if (watch) {
    w.finish();
    r.threads_max = w.threads_max;
    r.hwm_kb = w.hwm_kb;
  }
  if (nret > 0) r.status = ret[0].data.d_status;
  gimp_destroy_params(ret, nret);
  return r;
}

// GIMP's GEGL lens distortion (the PDB's compatibility procedure, run by
// GIMP's core on its own threads), main adjustment 30, nothing else.
double lens_distortion(gint32 image, gint32 layer, GimpPDBStatusType* status) {
  GimpParam p[9];
  p[0].type = GIMP_PDB_INT32;
  p[0].data.d_int32 = GIMP_RUN_NONINTERACTIVE;
  p[1].type = GIMP_PDB_IMAGE;
  p[1].data.d_image = image;
  p[2].type = GIMP_PDB_DRAWABLE;
  p[2].data.d_drawable = layer;
  const double f[6] = {0.0, 0.0, 30.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < 6; ++i) {
    p[3 + i].type = GIMP_PDB_FLOAT;
    p[3 + i].data.d_float = f[i];
  }
  gint nret = 0;
  const gint64 t0 = g_get_monotonic_time();
  GimpParam* ret = gimp_run_procedure2("plug-in-lens-distortion", &nret, 9, p);
  const double ms = ms_since(t0);
  *status = nret > 0 ? ret[0].data.d_status : GIMP_PDB_EXECUTION_ERROR;
  gimp_destroy_params(ret, nret);
  return ms;
}

// ---- the floor: the plug-in's host steps with nothing computed ----

lentavo::Image read_box(gint32 drawable, const HostFormat& hf, const lentavo::Box& b) {
  lentavo::Image img = lentavo::make_image(b.width(), b.height(), hf.layout);
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  const GeglRectangle rect{b.x1, b.y1, b.width(), b.height()};
  gegl_buffer_get(buffer, &rect, 1.0, hf.format, img.data.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref(buffer);
  return img;
}

// The box read in the drawable's format and given its alpha channel in
// memory, an output of the plan's size allocated (all zero), then the same
// undo group, alpha step, resize, shadow write, merge and update as the
// plug-in: everything but the arithmetic.
void floor_run(gint32 image, gint32 layer, const lentavo::TransformPlan& plan) {
  const HostFormat hf = host_format(layer);
  const lentavo::Image box = lentavo::with_alpha(read_box(layer, hf, plan.box));
  const lentavo::Image out = lentavo::make_image(plan.width, plan.height, box.layout);
  gimp_image_undo_group_start(image);
  if (!hf.layout.alpha) gimp_layer_add_alpha(layer);
  gimp_layer_resize(layer, plan.width, plan.height, -plan.offx, -plan.offy);
  const HostFormat after = host_format(layer);
  GeglBuffer* shadow = gimp_drawable_get_shadow_buffer(layer);
  const GeglRectangle rect{0, 0, out.width, out.height};
  gegl_buffer_set(shadow, &rect, 0, after.format, out.data.data(), GEGL_AUTO_ROWSTRIDE);
  gegl_buffer_flush(shadow);
  g_object_unref(shadow);
  gimp_drawable_merge_shadow(layer, TRUE);
  gimp_drawable_update(layer, 0, 0, plan.width, plan.height);
  gimp_image_undo_group_end(image);
}

// FNV-1a of the layer's pixels in its own format, and its size.
std::string layer_digest(gint32 layer) {
  const HostFormat hf = host_format(layer);
  const int w = gimp_drawable_width(layer), h = gimp_drawable_height(layer);
  const lentavo::Image img = read_box(layer, hf, lentavo::Box{0, 0, w, h});
  char buf[96];
  std::snprintf(buf, sizeof buf, "%016llx %dx%dx%d", static_cast<unsigned long long>(bench::fnv1a(img.data)),
                w, h, img.bpp);
  return buf;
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

struct Case {
  const char* tag;
  float inclination;
  int perspective;
};
constexpr Case kCases[] = {{"cyl", 0.0f, 0}, {"cone10", 10.0f, 0}, {"cone30", 30.0f, 0}, {"persp10", 10.0f, 1}};

lentavo::TransformVals vals_of(const Case& c) {
  lentavo::TransformVals v = lentavo::kDefaultVals;
  v.inclination = c.inclination;
  v.perspective = c.perspective;
  return v;
}

struct Series {
  std::vector<double> ms;
  long threads_max = 0, hwm_kb = 0;
};

void run_bench(const char* photo, bool new_plugin, int threads) {
  const gint32 img8 = gimp_file_load(GIMP_RUN_NONINTERACTIVE, photo, photo);
  if (img8 == -1) {
    say("error cannot load %s\n", photo);
    return;
  }
  // The 16-bit photo: the same picture in GIMP's 16-bit perceptual precision.
  const gint32 img16 = gimp_image_duplicate(img8);
  gimp_image_convert_precision(img16, GIMP_PRECISION_U16_GAMMA);
  const gint32 images[2] = {img8, img16};
  const char* depths[2] = {"u8", "u16"};
  const gint32 layer8 = gimp_image_get_active_layer(img8);
  const lentavo::Box box{0, 0, gimp_drawable_width(layer8), gimp_drawable_height(layer8)};
  say("# photo %s: %dx%d, %d runs, %s plug-in, GEGL threads here %d\n", photo, box.x2, box.y2, g_runs,
      new_plugin ? "new" : "old", threads);
  for (int d = 0; d < 2; ++d)
    say("# %s layer format %s\n", depths[d],
        babl_get_name(gimp_drawable_get_format(gimp_image_get_active_layer(images[d]))));

  const char* prefix = new_plugin ? "new" : "old";
  const char* wanted = std::getenv("LENTAVO_BENCH_DEPTHS");
  const bool depth_wanted[2] = {wanted == nullptr || std::strstr(wanted, "u8") != nullptr,
                                wanted == nullptr || std::strstr(wanted, "u16") != nullptr};
  std::vector<Series> plugin(8), floor(8);
  std::vector<double> lens[2], refused;
  std::vector<std::optional<lentavo::TransformPlan>> plans;
  for (const Case& c : kCases) plans.push_back(lentavo::plan_transform(vals_of(c), box, nullptr));

  // Run by run, every case once, so that a slow spell of the machine
  // spreads over all of them.
  for (int r = 0; r < g_runs; ++r) {
    {
      // A view angle the plug-in refuses at once: its start-up and round trip.
      const Copy c = fresh_copy(img8);
      lentavo::TransformVals v = lentavo::kDefaultVals;
      v.viewangle = 180.0f;
      refused.push_back(call_plugin(c.image, c.layer, v, false).ms);
      gimp_image_delete(c.image);
    }
    for (int d = 0; d < 2; ++d) {
      if (!depth_wanted[d]) continue;
      for (std::size_t k = 0; k < std::size(kCases); ++k) {
        const Case& cs = kCases[k];
        Series& s = plugin[d * 4 + k];
        {
          const Copy c = fresh_copy(images[d]);
          const PluginRun run = call_plugin(c.image, c.layer, vals_of(cs), true);
          s.ms.push_back(run.ms);
          s.threads_max = std::max(s.threads_max, run.threads_max);
          s.hwm_kb = std::max(s.hwm_kb, run.hwm_kb);
          if (r == 0) {
            const std::string base = key(std::string(prefix) + "_" + cs.tag + "_" + depths[d]);
            say("%s_status %d\n%s_digest %s\n", base.c_str(), static_cast<int>(run.status), base.c_str(),
                layer_digest(gimp_image_get_active_layer(c.image)).c_str());
          }
          gimp_image_delete(c.image);
        }
        if (new_plugin && plans[k]) {
          const Copy c = fresh_copy(images[d]);
          const gint64 t0 = g_get_monotonic_time();
          floor_run(c.image, c.layer, *plans[k]);
          floor[d * 4 + k].ms.push_back(ms_since(t0));
          gimp_image_delete(c.image);
        }
      }
      if (new_plugin) {
        const Copy c = fresh_copy(images[d]);
        GimpPDBStatusType st = GIMP_PDB_EXECUTION_ERROR;
        lens[d].push_back(lens_distortion(c.image, c.layer, &st));
        if (r == 0) say("%s_status %d\n", key(std::string("lens_") + depths[d]).c_str(), static_cast<int>(st));
        gimp_image_delete(c.image);
      }
    }
  }

  report(key(std::string(prefix) + "_refused"), refused);
  for (int d = 0; d < 2; ++d) {
    if (!depth_wanted[d]) continue;
    for (std::size_t k = 0; k < std::size(kCases); ++k) {
      const std::string mid = std::string(kCases[k].tag) + "_" + depths[d];
      const Series& s = plugin[d * 4 + k];
      const std::string base = key(std::string(prefix) + "_" + mid);
      report(base, s.ms);
      say("%s_threads_max %ld\n%s_hwm_kb %ld\n", base.c_str(), s.threads_max, base.c_str(), s.hwm_kb);
      report(key("floor_" + mid), floor[d * 4 + k].ms);
    }
    report(key(std::string("lens_") + depths[d]), lens[d]);
  }
  gimp_image_delete(img16);
  gimp_image_delete(img8);
}

void query() {
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run_mode"), const_cast<gchar*>("Run mode")},
      {GIMP_PDB_STRING, const_cast<gchar*>("report"), const_cast<gchar*>("Report file")},
  };
  gimp_install_procedure("lentavo_bench_run", "Benchmark only", "Benchmark only", "bench", "bench", "2026",
                         nullptr, "", GIMP_PLUGIN, G_N_ELEMENTS(args), 0, args, nullptr);
}

void run(const gchar*, gint nparams, const GimpParam* param, gint* nreturn_vals, GimpParam** return_vals) {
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
  gimp_plugin_enable_precision();
  gegl_init(nullptr, nullptr);
  if (const char* n = std::getenv("LENTAVO_BENCH_RUNS")) g_runs = std::max(1, std::atoi(n));
  if (const char* t = std::getenv("LENTAVO_BENCH_TAG")) g_tag = t;
  const char* which = std::getenv("LENTAVO_BENCH_WHICH");
  const bool new_plugin = which == nullptr || std::strcmp(which, "old") != 0;
  // What the plug-in will read, and the same count for GEGL here.
  const int threads = host_threads();
  if (gchar* n = gimp_gimprc_query("num-processors")) {
    say("%s %s\n", key(new_plugin ? "new_num_processors" : "old_num_processors").c_str(), n);
    g_free(n);
  }
  g_object_set(gegl_config(), "threads", threads, nullptr);
  run_bench(photo, new_plugin, threads);
  say("done 1\n");
  std::fclose(g_report);
}

}  // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()
