#include "map_image.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "lentavo/image.hpp"
#include "lentavo/layout.hpp"
#include "lentavo/memory.hpp"
#include "lentavo/refusal.hpp"
#include "lentavo/transform.hpp"

namespace lentavo::cli {

namespace {

PixelLayout layout_of(const Raster& r) {
  return PixelLayout{r.channels, r.channels == 2 || r.channels == 4, false,
                     r.sample_bytes == 2 ? SampleType::u16 : SampleType::u8};
}

// Bytes per pixel of the result: the photo's channels with alpha.
int result_bpp(const Raster& r) {
  const bool alpha = r.channels == 2 || r.channels == 4;
  return (r.channels + (alpha ? 0 : 1)) * r.sample_bytes;
}

}  // namespace

// The raster's samples as the core's layer, taken over without a copy.
Image core_layer(Raster& r) {
  Image img;
  img.width = r.width;
  img.height = r.height;
  img.layout = layout_of(r);
  img.bpp = pixel_bytes(img.layout);
  img.data = std::move(r.data);
  return img;
}

PhotoPlan plan_photo(const Raster& photo, const TransformVals& vals, Rendering rendering, OutputType type,
                     bool exif, bool turned, int threads) {
  return plan_photo(photo, choose_transform(vals), vals, rendering, 0.0, type, exif, turned, threads);
}

PhotoPlan plan_photo(const Raster& photo, Transform projection, const TransformVals& vals, Rendering rendering,
                     double roll, OutputType type, bool exif, bool turned, int threads) {
  PhotoPlan p;
  const Box box{0, 0, photo.width, photo.height};
  p.plan = plan_transform(projection, vals, box, &p.why, rendering, roll);
  if (!p.plan) return p;
  // The decoded photo is the run's box, held until the last band is
  // written.  Each thread holds a band of the output as it is computed
  // and as it is deflated, and the columns a kernel reads; a TIFF given
  // EXIF its encoded file and exiv2's copy of it.
  const PixelLayout layout = layout_of(photo);
  const RunMemory run = run_memory(*p.plan, layout);
  const PixelLayout out_layout{layout.channels + (layout.alpha ? 0 : 1), true, false, layout.type};
  const std::uint64_t row = buffer_bytes(p.plan->width, 1, out_layout);
  const std::uint64_t band = std::max<std::uint64_t>(std::uint64_t{2} << 20, 64 * row);
  const std::uint64_t columns = 3 * buffer_bytes(1, photo.height, out_layout);
  const std::uint64_t bands = static_cast<std::uint64_t>(std::max(1, threads)) * (4 * band + columns);
  const std::uint64_t result = p.plan->changes ? run.output : run.box;
  const std::uint64_t encoded = type == OutputType::tiff && exif ? 2 * result : 0;
  p.peak = std::max(run.box + bands + encoded, turned ? 2 * run.box : run.box);
  if (p.peak > memory_bound()) {
    p.plan.reset();
    p.why = Refusal::output_memory;
  }
  return p;
}

namespace {

// What the mapped image computes its bands from: a decoded photo, or a box
// being filled (rows says how far).
struct Mapping {
  Image whole;
  std::shared_ptr<StreamedBox> streamed;
  PixelView source;  // the plan's box, with alpha
  DecodedRows* rows = nullptr;
  TransformPlan plan;
  PixelLayout layout;
};

// The rows of the source a read reaches are there before it reads them.
void wait_on_reads(LineIo& io, DecodedRows& rows, PixelView source, int box_left, int box_top) {
  io.read_rect = [read = std::move(io.read_rect), &rows, box_top](std::uint8_t* buf, int x, int y, int w, int h) {
    rows.wait_for(y + h - box_top);
    read(buf, x, y, w, h);
  };
  io.view_rect = [view = std::move(io.view_rect), &rows, box_top](int x, int y, int w, int h, std::size_t* stride) {
    rows.wait_for(y + h - box_top);
    return view(x, y, w, h, stride);
  };
  io.read_col = [read = std::move(io.read_col), &rows, box_top](std::uint8_t* buf, int x, int y, int h) {
    rows.wait_for(y + h - box_top);
    read(buf, x, y, h);
  };
  io.read_row = [read = std::move(io.read_row), &rows, box_top](std::uint8_t* buf, int x, int y, int w) {
    rows.wait_for(y + 1 - box_top);
    read(buf, x, y, w);
  };
  // The same view at once, for a kernel that says which rows it reads.
  io.view_filling = window_io(source, box_left, box_top, PixelView{}, 0, 0).view_rect;
  io.wait_rows = [&rows, box_top](int, int end) { rows.wait_for(end - box_top); };
}

// No scratch is shared between bands: each run allocates its own.
int generate_band(VipsRegion* out, void*, void* a, void*, gboolean*) {
  const Mapping& m = *static_cast<const Mapping*>(a);
  const VipsRect& r = out->valid;
  const std::size_t bpp = static_cast<std::size_t>(m.source.bpp);
  const std::size_t skip = VIPS_REGION_LSKIP(out);
  const std::size_t source_row = static_cast<std::size_t>(m.source.width) * bpp;
  auto* base = reinterpret_cast<std::uint8_t*>(VIPS_REGION_ADDR(out, r.left, r.top));
  try {
    // The last band waits for the whole photo: a file that fails to decode
    // further down fails the write, even where no band reads those rows.
    if (m.rows && r.top + r.height == out->im->Ysize) m.rows->wait_for(m.source.height);
    if (!m.plan.changes) {
      if (m.rows) m.rows->wait_for(r.top + r.height);
      for (int y = 0; y < r.height; ++y)
        std::memcpy(base + static_cast<std::size_t>(y) * skip,
                    m.source.data + static_cast<std::size_t>(r.top + y) * source_row +
                        static_cast<std::size_t>(r.left) * bpp,
                    static_cast<std::size_t>(r.width) * bpp);
      return 0;
    }
    for (int y = 0; y < r.height; ++y) std::memset(base + static_cast<std::size_t>(y) * skip, 0, r.width * bpp);
    // The band's rectangle in the layer's coordinates, where the kernels write.
    const int x0 = m.plan.offx + r.left, y0 = m.plan.offy + r.top;
    LineIo io = window_io(m.source, m.plan.box.x1, m.plan.box.y1, PixelView{}, 0, 0);
    if (m.rows) wait_on_reads(io, *m.rows, m.source, m.plan.box.x1, m.plan.box.y1);
    io.first_row = r.top;
    io.end_row = r.top + r.height;
    io.write_col = [&](const std::uint8_t* buf, int x, int y, int h) {
      if (x < x0 || x >= x0 + r.width) return;
      const int first = std::max(y, y0), last = std::min(y + h, y0 + r.height);
      for (int k = first; k < last; ++k)
        std::memcpy(base + static_cast<std::size_t>(k - y0) * skip + static_cast<std::size_t>(x - x0) * bpp,
                    buf + static_cast<std::size_t>(k - y) * bpp, bpp);
    };
    io.write_row = [&](const std::uint8_t* buf, int x, int y, int w) {
      if (y < y0 || y >= y0 + r.height) return;
      const int first = std::max(x, x0), last = std::min(x + w, x0 + r.width);
      if (last > first)
        std::memcpy(base + static_cast<std::size_t>(y - y0) * skip + static_cast<std::size_t>(first - x0) * bpp,
                    buf + static_cast<std::size_t>(first - x) * bpp, static_cast<std::size_t>(last - first) * bpp);
    };
    run_transform(m.plan, m.layout, io, 1);
    return 0;
  } catch (const std::bad_alloc&) {
    vips_error("mapping", "%s", "not enough memory for this photo");
  } catch (const std::exception& e) {
    vips_error("mapping", "%s", e.what());
  }
  return -1;
}

void free_mapping(VipsImage*, void* mapping) { delete static_cast<Mapping*>(mapping); }

vips::VImage generated(Mapping* m, const PixelLayout& layout) {
  const int width = m->plan.changes ? m->plan.width : m->source.width;
  const int height = m->plan.changes ? m->plan.height : m->source.height;
  VipsImage* out = vips_image_new();
  g_signal_connect(out, "close", G_CALLBACK(free_mapping), m);
  const bool colour = layout.channels >= 3, wide = layout.type == SampleType::u16;
  vips_image_init_fields(out, width, height, layout.channels, wide ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR,
                         VIPS_CODING_NONE,
                         wide ? (colour ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16)
                              : (colour ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W),
                         1.0, 1.0);
  // Bands of whole rows: the kernels compute every column of a row anyway.
  if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_FATSTRIP, nullptr) ||
      vips_image_generate(out, nullptr, generate_band, nullptr, m, nullptr)) {
    g_object_unref(out);
    throw PhotoError("libvips cannot make the mapped image");
  }
  return vips::VImage(out);
}

}  // namespace

vips::VImage mapped_image(Raster&& photo, const TransformPlan& plan) {
  Image layer = core_layer(photo);
  if (!layer.layout.alpha) {
    // The decoded photo has room for its alpha channel (read_pixels): added
    // in place, with no copy beside it.
    layer.layout.channels += 1;
    layer.layout.alpha = true;
    layer.bpp = pixel_bytes(layer.layout);
    layer.data.resize(static_cast<std::size_t>(layer.width) * layer.height * layer.bpp);
    spread_alpha(layer);
  }
  const PixelLayout layout = layer.layout;
  auto* m = new Mapping{std::move(layer), nullptr, {}, nullptr, plan, layout};
  m->source = PixelView{m->whole.data.data(), m->whole.width, m->whole.height, m->whole.bpp};
  return generated(m, layout);
}

std::shared_ptr<StreamedBox> streamed_box(const Raster& photo) {
  auto box = std::make_shared<StreamedBox>();
  const PixelLayout l = layout_of(photo);
  box->layout = PixelLayout{l.channels + (l.alpha ? 0 : 1), true, false, l.type};
  box->width = photo.width;
  box->height = photo.height;
  box->data.reset(new std::uint8_t[static_cast<std::size_t>(photo.width) * photo.height *
                                   static_cast<std::size_t>(pixel_bytes(box->layout))]);
  return box;
}

vips::VImage mapped_image(std::shared_ptr<StreamedBox> box, const TransformPlan& plan) {
  const PixelLayout layout = box->layout;
  auto* m = new Mapping{{}, box, PixelView{box->data.get(), box->width, box->height, pixel_bytes(layout)},
                        &box->rows, plan, layout};
  return generated(m, layout);
}

void stream_photo(StreamedPhoto& s, const std::string& path, const Photo& photo) {
  s.box = streamed_box(photo.raster);
  StreamedBox* box = s.box.get();
  // The header's copy: the thread outlives no caller's photo.
  Photo header;
  header.raster.width = photo.raster.width;
  header.raster.height = photo.raster.height;
  header.raster.channels = photo.raster.channels;
  header.raster.sample_bytes = photo.raster.sample_bytes;
  auto decode = [box, path, header] {
    try {
      read_pixels_with_alpha(path, header, box->data.get(), [box](int rows) {
        box->rows.publish(rows);
        return !box->rows.stop.load();
      });
      if (box->rows.ready.load() < box->height) box->rows.fail("stopped");
    } catch (const PhotoError& e) {
      box->rows.fail(e.what());
    } catch (const std::bad_alloc&) {
      box->rows.fail("not enough memory for this photo");
    }
  };
  try {
    s.decoder = std::thread([decode] {
      decode();
      vips_thread_shutdown();
    });
  } catch (const std::system_error&) {
    decode();  // no thread to spare: decoded whole first, as before
  }
}

std::string refusal_text(const Raster& photo, const TransformVals& vals, Refusal why, std::uint64_t need) {
  return refusal_message(
      refusal_record(vals, Box{0, 0, photo.width, photo.height}, why, result_bpp(photo), need));
}

std::string refusal_text(const Raster& photo, Transform projection, const TransformVals& vals, double roll,
                         Refusal why, std::uint64_t need) {
  return refusal_message(
      refusal_record(projection, vals, Box{0, 0, photo.width, photo.height}, why, result_bpp(photo), need, roll));
}

}  // namespace lentavo::cli
