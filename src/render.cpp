#include "render.hpp"

#include <sys/mman.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/memory.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/parallel.hpp"
#include "lentavo/precise.hpp"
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
  // A run's output waits in a buffer of its own until it is complete:
  // GEGL's tile cache bounds what of it stays in memory, the rest going to
  // GIMP's swap.  GIMP hands its plug-ins its own cache size, a share of
  // the machine's memory, which a whole output would fill; this one holds
  // a 24-megapixel 16-bit output with alpha (192 MB).  A swapped tile
  // costs about as much again to write and to read back: with half this
  // cache such a cylinder took three to five times as long.
  if (g_getenv("GEGL_CACHE_SIZE") == nullptr) {
    guint64 size = 0;
    g_object_get(gegl_config(), "tile-cache-size", &size, nullptr);
    g_object_set(gegl_config(), "tile-cache-size", std::min<guint64>(size, guint64{256} << 20), nullptr);
  }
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

void write_output(gint32 drawable_id, GeglBuffer* output) {
  const HostFormat hf = host_format(drawable_id);
  const Babl* raw = gegl_buffer_get_format(output);
  const GeglRectangle* extent = gegl_buffer_get_extent(output);
  const int width = extent->width, height = extent->height;
  const std::size_t stride = static_cast<std::size_t>(width) * babl_format_get_bytes_per_pixel(raw);
  // Whole tile rows of the host's at a time.
  const int tile = gimp_tile_height();
  const int rows = std::min(std::max(height, 1), std::max(tile, static_cast<int>((std::size_t{4} << 20) /
                                                                            std::max<std::size_t>(stride, 1)) /
                                                                   tile * tile));
  std::unique_ptr<std::uint8_t[]> band(new std::uint8_t[stride * rows]);
  for (int y = 0; y < height; y += rows) {
    const GeglRectangle rect{0, y, width, std::min(rows, height - y)};
    gegl_buffer_get(output, &rect, 1.0, raw, band.get(), static_cast<gint>(stride), GEGL_ABYSS_NONE);
    GeglBuffer* buffer = gimp_drawable_get_buffer(drawable_id);
    gegl_buffer_set(buffer, &rect, 0, hf.format, band.get(), static_cast<gint>(stride));
    gegl_buffer_flush(buffer);
    g_object_unref(buffer);
  }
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

// Rows of the host's tiles, and of the plug-in's own buffer's: a move of
// rows that ends inside a tile row would move that tile twice (and fetch it
// from the host again to write the rest).
constexpr int kTileRows = 64;

// Rows at a time between the host and memory, a whole number of tile
// rows: the host library keeps every tile a buffer has passed until the
// buffer goes, so a whole layer in one call would hold a second copy of it.
constexpr int kHostRows = 4 * kTileRows;

int round_up(int v, int to) { return (v + to - 1) / to * to; }

// Output rows a thread computes at a time: about this many bytes of them,
// in whole tile rows.  Smaller bands cost more, as a row near a band's edge
// has its taps summed in both bands.  LENTAVO_BAND_ROWS sets the rows
// itself (tests, to run many bands on a small layer).
constexpr std::size_t kBandBytes = std::size_t{2} << 20;

int band_rows(const lentavo::TransformPlan& plan, int bpp) {
  if (const char* set = std::getenv("LENTAVO_BAND_ROWS")) {
    const int n = std::atoi(set);
    if (n > 0) return n;
  }
  const std::size_t row = static_cast<std::size_t>(std::max(plan.width, 1)) * bpp;
  return round_up(static_cast<int>(std::clamp<std::size_t>(kBandBytes / row, 1, 4096)), kTileRows);
}

// The source rows [first, end) of a band of output rows, in the box's
// coordinates from its top: the rows the taps of its pixels reach, from
// the exact geometry on a grid of the band's pixels (every row a band's
// edges and every eighth between, every eighth column and the last),
// widened by the kernel's reach there, by the largest step of the source
// row between neighbouring grid points (a row between them may lie that
// far beyond both) and by a margin for the classic kernels' own taps.  A
// row left out would read as zeros, so the bound errs wide.
struct SourceRows {
  int first, end;
};

constexpr int kGridRows = 8, kGridCols = 8, kMarginRows = 8;

SourceRows band_source(const lentavo::TransformPlan& plan, int r0, int r1) {
  const Box& b = plan.box;
  double lo = HUGE_VAL, hi = -HUGE_VAL, step = 0.0;
  const int cols = (plan.width + kGridCols - 1) / kGridCols + 1;
  std::vector<double> above(static_cast<std::size_t>(cols), NAN);
  for (int j = r0;; j = std::min(j + kGridRows, r1 - 1)) {
    double left = NAN;
    for (int i = 0, c = 0;; i = std::min(i + kGridCols, plan.width - 1), ++c) {
      const lentavo::SourcePoint s = lentavo::precise_source(plan, plan.offx + i, plan.offy + j);
      double y = NAN;
      if (s.valid && std::isfinite(s.y)) {
        y = s.y;
        const double reach = 2.0 * std::clamp(std::isfinite(s.sy) ? s.sy : 1.0, 1.0, lentavo::kMaxKernelScale);
        lo = std::min(lo, y - reach);
        hi = std::max(hi, y + reach);
        // NaN neighbours (off the geometry) compare false and add nothing.
        if (std::abs(y - left) > step) step = std::abs(y - left);
        if (std::abs(y - above[static_cast<std::size_t>(c)]) > step) step = std::abs(y - above[static_cast<std::size_t>(c)]);
      }
      left = y;
      above[static_cast<std::size_t>(c)] = y;
      if (i == plan.width - 1) break;
    }
    if (j == r1 - 1) break;
  }
  if (lo > hi) return {0, 0};
  const double wide = kMarginRows + std::min(step, static_cast<double>(b.height()));
  const double first = std::clamp(std::floor(lo - wide), static_cast<double>(b.y1), static_cast<double>(b.y2));
  const double end = std::clamp(std::ceil(hi + wide), static_cast<double>(b.y1), static_cast<double>(b.y2));
  return {lentavo::trunc_to_int(first) - b.y1, std::max(lentavo::trunc_to_int(end), lentavo::trunc_to_int(first)) - b.y1};
}

// The calling thread under another name while it lives, and so the
// threads it starts, which take their creator's name from their start: the
// threads that read, plan or write (GEGL's among them) do not compute, and
// are none of the workers of the preference's count.
struct ThreadName {
  char was[16] = {};
  explicit ThreadName(const char* name) {
    pthread_getname_np(pthread_self(), was, sizeof was);
    pthread_setname_np(pthread_self(), name);
  }
  ~ThreadName() { pthread_setname_np(pthread_self(), was); }
  ThreadName(const ThreadName&) = delete;
  ThreadName& operator=(const ThreadName&) = delete;
};

// The bands of a run and the source rows each reads; the rows below a
// band's floor are read by no band from it on.
struct Bands {
  int rows;     // output rows a band
  int threads;  // bands computed at once
  std::vector<SourceRows> source;
  std::vector<int> floor;
  int resident = 0;  // the most source rows held at once, reading kAhead bands ahead
};

constexpr int kAhead = 2;

Bands plan_bands(const lentavo::TransformPlan& plan, int bpp, int threads) {
  Bands bd;
  bd.rows = band_rows(plan, bpp);
  bd.threads = std::max(threads, 1);
  const int n = (plan.height + bd.rows - 1) / bd.rows;
  bd.source.resize(static_cast<std::size_t>(n));
  const ThreadName named("lentavo-plan");
  lentavo::parallel_for(n, bd.threads, 1, [&](int k0, int k1) {
    for (int k = k0; k < k1; ++k)
      bd.source[static_cast<std::size_t>(k)] = band_source(plan, k * bd.rows, std::min((k + 1) * bd.rows, plan.height));
  }, {});
  bd.floor.assign(static_cast<std::size_t>(n) + 1, plan.box.height());
  // The rows below a band's floor are read by no band from it on.
  for (int k = n - 1; k >= 0; --k) {
    const SourceRows& s = bd.source[static_cast<std::size_t>(k)];
    bd.floor[static_cast<std::size_t>(k)] =
        std::min(bd.floor[static_cast<std::size_t>(k) + 1], s.end > s.first ? s.first : plan.box.height());
  }
  int top = 0;
  for (int k = 0; k < n; ++k) {
    for (int a = k; a <= std::min(k + bd.threads - 1 + kAhead, n - 1); ++a) top = std::max(top, bd.source[static_cast<std::size_t>(a)].end);
    bd.resident = std::max(bd.resident, top - bd.floor[static_cast<std::size_t>(k)]);
  }
  return bd;
}

// The box in address space reserved whole, its rows present only from the
// read of the first band that needs them to the end of the last: a
// transform sees it as the whole box in memory.  Pages never read are never
// backed, and rows no band needs any more are given back.
struct BoxRows {
  std::uint8_t* data = nullptr;
  static constexpr std::size_t kHuge = std::size_t{2} << 20;
  std::size_t size = 0, row_bytes = 0, freed = 0;
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  BoxRows(const BoxRows&) = delete;
  BoxRows& operator=(const BoxRows&) = delete;
  BoxRows(int width, int height, int bpp) : row_bytes(static_cast<std::size_t>(width) * bpp) {
    size = std::max<std::size_t>(row_bytes * height, 1);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data = static_cast<std::uint8_t*>(p);
#if defined(MADV_HUGEPAGE)
    // Column passes touch one pixel per row: with small pages nearly every
    // access misses the TLB.
    if (madvise(data, size, MADV_HUGEPAGE) == 0) page = kHuge;
#endif
  }
  ~BoxRows() { munmap(data, size); }
  // Gives back the whole pages below row y.
  void release_below(int y) {
    const std::size_t upto = std::min(static_cast<std::size_t>(y) * row_bytes, size) / page * page;
    if (upto <= freed) return;
    madvise(data + freed, upto - freed, MADV_DONTNEED);
    freed = upto;
  }
};

// LENTAVO_TIMES: each phase of a run's time on stderr.
void phase(const char* what, gint64* since) {
  static const bool on = g_getenv("LENTAVO_TIMES") != nullptr;
  const gint64 now = g_get_monotonic_time();
  if (on) g_printerr("lentavo %s %.1f ms\n", what, static_cast<double>(now - *since) / 1000.0);
  *since = now;
}

// The host's calls go over one pipe: a read on another thread and a
// progress report may not interleave.
std::mutex host_lock;

// Reads box rows [y0, y1) of the drawable into their place, alpha spread
// there while they are warm.
void read_rows(gint32 drawable_id, const HostFormat& hf, const Box& b, const PixelLayout& with, BoxRows& box, int y0,
               int y1) {
  const std::size_t stride = static_cast<std::size_t>(b.width()) * lentavo::pixel_bytes(hf.layout);
  const bool add = with.alpha && !hf.layout.alpha;
  for (int y = y0, end = y0; y < y1; y = end) {
    end = std::min(y1, round_up(b.y1 + y + 1, kHostRows) - b.y1);
    const int rows = end - y;
    std::uint8_t* band = box.data + static_cast<std::size_t>(y) * box.row_bytes;
    const GeglRectangle rect{b.x1, b.y1 + y, b.width(), rows};
    {
      const std::lock_guard<std::mutex> hold(host_lock);
      GeglBuffer* buffer = gimp_drawable_get_buffer(drawable_id);
      gegl_buffer_get(buffer, &rect, 1.0, hf.format, band, static_cast<gint>(stride), GEGL_ABYSS_NONE);
      g_object_unref(buffer);
    }
    if (add) lentavo::spread_alpha(band, static_cast<std::size_t>(rows) * b.width(), with);
  }
}

// A finished output of the plug-in's own: a GEGL buffer of raw samples, so
// that GEGL's tile cache and swap bound what it holds in memory.
struct Output {
  GeglBuffer* buffer = nullptr;
  const Babl* raw = nullptr;
  int width = 0, height = 0, bpp = 0;
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  Output(Output&& o) noexcept : buffer(o.buffer), raw(o.raw), width(o.width), height(o.height), bpp(o.bpp) {
    o.buffer = nullptr;
  }
  ~Output() {
    if (buffer != nullptr) g_object_unref(buffer);
  }
};

const Babl* raw_format(int bpp) { return babl_format_n(babl_type("u8"), bpp); }

// The output of a plan on the drawable's box, computed band by band, a
// band a thread, on the threads of the preference: a reader thread reads
// each band's source rows before a thread takes it, kAhead bands beyond
// those being computed, and each band goes to the output buffer as it is
// finished.  Nothing of the image changes.
Output stream(gint32 drawable_id, const lentavo::TransformPlan& plan, const Bands& bands, bool alpha,
              gboolean report) {
  const HostFormat hf = host_format(drawable_id);
  PixelLayout with = hf.layout;
  if (alpha && !with.alpha) {
    with.channels += 1;
    with.alpha = true;
  }
  const Box& b = plan.box;
  const int bpp = lentavo::pixel_bytes(with);
  BoxRows box(b.width(), b.height(), bpp);
  Output out;
  out.width = plan.width;
  out.height = plan.height;
  out.bpp = bpp;
  out.raw = raw_format(bpp);
  {
    // GEGL starts its swap's thread with the first buffer that may swap.
    const ThreadName named("lentavo-write");
    out.buffer = GEGL_BUFFER(g_object_new(GEGL_TYPE_BUFFER, "x", 0, "y", 0, "width", plan.width, "height",
                                          plan.height, "format", out.raw, "tile-width", 128, "tile-height",
                                          kTileRows, nullptr));
  }

  const int n = static_cast<int>(bands.source.size());
  const int threads = std::clamp(bands.threads, 1, std::max(n, 1));
  std::mutex m;
  std::condition_variable cv;
  // Bands read; bands taken; the first band not finished; rows read below top.
  int ready = 0, taken = 0, first_open = 0, top = 0;
  std::vector<char> finished(static_cast<std::size_t>(n), 0);
  bool stop = false;
  std::exception_ptr failure;

  auto read_ahead = [&] {
    for (int k = 0; k < n; ++k) {
      int from = 0, to = 0;
      {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return stop || k < first_open + threads + kAhead; });
        if (stop) return;
        // Whole tile rows, so that no tile is fetched twice.
        from = std::max(top, bands.floor[static_cast<std::size_t>(k)]);
        from = std::max(top, (b.y1 + from) / kTileRows * kTileRows - b.y1);
        to = bands.source[static_cast<std::size_t>(k)].end;
        if (to > from) to = std::min(b.height(), round_up(b.y1 + to, kTileRows) - b.y1);
      }
      if (to > from) read_rows(drawable_id, hf, b, with, box, from, to);
      {
        const std::lock_guard<std::mutex> hold(m);
        top = std::max(top, to);
        ready = k + 1;
      }
      cv.notify_all();
    }
  };

  const std::size_t out_row = static_cast<std::size_t>(plan.width) * bpp;
  const int band_height = std::min(bands.rows, plan.height);
  const lentavo::PixelView source{box.data, b.width(), b.height(), bpp};
  // Finished bands wait for the writer in scratch of their own: the
  // threads compute while it writes.
  std::vector<std::unique_ptr<std::uint8_t[]>> scratch;
  std::vector<int> free_scratch;
  std::vector<std::pair<int, int>> queue;  // band, scratch
  const int scratches = threads + 2;
  for (int i = 0; i < scratches; ++i) {
    scratch.emplace_back(new std::uint8_t[out_row * band_height]);
    free_scratch.push_back(i);
  }

  // main: the calling thread, the only one that may report progress.
  auto compute = [&](bool main) {
    try {
      for (;;) {
        int k = 0, done = 0, at = 0;
        {
          std::unique_lock<std::mutex> hold(m);
          if (stop || taken == n) return;
          k = taken++;
          cv.wait(hold, [&] { return stop || (ready > k && !free_scratch.empty()); });
          if (stop) return;
          at = free_scratch.back();
          free_scratch.pop_back();
          done = first_open;
        }
        const int r0 = k * bands.rows, r1 = std::min(r0 + bands.rows, plan.height);
        std::function<void(double)> progress;
        if (report && main)
          progress = [done, n](double f) {
            std::unique_lock<std::mutex> hold(host_lock, std::try_to_lock);
            if (hold.owns_lock()) gimp_progress_update((done + std::clamp(f, 0.0, 1.0)) / n);
          };
        const lentavo::PixelView dst{scratch[static_cast<std::size_t>(at)].get(), plan.width, r1 - r0, bpp};
        lentavo::LineIo io = lentavo::window_io(source, b.x1, b.y1, dst, plan.offx, plan.offy + r0, progress);
        io.first_row = r0;
        io.end_row = r1;
        lentavo::run_transform(plan, with, io, 1);
        {
          const std::lock_guard<std::mutex> hold(m);
          queue.emplace_back(k, at);
        }
        cv.notify_all();
      }
    } catch (...) {
      const std::lock_guard<std::mutex> hold(m);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
    cv.notify_all();
  };

  auto write_bands = [&] {
    for (int written = 0; written < n; ++written) {
      std::pair<int, int> job;
      {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return stop || !queue.empty(); });
        if (stop) return;
        job = queue.front();
        queue.erase(queue.begin());
      }
      const int r0 = job.first * bands.rows, r1 = std::min(r0 + bands.rows, plan.height);
      const GeglRectangle rect{0, r0, plan.width, r1 - r0};
      gegl_buffer_set(out.buffer, &rect, 0, out.raw, scratch[static_cast<std::size_t>(job.second)].get(),
                      static_cast<gint>(out_row));
      {
        const std::lock_guard<std::mutex> hold(m);
        finished[static_cast<std::size_t>(job.first)] = 1;
        free_scratch.push_back(job.second);
        while (first_open < n && finished[static_cast<std::size_t>(first_open)]) ++first_open;
        box.release_below(std::min(top, bands.floor[static_cast<std::size_t>(first_open)]));
      }
      cv.notify_all();
    }
  };

  std::thread reader, writer;
  {
    const ThreadName named("lentavo-read");
    reader = std::thread(read_ahead);
  }
  {
    // GEGL's own threads, started within its calls, take the writer's name.
    const ThreadName named("lentavo-write");
    try {
      writer = std::thread(write_bands);
    } catch (...) {
      {
        const std::lock_guard<std::mutex> hold(m);
        stop = true;
      }
      cv.notify_all();
      reader.join();
      throw;
    }
  }
  std::vector<std::thread> workers;
  struct Join {
    std::thread& reader;
    std::thread& writer;
    std::vector<std::thread>& workers;
    std::mutex& m;
    std::condition_variable& cv;
    bool& stop;
    ~Join() {
      for (std::thread& t : workers) t.join();
      if (writer.joinable()) {
        {
          const std::lock_guard<std::mutex> hold(m);
          stop = true;
        }
        cv.notify_all();
        writer.join();
      }
      {
        const std::lock_guard<std::mutex> hold(m);
        stop = true;
      }
      cv.notify_all();
      reader.join();
    }
  } join{reader, writer, workers, m, cv, stop};
  for (int t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(compute, false);
    } catch (const std::system_error&) {
      break;  // one thread fewer: the others take its bands
    }
  }
  compute(true);
  for (std::thread& t : workers) t.join();
  workers.clear();
  // Every band is computed (or the run failed): the writer ends with the last.
  if (!failure) writer.join();
  if (failure) std::rethrow_exception(failure);
  return out;
}

void write_all(gint32 drawable_id, const Output& out) { write_output(drawable_id, out.buffer); }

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

gint32 render_preview_layer(gint32 image_id, gint32 source, const lentavo::TransformPlan& plan, const Bands& bands) {
  if (!plan.changes) return -1;
  const Output out = stream(source, plan, bands, true, FALSE);
  GimpImageType type = gimp_drawable_type_with_alpha(source);
  const gint32 layer = gimp_layer_new(image_id, "tmp_pv_layer", plan.width, plan.height, type, 100.0,
                                      GIMP_NORMAL_MODE);
  gimp_image_insert_layer(image_id, layer, 0, -1);
  gimp_layer_set_offsets(layer, plan.offx, plan.offy);
  write_all(layer, out);
  return layer;
}

// What a streamed run of the bands holds at once: the source rows read
// ahead, and the bands being computed.  The output lies in the buffer's
// tiles, which GEGL's cache bounds.
std::uint64_t stream_bytes(const lentavo::TransformPlan& plan, const Bands& bands, const PixelLayout& with) {
  return lentavo::buffer_bytes(plan.box.width(), bands.resident, with) +
         static_cast<std::uint64_t>(bands.threads) *
             lentavo::buffer_bytes(plan.width, std::min(bands.rows, plan.height), with);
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
  // source rows its bands read ahead, with alpha, and the band computed;
  // then the same for the mask.
  const gint32 mask = gimp_layer_get_mask(drawable_id);
  PixelLayout with = hf.layout;
  if (!with.alpha) {
    with.channels += 1;
    with.alpha = true;
  }
  gint64 clock = g_get_monotonic_time();
  const Bands bands = plan_bands(*plan, lentavo::pixel_bytes(with), host_threads());
  phase("bands", &clock);
  std::uint64_t need = plan->changes ? stream_bytes(*plan, bands, with) : 0;
  if (plan->changes && mask != -1) need = std::max(need, stream_bytes(*plan, bands, host_format(mask).layout));
  if (need > lentavo::memory_bound()) {
    if (why != nullptr)
      *why = lentavo::refusal_record(projection.transform, vals, box, Refusal::output_memory, bpp, need,
                                     projection.roll);
    return -1;
  }
  if (preview) return render_preview_layer(image_id, drawable_id, *plan, bands);

  // Everything is read and computed before the image changes, into
  // buffers of the plug-in's own.
  std::optional<Output> out, mask_out;
  if (plan->changes) {
    out.emplace(stream(drawable_id, *plan, bands, true, TRUE));
    phase("layer", &clock);
    if (mask != -1) mask_out.emplace(stream(mask, *plan, bands, false, FALSE));
  }
  // The host cancels a run by killing it: from here on the run changes the
  // image, and a Cancel can no longer reach it.
  gimp_progress_end();

  // The size first: a host that refuses it leaves nothing changed.
  gimp_image_undo_group_start(image_id);
  clock = g_get_monotonic_time();
  bool done = out ? resize_to(drawable_id, *plan, !hf.layout.alpha)
                  : hf.layout.alpha || gimp_layer_add_alpha(drawable_id);
  phase("resize", &clock);
  if (done && out) {
    write_all(drawable_id, *out);
    phase("write", &clock);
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
