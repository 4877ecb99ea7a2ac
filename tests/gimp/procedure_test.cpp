// The real plug-in in a real GIMP session.  Cases run in declaration order;
// the first ones rely on a fresh session with nothing stored.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "probe_support.hpp"

using lentavo::Box;
using lentavo::Image;
using lentavo::TransformVals;
using probe::Fixture;

namespace {

const probe::LayerType& rgb() { return probe::kLayerTypes[0]; }

TransformVals vals_with(float viewangle) {
  TransformVals v = lentavo::kDefaultVals;
  v.viewangle = viewangle;
  return v;
}

Box mask_bounds(gint32 drawable) {
  Box b{};
  gimp_drawable_mask_bounds(drawable, &b.x1, &b.y1, &b.x2, &b.y2);
  return b;
}

Image core_result(const probe::LayerState& before, const TransformVals& v, Box box) {
  Image img = before.pixels;
  EXPECT_EQ(lentavo::apply_in_place(img, v, box), lentavo::Refusal::none);
  return img;
}

// Runs the procedure on a fresh fixture and checks the result against the
// core's for the settings the run is expected to use.
void expect_run_matches_core(gint32 run_mode, const TransformVals& passed, const TransformVals& used,
                             const probe::LayerType& t = rgb(), int w = 160, int h = 120) {
  Fixture fx = probe::make_fixture(t, w, h, 17);
  const probe::LayerState before = probe::layer_state(fx.layer);
  const Box box = mask_bounds(fx.layer);
  const probe::CallResult r = probe::call_lentavo(run_mode, fx, passed);
  EXPECT_EQ(r.status, GIMP_PDB_SUCCESS) << r.message;
  EXPECT_TRUE(probe::same_as_core(before, probe::layer_state(fx.layer), core_result(before, used, box)));
  gimp_image_delete(fx.image);
}

TEST(Registration, ProcedureAndMenuEntry) {
  gchar *blurb, *help, *author, *copyright, *date;
  GimpPDBProcType type;
  gint nparams = 0, nreturn = 0;
  GimpParamDef *params, *rets;
  ASSERT_TRUE(gimp_procedural_db_proc_info("gimp_lentavo", &blurb, &help, &author, &copyright, &date,
                                           &type, &nparams, &nreturn, &params, &rets));
  EXPECT_STREQ(date, "2012");
  EXPECT_EQ(type, GIMP_PLUGIN);
  ASSERT_EQ(nparams, 10);
  const char* names[] = {"run-mode", "image", "drawable", "viewangle", "focallength",
                         "chipwidth", "inclination", "perspective", "stickincl", "all-layers"};
  for (int i = 0; i < 10; ++i) {
    std::string got = params[i].name;
    for (char& c : got) c = c == '_' ? '-' : c;
    EXPECT_EQ(got, names[i]);
  }
  EXPECT_EQ(params[3].type, GIMP_PDB_FLOAT);
  EXPECT_EQ(params[9].type, GIMP_PDB_INT32);

  gint nret = 0;
  GimpParam* ret = gimp_run_procedure("gimp-plugins-query", &nret, GIMP_PDB_STRING, "panorama",
                                      GIMP_PDB_END);
  ASSERT_GE(nret, 13);
  ASSERT_EQ(ret[0].data.d_status, GIMP_PDB_SUCCESS);
  bool found = false;
  for (int i = 0; i < ret[1].data.d_int32; ++i) {
    // The host reports the executable's name and joins the menu path and
    // label with its own separator.
    if (std::string(ret[12].data.d_stringarray[i]) != "gimp-lentavo") continue;
    found = true;
    const std::string path = ret[2].data.d_stringarray[i];
    EXPECT_EQ(path.rfind("<Image>/Filters/Distorts/", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 23), "/Adjust for panorama...") << path;
    EXPECT_STREQ(ret[8].data.d_stringarray[i], "RGB*, GRAY*, INDEXED*");
  }
  EXPECT_TRUE(found);
  gimp_destroy_params(ret, nret);
}

// What the procedure browser and the menu entry's tooltip show: a sentence
// of its own for each procedure, and a longer help text.
TEST(Registration, EveryProcedureHasABlurbAndAHelpText) {
  std::vector<std::string> blurbs;
  for (const char* name : {"gimp_lentavo", "gimp_lentavo_precise", "gimp_lentavo_estimate_inclination"}) {
    SCOPED_TRACE(name);
    gchar *blurb, *help, *author, *copyright, *date;
    GimpPDBProcType type;
    gint nparams = 0, nreturn = 0;
    GimpParamDef *params, *rets;
    ASSERT_TRUE(gimp_procedural_db_proc_info(name, &blurb, &help, &author, &copyright, &date, &type, &nparams,
                                             &nreturn, &params, &rets));
    const std::string b = blurb, h = help;
    EXPECT_EQ(b.find("Blurb"), std::string::npos) << b;
    EXPECT_NE(h, "Help");
    EXPECT_GE(b.size(), 40u) << b;
    EXPECT_LE(b.size(), 110u) << b;
    EXPECT_GT(h.size(), b.size()) << h;
    blurbs.push_back(b);
  }
  EXPECT_NE(blurbs[0], blurbs[1]);
}

TEST(RunModes, LastValuesWithNothingStoredUseTheDefaults) {
  ASSERT_EQ(gimp_procedural_db_get_data_size(lentavo::kSettingsKey), 0) << "needs a fresh session";
  expect_run_matches_core(GIMP_RUN_WITH_LAST_VALS, vals_with(20.0f), lentavo::kDefaultVals);
  EXPECT_EQ(gimp_procedural_db_get_data_size(lentavo::kSettingsKey), 0);
  EXPECT_EQ(gimp_procedural_db_get_data_size(lentavo::kUISettingsKey), 0);
}

// Interactive runs show the dialog: tested in the full GIMP.
TEST(RunModes, EachModeUsesItsSettingsAndStoresNothing) {
  TransformVals stored = vals_with(33.0f);
  stored.all_layers = 0;
  probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
  const lentavo::UIVals ui{7};
  probe::store_blob(lentavo::kUISettingsKey, &ui, sizeof ui);
  const std::vector<guchar> blob = probe::stored_blob(lentavo::kSettingsKey);
  const std::vector<guchar> ui_blob = probe::stored_blob(lentavo::kUISettingsKey);

  const TransformVals passed = vals_with(65.3f);
  struct Case {
    gint32 mode;
    TransformVals used;
  } cases[] = {
      {GIMP_RUN_NONINTERACTIVE, passed},
      {GIMP_RUN_WITH_LAST_VALS, stored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    expect_run_matches_core(c.mode, passed, c.used);
    EXPECT_EQ(probe::stored_blob(lentavo::kSettingsKey), blob);
    EXPECT_EQ(probe::stored_blob(lentavo::kUISettingsKey), ui_blob);
  }
}

TEST(RunModes, ParametersAreHeldInSinglePrecision) {
  // 65.3 is not a float; the run must use the nearest one, and 65.3 as a
  // double gives other bytes.
  Fixture fx = probe::make_fixture(rgb(), 160, 120, 3);
  const probe::LayerState before = probe::layer_state(fx.layer);
  const probe::CallResult r =
      probe::call(lentavo::kProcedureName, 10, GIMP_RUN_NONINTERACTIVE, fx, lentavo::kDefaultVals, 65.3, true);
  EXPECT_EQ(r.status, GIMP_PDB_SUCCESS);
  EXPECT_TRUE(probe::same_as_core(before, probe::layer_state(fx.layer),
                                  core_result(before, vals_with(65.3f), Box{0, 0, 160, 120})));
  gimp_image_delete(fx.image);
}

TEST(RunModes, PerspectiveFlagsOtherThanOneCountAsTrue) {
  TransformVals two = lentavo::kDefaultVals;
  two.perspective = 2;
  two.inclination = 10.0f;
  TransformVals one = two;
  one.perspective = 1;
  expect_run_matches_core(GIMP_RUN_NONINTERACTIVE, two, one);
}

TEST(CallingErrors, WrongParameterCountNameOrRunModeChangesNothing) {
  struct Case {
    const char* name;
    int nparams;
    gint32 mode;
  } cases[] = {{"gimp_lentavo", 9, GIMP_RUN_NONINTERACTIVE},
               {"gimp_lentavo", 11, GIMP_RUN_NONINTERACTIVE},
               {"lentavo_test_alias", 10, GIMP_RUN_NONINTERACTIVE},
               // Not a mode of the host: nothing says which settings were meant.
               {"gimp_lentavo", 10, 3},
               {"gimp_lentavo", 10, -4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.nparams) + " mode " + std::to_string(c.mode));
    Fixture fx = probe::make_fixture(rgb(), 64, 48, 5);
    const probe::LayerState before = probe::layer_state(fx.layer);
    const probe::CallResult r = probe::call(c.name, c.nparams, c.mode, fx, lentavo::kDefaultVals);
    EXPECT_EQ(r.status, GIMP_PDB_CALLING_ERROR) << r.message;
    const probe::LayerState after = probe::layer_state(fx.layer);
    EXPECT_EQ(after.pixels.data, before.pixels.data);
    EXPECT_EQ(after.pixels.bpp, 3);
    EXPECT_FALSE(gimp_image_is_dirty(fx.image));
    gimp_image_delete(fx.image);
  }
}

TEST(Refusals, ImpossibleSettingsReportAnErrorAndChangeNothing) {
  const double inf_param = 1e300;  // beyond the float range: infinity in the record
  struct Case {
    const char* what;
    gint32 mode;
    double viewangle;
    bool nan_blob;
  } cases[] = {
      {"180 as a parameter", GIMP_RUN_NONINTERACTIVE, 180.0, false},
      {"179.99 as a parameter", GIMP_RUN_NONINTERACTIVE, 179.99, false},
      {"0.0001 as a parameter", GIMP_RUN_NONINTERACTIVE, 0.0001, false},
      {"1e300 as a parameter", GIMP_RUN_NONINTERACTIVE, inf_param, false},
      {"NaN from a stored blob", GIMP_RUN_WITH_LAST_VALS, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.nan_blob) {
      TransformVals nan_vals = vals_with(std::numeric_limits<float>::quiet_NaN());
      probe::store_blob(lentavo::kSettingsKey, &nan_vals, sizeof nan_vals);
    }
    for (const probe::LayerType& t : {probe::kLayerTypes[0], probe::kLayerTypes[3]}) {
      Fixture fx = probe::make_fixture(t, 64, 48, 9);
      const probe::LayerState before = probe::layer_state(fx.layer);
      const probe::CallResult r = probe::call(lentavo::kProcedureName, 10, c.mode, fx,
                                              lentavo::kDefaultVals, c.viewangle, true);
      EXPECT_EQ(r.status, GIMP_PDB_EXECUTION_ERROR);
      EXPECT_NE(r.message.find("0.0001"), std::string::npos) << r.message;
      EXPECT_NE(r.message.find("179.99"), std::string::npos) << r.message;
      const probe::LayerState after = probe::layer_state(fx.layer);
      EXPECT_EQ(after.pixels.data, before.pixels.data);
      EXPECT_EQ(after.pixels.width, 64);
      EXPECT_EQ(after.pixels.bpp, t.bpp);
      EXPECT_FALSE(gimp_image_is_dirty(fx.image));
      gimp_image_delete(fx.image);
    }
  }
}

TEST(StoredSettings, ABlobOfAnotherSizeIsIgnored) {
  const guchar other[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  probe::store_blob(lentavo::kSettingsKey, other, sizeof other);
  expect_run_matches_core(GIMP_RUN_WITH_LAST_VALS, vals_with(20.0f), lentavo::kDefaultVals);
  const guchar longer[40] = {};
  probe::store_blob(lentavo::kSettingsKey, longer, sizeof longer);
  expect_run_matches_core(GIMP_RUN_WITH_LAST_VALS, vals_with(20.0f), lentavo::kDefaultVals);
}

TEST(Cylinder, WorkedExampleEndsAt358ColumnsWithAlpha) {
  Fixture fx = probe::make_fixture(rgb(), 400, 300, 21);
  gimp_layer_set_offsets(fx.layer, 0, 0);
  const probe::LayerState before = probe::layer_state(fx.layer);
  const probe::CallResult r = probe::call_lentavo(GIMP_RUN_NONINTERACTIVE, fx, lentavo::kDefaultVals);
  ASSERT_EQ(r.status, GIMP_PDB_SUCCESS) << r.message;
  const probe::LayerState after = probe::layer_state(fx.layer);
  EXPECT_EQ(after.pixels.width, 358);
  EXPECT_EQ(after.pixels.height, 300);
  EXPECT_TRUE(gimp_drawable_has_alpha(fx.layer));
  EXPECT_EQ(after.offx, 21);  // the mapped content keeps its place
  EXPECT_EQ(after.offy, 0);
  EXPECT_EQ(gimp_image_get_active_layer(fx.image), fx.layer);
  EXPECT_TRUE(probe::same_as_core(before, after, core_result(before, lentavo::kDefaultVals, Box{0, 0, 400, 300})));
  // Corners lie outside the mapped picture: transparent.
  EXPECT_EQ(after.pixels.pixel(0, 0)[3], 0);
  EXPECT_EQ(after.pixels.pixel(357, 299)[3], 0);
  EXPECT_EQ(after.pixels.pixel(179, 150)[3], 255);
  gimp_image_delete(fx.image);
}

TEST(Cylinder, EveryImageTypeMatchesTheCore) {
  for (const probe::LayerType& t : probe::kLayerTypes) {
    for (float va : {65.0f, 10.0f, 120.0f, 179.9f}) {
      SCOPED_TRACE(std::string(t.name) + " at " + std::to_string(va));
      expect_run_matches_core(GIMP_RUN_NONINTERACTIVE, vals_with(va), vals_with(va), t, 150, 97);
    }
  }
}

TEST(Cylinder, SelectionsMapTheirBoxAndStayAsTheyWere) {
  struct Case {
    const char* what;
    bool ellipse;
    bool feather;
  } cases[] = {{"rectangle", false, false}, {"ellipse", true, false}, {"feathered ellipse", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx = probe::make_fixture(probe::kLayerTypes[1], 200, 150, 31);
    if (c.ellipse)
      gimp_image_select_ellipse(fx.image, GIMP_CHANNEL_OP_REPLACE, 30, 20, 120, 90);
    else
      gimp_image_select_rectangle(fx.image, GIMP_CHANNEL_OP_REPLACE, 30, 20, 120, 90);
    if (c.feather) gimp_selection_feather(fx.image, 12.0);
    const Box box = mask_bounds(fx.layer);
    const Image mask_before = probe::read_pixels(gimp_image_get_selection(fx.image));
    const probe::LayerState before = probe::layer_state(fx.layer);
    const probe::CallResult r = probe::call_lentavo(GIMP_RUN_NONINTERACTIVE, fx, lentavo::kDefaultVals);
    ASSERT_EQ(r.status, GIMP_PDB_SUCCESS) << r.message;
    const probe::LayerState after = probe::layer_state(fx.layer);
    EXPECT_EQ(after.pixels.height, box.height());
    EXPECT_TRUE(probe::same_as_core(before, after, core_result(before, lentavo::kDefaultVals, box)));
    EXPECT_EQ(probe::read_pixels(gimp_image_get_selection(fx.image)).data, mask_before.data);
    EXPECT_EQ(gimp_image_get_active_layer(fx.image), fx.layer);
    gint nchannels = 0;
    g_free(gimp_image_get_channels(fx.image, &nchannels));
    EXPECT_EQ(nchannels, 0);
    gimp_image_delete(fx.image);
  }
}

}  // namespace

// The second procedure: the same parameters, always the precise rendering,
// no menu entry of its own.
namespace {

Image core_precise(const probe::LayerState& before, const TransformVals& v, Box box) {
  Image img = before.pixels;
  EXPECT_EQ(lentavo::apply_in_place(img, v, box, lentavo::Rendering::precise), lentavo::Refusal::none);
  return img;
}

void store_rendering(std::int32_t precise) {
  const lentavo::RenderingVals r{precise};
  probe::store_blob(lentavo::kRenderingSettingsKey, &r, sizeof r);
}

TEST(PreciseProcedure, RegisteredWithTheSameParametersAndNoMenuEntry) {
  gchar *blurb, *help, *author, *copyright, *date;
  GimpPDBProcType type;
  gint nparams = 0, nreturn = 0;
  GimpParamDef *params, *rets;
  ASSERT_TRUE(gimp_procedural_db_proc_info("gimp_lentavo_precise", &blurb, &help, &author, &copyright, &date, &type,
                                           &nparams, &nreturn, &params, &rets));
  GimpParamDef* classic = nullptr;
  gint nclassic = 0;
  ASSERT_TRUE(gimp_procedural_db_proc_info("gimp_lentavo", &blurb, &help, &author, &copyright, &date, &type,
                                           &nclassic, &nreturn, &classic, &rets));
  ASSERT_EQ(nparams, 10);
  ASSERT_EQ(nclassic, 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_STREQ(params[i].name, classic[i].name);
    EXPECT_EQ(params[i].type, classic[i].type);
  }
  // Every menu entry of the executable: only gimp_lentavo's.
  gint nret = 0;
  GimpParam* ret = gimp_run_procedure("gimp-plugins-query", &nret, GIMP_PDB_STRING, "", GIMP_PDB_END);
  ASSERT_GE(nret, 13);
  int entries = 0;
  for (int i = 0; i < ret[1].data.d_int32; ++i)
    if (std::string(ret[12].data.d_stringarray[i]) == "gimp-lentavo") ++entries;
  EXPECT_EQ(entries, 1);
  gimp_destroy_params(ret, nret);
}

TEST(PreciseProcedure, MatchesTheCoresPreciseRunInEveryImageType) {
  struct Setting {
    const char* name;
    float va, incl;
    int perspective;
  } settings[] = {{"cylinder", 65.0f, 0.0f, 0}, {"cone 15", 65.0f, 15.0f, 0}, {"perspective -12", 60.0f, -12.0f, 1}};
  for (const probe::LayerType& t : probe::kLayerTypes)
    for (const Setting& s : settings) {
      SCOPED_TRACE(std::string(t.name) + " " + s.name);
      TransformVals v = lentavo::kDefaultVals;
      v.viewangle = s.va;
      v.inclination = s.incl;
      v.perspective = s.perspective;
      Fixture fx = probe::make_fixture(t, 150, 97, 23);
      const probe::LayerState before = probe::layer_state(fx.layer);
      const probe::CallResult r =
          probe::call(lentavo::kPreciseProcedureName, 10, GIMP_RUN_NONINTERACTIVE, fx, v);
      ASSERT_EQ(r.status, GIMP_PDB_SUCCESS) << r.message;
      const probe::LayerState after = probe::layer_state(fx.layer);
      EXPECT_TRUE(probe::same_as_core(before, after, core_precise(before, v, Box{0, 0, 150, 97})));
      // And not the classic bytes.
      Image classic = before.pixels;
      lentavo::apply_in_place(classic, v, Box{0, 0, 150, 97});
      EXPECT_NE(after.pixels.data, classic.data);
      gimp_image_delete(fx.image);
    }
}

TEST(PreciseProcedure, EachRunModeAndTheStoredChoice) {
  TransformVals stored = vals_with(48.0f);
  stored.inclination = 9.0f;
  probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
  const TransformVals passed = vals_with(71.0f);
  const Box box{0, 0, 160, 120};
  struct Case {
    const char* what;
    const char* procedure;
    gint32 mode;
    int stored_choice;  // -1: a record of another size
    const TransformVals* used;
    bool precise;
  } cases[] = {
      {"precise, parameters", lentavo::kPreciseProcedureName, GIMP_RUN_NONINTERACTIVE, 0, &passed, true},
      {"precise, last values over a classic choice", lentavo::kPreciseProcedureName, GIMP_RUN_WITH_LAST_VALS, 0,
       &stored, true},
      {"classic for scripts whatever is stored", lentavo::kProcedureName, GIMP_RUN_NONINTERACTIVE, 1, &passed, false},
      {"Repeat uses the stored precise choice", lentavo::kProcedureName, GIMP_RUN_WITH_LAST_VALS, 1, &stored, true},
      {"Repeat uses the stored classic choice", lentavo::kProcedureName, GIMP_RUN_WITH_LAST_VALS, 0, &stored, false},
      {"a record of another size is ignored", lentavo::kProcedureName, GIMP_RUN_WITH_LAST_VALS, -1, &stored, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stored_choice < 0) {
      const guchar other[8] = {1, 0, 0, 0, 1, 0, 0, 0};
      probe::store_blob(lentavo::kRenderingSettingsKey, other, sizeof other);
    } else {
      store_rendering(c.stored_choice);
    }
    const std::vector<guchar> choice_blob = probe::stored_blob(lentavo::kRenderingSettingsKey);
    const std::vector<guchar> settings_blob = probe::stored_blob(lentavo::kSettingsKey);
    Fixture fx = probe::make_fixture(probe::kLayerTypes[1], 160, 120, 29);
    const probe::LayerState before = probe::layer_state(fx.layer);
    const probe::CallResult r = probe::call(c.procedure, 10, c.mode, fx, passed);
    ASSERT_EQ(r.status, GIMP_PDB_SUCCESS) << r.message;
    const Image want = c.precise ? core_precise(before, *c.used, box) : core_result(before, *c.used, box);
    EXPECT_TRUE(probe::same_as_core(before, probe::layer_state(fx.layer), want));
    // Scripts and Repeat store nothing.
    EXPECT_EQ(probe::stored_blob(lentavo::kRenderingSettingsKey), choice_blob);
    EXPECT_EQ(probe::stored_blob(lentavo::kSettingsKey), settings_blob);
    gimp_image_delete(fx.image);
  }
  // Refused as gimp_lentavo refuses, changing nothing.
  Fixture fx = probe::make_fixture(rgb(), 64, 48, 9);
  const probe::LayerState before = probe::layer_state(fx.layer);
  const probe::CallResult r = probe::call(lentavo::kPreciseProcedureName, 10, GIMP_RUN_NONINTERACTIVE, fx,
                                          lentavo::kDefaultVals, 180.0, true);
  EXPECT_EQ(r.status, GIMP_PDB_EXECUTION_ERROR);
  EXPECT_NE(r.message.find("179.99"), std::string::npos) << r.message;
  EXPECT_TRUE(probe::same_layer(before, probe::layer_state(fx.layer)));
  gimp_image_delete(fx.image);
  // Later cases expect the classic Repeat of the stored settings.
  store_rendering(0);
  probe::store_blob(lentavo::kSettingsKey, &lentavo::kDefaultVals, sizeof lentavo::kDefaultVals);
}

}  // namespace
