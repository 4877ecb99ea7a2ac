// Which rendering a plan is carried out with.  The classic rendering keeps
// the plug-in's historic results byte for byte; the precise one evaluates
// the exact pinhole geometry at pixel centres and resamples with a cubic
// kernel in two dimensions.
#pragma once

#include <cstdint>

namespace lentavo {

enum class Rendering : std::uint8_t { classic, precise };

}  // namespace lentavo
