// The inclination procedure in a real GIMP session: the estimate of a
// rendered scene read through GEGL in every precision and colour model the
// host converts, the image left as it was, and the answers without an
// estimate.
#include <gexiv2/gexiv2.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "lentavo/estimate.hpp"
#include "lentavo/exif.hpp"
#include "lentavo/lens.hpp"

#include "probe_support.hpp"
#include "scene.hpp"
#include "test_lens.hpp"

namespace {

constexpr const char* kName = "gimp_lentavo_estimate_inclination";

struct Estimate {
  GimpPDBStatusType status = GIMP_PDB_EXECUTION_ERROR;
  bool found = false;
  double inclination = 0.0, uncertainty = 0.0, roll = 0.0;
  int lines = 0;
  std::string message;
};

Estimate call_estimate(gint32 image, gint32 drawable, double viewangle, int nparams = 4) {
  GimpParam p[4];
  probe::set_target(p, GIMP_RUN_NONINTERACTIVE, image, drawable);
  p[3].type = GIMP_PDB_FLOAT;
  p[3].data.d_float = viewangle;
  gint nret = 0;
  GimpParam* ret = gimp_run_procedure2(kName, &nret, nparams, p);
  Estimate e;
  if (nret > 0) e.status = ret[0].data.d_status;
  if (nret == 7) {
    e.found = ret[1].data.d_int32 != 0;
    e.inclination = ret[2].data.d_float;
    e.uncertainty = ret[3].data.d_float;
    e.roll = ret[4].data.d_float;
    e.lines = ret[5].data.d_int32;
    if (ret[6].data.d_string != nullptr) e.message = ret[6].data.d_string;
  } else if (nret == 2 && ret[1].type == GIMP_PDB_STRING && ret[1].data.d_string != nullptr) {
    e.message = ret[1].data.d_string;
  }
  gimp_destroy_params(ret, nret);
  return e;
}

// An RGB image holding a rendered scene.
probe::Fixture scene_image(const lentavo::scene::Camera& cam, const lentavo::scene::Content& content = {}) {
  probe::Fixture fx;
  fx.image = gimp_image_new(cam.width, cam.height, GIMP_RGB);
  fx.layer = gimp_layer_new(fx.image, "photo", cam.width, cam.height, GIMP_RGB_IMAGE, 100.0, GIMP_NORMAL_MODE);
  gimp_image_insert_layer(fx.image, fx.layer, 0, 0);
  probe::write_pixels(fx.layer, lentavo::scene::render_image(cam, content));
  gimp_image_clean_all(fx.image);
  return fx;
}

lentavo::scene::Camera camera() {
  lentavo::scene::Camera cam;
  cam.width = 960;
  cam.height = 640;
  cam.viewangle = 70.0;
  cam.inclination = 12.0;
  cam.roll = 0.6;
  cam.supersample = 2;
  return cam;
}

}  // namespace

TEST(EstimateProcedure, RegisteredWithoutAMenuEntry) {
  gchar *blurb, *help, *author, *copyright, *date;
  GimpPDBProcType type;
  gint nparams = 0, nreturn = 0;
  GimpParamDef *params, *rets;
  ASSERT_TRUE(gimp_procedural_db_proc_info(kName, &blurb, &help, &author, &copyright, &date, &type, &nparams,
                                           &nreturn, &params, &rets));
  EXPECT_EQ(type, GIMP_PLUGIN);
  ASSERT_EQ(nparams, 4);
  EXPECT_EQ(params[3].type, GIMP_PDB_FLOAT);
  ASSERT_EQ(nreturn, 6);
  const GimpPDBArgType types[] = {GIMP_PDB_INT32, GIMP_PDB_FLOAT, GIMP_PDB_FLOAT,
                                  GIMP_PDB_FLOAT, GIMP_PDB_INT32, GIMP_PDB_STRING};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rets[i].type, types[i]) << i;
  // The plug-in's one menu entry stays the mapping's.
  gint nret = 0;
  GimpParam* ret = gimp_run_procedure("gimp-plugins-query", &nret, GIMP_PDB_STRING, "", GIMP_PDB_END);
  ASSERT_GE(nret, 13);
  int entries = 0;
  for (int i = 0; i < ret[1].data.d_int32; ++i)
    if (std::string(ret[12].data.d_stringarray[i]) == "gimp-lentavo") ++entries;
  EXPECT_EQ(entries, 1);
  gimp_destroy_params(ret, nret);
}

// The same photo as 8-bit RGB, 16-bit, gray and indexed: GEGL hands the
// estimate the same picture, and the image stays clean and unchanged.
TEST(EstimateProcedure, RenderedSceneInEveryModel) {
  const lentavo::scene::Camera cam = camera();
  const probe::Fixture fx = scene_image(cam);
  const lentavo::Image before = probe::read_pixels(fx.layer);
  for (int step = 0; step < 4; ++step) {
    if (step == 1) gimp_image_convert_precision(fx.image, GIMP_PRECISION_U16_GAMMA);
    if (step == 2) gimp_image_convert_grayscale(fx.image);
    if (step == 3) {
      gimp_image_convert_precision(fx.image, GIMP_PRECISION_U8_GAMMA);
      gimp_image_convert_indexed(fx.image, GIMP_CONVERT_DITHER_NONE, GIMP_CONVERT_PALETTE_GENERATE, 256, FALSE, FALSE, "");
    }
    gimp_image_clean_all(fx.image);
    const gint32 layer = gimp_image_get_active_drawable(fx.image);
    const Estimate e = call_estimate(fx.image, layer, cam.viewangle);
    std::printf("step %d: found %d inclination %.4f uncertainty %.4f roll %.4f lines %d: %s\n", step, e.found,
                e.inclination, e.uncertainty, e.roll, e.lines, e.message.c_str());
    ASSERT_EQ(e.status, GIMP_PDB_SUCCESS) << step << ": " << e.message;
    ASSERT_TRUE(e.found) << step << ": " << e.message;
    EXPECT_NEAR(e.inclination, cam.inclination, 0.1) << step;
    EXPECT_NEAR(e.roll, cam.roll, 0.05) << step;
    EXPECT_GT(e.uncertainty, 0.0) << step;
    EXPECT_GE(e.lines, 4) << step;
    // Of the procedures a script calls next, only one takes the roll.
    char advice[256];
    std::snprintf(advice, sizeof advice,
                  "Roll %.2f°: gimp-lentavo-project, passed the roll, levels the photo in the same resampling; "
                  "gimp-lentavo and gimp-lentavo-precise do not rotate, so for them first rotate the photo %.2f° %s.",
                  e.roll, std::fabs(e.roll), e.roll > 0 ? "clockwise" : "counter-clockwise");
    EXPECT_EQ(e.message, advice);
    EXPECT_FALSE(gimp_image_is_dirty(fx.image)) << step;
    if (step == 0) {
      const lentavo::Image after = probe::read_pixels(layer);
      EXPECT_EQ(after.data, before.data);
    }
  }
  gimp_image_delete(fx.image);
}

TEST(EstimateProcedure, NoEstimateAndCallingErrors) {
  lentavo::scene::Camera cam = camera();
  cam.roll = 0.0;
  const probe::Fixture fx = scene_image(cam, lentavo::scene::Content{true, true, true, false});
  Estimate e = call_estimate(fx.image, fx.layer, cam.viewangle);
  EXPECT_EQ(e.status, GIMP_PDB_SUCCESS);
  EXPECT_FALSE(e.found);
  EXPECT_EQ(e.inclination, 0.0);
  EXPECT_EQ(e.message.rfind("not enough vertical lines", 0), 0u) << e.message;

  // The mapping's own refusal, in its words.
  e = call_estimate(fx.image, fx.layer, 0.0);
  EXPECT_EQ(e.status, GIMP_PDB_SUCCESS);
  EXPECT_FALSE(e.found);
  EXPECT_EQ(e.message, "The view angle must be greater than 0.0001 and less than 179.99 degrees (got 0)");
  EXPECT_EQ(call_estimate(fx.image, fx.layer, cam.viewangle, 3).status, GIMP_PDB_CALLING_ERROR);
  const gint32 other = gimp_image_new(16, 16, GIMP_RGB);
  EXPECT_EQ(call_estimate(other, fx.layer, cam.viewangle).status, GIMP_PDB_CALLING_ERROR);
  gimp_image_delete(other);
  EXPECT_FALSE(gimp_image_is_dirty(fx.image));
  gimp_image_delete(fx.image);
}

// The procedure's numbers are the core's on the very pixels of the box the
// mapping would map: the whole layer, and a selection's box off the
// layer's centre, whose centre is the principal point and whose frame gives
// the focal distance, as the mapping takes them.  8-bit and 16-bit
// precision read the same picture.
TEST(EstimateProcedure, TheCoresNumbersOnTheBoxThatIsMapped) {
  lentavo::scene::Camera cam = camera();
  const lentavo::Image photo = lentavo::scene::render_image(cam);
  const probe::Fixture fx = scene_image(cam);
  const lentavo::Box whole{0, 0, cam.width, cam.height}, part{40, 100, 840, 600};
  for (const bool precision16 : {false, true}) {
    SCOPED_TRACE(precision16 ? "16-bit" : "8-bit");
    if (precision16) gimp_image_convert_precision(fx.image, GIMP_PRECISION_U16_GAMMA);
    const gint32 layer = gimp_image_get_active_drawable(fx.image);
    for (const lentavo::Box& box : {whole, part}) {
      SCOPED_TRACE(box.x1);
      if (box.x1 == 0)
        gimp_selection_none(fx.image);
      else
        gimp_image_select_rectangle(fx.image, GIMP_CHANNEL_OP_REPLACE, box.x1, box.y1, box.width(), box.height());
      const Estimate e = call_estimate(fx.image, layer, cam.viewangle);
      const lentavo::InclinationEstimate want = lentavo::estimate_inclination(
          lentavo::cropped(photo, box.x1, box.y1, box.width(), box.height()), cam.viewangle, box);
      std::printf("box %d,%d %dx%d: procedure %.6f +- %.6f, core %s\n", box.x1, box.y1, box.width(), box.height(),
                  e.inclination, e.uncertainty, lentavo::format_estimate(want).c_str());
      ASSERT_EQ(want.status, lentavo::EstimateStatus::ok) << want.message;
      ASSERT_TRUE(e.found) << e.message;
      EXPECT_EQ(e.inclination, want.inclination);
      EXPECT_EQ(e.uncertainty, want.uncertainty);
      EXPECT_EQ(e.roll, want.roll);
      EXPECT_EQ(e.lines, want.lines);
    }
  }
  // The part measured with its centre taken for the layer's gives another
  // number: the box's place matters.
  const lentavo::InclinationEstimate centred =
      lentavo::estimate_inclination(lentavo::cropped(photo, part.x1, part.y1, part.width(), part.height()),
                                    cam.viewangle);
  const Estimate e = call_estimate(fx.image, gimp_image_get_active_drawable(fx.image), cam.viewangle);
  EXPECT_GT(std::fabs(e.inclination - centred.inclination), 0.01);
  gimp_image_delete(fx.image);
}

// Layers the estimator cannot measure and view angles the mapping refuses
// or at which the lines meet nowhere: an answer without an estimate and its
// reason, never a crashed plug-in, and never an inclination of a quarter
// turn.
TEST(EstimateProcedure, NoEstimateWhereNothingCanBeMeasured) {
  const struct {
    int width, height;
    double viewangle;
    const char* says;  // the message's start
  } cases[] = {{30000, 2, 65.0, "not enough vertical lines"},
               {2, 30000, 65.0, "not enough vertical lines"},
               {40000, 3, 65.0, "not enough vertical lines"},
               {960, 640, 0.001, "the vertical lines meet at no inclination within 80 degrees"},
               {960, 640, 0.1, "the vertical lines meet at no inclination within 80 degrees"},
               {960, 640, 179.99, "The view angle must be greater than 0.0001 and less than 179.99 degrees (got 179.99)"},
               {960, 640, 1e39, "The view angle must be greater than 0.0001 and less than 179.99 degrees (got inf)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.viewangle));
    probe::Fixture fx;
    if (c.width == 960) {
      fx = scene_image(camera());
    } else {
      // Beyond the scene renderer's sizes: a pattern of random bytes.
      fx = probe::make_fixture(probe::kLayerTypes[0], c.width, c.height, 7);
      gimp_image_clean_all(fx.image);
    }
    const Estimate e = call_estimate(fx.image, fx.layer, c.viewangle);
    ASSERT_EQ(e.status, GIMP_PDB_SUCCESS) << e.message;
    EXPECT_FALSE(e.found) << e.inclination;
    EXPECT_LT(std::fabs(e.inclination), 90.0);
    EXPECT_FALSE(e.message.empty());
    EXPECT_EQ(e.message.rfind(c.says, 0), 0u) << e.message;
    EXPECT_FALSE(gimp_image_is_dirty(fx.image));
    gimp_image_delete(fx.image);
  }
}

// A photo through a lens lensfun knows, as the image's EXIF names it (the
// test's own model of the profile): the procedure measures its lines
// through the lens, the core's numbers with the photo's lens, on the whole
// layer and on a selection's box; a layer cut to another size than the
// photo's frame has lost the optical centre and is measured as it is.
TEST(EstimateProcedure, ThroughThePhotosLens) {
  const std::optional<lentavo::LensProfile> profile =
      lentavo::find_lens_profile("Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 18.0);
  ASSERT_TRUE(profile.has_value());
  const lentavo::test_lens::TestLens lens = lentavo::test_lens::over(*profile, 1.622, 1200, 800);
  lentavo::scene::Camera cam = camera();
  cam.width = 1200;
  cam.height = 800;
  cam.viewangle = 63.3;
  cam.inclination = 15.0;
  cam.roll = 0.0;
  const lentavo::Image photo = lentavo::scene::render_image_through(
      cam, [&](double x, double y, double* px, double* py) { lens.to_pinhole(x, y, px, py); });
  probe::Fixture fx;
  fx.image = gimp_image_new(cam.width, cam.height, GIMP_RGB);
  fx.layer = gimp_layer_new(fx.image, "photo", cam.width, cam.height, GIMP_RGB_IMAGE, 100.0, GIMP_NORMAL_MODE);
  gimp_image_insert_layer(fx.image, fx.layer, 0, 0);
  probe::write_pixels(fx.layer, photo);
  GimpMetadata* metadata = gimp_metadata_new();
  for (const auto& [key, value] : {std::pair{"Exif.Image.Make", "Canon"},
                                   std::pair{"Exif.Image.Model", "Canon EOS 400D DIGITAL"},
                                   std::pair{"Exif.Photo.LensModel", "EF-S18-55mm f/3.5-5.6"},
                                   std::pair{"Exif.Photo.FocalLength", "18/1"}})
    ASSERT_TRUE(gexiv2_metadata_set_tag_string(GEXIV2_METADATA(metadata), key, value)) << key;
  gimp_image_set_metadata(fx.image, metadata);
  g_object_unref(metadata);
  gimp_image_clean_all(fx.image);

  const std::optional<lentavo::PhotoLens> found =
      lentavo::photo_lens(lentavo::test_lens::eos_400d_at_18mm(cam.width, cam.height), std::nullopt);
  ASSERT_TRUE(found.has_value());
  const lentavo::Box whole{0, 0, cam.width, cam.height}, part{200, 50, 1100, 750};
  for (const lentavo::Box& box : {whole, part}) {
    SCOPED_TRACE(box.x1);
    if (box.x1 == 0)
      gimp_selection_none(fx.image);
    else
      gimp_image_select_rectangle(fx.image, GIMP_CHANNEL_OP_REPLACE, box.x1, box.y1, box.width(), box.height());
    const Estimate e = call_estimate(fx.image, fx.layer, cam.viewangle);
    const lentavo::Image pixels = lentavo::cropped(photo, box.x1, box.y1, box.width(), box.height());
    const lentavo::InclinationEstimate want =
        lentavo::estimate_inclination(pixels, cam.viewangle, box, &found->distortion);
    const lentavo::InclinationEstimate pinhole = lentavo::estimate_inclination(pixels, cam.viewangle, box);
    std::printf("box %d,%d %dx%d: procedure %.6f, core through the lens %s, as a pinhole %s\n", box.x1, box.y1,
                box.width(), box.height(), e.inclination, lentavo::format_estimate(want).c_str(),
                lentavo::format_estimate(pinhole).c_str());
    ASSERT_EQ(want.status, lentavo::EstimateStatus::ok) << want.message;
    ASSERT_TRUE(e.found) << e.message;
    EXPECT_EQ(e.inclination, want.inclination);
    EXPECT_EQ(e.uncertainty, want.uncertainty);
    EXPECT_EQ(e.roll, want.roll);
    EXPECT_EQ(e.lines, want.lines);
    EXPECT_GT(std::fabs(pinhole.inclination - want.inclination), 0.3);
  }
  gimp_selection_none(fx.image);
  // Cut to 1100 x 800: no lens, the pinhole's numbers.
  gimp_layer_resize(fx.layer, 1100, 800, 0, 0);
  const Estimate cut = call_estimate(fx.image, fx.layer, cam.viewangle);
  const lentavo::InclinationEstimate want =
      lentavo::estimate_inclination(lentavo::cropped(photo, 0, 0, 1100, 800), cam.viewangle);
  ASSERT_TRUE(cut.found) << cut.message;
  EXPECT_EQ(cut.inclination, want.inclination);
  EXPECT_EQ(cut.lines, want.lines);
  gimp_image_delete(fx.image);
}
