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
// box (with room for its alpha) beside the output, the output beside the
// mask's box and output.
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
    EXPECT_EQ(m.box, px_box * with_alpha);
    EXPECT_EQ(m.output, px_out * with_alpha);
    EXPECT_EQ(m.mask, c.mask ? px_box + px_out : 0);
    EXPECT_EQ(m.peak, std::max(m.box + m.output, m.output + m.mask));
  }
}

// A box read with room for its alpha gains it in place, exactly as the
// copy with alpha would have it: the account needs no second buffer.
TEST(RunMemory, AlphaAddedInPlaceIsTheCopysAlpha) {
  for (SampleType t : {SampleType::u8, SampleType::u16, SampleType::f32}) {
    Image raw = make_image(37, 23, PixelLayout{3, false, false, t});
    for (std::size_t i = 0; i < raw.data.size(); ++i) raw.data[i] = fixture_byte(5u, static_cast<int>(i), 0, 0);
    if (t == SampleType::f32)
      for (std::size_t i = 0; i < raw.data.size() / 4; ++i) reinterpret_cast<float*>(raw.data.data())[i] = 0.25f * i;
    const Image want = with_alpha(raw);
    Image in_place = want;
    std::fill(in_place.data.begin(), in_place.data.end(), std::uint8_t{0});
    std::copy(raw.data.begin(), raw.data.end(), in_place.data.begin());
    spread_alpha(in_place);
    EXPECT_TRUE(in_place.data == want.data) << static_cast<int>(t);
  }
}

}  // namespace
}  // namespace lentavo
