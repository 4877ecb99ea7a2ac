// The lens's correction in a real GIMP session: a photo whose EXIF names a
// lens lensfun knows maps as the core maps it through that lens, by every
// way into the precise rendering; turned off, without a profile, on a layer
// that is not the photo's frame, and in the classic rendering, as a
// pinhole's.
#include <optional>
#include <string>

#include "lentavo/lens.hpp"
#include "lentavo/transform.hpp"
#include "probe_support.hpp"

namespace {

constexpr int kWidth = 300, kHeight = 200;
constexpr const char* kLensName = "gimp_lentavo_project_lens";

struct Camera {
  const char* make;
  const char* model;
  const char* lens;  // LensModel; empty: none written
  const char* focal;  // FocalLength as EXIF's rational
  double focal_mm;
};

// An APS-C zoom at its wide end, named by LensModel; a compact whose fixed
// lens lensfun finds by the camera alone; a lens the database lacks.
constexpr Camera kZoom{"Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", "18/1", 18.0};
constexpr Camera kCompact{"Canon", "Canon PowerShot G12", "", "61/10", 6.1};
constexpr Camera kUnknown{"Canon", "Canon EOS 400D DIGITAL", "No Such Lens 13mm f/9", "13/1", 13.0};

// The pattern on a kWidth x kHeight RGB layer (or a smaller one at an
// offset) of an image of kWidth x kHeight whose metadata carries the tags.
probe::Fixture photo(const Camera& cam, int layer_width = kWidth, int layer_height = kHeight) {
  probe::Fixture fx;
  fx.image = gimp_image_new(kWidth, kHeight, GIMP_RGB);
  fx.layer = gimp_layer_new(fx.image, "photo", layer_width, layer_height, GIMP_RGB_IMAGE, 100.0, GIMP_NORMAL_MODE);
  gimp_image_insert_layer(fx.image, fx.layer, 0, 0);
  if (layer_width != kWidth) gimp_layer_set_offsets(fx.layer, 20, 10);
  probe::write_pixels(fx.layer, lentavo::make_fixture(layer_width, layer_height, 3, 21));
  probe::set_camera_tags(fx.image, cam.make, cam.model, cam.lens, cam.focal);
  return fx;
}

// The lens as the core finds it from the same tags, independently of the
// plug-in's reading of the image's metadata.
std::optional<lentavo::LensDistortion> core_lens(const Camera& cam) {
  lentavo::ExifTags t;
  t.make = cam.make;
  t.model = cam.model;
  t.lens_model = cam.lens;
  t.focal_length = cam.focal_mm;
  t.width = kWidth;
  t.height = kHeight;
  const std::optional<lentavo::PhotoLens> l = lentavo::photo_lens(t, std::nullopt);
  if (!l) return std::nullopt;
  return l->distortion;
}

enum class Way { project, project_lens_on, project_lens_off, precise, classic, repeat_on, repeat_off };

TEST(Lens, PhotosMapAsTheCoreMapsThemThroughTheirLens) {
  struct Case {
    const char* name;
    const Camera& cam;
    Way way;
    double incl;
    bool lensed;        // the core's plan carries the lens
    bool whole = true;  // the layer is the image's whole frame
    bool selection = false;
  } cases[] = {
      {"gimp_lentavo_project on a zoom", kZoom, Way::project, 0.0, true},
      {"gimp_lentavo_project on a compact's fixed lens", kCompact, Way::project, 12.0, true},
      {"gimp_lentavo_project_lens, on", kZoom, Way::project_lens_on, 12.0, true},
      {"gimp_lentavo_project_lens, off", kZoom, Way::project_lens_off, 12.0, false},
      {"gimp_lentavo_precise", kZoom, Way::precise, 0.0, true},
      {"gimp_lentavo, classic", kZoom, Way::classic, 0.0, false},
      {"Repeat, the dialog's box on", kZoom, Way::repeat_on, 0.0, true},
      {"Repeat, the dialog's box off", kZoom, Way::repeat_off, 0.0, false},
      {"a lens lensfun lacks", kUnknown, Way::project, 0.0, false},
      {"a layer that is not the photo's frame", kZoom, Way::project, 0.0, false, false},
      // The lens's centre stays the photo's, off the box's.
      {"a selection off the centre", kZoom, Way::project, 12.0, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const probe::Fixture fx = c.whole ? photo(c.cam) : photo(c.cam, 200, 150);
    if (c.selection) gimp_image_select_rectangle(fx.image, GIMP_CHANNEL_OP_REPLACE, 20, 30, 200, 150);
    lentavo::Box box{};
    gimp_drawable_mask_bounds(fx.layer, &box.x1, &box.y1, &box.x2, &box.y2);
    const probe::LayerState before = probe::layer_state(fx.layer);
    lentavo::TransformVals v = lentavo::kDefaultVals;
    v.inclination = static_cast<float>(c.incl);
    const lentavo::Rendering rendering = c.way == Way::classic ? lentavo::Rendering::classic
                                                               : lentavo::Rendering::precise;
    const lentavo::Transform t = c.incl != 0.0 ? lentavo::Transform::cone : lentavo::Transform::cylinder;
    std::optional<lentavo::TransformPlan> plan =
        lentavo::plan_transform(t, v, box, nullptr, rendering);
    ASSERT_TRUE(plan);
    lentavo::Image pinhole = before.pixels;
    lentavo::carry_out(pinhole, *plan, 2);
    lentavo::Image expected = pinhole;
    if (c.lensed) {
      const std::optional<lentavo::LensDistortion> lens = core_lens(c.cam);
      ASSERT_TRUE(lens);
      plan->lens = lens;
      expected = before.pixels;
      lentavo::carry_out(expected, *plan, 2);
      // Else the case would pass without the lens.
      ASSERT_NE(expected.data, pinhole.data);
    }

    const char* projection = c.incl != 0.0 ? "cone" : "cylinder";
    probe::CallResult r{GIMP_PDB_EXECUTION_ERROR, ""};
    switch (c.way) {
      case Way::project: r = probe::call_project(fx, projection, 65.0, c.incl, 0.0); break;
      case Way::project_lens_on: r = probe::call_project(fx, projection, 65.0, c.incl, 0.0, 8, kLensName, 1); break;
      case Way::project_lens_off: r = probe::call_project(fx, projection, 65.0, c.incl, 0.0, 8, kLensName, 0); break;
      case Way::precise: r = probe::call(lentavo::kPreciseProcedureName, 10, GIMP_RUN_NONINTERACTIVE, fx, v); break;
      case Way::classic: r = probe::call_lentavo(GIMP_RUN_NONINTERACTIVE, fx, v); break;
      case Way::repeat_on:
      case Way::repeat_off: {
        const lentavo::RenderingVals precise{1};
        const lentavo::LensVals lens{c.way == Way::repeat_on ? 1 : 0};
        probe::store_blob(lentavo::kSettingsKey, &v, sizeof v);
        probe::store_blob(lentavo::kRenderingSettingsKey, &precise, sizeof precise);
        probe::store_blob(lentavo::kProjectionSettingsKey, &lentavo::kDefaultProjectionVals,
                          sizeof lentavo::kDefaultProjectionVals);
        probe::store_blob(lentavo::kLensSettingsKey, &lens, sizeof lens);
        r = probe::call_lentavo(GIMP_RUN_WITH_LAST_VALS, fx, v);
        // Repeat stores nothing: the record stays as the dialog left it.
        EXPECT_EQ(probe::stored_blob(lentavo::kLensSettingsKey),
                  (std::vector<guchar>{static_cast<guchar>(lens.correct), 0, 0, 0}));
        probe::store_blob(lentavo::kLensSettingsKey, &lentavo::kDefaultLensVals, sizeof lentavo::kDefaultLensVals);
        break;
      }
    }
    ASSERT_EQ(r.status, GIMP_PDB_SUCCESS) << r.message;
    const probe::LayerState after = probe::layer_state(fx.layer);
    EXPECT_TRUE(probe::same_as_core(before, after, expected));
    EXPECT_EQ(after.offx - before.offx, plan->offx);
    EXPECT_EQ(after.offy - before.offy, plan->offy);
    gimp_image_delete(fx.image);
  }
}

// The procedure with the lens's parameter refuses the other one's count,
// and the seven-parameter one the eighth, before any change.
TEST(Lens, EachProcedureTakesItsOwnParameterCount) {
  const probe::Fixture fx = photo(kZoom);
  const probe::LayerState before = probe::layer_state(fx.layer);
  EXPECT_EQ(probe::call_project(fx, "cylinder", 65.0, 0.0, 0.0, 7, kLensName).status, GIMP_PDB_CALLING_ERROR);
  EXPECT_EQ(probe::call_project(fx, "cylinder", 65.0, 0.0, 0.0, 8).status, GIMP_PDB_CALLING_ERROR);
  EXPECT_TRUE(probe::same_layer(before, probe::layer_state(fx.layer)));
  gimp_image_delete(fx.image);
}

}  // namespace
