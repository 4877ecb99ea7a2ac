// The perspective correction and the conical mapping on real layers.
#include <string>

#include "probe_support.hpp"

using lentavo::Box;
using lentavo::Image;
using lentavo::TransformVals;
using probe::Fixture;

namespace {

// Starts from the defaults, so fields not named here keep them. A perspective of 1 asks for the
// perspective correction, 0 for the conical mapping.
TransformVals settings(float viewangle, float inclination, int perspective) {
  TransformVals v = lentavo::kDefaultVals;
  v.viewangle = viewangle;
  v.inclination = inclination;
  v.perspective = perspective;
  return v;
}

// One plug-in call seen from both sides: the layer before and after it, and what the core made of
// the same pixels.
struct Outcome {
  probe::LayerState before, after;
  Image core;
  probe::CallResult call;
};

// Runs the core on a copy of the layer's pixels, then the plug-in on the layer itself. The state
// and the box are read first, because the call may change the layer's size. It checks only that
// both accept or both refuse; the caller checks which of the two it was, and the pixels.
Outcome run_on(Fixture fx, const TransformVals& v) {
  Outcome o;
  o.before = probe::layer_state(fx.layer);
  Box box{};
  gimp_drawable_mask_bounds(fx.layer, &box.x1, &box.y1, &box.x2, &box.y2);
  // A copy, since apply_in_place overwrites its image and before.pixels is still needed for the
  // comparisons.
  o.core = o.before.pixels;
  const lentavo::Refusal why = lentavo::apply_in_place(o.core, v, box);
  o.call = probe::call_lentavo(GIMP_RUN_NONINTERACTIVE, fx, v);
  o.after = probe::layer_state(fx.layer);
  EXPECT_EQ(why == lentavo::Refusal::none, o.call.status == GIMP_PDB_SUCCESS) << o.call.message;
  return o;
}

TEST(Perspective, SizesAndAlphaOfTheWorkedExample) {
  struct Case {
    float inclination;
    int width, height;
  } cases[] = {{0.0f, 400, 300}, {10.0f, 436, 306}, {-10.0f, 436, 306}, {46.0f, 790, 571}};
  // The sign of the inclination does not affect the size: 10 and -10 degrees both give 436 by 306.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inclination);
    Fixture fx = probe::make_fixture(probe::kLayerTypes[0], 400, 300, 12);
    const Outcome o = run_on(fx, settings(65.0f, c.inclination, 1));
    ASSERT_EQ(o.call.status, GIMP_PDB_SUCCESS) << o.call.message;
    EXPECT_EQ(o.after.pixels.width, c.width);
    EXPECT_EQ(o.after.pixels.height, c.height);
    // The RGB layer had three bytes a pixel; the fourth is the added alpha.
    EXPECT_EQ(o.after.pixels.bpp, 4);
    EXPECT_EQ(o.after.offx, 0);  // the top-left corner stays
    EXPECT_EQ(o.after.offy, 0);
    EXPECT_TRUE(probe::same_as_core(o.before, o.after, o.core));
    if (c.inclination == 10.0f) {
      // The last row is blank at both ends: transparent.
      EXPECT_EQ(o.after.pixels.pixel(0, 305)[3], 0);
      EXPECT_EQ(o.after.pixels.pixel(435, 305)[3], 0);
      EXPECT_EQ(o.after.pixels.pixel(218, 305)[3], 255);
    }
    gimp_image_delete(fx.image);
  }
}

TEST(Perspective, RefusedInclinationsChangeNothing) {
  // At this size and view angle 46 degrees is still accepted, as the test above shows, so 47 pins
  // the limit from the other side.
  for (float incl : {47.0f, 90.0f, -90.0f, 120.0f}) {
    SCOPED_TRACE(incl);
    Fixture fx = probe::make_fixture(probe::kLayerTypes[0], 400, 300, 12);
    const Outcome o = run_on(fx, settings(65.0f, incl, 1));
    EXPECT_EQ(o.call.status, GIMP_PDB_EXECUTION_ERROR);
    EXPECT_NE(o.call.message.find("inclination"), std::string::npos) << o.call.message;
    EXPECT_EQ(o.after.pixels.data, o.before.pixels.data);
    // Three bytes a pixel and a clean image show that the refusal came before an alpha channel was
    // added or the image marked as changed.
    EXPECT_EQ(o.after.pixels.bpp, 3);
    EXPECT_EQ(o.after.pixels.width, 400);
    EXPECT_FALSE(gimp_image_is_dirty(fx.image));
    gimp_image_delete(fx.image);
  }
}

// Plug-in bytes equal core bytes, in every image type, with and without a
// selection that is not the box itself.
void expect_matches_core_everywhere(const TransformVals& v) {
  for (const probe::LayerType& t : probe::kLayerTypes) {
    // 0 is no selection, 1 an ellipse, whose bounding box holds unselected pixels, and 2 a
    // rectangle starting one column from the left edge.
    for (int sel = 0; sel < 3; ++sel) {
      SCOPED_TRACE(std::string(t.name) + (sel == 0 ? "" : sel == 1 ? " ellipse" : " box at 1,0"));
      Fixture fx = probe::make_fixture(t, 150, 100, 23);
      if (sel == 1) gimp_image_select_ellipse(fx.image, GIMP_CHANNEL_OP_REPLACE, 20, 10, 100, 70);
      if (sel == 2) gimp_image_select_rectangle(fx.image, GIMP_CHANNEL_OP_REPLACE, 1, 0, 105, 100);
      // Read before the call and compared after it: the transform must leave the selection as it
      // was.
      const Image mask = probe::read_pixels(gimp_image_get_selection(fx.image));
      const Outcome o = run_on(fx, v);
      // A failure here leaves only this function, so the calling test goes on with its next
      // inclination.
      ASSERT_EQ(o.call.status, GIMP_PDB_SUCCESS) << o.call.message;
      EXPECT_TRUE(probe::same_as_core(o.before, o.after, o.core));
      EXPECT_EQ(probe::read_pixels(gimp_image_get_selection(fx.image)).data, mask.data);
      EXPECT_EQ(gimp_image_get_active_layer(fx.image), fx.layer);
      gimp_image_delete(fx.image);
    }
  }
}

TEST(Perspective, EveryImageTypeMatchesTheCore) {
  for (float incl : {0.0f, 10.0f, -25.0f}) {
    SCOPED_TRACE(incl);
    expect_matches_core_everywhere(settings(65.0f, incl, 1));
  }
}

// The cone's size does not follow the inclination in one direction: from 10 to 30 degrees the
// width grows from 380 to 431, and at 80 it is only 85, while the height rises to 314.
TEST(Cone, SizesAlphaAndTransparencyOfTheWorkedExample) {
  struct Case {
    float inclination;
    int width, height;
  } cases[] = {{10.0f, 380, 300}, {-10.0f, 380, 300}, {30.0f, 431, 303}, {80.0f, 85, 314}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inclination);
    Fixture fx = probe::make_fixture(probe::kLayerTypes[0], 400, 300, 14);
    const Outcome o = run_on(fx, settings(65.0f, c.inclination, 0));
    ASSERT_EQ(o.call.status, GIMP_PDB_SUCCESS) << o.call.message;
    EXPECT_EQ(o.after.pixels.width, c.width);
    EXPECT_EQ(o.after.pixels.height, c.height);
    EXPECT_EQ(o.after.pixels.bpp, 4);
    EXPECT_EQ(o.after.offx, 0);
    EXPECT_EQ(o.after.offy, 0);
    EXPECT_TRUE(probe::same_as_core(o.before, o.after, o.core));
    if (c.inclination == 10.0f) {
      // The first element names the pair type for the whole list. The corners of the 380 by 300
      // result are transparent and its middle is opaque.
      for (auto [x, y] : {std::pair{0, 0}, {379, 0}, {0, 299}, {379, 299}})
        EXPECT_EQ(o.after.pixels.pixel(x, y)[3], 0) << x << "," << y;
      EXPECT_EQ(o.after.pixels.pixel(190, 150)[3], 255);
    }
    gimp_image_delete(fx.image);
  }
}

// With a 200 by 200 selection at 100,50 the layer ends up 204 by 200, the size of the transformed
// box and not of the 400 by 300 layer.
TEST(Cone, BoxAwayFromTheTopLeftCornerIsReadInFull) {
  Fixture fx = probe::make_fixture(probe::kLayerTypes[1], 400, 300, 15);
  gimp_image_select_rectangle(fx.image, GIMP_CHANNEL_OP_REPLACE, 100, 50, 200, 200);
  const Outcome o = run_on(fx, settings(65.0f, 10.0f, 0));
  ASSERT_EQ(o.call.status, GIMP_PDB_SUCCESS) << o.call.message;
  EXPECT_EQ(o.after.pixels.width, 204);
  EXPECT_EQ(o.after.pixels.height, 200);
  EXPECT_TRUE(probe::same_as_core(o.before, o.after, o.core));
  gimp_image_delete(fx.image);
}

TEST(Cone, RefusedSettingsChangeNothing) {
  for (float incl : {90.0f, -90.0f}) {
    SCOPED_TRACE(incl);
    // This layer type has one byte a pixel, and must still have one after the refusal.
    Fixture fx = probe::make_fixture(probe::kLayerTypes[2], 400, 300, 16);
    const Outcome o = run_on(fx, settings(65.0f, incl, 0));
    EXPECT_EQ(o.call.status, GIMP_PDB_EXECUTION_ERROR);
    EXPECT_NE(o.call.message.find("inclination"), std::string::npos) << o.call.message;
    EXPECT_EQ(o.after.pixels.data, o.before.pixels.data);
    EXPECT_EQ(o.after.pixels.bpp, 1);
    EXPECT_FALSE(gimp_image_is_dirty(fx.image));
    gimp_image_delete(fx.image);
  }
}

TEST(Cone, EveryImageTypeMatchesTheCore) {
  // Covers both signs and a steep angle, each with every layer type and selection.
  for (float incl : {10.0f, -30.0f, 60.0f}) {
    SCOPED_TRACE(incl);
    expect_matches_core_everywhere(settings(65.0f, incl, 0));
  }
}

}  // namespace
