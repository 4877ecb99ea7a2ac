// The host side of the real plug-in in a real headless GIMP: every
// precision kept, the drawable passed (and only a layer) worked on, masks
// mapped with their layer, palette indices never blended, opaque pixels
// kept opaque, and a run killed while it computes leaving the image as it
// was.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gui_support.hpp"
#include "host_support.hpp"
#include "probe_support.hpp"

using lentavo::Box;
using lentavo::Image;
using lentavo::PixelLayout;
using lentavo::SampleType;
using lentavo::TransformVals;
using probe::hash32;
using probe::ImageState;
using probe::Precision;
using probe::add_pattern_layer;
using probe::add_pattern_mask;
using probe::image_state;

namespace {

constexpr int kW = 160, kH = 120;

Box mask_bounds(gint32 drawable) {
  Box b{};
  gimp_drawable_mask_bounds(drawable, &b.x1, &b.y1, &b.x2, &b.y2);
  return b;
}

// A value of [0, 1] as a sample of a type, scaled by scale for the floats.
double to_sample(double d, SampleType t, double scale) {
  if (probe::is_float(t)) return d * scale;
  return std::floor(d * lentavo::full_alpha(t) + 0.5);
}

// Pixels of a layout from a function of (x, y, channel) into [0, 1].
template <typename F>
Image picture(const PixelLayout& l, double scale, F value) {
  Image img = lentavo::make_image(kW, kH, l);
  std::size_t i = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int k = 0; k < l.channels; ++k) probe::set_sample(img, i++, to_sample(value(x, y, k), l.type, scale));
  return img;
}

// The core's bytes stored in the layer's own format: a half layer holds
// the core's floats as GEGL converts them.
std::vector<std::uint8_t> as_stored(const Image& core, const Babl* from, const Babl* stored) {
  if (from == stored) return core.data;
  const std::size_t n = static_cast<std::size_t>(core.width) * core.height;
  std::vector<std::uint8_t> out(n * babl_format_get_bytes_per_pixel(stored));
  babl_process(babl_fish(from, stored), core.data.data(), out.data(), static_cast<long>(n));
  return out;
}

struct PrecisionRun {
  probe::PrecisionFixture fx;
  Image before, after, core;  // in the core's sample type
  const Babl* core_format;
};

// One layer of a precision through one transform; the result read back in
// the core's sample type and the core's run on the pixels GIMP stored.
PrecisionRun run_precision(const Precision& p, bool gray, bool alpha, const TransformVals& v, const Image& pixels) {
  PrecisionRun r;
  const Babl* in_format = probe::format_of(p, gray, alpha, p.core_type);
  r.fx = probe::make_precision_fixture(p, gray, alpha, kW, kH, pixels, in_format);
  r.before = probe::read_buffer(r.fx.layer, in_format, pixels.layout);
  r.core = r.before;
  EXPECT_EQ(lentavo::apply_in_place(r.core, v, mask_bounds(r.fx.layer)), lentavo::Refusal::none);
  std::string message;
  EXPECT_EQ(probe::call_on(r.fx.image, r.fx.layer, v, &message), GIMP_PDB_SUCCESS) << message;
  r.core_format = probe::format_of(p, gray, true, p.core_type);
  r.after = probe::read_buffer(r.fx.layer, r.core_format, r.core.layout);
  return r;
}

PixelLayout layout_for(const Precision& p, bool gray, bool alpha) {
  return PixelLayout{(gray ? 1 : 3) + (alpha ? 1 : 0), alpha, false, p.sample};
}

// Every alpha sample either 0 or full, and some full: opaque taps give
// full alpha in every precision, also where alpha was added.
::testing::AssertionResult alpha_blank_or_full(const Image& img) {
  const int ch = img.layout.channels;
  const double full = lentavo::full_alpha(img.layout.type);
  long partial = 0, opaque = 0;
  for (std::size_t i = ch - 1; i < probe::sample_count(img); i += ch) {
    const double a = probe::sample_at(img, i);
    if (a == full) ++opaque;
    else if (a != 0.0) ++partial;
  }
  if (partial == 0 && opaque > 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << partial << " pixels of partial alpha, " << opaque << " opaque";
}

// Layer kinds of the precision cases: every precision as RGB, which gains
// an alpha channel, and a few as GRAYA with alpha of their own (each call
// starts a plug-in process: the table stays short).
bool with_gray(const Precision& p) {
  return p.precision == GIMP_PRECISION_U16_GAMMA || p.precision == GIMP_PRECISION_U32_LINEAR ||
         p.precision == GIMP_PRECISION_HALF_LINEAR || p.precision == GIMP_PRECISION_FLOAT_GAMMA;
}

// A layer of each precision, with every transform: the precision stays,
// the pixels equal the core's run on the samples GIMP stored (bytes of the
// stored format), the levels stay far more than 8 bits give, and linear
// floats, filled up to 4.0, keep their values above 1.0.
TEST(Precision, EveryPrecisionKeepsItsSamplesAndMatchesTheCore) {
  for (const Precision& p : probe::kPrecisions) {
    for (const bool gray : {false, true}) {
      if (gray && !with_gray(p)) continue;
      const bool alpha = gray;
      const bool half = std::string(p.type) == "half";
      const double scale = probe::is_float(p.sample) && !p.perceptual ? 4.0 : 1.0;
      for (const probe::TransformCase& t : probe::kTransforms) {
        const std::string what = std::string(p.name) + (gray ? " GRAYA " : " RGB ") + t.name;
        SCOPED_TRACE(what);
        const Image pixels = picture(layout_for(p, gray, alpha), scale, [](int x, int y, int k) {
          return hash32(61, x, y, k) / 4294967295.0;
        });
        PrecisionRun r = run_precision(p, gray, alpha, t.vals, pixels);
        EXPECT_EQ(gimp_image_get_precision(r.fx.image), p.precision);
        const Babl* stored = probe::format_of(p, gray, true, p.type);
        EXPECT_EQ(gimp_drawable_get_format(r.fx.layer), stored)
            << babl_get_name(gimp_drawable_get_format(r.fx.layer));
        ASSERT_EQ(r.after.width, r.core.width);
        ASSERT_EQ(r.after.height, r.core.height);
        const Image raw =
            probe::read_buffer(r.fx.layer, stored, PixelLayout{babl_format_get_bytes_per_pixel(stored)});
        EXPECT_TRUE(raw.data == as_stored(r.core, r.core_format, stored)) << "stored bytes differ from the core's";
        // A half layer holds the core's floats rounded to half.
        if (!half && r.after.data != r.core.data) ADD_FAILURE() << "samples differ from the core's";
        const std::size_t in = probe::distinct_levels(r.before), out = probe::distinct_levels(r.after);
        std::printf("levels %-34s in %6zu out %6zu\n", what.c_str(), in, out);
        if (p.sample != SampleType::u8) {
          EXPECT_GT(out, 8u * 256u);
        }
        if (!gray) {
          EXPECT_TRUE(alpha_blank_or_full(r.after));
        }
        if (scale != 1.0) {
          double top = 0.0;
          for (std::size_t i = 0; i < probe::sample_count(r.after); ++i)
            if (static_cast<int>(i % r.after.layout.channels) < 3) top = std::max(top, probe::sample_at(r.after, i));
          EXPECT_GT(top, 3.5);
          std::printf("largest sample %-26s %.4f\n", what.c_str(), top);
        }
        gimp_image_delete(r.fx.image);
      }
    }
  }
}

// The 8-bit fixture scaled exactly into each precision comes out as the
// 8-bit run's result scaled, to within the one level the 8-bit truncation
// drops: the same weights and taps in every sample type.
TEST(Precision, EveryPrecisionGivesTheEightBitResultScaled) {
  for (const bool gray : {false, true}) {
    for (const probe::TransformCase& t : probe::kTransforms) {
      const probe::LayerType& lt = probe::kLayerTypes[gray ? 3 : 0];
      probe::Fixture fx8 = probe::make_fixture(lt, kW, kH, 71);
      const Image src8 = probe::read_pixels(fx8.layer);
      ASSERT_EQ(probe::call_lentavo(GIMP_RUN_NONINTERACTIVE, fx8, t.vals).status, GIMP_PDB_SUCCESS);
      const Image r8 = probe::read_pixels(fx8.layer);
      gimp_image_delete(fx8.image);
      for (const Precision& p : probe::kPrecisions) {
        if (gray && !with_gray(p)) continue;
        const std::string what = std::string(p.name) + (gray ? " GRAYA " : " RGB ") + t.name;
        SCOPED_TRACE(what);
        const Image pixels = picture(layout_for(p, gray, gray), 1.0, [&](int x, int y, int k) {
          return src8.pixel(x, y)[k] / 255.0;
        });
        PrecisionRun r = run_precision(p, gray, gray, t.vals, pixels);
        ASSERT_EQ(r.after.width, r8.width);
        ASSERT_EQ(r.after.height, r8.height);
        // A half holds k / 255 to 11 bits: a tenth of a level off.
        const double eps = std::string(p.type) == "half" ? 0.15 : 0.01;
        const double full = lentavo::full_alpha(p.sample);
        long off = 0;
        double worst = 0.0;
        for (std::size_t i = 0; i < probe::sample_count(r.after); ++i) {
          const double h = probe::sample_at(r.after, i) / full * 255.0, b = r8.data[i];
          const double d = h - b;
          if (!(d >= -eps && d < 1.0 + eps)) {
            if (off++ == 0) ADD_FAILURE() << "sample " << i << ": " << h << " against 8-bit " << b;
          }
          worst = std::max(worst, std::abs(d));
        }
        EXPECT_EQ(off, 0);
        std::printf("8-bit match %-36s largest difference %.4f levels\n", what.c_str(), worst);
        gimp_image_delete(r.fx.image);
      }
    }
  }
}

// Drawables that are not a layer of the image passed: a calling error with
// the plug-in's message, and neither image changed in any way.
TEST(Drawables, RefusedDrawablesChangeNothingInEitherImage) {
  struct Case {
    const char* what;
    const char* message;  // part of the message
  } cases[] = {
      {"layer group", "layer group"},     {"layer mask", "layer mask"},
      {"channel", "channel"},             {"selection mask", "selection"},
      {"layer of another image", "another image"}, {"image -1", "image does not exist"},
      // An ID the host no longer knows never reaches the plug-in: the
      // host's own calling error.
      {"image that was deleted", "invalid ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const gint32 image = gimp_image_new(200, 150, GIMP_RGB);
    const gint32 group = gimp_layer_group_new(image);
    gimp_image_insert_layer(image, group, 0, 0);
    const gint32 child = add_pattern_layer(image, group, 120, 90, 3, 10, 20);
    const gint32 layer = add_pattern_layer(image, 0, 200, 150, 4);
    const gint32 mask = add_pattern_mask(layer, 5);
    const GimpRGB red{1.0, 0.0, 0.0, 1.0};
    const gint32 channel = gimp_channel_new(image, "channel", 200, 150, 50.0, &red);
    gimp_image_insert_channel(image, channel, 0, 0);
    gimp_image_select_ellipse(image, GIMP_CHANNEL_OP_REPLACE, 20, 10, 150, 120);
    gimp_image_set_active_layer(image, child);
    const gint32 other = gimp_image_new(100, 80, GIMP_RGB);
    const gint32 other_layer = add_pattern_layer(other, 0, 100, 80, 6);
    const gint32 gone = gimp_image_new(10, 10, GIMP_RGB);
    gimp_image_delete(gone);
    gimp_image_clean_all(image);
    gimp_image_clean_all(other);

    gint32 pass_image = image, pass = layer;
    const std::string w = c.what;
    if (w == "layer group") pass = group;
    if (w == "layer mask") pass = mask;
    if (w == "channel") pass = channel;
    if (w == "selection mask") pass = gimp_image_get_selection(image);
    if (w == "layer of another image") pass = other_layer;
    if (w == "image -1") pass_image = -1;
    if (w == "image that was deleted") pass_image = gone;

    const ImageState before = image_state(image), other_before = image_state(other);
    for (const probe::TransformCase& t : probe::kTransforms) {
      SCOPED_TRACE(t.name);
      std::string message;
      EXPECT_EQ(probe::call_on(pass_image, pass, t.vals, &message), GIMP_PDB_CALLING_ERROR);
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      EXPECT_TRUE(image_state(image) == before);
      EXPECT_TRUE(image_state(other) == other_before);
    }
    gimp_image_delete(image);
    gimp_image_delete(other);
  }
}

// The layer passed is the one mapped, also when another layer is active
// and the passed one sits away from the image's corner: the active layer
// keeps its pixels, place and activity.
TEST(Drawables, APassedLayerThatIsNotActiveIsTheOneMapped) {
  for (const probe::TransformCase& t : probe::kTransforms) {
    SCOPED_TRACE(t.name);
    const gint32 image = gimp_image_new(300, 220, GIMP_RGB);
    const gint32 passed = add_pattern_layer(image, 0, 200, 150, 7, 30, 40);
    const gint32 active = add_pattern_layer(image, 0, 250, 200, 8);
    gimp_image_set_active_layer(image, active);
    gimp_image_clean_all(image);
    const probe::LayerState passed_before = probe::layer_state(passed), active_before = probe::layer_state(active);
    const Box box = mask_bounds(passed);
    const auto plan = lentavo::plan_transform(t.vals, box, nullptr);
    ASSERT_TRUE(plan);
    Image core = passed_before.pixels;
    ASSERT_EQ(lentavo::apply_in_place(core, t.vals, box), lentavo::Refusal::none);

    std::string message;
    ASSERT_EQ(probe::call_on(image, passed, t.vals, &message), GIMP_PDB_SUCCESS) << message;
    const probe::LayerState passed_after = probe::layer_state(passed);
    EXPECT_TRUE(probe::same_as_core(passed_before, passed_after, core));
    EXPECT_EQ(passed_after.offx, passed_before.offx + plan->offx);
    EXPECT_EQ(passed_after.offy, passed_before.offy + plan->offy);
    EXPECT_TRUE(gimp_drawable_has_alpha(passed));
    EXPECT_TRUE(probe::same_layer(active_before, probe::layer_state(active)));
    EXPECT_FALSE(gimp_drawable_has_alpha(active));
    EXPECT_EQ(gimp_image_get_active_layer(image), active);
    gimp_image_delete(image);
  }
}

// The core's run of a mask's box: one channel, no alpha, no alpha rule.
Image core_mask(const Image& mask, const lentavo::TransformPlan& plan) {
  Image out = lentavo::make_image(plan.width, plan.height, mask.layout);
  const Box& b = plan.box;
  const Image box = lentavo::cropped(mask, b.x1, b.y1, b.width(), b.height());
  lentavo::run_transform(plan, mask.layout, lentavo::window_io(box, b.x1, b.y1, out, plan.offx, plan.offy), 1);
  return out;
}

// A layer with a mask: the mask is mapped with the layer's geometry (its
// pixels the core's run of the mask alone), keeps the layer's size and
// place, in 8 and 16 bits, with and without a selection.
TEST(Drawables, AMaskIsMappedWithItsLayer) {
  const Precision u8{"u8 perceptual", GIMP_PRECISION_U8_GAMMA, "u8", "u8", true, SampleType::u8};
  for (const Precision& used : {u8, probe::kPrecisions[2]}) {
    for (const bool selection : {false, true}) {
      for (const probe::TransformCase& t : probe::kTransforms) {
        SCOPED_TRACE(std::string(used.name) + (selection ? " selection " : " ") + t.name);
        const Image pixels = picture(layout_for(used, false, false), 1.0,
                                     [](int x, int y, int k) { return hash32(81, x, y, k) / 4294967295.0; });
        const Babl* in_format = probe::format_of(used, false, false, used.core_type);
        probe::PrecisionFixture fx = probe::make_precision_fixture(used, false, false, kW, kH, pixels, in_format);
        const gint32 mask = add_pattern_mask(fx.layer, 82);
        if (selection) gimp_image_select_ellipse(fx.image, GIMP_CHANNEL_OP_REPLACE, 15, 10, 130, 100);
        const Box box = mask_bounds(fx.layer);
        const auto plan = lentavo::plan_transform(t.vals, box, nullptr);
        ASSERT_TRUE(plan);
        Image core = probe::read_buffer(fx.layer, in_format, pixels.layout);
        ASSERT_EQ(lentavo::apply_in_place(core, t.vals, box), lentavo::Refusal::none);
        const Babl* mask_format = gimp_drawable_get_format(mask);
        const PixelLayout ml{1, false, false, used.sample};
        const Image mask_expected = core_mask(probe::read_buffer(mask, mask_format, ml), *plan);
        gint lx0, ly0;
        gimp_drawable_offsets(fx.layer, &lx0, &ly0);

        std::string message;
        ASSERT_EQ(probe::call_on(fx.image, fx.layer, t.vals, &message), GIMP_PDB_SUCCESS) << message;
        EXPECT_EQ(gimp_layer_get_mask(fx.layer), mask);
        const Image layer_after =
            probe::read_buffer(fx.layer, probe::format_of(used, false, true, used.core_type), core.layout);
        EXPECT_TRUE(layer_after.data == core.data) << "layer differs from the core's";
        EXPECT_EQ(gimp_drawable_width(mask), plan->width);
        EXPECT_EQ(gimp_drawable_height(mask), plan->height);
        gint lx, ly, mx, my;
        gimp_drawable_offsets(fx.layer, &lx, &ly);
        gimp_drawable_offsets(mask, &mx, &my);
        EXPECT_EQ(lx, lx0 + plan->offx);
        EXPECT_EQ(ly, ly0 + plan->offy);
        EXPECT_EQ(mx, lx);
        EXPECT_EQ(my, ly);
        EXPECT_EQ(gimp_drawable_get_format(mask), mask_format);
        const Image mask_after = probe::read_buffer(mask, mask_format, ml);
        ASSERT_EQ(mask_after.width, mask_expected.width);
        EXPECT_TRUE(mask_after.data == mask_expected.data) << "mask differs from the core's run of the mask";
        gimp_image_delete(fx.image);
      }
    }
  }
}

// Layers of other kinds are mapped like any layer: a text layer (which
// becomes a normal layer), a floating selection (whose alpha the host keeps
// locked) and a layer whose alpha the user locked; the output replaces the
// alpha too, as a transform does, and the lock stays as it was.
TEST(Drawables, TextFloatingAndAlphaLockedLayersAreMapped) {
  // The fonts of a batch session load on the first refresh.
  gimp_fonts_refresh();
  for (const char* kind : {"text layer", "floating selection", "alpha-locked layer"}) {
    for (const probe::TransformCase& t : probe::kTransforms) {
      const std::string k = kind;
      SCOPED_TRACE(k + " " + t.name);
      const gint32 image = gimp_image_new(300, 200, GIMP_RGB);
      const gint32 base = add_pattern_layer(image, 0, 300, 200, 9);
      gint32 layer = base;
      if (k == "floating selection") {
        gimp_image_select_rectangle(image, GIMP_CHANNEL_OP_REPLACE, 40, 30, 200, 140);
        layer = gimp_selection_float(image, base, 5, 3);
        ASSERT_NE(layer, -1);
        ASSERT_TRUE(gimp_layer_is_floating_sel(layer));
      } else if (k == "text layer") {
        layer = gimp_text_layer_new(image, "Lentavo panorama", "Sans", 48.0, GIMP_UNIT_PIXEL);
        ASSERT_NE(layer, -1);
        gimp_image_insert_layer(image, layer, 0, 0);
        gimp_layer_set_offsets(layer, 12, 30);
      } else {
        gimp_layer_add_alpha(base);
        gimp_layer_set_lock_alpha(base, TRUE);
      }
      const gboolean locked = gimp_layer_get_lock_alpha(layer);
      gimp_image_clean_all(image);
      const probe::LayerState before = probe::layer_state(layer);
      const probe::LayerState base_before = probe::layer_state(base);
      const Box box = mask_bounds(layer);
      const auto plan = lentavo::plan_transform(t.vals, box, nullptr);
      ASSERT_TRUE(plan);
      Image core = before.pixels;
      ASSERT_EQ(lentavo::apply_in_place(core, t.vals, box), lentavo::Refusal::none);

      std::string message;
      ASSERT_EQ(probe::call_on(image, layer, t.vals, &message), GIMP_PDB_SUCCESS) << message;
      ASSERT_TRUE(gimp_item_is_valid(layer));
      const probe::LayerState after = probe::layer_state(layer);
      EXPECT_TRUE(probe::same_as_core(before, after, core));
      EXPECT_EQ(after.offx, before.offx + plan->offx);
      EXPECT_EQ(after.offy, before.offy + plan->offy);
      EXPECT_EQ(gimp_layer_get_lock_alpha(layer), locked);
      EXPECT_TRUE(gimp_image_is_dirty(image));
      if (layer != base) {
        EXPECT_TRUE(probe::same_layer(base_before, probe::layer_state(base)));
      }
      if (k == "floating selection") {
        EXPECT_TRUE(gimp_layer_is_floating_sel(layer));
      }
      if (k == "text layer") {
        EXPECT_FALSE(gimp_item_is_text_layer(layer));  // its pixels no longer render its text
      }
      gimp_image_delete(image);
    }
  }
}

// Black and green diagonal stripes on a palette of black, red, green and
// white: blending indices 0 and 2 would give red.  Every pixel keeps an
// index of the stripes, the alpha added or kept is blank or full.
TEST(Indexed, NoIndexAppearsThatWasNotThere) {
  const guchar palette[] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 255, 255};
  for (const bool alpha : {false, true}) {
    for (const probe::TransformCase& t : probe::kTransforms) {
      SCOPED_TRACE(std::string(alpha ? "INDEXEDA " : "INDEXED ") + t.name);
      const gint32 image = gimp_image_new(kW, kH, GIMP_INDEXED);
      gimp_image_set_colormap(image, palette, 4);
      const gint32 layer = gimp_layer_new(image, "stripes", kW, kH, alpha ? GIMP_INDEXEDA_IMAGE : GIMP_INDEXED_IMAGE,
                                          100.0, GIMP_NORMAL_MODE);
      gimp_image_insert_layer(image, layer, 0, 0);
      Image stripes = lentavo::make_image(kW, kH, alpha ? 2 : 1);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          stripes.pixel(x, y)[0] = ((x + y) / 3) % 2 == 0 ? 0 : 2;
          if (alpha) stripes.pixel(x, y)[1] = 255;
        }
      probe::write_pixels(layer, stripes);
      std::string message;
      ASSERT_EQ(probe::call_on(image, layer, t.vals, &message), GIMP_PDB_SUCCESS) << message;
      const Image out = probe::read_pixels(layer);
      ASSERT_EQ(out.bpp, 2);
      long count[256] = {}, partial = 0, opaque = 0;
      for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
          const std::uint8_t* px = out.pixel(x, y);
          if (px[1] != 0) ++count[px[0]];  // blank pixels show no index
          if (px[1] == 255) ++opaque;
          else if (px[1] != 0) ++partial;
        }
      std::printf("indices %-22s black %ld red %ld green %ld white %ld, partial alpha %ld\n",
                  (std::string(alpha ? "INDEXEDA " : "INDEXED ") + t.name).c_str(), count[0], count[1], count[2],
                  count[3], partial);
      EXPECT_EQ(count[1], 0);
      EXPECT_EQ(count[3], 0);
      EXPECT_EQ(count[0] + count[2], opaque + partial);
      EXPECT_GT(count[0], 1000);
      EXPECT_GT(count[2], 1000);
      EXPECT_EQ(partial, 0);
      gimp_image_delete(image);
    }
  }
}

// Opaque in, opaque out, in each 8-bit image type: every pixel whose taps
// are all opaque has full alpha, so a layer stays opaque wherever the
// mapped picture lies and blank only outside it.
TEST(OpaqueAlpha, OpaquePixelsStayOpaqueInEveryEightBitType) {
  for (const probe::LayerType& lt : probe::kLayerTypes) {
    for (const probe::TransformCase& t : probe::kTransforms) {
      SCOPED_TRACE(std::string(lt.name) + " " + t.name);
      probe::Fixture fx = probe::make_fixture(lt, kW, kH, 91);
      if (lentavo::has_alpha(lt.bpp)) {
        Image px = probe::read_pixels(fx.layer);
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x) px.pixel(x, y)[lt.bpp - 1] = 255;
        probe::write_pixels(fx.layer, px);
      }
      ASSERT_EQ(probe::call_lentavo(GIMP_RUN_NONINTERACTIVE, fx, t.vals).status, GIMP_PDB_SUCCESS);
      Image out = probe::read_pixels(fx.layer);
      out.layout = PixelLayout{out.bpp, true, false, SampleType::u8};
      EXPECT_TRUE(alpha_blank_or_full(out));
      gimp_image_delete(fx.image);
    }
  }
}

// The session's log so far (the host's messages in a batch session).
std::string session_log() {
  std::ifstream in(probe::work_dir() + "/gimp.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Threads the plug-in computes on: GIMP's preference.
int preferred_threads() {
  gchar* v = gimp_gimprc_query("num-processors");
  const int n = v != nullptr ? std::atoi(v) : 0;
  g_free(v);
  return n;
}

// The plug-in killed while it computes (its workers running, checked with
// the process stopped): the image is as it was, byte for byte, mask and
// selection included, clean (no undo step was pushed), its undo still
// enabled, and the host had no undo group to close.
TEST(StoppedRun, AComputationKilledInTheMiddleLeavesTheImageAsItWas) {
  if (preferred_threads() < 2) GTEST_SKIP() << "the computation is seen through its worker threads";
  for (const probe::TransformCase& t : probe::kTransforms) {
    SCOPED_TRACE(t.name);
    const gint32 image = gimp_image_new(3000, 2000, GIMP_RGB);
    const gint32 layer = add_pattern_layer(image, 0, 3000, 2000, 95, 7, 9);
    add_pattern_mask(layer, 96);
    gimp_image_select_ellipse(image, GIMP_CHANNEL_OP_REPLACE, 100, 80, 2700, 1800);
    gimp_image_clean_all(image);
    const ImageState before = image_state(image);
    const std::size_t log_before = session_log().size();

    probe::PluginWatch watch(true);
    std::string message;
    const GimpPDBStatusType status = probe::call_on(image, layer, t.vals, &message);
    watch.stop();
    ASSERT_TRUE(watch.killed()) << "the plug-in was not caught computing";
    EXPECT_NE(status, GIMP_PDB_SUCCESS);
    EXPECT_TRUE(image_state(image) == before);
    EXPECT_FALSE(gimp_image_is_dirty(image));
    EXPECT_FALSE(gimp_drawable_has_alpha(layer));
    EXPECT_TRUE(gimp_image_undo_is_enabled(image));
    const std::string log = session_log().substr(log_before);
    // The host's warnings do reach the log: a crash, or, for a kill while
    // the plug-in's reader was fetching tiles, the transfer it broke.
    EXPECT_TRUE(log.find("crashed") != std::string::npos ||
                log.find("returned no return values") != std::string::npos)
        << log;
    EXPECT_EQ(log.find("undo"), std::string::npos) << log;

    // The image and the host work on: the next run maps it.
    EXPECT_EQ(probe::call_on(image, layer, t.vals, &message), GIMP_PDB_SUCCESS) << message;
    EXPECT_TRUE(gimp_image_is_dirty(image));
    gimp_image_delete(image);
  }
}

}  // namespace
