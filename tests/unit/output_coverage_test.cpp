// Every transform writes every pixel of its output, mapped or not: a host
// hands it memory as the allocator leaves it, never zero-filled first.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lentavo/image.hpp"
#include "lentavo/transform.hpp"
#include "layout_support.hpp"

namespace lentavo {
namespace {

// The output of the plan on src (the box, with alpha) in an output whose
// every byte starts as fill.
Image run_into(const TransformPlan& plan, const Image& src, std::uint8_t fill, int threads) {
  Image out = make_image(plan.width, plan.height, src.layout);
  std::fill(out.data.begin(), out.data.end(), fill);
  run_transform(plan, src.layout, window_io(src, plan.box.x1, plan.box.y1, out, plan.offx, plan.offy), threads);
  return out;
}

TEST(OutputCoverage, NoPixelOfTheOutputIsLeftAsTheMemoryWas) {
  struct Projection {
    const char* name;
    Transform t;
    float viewangle, inclination;
  } projections[] = {
      {"cylinder", Transform::cylinder, 65.0f, 0.0f},   {"cylinder 10", Transform::cylinder, 10.0f, 0.0f},
      {"cylinder 179.9", Transform::cylinder, 179.9f, 0.0f}, {"cone 20", Transform::cone, 65.0f, 20.0f},
      {"cone -35", Transform::cone, 80.0f, -35.0f},     {"perspective 15", Transform::perspective, 65.0f, 15.0f},
      {"sphere 10", Transform::sphere, 70.0f, 10.0f},   {"cylinder inclined 12", Transform::cylinder, 65.0f, 12.0f},
  };
  const PixelLayout layouts[] = {
      {4, true, false, SampleType::u8},
      {2, true, false, SampleType::u16},
      {4, true, false, SampleType::f32},
      {2, true, true, SampleType::u8},
  };
  // The whole layer, and a box within it (a selection's bounds).
  const Box boxes[] = {{0, 0, 97, 64}, {7, 5, 90, 61}};
  for (const Projection& p : projections)
    for (Rendering r : {Rendering::classic, Rendering::precise})
      for (double roll : {0.0, 4.0})
        for (const PixelLayout& l : layouts)
          for (const Box& box : boxes) {
            // The classic rendering neither turns nor inclines the cylinder.
            if (r == Rendering::classic && has_classic(p.t) &&
                (roll != 0.0 || (p.t == Transform::cylinder && p.inclination != 0.0f)))
              continue;
            SCOPED_TRACE(std::string(p.name) + (r == Rendering::classic ? " classic" : " precise") + " roll " +
                         std::to_string(roll) + " channels " + std::to_string(l.channels) + " bytes " +
                         std::to_string(sample_bytes(l.type)) + (l.indexed ? " indexed" : "") + " box x1 " +
                         std::to_string(box.x1));
            TransformVals v = kDefaultVals;
            v.viewangle = p.viewangle;
            v.inclination = p.inclination;
            v.perspective = p.t == Transform::perspective ? 1 : 0;
            const std::optional<TransformPlan> plan = plan_transform(p.t, v, box, nullptr, r, roll);
            ASSERT_TRUE(plan);
            ASSERT_TRUE(plan->changes);
            Image src = make_image(box.width(), box.height(), l);
            for (std::size_t i = 0; i < src.data.size(); ++i)
              src.data[i] = fixture_byte(31, static_cast<int>(i % 1000), static_cast<int>(i / 1000), 0);
            if (l.type == SampleType::f32) {
              // Floats within [0, 1], alpha included.
              float* f = reinterpret_cast<float*>(src.data.data());
              for (std::size_t i = 0; i < src.data.size() / 4; ++i)
                f[i] = static_cast<float>(src.data[i * 4] % 200) / 199.0f;
            }
            const Image zero = run_into(*plan, src, 0x00, 3);
            const Image other = run_into(*plan, src, 0xa5, 3);
            EXPECT_EQ(testing_support::first_difference(other, zero), "");
            if (r == Rendering::precise) {
              // The lens undistorted in the same resampling, its barrel
              // pulling the corners in.
              TransformPlan lens = *plan;
              lens.lens = LensDistortion{DistortionModel::poly3, {-0.08, 0.0, 0.0}, 48.0, 32.0, 58.0};
              EXPECT_EQ(testing_support::first_difference(run_into(lens, src, 0xa5, 3), run_into(lens, src, 0x00, 3)),
                        "")
                  << "with the lens";
            }
          }
}

}  // namespace
}  // namespace lentavo
