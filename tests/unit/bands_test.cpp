// A transform run band by band, as a host that streams its output runs it:
// every band holds exactly its rows of the whole run, and writes no other.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "layout_support.hpp"
#include "lentavo/image.hpp"
#include "lentavo/transform.hpp"

namespace lentavo {
namespace {

struct Case {
  const char* name;
  Transform projection;
  float va, incl;
  double roll;
  Rendering rendering;
  bool lens;
};

// Every kernel: the classic ones by columns (cylinder, cone) and by rows
// (perspective), the warp separable by columns (cylinder), by rows
// (perspective) and pixel by pixel (cone, sphere, rolled, through a lens).
const Case kCases[] = {
    {"classic cylinder", Transform::cylinder, 70.0f, 0.0f, 0.0, Rendering::classic, false},
    // A narrow view angle: the output reaches a transparent column past the box.
    {"classic cylinder at 10", Transform::cylinder, 10.0f, 0.0f, 0.0, Rendering::classic, false},
    {"classic cone up", Transform::cone, 65.0f, 18.0f, 0.0, Rendering::classic, false},
    {"classic cone down", Transform::cone, 80.0f, -30.0f, 0.0, Rendering::classic, false},
    {"classic perspective", Transform::perspective, 65.0f, 15.0f, 0.0, Rendering::classic, false},
    {"precise cylinder", Transform::cylinder, 70.0f, 0.0f, 0.0, Rendering::precise, false},
    {"precise cone", Transform::cone, 65.0f, -20.0f, 0.0, Rendering::precise, false},
    {"precise perspective", Transform::perspective, 65.0f, 12.0f, 0.0, Rendering::precise, false},
    {"sphere rolled", Transform::sphere, 70.0f, 25.0f, 3.0, Rendering::precise, false},
    {"cylinder rolled", Transform::cylinder, 70.0f, 0.0f, -4.0, Rendering::precise, false},
    {"cylinder inclined", Transform::cylinder, 70.0f, 12.0f, 0.0, Rendering::precise, false},
    {"cylinder through a lens", Transform::cylinder, 70.0f, 0.0f, 0.0, Rendering::precise, true},
};

Image source(const PixelLayout& l, int w, int h, std::uint32_t seed) {
  Image img = make_image(w, h, l);
  for (std::size_t i = 0; i < img.data.size(); ++i)
    img.data[i] = fixture_byte(seed, static_cast<int>(i % 977), static_cast<int>(i / 977), 0);
  if (l.alpha) {
    // Opaque, transparent and partly covered pixels, so that the opaque-tap
    // rule and the empty-pixel rule are both at work.
    const int ss = sample_bytes(l.type);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t* a = img.pixel(x, y) + (l.channels - 1) * ss;
        const int kind = (x / 5 + y / 3) % 4;
        for (int k = 0; k < ss; ++k) a[k] = kind == 0 ? 0 : kind == 1 ? a[k] : 0xff;
      }
  }
  return img;
}

// The output of bands rows at a time, threads threads in each band.
Image banded(const Image& src, const TransformPlan& plan, int rows, int threads) {
  Image out = make_image(plan.width, plan.height, src.layout);
  for (int first = 0; first < plan.height; first += rows) {
    const int end = std::min(plan.height, first + rows);
    LineIo io = window_io(src, 0, 0, out, plan.offx, plan.offy);
    io.first_row = first;
    io.end_row = end;
    const auto inside = [&](int y, int h) { return y - plan.offy >= first && y - plan.offy + h <= end; };
    const auto col = io.write_col;
    io.write_col = [&, col](const std::uint8_t* buf, int x, int y, int h) {
      EXPECT_TRUE(inside(y, h)) << "column " << x << " rows " << y << " + " << h << " in band " << first;
      col(buf, x, y, h);
    };
    const auto row = io.write_row;
    io.write_row = [&, row](const std::uint8_t* buf, int x, int y, int w) {
      EXPECT_TRUE(inside(y, 1)) << "row " << y << " in band " << first;
      row(buf, x, y, w);
    };
    run_transform(plan, src.layout, io, threads);
  }
  return out;
}

TEST(Bands, EveryBandHoldsTheWholeRunsRows) {
  const PixelLayout layouts[] = {
      {1, false, false, SampleType::u8},
      {4, true, false, SampleType::u8},
      {2, true, false, SampleType::u16},
      {3, false, false, SampleType::u16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TransformVals vals = kDefaultVals;
    vals.viewangle = c.va;
    vals.inclination = c.incl;
    vals.perspective = c.projection == Transform::perspective ? 1 : 0;
    for (const PixelLayout& l : layouts) {
      SCOPED_TRACE(std::to_string(l.channels) + " channels of " + std::to_string(sample_bytes(l.type)));
      const Image src = source(l, 67, 45, 3u + static_cast<unsigned>(l.channels));
      Refusal why = Refusal::none;
      std::optional<TransformPlan> plan =
          plan_transform(c.projection, vals, Box{0, 0, src.width, src.height}, &why, c.rendering, c.roll);
      ASSERT_TRUE(plan) << static_cast<int>(why);
      if (c.lens) plan->lens = LensDistortion{DistortionModel::poly3, {-0.04, 0.0, 0.0}, 33.5, 22.5, 22.5};
      Image whole = make_image(plan->width, plan->height, l);
      run_transform(*plan, l, window_io(src, 0, 0, whole, plan->offx, plan->offy), 1);
      for (int rows : {1, 7, 64})
        for (int threads : {1, 3}) {
          const Image got = banded(src, *plan, rows, threads);
          EXPECT_EQ(testing_support::first_difference(got, whole), "") << rows << " rows, " << threads << " threads";
        }
    }
  }
}

}  // namespace
}  // namespace lentavo
