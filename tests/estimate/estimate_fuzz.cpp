// libFuzzer entry: the estimator on a picture whose size, layout, view
// angle, box offset and pixels come from the input.  Any answer is fine;
// an exception, a crash, a sanitizer report, or an inclination of a quarter
// turn or more is a fault.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lentavo/estimate.hpp"
#include "lentavo/image.hpp"

namespace {

std::uint32_t take32(const std::uint8_t*& p, std::size_t& n) {
  std::uint32_t v = 0;
  const std::size_t k = n < 4 ? n : 4;
  std::memcpy(&v, p, k);
  p += k;
  n -= k;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lentavo;
  const std::uint8_t* p = data;
  std::size_t n = size;
  // One side from 1 to 100000, the other kept to a few million pixels in
  // all, so that a run stays quick.
  const int w = 1 + static_cast<int>(take32(p, n) % 100000);
  const int h = 1 + static_cast<int>(take32(p, n) % static_cast<std::uint32_t>(std::max(1, 4000000 / w)));
  const std::uint32_t pick = take32(p, n);
  float viewangle = 0.0f;
  const std::uint32_t bits = take32(p, n);
  std::memcpy(&viewangle, &bits, sizeof viewangle);
  const int dx = static_cast<int>(take32(p, n) % 1000), dy = static_cast<int>(take32(p, n) % 1000);
  static const PixelLayout layouts[] = {{3, false, false, SampleType::u8},  {4, true, false, SampleType::u8},
                                        {1, false, false, SampleType::u16}, {2, true, false, SampleType::u16},
                                        {3, false, false, SampleType::f32}, {4, true, false, SampleType::f64},
                                        {1, false, true, SampleType::u8}};
  const PixelLayout& l = layouts[pick % (sizeof layouts / sizeof layouts[0])];
  Image img = make_image(w, h, l);
  // The rest of the input, repeated over the pixels: floats may be NaN or
  // infinite, as a float layer may hold.
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = n > 0 ? p[i % n] : 0;
  const InclinationEstimate e = estimate_inclination(img, viewangle, Box{dx, dy, dx + w, dy + h});
  if (e.status == EstimateStatus::ok && !(std::fabs(e.inclination) < 90.0)) std::abort();
  if (e.status != EstimateStatus::ok && e.message.empty()) std::abort();
  return 0;
}
