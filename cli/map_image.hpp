// The one call from the tool into the core's mapping.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vips/vips8>

#include "lentavo/geometry.hpp"
#include "lentavo/image.hpp"
#include "lentavo/rendering.hpp"
#include "lentavo/settings.hpp"
#include "lentavo/transform.hpp"
#include "photo.hpp"

namespace lentavo::cli {

// The photo's samples as the core's layer, taken over without a copy: give
// them back by moving the layer's data into the photo.
Image core_layer(Raster& photo);

// The plan for the whole photo, from its size and samples alone (no pixel
// need be decoded), and the most memory mapping and writing it hold at
// once: the decoded photo with room for its alpha channel (the core's box,
// run_memory), the bands in flight on threads threads, and a TIFF's
// encoded file when EXIF is added to it.  exif: whether the output gets
// EXIF; turned: whether the photo is turned upright as it is decoded
// (libvips then decodes it whole first).
struct PhotoPlan {
  std::optional<TransformPlan> plan;
  Refusal why = Refusal::none;
  std::uint64_t peak = 0;
};
PhotoPlan plan_photo(const Raster& photo, const TransformVals& vals, Rendering rendering, OutputType type,
                     bool exif, bool turned, int threads);
// The same for the projection chosen and the camera's roll.
PhotoPlan plan_photo(const Raster& photo, Transform projection, const TransformVals& vals, Rendering rendering,
                     double roll, OutputType type, bool exif, bool turned, int threads);

// The photo mapped by its plan as the plug-in maps a layer (with an alpha
// channel, at the result's size, in the photo's own sample type), as a
// libvips image whose rows are computed band by band when they are read,
// on the thread that reads them: decoded photo in, a few bands out at a
// time.  The image takes the photo's pixels over and frees them with it.
vips::VImage mapped_image(Raster&& photo, const TransformPlan& plan);

// The message the plug-in gives for a refusal of these settings on the
// whole photo; need: the bytes the run needs (output_memory).
std::string refusal_text(const Raster& photo, const TransformVals& vals, Refusal why, std::uint64_t need = 0);
std::string refusal_text(const Raster& photo, Transform projection, const TransformVals& vals, double roll,
                         Refusal why, std::uint64_t need);

}  // namespace lentavo::cli
