#include "lentavo/memory.hpp"

#include <algorithm>

namespace lentavo {

std::uint64_t buffer_bytes(int width, int height, const PixelLayout& layout) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
         static_cast<std::uint64_t>(pixel_bytes(layout));
}

RunMemory run_memory(const TransformPlan& plan, const PixelLayout& layout, const PixelLayout* mask) {
  RunMemory m;
  const Box& b = plan.box;
  m.box = buffer_bytes(b.width(), b.height(), layout);
  if (!layout.alpha) {
    PixelLayout with = layout;
    with.channels += 1;
    with.alpha = true;
    m.alpha_copy = buffer_bytes(b.width(), b.height(), with);
  }
  const std::uint64_t read = layout.alpha ? m.box : m.alpha_copy;
  if (!plan.changes) {
    m.peak = m.box + m.alpha_copy;
    return m;
  }
  PixelLayout out = layout;
  if (!out.alpha) {
    out.channels += 1;
    out.alpha = true;
  }
  m.output = buffer_bytes(plan.width, plan.height, out);
  if (mask != nullptr)
    m.mask = buffer_bytes(b.width(), b.height(), *mask) + buffer_bytes(plan.width, plan.height, *mask);
  m.peak = std::max({m.box + m.alpha_copy, read + m.output, m.output + m.mask});
  return m;
}

}  // namespace lentavo
