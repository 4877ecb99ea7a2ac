// The precise mapping's shift moves the picture within an unchanged output:
// a whole pixel gives the unshifted output one column (row) over byte for
// byte, and a fraction moves the content by that fraction, as measured on
// the mapped texture.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "lentavo/image.hpp"
#include "lentavo/transform.hpp"
#include "patch_align.hpp"
#include "scene.hpp"

namespace lentavo {
namespace {

Image photo(double inclination) {
  scene::Camera cam;
  cam.width = 720;
  cam.height = 480;
  cam.viewangle = 65.0;
  cam.inclination = inclination;
  cam.supersample = 3;
  return scene::render_image(cam, scene::Content{true, false});
}

Image mapped(const Image& img, double inclination, bool perspective, double sx, double sy) {
  TransformVals v = kDefaultVals;
  v.viewangle = 65.0f;
  v.inclination = static_cast<float>(inclination);
  v.perspective = perspective ? 1 : 0;
  Refusal why = Refusal::none;
  std::optional<TransformPlan> plan = plan_transform(v, Box{0, 0, img.width, img.height}, &why, Rendering::precise);
  EXPECT_TRUE(plan.has_value());
  plan->shift = OutputShift{sx, sy};
  Image out = img;
  carry_out(out, *plan, 2);
  return out;
}

struct ShiftCase {
  double inclination;
  bool perspective;
};

const ShiftCase kShiftCases[] = {{0.0, false}, {14.0, false}, {-22.0, false}, {12.0, true}};

class PreciseShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(PreciseShift, WholePixelsMoveTheBytes) {
  const ShiftCase& c = GetParam();
  const Image src = photo(c.inclination);
  const Image base = mapped(src, c.inclination, c.perspective, 0.0, 0.0);
  const Image moved = mapped(src, c.inclination, c.perspective, 1.0, 1.0);
  ASSERT_EQ(base.width, moved.width);
  ASSERT_EQ(base.height, moved.height);
  int differ = 0, compared = 0;
  for (int y = 1; y < base.height; ++y)
    for (int x = 1; x < base.width; ++x) {
      const std::uint8_t* a = base.pixel(x - 1, y - 1);
      const std::uint8_t* b = moved.pixel(x, y);
      ++compared;
      for (int k = 0; k < base.bpp; ++k)
        if (a[k] != b[k]) {
          ++differ;
          break;
        }
    }
  // The cone adds the shift to its origin, which may round the last bit of
  // a position: a byte here and there may then differ by one.
  EXPECT_LE(differ, c.inclination != 0.0 && !c.perspective ? compared / 1000 : 0);
}

TEST_P(PreciseShift, FractionsMoveThePicture) {
  const ShiftCase& c = GetParam();
  const Image src = photo(c.inclination);
  const Image base = mapped(src, c.inclination, c.perspective, 0.0, 0.0);
  const Image moved = mapped(src, c.inclination, c.perspective, 0.37, -0.21);
  const patch_align::PairAlignment al = patch_align::align(moved, base, 0.0);
  std::printf("shift %.4f vertical %.4f p95 %.4f patches %d\n", al.shift, al.vertical, al.p95, al.patches);
  ASSERT_GT(al.patches, 50);
  EXPECT_NEAR(al.shift, 0.37, 0.01);
  EXPECT_NEAR(al.vertical, 0.21, 0.01);  // B(p + d) = A(p): the moved picture lies 0.21 up
}

INSTANTIATE_TEST_SUITE_P(Precise, PreciseShift, ::testing::ValuesIn(kShiftCases));

}  // namespace
}  // namespace lentavo
