// Pictures the estimator cannot measure: a side of one to three pixels
// against up to 100000 on the other, in every layout it reads.  Each gets an
// answer with a reason, never an exception or an abort, so that a folder of
// photos goes on past it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "lentavo/estimate.hpp"
#include "lentavo/image.hpp"

namespace lentavo {
namespace {

struct Size {
  int width, height;
};

void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }

// Dark and light bands four pixels wide, both ways: edges the detector
// sees wherever the picture is large enough to hold one.
Image banded(int width, int height, const PixelLayout& layout) {
  Image img = make_image(width, height, layout);
  const int sb = sample_bytes(layout.type);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool dark = ((x / 4) + (y / 4)) % 2 == 0;
      std::uint8_t* p = img.pixel(x, y);
      for (int k = 0; k < layout.channels; ++k) {
        const bool alpha = layout.alpha && k == layout.channels - 1;
        const double v = alpha ? 1.0 : dark ? 0.1 : 0.9;
        switch (layout.type) {
          case SampleType::u8: p[k] = static_cast<std::uint8_t>(v * 255.0); break;
          case SampleType::u16: {
            const auto s = static_cast<std::uint16_t>(v * 65535.0);
            std::memcpy(p + k * sb, &s, sizeof s);
            break;
          }
          case SampleType::u32: {
            const auto s = static_cast<std::uint32_t>(v * 4294967295.0);
            std::memcpy(p + k * sb, &s, sizeof s);
            break;
          }
          case SampleType::f32: {
            const auto s = static_cast<float>(v);
            std::memcpy(p + k * sb, &s, sizeof s);
            break;
          }
          case SampleType::f64: std::memcpy(p + k * sb, &v, sizeof v); break;
        }
      }
    }
  return img;
}

std::vector<Size> degenerate_sizes() {
  std::vector<Size> sizes;
  for (int thin = 1; thin <= 3; ++thin)
    for (int along : {1, 2, 3, 7, 40, 2999, 3000, 3001, 6001, 30000, 40000, 100000}) {
      if (along < thin) continue;  // listed already, the other way round
      sizes.push_back({along, thin});
      if (along != thin) sizes.push_back({thin, along});
    }
  return sizes;
}

class DegenerateSize : public ::testing::TestWithParam<Size> {};

TEST_P(DegenerateSize, NoEstimateWithAReason) {
  const Size s = GetParam();
  const PixelLayout layouts[] = {{3, false, false, SampleType::u8},
                                 {2, true, false, SampleType::u16},
                                 {4, true, false, SampleType::f32},
                                 {1, false, false, SampleType::f64}};
  for (const PixelLayout& l : layouts) {
    SCOPED_TRACE(l.channels);
    const Image img = banded(s.width, s.height, l);
    InclinationEstimate e;
    ASSERT_NO_THROW(e = estimate_inclination(img, 65.0));
    // Too thin for any vertical line: said as such, not as a failure of
    // the detector that the estimator's boundary caught.
    EXPECT_EQ(e.status, EstimateStatus::not_enough_lines) << e.message;
    EXPECT_FALSE(e.message.empty());
    EXPECT_EQ(format_estimate(e), "no estimate: " + e.message);
    // The box of a selection further along the layer: the same answer.
    ASSERT_NO_THROW(e = estimate_inclination(img, 65.0, Box{5, 9, 5 + s.width, 9 + s.height}));
    EXPECT_EQ(e.status, EstimateStatus::not_enough_lines) << e.message;
  }
}

std::string size_name(const ::testing::TestParamInfo<Size>& info) {
  return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
}

INSTANTIATE_TEST_SUITE_P(EstimateInclination, DegenerateSize, ::testing::ValuesIn(degenerate_sizes()), size_name);

}  // namespace
}  // namespace lentavo
