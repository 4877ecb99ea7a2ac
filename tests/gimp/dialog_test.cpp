// The settings dialog driven with the keyboard and the mouse in the full
// GIMP under Xvfb (tests/gui/run_gui.sh): what it shows, what its linked
// controls do, and what OK, Cancel and closing the window leave behind.
//
// An interactive call blocks until its dialog closes, so each case hands
// the session script its steps first (gui_start) and collects their outcome
// after the call (gui_await).  Screenshots stay in WORK/shots.
#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gui_support.hpp"
#include "lentavo/dialog_rules.hpp"
#include "lentavo/exif.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/numeric.hpp"
#include "probe_support.hpp"
#include "scene.hpp"

using lentavo::Box;
using lentavo::Image;
using lentavo::TransformVals;

namespace {

constexpr int kSide = 256;  // of the preview

// The focus order: the view angle's scale has the focus when the dialog
// opens; Tab goes to its spin button, then to the next row's scale, down
// the five rows (the roll last), then to the check boxes, the rendering's
// and the lens's (which Tab skips while it cannot be changed).
enum Control {
  kViewScale = 0,
  kViewSpin,
  kFocalScale,
  kFocalSpin,
  kChipScale,
  kChipSpin,
  kInclScale,
  kInclSpin,
  kRollScale,
  kRollSpin,
  kPerspectiveBox,
  kStickBox,
  kSphereBox,
  kFitBox,
  kRenderingBox,
  kLensBox
};

// A key step that moves the focus from one control to another, then
// presses the given keys.
std::string move_focus(Control from, Control to, const std::string& then = "") {
  std::string s = "key";
  for (int i = from; i < to; ++i) s += " Tab";
  for (int i = to; i < from; ++i) s += " shift+Tab";
  if (!then.empty()) s += " " + then;
  return s;
}

// Types a value into a spin button; the Tab after it commits the value.
std::string type_value(Control from, Control spin, const std::string& value) {
  return move_focus(from, spin, "ctrl+a") + "; type " + value + "; key Tab";
}

std::string fields(const TransformVals& v) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "{%.9g, %.9g, %.9g, %.9g, %d, %d, %d}", v.viewangle, v.focallength, v.chipwidth,
                v.inclination, v.perspective, v.stickincl, v.all_layers);
  return buf;
}

// The stored settings blob, byte for byte.
::testing::AssertionResult stored_settings_are(const TransformVals& want) {
  const std::vector<guchar> blob = probe::stored_blob(lentavo::kSettingsKey);
  if (blob.size() != sizeof want) return ::testing::AssertionFailure() << "a blob of " << blob.size() << " bytes";
  TransformVals got;
  std::memcpy(&got, blob.data(), sizeof got);
  if (std::memcmp(&got, &want, sizeof got) != 0)
    return ::testing::AssertionFailure() << "stored " << fields(got) << ", expected " << fields(want);
  return ::testing::AssertionSuccess();
}

int image_count() {
  gint n = 0;
  g_free(gimp_image_list(&n));
  return n;
}

Box mask_box(gint32 layer) {
  Box box{};
  gimp_drawable_mask_bounds(layer, &box.x1, &box.y1, &box.x2, &box.y2);
  return box;
}

// The rendering the dialog runs with: the stored choice, precise when
// nothing of the record's size is stored.
lentavo::Rendering rendering_in_use() {
  const std::vector<guchar> blob = probe::stored_blob(lentavo::kRenderingSettingsKey);
  if (blob.size() != sizeof(lentavo::RenderingVals)) return lentavo::Rendering::precise;
  lentavo::RenderingVals r;
  std::memcpy(&r, blob.data(), sizeof r);
  return r.precise != 0 ? lentavo::Rendering::precise : lentavo::Rendering::classic;
}

// The preview the dialog must draw, as RGBA: the core's in-place run on the
// nearest-neighbour copy of the whole layer, centred on 256 x 256, grey
// values as grey and indices through the image's colour map.
Image expected_preview(const Image& layer, gint32 image, const TransformVals& v,
                       lentavo::Rendering rendering = rendering_in_use(), double roll = 0.0,
                       const std::optional<lentavo::LensDistortion>& lens = std::nullopt) {
  const lentavo::PreviewCopy pc =
      lentavo::preview_copy(static_cast<unsigned>(layer.width), static_cast<unsigned>(layer.height));
  const int bpp = lentavo::has_alpha(layer.bpp) ? layer.bpp : layer.bpp + 1;
  lentavo::PixelLayout layout = lentavo::layout_8bit(bpp);
  layout.indexed = layer.layout.indexed;
  Image copy = lentavo::make_image(static_cast<int>(pc.width), static_cast<int>(pc.height), layout);
  for (int y = 0; y < copy.height; ++y) {
    for (int x = 0; x < copy.width; ++x) {
      std::uint8_t* o = copy.pixel(x, y);
      o[bpp - 1] = 255;
      std::memcpy(o, layer.pixel(lentavo::trunc_to_int(x * pc.scale), lentavo::trunc_to_int(y * pc.scale)),
                  static_cast<std::size_t>(layer.bpp));
    }
  }
  std::optional<lentavo::TransformPlan> plan = lentavo::plan_transform(
      lentavo::choose_transform(v), v, Box{0, 0, copy.width, copy.height}, nullptr, rendering, roll);
  EXPECT_TRUE(plan);
  // The lens over the copy: its pixel x shows the layer's x * scale.
  if (plan && lens) {
    plan->lens = lens;
    plan->lens->cx /= pc.scale;
    plan->lens->cy /= pc.scale;
    plan->lens->unit /= pc.scale;
  }
  if (plan) lentavo::carry_out(copy, *plan, 1);

  std::vector<guchar> cmap;
  if (gimp_image_base_type(image) == GIMP_INDEXED) {
    gint n = 0;
    guchar* c = gimp_image_get_colormap(image, &n);
    cmap.assign(c, c + 3 * n);
    g_free(c);
  }
  Image pv = lentavo::make_image(kSide, kSide, 4);  // all zero: transparent black
  const int dx = lentavo::preview_offset(static_cast<unsigned>(copy.width));
  const int dy = lentavo::preview_offset(static_cast<unsigned>(copy.height));
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      const int x = c + dx, y = r + dy;
      if (x < 0 || y < 0 || x >= copy.width || y >= copy.height) continue;
      const std::uint8_t* s = copy.pixel(x, y);
      std::uint8_t* d = pv.pixel(c, r);
      if (copy.bpp == 4) {
        std::memcpy(d, s, 4);
      } else {
        for (int k = 0; k < 3; ++k) d[k] = cmap.empty() ? s[0] : cmap[static_cast<std::size_t>(s[0]) * 3 + k];
        d[3] = s[1];
      }
    }
  }
  return pv;
}

struct Place {
  int x = -1, y = -1;  // the preview's top-left corner in the screenshot
};

// How far the widget's blend over its checkerboard may move a channel
// from the pixel's colour: nothing where opaque, at most 256 - alpha
// elsewhere (the core's truncation leaves alpha 254 in places).
int slack(int alpha) { return alpha == 255 ? 0 : 256 - alpha; }

bool shown_as(const std::uint8_t* s, const std::uint8_t* p) {
  for (int k = 0; k < 3; ++k)
    if (std::abs(static_cast<int>(s[k]) - static_cast<int>(p[k])) > slack(p[3])) return false;
  return true;
}

// Finds the preview in a screenshot by a run of 48 nearly opaque pixels of
// its centre row, then checks all of it: opaque pixels exactly, translucent
// ones within their blend, transparent ones as the grey checkerboard.
::testing::AssertionResult shows_preview(const Image& shot, const Image& pv, Place* where = nullptr) {
  if (shot.width == 0) return ::testing::AssertionFailure() << "no screenshot";
  constexpr int kRow = kSide / 2, kRun = 48, kNearlyOpaque = 250;
  int c0 = -1;
  for (int off = 0; off <= kSide / 2 - kRun / 2 && c0 < 0; ++off) {
    for (int c : {kSide / 2 - kRun / 2 - off, kSide / 2 - kRun / 2 + off}) {
      bool opaque = true;
      for (int i = 0; i < kRun && opaque; ++i) opaque = pv.pixel(c + i, kRow)[3] >= kNearlyOpaque;
      if (opaque) {
        c0 = c;
        break;
      }
    }
  }
  if (c0 < 0) return ::testing::AssertionFailure() << "the expected preview has no opaque run of " << kRun;

  int found = 0;
  Place at;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x + kRun <= shot.width; ++x) {
      int i = 0;
      while (i < kRun && shown_as(shot.pixel(x + i, y), pv.pixel(c0 + i, kRow))) ++i;
      if (i == kRun) {
        ++found;
        at = {x - c0, y - kRow};
      }
    }
  }
  if (found != 1) return ::testing::AssertionFailure() << "centre run found " << found << " times";
  if (at.x < 0 || at.y < 0 || at.x + kSide > shot.width || at.y + kSide > shot.height)
    return ::testing::AssertionFailure() << "preview at " << at.x << "," << at.y << " leaves the screen";

  long bad = 0, covered = 0;
  std::string first;
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      const std::uint8_t* p = pv.pixel(c, r);
      const std::uint8_t* s = shot.pixel(at.x + c, at.y + r);
      const bool ok = p[3] == 0 ? s[0] == s[1] && s[1] == s[2] : shown_as(s, p);
      if (p[3] >= kNearlyOpaque) ++covered;
      if (!ok && bad++ == 0)
        first = "(" + std::to_string(c) + "," + std::to_string(r) + ") shows " + std::to_string(s[0]) + "," +
                std::to_string(s[1]) + "," + std::to_string(s[2]) + ", expected " + std::to_string(p[0]) + "," +
                std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
    }
  }
  if (where != nullptr) *where = at;
  if (bad != 0) return ::testing::AssertionFailure() << bad << " preview pixels differ, first " << first;
  if (covered < 4000) return ::testing::AssertionFailure() << "only " << covered << " nearly opaque pixels";
  return ::testing::AssertionSuccess();
}

// The 256 x 256 area at a place, for comparing two screenshots.
std::vector<std::uint8_t> area(const Image& shot, Place at, int x0, int y0, int w, int h) {
  std::vector<std::uint8_t> out;
  for (int y = at.y + y0; y < at.y + y0 + h; ++y)
    for (int x = at.x + x0; x < at.x + x0 + w; ++x)
      if (x >= 0 && y >= 0 && x < shot.width && y < shot.height)
        out.insert(out.end(), shot.pixel(x, y), shot.pixel(x, y) + 3);
  return out;
}

// Rows, relative to the preview's top, that hold text in a strip from x0
// to x1 (relative to its left edge): runs of rows with a pixel far from the
// dialog's background, which the margin left of the preview shows.
struct Band {
  int first, last;
};
std::vector<Band> text_bands(const Image& shot, Place at, int x0, int x1, int y0, int y1) {
  const std::uint8_t* bg = shot.pixel(at.x - 20, at.y + kSide / 2);
  std::vector<Band> bands;
  for (int y = y0 - 24; y < y1; ++y) {
    bool ink = false;
    for (int x = x0; x < x1 && !ink; ++x) {
      const std::uint8_t* s = shot.pixel(at.x + x, at.y + y);
      for (int k = 0; k < 3; ++k) ink = ink || std::abs(static_cast<int>(s[k]) - static_cast<int>(bg[k])) > 40;
    }
    if (!ink) continue;
    if (!bands.empty() && bands.back().last == y - 1)
      bands.back().last = y;
    else
      bands.push_back({y, y});
  }
  return bands;
}

struct DialogRun {
  probe::CallResult call{GIMP_PDB_EXECUTION_ERROR, ""};
  std::string steps = "not started";
};

// One interactive call with the steps run against its dialog.
DialogRun run_dialog(const probe::Fixture& fx, const std::string& name, const std::string& steps) {
  DialogRun r;
  if (!probe::gui_start(name, "wait GIMP Lentavo; " + steps)) return r;
  r.call = probe::call_lentavo(GIMP_RUN_INTERACTIVE, fx, lentavo::kDefaultVals);
  r.steps = probe::gui_await(name);
  return r;
}

probe::Fixture fixture(int type, int width, int height, bool selection, std::uint32_t seed) {
  probe::Fixture fx = probe::make_fixture(probe::kLayerTypes[type], width, height, seed);
  if (selection) {
    gimp_image_select_ellipse(fx.image, GIMP_CHANNEL_OP_REPLACE, width / 8, height / 6, width / 2, height / 2);
    gimp_image_clean_all(fx.image);
  }
  return fx;
}

// A picture whose straight grid lines show in the screenshots what a
// transform does; its noisy blue channel keeps every run of pixels unique
// for the search.
probe::Fixture grid_fixture(int width, int height) {
  probe::Fixture fx = probe::make_fixture(probe::kLayerTypes[0], width, height, 57);
  Image img = lentavo::make_image(width, height, 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = img.pixel(x, y);
      const int shade = x % 50 < 4 || y % 50 < 4 ? 4 : 1;
      p[0] = static_cast<std::uint8_t>((40 + x * 200 / width) / shade);
      p[1] = static_cast<std::uint8_t>((40 + y * 200 / height) / shade);
      p[2] = static_cast<std::uint8_t>((64 + lentavo::fixture_byte(57, x, y, 2) / 2) / shade);
    }
  }
  probe::write_pixels(fx.layer, img);
  gimp_image_clean_all(fx.image);
  return fx;
}

// What the plug-in made of the layer, against the core on the same pixels.
::testing::AssertionResult mapped_as_core(const probe::LayerState& before, const probe::Fixture& fx,
                                          const TransformVals& v, const Box& box,
                                          lentavo::Rendering rendering = rendering_in_use()) {
  Image core = before.pixels;
  if (lentavo::apply_in_place(core, v, box, rendering) != lentavo::Refusal::none)
    return ::testing::AssertionFailure() << "the core refuses these settings";
  return probe::same_as_core(before, probe::layer_state(fx.layer), core);
}

const std::vector<guchar> kUiShowDialog{1, 0, 0, 0};

// The dialog's choice to fit the canvas, as the next run will read it.
void store_fit(bool fit) {
  const lentavo::CanvasVals c{fit ? 1 : 0};
  probe::store_blob(lentavo::kCanvasSettingsKey, &c, sizeof c);
}

std::optional<std::int32_t> stored_fit() {
  const std::vector<guchar> blob = probe::stored_blob(lentavo::kCanvasSettingsKey);
  if (blob.size() != sizeof(lentavo::CanvasVals)) return std::nullopt;
  lentavo::CanvasVals c;
  std::memcpy(&c, blob.data(), sizeof c);
  return c.fit;
}

::testing::AssertionResult stored_choice_is(std::int32_t precise) {
  const std::vector<guchar> blob = probe::stored_blob(lentavo::kRenderingSettingsKey);
  if (blob.size() != sizeof(lentavo::RenderingVals))
    return ::testing::AssertionFailure() << "a record of " << blob.size() << " bytes";
  lentavo::RenderingVals r;
  std::memcpy(&r, blob.data(), sizeof r);
  if (r.precise != precise) return ::testing::AssertionFailure() << "stored " << r.precise;
  return ::testing::AssertionSuccess();
}

// Runs first, in a session with nothing stored.
TEST(GuiDialog, FirstRunIsPreciseAndTheRenderingChoiceIsStoredAndRepeated) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  ASSERT_EQ(gimp_procedural_db_get_data_size(lentavo::kRenderingSettingsKey), 0) << "needs a fresh session";
  const TransformVals stored{65.0f, 18.0f, 35.0f, 12.0f, 0, 0, 1};
  probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
  const auto precise = lentavo::Rendering::precise, classic = lentavo::Rendering::classic;

  // First run: the precise rendering, in the preview and in the result.
  probe::Fixture fx = grid_fixture(400, 300);
  probe::LayerState before = probe::layer_state(fx.layer);
  const Box box = mask_box(fx.layer);
  DialogRun run = run_dialog(fx, "rendering-first", "shot rendering-first; key alt+o; gone");
  EXPECT_EQ(run.steps, "ok");
  ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
  EXPECT_TRUE(stored_choice_is(1));
  EXPECT_TRUE(stored_settings_are(stored));
  EXPECT_TRUE(mapped_as_core(before, fx, stored, box, precise));
  const Image first = probe::load_shot(probe::shot_path("rendering-first"));
  EXPECT_TRUE(shows_preview(first, expected_preview(before.pixels, fx.image, stored, precise)));
  EXPECT_FALSE(shows_preview(first, expected_preview(before.pixels, fx.image, stored, classic)))
      << "the two renderings' previews cannot be told apart";
  gimp_image_delete(fx.image);

  // The choice turned to classic: the preview follows at once, and OK
  // stores it.
  fx = grid_fixture(400, 300);
  before = probe::layer_state(fx.layer);
  run = run_dialog(fx, "rendering-classic",
                   move_focus(kViewScale, kRenderingBox, "space") + "; shot rendering-classic; key alt+o; gone");
  EXPECT_EQ(run.steps, "ok");
  ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
  EXPECT_TRUE(stored_choice_is(0));
  EXPECT_TRUE(mapped_as_core(before, fx, stored, box, classic));
  EXPECT_TRUE(shows_preview(probe::load_shot(probe::shot_path("rendering-classic")),
                            expected_preview(before.pixels, fx.image, stored, classic)));
  const probe::LayerState mapped = probe::layer_state(fx.layer);
  gimp_image_delete(fx.image);

  // Repeat runs the stored choice without the dialog.
  fx = grid_fixture(400, 300);
  before = probe::layer_state(fx.layer);
  ASSERT_TRUE(probe::gui_start("rendering-repeat", "absent GIMP Lentavo 3"));
  const probe::CallResult again = probe::call_lentavo(GIMP_RUN_WITH_LAST_VALS, fx, lentavo::kDefaultVals);
  EXPECT_EQ(probe::gui_await("rendering-repeat"), "ok") << "a dialog showed";
  ASSERT_EQ(again.status, GIMP_PDB_SUCCESS) << again.message;
  EXPECT_EQ(probe::layer_state(fx.layer).pixels.data, mapped.pixels.data);
  gimp_image_delete(fx.image);

  // Back to precise, the default the later cases see in both languages.
  fx = grid_fixture(400, 300);
  run = run_dialog(fx, "rendering-back", move_focus(kViewScale, kRenderingBox, "space") + "; key Escape; gone");
  EXPECT_EQ(run.steps, "ok");
  EXPECT_EQ(run.call.status, GIMP_PDB_CANCEL);
  EXPECT_TRUE(stored_choice_is(0)) << "Cancel stores nothing";
  gimp_image_delete(fx.image);
  const lentavo::RenderingVals back{1};
  probe::store_blob(lentavo::kRenderingSettingsKey, &back, sizeof back);
}

TEST(GuiDialog, ShowsTheStoredSettingsWithTheirPreviewAndEveryControlActs) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  struct Case {
    const char* name;
    int type, width, height;
    bool selection;
  } cases[] = {
      {"RGB", 0, 400, 300, false}, {"GRAY-selection", 2, 400, 300, true}, {"INDEXED-portrait", 4, 300, 400, false}};
  // Distinctive stored values; every control is then moved once, so each
  // shown value and state shows in the stored result.
  const TransformVals stored{50.0f, 24.0f, 30.0f, 0.0f, 0, 1, 0};
  TransformVals want = stored;
  want.inclination = 1.0f;  // one step right on its scale; stuck now at (50, 1)
  want.viewangle = 49.0f;   // one step left, and the inclination follows
  want.inclination = *lentavo::stick_inclination(49.0f, 50.0, 1.0, false);
  want.focallength = 25.0f;  // one step right; the lens sets the view angle
  want.viewangle = *lentavo::lens_viewangle(25.0f, 30.0f);
  want.chipwidth = 31.0f;
  want.viewangle = *lentavo::lens_viewangle(25.0f, 31.0f);
  want.perspective = 1;  // both boxes toggled
  want.stickincl = 0;
  const std::string steps =
      move_focus(kViewScale, kInclScale, "Right") + "; " + move_focus(kInclScale, kViewScale, "Left") + "; " +
      move_focus(kViewScale, kFocalScale, "Right") + "; " + move_focus(kFocalScale, kChipScale, "Right") + "; " +
      move_focus(kChipScale, kPerspectiveBox, "space") + "; " + move_focus(kPerspectiveBox, kStickBox, "space") + "; ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string open = std::string("dialog-open-") + c.name, edited = std::string("dialog-edited-") + c.name;
    probe::Fixture fx = fixture(c.type, c.width, c.height, c.selection, 51);
    probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
    // The canvas as it was: the result is compared in the layer's old place.
    store_fit(false);
    const probe::LayerState before = probe::layer_state(fx.layer);
    const Box box = mask_box(fx.layer);
    const int images = image_count();

    const DialogRun run = run_dialog(
        fx, c.name,
        "shot " + open + "; name title-" + std::string(c.name) + "; " + steps + "shot " + edited + "; key alt+o; gone");
    EXPECT_EQ(run.steps, "ok");
    ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
    EXPECT_EQ(image_count(), images) << "the preview image outlives the dialog";
    EXPECT_EQ(probe::read_work_file(std::string("title-") + c.name), "GIMP Lentavo");
    EXPECT_TRUE(stored_settings_are(want));
    EXPECT_EQ(probe::stored_blob(lentavo::kUISettingsKey), kUiShowDialog);
    EXPECT_EQ(stored_fit(), 0);
    EXPECT_TRUE(mapped_as_core(before, fx, want, box));
    EXPECT_TRUE(
        shows_preview(probe::load_shot(probe::shot_path(open)), expected_preview(before.pixels, fx.image, stored)));
    EXPECT_TRUE(
        shows_preview(probe::load_shot(probe::shot_path(edited)), expected_preview(before.pixels, fx.image, want)));
    gimp_image_delete(fx.image);
  }
}

TEST(GuiDialog, FocalLengthSetsTheViewAngleAndRedrawsThePreview) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  const TransformVals stored{65.0f, 18.0f, 35.0f, 0.0f, 0, 0, 1};
  TransformVals want = stored;
  want.focallength = 50.0f;
  want.viewangle = *lentavo::lens_viewangle(50.0f, 35.0f);
  EXPECT_NEAR(want.viewangle, 38.6, 0.05);
  probe::Fixture fx = grid_fixture(400, 300);
  probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
  const probe::LayerState before = probe::layer_state(fx.layer);
  const Box box = mask_box(fx.layer);

  const DialogRun run = run_dialog(
      fx, "lens", "shot lens-open; " + type_value(kViewScale, kFocalSpin, "50") + "; shot lens-50; key alt+o; gone");
  EXPECT_EQ(run.steps, "ok");
  ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
  EXPECT_TRUE(stored_settings_are(want));
  EXPECT_TRUE(mapped_as_core(before, fx, want, box));
  const Image at_open = probe::load_shot(probe::shot_path("lens-open"));
  const Image at_50 = probe::load_shot(probe::shot_path("lens-50"));
  Place p_open, p_50;
  EXPECT_TRUE(shows_preview(at_open, expected_preview(before.pixels, fx.image, stored), &p_open));
  EXPECT_TRUE(shows_preview(at_50, expected_preview(before.pixels, fx.image, want), &p_50));
  EXPECT_EQ(p_open.x, p_50.x);
  EXPECT_EQ(p_open.y, p_50.y);
  EXPECT_TRUE(area(at_open, p_open, 0, 0, kSide, kSide) != area(at_50, p_50, 0, 0, kSide, kSide))
      << "the preview was not redrawn";
  gimp_image_delete(fx.image);
}

TEST(GuiDialog, StuckInclinationFollowsTheViewAngle) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  struct Case {
    const char* name;
    int perspective;
    const char* typed;
    float viewangle;
    double inclination;  // about
  } cases[] = {{"perspective", 1, "40", 40.0f, 15.6}, {"cone", 0, "50", 50.0f, 17.4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransformVals stored{60.0f, 18.0f, 35.0f, 10.0f, c.perspective, 1, 1};
    TransformVals want = stored;
    want.viewangle = c.viewangle;
    want.inclination = *lentavo::stick_inclination(c.viewangle, 60.0, 10.0, c.perspective != 0);
    EXPECT_NEAR(want.inclination, c.inclination, 0.05);
    probe::Fixture fx = grid_fixture(400, 300);
    probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
    const probe::LayerState before = probe::layer_state(fx.layer);
    const Box box = mask_box(fx.layer);
    const std::string open = std::string("stick-open-") + c.name, moved = std::string("stick-") + c.name;

    const DialogRun run = run_dialog(
        fx, moved,
        "shot " + open + "; " + type_value(kViewScale, kViewSpin, c.typed) + "; shot " + moved + "; key alt+o; gone");
    EXPECT_EQ(run.steps, "ok");
    ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
    EXPECT_TRUE(stored_settings_are(want));
    EXPECT_TRUE(mapped_as_core(before, fx, want, box));
    EXPECT_TRUE(
        shows_preview(probe::load_shot(probe::shot_path(open)), expected_preview(before.pixels, fx.image, stored)));
    EXPECT_TRUE(
        shows_preview(probe::load_shot(probe::shot_path(moved)), expected_preview(before.pixels, fx.image, want)));
    gimp_image_delete(fx.image);
  }
}

TEST(GuiDialog, OkMapsInOneUndoStepAndLastValuesRepeatItWithoutTheDialog) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  const TransformVals stored{55.0f, 18.0f, 35.0f, 0.0f, 0, 0, 1};
  probe::Fixture fx = fixture(0, 400, 300, false, 54);
  gimp_image_set_filename(fx.image, "/tmp/dialog-ok-fixture.xcf");
  const gint32 display = gimp_display_new(fx.image);
  gimp_displays_flush();
  probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
  // The layer's place after OK and after Repeat compared: the canvas stays.
  store_fit(false);
  const probe::LayerState before = probe::layer_state(fx.layer);
  const Box box = mask_box(fx.layer);
  const auto restored = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(probe::same_layer(before, probe::layer_state(fx.layer)));
  };

  const DialogRun run = run_dialog(fx, "ok", "key alt+o; gone");
  EXPECT_EQ(run.steps, "ok");
  ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
  EXPECT_TRUE(stored_settings_are(stored));
  EXPECT_EQ(probe::stored_blob(lentavo::kUISettingsKey), kUiShowDialog);
  EXPECT_TRUE(mapped_as_core(before, fx, stored, box));
  EXPECT_TRUE(gimp_image_is_dirty(fx.image));
  const probe::LayerState mapped = probe::layer_state(fx.layer);
  gimp_displays_flush();
  ASSERT_TRUE(probe::gui_request("key dialog-ok-fixture ctrl+z"));
  g_usleep(500000);
  restored("undo after OK");

  // "Repeat": the stored settings, not the call's, and no dialog.
  const TransformVals ignored{120.0f, 10.0f, 20.0f, 30.0f, 1, 1, 0};
  ASSERT_TRUE(probe::gui_start("repeat", "absent GIMP Lentavo 3"));
  const probe::CallResult again = probe::call_lentavo(GIMP_RUN_WITH_LAST_VALS, fx, ignored);
  EXPECT_EQ(probe::gui_await("repeat"), "ok") << "a dialog showed";
  ASSERT_EQ(again.status, GIMP_PDB_SUCCESS) << again.message;
  EXPECT_TRUE(mapped_as_core(before, fx, stored, box));
  const probe::LayerState repeated = probe::layer_state(fx.layer);
  EXPECT_EQ(repeated.pixels.width, mapped.pixels.width);
  EXPECT_EQ(repeated.pixels.height, mapped.pixels.height);
  EXPECT_EQ(repeated.offx, mapped.offx);
  EXPECT_EQ(repeated.offy, mapped.offy);
  EXPECT_EQ(repeated.pixels.data, mapped.pixels.data);
  EXPECT_TRUE(stored_settings_are(stored));
  gimp_displays_flush();
  ASSERT_TRUE(probe::gui_request("key dialog-ok-fixture ctrl+z"));
  g_usleep(500000);
  restored("undo after the repeat");
  gimp_display_delete(display);
  store_fit(true);
}

struct Canvas {
  int width, height;
};
Canvas canvas_of(gint32 image) { return {gimp_image_width(image), gimp_image_height(image)}; }

// OK on an image of one layer fits the canvas to the mapped layer: the
// canvas is the layer, at 0,0, and one Ctrl+Z takes both back.  With the
// box off, with a second layer, from a script and from Repeat the canvas
// stays as it was.
TEST(GuiDialog, OkFitsTheCanvasToTheResultAndOneUndoTakesBothBack) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  struct Case {
    const char* name;
    TransformVals v;
    bool box_on, second_layer, fitted;
  } cases[] = {
      {"fit-perspective", {65.0f, 18.0f, 35.0f, 15.0f, 1, 0, 1}, true, false, true},
      {"fit-cone", {65.0f, 18.0f, 35.0f, 15.0f, 0, 0, 1}, true, false, true},
      {"fit-off", {65.0f, 18.0f, 35.0f, 15.0f, 1, 0, 1}, false, false, false},
      {"fit-two-layers", {65.0f, 18.0f, 35.0f, 15.0f, 1, 0, 1}, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe::Fixture fx = grid_fixture(400, 300);
    if (c.second_layer) {
      const gint32 other = gimp_layer_new(fx.image, "other", 40, 30, GIMP_RGBA_IMAGE, 100.0, GIMP_NORMAL_MODE);
      gimp_image_insert_layer(fx.image, other, 0, -1);
      gimp_image_set_active_layer(fx.image, fx.layer);
      gimp_image_clean_all(fx.image);
    }
    gimp_image_set_filename(fx.image, (std::string("/tmp/dialog-") + c.name + ".xcf").c_str());
    const gint32 display = gimp_display_new(fx.image);
    gimp_displays_flush();
    probe::store_blob(lentavo::kSettingsKey, &c.v, sizeof c.v);
    store_fit(true);
    const probe::LayerState before = probe::layer_state(fx.layer);
    const Canvas was = canvas_of(fx.image);
    const Box box = mask_box(fx.layer);
    Image core = before.pixels;
    ASSERT_EQ(lentavo::apply_in_place(core, c.v, box, rendering_in_use()), lentavo::Refusal::none);

    const std::string toggle = c.box_on ? "" : move_focus(kViewScale, kFitBox, "space") + "; ";
    const DialogRun run = run_dialog(fx, c.name, toggle + "shot " + std::string(c.name) + "; key alt+o; gone");
    EXPECT_EQ(run.steps, "ok");
    ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
    EXPECT_EQ(stored_fit(), c.box_on ? 1 : 0);
    const probe::LayerState after = probe::layer_state(fx.layer);
    EXPECT_EQ(after.pixels.data, core.data) << "the pixels are not the core's";
    const Canvas now = canvas_of(fx.image);
    if (c.fitted) {
      EXPECT_EQ(now.width, after.pixels.width);
      EXPECT_EQ(now.height, after.pixels.height);
      EXPECT_EQ(after.offx, 0);
      EXPECT_EQ(after.offy, 0);
      EXPECT_TRUE(now.width != was.width || now.height != was.height) << "the result had the canvas's size";
    } else {
      EXPECT_EQ(now.width, was.width);
      EXPECT_EQ(now.height, was.height);
      EXPECT_TRUE(after.offx != 0 || after.offy != 0 || after.pixels.width != was.width) << "nothing moved";
    }
    gimp_displays_flush();
    ASSERT_TRUE(probe::gui_request(std::string("key dialog-") + c.name + " ctrl+z"));
    g_usleep(500000);
    EXPECT_TRUE(probe::same_layer(before, probe::layer_state(fx.layer))) << "after one undo";
    EXPECT_EQ(canvas_of(fx.image).width, was.width) << "after one undo";
    EXPECT_EQ(canvas_of(fx.image).height, was.height) << "after one undo";

    // Scripts and Repeat keep the canvas whatever the dialog stored.
    if (c.fitted) {
      store_fit(true);
      for (const gint32 mode : {GIMP_RUN_NONINTERACTIVE, GIMP_RUN_WITH_LAST_VALS}) {
        SCOPED_TRACE(mode);
        const probe::CallResult r = probe::call_lentavo(mode, fx, c.v);
        ASSERT_EQ(r.status, GIMP_PDB_SUCCESS) << r.message;
        EXPECT_EQ(canvas_of(fx.image).width, was.width);
        EXPECT_EQ(canvas_of(fx.image).height, was.height);
        ASSERT_TRUE(probe::gui_request(std::string("key dialog-") + c.name + " ctrl+z"));
        g_usleep(500000);
      }
    }
    gimp_display_delete(display);
  }
  store_fit(true);
}

TEST(GuiDialog, CancelAndClosingTheWindowChangeAndStoreNothing) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  struct Case {
    const char* name;
    const char* close;
  } cases[] = {{"cancel-alt-c", "key alt+c"}, {"cancel-clicked", "click -146 -27"}, {"closed-escape", "key Escape"}};
  const TransformVals stored{50.0f, 24.0f, 30.0f, 5.0f, 0, 1, 0};
  // A blob of another size: a run would load none of it and write its own
  // four bytes in its place.
  const std::vector<guchar> ui_before{2, 0, 0, 0, 9, 9, 9, 9};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe::Fixture fx = fixture(0, 400, 300, true, 55);
    probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
    probe::store_blob(lentavo::kUISettingsKey, ui_before.data(), ui_before.size());
    const probe::LayerState before = probe::layer_state(fx.layer);
    const int images = image_count();

    // The settings are edited in place before the dialog is left.
    const DialogRun run = run_dialog(
        fx, c.name,
        type_value(kViewScale, kViewSpin, "70") + "; shot " + std::string(c.name) + "; " + c.close + "; gone");
    EXPECT_EQ(run.steps, "ok");
    EXPECT_EQ(run.call.status, GIMP_PDB_CANCEL);
    EXPECT_EQ(image_count(), images) << "the preview image outlives the dialog";
    EXPECT_TRUE(probe::same_layer(before, probe::layer_state(fx.layer)));
    EXPECT_FALSE(gimp_image_is_dirty(fx.image));
    EXPECT_TRUE(stored_settings_are(stored));
    EXPECT_EQ(probe::stored_blob(lentavo::kUISettingsKey), ui_before);
    gimp_image_delete(fx.image);
  }
  probe::store_blob(lentavo::kUISettingsKey, kUiShowDialog.data(), kUiShowDialog.size());
}

// Stored values no control can show open as the defaults; a value typed
// in that the plug-in refuses shows the reason under a faded preview whose
// label says it is not current, and OK does nothing until the value maps,
// also when the refused value is still being typed as OK is pressed; OK
// then maps and stores what the fields show.
TEST(GuiDialog, StoredNaNOpensOnTheDefaultsAndARefusedValueShowsWhy) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TransformVals stored{nan, 500.0f, 35.0f, nan, 0, 0, 1};
  TransformVals shown = lentavo::kDefaultVals;
  shown.viewangle = 70.0f;
  shown.chipwidth = stored.chipwidth;  // within its control: kept
  // Typed and not entered when OK is pressed: still what the user saw.
  TransformVals want = shown;
  want.viewangle = 72.0f;
  probe::Fixture fx = grid_fixture(400, 300);
  probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
  const probe::LayerState before = probe::layer_state(fx.layer);
  const Box box = mask_box(fx.layer);

  // OK while refused leaves the focus on OK: a click puts it back in the
  // view angle's field (from the left edge: the buttons from the photo sit
  // right of the fields).
  const std::string to_view = "click 628 43; key ctrl+a; ";
  const DialogRun run = run_dialog(
      fx, "refused",
      "shot refused-open; " + type_value(kViewScale, kViewSpin, "180") + "; shot refused-180; key alt+o; sleep 1; " +
          "shot refused-ok; " + to_view + "type 70; key Tab; shot refused-70; " + move_focus(kFocalScale, kViewSpin) +
          " ctrl+a; type 180; press alt+o; sleep 1; shot refused-typed; " + to_view + "type 72; press alt+o; gone");
  EXPECT_EQ(run.steps, "ok");
  ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
  EXPECT_TRUE(stored_settings_are(want));
  EXPECT_TRUE(mapped_as_core(before, fx, want, box));

  const Image open = probe::load_shot(probe::shot_path("refused-open"));
  const Image refused = probe::load_shot(probe::shot_path("refused-180"));
  const Image again = probe::load_shot(probe::shot_path("refused-70"));
  Place at, at_again;
  ASSERT_TRUE(shows_preview(open, expected_preview(before.pixels, fx.image, lentavo::kDefaultVals), &at));
  EXPECT_TRUE(shows_preview(again, expected_preview(before.pixels, fx.image, shown), &at_again));
  EXPECT_EQ(at.x, at_again.x);
  EXPECT_EQ(at.y, at_again.y);
  // Refused: the last picture faded, the frame's label changed, a text
  // under the preview; all gone again once the value maps.
  EXPECT_TRUE(area(open, at, 0, 0, kSide, kSide) != area(refused, at, 0, 0, kSide, kSide)) << "not faded";
  const auto label = [&](const Image& shot) { return area(shot, at, -16, -24, 160, 22); };
  // Text in the strip just under the preview (the window, once grown for
  // the reason, keeps its size).
  const auto reason = [&](const Image& shot) { return text_bands(shot, at, 0, kSide, kSide + 27, kSide + 33); };
  EXPECT_TRUE(label(open) != label(refused)) << "the frame's label does not say the preview is not current";
  EXPECT_FALSE(reason(refused).empty()) << "no reason under the preview";
  EXPECT_TRUE(label(open) == label(again));
  EXPECT_TRUE(reason(again).empty()) << "the reason stays after the value maps";
  EXPECT_FALSE(reason(probe::load_shot(probe::shot_path("refused-ok"))).empty()) << "OK closed the dialog";
  EXPECT_FALSE(reason(probe::load_shot(probe::shot_path("refused-typed"))).empty())
      << "OK on a refused value being typed";
  gimp_image_delete(fx.image);
}

// A 400 x 300 grid saved as a JPEG whose EXIF tags exiv2 then sets (none
// when empty), opened again as the user would open a photo.
probe::Fixture jpeg_fixture(const std::string& name, const std::string& exiv2_commands) {
  probe::Fixture grid = grid_fixture(400, 300);
  const std::string path = probe::work_dir() + "/" + name + ".jpg";
  EXPECT_TRUE(gimp_file_save(GIMP_RUN_NONINTERACTIVE, grid.image, grid.layer, path.c_str(), path.c_str()));
  gimp_image_delete(grid.image);
  if (!exiv2_commands.empty()) {
    const std::string cmd = "exiv2 " + exiv2_commands + " '" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  probe::Fixture fx{gimp_file_load(GIMP_RUN_NONINTERACTIVE, path.c_str(), path.c_str()), -1};
  if (fx.image != -1) {
    fx.layer = gimp_image_get_active_layer(fx.image);
    gimp_image_clean_all(fx.image);
  }
  return fx;
}

// The phone's tags: 4.15 mm, 29 mm in 35 mm film, no focal plane
// resolution.  The button keeps the focal length and sets the chip width
// that gives the photo's view angle through the lens rule.
TEST(GuiDialog, ViewAngleFromThePhotoFillsTheLensAndRedrawsThePreview) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  const probe::Fixture fx = jpeg_fixture(
      "phone", "-M'set Exif.Photo.FocalLength Rational 415/100' -M'set Exif.Photo.FocalLengthIn35mmFilm Short 29'");
  ASSERT_NE(fx.image, -1);
  lentavo::ExifTags tags;
  tags.focal_length = 4.15;
  tags.focal_length_35mm = 29.0;
  tags.width = 400;
  tags.height = 300;
  const std::optional<lentavo::Lens> lens = lentavo::lens_for_viewangle(lentavo::exif_viewangle(tags), tags);
  ASSERT_TRUE(lens.has_value());
  const TransformVals stored{65.0f, 18.0f, 35.0f, 0.0f, 0, 0, 1};
  TransformVals want = stored;
  want.focallength = lens->focallength;
  want.chipwidth = lens->chipwidth;
  want.viewangle = *lentavo::lens_viewangle(lens->focallength, lens->chipwidth);
  EXPECT_EQ(want.focallength, 4.15f);
  EXPECT_NEAR(want.viewangle, 61.7, 0.05);
  probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
  const probe::LayerState before = probe::layer_state(fx.layer);
  const Box box = mask_box(fx.layer);

  // Opening changes nothing: the stored settings show until the button.
  const DialogRun run =
      run_dialog(fx, "exif", "shot exif-open; key alt+v; shot exif-pressed; key alt+o; gone");
  EXPECT_EQ(run.steps, "ok");
  ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
  EXPECT_TRUE(stored_settings_are(want));
  EXPECT_TRUE(mapped_as_core(before, fx, want, box));
  const Image open = probe::load_shot(probe::shot_path("exif-open"));
  const Image pressed = probe::load_shot(probe::shot_path("exif-pressed"));
  Place p_open, p_pressed;
  EXPECT_TRUE(shows_preview(open, expected_preview(before.pixels, fx.image, stored), &p_open));
  EXPECT_TRUE(shows_preview(pressed, expected_preview(before.pixels, fx.image, want), &p_pressed));
  EXPECT_TRUE(area(open, p_open, 0, 0, kSide, kSide) != area(pressed, p_pressed, 0, 0, kSide, kSide))
      << "the preview was not redrawn";
  gimp_image_delete(fx.image);
}

// Without the tags the button cannot be pressed: its mnemonic and a click
// on it leave the settings as they were.
TEST(GuiDialog, ViewAngleFromThePhotoIsInsensitiveWithoutTheTags) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  struct Case {
    const char* name;
    const char* tags;
  } cases[] = {{"no-exif", ""}, {"focal-length-only", "-M'set Exif.Photo.FocalLength Rational 415/100'"}};
  const TransformVals stored{65.0f, 18.0f, 35.0f, 0.0f, 0, 0, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const probe::Fixture fx = jpeg_fixture(c.name, c.tags);
    ASSERT_NE(fx.image, -1);
    probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
    const DialogRun run = run_dialog(fx, c.name, "key alt+v; sleep 1; key alt+o; gone");
    EXPECT_EQ(run.steps, "ok");
    ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
    EXPECT_TRUE(stored_settings_are(stored));
    gimp_image_delete(fx.image);
  }
}

// A photo with FocalLength alone: the crop factor field fills in lensfun's
// for a camera the database knows, and the button then takes the angle it
// gives; for an unknown camera the button waits for a crop factor typed in.
TEST(GuiDialog, CropFactorGivesAFocalLengthAloneItsViewAngle) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  struct Case {
    const char* name;
    const char* tags;
    double focal;
    double crop;       // what the view angle takes
    const char* keys;  // before the button
  } cases[] = {
      {"known-camera",
       "-M'set Exif.Image.Make Ascii Canon' -M'set Exif.Image.Model Ascii Canon EOS 70D' "
       "-M'set Exif.Photo.FocalLength Rational 50/1'",
       50.0, 1.6, ""},
      {"typed", "-M'set Exif.Image.Make Ascii Nobody' -M'set Exif.Photo.FocalLength Rational 415/100'", 4.15, 7.0,
       "key alt+f ctrl+a; type 7; key Tab; "},
  };
  const TransformVals stored{65.0f, 18.0f, 35.0f, 0.0f, 0, 0, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const probe::Fixture fx = jpeg_fixture(c.name, c.tags);
    ASSERT_NE(fx.image, -1);
    lentavo::ExifTags tags;
    tags.focal_length = c.focal;
    tags.width = 400;
    tags.height = 300;
    const lentavo::ExifViewAngle va = lentavo::exif_viewangle(tags, lentavo::CropFactor{c.crop, ""});
    // The 4:3 photo on the 3:2 sensor's full height at 1.6; the whole frame at 7.
    const double width = c.crop == 1.6 ? 43.266615 / 1.6 / std::sqrt(13.0) * 2.0 * 4.0 / 3.0 : 43.266615 / 7.0 * 0.8;
    EXPECT_NEAR(*va.degrees, 2.0 * std::atan(width / (2.0 * c.focal)) * 180.0 / M_PI, 1e-6);
    const std::optional<lentavo::Lens> lens = lentavo::lens_for_viewangle(va, tags);
    ASSERT_TRUE(lens.has_value());
    TransformVals want = stored;
    want.focallength = lens->focallength;
    want.chipwidth = lens->chipwidth;
    want.viewangle = *lentavo::lens_viewangle(lens->focallength, lens->chipwidth);
    probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
    // Before a crop factor the button of the unknown camera does nothing.
    std::string steps = "key alt+v; sleep 1; ";
    steps += c.keys;
    steps += "key alt+v; key alt+o; gone";
    const DialogRun run = run_dialog(fx, c.name, steps);
    EXPECT_EQ(run.steps, "ok");
    ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
    EXPECT_TRUE(stored_settings_are(want));
    gimp_image_delete(fx.image);
  }
}

// Rendered scenes seen at the stored view angle: the button sets the
// inclination the verticals give, the preview follows, and a report of the
// lines shows under the options; without verticals it says why and the
// inclination stays.
TEST(GuiDialog, InclinationFromThePhotoSetsTheInclinationAndReportsTheLines) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  struct Case {
    const char* name;
    double roll;
    bool verticals;
  } cases[] = {{"inclined", 0.0, true}, {"rolled", 0.6, true}, {"no-verticals", 0.0, false}};
  const TransformVals stored{70.0f, 18.0f, 35.0f, 0.0f, 0, 0, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lentavo::scene::Camera cam;
    cam.width = 960;
    cam.height = 640;
    cam.viewangle = 70.0;
    cam.inclination = 12.0;
    cam.roll = c.roll;
    cam.supersample = 2;
    lentavo::scene::Content content;
    content.verticals = c.verticals;
    probe::Fixture fx;
    fx.image = gimp_image_new(cam.width, cam.height, GIMP_RGB);
    fx.layer = gimp_layer_new(fx.image, "photo", cam.width, cam.height, GIMP_RGB_IMAGE, 100.0, GIMP_NORMAL_MODE);
    gimp_image_insert_layer(fx.image, fx.layer, 0, 0);
    probe::write_pixels(fx.layer, lentavo::scene::render_image(cam, content));
    gimp_image_clean_all(fx.image);
    probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
    probe::store_blob(lentavo::kProjectionSettingsKey, &lentavo::kDefaultProjectionVals,
                      sizeof lentavo::kDefaultProjectionVals);
    const probe::LayerState before = probe::layer_state(fx.layer);
    const std::string open = std::string("incl-open-") + c.name, pressed = std::string("incl-") + c.name;

    const DialogRun run = run_dialog(
        fx, pressed, "shot " + open + "; key alt+i; sleep 2; shot " + pressed + "; key alt+o; gone");
    EXPECT_EQ(run.steps, "ok");
    ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
    const std::vector<guchar> blob = probe::stored_blob(lentavo::kSettingsKey);
    ASSERT_EQ(blob.size(), sizeof(TransformVals));
    TransformVals got;
    std::memcpy(&got, blob.data(), sizeof got);
    TransformVals want = stored;
    if (c.verticals) {
      EXPECT_NEAR(got.inclination, 12.0, 0.1);
      want.inclination = got.inclination;
    }
    EXPECT_TRUE(stored_settings_are(want));
    // The roll is set with it, into its own record.
    const std::vector<guchar> pblob = probe::stored_blob(lentavo::kProjectionSettingsKey);
    ASSERT_EQ(pblob.size(), sizeof(lentavo::ProjectionVals));
    lentavo::ProjectionVals proj;
    std::memcpy(&proj, pblob.data(), sizeof proj);
    EXPECT_EQ(proj.sphere, 0);
    if (c.verticals) {
      EXPECT_NEAR(proj.roll, c.roll, 0.05);
    }
    probe::store_blob(lentavo::kProjectionSettingsKey, &lentavo::kDefaultProjectionVals,
                      sizeof lentavo::kDefaultProjectionVals);

    const Image at_open = probe::load_shot(probe::shot_path(open));
    const Image at_pressed = probe::load_shot(probe::shot_path(pressed));
    Place p_open, p_pressed;
    ASSERT_TRUE(shows_preview(at_open, expected_preview(before.pixels, fx.image, stored), &p_open));
    EXPECT_TRUE(shows_preview(at_pressed, expected_preview(before.pixels, fx.image, want, rendering_in_use(), proj.roll),
                              &p_pressed));
    if (c.verticals) {
      EXPECT_TRUE(area(at_open, p_open, 0, 0, kSide, kSide) != area(at_pressed, p_pressed, 0, 0, kSide, kSide))
          << "the preview was not redrawn";
    }
    // The report: text right of the preview, below the rendering choice
    // and the lens's line, where nothing shows before the button; one
    // line, also for a rolled photo, whose roll the mapping now takes.
    const auto report = [&](const Image& shot, Place at) {
      return text_bands(shot, at, kSide + 8, kSide + 150, kSide + 132, kSide + 158);
    };
    EXPECT_TRUE(report(at_open, p_open).empty());
    EXPECT_EQ(report(at_pressed, p_pressed).size(), 1u);
    gimp_image_delete(fx.image);
  }
}

// The button's inclination is the procedure's on the same pixels and view
// angle: for the whole layer and for a selection's box off its centre,
// which both measure as the mapping would map it.
TEST(GuiDialog, InclinationFromThePhotoIsTheProceduresEstimate) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  const TransformVals stored{70.0f, 18.0f, 35.0f, 0.0f, 0, 0, 1};
  for (const bool selection : {false, true}) {
    SCOPED_TRACE(selection ? "selection" : "whole layer");
    lentavo::scene::Camera cam;
    cam.width = 960;
    cam.height = 640;
    cam.viewangle = 70.0;
    cam.inclination = 12.0;
    cam.supersample = 2;
    probe::Fixture fx;
    fx.image = gimp_image_new(cam.width, cam.height, GIMP_RGB);
    fx.layer = gimp_layer_new(fx.image, "photo", cam.width, cam.height, GIMP_RGB_IMAGE, 100.0, GIMP_NORMAL_MODE);
    gimp_image_insert_layer(fx.image, fx.layer, 0, 0);
    probe::write_pixels(fx.layer, lentavo::scene::render_image(cam));
    if (selection) gimp_image_select_rectangle(fx.image, GIMP_CHANNEL_OP_REPLACE, 40, 100, 800, 500);
    gimp_image_clean_all(fx.image);
    // The procedure first: OK then maps the layer.
    gint nret = 0;
    GimpParam* ret = gimp_run_procedure("gimp_lentavo_estimate_inclination", &nret, GIMP_PDB_INT32,
                                        GIMP_RUN_NONINTERACTIVE, GIMP_PDB_IMAGE, fx.image, GIMP_PDB_DRAWABLE,
                                        fx.layer, GIMP_PDB_FLOAT, static_cast<gdouble>(stored.viewangle), GIMP_PDB_END);
    ASSERT_EQ(nret, 7);
    ASSERT_EQ(ret[1].data.d_int32, TRUE) << ret[6].data.d_string;
    const double procedure = ret[2].data.d_float;
    gimp_destroy_params(ret, nret);

    probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
    const std::string name = selection ? "incl-same-selection" : "incl-same-layer";
    const DialogRun run = run_dialog(fx, name, "key alt+i; sleep 2; key alt+o; gone");
    EXPECT_EQ(run.steps, "ok");
    ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
    const std::vector<guchar> blob = probe::stored_blob(lentavo::kSettingsKey);
    ASSERT_EQ(blob.size(), sizeof(TransformVals));
    TransformVals got;
    std::memcpy(&got, blob.data(), sizeof got);
    std::printf("%s: dialog %.6f, procedure %.6f\n", selection ? "selection" : "whole layer",
                static_cast<double>(got.inclination), procedure);
    EXPECT_NEAR(got.inclination, procedure, 0.001);
    // The button set the roll too, and OK stored it: the dialogs after this
    // one open level.
    probe::store_blob(lentavo::kProjectionSettingsKey, &lentavo::kDefaultProjectionVals,
                      sizeof lentavo::kDefaultProjectionVals);
    gimp_image_delete(fx.image);
  }
}

// Help goes to the help page the project installs, in the session's
// language: through GIMP's web browser procedure where it exists, and
// straight to the local page where it does not (run_gui.sh with
// LENTAVO_GUI_NO_BROWSER); the session's stand-in browser records what it
// is asked to open.
TEST(GuiHelp, HelpOpensThePluginsOwnPageInTheSessionsLanguage) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  const char* datadir = std::getenv("LENTAVO_DATADIR");
  ASSERT_NE(datadir, nullptr);
  const char* env = std::getenv("LENTAVO_GUI_LANGUAGE");
  const std::string lang = env != nullptr ? env : "en";
  const bool no_browser = std::getenv("LENTAVO_GUI_NO_BROWSER") != nullptr &&
                          std::string(std::getenv("LENTAVO_GUI_NO_BROWSER")) == "1";
  EXPECT_EQ(gimp_procedural_db_proc_exists("plug-in-web-browser"), !no_browser);
  const std::string page = std::string(datadir) + "/help/" + lang + "/index.html";
  ASSERT_TRUE(std::ifstream(page).good()) << page << " is missing: run cmake --install";
  std::remove((probe::work_dir() + "/opened.txt").c_str());
  probe::Fixture fx = fixture(0, 200, 150, false, 61);
  const DialogRun run = run_dialog(fx, "help", "key F1; sleep 3; absent Error 1; key Escape; gone");
  EXPECT_EQ(run.steps, "ok");
  EXPECT_EQ(run.call.status, GIMP_PDB_CANCEL);
  const std::string opened = probe::read_work_file("opened.txt");
  EXPECT_NE(opened.find(page), std::string::npos) << opened;  // a path or a file URI
  gimp_image_delete(fx.image);
}

// The estimate's report describes the numbers it was made with: a change
// of the view angle, of the inclination, of the mode or of the selection
// (in the image window, while the dialog is open) takes it away; the
// rendering choice, which the estimate does not read, leaves it.
TEST(GuiDialog, TheEstimatesReportGoesWhenItsNumbersChange) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  struct Case {
    const char* name;
    std::string change;
    bool stays;
    bool selection = false;
  } cases[] = {
      {"stale-view-angle", type_value(kViewScale, kViewSpin, "69"), false},
      {"stale-inclination", move_focus(kViewScale, kInclScale, "Right"), false},
      {"stale-perspective", move_focus(kViewScale, kPerspectiveBox, "space"), false},
      {"stale-rendering", move_focus(kViewScale, kRenderingBox, "space"), true},
      // Select > None in the image window, then back to the dialog.
      {"stale-selection", "wait stale-selection; key shift+ctrl+a; sleep 1; wait GIMP Lentavo; key shift", false,
       true},
  };
  const TransformVals stored{70.0f, 18.0f, 35.0f, 0.0f, 0, 0, 1};
  lentavo::scene::Camera cam;
  cam.width = 960;
  cam.height = 640;
  cam.viewangle = 70.0;
  cam.inclination = 12.0;
  cam.roll = 0.6;
  cam.supersample = 2;
  const Image photo = lentavo::scene::render_image(cam, lentavo::scene::Content{});
  const lentavo::RenderingVals rendering{1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe::Fixture fx;
    fx.image = gimp_image_new(cam.width, cam.height, GIMP_RGB);
    fx.layer = gimp_layer_new(fx.image, "photo", cam.width, cam.height, GIMP_RGB_IMAGE, 100.0, GIMP_NORMAL_MODE);
    gimp_image_insert_layer(fx.image, fx.layer, 0, 0);
    probe::write_pixels(fx.layer, photo);
    gint32 display = -1;
    if (c.selection) {
      gimp_image_select_rectangle(fx.image, GIMP_CHANNEL_OP_REPLACE, 100, 80, 500, 400);
      gimp_image_set_filename(fx.image, (std::string("/tmp/") + c.name + ".xcf").c_str());
      display = gimp_display_new(fx.image);
      gimp_displays_flush();
    }
    gimp_image_clean_all(fx.image);
    probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
    probe::store_blob(lentavo::kRenderingSettingsKey, &rendering, sizeof rendering);
    const std::string name = c.name;
    const DialogRun run = run_dialog(fx, name,
                                     "shot " + name + "-open; key alt+i; sleep 2; shot " + name + "-made; " +
                                         c.change + "; sleep 1; shot " + name + "-after; key Escape; gone");
    EXPECT_EQ(run.steps, "ok");
    EXPECT_EQ(run.call.status, GIMP_PDB_CANCEL);
    const Image made = probe::load_shot(probe::shot_path(name + "-made"));
    const Image after = probe::load_shot(probe::shot_path(name + "-after"));
    // The report's rows are below the options, right of the preview, which
    // stays where it opened.
    Place at;
    ASSERT_TRUE(shows_preview(probe::load_shot(probe::shot_path(name + "-open")),
                              expected_preview(photo, fx.image, stored), &at));
    // One line: the dialog takes the roll, so there is no advice to rotate.
    const auto report = [&](const Image& shot, int rows) {
      return text_bands(shot, at, kSide + 8, kSide + 150, kSide + 132, kSide + rows);
    };
    EXPECT_EQ(report(made, 158).size(), 1u) << "the lines";
    // Its first line's rows, which lie inside the window however it shrinks.
    EXPECT_EQ(report(after, 142).empty(), !c.stays);
    if (c.selection) {
      // The same settings: the preview redrawn as it was, in view.
      EXPECT_TRUE(area(made, at, 0, 0, kSide, kSide) == area(after, at, 0, 0, kSide, kSide))
          << "the dialog is hidden or its preview changed";
      EXPECT_TRUE(gimp_selection_is_empty(fx.image)) << "the selection was not removed";
      gimp_display_delete(display);
    } else {
      gimp_image_delete(fx.image);
    }
  }
  probe::store_blob(lentavo::kRenderingSettingsKey, &rendering, sizeof rendering);
}

// The grid as a photo of the zoom's wide end, or of a lens lensfun lacks.
constexpr const char* kKnownLens = "EF-S18-55mm f/3.5-5.6";
probe::Fixture lens_fixture(const char* lens) {
  probe::Fixture fx = grid_fixture(400, 300);
  probe::set_camera_tags(fx.image, "Canon", "Canon EOS 400D DIGITAL", lens, "18/1");
  gimp_image_clean_all(fx.image);
  return fx;
}

std::optional<lentavo::LensDistortion> grid_lens(const char* lens) {
  lentavo::ExifTags t;
  t.make = "Canon";
  t.model = "Canon EOS 400D DIGITAL";
  t.lens_model = lens;
  t.focal_length = 18.0;
  t.width = 400;
  t.height = 300;
  const std::optional<lentavo::PhotoLens> l = lentavo::photo_lens(t, std::nullopt);
  return l ? std::optional<lentavo::LensDistortion>(l->distortion) : std::nullopt;
}

::testing::AssertionResult mapped_through(const probe::LayerState& before, const probe::Fixture& fx,
                                          const TransformVals& v, const lentavo::LensDistortion& lens) {
  std::optional<lentavo::TransformPlan> plan =
      lentavo::plan_transform(lentavo::choose_transform(v), v, Box{0, 0, before.pixels.width, before.pixels.height},
                              nullptr, lentavo::Rendering::precise);
  if (!plan) return ::testing::AssertionFailure() << "the core refuses these settings";
  plan->lens = lens;
  Image core = before.pixels;
  lentavo::carry_out(core, *plan, 2);
  return probe::same_as_core(before, probe::layer_state(fx.layer), core);
}

std::vector<guchar> lens_record(std::int32_t correct) {
  return {static_cast<guchar>(correct), 0, 0, 0};
}

// The lens line under the rendering's box: its first line's rows, right
// of the preview, below its bottom edge, and the second's where it wraps.
constexpr int kLensLineTop = kSide + 112, kLensLineBottom = kSide + 134, kLensLinesBottom = kSide + 152;

// A photo whose EXIF names a lens lensfun knows: the line below the
// rendering's box names the lens and says that OK corrects it, the preview
// shows the correction; the box turns it off, the preview and the line
// follow, OK maps as shown and stores the choice, and the next dialog opens
// on it.  The classic rendering and a lens lensfun lacks keep the
// distortion and say so.
TEST(GuiDialog, TheLensLineAndBoxChooseTheCorrection) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  const TransformVals stored{65.0f, 18.0f, 35.0f, 0.0f, 0, 0, 1};
  const lentavo::RenderingVals precise{1}, classic{0};
  probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
  probe::store_blob(lentavo::kRenderingSettingsKey, &precise, sizeof precise);
  probe::store_blob(lentavo::kProjectionSettingsKey, &lentavo::kDefaultProjectionVals,
                    sizeof lentavo::kDefaultProjectionVals);
  probe::store_blob(lentavo::kLensSettingsKey, &lentavo::kDefaultLensVals, sizeof lentavo::kDefaultLensVals);
  const std::optional<lentavo::LensDistortion> lens = grid_lens(kKnownLens);
  ASSERT_TRUE(lens);
  ASSERT_FALSE(grid_lens("No Such Lens 13mm f/9"));
  const auto line = [](const Image& shot, Place at) {
    return area(shot, at, kSide + 8, kLensLineTop, 440, kLensLinesBottom - kLensLineTop);
  };
  const auto line_bands = [](const Image& shot, Place at) {
    return text_bands(shot, at, kSide + 8, kSide + 448, kLensLineTop + 24, kLensLineBottom);
  };

  // On, as nothing stored says otherwise; then off with the box.
  probe::Fixture fx = lens_fixture(kKnownLens);
  probe::LayerState before = probe::layer_state(fx.layer);
  const Image pv_on = expected_preview(before.pixels, fx.image, stored, lentavo::Rendering::precise, 0.0, lens);
  const Image pv_off = expected_preview(before.pixels, fx.image, stored, lentavo::Rendering::precise);
  ASSERT_NE(pv_on.data, pv_off.data) << "the lens changes nothing in the preview";
  // The crop factor's field, which a photo with FocalLength alone shows,
  // is one more stop on the way to the box.
  const std::string to_lens_box = move_focus(kViewScale, kLensBox, "Tab space");
  Box box = mask_box(fx.layer);
  DialogRun run = run_dialog(fx, "lens-on", "shot lens-on; " + to_lens_box + "; sleep 1; shot lens-off; key alt+o; gone");
  EXPECT_EQ(run.steps, "ok");
  ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
  EXPECT_TRUE(mapped_as_core(before, fx, stored, box, lentavo::Rendering::precise));
  EXPECT_EQ(probe::stored_blob(lentavo::kLensSettingsKey), lens_record(0));
  const Image on = probe::load_shot(probe::shot_path("lens-on"));
  const Image off = probe::load_shot(probe::shot_path("lens-off"));
  Place p_on, p_off;
  EXPECT_TRUE(shows_preview(on, pv_on, &p_on));
  EXPECT_TRUE(shows_preview(off, pv_off, &p_off));
  EXPECT_EQ(line_bands(on, p_on).size(), 1u) << "one line names the lens";
  EXPECT_TRUE(line(on, p_on) != line(off, p_off)) << "the line says nothing of the box";
  gimp_image_delete(fx.image);

  // The next dialog opens off; the box turns it on again, and OK maps
  // through the lens.
  fx = lens_fixture(kKnownLens);
  before = probe::layer_state(fx.layer);
  run = run_dialog(fx, "lens-again",
                   "shot lens-reopened; " + to_lens_box + "; key alt+o; gone");
  EXPECT_EQ(run.steps, "ok");
  ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
  EXPECT_TRUE(mapped_through(before, fx, stored, *lens));
  EXPECT_EQ(probe::stored_blob(lentavo::kLensSettingsKey), lens_record(1));
  const Image reopened = probe::load_shot(probe::shot_path("lens-reopened"));
  Place p_reopened;
  EXPECT_TRUE(shows_preview(reopened, pv_off, &p_reopened));
  EXPECT_TRUE(line(reopened, p_reopened) == line(off, p_off)) << "the reopened line is not the one turned off";
  gimp_image_delete(fx.image);

  // The classic rendering, and a lens lensfun lacks: a line of its own
  // each, and the stored choice left as it was.
  struct Case {
    const char* name;
    const char* lens;
    const lentavo::RenderingVals& rendering;
  } cases[] = {{"lens-classic", kKnownLens, classic}, {"lens-unknown", "No Such Lens 13mm f/9", precise}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe::store_blob(lentavo::kRenderingSettingsKey, &c.rendering, sizeof c.rendering);
    fx = lens_fixture(c.lens);
    before = probe::layer_state(fx.layer);
    box = mask_box(fx.layer);
    run = run_dialog(fx, c.name, std::string("shot ") + c.name + "; key alt+o; gone");
    EXPECT_EQ(run.steps, "ok");
    ASSERT_EQ(run.call.status, GIMP_PDB_SUCCESS) << run.call.message;
    const lentavo::Rendering r = c.rendering.precise ? lentavo::Rendering::precise : lentavo::Rendering::classic;
    EXPECT_TRUE(mapped_as_core(before, fx, stored, box, r));
    EXPECT_EQ(probe::stored_blob(lentavo::kLensSettingsKey), lens_record(1));
    const Image shot = probe::load_shot(probe::shot_path(c.name));
    Place at;
    EXPECT_TRUE(shows_preview(shot, expected_preview(before.pixels, fx.image, stored, r), &at));
    EXPECT_EQ(line_bands(shot, at).size(), 1u);
    EXPECT_TRUE(line(shot, at) != line(on, p_on) && line(shot, at) != line(off, p_off))
        << "the line reads as for a lens corrected or kept";
    gimp_image_delete(fx.image);
  }
  probe::store_blob(lentavo::kRenderingSettingsKey, &precise, sizeof precise);
}

// The folder the plug-in registered for its text domain, as the host
// recorded it in pluginrc: the host binds the domain there and translates
// the menu label with it (its query procedure hands out the label
// untranslated).
std::string registered_locale_dir() {
  std::ifstream in(std::string(gimp_directory()) + "/pluginrc");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string rc = ss.str(), key = "(locale-def \"gimp-lentavo\" \"";
  const std::size_t at = rc.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return rc.substr(from, rc.find('"', from) - from);
}

// The session's language (run_gui.sh): the English session takes the
// reference screenshot that the German session compares with.
TEST(GuiLanguage, MenuTitleAndLabelsFollowTheLanguage) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  const char* env = std::getenv("LENTAVO_GUI_LANGUAGE");
  const std::string lang = env != nullptr ? env : "en";
  struct Language {
    const char* code;
    const char* menu_label;
  } languages[] = {{"en", "_Adjust for panorama..."}, {"de", "Für _Panorama anpassen..."}};
  const Language* l = nullptr;
  for (const Language& x : languages)
    if (lang == x.code) l = &x;
  if (l == nullptr) GTEST_SKIP() << "no expectations for language " << lang;
  const std::string dir = registered_locale_dir();
  const char* build_dir = std::getenv("LENTAVO_LOCALEDIR");
  if (build_dir != nullptr) {
    EXPECT_EQ(dir, build_dir);
  }
  if (lang != "en") {
    const std::string mo = dir + "/" + lang + "/LC_MESSAGES/gimp-lentavo.mo";
    ASSERT_TRUE(std::ifstream(mo).good()) << mo << " is missing: run cmake --install on the build first";
  }
  // The menu label as the host translates it.
  if (setlocale(LC_MESSAGES, nullptr) == std::string("C")) setlocale(LC_MESSAGES, "");
  bindtextdomain("gimp-lentavo", dir.c_str());
  bind_textdomain_codeset("gimp-lentavo", "UTF-8");
  EXPECT_STREQ(dgettext("gimp-lentavo", "_Adjust for panorama..."), l->menu_label);
  // The procedures' blurbs and help texts, which the host translates with
  // the same domain.
  if (lang != "en") {
    for (const char* name : {"gimp_lentavo", "gimp_lentavo_precise", "gimp_lentavo_estimate_inclination"}) {
      SCOPED_TRACE(name);
      gchar *blurb, *help, *author, *copyright, *date;
      GimpPDBProcType type;
      gint nparams = 0, nreturn = 0;
      GimpParamDef *params, *rets;
      ASSERT_TRUE(gimp_procedural_db_proc_info(name, &blurb, &help, &author, &copyright, &date, &type, &nparams,
                                               &nreturn, &params, &rets));
      EXPECT_STRNE(dgettext("gimp-lentavo", blurb), blurb);
      EXPECT_STRNE(dgettext("gimp-lentavo", help), help);
    }
  }

  // The same layer and settings in both sessions.
  const TransformVals stored{50.0f, 24.0f, 30.0f, 0.0f, 0, 1, 0};
  probe::Fixture fx = fixture(0, 400, 300, false, 56);
  probe::store_blob(lentavo::kSettingsKey, &stored, sizeof stored);
  probe::store_blob(lentavo::kProjectionSettingsKey, &lentavo::kDefaultProjectionVals,
                    sizeof lentavo::kDefaultProjectionVals);
  const probe::LayerState before = probe::layer_state(fx.layer);
  const std::string shot = "language-" + lang;
  const DialogRun run = run_dialog(fx, shot, "shot " + shot + "; name title-" + lang + "; key Escape; gone");
  EXPECT_EQ(run.steps, "ok");
  EXPECT_EQ(run.call.status, GIMP_PDB_CANCEL);
  EXPECT_EQ(probe::read_work_file("title-" + lang), "GIMP Lentavo");
  const Image pv = expected_preview(before.pixels, fx.image, stored);
  const Image here = probe::load_shot(probe::shot_path(shot));
  Place p_here;
  ASSERT_TRUE(shows_preview(here, pv, &p_here));

  if (lang != "en") {
    const char* ref = std::getenv("LENTAVO_REFERENCE_SHOTS");
    ASSERT_NE(ref, nullptr) << "LENTAVO_REFERENCE_SHOTS: the English session's shots folder";
    const Image english = probe::load_shot(std::string(ref) + "/language-en.png");
    Place p_en;
    ASSERT_TRUE(shows_preview(english, pv, &p_en)) << "in the English reference";
    EXPECT_TRUE(area(here, p_here, 0, 0, kSide, kSide) == area(english, p_en, 0, 0, kSide, kSide))
        << "the preview differs between the languages";
    // Every label: the frame label above the preview, and right of it the
    // frame labels, the rows' labels and the check boxes' labels that lie
    // beside the preview, each a band of rows with text in the English
    // reference.
    const std::vector<Band> bands = text_bands(english, p_en, kSide + 8, kSide + 98, 0, kSide);
    EXPECT_EQ(bands.size(), 11u);
    for (const Band& b : bands) {
      SCOPED_TRACE("label rows " + std::to_string(b.first) + " to " + std::to_string(b.last));
      EXPECT_TRUE(area(here, p_here, kSide + 8, b.first, 90, b.last - b.first + 1) !=
                  area(english, p_en, kSide + 8, b.first, 90, b.last - b.first + 1))
          << "this label shows as in English";
    }
    EXPECT_TRUE(area(here, p_here, -16, -24, 112, 22) != area(english, p_en, -16, -24, 112, 22))
        << "the preview's frame label shows as in English";

    // A refusal in the session's language, its numbers written as the
    // locale writes them (run_gui.sh makes a German locale for numbers).
    TransformVals wide = stored;
    wide.viewangle = 180.5f;
    const probe::Fixture small = fixture(0, 100, 80, false, 57);
    const probe::CallResult r = probe::call_lentavo(GIMP_RUN_NONINTERACTIVE, small, wide);
    EXPECT_EQ(r.status, GIMP_PDB_EXECUTION_ERROR);
    const char* numeric = std::getenv("LC_NUMERIC");
    ASSERT_TRUE(numeric != nullptr && std::string(numeric).rfind("de_DE", 0) == 0)
        << "no German locale for numbers in this session";
    EXPECT_EQ(r.message, "Der Bildwinkel muss größer als 0,0001 und kleiner als 179,99 Grad sein (angegeben: 180,5)");
    gimp_image_delete(small.image);
  }
  gimp_image_delete(fx.image);
}

}  // namespace
