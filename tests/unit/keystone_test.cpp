#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/keystone.hpp"

namespace lentavo {
namespace {

const Box kFull{0, 0, 400, 300};

TransformVals persp(float incl, float va = 65.0f) {
  TransformVals v = kDefaultVals;
  v.viewangle = va;
  v.inclination = incl;
  v.perspective = 1;
  return v;
}

PerspectivePlan plan_of(float incl, Box box = kFull, float va = 65.0f) {
  Refusal why = Refusal::none;
  const std::optional<PerspectivePlan> pl = plan_perspective(persp(incl, va), box, &why);
  EXPECT_TRUE(pl.has_value()) << "incl " << incl << " refused " << static_cast<int>(why);
  return pl.value_or(PerspectivePlan{});
}

Refusal refusal_of(const TransformVals& v, Box box = kFull) {
  Refusal why = Refusal::none;
  const std::optional<PerspectivePlan> pl = plan_perspective(v, box, &why);
  EXPECT_EQ(pl.has_value(), why == Refusal::none);
  return why;
}

// The row plans in loop order, each given the previous row's source row.
std::vector<PerspectiveRow> rows_of(const PerspectivePlan& pl) {
  std::vector<PerspectiveRow> rows;
  int prev = pl.frame.box.y1;
  for (int i = 0; i < pl.height; ++i) {
    rows.push_back(plan_row(pl, i, prev));
    prev = rows.back().r0;
  }
  return rows;
}

// Runs the loop into an image of the output size and records, per output
// row, the source rows it read and every progress fraction.
struct Traced {
  Image out;
  std::vector<std::vector<int>> reads;
  std::vector<double> progress;
  int writes = 0;
};

Traced trace(const Image& src, const PerspectivePlan& pl) {
  Traced r;
  r.out = make_image(pl.width, pl.height, src.bpp);
  r.reads.resize(static_cast<std::size_t>(pl.height));
  LineIo io = image_io(src, r.out, [&](double f) { r.progress.push_back(f); });
  std::vector<int> pending;
  const auto read = io.read_row;
  io.read_row = [&, read](std::uint8_t* b, int x, int y, int w) {
    EXPECT_EQ(x, pl.frame.box.x1);
    EXPECT_EQ(w, pl.frame.box.width());
    pending.push_back(y);
    read(b, x, y, w);
  };
  const auto write = io.write_row;
  io.write_row = [&, write](const std::uint8_t* b, int x, int y, int w) {
    EXPECT_EQ(x, 0);
    EXPECT_EQ(w, pl.width);
    EXPECT_EQ(y, r.writes);
    r.reads[static_cast<std::size_t>(y)] = pending;
    pending.clear();
    ++r.writes;
    write(b, x, y, w);
  };
  run_perspective(pl, src.bpp, io);
  EXPECT_EQ(r.writes, pl.height);
  return r;
}

bool blank(const Image& img, int x, int y) {
  for (int k = 0; k < img.bpp; ++k)
    if (img.pixel(x, y)[k] != 0) return false;
  return true;
}

// A fixture without zero bytes: no resampled pixel of it can come out blank.
Image nonzero_fixture(int w, int h, int bpp, std::uint32_t seed) {
  Image img = make_fixture(w, h, bpp, seed);
  for (std::uint8_t& b : img.data) b |= 0x10;
  return img;
}

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

TEST(PerspectivePlan, WorkedExampleAtViewAngleSixtyFive) {
  struct Case {
    float incl;
    int t1, t2, h1, h2;  // integer parts
    int width, height;
  } cases[] = {
      {0.0f, 150, 150, 200, 200, 400, 300},
      {10.0f, 166, 140, 218, 184, 436, 306},
      {-10.0f, 140, 166, 184, 218, 436, 306},
      {46.0f, 427, 144, 395, 133, 790, 571},
  };
  for (const Case& c : cases) {
    const PerspectivePlan pl = plan_of(c.incl);
    EXPECT_EQ(trunc_to_int(pl.T1), c.t1) << c.incl;
    EXPECT_EQ(trunc_to_int(pl.T2), c.t2) << c.incl;
    EXPECT_EQ(trunc_to_int(pl.H1), c.h1) << c.incl;
    EXPECT_EQ(trunc_to_int(pl.H2), c.h2) << c.incl;
    EXPECT_EQ(pl.halfw, c.width / 2) << c.incl;
    EXPECT_EQ(pl.width, c.width) << c.incl;
    EXPECT_EQ(pl.height, c.height) << c.incl;
  }
  struct Refused {
    float incl;
    Refusal why;
  } refused[] = {
      {47.0f, Refusal::perspective_width},  {-47.0f, Refusal::perspective_width},
      {90.0f, Refusal::inclination_range}, {-90.0f, Refusal::inclination_range},
      {180.0f, Refusal::inclination_range},
  };
  for (const Refused& r : refused) EXPECT_EQ(refusal_of(persp(r.incl)), r.why) << r.incl;
}

TEST(PerspectivePlan, RefusalsAndTheirOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const int big = kMaxImageSide;
  struct Case {
    const char* what;
    TransformVals vals;
    Box box;
    Refusal why;
  } cases[] = {
      {"NaN inclination", persp(nan), kFull, Refusal::inclination_not_finite},
      {"+inf inclination", persp(inf), kFull, Refusal::inclination_not_finite},
      {"-inf inclination", persp(-inf), kFull, Refusal::inclination_not_finite},
      {"view angle before inclination", persp(nan, 180.0f), kFull, Refusal::viewangle_range},
      {"focal distance before inclination", persp(nan, 179.98f), Box{0, 0, 1, 50},
       Refusal::focal_distance},
      // A tiny view angle lets the inclination near 90 degrees: T1 explodes.
      {"height from a tiny view angle", persp(89.999f, 0.001f), kFull, Refusal::output_too_large},
      {"widest accepted", persp(0.0f), Box{0, 0, big, 10}, Refusal::none},
      {"too wide", persp(0.0f), Box{0, 0, big + 2, 10}, Refusal::output_too_large},
      {"tallest accepted", persp(0.0f), Box{0, 0, 10, big}, Refusal::none},
      {"too tall", persp(0.0f), Box{0, 0, 10, big + 1}, Refusal::output_too_large},
      {"one column at column 0", persp(0.0f), Box{0, 0, 1, 50}, Refusal::output_empty},
      {"two columns at column 0", persp(0.0f), Box{0, 0, 2, 1}, Refusal::none},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.vals, c.box), c.why) << c.what;
  EXPECT_EQ(plan_of(0.0f, Box{0, 0, big, 10}).width, big);
  EXPECT_EQ(plan_of(0.0f, Box{0, 0, 10, big}).height, big);
  EXPECT_FALSE(plan_perspective(persp(nan), kFull, nullptr).has_value());
}

TEST(PerspectivePlan, EdgeAtTheProjectionCentreIsRefusedAsDepth) {
  // D1 = f*c - cy*s vanishes where tan a = f / cy; D2 at the negative angle.
  const double f = plan_of(0.0f).frame.f;
  const float edge = static_cast<float>(std::atan2(f, 150.0) * 180.0 / kPi);
  EXPECT_EQ(refusal_of(persp(edge)), Refusal::perspective_depth);
  EXPECT_EQ(refusal_of(persp(-edge)), Refusal::perspective_depth);
  // Just in front of the centre the edge row is too wide; just behind it
  // the output's top (or bottom) half turns negative.
  for (float sign : {1.0f, -1.0f}) {
    float below = edge, above = edge;
    while (refusal_of(persp(sign * below)) == Refusal::perspective_depth)
      below = std::nextafter(below, 0.0f);
    while (refusal_of(persp(sign * above)) == Refusal::perspective_depth)
      above = std::nextafter(above, 90.0f);
    EXPECT_EQ(refusal_of(persp(sign * below)), Refusal::perspective_width) << sign;
    EXPECT_EQ(refusal_of(persp(sign * above)), Refusal::perspective_extent) << sign;
  }
}

TEST(PerspectiveRows, CasesAtInclinationTen) {
  const PerspectivePlan pl = plan_of(10.0f);
  const std::vector<PerspectiveRow> rows = rows_of(pl);
  ASSERT_EQ(rows.size(), 306u);
  const std::vector<int> blend_rows = {208, 231, 245, 257, 268, 277, 285, 292, 299};
  std::vector<int> got_blend;
  for (int i = 0; i < 306; ++i) {
    const RowCase k = rows[static_cast<std::size_t>(i)].kind;
    EXPECT_EQ(k == RowCase::enlarge, i <= 166) << i;
    if (k == RowCase::reduce_blend) got_blend.push_back(i);
  }
  EXPECT_EQ(got_blend, blend_rows);

  // The loop reads what each case needs: two rows when enlarging (the next
  // one, or r0 again at the box's last row), the row above when blending.
  const Traced r = trace(make_fixture(400, 300, 3, 1), pl);
  for (int i = 0; i < 306; ++i) {
    const PerspectiveRow& row = rows[static_cast<std::size_t>(i)];
    std::vector<int> want{row.r0};
    if (row.kind == RowCase::enlarge) want.push_back(row.r0 < 299 ? row.r0 + 1 : row.r0);
    if (row.kind == RowCase::reduce_blend) want.push_back(row.r0 - 1);
    EXPECT_EQ(r.reads[static_cast<std::size_t>(i)], want) << i;
  }
}

TEST(PerspectiveRows, InclinationZeroNeverEnlarges) {
  const Box boxes[] = {kFull, Box{0, 0, 401, 301}, Box{100, 50, 300, 250}, Box{1, 0, 105, 50}};
  for (const Box& b : boxes) {
    for (const PerspectiveRow& row : rows_of(plan_of(0.0f, b))) {
      EXPECT_EQ(row.w, 1.0) << b.x2;
      EXPECT_NE(row.kind, RowCase::enlarge) << b.x2;
    }
  }
}

TEST(PerspectiveLoop, BlankEdgesAtInclinationTen) {
  const Traced r = trace(nonzero_fixture(400, 300, 4, 2), plan_of(10.0f));
  ASSERT_EQ(r.out.width, 436);
  for (int x = 0; x < 436; ++x) {
    EXPECT_FALSE(blank(r.out, x, 0)) << x;
    EXPECT_EQ(blank(r.out, x, 305), x <= 33 || x >= 403) << x;
  }
}

TEST(PerspectiveLoop, ProgressOnEveryTenthRowNeverOne) {
  const Traced r = trace(make_fixture(400, 300, 1, 3), plan_of(10.0f));
  ASSERT_EQ(r.progress.size(), 31u);
  for (std::size_t n = 0; n < r.progress.size(); ++n)
    EXPECT_EQ(r.progress[n], static_cast<double>(10 * n) / 306.0) << n;
  EXPECT_EQ(r.progress.back(), 300.0 / 306.0);
}

// FNV-1a digests of whole outputs, row by row, as computed by a separate
// implementation of the same formulas (Python floats, same libm); they pin
// the grouping of every expression across all three cases.
TEST(PerspectiveLoop, WholeOutputsMatchTheReference) {
  struct Case {
    int bpp;
    std::uint32_t seed;
    Box box;
    float va, incl;
    int width, height;
    std::uint64_t digest;
  } cases[] = {
      {4, 21, kFull, 65.0f, 10.0f, 436, 306, 0x49052bd5da08d416ull},
      {3, 22, kFull, 65.0f, -10.0f, 436, 306, 0xf3f1ad88d8c58d8aull},
      {1, 23, kFull, 65.0f, 46.0f, 790, 571, 0x4cda5d68554f0a47ull},
      {2, 24, Box{40, 30, 330, 260}, 50.0f, 25.0f, 446, 329, 0xe79ab14bc9a4f3e6ull},
      {4, 25, kFull, 65.0f, 0.0f, 400, 300, 0x958766a8b6243345ull},
  };
  for (const Case& c : cases) {
    const PerspectivePlan pl = plan_of(c.incl, c.box, c.va);
    ASSERT_EQ(pl.width, c.width) << c.seed;
    ASSERT_EQ(pl.height, c.height) << c.seed;
    const Traced r = trace(make_fixture(400, 300, c.bpp, c.seed), pl);
    EXPECT_EQ(fnv1a(r.out.data), c.digest) << c.seed;
  }
}

TEST(PerspectiveLoop, BoxAtInclinationZeroRepeatsItsEdgeRows) {
  const Image src = make_fixture(400, 300, 3, 4);
  const Traced r = trace(src, plan_of(0.0f, Box{100, 50, 300, 250}));
  ASSERT_EQ(r.out.width, 400);
  ASSERT_EQ(r.out.height, 300);
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 400; ++x) {
      if (x < 100 || x >= 300) {
        ASSERT_TRUE(blank(r.out, x, y)) << x << "," << y;
        continue;
      }
      if (y >= 50 && y < 250) continue;
      const int from = y < 50 ? 50 : 249;
      for (int k = 0; k < 3; ++k) ASSERT_EQ(r.out.pixel(x, y)[k], src.pixel(x, from)[k]) << x << "," << y;
    }
  }
}

TEST(PerspectiveLoop, RowsAboveABoxBelowRowZeroTakeItsFirstRowAlone) {
  const Box box{0, 60, 400, 300};
  const PerspectivePlan pl = plan_of(20.0f, box);
  const std::vector<PerspectiveRow> rows = rows_of(pl);
  std::vector<int> above;
  for (int i = 0; i < pl.height; ++i)
    if (rows[static_cast<std::size_t>(i)].p < box.y1) above.push_back(i);
  ASSERT_GT(above.size(), 40u);
  for (int i : above) ASSERT_EQ(rows[static_cast<std::size_t>(i)].kind, RowCase::enlarge) << i;

  // First row 255, the rest 0: a weight on the row below would either
  // darken these rows or, with the negative fraction, wrap past 255.
  Image src = make_image(400, 300, 2);
  for (int x = 0; x < 400; ++x) src.pixel(x, box.y1)[0] = src.pixel(x, box.y1)[1] = 255;
  const Traced r = trace(src, pl);
  for (int i : above) {
    for (int x = 0; x < pl.width; ++x) {
      if (blank(r.out, x, i)) continue;
      for (int k = 0; k < 2; ++k) ASSERT_GE(r.out.pixel(x, i)[k], 254) << x << "," << i;
    }
  }

  // A uniform source stays within one unit of 255 everywhere on the picture.
  Image white = make_image(400, 300, 1);
  for (std::uint8_t& b : white.data) b = 255;
  const Traced w = trace(white, pl);
  int painted = 0;
  for (std::uint8_t b : w.out.data) {
    if (b == 0) continue;
    ++painted;
    ASSERT_GE(b, 254);
  }
  EXPECT_GT(painted, pl.width * pl.height / 2);
}

TEST(PerspectiveInPlace, SizesAndAlpha) {
  struct Case {
    int w, h, bpp;
    Box box;
    float incl;
    int width, height;
  } cases[] = {
      {400, 300, 3, kFull, 10.0f, 436, 306},
      {400, 300, 1, kFull, -10.0f, 436, 306},
      {400, 300, 4, kFull, 46.0f, 790, 571},
      {401, 301, 2, Box{0, 0, 401, 301}, 0.0f, 400, 301},
      {400, 300, 3, Box{100, 50, 300, 250}, 0.0f, 400, 300},
  };
  for (const Case& c : cases) {
    Image layer = make_fixture(c.w, c.h, c.bpp, 6);
    const Image src = with_alpha(layer);
    ASSERT_EQ(apply_in_place(layer, persp(c.incl), c.box), Refusal::none) << c.incl;
    EXPECT_EQ(layer.width, c.width) << c.incl;
    EXPECT_EQ(layer.height, c.height) << c.incl;
    EXPECT_EQ(layer.bpp, src.bpp) << c.incl;
    // The layer holds the loop's output on the alpha-extended source, but
    // for opaque pixels that the truncation took below full alpha.
    const Image plain = trace(src, plan_of(c.incl, c.box)).out;
    ASSERT_EQ(layer.data.size(), plain.data.size());
    int lifted = 0;
    for (int y = 0; y < layer.height; ++y)
      for (int x = 0; x < layer.width; ++x) {
        const std::uint8_t* a = layer.pixel(x, y);
        const std::uint8_t* b = plain.pixel(x, y);
        for (int k = 0; k + 1 < layer.bpp; ++k) ASSERT_EQ(a[k], b[k]) << x << "," << y;
        if (a[layer.bpp - 1] == b[layer.bpp - 1]) continue;
        ASSERT_EQ(a[layer.bpp - 1], 255) << x << "," << y;
        ASSERT_GE(b[layer.bpp - 1], 250) << x << "," << y;
        ++lifted;
      }
    if (!has_alpha(c.bpp) && c.incl != 0.0f) {
      EXPECT_GT(lifted, 0) << c.incl;
    }
  }

  // Blank pixels of a layer that had no alpha become fully transparent.
  Image layer = make_image(400, 300, 3);
  for (std::uint8_t& b : layer.data) b = 200;
  ASSERT_EQ(apply_in_place(layer, persp(10.0f), kFull), Refusal::none);
  for (int x = 0; x < 436; ++x) {
    const std::uint8_t* px = layer.pixel(x, 305);
    if (x <= 33 || x >= 403) {
      EXPECT_TRUE(blank(layer, x, 305)) << x;
    } else {
      // Truncation can take one unit off a uniform colour, never off
      // full alpha.
      EXPECT_EQ(px[3], 255) << x;
      EXPECT_GE(px[0], 199) << x;
    }
  }
}

TEST(PerspectiveInPlace, RefusalLeavesTheLayerAlone) {
  for (float incl : {47.0f, 90.0f, std::numeric_limits<float>::quiet_NaN()}) {
    Image layer = make_fixture(400, 300, 3, 7);
    const Image before = layer;
    EXPECT_NE(apply_in_place(layer, persp(incl), kFull), Refusal::none) << incl;
    EXPECT_EQ(layer.width, 400);
    EXPECT_EQ(layer.height, 300);
    EXPECT_EQ(layer.bpp, 3);
    EXPECT_EQ(layer.data, before.data);
  }
}

TEST(PerspectiveInPlace, BoxFromColumnOneKeepsItsLastColumn) {
  // x1 = 1, x2 = 105: (cx*f)/f falls just below cx = 53, so the output is
  // 104 wide, one column short of x2.
  const Box box{1, 0, 105, 50};
  const PerspectivePlan pl = plan_of(0.0f, box);
  ASSERT_EQ(pl.halfw, 52);
  ASSERT_EQ(pl.width, box.x2 - box.x1);
  // Columns constant down the layer, so every row, blended or not, is
  // source row 0 shifted left by one column.
  Image layer = make_image(105, 50, 4);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 105; ++x)
      for (int k = 0; k < 4; ++k) layer.pixel(x, y)[k] = fixture_byte(8, x, 0, k);
  const Image src = layer;
  ASSERT_EQ(apply_in_place(layer, persp(0.0f), box), Refusal::none);
  ASSERT_EQ(layer.width, 104);
  ASSERT_EQ(layer.height, pl.height);
  for (int y = 0; y < layer.height; ++y)
    for (int x = 0; x < 104; ++x)
      for (int k = 0; k < 4; ++k) ASSERT_EQ(layer.pixel(x, y)[k], src.pixel(x + 1, 0)[k]) << x << "," << y;
}

}  // namespace
}  // namespace lentavo
