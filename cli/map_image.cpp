#include "map_image.hpp"

#include <optional>
#include <string>
#include <utility>

#include "lentavo/image.hpp"
#include "lentavo/refusal.hpp"
#include "lentavo/transform.hpp"

namespace lentavo::cli {

// The raster's samples as the core's layer, taken over without a copy.
Image core_layer(Raster& r) {
  Image img;
  img.width = r.width;
  img.height = r.height;
  img.layout = PixelLayout{r.channels, r.channels == 2 || r.channels == 4, false,
                           r.sample_bytes == 2 ? SampleType::u16 : SampleType::u8};
  img.bpp = pixel_bytes(img.layout);
  img.data = std::move(r.data);
  return img;
}

namespace {

// Bytes per pixel of the result: the photo's channels with alpha.
int result_bpp(const Raster& r) {
  const bool alpha = r.channels == 2 || r.channels == 4;
  return (r.channels + (alpha ? 0 : 1)) * r.sample_bytes;
}

}  // namespace

Refusal map_image(Raster& photo, const TransformVals& vals, Rendering rendering, int threads,
                  const std::function<void(double)>& progress) {
  const Box box{0, 0, photo.width, photo.height};
  Refusal why = Refusal::none;
  const std::optional<TransformPlan> plan = plan_transform(vals, box, &why, rendering);
  if (!plan) return why;
  // The photo and its result are held in memory at the photo's own pixel size.
  if (output_fit(plan->width, plan->height, result_bpp(photo), memory_bound()) != Refusal::none)
    return Refusal::output_memory;
  Image layer = core_layer(photo);
  carry_out(layer, *plan, threads, progress);
  photo.width = layer.width;
  photo.height = layer.height;
  photo.channels = layer.layout.channels;
  photo.sample_bytes = sample_bytes(layer.layout.type);
  photo.data = std::move(layer.data);
  return Refusal::none;
}

std::string refusal_text(const Raster& photo, const TransformVals& vals, Refusal why) {
  return refusal_message(refusal_record(vals, Box{0, 0, photo.width, photo.height}, why, result_bpp(photo)));
}

}  // namespace lentavo::cli
