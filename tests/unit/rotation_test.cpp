// A fifth projection, a plain rotation, chosen explicitly and carried out
// by the warp alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "lentavo/image.hpp"
#include "lentavo/transform.hpp"

namespace lentavo {
namespace {

TEST(Rotation, IsPlannedAndRenderedPreciselyThroughTheSelector) {
  const Image src = make_fixture(60, 40, 3, 3);
  TransformVals v = kDefaultVals;
  v.inclination = 0.0f;
  const std::optional<TransformPlan> none = plan_transform(Transform::rotation, v, Box{0, 0, 60, 40}, nullptr);
  ASSERT_TRUE(none);
  // No classic kernel: the plan says what it runs.
  EXPECT_EQ(none->rendering, Rendering::precise);
  Image same = src;
  carry_out(same, *none, 2);
  EXPECT_EQ(same.data, with_alpha(src).data);

  v.inclination = 30.0f;
  const std::optional<TransformPlan> turned = plan_transform(Transform::rotation, v, Box{0, 0, 60, 40}, nullptr);
  ASSERT_TRUE(turned);
  Image out = src;
  carry_out(out, *turned, 2);
  // The centre stays; a corner turns out of the picture and comes in blank.
  EXPECT_EQ(out.pixel(30, 20)[3], 255);
  EXPECT_EQ(out.pixel(0, 0)[3], 0);

  Refusal why = Refusal::none;
  v.viewangle = 200.0f;
  EXPECT_FALSE(plan_transform(Transform::rotation, v, Box{0, 0, 60, 40}, &why));
  EXPECT_EQ(why, Refusal::viewangle_range);
}

}  // namespace
}  // namespace lentavo
