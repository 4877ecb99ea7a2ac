// The one call from the tool into the core's mapping.
#pragma once

#include "lentavo/geometry.hpp"
#include "lentavo/settings.hpp"
#include "photo.hpp"

namespace lentavo::cli {

// Maps the whole photo in place, as the plug-in maps a layer: it gains an
// alpha channel and takes the result's size, in the photo's own sample
// type, on threads threads.  Unchanged on a refusal.
Refusal map_image(Raster& photo, const TransformVals& vals, int threads);

// The message the plug-in shows for a refusal.
const char* refusal_text(Refusal why);

}  // namespace lentavo::cli
