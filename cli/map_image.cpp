#include "map_image.hpp"

#include <utility>

#include "lentavo/image.hpp"

namespace lentavo::cli {

namespace {

// The core maps 8-bit samples; a 16-bit photo is rounded to 8 bits on its
// way in and so comes out 8-bit.  Once the core takes 16-bit layouts, the
// raster goes in as it is.  8-bit samples are taken over, not copied.
Image core_layer(Raster& r) {
  Image img;
  img.width = r.width;
  img.height = r.height;
  img.bpp = r.channels;
  if (r.sample_bytes == 1) {
    img.data = std::move(r.data);
    return img;
  }
  const std::size_t n = r.data.size() / 2;
  img.data.resize(n);
  const auto* s = reinterpret_cast<const std::uint16_t*>(r.data.data());
  for (std::size_t i = 0; i < n; ++i)
    img.data[i] = static_cast<std::uint8_t>((static_cast<unsigned>(s[i]) * 255u + 32767u) / 65535u);
  return img;
}

}  // namespace

Refusal map_image(Raster& photo, const TransformVals& vals, int threads) {
  (void)threads;  // the core's loops run on the calling thread
  const Box box{0, 0, photo.width, photo.height};
  Image layer = core_layer(photo);
  const Refusal why = apply_in_place(layer, vals, box);
  if (why != Refusal::none) {
    if (photo.data.empty()) photo.data = std::move(layer.data);  // a refusal leaves it unchanged
    return why;
  }
  photo.width = layer.width;
  photo.height = layer.height;
  photo.channels = layer.bpp;
  photo.sample_bytes = 1;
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
