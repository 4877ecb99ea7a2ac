// The one call from the tool into the core's mapping.
#pragma once

#include <functional>
#include <string>

#include "lentavo/geometry.hpp"
#include "lentavo/image.hpp"
#include "lentavo/rendering.hpp"
#include "lentavo/settings.hpp"
#include "photo.hpp"

namespace lentavo::cli {

// The photo's samples as the core's layer, taken over without a copy: give
// them back by moving the layer's data into the photo.
Image core_layer(Raster& photo);

// Maps the whole photo in place, as the plug-in maps a layer: it gains an
// alpha channel and takes the result's size, in the photo's own sample
// type, on threads threads.  Unchanged on a refusal.  progress hears the
// fraction of the result computed.
Refusal map_image(Raster& photo, const TransformVals& vals, Rendering rendering, int threads,
                  const std::function<void(double)>& progress = {});

// The message the plug-in gives for a refusal of these settings on the
// whole photo.
std::string refusal_text(const Raster& photo, const TransformVals& vals, Refusal why);

}  // namespace lentavo::cli
