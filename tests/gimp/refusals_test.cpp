// Settings the plug-in cannot map, called as a careless or hostile script
// would: each is refused before any change, with the message that says
// what was refused and what is valid, and the image, its layer, its
// selection and its dirty flag stay as they were.  The neighbours that map
// are in the same table.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "lentavo/image.hpp"
#include "lentavo/refusal.hpp"
#include "lentavo/transform.hpp"
#include "probe_support.hpp"

using lentavo::Box;
using lentavo::Image;
using lentavo::TransformVals;
using probe::Fixture;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Scene {
  offset_layer,     // a 300 x 200 layer at 150,100 in a 600 x 400 image
  selection_right,  // ... with a rectangle selected right of it
  selection_below,
  selection_left,
  wide_thin,  // a 524288 x 2 layer, the whole image
};

Fixture make_scene(Scene s) {
  if (s == Scene::wide_thin) return probe::make_fixture(probe::kLayerTypes[0], 524288, 2, 71);
  Fixture fx;
  fx.image = gimp_image_new(600, 400, GIMP_RGB);
  fx.layer = gimp_layer_new(fx.image, "photo", 300, 200, GIMP_RGB_IMAGE, 100.0, GIMP_NORMAL_MODE);
  gimp_image_insert_layer(fx.image, fx.layer, 0, 0);
  gimp_layer_set_offsets(fx.layer, 150, 100);
  probe::write_pixels(fx.layer, lentavo::make_fixture(300, 200, 3, 73));
  struct Rect {
    Scene scene;
    int x, y, w, h;
  } rects[] = {{Scene::selection_right, 470, 120, 100, 80},
               {Scene::selection_below, 200, 320, 100, 60},
               {Scene::selection_left, 10, 120, 100, 80}};
  for (const Rect& r : rects)
    if (r.scene == s) gimp_image_select_rectangle(fx.image, GIMP_CHANNEL_OP_REPLACE, r.x, r.y, r.w, r.h);
  gimp_image_clean_all(fx.image);
  return fx;
}

// The procedure with parameters given as doubles, as a script passes them:
// beyond the float range they arrive as infinities.
probe::CallResult call_with(gint32 mode, const Fixture& fx, double viewangle, double inclination,
                            gint32 perspective) {
  GimpParam p[10];
  probe::set_target(p, mode, fx.image, fx.layer);
  const double floats[4] = {viewangle, 18.0, 35.0, inclination};
  for (int i = 0; i < 4; ++i) {
    p[3 + i].type = GIMP_PDB_FLOAT;
    p[3 + i].data.d_float = floats[i];
  }
  const gint32 ints[3] = {perspective, 0, 1};
  for (int i = 0; i < 3; ++i) {
    p[7 + i].type = GIMP_PDB_INT32;
    p[7 + i].data.d_int32 = ints[i];
  }
  gint nret = 0;
  GimpParam* ret = gimp_run_procedure2(lentavo::kProcedureName, &nret, 10, p);
  probe::CallResult r{GIMP_PDB_EXECUTION_ERROR, ""};
  if (nret > 0) r.status = ret[0].data.d_status;
  if (nret > 1 && ret[1].type == GIMP_PDB_STRING && ret[1].data.d_string != nullptr) r.message = ret[1].data.d_string;
  gimp_destroy_params(ret, nret);
  return r;
}

struct Scenery {
  probe::LayerState layer;
  Image mask;
  gint width, height, layers;
  gint32 active;
};

Scenery scenery(const Fixture& fx) {
  Scenery s{probe::layer_state(fx.layer), probe::read_pixels(gimp_image_get_selection(fx.image)),
            gimp_image_width(fx.image), gimp_image_height(fx.image), 0, gimp_image_get_active_layer(fx.image)};
  g_free(gimp_image_get_layers(fx.image, &s.layers));
  return s;
}

void expect_unchanged(const Scenery& was, const Fixture& fx) {
  const Scenery now = scenery(fx);
  EXPECT_TRUE(probe::same_layer(was.layer, now.layer));
  EXPECT_EQ(now.mask.data, was.mask.data) << "the selection changed";
  EXPECT_EQ(now.width, was.width);
  EXPECT_EQ(now.height, was.height);
  EXPECT_EQ(now.layers, was.layers);
  EXPECT_EQ(now.active, was.active);
  EXPECT_FALSE(gimp_image_is_dirty(fx.image));
}

TEST(Refusals, EachSettingTheHostCannotMapIsRefusedBeforeAnyChange) {
  const float above_min = std::nextafter(0.0001f, 1.0f), below_max = std::nextafter(179.99f, 0.0f);
  const char* const kNoOverlap = "The selection does not overlap the layer.";
  struct Case {
    const char* what;
    Scene scene;
    gint32 mode;
    double viewangle, inclination;
    gint32 perspective;
    bool nan_blob;  // a stored record whose inclination is NaN, with this perspective flag
    GimpPDBStatusType want;
    const char* message;  // nullptr: the core's message for these settings on this machine
  } cases[] = {
      {"selection right of the layer", Scene::selection_right, GIMP_RUN_NONINTERACTIVE, 65, 0, 0, false,
       GIMP_PDB_EXECUTION_ERROR, kNoOverlap},
      {"selection below the layer, cone", Scene::selection_below, GIMP_RUN_NONINTERACTIVE, 65, 10, 0, false,
       GIMP_PDB_EXECUTION_ERROR, kNoOverlap},
      {"selection right of the layer, perspective", Scene::selection_right, GIMP_RUN_NONINTERACTIVE, 65, 10, 1,
       false, GIMP_PDB_EXECUTION_ERROR, kNoOverlap},
      {"selection left of the layer", Scene::selection_left, GIMP_RUN_NONINTERACTIVE, 65, 0, 0, false,
       GIMP_PDB_EXECUTION_ERROR, kNoOverlap},
      {"run mode 5", Scene::offset_layer, 5, 500, 0, 0, false, GIMP_PDB_CALLING_ERROR, ""},
      {"run mode -1", Scene::offset_layer, -1, 500, 0, 0, false, GIMP_PDB_CALLING_ERROR, ""},
      {"cone at 90", Scene::offset_layer, GIMP_RUN_NONINTERACTIVE, 65, 90, 0, false, GIMP_PDB_EXECUTION_ERROR,
       "The inclination must be greater than -90 and less than 90 degrees (got 90)"},
      {"cone at 180", Scene::offset_layer, GIMP_RUN_NONINTERACTIVE, 65, 180, 0, false, GIMP_PDB_EXECUTION_ERROR,
       "The inclination must be greater than -90 and less than 90 degrees (got 180)"},
      {"cone at 1e300", Scene::offset_layer, GIMP_RUN_NONINTERACTIVE, 65, 1e300, 0, false,
       GIMP_PDB_EXECUTION_ERROR, "The inclination must be greater than -90 and less than 90 degrees (got 1e+300)"},
      {"cylinder with NaN from a blob", Scene::offset_layer, GIMP_RUN_WITH_LAST_VALS, 65, 0, 0, true,
       GIMP_PDB_EXECUTION_ERROR, "The inclination must be greater than -90 and less than 90 degrees (got NaN)"},
      {"perspective at 90", Scene::offset_layer, GIMP_RUN_NONINTERACTIVE, 65, 90, 1, false,
       GIMP_PDB_EXECUTION_ERROR, "The inclination must be greater than -90 and less than 90 degrees (got 90)"},
      {"perspective at -180", Scene::offset_layer, GIMP_RUN_NONINTERACTIVE, 65, -180, 1, false,
       GIMP_PDB_EXECUTION_ERROR, "The inclination must be greater than -90 and less than 90 degrees (got -180)"},
      {"perspective at 1e300", Scene::offset_layer, GIMP_RUN_NONINTERACTIVE, 65, 1e300, 1, false,
       GIMP_PDB_EXECUTION_ERROR, "The inclination must be greater than -90 and less than 90 degrees (got 1e+300)"},
      {"perspective with NaN from a blob", Scene::offset_layer, GIMP_RUN_WITH_LAST_VALS, 65, 0, 1, true,
       GIMP_PDB_EXECUTION_ERROR, "The inclination must be greater than -90 and less than 90 degrees (got NaN)"},
      {"perspective beyond its limit", Scene::offset_layer, GIMP_RUN_NONINTERACTIVE, 65, 60, 1, false,
       GIMP_PDB_EXECUTION_ERROR,
       "At a view angle of 65 degrees the perspective correction can straighten inclinations up to 49.6 degrees "
       "(got 60)"},
      {"cone at 89.99", Scene::offset_layer, GIMP_RUN_NONINTERACTIVE, 65, 89.99, 0, false,
       GIMP_PDB_EXECUTION_ERROR, "At an inclination of 89.99 degrees the cone would be narrower than one pixel."},
      {"a 524288 x 2 layer as a cone at 30", Scene::wide_thin, GIMP_RUN_NONINTERACTIVE, 65, 30, 0, false,
       GIMP_PDB_EXECUTION_ERROR, nullptr},
      {"view angle 0.0001", Scene::offset_layer, GIMP_RUN_NONINTERACTIVE, 0.0001, 0, 0, false,
       GIMP_PDB_EXECUTION_ERROR, "The view angle must be greater than 0.0001 and less than 179.99 degrees (got 0.0001)"},
      {"the float above 0.0001", Scene::offset_layer, GIMP_RUN_NONINTERACTIVE, above_min, 0, 0, false,
       GIMP_PDB_SUCCESS, ""},
      {"view angle 179.99, cone", Scene::offset_layer, GIMP_RUN_NONINTERACTIVE, 179.99, 10, 0, false,
       GIMP_PDB_EXECUTION_ERROR, "The view angle must be greater than 0.0001 and less than 179.99 degrees (got 179.99)"},
      {"the float below 179.99", Scene::offset_layer, GIMP_RUN_NONINTERACTIVE, below_max, 0, 0, false,
       GIMP_PDB_SUCCESS, ""},
      {"view angle 1e39", Scene::offset_layer, GIMP_RUN_NONINTERACTIVE, 1e39, 0, 0, false, GIMP_PDB_EXECUTION_ERROR,
       "The view angle must be greater than 0.0001 and less than 179.99 degrees (got 1e+39)"},
      {"a cone at view angle 179.98", Scene::offset_layer, GIMP_RUN_NONINTERACTIVE, 179.98, 10, 0, false,
       GIMP_PDB_EXECUTION_ERROR, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx = make_scene(c.scene);
    Box box{};
    gimp_drawable_mask_bounds(fx.layer, &box.x1, &box.y1, &box.x2, &box.y2);
    TransformVals used = lentavo::kDefaultVals;
    used.viewangle = static_cast<float>(c.viewangle);
    used.inclination = static_cast<float>(c.inclination);
    used.perspective = c.perspective;
    if (c.nan_blob) {
      used.inclination = static_cast<float>(kNaN);
      probe::store_blob(lentavo::kSettingsKey, &used, sizeof used);
    }
    std::string message = c.message != nullptr ? c.message : "";
    if (c.message == nullptr) {
      // Refused by the core's plan here too, or the call would try to make it.
      const lentavo::RefusalRecord r = lentavo::check_settings(used, box);
      message = lentavo::refusal_message(r);
      if (c.scene == Scene::wide_thin) {
        ASSERT_EQ(r.why, lentavo::Refusal::output_memory);
        EXPECT_EQ(message.rfind("The result would be 452028 × 34653 pixels, more than this computer can hold", 0),
                  0u)
            << message;
      } else {
        // The view angle's limit depends on the layer's size: named, not the inclination.
        EXPECT_EQ(message.rfind("The view angle is too wide for a cone: at an inclination of 10 degrees it must be "
                                "at most ",
                                0),
                  0u)
            << message;
      }
    }
    const Scenery before = scenery(fx);
    const probe::CallResult r = call_with(c.mode, fx, c.viewangle, c.inclination, c.perspective);
    EXPECT_EQ(r.status, c.want) << r.message;
    EXPECT_EQ(r.message, message);
    if (c.want == GIMP_PDB_SUCCESS) {
      Image core = before.layer.pixels;
      ASSERT_EQ(lentavo::apply_in_place(core, used, box), lentavo::Refusal::none);
      EXPECT_TRUE(probe::same_as_core(before.layer, probe::layer_state(fx.layer), core));
    } else {
      expect_unchanged(before, fx);
    }
    gimp_image_delete(fx.image);
  }
}

// A 1000 x 800 selection far from the corner of a 60000 x 30000 layer: the
// run holds the box and the result, not the layer's size, and maps it.
TEST(Refusals, ASmallSelectionOfAHugeLayerIsMappedForWhatItHolds) {
  const int x0 = 59000, y0 = 29200, w = 1000, h = 800;
  Fixture fx;
  fx.image = gimp_image_new(60000, 30000, GIMP_RGB);
  // With alpha already, so that no pixel outside the box is ever written.
  fx.layer = gimp_layer_new(fx.image, "photo", 60000, 30000, GIMP_RGBA_IMAGE, 100.0, GIMP_NORMAL_MODE);
  gimp_image_insert_layer(fx.image, fx.layer, 0, 0);
  const Image box_pixels = lentavo::make_fixture(w, h, 4, 77);
  GimpDrawable* d = gimp_drawable_get(fx.layer);
  GimpPixelRgn rgn;
  gimp_pixel_rgn_init(&rgn, d, x0, y0, w, h, TRUE, FALSE);
  gimp_pixel_rgn_set_rect(&rgn, const_cast<guchar*>(box_pixels.data.data()), x0, y0, w, h);
  gimp_drawable_flush(d);
  gimp_drawable_detach(d);
  gimp_image_select_rectangle(fx.image, GIMP_CHANNEL_OP_REPLACE, x0, y0, w, h);
  TransformVals v = lentavo::kDefaultVals;
  v.viewangle = 65.0f;
  v.inclination = 10.0f;
  const Box box{x0, y0, x0 + w, y0 + h};
  ASSERT_EQ(lentavo::check_settings(v, box).why, lentavo::Refusal::none);
  const probe::CallResult r = probe::call_lentavo(GIMP_RUN_NONINTERACTIVE, fx, v);
  ASSERT_EQ(r.status, GIMP_PDB_SUCCESS) << r.message;
  // The core's output from the box alone, where the plan puts it.
  const std::optional<lentavo::TransformPlan> plan = lentavo::plan_transform(v, box, nullptr);
  ASSERT_TRUE(plan.has_value());
  Image want = lentavo::make_image(plan->width, plan->height, box_pixels.layout);
  lentavo::run_transform(*plan, box_pixels.layout,
                         lentavo::window_io(box_pixels, x0, y0, want, plan->offx, plan->offy), 1);
  EXPECT_EQ(gimp_drawable_width(fx.layer), plan->width);
  EXPECT_EQ(gimp_drawable_height(fx.layer), plan->height);
  gint offx = 0, offy = 0;
  gimp_drawable_offsets(fx.layer, &offx, &offy);
  EXPECT_EQ(offx, plan->offx);
  EXPECT_EQ(offy, plan->offy);
  EXPECT_TRUE(probe::read_pixels(fx.layer).data == want.data);
  gimp_image_delete(fx.image);
}

// A run holds the source rows its bands of output rows read.  A layer
// turned a quarter (rolled 90 degrees onto the sphere) reads every source
// row for each band: a 16-bit RGB 40000 x 25000 layer, whose box with
// alpha is more than a quarter of the memory of any machine this runs on,
// is refused before a pixel is read, with the run's need and the bound.
TEST(Refusals, ALayerWhoseRunIsBeyondTheMemoryBoundIsRefusedWithIt) {
  const int w = 40000, h = 25000;
  const std::uint64_t need = std::uint64_t{w} * h * 8;  // the box with alpha
  if (lentavo::memory_bound() >= need) GTEST_SKIP() << "a machine that could hold it";
  if (lentavo::memory_bound() < std::uint64_t{w} * h * lentavo::kAssumedBpp)
    GTEST_SKIP() << "a machine on which the output alone is refused";
  Fixture fx;
  fx.image = gimp_image_new_with_precision(w, h, GIMP_RGB, GIMP_PRECISION_U16_GAMMA);
  fx.layer = gimp_layer_new(fx.image, "photo", w, h, GIMP_RGB_IMAGE, 100.0, GIMP_NORMAL_MODE);
  gimp_image_insert_layer(fx.image, fx.layer, 0, 0);
  gimp_image_clean_all(fx.image);
  const probe::CallResult r = probe::call_project(fx, "sphere", 65.0, 0.0, 90.0);
  EXPECT_EQ(r.status, GIMP_PDB_EXECUTION_ERROR);
  EXPECT_EQ(r.message.rfind("The result would be ", 0), 0u) << r.message;
  EXPECT_NE(r.message.find("more than this computer can hold: mapping it needs "), std::string::npos) << r.message;
  EXPECT_NE(r.message.find(" GB at 8 bytes a pixel, and a run may take at most "), std::string::npos) << r.message;
  EXPECT_EQ(gimp_drawable_width(fx.layer), w);
  EXPECT_FALSE(gimp_drawable_has_alpha(fx.layer));
  EXPECT_FALSE(gimp_image_is_dirty(fx.image));
  gimp_image_delete(fx.image);
}

}  // namespace
