#include "map_image.hpp"

#include <algorithm>
#include <optional>
#include <string>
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
                     bool exif, bool turned) {
  return plan_photo(photo, choose_transform(vals), vals, rendering, 0.0, type, exif, turned);
}

PhotoPlan plan_photo(const Raster& photo, Transform projection, const TransformVals& vals, Rendering rendering,
                     double roll, OutputType type, bool exif, bool turned) {
  PhotoPlan p;
  const Box box{0, 0, photo.width, photo.height};
  p.plan = plan_transform(projection, vals, box, &p.why, rendering, roll);
  if (!p.plan) return p;
  // The decoded photo is the run's box; the PNG writer holds each band's
  // deflated bytes (at most about the output's size) beside the output, a
  // TIFF given EXIF its encoded file and exiv2's copy of it.
  const RunMemory run = run_memory(*p.plan, layout_of(photo));
  // A plan that changes nothing writes the photo with alpha.
  const std::uint64_t result = p.plan->changes ? run.output : run.box;
  const std::uint64_t encoded = type == OutputType::png ? result : (exif ? 2 * result : 0);
  const std::uint64_t decoded = buffer_bytes(photo.width, photo.height, layout_of(photo));
  p.peak = std::max({run.peak, result + encoded, turned ? 2 * decoded : decoded});
  if (p.peak > memory_bound()) {
    p.plan.reset();
    p.why = Refusal::output_memory;
  }
  return p;
}

void map_image(Raster& photo, const TransformPlan& plan, int threads, const std::function<void(double)>& progress) {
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
  carry_out(layer, plan, threads, progress);
  photo.width = layer.width;
  photo.height = layer.height;
  photo.channels = layer.layout.channels;
  photo.sample_bytes = sample_bytes(layer.layout.type);
  photo.data = std::move(layer.data);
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
