/*
 * Checks the cone mapping in stages: the planned sizes and refusals, the taps and weights of
 * single pixels, the column bands read from the source, and finally whole pictures. plan_of
 * supplies the plan, run_recorded drives run_cone through callbacks that log its reads, writes and
 * progress, and reference_cone computes the same picture independently for a byte-for-byte
 * comparison. pixel_of links the stages: it says which output pixels are blank or have zero
 * weight, and the tests look for exactly that in the pictures. The last tests run apply_in_place,
 * where the layer is both source and result, and where a refusal must change nothing.
 */
#include "lentavo/cone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"

namespace lentavo {
namespace {

// Its centre is (200, 150) and it covers the 400 x 300 fixtures exactly; tests with other boxes
// use a part of such a fixture or only plan.
constexpr Box kWhole{0, 0, 400, 300};

TransformVals cone_vals(float va, float incl) {
  TransformVals v = kDefaultVals;
  v.viewangle = va;
  v.inclination = incl;
  return v;
}

// Only for values that plan_cone accepts: EXPECT_TRUE reports a refusal but does not return, and
// the plan is dereferenced right after. Refusals are tested by calling plan_cone directly.
ConePlan plan_of(float incl, Box box = kWhole, float va = 65.0f) {
  Refusal why = Refusal::none;
  const std::optional<ConePlan> p = plan_cone(cone_vals(va, incl), box, &why);
  EXPECT_TRUE(p.has_value()) << incl << " refused " << static_cast<int>(why);
  return *p;
}

// Pixel (j, k) from its corners, each computed on its own.
ConePixel pixel_of(const ConePlan& p, int j, int k) {
  // Two diagonal corners describe the pixel: c0 at (j, k) and c1 at (j + 1, k + 1). Rows are
  // measured from the centre row, so with hh = 150 row 0 has r = -150.
  const double psi0 = cone_psi(p, j), psi1 = cone_psi(p, j + 1);
  const double r = static_cast<double>(k) - p.geo.hh;
  const ConeCorner c0 = cone_corner(p, std::tan(psi0), std::cos(psi0), cone_row(p, r));
  const ConeCorner c1 = cone_corner(p, std::tan(psi1), std::cos(psi1), cone_row(p, r + 1.0));
  return cone_pixel(p, c0, c1);
}

// The whole mapping written out pixel by pixel from the formulas, reading
// the source image directly: no shared rows, corners or bands.  With
// layout_rules the source's layout decides as a layer's does: an index
// comes from the strongest tap, and opaque taps give an opaque pixel.
Image reference_cone(const Image& src, const ConePlan& p, bool layout_rules = false) {
  // The result is compared byte for byte and each mean is cut to an integer, so a last-bit
  // difference can move a byte by one unit. Regrouping the arithmetic below can therefore break
  // the comparison even where it is algebraically equal.
  const Box& b = p.frame.box;
  const double cx = p.frame.cx, cy = p.frame.cy, f = p.frame.f;
  const double sa = p.geo.sa, ca = p.geo.ca, ta = p.geo.ta, hw = p.geo.hw, hh = p.geo.hh;
  // psi is the azimuth and r the row offset from the centre. On the centre column cos psi is 1,
  // tau reduces to -r / f and xi is 0, so eta = -r: with cy = hh = 150 the top of output row k
  // falls on source row k.
  auto corner = [&](double psi, double r) {
    const double u = ((f * sa - r * ca) / (r * sa + f * ca)) / std::cos(psi);
    const double tau = (u - ta) / (u * ta + 1.0);
    return ConeCorner{f * tau, std::tan(psi) * (f * ca + r * sa)};
  };
  Image out = make_image(p.width(), p.height(), src.bpp);
  for (int j = 0; j < p.width(); ++j) {
    // Columns are evenly spaced in azimuth, f ca of them per radian. At 65 and 10 degrees on the
    // whole box that is about 309, so one column is about 0.0032 radians.
    const double psi = ((static_cast<double>(j) - hw) / f) / ca;
    const double psi1 = ((static_cast<double>(j + 1) - hw) / f) / ca;
    for (int k = 0; k < p.height(); ++k) {
      const double r = static_cast<double>(k) - hh;
      const ConeCorner c0 = corner(psi, r);
      const double xs = c0.xi + cx, ys = cy - c0.eta;
      // The range test comes first because converting a double that no int can hold is undefined.
      if (!fits_int(xs) || !fits_int(ys)) continue;
      // The first corner alone decides whether a pixel is blank. On the whole box an xs of 399.9
      // truncates to 399 and is mapped, while 400.0 is not, even if the rest of the pixel would
      // reach inside.
      if (trunc_to_int(xs) < b.x1 || trunc_to_int(xs) >= b.x2 || trunc_to_int(ys) < b.y1 ||
          trunc_to_int(ys) >= b.y2)
        continue;
      const ConeCorner c1 = corner(psi1, r + 1.0);
      // Each axis gets the middle of the pixel's image and its signed extent. At inclination 10
      // the pixel (190, 150) has xi going from 0 to about 1, so its x centre is about 200 + 0.5 -
      // 0.5 = 200. Its eta goes from 0 to about -1, so its y centre is about 150 + 0.5 + 0.5 = 151
      // and its extent is negative.
      const Taps tx = three_tap(((c0.xi + c1.xi) / 2.0 + cx) - 0.5, c1.xi - c0.xi, b.x1, b.x2);
      const Taps ty = three_tap((cy - (c0.eta + c1.eta) / 2.0) + 0.5, c1.eta - c0.eta, b.y1, b.y2);
      const int xt[3] = {tx.t0, tx.t1, tx.t2}, yt[3] = {ty.t0, ty.t1, ty.t2};
      const double wx[3] = {tx.w0, tx.w1, tx.w2}, wy[3] = {ty.w0, ty.w1, ty.w2};
      double s = 0.0;
      // The nine weights do not add up to 1, so their sum is kept to divide by. The grouping of
      // the y weights is part of the rounding and should stay as it is.
      for (int pi = 0; pi < 3; ++pi) s += wx[pi] * ((wy[1] + wy[0]) + wy[2]);
      for (int l = 0; l < src.bpp; ++l) {
        double v = 0.0;
        for (int pi = 0; pi < 3; ++pi)
          for (int qi = 0; qi < 3; ++qi)
            v += static_cast<double>(src.pixel(xt[pi], yt[qi])[l]) * (wx[pi] * wy[qi]);
        // A sum of zero or NaN gives 0 instead of a division that has no usable result.
        out.pixel(j, k)[l] = (s == 0.0 || std::isnan(s)) ? 0 : low_byte(v / s);
      }
      // A pixel without weight has no strongest tap and stays zero in every channel, its alpha
      // included.
      if (!layout_rules || s == 0.0 || std::isnan(s)) continue;
      int best_p = 0, best_q = 0;
      bool opaque = true;
      for (int pi = 0; pi < 3; ++pi)
        for (int qi = 0; qi < 3; ++qi) {
          const double w = wx[pi] * wy[qi];
          // The comparison is strict, so among equal weights the first tap in p, q order wins.
          if (w > wx[best_p] * wy[best_q]) best_p = pi, best_q = qi;
          // Taps of zero weight have no say: a transparent neighbour that adds nothing must not
          // stop the pixel from being opaque.
          if (w > 0.0 && src.pixel(xt[pi], yt[qi])[src.bpp - 1] != 255) opaque = false;
        }
      // Indices cannot be averaged: the mean of entries 3 and 9 would be entry 6, which may be an
      // unrelated colour.
      if (src.layout.indexed) out.pixel(j, k)[0] = src.pixel(xt[best_p], yt[best_q])[0];
      // The truncated mean of nine 255s can come out as 254, which would leave an opaque area
      // faintly transparent.
      if (src.layout.alpha && opaque) out.pixel(j, k)[src.bpp - 1] = 255;
    }
  }
  return out;
}

struct Read {
  int x, y, w, h;
};

// run_cone on a source of the work size, recording every read and progress
// report; returns the W x H output.
struct ConeRun {
  // reads_per_column gets its entry when the column is written, so it counts the reads made since
  // the previous write.
  Image out;
  std::vector<Read> reads;
  std::vector<int> reads_per_column;
  std::vector<double> progress;
};

ConeRun run_recorded(const Image& layer, const ConePlan& p) {
  ConeRun run;
  // The plan's coordinates hold for the layer and the enlarged copy alike, as the resize has
  // offset 0, 0. Enlarging gives the output room: at inclination 30 it is 431 x 303, more than the
  // 400 x 300 layer.
  const Image src = p.enlarges() ? resized(layer, p.work_width(), p.work_height(), 0, 0) : layer;
  // Writes go to a separate image, so columns already written cannot alter what later bands read.
  Image shadow = make_image(src.width, src.height, src.bpp);
  LineIo io = image_io(src, shadow, [&](double f) { run.progress.push_back(f); });
  // The host's path: one copied rectangle per column.
  io.view_rect = nullptr;
  int pending = 0;
  // The original callback is copied before it is replaced; the wrapper would otherwise call
  // itself. The same holds for write_col below.
  auto read = io.read_rect;
  io.read_rect = [&](std::uint8_t* buf, int x, int y, int w, int h) {
    run.reads.push_back({x, y, w, h});
    ++pending;
    read(buf, x, y, w, h);
  };
  auto write = io.write_col;
  io.write_col = [&](const std::uint8_t* buf, int x, int y, int h) {
    // The number of columns written so far is the next expected x, so columns must arrive from
    // left to right without gaps or repeats, each at full height from row 0.
    EXPECT_EQ(x, static_cast<int>(run.reads_per_column.size()));
    EXPECT_EQ(y, 0);
    EXPECT_EQ(h, p.height());
    run.reads_per_column.push_back(pending);
    pending = 0;
    write(buf, x, y, h);
  };
  // The callbacks refer to locals of this function, so io must not be used after it returns.
  run_cone(p, src.bpp, io);
  run.out = resized(shadow, p.width(), p.height(), 0, 0);
  return run;
}

bool pixel_blank(const Image& img, int x, int y) {
  for (int l = 0; l < img.bpp; ++l)
    if (img.pixel(x, y)[l] != 0) return false;
  return true;
}

TEST(ConeGeometry, WorkedTableAtSixtyFive) {
  // h and v cut to their integer parts.
  struct Case {
    float incl;
    int h_top, h_bottom, v_top, v_bottom;
    int top, bottom, width, height, hw, hh;
    bool enlarges;
    int work_w, work_h;
  } cases[] = {
      {10.0f, 166, 190, -137, 113, -150, 150, 380, 300, 190, 150, false, 400, 300},
      {-10.0f, 190, 166, -113, 137, -150, 150, 380, 300, 190, 150, false, 400, 300},
      {30.0f, 142, 215, -153, 75, -153, 150, 431, 303, 215, 151, true, 431, 303},
      {80.0f, 42, -61, -164, 116, -164, 150, 85, 314, 42, 157, true, 400, 314},
  };
  for (const Case& c : cases) {
    const ConePlan p = plan_of(c.incl);
    // f is half the box width over the tangent of half the view angle: 200 / tan 32.5 = 313.9.
    EXPECT_EQ(trunc_to_int(p.frame.f), 313) << c.incl;
    EXPECT_EQ(trunc_to_int(p.geo.h_top), c.h_top) << c.incl;
    EXPECT_EQ(trunc_to_int(p.geo.h_bottom), c.h_bottom) << c.incl;
    EXPECT_EQ(trunc_to_int(p.geo.v_top), c.v_top) << c.incl;
    EXPECT_EQ(trunc_to_int(p.geo.v_bottom), c.v_bottom) << c.incl;
    // In these rows top is the smaller of v_top and -150, and bottom the larger of v_bottom and
    // 150. At inclination 80 that spans -164 to 150, hence a height of 314.
    EXPECT_EQ(trunc_to_int(p.geo.top), c.top) << c.incl;
    EXPECT_EQ(p.geo.bottom, c.bottom) << c.incl;
    // The width is twice the larger of h_top and h_bottom, taken with their signs: at inclination
    // 80 that is 42 and not -61, giving 85. hw is then half the width cut to an integer, as 431
    // gives 215.
    EXPECT_EQ(p.width(), c.width) << c.incl;
    EXPECT_EQ(p.height(), c.height) << c.incl;
    EXPECT_EQ(p.geo.hw, c.hw) << c.incl;
    EXPECT_EQ(p.geo.hh, c.hh) << c.incl;
    EXPECT_EQ(p.enlarges(), c.enlarges) << c.incl;
    EXPECT_EQ(p.work_width(), c.work_w) << c.incl;
    EXPECT_EQ(p.work_height(), c.work_h) << c.incl;
    EXPECT_GE(p.band_capacity, 1) << c.incl;
    EXPECT_LE(p.band_capacity, 400) << c.incl;
  }
  // Compared in full precision, where the table sees integer parts only: at inclination 30 top is
  // v_top itself.
  EXPECT_EQ(plan_of(30.0f).geo.top, plan_of(30.0f).geo.v_top);
}

TEST(ConeGeometry, StraightUpOrDownHasNoWidthAndIsRefused) {
  // plan_cone refuses these inclinations, so the frame is built on its own and cone_geometry is
  // called directly.
  const Frame fr = *make_frame(cone_vals(65.0f, 90.0f), kWhole);
  for (float incl : {90.0f, -90.0f}) {
    const ConeGeometry g = cone_geometry(fr, incl);
    EXPECT_NEAR(g.h_top, 0.0, 1e-9) << incl;
    EXPECT_NEAR(g.h_bottom, 0.0, 1e-9) << incl;
    EXPECT_NEAR(g.v_top, -150.0, 1e-9) << incl;
    EXPECT_NEAR(g.v_bottom, 150.0, 1e-9) << incl;
    EXPECT_EQ(g.top, -150.0) << incl;
    EXPECT_EQ(g.bottom, 150.0) << incl;
    EXPECT_EQ(g.width, 0) << incl;
    EXPECT_EQ(g.height, 300) << incl;
    EXPECT_EQ(g.hw, 0.0) << incl;
    EXPECT_EQ(g.hh, 150.0) << incl;
  }
  // The tolerance above hides the sign: at +90 the rounding remainder of h_bottom lies below zero.
  EXPECT_LT(cone_geometry(fr, 90.0f).h_bottom, 0.0);
}

TEST(ConeGeometry, RefusesWhatTheHostCannotHold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float va, incl;
    Box box;
    Refusal why;
  } cases[] = {
      {65.0f, 90.0f, kWhole, Refusal::output_empty},
      {65.0f, -90.0f, kWhole, Refusal::output_empty},
      {65.0f, 270.0f, kWhole, Refusal::output_empty},
      {nan, 10.0f, kWhole, Refusal::viewangle_range},
      {inf, 10.0f, kWhole, Refusal::viewangle_range},
      {180.0f, 10.0f, kWhole, Refusal::viewangle_range},
      {179.98f, 10.0f, Box{0, 0, 1, 50}, Refusal::focal_distance},
      {65.0f, nan, kWhole, Refusal::inclination_not_finite},
      {65.0f, inf, kWhole, Refusal::inclination_not_finite},
      {65.0f, -inf, kWhole, Refusal::inclination_not_finite},
      // A wide 4 : 3 layer whose cone is wider than the host's largest image.
      {65.0f, 30.0f, Box{0, 0, 500000, 375000}, Refusal::output_too_large},
      {65.0f, -30.0f, Box{0, 0, 500000, 375000}, Refusal::output_too_large},
  };
  for (const Case& c : cases) {
    // Reset for each case, so a reason left by the previous one cannot pass.
    Refusal why = Refusal::none;
    EXPECT_FALSE(plan_cone(cone_vals(c.va, c.incl), c.box, &why).has_value())
        << c.va << " " << c.incl;
    EXPECT_EQ(why, c.why) << c.va << " " << c.incl;
  }
  // Starts from a wrong reason to show that success overwrites it with none. The size is accepted
  // here because at inclination 10 the cone is narrower than the box, about 500000 * 380 / 400 =
  // 475000, while at 30 it grows to about 539000.
  Refusal why = Refusal::viewangle_range;
  ASSERT_TRUE(plan_cone(cone_vals(65.0f, 10.0f), Box{0, 0, 500000, 375000}, &why).has_value());
  EXPECT_EQ(why, Refusal::none);
  // The reason is optional: a refusal with a null pointer still returns no plan.
  EXPECT_FALSE(plan_cone(cone_vals(65.0f, 90.0f), kWhole, nullptr).has_value());
}

TEST(ConeGeometry, SmallerBoxesAndPreviewCopies) {
  struct Case {
    Box box;
    float incl;
    int width, height;
    bool enlarges;
    int work_w, work_h;
  } cases[] = {
      {{0, 0, 200, 150}, 10.0f, 190, 150, false, 200, 150},
      {{0, 0, 128, 96}, 30.0f, 138, 97, true, 138, 97},
      {{0, 0, 128, 96}, 10.0f, 121, 96, false, 128, 96},
      // Its own size would be 204 x 200; it keeps the box's far corner.
      {{100, 50, 300, 250}, 10.0f, 204, 200, true, 300, 250},
  };
  for (const Case& c : cases) {
    const ConePlan p = plan_of(c.incl, c.box);
    EXPECT_EQ(p.width(), c.width) << c.box.x2 << " " << c.incl;
    EXPECT_EQ(p.height(), c.height) << c.box.x2 << " " << c.incl;
    EXPECT_EQ(p.enlarges(), c.enlarges) << c.box.x2 << " " << c.incl;
    // In each direction the work size is the larger of the output size and the box's far corner.
    // The box ending at (300, 250) with an output of 204 x 200 needs 300 x 250, as its right part
    // is still to be read.
    EXPECT_EQ(p.work_width(), c.work_w) << c.box.x2 << " " << c.incl;
    EXPECT_EQ(p.work_height(), c.work_h) << c.box.x2 << " " << c.incl;
  }
  // Halving the box halves the centre and the focal distance: 100 / tan 32.5 = 156.97.
  const ConePlan half = plan_of(10.0f, Box{0, 0, 200, 150});
  EXPECT_EQ(half.frame.cx, 100.0);
  EXPECT_EQ(half.frame.cy, 75.0);
  EXPECT_EQ(trunc_to_int(half.frame.f), 156);
}

TEST(ConePixel, TapsAndWeightsAtInclinationTen) {
  const ConePlan p = plan_of(10.0f);

  // First corner on the source centre (200, 150).
  const ConePixel c = pixel_of(p, 190, 150);
  ASSERT_FALSE(c.blank);
  EXPECT_EQ(cone_corner(p, 0.0, 1.0, cone_row(p, 0.0)).xi, 0.0);
  EXPECT_EQ((std::vector<int>{c.x.t0, c.x.t1, c.x.t2}), (std::vector<int>{199, 200, 201}));
  // One row down, the pixel is about 1 + tan 10 / f = 1.0006 source columns wide, so the middle
  // tap weighs slightly over 1 and both neighbours get a little.
  EXPECT_GT(c.x.w1, 1.0);
  EXPECT_LT(c.x.w1, 1.01);
  EXPECT_GT(c.x.w0, 0.0);
  EXPECT_LT(c.x.w0, 0.01);
  EXPECT_GT(c.x.w2, 0.0);
  EXPECT_LT(c.x.w2, 0.01);
  EXPECT_EQ((std::vector<int>{c.y.t0, c.y.t1, c.y.t2}), (std::vector<int>{149, 150, 151}));
  // The y centre lies just under 151, so the taps are 149 to 151 and the last one takes the
  // weight.
  EXPECT_EQ(c.y.w0, 0.0);
  EXPECT_EQ(c.y.w1, 0.0);
  EXPECT_LT(c.y.w2, 1.0);
  EXPECT_GT(c.y.w2, 0.999);

  // Top row: only the tap (200, 1) carries weight.
  const ConePixel t = pixel_of(p, 190, 0);
  ASSERT_FALSE(t.blank);
  EXPECT_EQ((std::vector<int>{t.y.t0, t.y.t1, t.y.t2}), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(t.y.w0, 0.0);
  EXPECT_EQ(t.y.w1, 0.0);
  EXPECT_LT(t.y.w2, 1.0);
  EXPECT_GT(t.y.w2, 0.99);
  // Near the top the cone is narrower: the pixel spans about 0.92 source columns around 199.96,
  // which truncates to 199 and puts the weight on the last tap, 200.
  EXPECT_EQ((std::vector<int>{t.x.t0, t.x.t1, t.x.t2}), (std::vector<int>{198, 199, 200}));
  EXPECT_EQ(t.x.w0, 0.0);
  EXPECT_EQ(t.x.w1, 0.0);
  EXPECT_NEAR(t.x.w2, 0.84, 0.01);

  // Bottom row: the centre a hair above 300 is moved to 299; S is small but
  // positive and only row 299 counts.
  const ConePixel bt = pixel_of(p, 190, 299);
  ASSERT_FALSE(bt.blank);
  EXPECT_EQ((std::vector<int>{bt.y.t0, bt.y.t1, bt.y.t2}), (std::vector<int>{298, 299, 299}));
  EXPECT_EQ(bt.y.w0, 0.0);
  EXPECT_GT(bt.y.w1, 0.0);
  EXPECT_LT(bt.y.w1, 0.001);
  EXPECT_EQ(bt.y.w2, 0.0);
  // However small, a sum above zero still gives a full-strength pixel, because the mean is divided
  // by it; only an exact zero blanks the pixel.
  EXPECT_GT(bt.sum, 0.0);
  EXPECT_LT(bt.sum, 0.001);

  // Along the centre column row k draws on source row k + 1 (299 for the
  // last); far below the centre rows k and k + 2 add weights of a few
  // thousandths.
  for (int k = 0; k < 300; ++k) {
    const ConePixel px = pixel_of(p, 190, k);
    const int ts[3] = {px.y.t0, px.y.t1, px.y.t2};
    const double ws[3] = {px.y.w0, px.y.w1, px.y.w2};
    const int main_row = std::min(k + 1, 299);
    double main_w = 0.0, other_w = 0.0;
    // Weights are added up by source row and not by tap, as clamping at the box edge can repeat a
    // row: the bottom pixel has the taps 298, 299, 299.
    for (int q = 0; q < 3; ++q) (ts[q] == main_row ? main_w : other_w) += ws[q];
    EXPECT_GT(main_w, 0.0) << k;
    EXPECT_LT(other_w, 0.003 * main_w) << k;
    if (k < 205) {
      EXPECT_EQ(other_w, 0.0) << k;
    }
  }

  const std::pair<int, int> corners[] = {{0, 0}, {379, 0}, {0, 299}, {379, 299}};
  for (const auto& [j, k] : corners) EXPECT_TRUE(pixel_of(p, j, k).blank) << j << "," << k;

  const Image src = make_fixture(400, 300, 4, 21);
  const ConeRun run = run_recorded(src, p);
  for (const auto& [j, k] : corners) EXPECT_TRUE(pixel_blank(run.out, j, k)) << j << "," << k;
  // (190, 0): the one weighted tap passes its bytes through, (P w) / w
  // truncated, which can be one unit short.
  const double w = t.x.w2 * t.y.w2;
  int short_by_one = 0;
  for (int l = 0; l < 4; ++l) {
    const double v = src.pixel(200, 1)[l];
    EXPECT_EQ(run.out.pixel(190, 0)[l], low_byte((v * w) / w)) << l;
    EXPECT_LE(src.pixel(200, 1)[l] - run.out.pixel(190, 0)[l], 1) << l;
    short_by_one += src.pixel(200, 1)[l] != run.out.pixel(190, 0)[l];
  }
  // At least one of the four bytes must come through unchanged, so a loss of one unit in every
  // channel would fail.
  EXPECT_LT(short_by_one, 4);
}

TEST(ConeLoop, MatchesThePixelByPixelMapping) {
  struct Case {
    Box box;
    float incl;
    int bpp;
  } cases[] = {
      {kWhole, 10.0f, 4},
      {kWhole, -10.0f, 2},
      {kWhole, 30.0f, 4},
      {kWhole, 60.0f, 2},
      {kWhole, -80.0f, 1},
      {kWhole, 0.01f, 3},
      {{100, 50, 300, 250}, 10.0f, 4},
      {{30, 20, 400, 300}, -30.0f, 2},
      {{0, 0, 128, 96}, 30.0f, 4},
      {{0, 0, 200, 150}, 10.0f, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.box.x1 << "," << c.box.y1 << "-" << c.box.x2 << ","
                                      << c.box.y2 << " at " << c.incl << ", bpp " << c.bpp);
    const ConePlan p = plan_of(c.incl, c.box);
    const Image src = make_fixture(400, 300, c.bpp, 9);
    const ConeRun run = run_recorded(src, p);
    // The reference reads the layer at its own size even where the run used an enlarged copy.
    // layout_rules stays off, since run_cone is given only a bpp and its output is the plain mean.
    const Image want = reference_cone(src, p);
    EXPECT_EQ(run.out.data, want.data);

    // One rectangle per column over the box's rows, inside the box, never
    // wider than the capacity, which the widest band fills.
    ASSERT_EQ(run.reads.size(), static_cast<std::size_t>(p.width()));
    for (int n : run.reads_per_column) EXPECT_EQ(n, 1);
    int widest = 0;
    for (const Read& r : run.reads) {
      EXPECT_GE(r.x, c.box.x1);
      EXPECT_LE(r.x + r.w, c.box.x2);
      EXPECT_EQ(r.y, c.box.y1);
      EXPECT_EQ(r.h, c.box.height());
      EXPECT_GE(r.w, 1);
      widest = std::max(widest, r.w);
    }
    // Equality checks both directions: a smaller capacity would overflow the band buffer, a larger
    // one would ask for more than any column needs.
    EXPECT_EQ(widest, p.band_capacity);
  }
}

TEST(ConeLoop, EveryBandHoldsEveryTapOfItsColumn) {
  for (float incl : {10.0f, 30.0f, 60.0f, -80.0f}) {
    const ConePlan p = plan_of(incl);
    const Box& b = p.frame.box;
    int columns_beyond_left_boundary = 0;
    for (int j = 0; j < p.width(); ++j) {
      const double t0 = std::tan(cone_psi(p, j));
      const ConeBand band = cone_band(p, t0, std::tan(cone_psi(p, j + 1)));
      ASSERT_GE(band.xa, b.x1);
      ASSERT_LE(band.xb, b.x2);
      ASSERT_LE(band.xb - band.xa, p.band_capacity);
      // The band of the left boundary at the first and last rows' tops.
      const double xtop = cone_corner(p, t0, 1.0, cone_row(p, -p.geo.hh)).xi + p.frame.cx;
      const double xbot =
          cone_corner(p, t0, 1.0, cone_row(p, (p.height() - p.geo.hh) - 1.0)).xi + p.frame.cx;
      // The interval is half-open, from lo up to but not including hi, with one column of margin
      // on each side before clamping to the box.
      const int lo =
          std::clamp(std::min(trunc_to_int(xtop), trunc_to_int(xbot)) - 1, b.x1, b.x2 - 1);
      int hi = std::clamp(std::max(trunc_to_int(xtop), trunc_to_int(xbot)) + 1, b.x1, b.x2 - 1);
      // Clamping can bring both ends together at the box edge; the interval still keeps one
      // column.
      if (hi <= lo) hi = lo + 1;
      EXPECT_LE(band.xa, lo) << incl << " " << j;
      EXPECT_GE(band.xb, hi) << incl << " " << j;
      bool beyond = false;
      for (int k = 0; k < p.height(); ++k) {
        const ConePixel px = pixel_of(p, j, k);
        if (px.blank) continue;
        for (int t : {px.x.t0, px.x.t1, px.x.t2}) {
          ASSERT_GE(t, band.xa) << incl << " " << j << "," << k;
          ASSERT_LT(t, band.xb) << incl << " " << j << "," << k;
          beyond |= t < lo || t >= hi;
        }
      }
      columns_beyond_left_boundary += beyond;
    }
    // Taps from the right boundary and from lower corners do leave it.
    EXPECT_GT(columns_beyond_left_boundary, 0) << incl;
  }
}

TEST(ConeLoop, ZeroWeightPixelsComeOutZero) {
  struct Case {
    float incl;
    double lo, hi;  // share of non-blank pixels whose nine weights sum to 0
  } cases[] = {{60.0f, 0.17, 0.22}, {10.0f, 0.0, 0.01}};
  for (const Case& c : cases) {
    const ConePlan p = plan_of(c.incl);
    Image src = make_fixture(400, 300, 2, 4);
    // With the top bit set each source byte is at least 128, so a zero output byte can only come
    // from a blank or weightless pixel.
    for (std::uint8_t& v : src.data) v |= 0x80;  // no mean truncates to 0
    const ConeRun run = run_recorded(src, p);
    int mapped = 0, zero = 0;
    for (int j = 0; j < p.width(); ++j) {
      for (int k = 0; k < p.height(); ++k) {
        const ConePixel px = pixel_of(p, j, k);
        if (px.blank) {
          EXPECT_TRUE(pixel_blank(run.out, j, k)) << j << "," << k;
          continue;
        }
        ++mapped;
        // The comparison with zero is exact on purpose: pixels with tiny positive sums belong to
        // the other branch and must show content.
        if (px.sum == 0.0) {
          ++zero;
          EXPECT_TRUE(pixel_blank(run.out, j, k)) << j << "," << k;
        } else {
          EXPECT_FALSE(pixel_blank(run.out, j, k)) << j << "," << k;
        }
      }
    }
    const double share = static_cast<double>(zero) / mapped;
    EXPECT_GE(share, c.lo) << c.incl;
    EXPECT_LE(share, c.hi) << c.incl;
  }
}

TEST(ConeLoop, ProgressOnEveryTenthColumnNeverOne) {
  const ConePlan p = plan_of(10.0f);
  ASSERT_EQ(p.width(), 380);
  const ConeRun run = run_recorded(make_fixture(400, 300, 4, 2), p);
  ASSERT_EQ(run.progress.size(), 38u);
  for (std::size_t n = 0; n < run.progress.size(); ++n)
    EXPECT_EQ(run.progress[n], static_cast<double>(10 * n) / 380.0) << n;
  // The reports come at columns 0, 10, ..., 370, so the last is about 0.974 and completion is not
  // reported from here.
  EXPECT_EQ(run.progress.back(), 370.0 / 380.0);

  // A preview reports nothing, and gives the same bytes.
  const Image src = make_fixture(400, 300, 4, 2);
  Image shadow = make_image(400, 300, 4);
  // Unlike run_recorded, this call leaves the callbacks as image_io sets them.
  run_cone(p, 4, image_io(src, shadow));
  EXPECT_EQ(resized(shadow, 380, 300, 0, 0).data, run.out.data);
}

TEST(InPlace, ConeAddsAlphaAndEndsAtTheOutputSize) {
  struct Case {
    Box box;
    float incl;
    int bpp;
    int width, height;
  } cases[] = {
      {kWhole, 10.0f, 3, 380, 300},
      {kWhole, -10.0f, 1, 380, 300},
      {kWhole, 30.0f, 4, 431, 303},
      {kWhole, 80.0f, 2, 85, 314},
      {{0, 0, 200, 150}, 10.0f, 3, 190, 150},
      // The box's columns 204 - 299 must still be there when read.
      {{100, 50, 300, 250}, 10.0f, 3, 204, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.box.x1 << "," << c.box.y1 << " at " << c.incl);
    // The layer is overwritten by its own result, so an untouched copy is kept for the reference.
    const Image original = make_fixture(400, 300, c.bpp, 13);
    Image layer = original;
    ASSERT_EQ(apply_in_place(layer, cone_vals(65.0f, c.incl), c.box), Refusal::none);
    EXPECT_EQ(layer.width, c.width);
    EXPECT_EQ(layer.height, c.height);
    // Blank pixels need an alpha channel to be transparent in: 3 bytes become 4 and 1 becomes 2,
    // while 2 and 4 stay.
    EXPECT_EQ(layer.bpp, has_alpha(c.bpp) ? c.bpp : c.bpp + 1);
    // Compared with a run that reads the untouched layer.
    const Image want = reference_cone(with_alpha(original), plan_of(c.incl, c.box), true);
    EXPECT_EQ(layer.data, want.data);
    // Blank pixels are fully transparent.
    const ConePlan p = plan_of(c.incl, c.box);
    int blank = 0;
    for (int j = 0; j < p.width(); ++j)
      for (int k = 0; k < p.height(); ++k)
        if (pixel_of(p, j, k).blank) {
          ++blank;
          ASSERT_EQ(layer.pixel(j, k)[layer.bpp - 1], 0) << j << "," << k;
        }
    // Guards the loop above, which would pass without checking anything if no pixel were blank.
    EXPECT_GT(blank, 0);
  }

  // The far columns of the offset box do reach the bands.
  const ConePlan off = plan_of(10.0f, Box{100, 50, 300, 250});
  const ConeRun run = run_recorded(with_alpha(make_fixture(400, 300, 3, 13)), off);
  int far_right = 0;
  for (const Read& r : run.reads) far_right = std::max(far_right, r.x + r.w);
  // The output is only 204 columns wide, so reads beyond column 290 show that cutting the layer to
  // the output size before the run would lose source pixels.
  EXPECT_GT(far_right, 290);
}

TEST(ConeLoop, BandsReadInPlaceGiveTheBytesOfCopiedBands) {
  struct Case {
    float incl;
    Box box;
    int bpp;
  } cases[] = {{10.0f, {0, 0, 400, 300}, 4}, {-30.0f, {0, 0, 400, 300}, 3}, {60.0f, {20, 10, 300, 250}, 2}};
  for (const Case& c : cases) {
    const ConePlan p = plan_of(c.incl, c.box);
    const Image layer = make_fixture(400, 300, c.bpp, 29);
    const Image src = p.enlarges() ? resized(layer, p.work_width(), p.work_height(), 0, 0) : layer;
    Image shadow = make_image(src.width, src.height, src.bpp);
    // view_rect stays as image_io sets it, while run_recorded clears it and so goes through copied
    // rectangles; both routes must agree byte for byte.
    run_cone(p, src.bpp, image_io(src, shadow));
    EXPECT_EQ(resized(shadow, p.width(), p.height(), 0, 0).data, run_recorded(layer, p).out.data) << c.incl;
  }
}

TEST(InPlace, RefusedConeLeavesTheLayerAlone) {
  for (float incl : {90.0f, -90.0f, std::numeric_limits<float>::infinity()}) {
    Image layer = make_fixture(400, 300, 3, 5);
    const Image before = layer;
    const Refusal why = apply_in_place(layer, cone_vals(65.0f, incl), kWhole);
    EXPECT_NE(why, Refusal::none) << incl;
    EXPECT_EQ(layer.width, 400);
    EXPECT_EQ(layer.height, 300);
    // A layer without alpha is used so that an alpha channel added before the refusal would show
    // up here.
    EXPECT_EQ(layer.bpp, 3);
    EXPECT_EQ(layer.data, before.data);
  }
}

}  // namespace
}  // namespace lentavo
