/*
 * Pins down the arithmetic of a three-tap resampling kernel and the conversions it relies on, with
 * expected values worked out by hand. Each tap weighs d squared minus its squared distance from
 * the centre, or 0 beyond d. Weighted bytes are divided by the weight sum and truncated, so the
 * cases concentrate on rounding losses, range ends and non-finite centres.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "lentavo/numeric.hpp"

namespace lentavo {
namespace {

TEST(TruncToInt, DefinedForEveryDouble) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    int want;
  } cases[] = {
      {-0.5, 0},          {-1.5, -1},        {2.999, 2},
      {-2.999, -2},       {0.0, 0},          {2147483647.9, 2147483647},
      {-2147483648.9, -2147483647 - 1},      {1e300, INT_MAX},
      {-1e300, INT_MIN},  {inf, INT_MAX},    {-inf, INT_MIN},
      {std::nan(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(trunc_to_int(c.v), c.want) << c.v;
  EXPECT_FALSE(fits_int(std::nan("")));
  EXPECT_FALSE(fits_int(inf));
  EXPECT_FALSE(fits_int(2147483648.0));
  // Truncation towards zero decides the limits, so half a unit past either int bound still fits.
  EXPECT_TRUE(fits_int(2147483647.5));
  EXPECT_TRUE(fits_int(-2147483648.5));
  EXPECT_FALSE(fits_int(-2147483649.0));
}

TEST(LowByte, KeepsLowEightBitsOfTheTruncation) {
  // 256.5 truncates to 256, whose low byte is 0, and -1.5 to -1, whose low byte is 255: values
  // wrap rather than saturate.
  EXPECT_EQ(low_byte(255.9), 255);
  EXPECT_EQ(low_byte(256.5), 0);
  EXPECT_EQ(low_byte(-1.5), 255);
}

TEST(ThreeTap, WorkedCentreInsideTheRange) {
  const Taps t = three_tap(5.3, 1.0, 0, 7);
  EXPECT_EQ(t.t0, 4);
  EXPECT_EQ(t.t1, 5);
  EXPECT_EQ(t.t2, 6);
  EXPECT_EQ(t.w0, 0.0);
  // Tap 5 lies 0.3 away, giving 1 - 0.09, and tap 6 lies 0.7 away, giving 1 - 0.49.
  EXPECT_NEAR(t.w1, 0.91, 1e-12);
  EXPECT_NEAR(t.w2, 0.51, 1e-12);
  EXPECT_NEAR(t.sum, 1.42, 1e-12);
  // (60 * 0.91 + 70 * 0.51) / 1.42 is about 63.59, truncated.
  EXPECT_EQ(tap_byte(t, 50, 60, 70), 63);
}

TEST(ThreeTap, UniformAreaCanLoseOneUnitToTruncation) {
  const Taps t = three_tap(1.0, 1.2, 0, 7);
  EXPECT_LT(t.w0, 0.44);
  EXPECT_GT(t.w0, 0.4399);
  EXPECT_EQ(tap_byte(t, 255, 255, 255), 254);
}

TEST(ThreeTap, CentreLeftOfTheRangeUsesOnlyTheFirstByte) {
  const Taps t = three_tap(-0.5, 1.2, 0, 7);
  EXPECT_EQ(t.t0, 0);
  EXPECT_EQ(t.t1, 0);
  EXPECT_EQ(t.t2, 1);
  EXPECT_EQ(t.w0, 0.0);  // moved from -1
  EXPECT_EQ(t.w2, 0.0);  // tap 1 lies 1.5 away, beyond d
  // The byte at tap 1 never matters; the truncation costs one unit for
  // exactly these byte values.
  const std::set<int> one_below = {15,  27,  30,  54,  60,  108, 120, 121,
                                   216, 217, 239, 240, 241, 242, 243};
  for (int v = 0; v < 256; ++v) {
    const int want = one_below.count(v) ? v - 1 : v;
    EXPECT_EQ(tap_byte(t, v, v, 0), want) << v;
    EXPECT_EQ(tap_byte(t, v, v, 255), want) << v;
  }
}

TEST(ThreeTap, ZeroWeightsGiveZero) {
  // Footprint narrower than the distance to every tap.
  const Taps t = three_tap(2.5, 0.3, 0, 7);
  EXPECT_EQ(t.sum, 0.0);
  EXPECT_EQ(tap_byte(t, 200, 200, 200), 0);
  EXPECT_EQ(tap_byte_blend(t, 800, 800, 800), 0);
}

TEST(ThreeTap, CentreBeyondTheRangeClampsToTheLastIndex) {
  const Taps t = three_tap(1e300, 1.0, 3, 9);
  // The range's upper bound is exclusive, so 8 is the last index.
  EXPECT_EQ(t.t1, 8);
  EXPECT_EQ(t.t2, 8);
  EXPECT_EQ(t.w2, 0.0);
  const Taps n = three_tap(std::nan(""), 1.0, 3, 9);
  EXPECT_EQ(n.t1, 3);
  EXPECT_EQ(tap_byte(n, 1, 2, 3), 0);  // NaN weights make no byte
}

TEST(ThreeTap, BlendDividesBySumThenByFour) {
  const Taps t = three_tap(4.0, 1.0, 0, 9);  // weights 0, 1, 0
  // 799 / 4 is 199.75, truncated to 199.
  EXPECT_EQ(tap_byte_blend(t, 0, 3 * 200 + 199, 0), (3 * 200 + 199) / 4);
  EXPECT_EQ(tap_byte_blend(t, 0, 3 * 255 + 255, 0), 255);
}

}  // namespace
}  // namespace lentavo
