// Helpers for the in-GIMP cases on precision, drawables and stopped runs:
// pixels read and written through GEGL in a named format (the probe enables
// precision, so these see the stored samples), layers of any precision, and
// the plug-in's process, found by its id, watched while it computes.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <libgimp/gimp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/resample.hpp"
#include "probe_support.hpp"

namespace probe {

// One precision of GIMP 2.10: the suffix of its babl formats, whether the
// formats are perceptual, the sample type the core works on and the format
// type it reads in (half is read as float).
struct Precision {
  const char* name;
  GimpPrecision precision;
  const char* type;       // "u16", "half", ...
  const char* core_type;  // what the core computes on
  bool perceptual;
  lentavo::SampleType sample;
};

inline const Precision kPrecisions[] = {
    {"u8 linear", GIMP_PRECISION_U8_LINEAR, "u8", "u8", false, lentavo::SampleType::u8},
    {"u16 perceptual", GIMP_PRECISION_U16_GAMMA, "u16", "u16", true, lentavo::SampleType::u16},
    {"u16 linear", GIMP_PRECISION_U16_LINEAR, "u16", "u16", false, lentavo::SampleType::u16},
    {"u32 perceptual", GIMP_PRECISION_U32_GAMMA, "u32", "u32", true, lentavo::SampleType::u32},
    {"u32 linear", GIMP_PRECISION_U32_LINEAR, "u32", "u32", false, lentavo::SampleType::u32},
    {"half perceptual", GIMP_PRECISION_HALF_GAMMA, "half", "float", true, lentavo::SampleType::f32},
    {"half linear", GIMP_PRECISION_HALF_LINEAR, "half", "float", false, lentavo::SampleType::f32},
    {"float perceptual", GIMP_PRECISION_FLOAT_GAMMA, "float", "float", true, lentavo::SampleType::f32},
    {"float linear", GIMP_PRECISION_FLOAT_LINEAR, "float", "float", false, lentavo::SampleType::f32},
    {"double perceptual", GIMP_PRECISION_DOUBLE_GAMMA, "double", "double", true, lentavo::SampleType::f64},
    {"double linear", GIMP_PRECISION_DOUBLE_LINEAR, "double", "double", false, lentavo::SampleType::f64},
};

// The babl format of a precision with these channels: "R'G'B'A u16".
inline const Babl* format_of(const Precision& p, bool gray, bool alpha, const char* type) {
  std::string model = gray ? (p.perceptual ? "Y'" : "Y") : (p.perceptual ? "R'G'B'" : "RGB");
  if (alpha) model += "A";
  return babl_format((model + " " + type).c_str());
}

inline bool is_float(lentavo::SampleType t) {
  return t == lentavo::SampleType::f32 || t == lentavo::SampleType::f64;
}

inline lentavo::PixelLayout layout_of(const Babl* format, lentavo::SampleType t) {
  lentavo::PixelLayout l;
  l.channels = babl_format_get_n_components(format);
  l.alpha = babl_format_has_alpha(format) != 0;
  l.type = t;
  return l;
}

// A drawable's pixels in the given format, read whole through GEGL.
inline lentavo::Image read_buffer(gint32 drawable, const Babl* format, lentavo::PixelLayout layout) {
  lentavo::Image img =
      lentavo::make_image(gimp_drawable_width(drawable), gimp_drawable_height(drawable), layout);
  // make_image's bpp follows the layout; a half read needs its own width.
  img.bpp = babl_format_get_bytes_per_pixel(format);
  img.data.assign(static_cast<std::size_t>(img.width) * img.height * img.bpp, 0);
  GeglBuffer* b = gimp_drawable_get_buffer(drawable);
  const GeglRectangle r{0, 0, img.width, img.height};
  gegl_buffer_get(b, &r, 1.0, format, img.data.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref(b);
  return img;
}

// The stored bytes, in the drawable's own format.
inline lentavo::Image read_stored(gint32 drawable) {
  const Babl* f = gimp_drawable_get_format(drawable);
  lentavo::PixelLayout l;
  l.channels = babl_format_get_bytes_per_pixel(f);
  return read_buffer(drawable, f, l);
}

inline void write_buffer(gint32 drawable, const Babl* format, const lentavo::Image& img) {
  GeglBuffer* b = gimp_drawable_get_buffer(drawable);
  const GeglRectangle r{0, 0, img.width, img.height};
  gegl_buffer_set(b, &r, 0, format, img.data.data(), GEGL_AUTO_ROWSTRIDE);
  g_object_unref(b);
  gimp_drawable_update(drawable, 0, 0, img.width, img.height);
}

// Sample i of an image as a double, by the layout's sample type.
inline double sample_at(const lentavo::Image& img, std::size_t i) {
  const std::uint8_t* p = img.data.data();
  switch (img.layout.type) {
    case lentavo::SampleType::u8: return p[i];
    case lentavo::SampleType::u16: { std::uint16_t v; std::memcpy(&v, p + 2 * i, 2); return v; }
    case lentavo::SampleType::u32: { std::uint32_t v; std::memcpy(&v, p + 4 * i, 4); return v; }
    case lentavo::SampleType::f32: { float v; std::memcpy(&v, p + 4 * i, 4); return v; }
    case lentavo::SampleType::f64: { double v; std::memcpy(&v, p + 8 * i, 8); return v; }
  }
  return 0.0;
}

inline void set_sample(lentavo::Image& img, std::size_t i, double v) {
  std::uint8_t* p = img.data.data();
  switch (img.layout.type) {
    case lentavo::SampleType::u8: p[i] = static_cast<std::uint8_t>(lentavo::trunc_to_int(v)); return;
    case lentavo::SampleType::u16: {
      const auto s = static_cast<std::uint16_t>(lentavo::trunc_to_int(v));
      std::memcpy(p + 2 * i, &s, 2);
      return;
    }
    case lentavo::SampleType::u32: {
      const auto s = static_cast<std::uint32_t>(lentavo::truncate_toward_zero<std::int64_t>(v));
      std::memcpy(p + 4 * i, &s, 4);
      return;
    }
    case lentavo::SampleType::f32: { const float s = static_cast<float>(v); std::memcpy(p + 4 * i, &s, 4); return; }
    case lentavo::SampleType::f64: std::memcpy(p + 8 * i, &v, 8); return;
  }
}

inline std::size_t sample_count(const lentavo::Image& img) {
  return static_cast<std::size_t>(img.width) * img.height * img.layout.channels;
}

// Distinct values among the colour samples (alpha left out).
inline std::size_t distinct_levels(const lentavo::Image& img) {
  std::set<double> seen;
  const int ch = img.layout.channels, colours = img.layout.alpha ? ch - 1 : ch;
  for (std::size_t i = 0; i < sample_count(img); ++i)
    if (static_cast<int>(i % ch) < colours) seen.insert(sample_at(img, i));
  return seen.size();
}

// A new image of a precision holding one layer, RGB or GRAYA.
struct PrecisionFixture {
  gint32 image;
  gint32 layer;
};

inline PrecisionFixture make_precision_fixture(const Precision& p, bool gray, bool alpha, int w, int h,
                                               const lentavo::Image& pixels, const Babl* format) {
  PrecisionFixture fx;
  fx.image = gimp_image_new_with_precision(w, h, gray ? GIMP_GRAY : GIMP_RGB, p.precision);
  const GimpImageType type = gray ? (alpha ? GIMP_GRAYA_IMAGE : GIMP_GRAY_IMAGE)
                                  : (alpha ? GIMP_RGBA_IMAGE : GIMP_RGB_IMAGE);
  fx.layer = gimp_layer_new(fx.image, "fixture", w, h, type, 100.0, GIMP_NORMAL_MODE);
  gimp_image_insert_layer(fx.image, fx.layer, 0, 0);
  write_buffer(fx.layer, format, pixels);
  gimp_image_clean_all(fx.image);
  return fx;
}

// Calls the real procedure on any image and drawable IDs.
inline GimpPDBStatusType call_on(gint32 image, gint32 drawable, const lentavo::TransformVals& v,
                                 std::string* message = nullptr) {
  GimpParam p[10];
  probe::set_target(p, GIMP_RUN_NONINTERACTIVE, image, drawable);
  probe::set_settings(p, v);
  gint nret = 0;
  GimpParam* ret = gimp_run_procedure2(lentavo::kProcedureName, &nret, 10, p);
  GimpPDBStatusType status = nret > 0 ? ret[0].data.d_status : GIMP_PDB_EXECUTION_ERROR;
  if (message != nullptr) {
    message->clear();
    if (nret > 1 && ret[1].type == GIMP_PDB_STRING && ret[1].data.d_string != nullptr) *message = ret[1].data.d_string;
  }
  gimp_destroy_params(ret, nret);
  return status;
}

// The settings of each transform, on the worked example's lens.
struct TransformCase {
  const char* name;
  lentavo::TransformVals vals;
};

inline lentavo::TransformVals transform_vals(float viewangle, float inclination, int perspective) {
  lentavo::TransformVals v = lentavo::kDefaultVals;
  v.viewangle = viewangle;
  v.inclination = inclination;
  v.perspective = perspective;
  return v;
}

inline const TransformCase kTransforms[] = {
    {"cylinder", transform_vals(65.0f, 0.0f, 0)},
    {"cone", transform_vals(65.0f, 20.0f, 0)},
    {"perspective", transform_vals(65.0f, 15.0f, 1)},
};

// The running process of the plug-in under test: a child of the host that
// runs this probe, by the name of its executable.
inline pid_t plugin_pid() {
  const pid_t host = getppid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    const std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == host && comm == "gimp-lentavo" && state != 'Z') found = static_cast<pid_t>(pid);
  }
  closedir(proc);
  return found;
}

// Threads of a process, other than its main thread, that carry the
// process's own name: the transforms' workers, which exist only while the
// output is computed.  GEGL's and GLib's threads name themselves at once.
inline std::set<std::string> worker_threads(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::set<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string tid = e->d_name;
    if (tid[0] == '.' || tid == std::to_string(pid)) continue;
    std::ifstream comm(dir + "/" + tid + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "gimp-lentavo") out.insert(tid);
  }
  closedir(d);
  return out;
}

// Watches the plug-in's process from a thread of its own while a call
// runs: the most threads it computed on, and, when asked, kills it while
// it computes.  A thread counts as a worker once it has kept the name over
// a millisecond (a new GLib thread carries it until it names itself), and
// the process is stopped when that is checked, so the kill lands before
// the computation has ended.
class PluginWatch {
 public:
  explicit PluginWatch(bool kill_while_computing) : kill_(kill_while_computing), thread_([this] { watch(); }) {}
  ~PluginWatch() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The main thread and the workers seen at once.
  int most_threads() const { return most_; }
  bool killed() const { return killed_; }

 private:
  void watch() {
    while (!done_) {
      const pid_t pid = plugin_pid();
      if (pid != -1) {
        const std::set<std::string> first = worker_threads(pid);
        if (!first.empty()) {
          kill(pid, SIGSTOP);
          const std::set<std::string> stopped = worker_threads(pid);
          kill(pid, SIGCONT);
          g_usleep(1000);
          kill(pid, SIGSTOP);
          const std::set<std::string> later = worker_threads(pid);
          bool kept = false;
          for (const std::string& t : stopped) kept = kept || later.count(t) > 0;
          if (kept) {
            most_ = std::max(most_.load(), 1 + static_cast<int>(std::max(stopped.size(), later.size())));
            if (kill_ && !killed_) {
              kill(pid, SIGKILL);
              killed_ = true;
            }
          }
          if (!killed_) kill(pid, SIGCONT);
        } else {
          most_ = std::max(most_.load(), 1);
        }
      }
      g_usleep(200);
    }
  }
  bool kill_;
  std::atomic<bool> done_{false}, killed_{false};
  std::atomic<int> most_{0};
  std::thread thread_;
};

// 32 bits of the fixture hash for one sample.
inline std::uint32_t hash32(std::uint32_t seed, int x, int y, int k) {
  std::uint32_t h = 0;
  for (int b = 0; b < 4; ++b) h = (h << 8) | lentavo::fixture_byte(seed + b, x, y, k);
  return h;
}

// Everything of an image a refused call could touch: every layer (group
// children and masks included), channel and the selection, each with its
// stored bytes, size and offsets; the active layer and the dirty flag.
struct ItemState {
  gint32 id;
  lentavo::Image stored;
  gint offx, offy;
  bool operator==(const ItemState& o) const {
    return id == o.id && stored.width == o.stored.width && stored.height == o.stored.height &&
           stored.data == o.stored.data && offx == o.offx && offy == o.offy;
  }
};

struct ImageState {
  std::vector<ItemState> items;
  gint32 active;
  bool dirty;
  int width, height;
  bool operator==(const ImageState& o) const {
    return items == o.items && active == o.active && dirty == o.dirty && width == o.width && height == o.height;
  }
};

inline ItemState item_state(gint32 id) {
  ItemState s{id, probe::read_stored(id), 0, 0};
  gimp_drawable_offsets(id, &s.offx, &s.offy);
  return s;
}

inline void add_layers(gint nitems, const gint* ids, std::vector<ItemState>& out) {
  for (int i = 0; i < nitems; ++i) {
    out.push_back(item_state(ids[i]));
    if (gimp_layer_get_mask(ids[i]) != -1) out.push_back(item_state(gimp_layer_get_mask(ids[i])));
    if (gimp_item_is_group(ids[i])) {
      gint n = 0;
      gint* children = gimp_item_get_children(ids[i], &n);
      add_layers(n, children, out);
      g_free(children);
    }
  }
}

inline ImageState image_state(gint32 image) {
  ImageState s{{}, gimp_image_get_active_layer(image), gimp_image_is_dirty(image) != 0,
               gimp_image_width(image), gimp_image_height(image)};
  gint n = 0;
  gint* layers = gimp_image_get_layers(image, &n);
  add_layers(n, layers, s.items);
  g_free(layers);
  gint* channels = gimp_image_get_channels(image, &n);
  for (int i = 0; i < n; ++i) s.items.push_back(item_state(channels[i]));
  g_free(channels);
  s.items.push_back(item_state(gimp_image_get_selection(image)));
  return s;
}

// A layer of the fixture pattern (RGB, 8-bit values) added to an image.
inline gint32 add_pattern_layer(gint32 image, gint32 parent, int w, int h, std::uint32_t seed, int offx = 0, int offy = 0) {
  const gint32 layer = gimp_layer_new(image, "pattern", w, h, GIMP_RGB_IMAGE, 100.0, GIMP_NORMAL_MODE);
  gimp_image_insert_layer(image, layer, parent, 0);
  gimp_layer_set_offsets(layer, offx, offy);
  // Through GEGL in a named 8-bit format: a pixel region of a layer of
  // higher precision takes wider pixels.
  write_buffer(layer, babl_format("R'G'B' u8"), lentavo::make_fixture(w, h, 3, seed));
  return layer;
}

// A mask of hash values on a layer: every pixel between black and white.
inline gint32 add_pattern_mask(gint32 layer, std::uint32_t seed) {
  const gint32 mask = gimp_layer_create_mask(layer, GIMP_ADD_MASK_WHITE);
  gimp_layer_add_mask(layer, mask);
  const Babl* f = gimp_drawable_get_format(mask);
  lentavo::PixelLayout l{1, false, false, lentavo::SampleType::u8};
  if (babl_format_get_bytes_per_pixel(f) == 2) l.type = lentavo::SampleType::u16;
  lentavo::Image px = lentavo::make_image(gimp_drawable_width(mask), gimp_drawable_height(mask), l);
  for (std::size_t i = 0; i < probe::sample_count(px); ++i) {
    const int x = static_cast<int>(i % px.width), y = static_cast<int>(i / px.width);
    probe::set_sample(px, i, hash32(seed, x, y, 0) / 4294967295.0 * lentavo::full_alpha(l.type));
  }
  probe::write_buffer(mask, f, px);
  return mask;
}

}  // namespace probe
