// The memory a run holds, worked out from its plan and the layer's pixel
// layout before any pixel is read, so that a host refuses a run it cannot
// hold rather than running out part-way.
#pragma once

#include <cstdint>

#include "lentavo/layout.hpp"
#include "lentavo/transform.hpp"

namespace lentavo {

// Bytes of each buffer a run holds, and the most it holds at once.  A run
// reads the box into a buffer with room for an alpha channel and adds it
// there (spread_alpha), computes the output from it (then the box is
// freed), and maps a layer mask's box into the mask's output beside the
// output.
struct RunMemory {
  std::uint64_t box = 0;  // the box with alpha
  std::uint64_t output = 0;
  std::uint64_t mask = 0;  // the mask's box and its output; 0 without a mask
  std::uint64_t peak = 0;
};

// mask: the mask's layout, or null for a layer without one.  A plan that
// changes nothing only gives the box its alpha.
RunMemory run_memory(const TransformPlan& plan, const PixelLayout& layout, const PixelLayout* mask = nullptr);

// Bytes of a width x height buffer of the layout.
std::uint64_t buffer_bytes(int width, int height, const PixelLayout& layout);

}  // namespace lentavo
