// The warp is generic over a geometry: a geometry written here, outside the
// core, is resampled by each of the warp's traversals to the same bytes,
// and a projection's exact geometry seen only through source() gives the
// bytes its own traversal gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "layout_support.hpp"
#include "lentavo/image.hpp"
#include "lentavo/precise.hpp"
#include "lentavo/transform.hpp"
#include "lentavo/warp.hpp"

namespace lentavo {
namespace {

using testing_support::at;
using testing_support::first_difference;
using testing_support::for_each_type;
using testing_support::full;

// A half turn of the box, its output placed at (offx, offy) and one pixel
// wider and higher than the box, so that the last column and row fall
// beside the source.  Every output centre meets a source centre, where
// the interpolating kernel takes that one pixel.
struct HalfTurn {
  Box src;
  int offx, offy;
  double x_of(int x) const { return src.x1 + src.width() - (x - offx) - 0.5; }
  double y_of(int y) const { return src.y1 + src.height() - (y - offy) - 0.5; }
  SourcePoint source(int x, int y) const { return {true, x_of(x), y_of(y), 1.0, 1.0}; }
};

struct ByColumns : HalfTurn {
  struct Column {
    bool valid;
    double x, sx, sy;
  };
  Column column(int x) const { return {true, x_of(x), 1.0, 1.0}; }
  double row_in(const Column&, int y) const { return y_of(y); }
};

struct ByRows : HalfTurn {
  struct Row {
    bool valid;
    double y, sx, sy;
  };
  Row row(int y) const { return {true, y_of(y), 1.0, 1.0}; }
  double column_in(const Row&, int x) const { return x_of(x); }
};

struct ByColumnTerms : HalfTurn {
  struct Column {
    double x;
  };
  Column column(int x) const { return {x_of(x)}; }
  SourcePoint at(const Column& c, int y) const { return {true, c.x, y_of(y), 1.0, 1.0}; }
};

static_assert(SeparableColumns<ByColumns> && !SeparableRows<ByColumns>);
static_assert(SeparableRows<ByRows> && !SeparableColumns<ByRows>);
static_assert(ColumnTerms<ByColumnTerms> && !SeparableColumns<ByColumnTerms>);
static_assert(WarpGeometry<HalfTurn> && !ColumnTerms<HalfTurn>);

// Alpha 0 in some pixels: their colour must come out 0 too.
template <typename T>
Image fixture(int w, int h, const PixelLayout& l, std::uint32_t seed) {
  Image img = make_image(w, h, l);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < l.channels; ++k) {
        const std::uint8_t byte = fixture_byte(seed, x, y, k);
        T v = std::is_floating_point_v<T> ? static_cast<T>(byte) / T(255) : static_cast<T>(byte);
        if (l.alpha && k == l.channels - 1) v = byte < 150 ? full<T>() : byte < 200 ? T(0) : v;
        at<T>(img, x, y)[k] = v;
      }
  return img;
}

template <typename T>
Image half_turn_reference(const Image& src, const Box& b, int width, int height) {
  const PixelLayout& l = src.layout;
  Image out = make_image(width, height, l);
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) {
      const int m = b.x1 + b.width() - 1 - i, n = b.y1 + b.height() - 1 - j;
      if (m < b.x1 || n < b.y1) continue;  // beside the box: blank
      const T* p = at<T>(src, m, n);
      const bool empty = l.alpha && !l.indexed && p[l.channels - 1] == T(0);
      for (int k = 0; k < l.channels; ++k) at<T>(out, i, j)[k] = empty ? T(0) : p[k];
    }
  return out;
}

template <WarpGeometry G>
Image warped(const G& g, const Image& src, const WarpExtent& e, int threads) {
  Image out = make_image(e.width, e.height, src.layout);
  warp(g, e, src.layout, window_io(src, 0, 0, out, e.offx, e.offy), threads);
  return out;
}

TEST(Warp, EveryTraversalOfAGeometryGivesItsBytes) {
  const PixelLayout layouts[] = {{4, true, false, SampleType::u8},
                                 {3, false, false, SampleType::u16},
                                 {2, true, true, SampleType::u8},
                                 {4, true, false, SampleType::f32},
                                 {5, false, false, SampleType::u8}};
  const Box b{3, 2, 40, 27};
  for (const PixelLayout& l : layouts)
    for_each_type(l.type, [&](auto tag) {
      using T = decltype(tag);
      SCOPED_TRACE(::testing::Message() << l.channels << " channels, type " << static_cast<int>(l.type)
                                        << (l.indexed ? " indexed" : ""));
      const Image src = fixture<T>(45, 31, l, 5);
      const WarpExtent e{b, b.width() + 1, b.height() + 1, 5, 7};
      const HalfTurn h{b, e.offx, e.offy};
      const Image want = half_turn_reference<T>(src, b, e.width, e.height);
      for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(first_difference(warped(h, src, e, threads), want), "") << "per pixel";
        EXPECT_EQ(first_difference(warped(ByColumns{h}, src, e, threads), want), "") << "by columns";
        EXPECT_EQ(first_difference(warped(ByRows{h}, src, e, threads), want), "") << "by rows";
        EXPECT_EQ(first_difference(warped(ByColumnTerms{h}, src, e, threads), want), "") << "by column terms";
      }
    });
}

// A projection known only by its exact geometry.
struct SourceOf {
  const TransformPlan& plan;
  SourcePoint source(int x, int y) const { return precise_source(plan, x, y); }
};

// The cylinder's columns and the cone's column terms sum each source row
// across before summing down, as a pixel alone does, so the bytes are the
// same.  (The perspective correction sums down first.)
TEST(Warp, AProjectionsExactGeometryAloneGivesItsPreciseBytes) {
  struct Case {
    float incl;
    Box box;
  };
  const Case cases[] = {{0.0f, {0, 0, 90, 60}}, {0.0f, {7, 5, 80, 57}}, {25.0f, {0, 0, 90, 60}},
                        {-40.0f, {4, 3, 90, 60}}};
  const PixelLayout l{4, true, false, SampleType::u8};
  const Image src = fixture<std::uint8_t>(90, 60, l, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.incl);
    TransformVals v = kDefaultVals;
    v.viewangle = 100.0f;
    v.inclination = c.incl;
    const std::optional<TransformPlan> plan = plan_transform(v, c.box, nullptr, Rendering::precise);
    ASSERT_TRUE(plan);
    const Box& b = plan->box;
    const WarpExtent e{b, plan->width, plan->height, plan->offx, plan->offy};
    Image own = make_image(plan->width, plan->height, l);
    run_transform(*plan, l, window_io(src, 0, 0, own, plan->offx, plan->offy), 2);
    EXPECT_EQ(first_difference(warped(SourceOf{*plan}, src, e, 2), own), "");
  }
}

// Through a lens every projection's warp keeps its column terms where it
// had them, and gives the bytes its exact geometry alone gives.
TEST(Warp, ThroughALensTheExactGeometryAloneGivesThePreciseBytes) {
  struct Case {
    float incl;
    int perspective;
    Box box;
  };
  const Case cases[] = {{0.0f, 0, {0, 0, 90, 60}}, {0.0f, 0, {7, 5, 80, 57}}, {25.0f, 0, {0, 0, 90, 60}},
                        {20.0f, 1, {0, 0, 90, 60}}};
  const PixelLayout l{4, true, false, SampleType::u8};
  const Image src = fixture<std::uint8_t>(90, 60, l, 12);
  LensDistortion lens;
  lens.model = DistortionModel::ptlens;
  lens.terms[1] = 0.003658;
  lens.terms[2] = -0.04063;
  lens.cx = 45.0;
  lens.cy = 30.0;
  lens.unit = 29.7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.incl);
    TransformVals v = kDefaultVals;
    v.viewangle = 80.0f;
    v.inclination = c.incl;
    v.perspective = c.perspective;
    std::optional<TransformPlan> plan = plan_transform(v, c.box, nullptr, Rendering::precise);
    ASSERT_TRUE(plan);
    plan->lens = lens;
    const Box& b = plan->box;
    const WarpExtent e{b, plan->width, plan->height, plan->offx, plan->offy};
    Image own = make_image(plan->width, plan->height, l);
    run_transform(*plan, l, window_io(src, 0, 0, own, plan->offx, plan->offy), 2);
    EXPECT_EQ(first_difference(warped(SourceOf{*plan}, src, e, 2), own), "");
    // And the lens moved something.
    plan->lens.reset();
    Image pinhole = make_image(plan->width, plan->height, l);
    run_transform(*plan, l, window_io(src, 0, 0, pinhole, plan->offx, plan->offy), 2);
    EXPECT_NE(first_difference(pinhole, own), "");
  }
}

}  // namespace
}  // namespace lentavo
