// A bench-only plug-in: its procedure times, inside one GIMP session (so no
// GIMP start-up is counted), the plug-in on the 6000 x 4000 photo at 8 and
// 16 bits for every transform (the cylinder, the cone at 10 and 30, the
// perspective correction at 10) in the classic rendering and, through
// gimp_lentavo_project, the precise one (the sphere too); the plain floor
// (the layer read, written to its shadow and merged); each host step that
// gives the layer the cylinder's output, in the plug-in's order and in the
// plain one; and GIMP's GEGL lens distortion filter on the same photo.
//
// The session's thread count is GIMP's num-processors, set in the profile's
// gimprc by bench/run.sh: gimp_gimprc_set only records an unknown token
// and leaves the preference (and what the plug-in reads) unchanged.  GEGL in
// this process gets the same count.  A watcher reads the plug-in process's
// /proc entries during each call: its peak thread count shows the
// preference reached it, its VmHWM is its peak memory; GIMP's own resident
// memory is watched beside it, for what a call costs GIMP itself.
//
// Environment: LENTAVO_BENCH_PHOTO the photo; LENTAVO_BENCH_WHICH "new" (the
// plug-in, floors, lens distortion) or "old" (only the plug-in, for a
// plug-in binary from before); LENTAVO_BENCH_TAG the suffix of every key
// ("all", "one"); LENTAVO_BENCH_RUNS the number of runs (default 5);
// LENTAVO_BENCH_DEPTHS the photo's depths timed, "u8 u16" by default;
// LENTAVO_BENCH_BIG "WIDTHxHEIGHT" times only a layer of that size instead
// (run_big).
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
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.hpp"
#include "params.hpp"
#include "lentavo/image.hpp"
#include "lentavo/settings.hpp"
#include "lentavo/transform.hpp"
#include "project_procedure.hpp"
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

long gimp_rss_kb() { return status_field(slurp("/proc/" + std::to_string(getppid()) + "/status"), "VmRSS:"); }

struct Watch {
  std::atomic<bool> stop{false};
  long threads_max = 0;  // most threads seen at once
  long hwm_kb = 0;       // VmHWM, the peak resident memory
  // GIMP's own resident memory: at the start, and the most seen.
  long gimp_start_kb = 0, gimp_max_kb = 0;
  std::thread thread;

  void start() {
    gimp_start_kb = gimp_rss_kb();
    gimp_max_kb = gimp_start_kb;
    thread = std::thread([this] {
      int pid = 0;
      while (!stop.load()) {
        gimp_max_kb = std::max(gimp_max_kb, gimp_rss_kb());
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
  long gimp_growth_kb = 0;  // GIMP's resident memory above its start
};

// A procedure's call, timed, with the plug-in process and GIMP watched.
PluginRun timed_call(const char* name, int n, GimpParam* p, bool watch) {
  PluginRun r;
  Watch w;
  if (watch) w.start();
  gint nret = 0;
  const gint64 t0 = g_get_monotonic_time();
  GimpParam* ret = gimp_run_procedure2(name, &nret, n, p);
  r.ms = ms_since(t0);
  if (watch) {
    w.finish();
    r.threads_max = w.threads_max;
    r.hwm_kb = w.hwm_kb;
    r.gimp_growth_kb = w.gimp_max_kb - w.gimp_start_kb;
  }
  if (nret > 0) r.status = ret[0].data.d_status;
  gimp_destroy_params(ret, nret);
  return r;
}

// The real procedure, non-interactive, with (viewangle, 18, 35, inclination,
// perspective, 0, 1).
PluginRun call_plugin(gint32 image, gint32 layer, const lentavo::TransformVals& v, bool watch) {
  GimpParam p[10];
  probe::set_target(p, GIMP_RUN_NONINTERACTIVE, image, layer);
  probe::set_settings(p, v);
  return timed_call(lentavo::kProcedureName, 10, p, watch);
}

// The precise rendering: gimp_lentavo_project with (projection, viewangle,
// inclination, roll 0).
PluginRun call_project(gint32 image, gint32 layer, const char* projection, const lentavo::TransformVals& v,
                       bool watch) {
  GimpParam p[7];
  probe::set_target(p, GIMP_RUN_NONINTERACTIVE, image, layer);
  p[3].type = GIMP_PDB_STRING;
  p[3].data.d_string = const_cast<gchar*>(projection);
  const double f[3] = {v.viewangle, v.inclination, 0.0};
  for (int i = 0; i < 3; ++i) {
    p[4 + i].type = GIMP_PDB_FLOAT;
    p[4 + i].data.d_float = f[i];
  }
  return timed_call(kProjectProcedureName, 7, p, watch);
}

// GIMP's GEGL lens distortion (the PDB's compatibility procedure, run by
// GIMP's core on its own threads), main adjustment 30, nothing else.
PluginRun lens_distortion(gint32 image, gint32 layer) {
  GimpParam p[9];
  probe::set_target(p, GIMP_RUN_NONINTERACTIVE, image, layer);
  const double f[6] = {0.0, 0.0, 30.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < 6; ++i) {
    p[3 + i].type = GIMP_PDB_FLOAT;
    p[3 + i].data.d_float = f[i];
  }
  return timed_call("plug-in-lens-distortion", 9, p, true);
}

// ---- the floors: the pixels only moved ----

lentavo::Image read_box(gint32 drawable, const HostFormat& hf, const lentavo::Box& b) {
  lentavo::Image img = lentavo::make_image(b.width(), b.height(), hf.layout);
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  const GeglRectangle rect{b.x1, b.y1, b.width(), b.height()};
  gegl_buffer_get(buffer, &rect, 1.0, hf.format, img.data.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref(buffer);
  return img;
}

// Rows at a time, as the plug-in moves them.
constexpr int kBand = 256;

// Memory that is written in full before it is read: not zero-filled.
std::unique_ptr<std::uint8_t[]> raw(std::size_t bytes) { return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[bytes]); }

void get_bands(gint32 drawable, const Babl* format, int w, int h, std::uint8_t* to) {
  const std::size_t stride = static_cast<std::size_t>(w) * babl_format_get_bytes_per_pixel(format);
  for (int y = 0; y < h; y += kBand) {
    GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
    const GeglRectangle rect{0, y, w, std::min(kBand, h - y)};
    gegl_buffer_get(buffer, &rect, 1.0, format, to + y * stride, static_cast<gint>(stride), GEGL_ABYSS_NONE);
    g_object_unref(buffer);
  }
}

void set_bands(gint32 drawable, bool shadow, const Babl* format, int w, int h, const std::uint8_t* from) {
  const std::size_t stride = static_cast<std::size_t>(w) * babl_format_get_bytes_per_pixel(format);
  for (int y = 0; y < h; y += kBand) {
    GeglBuffer* buffer = shadow ? gimp_drawable_get_shadow_buffer(drawable) : gimp_drawable_get_buffer(drawable);
    const GeglRectangle rect{0, y, w, std::min(kBand, h - y)};
    gegl_buffer_set(buffer, &rect, 0, format, from + y * stride, static_cast<gint>(stride));
    gegl_buffer_flush(buffer);
    g_object_unref(buffer);
  }
}

// The plain floor: the layer read, the same pixels written to its shadow,
// merged in one undo step.
void plain_floor(gint32 image, gint32 layer) {
  const Babl* format = gimp_drawable_get_format(layer);
  const int w = gimp_drawable_width(layer), h = gimp_drawable_height(layer);
  auto px = raw(static_cast<std::size_t>(w) * h * babl_format_get_bytes_per_pixel(format));
  get_bands(layer, format, w, h, px.get());
  gimp_image_undo_group_start(image);
  set_bands(layer, true, format, w, h, px.get());
  gimp_drawable_merge_shadow(layer, TRUE);
  gimp_drawable_update(layer, 0, 0, w, h);
  gimp_image_undo_group_end(image);
}

// The host steps that give the layer a plan's output, each timed: "old"
// resizes the layer and adds its alpha (each a copy of the layer in the
// host), "new" passes it through a single pixel first, as the plug-in does;
// then both write the output straight into the layer's new buffer ("old"
// from memory, "new" from a GEGL buffer of its own, as the plug-in) and
// update.  Names and times in order.
std::vector<std::pair<const char*, double>> host_steps(gint32 image, gint32 layer,
                                                       const lentavo::TransformPlan& plan, bool tiny) {
  std::vector<std::pair<const char*, double>> t;
  const bool alpha = gimp_drawable_has_alpha(layer);
  gimp_image_undo_group_start(image);
  gint64 t0 = g_get_monotonic_time();
  auto step = [&](const char* name) {
    t.emplace_back(name, ms_since(t0));
    t0 = g_get_monotonic_time();
  };
  if (tiny) {
    gimp_layer_resize(layer, 1, 1, 0, 0);
    step("tiny");
    if (!alpha) gimp_layer_add_alpha(layer);
    step("alpha");
    gimp_layer_resize(layer, plan.width, plan.height, -plan.offx, -plan.offy);
    step("resize");
  } else {
    gimp_layer_resize(layer, plan.width, plan.height, -plan.offx, -plan.offy);
    step("resize");
    if (!alpha) gimp_layer_add_alpha(layer);
    step("alpha");
  }
  const HostFormat hf = host_format(layer);
  const std::size_t bytes = static_cast<std::size_t>(plan.width) * plan.height * lentavo::pixel_bytes(hf.layout);
  auto out = raw(bytes);
  std::memset(out.get(), 0x5a, bytes);
  if (tiny) {
    // As the plug-in writes: from the GEGL buffer the output waited in.
    const GeglRectangle whole{0, 0, plan.width, plan.height};
    const Babl* samples = babl_format_n(babl_type("u8"), lentavo::pixel_bytes(hf.layout));
    GeglBuffer* own = gegl_buffer_new(&whole, samples);
    gegl_buffer_set(own, &whole, 0, samples, out.get(), GEGL_AUTO_ROWSTRIDE);
    t0 = g_get_monotonic_time();
    write_output(layer, own);
    g_object_unref(own);
  } else {
    t0 = g_get_monotonic_time();
    set_bands(layer, false, hf.format, plan.width, plan.height, out.get());
  }
  step("write");
  gimp_drawable_update(layer, 0, 0, plan.width, plan.height);
  gimp_image_undo_group_end(image);
  step("update");
  return t;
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
  const char* projection;  // the precise rendering's name for it
};
constexpr Case kCases[] = {{"cyl", 0.0f, 0, "cylinder"},
                           {"cone10", 10.0f, 0, "cone"},
                           {"cone30", 30.0f, 0, "cone"},
                           {"persp10", 10.0f, 1, "perspective"}};
// The sphere has no classic rendering.
constexpr Case kSphere{"sphere", 0.0f, 0, "sphere"};

lentavo::TransformVals vals_of(const Case& c) {
  lentavo::TransformVals v = lentavo::kDefaultVals;
  v.inclination = c.inclination;
  v.perspective = c.perspective;
  return v;
}

struct Series {
  std::vector<double> ms;
  long threads_max = 0, hwm_kb = 0, gimp_growth_kb = 0;
  void add(const PluginRun& run) {
    ms.push_back(run.ms);
    threads_max = std::max(threads_max, run.threads_max);
    hwm_kb = std::max(hwm_kb, run.hwm_kb);
    gimp_growth_kb = std::max(gimp_growth_kb, run.gimp_growth_kb);
  }
  void report_as(const std::string& base) const {
    report(base, ms);
    if (ms.empty()) return;
    say("%s_threads_max %ld\n%s_hwm_kb %ld\n%s_gimp_growth_kb %ld\n", base.c_str(), threads_max, base.c_str(),
        hwm_kb, base.c_str(), gimp_growth_kb);
  }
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
  // Per depth: the classic cases, then (new only) the precise ones and the sphere.
  std::vector<const Case*> precise;
  for (const Case& c : kCases) precise.push_back(&c);
  precise.push_back(&kSphere);
  std::vector<Series> classic_runs(2 * std::size(kCases)), precise_runs(2 * precise.size()), lens(2);
  std::vector<double> refused, plain[2];
  std::vector<std::vector<std::pair<const char*, double>>> steps[2][2];
  const std::optional<lentavo::TransformPlan> cyl = lentavo::plan_transform(vals_of(kCases[0]), box, nullptr);

  auto digest_of = [&](const std::string& base, const PluginRun& run, gint32 image) {
    say("%s_status %d\n%s_digest %s\n", base.c_str(), static_cast<int>(run.status), base.c_str(),
        layer_digest(gimp_image_get_active_layer(image)).c_str());
  };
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
        const Copy c = fresh_copy(images[d]);
        const PluginRun run = call_plugin(c.image, c.layer, vals_of(kCases[k]), true);
        classic_runs[d * std::size(kCases) + k].add(run);
        if (r == 0) digest_of(key(std::string(prefix) + "_" + kCases[k].tag + "_" + depths[d]), run, c.image);
        gimp_image_delete(c.image);
      }
      if (!new_plugin) continue;
      for (std::size_t k = 0; k < precise.size(); ++k) {
        const Copy c = fresh_copy(images[d]);
        const PluginRun run = call_project(c.image, c.layer, precise[k]->projection, vals_of(*precise[k]), true);
        precise_runs[d * precise.size() + k].add(run);
        if (r == 0) digest_of(key(std::string("new_p") + precise[k]->tag + "_" + depths[d]), run, c.image);
        gimp_image_delete(c.image);
      }
      {
        const Copy c = fresh_copy(images[d]);
        const gint64 t0 = g_get_monotonic_time();
        plain_floor(c.image, c.layer);
        plain[d].push_back(ms_since(t0));
        gimp_image_delete(c.image);
      }
      for (int tiny = 0; tiny < 2 && cyl; ++tiny) {
        const Copy c = fresh_copy(images[d]);
        steps[d][tiny].push_back(host_steps(c.image, c.layer, *cyl, tiny != 0));
        gimp_image_delete(c.image);
      }
      {
        const Copy c = fresh_copy(images[d]);
        const PluginRun run = lens_distortion(c.image, c.layer);
        lens[d].add(run);
        if (r == 0) say("%s_status %d\n", key(std::string("lens_") + depths[d]).c_str(), static_cast<int>(run.status));
        gimp_image_delete(c.image);
      }
    }
  }

  report(key(std::string(prefix) + "_refused"), refused);
  for (int d = 0; d < 2; ++d) {
    if (!depth_wanted[d]) continue;
    for (std::size_t k = 0; k < std::size(kCases); ++k)
      classic_runs[d * std::size(kCases) + k].report_as(key(std::string(prefix) + "_" + kCases[k].tag + "_" + depths[d]));
    if (!new_plugin) continue;
    for (std::size_t k = 0; k < precise.size(); ++k)
      precise_runs[d * precise.size() + k].report_as(key(std::string("new_p") + precise[k]->tag + "_" + depths[d]));
    report(key(std::string("plain_") + depths[d]), plain[d]);
    lens[d].report_as(key(std::string("lens_") + depths[d]));
    for (int tiny = 0; tiny < 2; ++tiny) {
      const auto& runs = steps[d][tiny];
      if (runs.empty()) continue;
      for (std::size_t i = 0; i < runs.front().size(); ++i) {
        std::vector<double> ms;
        for (const auto& one : runs) ms.push_back(one[i].second);
        report(key(std::string("steps_") + (tiny ? "new_" : "old_") + depths[d] + "_" + runs.front()[i].first), ms);
      }
    }
  }
  gimp_image_delete(img16);
  gimp_image_delete(img8);
}

// A large layer, the photo tiled over it, mapped once by the classic
// cylinder, passed through the plain floor once and through the lens
// distortion filter once, each on a layer of its own so that no undo step
// of one is held during another.  Only times and memory: LENTAVO_BENCH_BIG
// is "WIDTHxHEIGHT".
void run_big(const char* photo, const char* size) {
  int w = 0, h = 0;
  if (std::sscanf(size, "%dx%d", &w, &h) != 2 || w < 1 || h < 1) {
    say("error LENTAVO_BENCH_BIG %s\n", size);
    return;
  }
  const gint32 src = gimp_file_load(GIMP_RUN_NONINTERACTIVE, photo, photo);
  if (src == -1) return;
  const gint32 src_layer = gimp_image_get_active_layer(src);
  const HostFormat hf = host_format(src_layer);
  const int pw = gimp_drawable_width(src_layer), ph = gimp_drawable_height(src_layer);
  const lentavo::Image tile = read_box(src_layer, hf, lentavo::Box{0, 0, pw, ph});
  gimp_image_delete(src);
  auto make = [&] {
    const gint32 image = gimp_image_new(w, h, GIMP_RGB);
    const gint32 layer = gimp_layer_new(image, "big", w, h, GIMP_RGB_IMAGE, 100.0, GIMP_NORMAL_MODE);
    gimp_image_insert_layer(image, layer, 0, 0);
    const std::size_t bpp = static_cast<std::size_t>(tile.bpp);
    std::vector<std::uint8_t> band(static_cast<std::size_t>(w) * kBand * bpp);
    for (int y = 0; y < h; y += kBand) {
      const int rows = std::min(kBand, h - y);
      for (int r = 0; r < rows; ++r)
        for (int x = 0; x < w; x += pw)
          std::memcpy(band.data() + (static_cast<std::size_t>(r) * w + x) * bpp, tile.pixel(0, (y + r) % ph),
                      static_cast<std::size_t>(std::min(pw, w - x)) * bpp);
      GeglBuffer* buffer = gimp_drawable_get_buffer(layer);
      const GeglRectangle rect{0, y, w, rows};
      gegl_buffer_set(buffer, &rect, 0, hf.format, band.data(), GEGL_AUTO_ROWSTRIDE);
      gegl_buffer_flush(buffer);
      g_object_unref(buffer);
    }
    gimp_image_clean_all(image);
    return Copy{image, layer};
  };
  say("# big %dx%d\n", w, h);
  {
    const Copy c = make();
    Series s;
    s.add(call_plugin(c.image, c.layer, vals_of(kCases[0]), true));
    s.report_as(key("big_cyl"));
    gimp_image_delete(c.image);
  }
  {
    const Copy c = make();
    Series s;
    s.add(lens_distortion(c.image, c.layer));
    s.report_as(key("big_lens"));
    gimp_image_delete(c.image);
  }
  {
    const Copy c = make();
    Watch watch;
    watch.start();
    const gint64 t0 = g_get_monotonic_time();
    plain_floor(c.image, c.layer);
    const double ms = ms_since(t0);
    watch.finish();
    report(key("big_plain"), {ms});
    say("%s_gimp_growth_kb %ld\n", key("big_plain").c_str(), watch.gimp_max_kb - watch.gimp_start_kb);
    gimp_image_delete(c.image);
  }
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
  const char* big = std::getenv("LENTAVO_BENCH_BIG");
  if (big != nullptr && *big != '\0')
    run_big(photo, big);
  else
    run_bench(photo, new_plugin, threads);
  say("done 1\n");
  std::fclose(g_report);
}

}  // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()
