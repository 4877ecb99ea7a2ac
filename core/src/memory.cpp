/*
 * Counts the bytes a transform's pixel buffers take, from the plan's box and output sizes.
 */
#include "lentavo/memory.hpp"

#include <algorithm>

namespace lentavo {

std::uint64_t buffer_bytes(int width, int height, const PixelLayout& layout) {
  if (width <= 0 || height <= 0) return 0;
  // Widened before multiplying: 50000 x 50000 pixels would overflow a 32-bit int.
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
         static_cast<std::uint64_t>(pixel_bytes(layout));
}

RunMemory run_memory(const TransformPlan& plan, const PixelLayout& layout, const PixelLayout* mask) {
  PixelLayout with = layout;
  if (!with.alpha) {
    with.channels += 1;
    with.alpha = true;
  }
  RunMemory m;
  const Box& b = plan.box;
  m.box = buffer_bytes(b.width(), b.height(), with);
  if (!plan.changes) {
    m.peak = m.box;
    return m;
  }
  m.output = buffer_bytes(plan.width, plan.height, with);
  if (mask != nullptr)
    m.mask = buffer_bytes(b.width(), b.height(), *mask) + buffer_bytes(plan.width, plan.height, *mask);
  // The output counts in both sums, box and mask never together: box 100, output 120, mask 60 give
  // 220.
  m.peak = std::max(m.box + m.output, m.output + m.mask);
  return m;
}

}  // namespace lentavo
