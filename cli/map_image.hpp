// The one call from the tool into the core's mapping.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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
// once: the decoded photo, the core's run (run_memory) and the writer's
// encoded output.  exif: whether the output gets EXIF (a TIFF's is added
// to the encoded file in memory); turned: whether the photo is turned
// upright as it is decoded (libvips then decodes it whole first).
struct PhotoPlan {
  std::optional<TransformPlan> plan;
  Refusal why = Refusal::none;
  std::uint64_t peak = 0;
};
PhotoPlan plan_photo(const Raster& photo, const TransformVals& vals, Rendering rendering, OutputType type,
                     bool exif, bool turned);
// The same for the projection chosen and the camera's roll.
PhotoPlan plan_photo(const Raster& photo, Transform projection, const TransformVals& vals, Rendering rendering,
                     double roll, OutputType type, bool exif, bool turned);

// Maps the whole photo in place by its plan, as the plug-in maps a layer:
// it gains an alpha channel and takes the result's size, in the photo's own
// sample type, on threads threads.
// progress hears the fraction of the result computed.
void map_image(Raster& photo, const TransformPlan& plan, int threads,
               const std::function<void(double)>& progress = {});

// The message the plug-in gives for a refusal of these settings on the
// whole photo; need: the bytes the run needs (output_memory).
std::string refusal_text(const Raster& photo, const TransformVals& vals, Refusal why, std::uint64_t need = 0);
std::string refusal_text(const Raster& photo, Transform projection, const TransformVals& vals, double roll,
                         Refusal why, std::uint64_t need);

}  // namespace lentavo::cli
