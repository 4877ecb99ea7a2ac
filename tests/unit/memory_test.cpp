// The memory account of a run against the buffers a run really holds.
#include "lentavo/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "lentavo/image.hpp"
#include "lentavo/transform.hpp"

namespace lentavo {
namespace {

TransformVals vals(float va, float incl, int perspective) {
  TransformVals v = kDefaultVals;
  v.viewangle = va;
  v.inclination = incl;
  v.perspective = perspective;
  return v;
}

// Each buffer from its own size, and the peak the most held at once: the
// box beside its alpha copy, the copy beside the output, the output beside
// the mask's box and output.
TEST(RunMemory, EachBufferAndThePeakForLayoutsAndMasks) {
  const PixelLayout rgb8{3, false, false, SampleType::u8}, rgba16{4, true, false, SampleType::u16},
      gray_f32{1, false, false, SampleType::f32}, mask8{1, false, false, SampleType::u8};
  struct Case {
    const char* name;
    TransformVals v;
    Box box;
    PixelLayout layout;
    const PixelLayout* mask;
  } cases[] = {
      {"RGB cylinder", vals(65, 0, 0), {0, 0, 600, 400}, rgb8, nullptr},
      {"RGBA 16-bit cone up", vals(65, 20, 0), {10, 5, 410, 305}, rgba16, nullptr},
      {"gray float perspective with a mask", vals(65, 10, 1), {0, 0, 300, 400}, gray_f32, &mask8},
      {"RGB cone down with a mask", vals(80, -30, 0), {0, 0, 500, 300}, rgb8, &mask8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TransformPlan> plan = plan_transform(c.v, c.box, nullptr);
    ASSERT_TRUE(plan.has_value());
    const RunMemory m = run_memory(*plan, c.layout, c.mask);
    const std::uint64_t px_box = static_cast<std::uint64_t>(c.box.width()) * c.box.height();
    const std::uint64_t px_out = static_cast<std::uint64_t>(plan->width) * plan->height;
    const std::uint64_t s = static_cast<std::uint64_t>(sample_bytes(c.layout.type));
    const std::uint64_t with_alpha = (c.layout.channels + (c.layout.alpha ? 0 : 1)) * s;
    EXPECT_EQ(m.box, px_box * c.layout.channels * s);
    EXPECT_EQ(m.alpha_copy, c.layout.alpha ? 0 : px_box * with_alpha);
    EXPECT_EQ(m.output, px_out * with_alpha);
    EXPECT_EQ(m.mask, c.mask ? px_box + px_out : 0);
    const std::uint64_t read = c.layout.alpha ? m.box : m.alpha_copy;
    EXPECT_EQ(m.peak, std::max({m.box + m.alpha_copy, read + m.output, m.output + m.mask}));
  }
}

// The in-memory run holds what the account says and no more: the layer
// without alpha is given up to its copy with alpha, which the transform
// reads whole, with no further copy of the box.
TEST(RunMemory, TheLayerWithoutAlphaIsFreedOnceCopied) {
  Image raw = make_fixture(64, 48, 3, 3u);
  const Image copy = with_alpha(std::move(raw));
  EXPECT_EQ(raw.data.capacity(), 0u);
  EXPECT_EQ(copy.bpp, 4);
  EXPECT_EQ(copy.data.size(), std::size_t{64} * 48 * 4);
}

}  // namespace
}  // namespace lentavo
