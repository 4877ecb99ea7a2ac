#include "map_image.hpp"

#include <utility>

#include "lentavo/image.hpp"

namespace lentavo::cli {

namespace {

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

}  // namespace

Refusal map_image(Raster& photo, const TransformVals& vals, int threads) {
  const Box box{0, 0, photo.width, photo.height};
  Image layer = core_layer(photo);
  const Refusal why = apply_in_place(layer, vals, box, threads);
  if (why != Refusal::none) {
    photo.data = std::move(layer.data);  // a refusal leaves the layer unchanged
    return why;
  }
  photo.width = layer.width;
  photo.height = layer.height;
  photo.channels = layer.layout.channels;
  photo.sample_bytes = sample_bytes(layer.layout.type);
  photo.data = std::move(layer.data);
  return Refusal::none;
}

// The plug-in's wording, until the core formats refusals itself.
const char* refusal_text(Refusal why) {
  switch (why) {
    case Refusal::none:
      return "";
    case Refusal::viewangle_range:
      return "The view angle must lie between 0.0001 and 179.99 degrees.";
    case Refusal::focal_distance:
      return "The selection is too narrow for this view angle: choose a smaller view angle or a "
             "wider selection.";
    case Refusal::inclination_not_finite:
      return "The inclination must be a finite number of degrees.";
    case Refusal::perspective_depth:
    case Refusal::perspective_width:
    case Refusal::perspective_extent:
      return "The perspective cannot be corrected for this inclination: the inclination must be "
             "smaller in magnitude, well below 90 degrees.";
    case Refusal::output_too_large:
      return "The result would be larger than the largest image GIMP accepts: choose a smaller "
             "inclination or view angle.";
    case Refusal::output_empty:
      return "The result would have no pixels: the inclination must lie strictly between -90 and "
             "90 degrees.";
  }
  return "";
}

}  // namespace lentavo::cli
