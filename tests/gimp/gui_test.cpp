// Cases that need the full GIMP under Xvfb (tests/gui/run_gui.sh).
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gui_support.hpp"
#include "host_support.hpp"
#include "probe_support.hpp"

namespace {

TEST(GuiUndo, OneUndoRestoresTheLayerExactly) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  struct Case {
    const char* what;
    int type;
    bool selection;
  } cases[] = {{"RGB, no selection", 0, false}, {"GRAYA, elliptical selection", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    probe::Fixture fx = probe::make_fixture(probe::kLayerTypes[c.type], 400, 300, 41);
    gimp_image_set_filename(fx.image, "/tmp/undo-fixture.xcf");
    if (c.selection) gimp_image_select_ellipse(fx.image, GIMP_CHANNEL_OP_REPLACE, 50, 40, 300, 200);
    const gint32 display = gimp_display_new(fx.image);
    gimp_displays_flush();
    const probe::LayerState before = probe::layer_state(fx.layer);
    const lentavo::Image mask_before = probe::read_pixels(gimp_image_get_selection(fx.image));

    const probe::CallResult r = probe::call_lentavo(GIMP_RUN_NONINTERACTIVE, fx, lentavo::kDefaultVals);
    ASSERT_EQ(r.status, GIMP_PDB_SUCCESS) << r.message;
    gimp_displays_flush();
    ASSERT_NE(probe::layer_state(fx.layer).pixels.width, before.pixels.width);

    ASSERT_TRUE(probe::gui_request("key undo-fixture ctrl+z"));
    g_usleep(500000);
    EXPECT_TRUE(probe::same_layer(before, probe::layer_state(fx.layer)));
    EXPECT_EQ(probe::read_pixels(gimp_image_get_selection(fx.image)).data, mask_before.data);
    gimp_display_delete(display);
  }
}

// A layer with a mask, mapped, comes back whole with one Ctrl+Z: layer and
// mask bytes, sizes and place, no alpha channel, in 8 and 16 bits; Ctrl+Y
// brings the result back.  A perspective correction at inclination 0
// keeps the layer's size and place, where the host's resize changes
// nothing: its undo step must hold the mask's old pixels all the same.
TEST(GuiUndo, OneUndoRestoresAMaskedLayerAndItsMask) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  std::vector<probe::TransformCase> cases(std::begin(probe::kTransforms), std::end(probe::kTransforms));
  cases.push_back({"perspective at 0", probe::transform_vals(65.0f, 0.0f, 1)});
  for (const GimpPrecision precision : {GIMP_PRECISION_U8_GAMMA, GIMP_PRECISION_U16_LINEAR}) {
    for (const probe::TransformCase& t : cases) {
      SCOPED_TRACE(std::string(t.name) + (precision == GIMP_PRECISION_U8_GAMMA ? " u8" : " u16 linear"));
      const gint32 image = gimp_image_new_with_precision(400, 300, GIMP_RGB, precision);
      const gint32 layer = probe::add_pattern_layer(image, 0, 360, 280, 43, 11, 7);
      const gint32 mask = probe::add_pattern_mask(layer, 44);
      gimp_image_set_filename(image, "/tmp/mask-undo-fixture.xcf");
      gimp_image_clean_all(image);
      const gint32 display = gimp_display_new(image);
      gimp_displays_flush();
      const probe::ImageState before = probe::image_state(image);

      std::string message;
      ASSERT_EQ(probe::call_on(image, layer, t.vals, &message), GIMP_PDB_SUCCESS) << message;
      gimp_displays_flush();
      const probe::ImageState mapped = probe::image_state(image);
      ASSERT_FALSE(mapped == before);
      ASSERT_TRUE(gimp_drawable_has_alpha(layer));

      ASSERT_TRUE(probe::gui_request("key mask-undo-fixture ctrl+z"));
      g_usleep(500000);
      EXPECT_TRUE(probe::image_state(image) == before);
      EXPECT_EQ(gimp_layer_get_mask(layer), mask);
      EXPECT_FALSE(gimp_drawable_has_alpha(layer));
      ASSERT_TRUE(probe::gui_request("key mask-undo-fixture ctrl+y"));
      g_usleep(500000);
      probe::ImageState redone = probe::image_state(image);
      redone.dirty = mapped.dirty;
      EXPECT_TRUE(redone == mapped) << "Ctrl+Y gave another result";
      gimp_display_delete(display);
    }
  }
}

// The progress bar's Cancel in the middle of the computation: the plug-in
// is held stopped while its workers run until GIMP shows its progress,
// then Cancel is pressed there.  The image is as the earlier change left
// it, GIMP warns of nothing, and one Ctrl+Z takes back that change.
TEST(GuiStoppedRun, CancelOnTheProgressBarLeavesTheImageAsItWas) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  const gint32 image = gimp_image_new(3000, 2000, GIMP_RGB);
  const gint32 layer = probe::add_pattern_layer(image, 0, 3000, 2000, 47);
  probe::add_pattern_mask(layer, 48);
  gimp_image_set_filename(image, "/tmp/cancel-undo-fixture.xcf");
  gimp_image_clean_all(image);
  const gint32 display = gimp_display_new(image);
  gimp_displays_flush();
  const probe::ImageState original = probe::image_state(image);
  ASSERT_TRUE(gimp_drawable_invert(layer, FALSE));
  const probe::ImageState inverted = probe::image_state(image);

  ASSERT_TRUE(probe::gui_start("cancel", "wait ^Progress$; key Escape; gone; absent GIMP Message 3"));
  std::atomic<bool> done{false};
  std::atomic<pid_t> held{-1};
  std::thread holder([&] {
    while (!done && held == -1) {
      const pid_t pid = probe::plugin_pid();
      if (pid != -1 && !probe::worker_threads(pid).empty()) {
        kill(pid, SIGSTOP);
        if (!probe::worker_threads(pid).empty() &&
            std::system("xdotool search --onlyvisible --name '^Progress$' >/dev/null 2>&1") == 0) {
          held = pid;  // stopped in the middle, its progress on the screen
          break;
        }
        kill(pid, SIGCONT);
        g_usleep(1000);
      }
      g_usleep(200);
    }
  });
  std::string message;
  const GimpPDBStatusType status = probe::call_on(image, layer, probe::kTransforms[1].vals, &message);
  done = true;
  holder.join();
  if (held != -1) kill(held, SIGCONT);  // in case the host only let go of it
  ASSERT_NE(held, -1) << "the plug-in was not held while its progress showed";
  EXPECT_NE(status, GIMP_PDB_SUCCESS);
  EXPECT_EQ(probe::gui_await("cancel"), "ok");
  gimp_displays_flush();
  EXPECT_TRUE(probe::image_state(image) == inverted);
  EXPECT_TRUE(gimp_image_undo_is_enabled(image));
  ASSERT_TRUE(probe::gui_request("key cancel-undo-fixture ctrl+z"));
  g_usleep(500000);
  EXPECT_TRUE(probe::image_state(image) == original);
  gimp_display_delete(display);
}

// A computation killed in the middle pushes no undo step: after an earlier
// change and the killed run, the image is as the change left it, and one
// Ctrl+Z takes back that change, not a step of the killed run.
TEST(GuiStoppedRun, AKilledComputationLeavesNoUndoStep) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  const gint32 image = gimp_image_new(3000, 2000, GIMP_RGB);
  const gint32 layer = probe::add_pattern_layer(image, 0, 3000, 2000, 45);
  probe::add_pattern_mask(layer, 46);
  gimp_image_set_filename(image, "/tmp/killed-undo-fixture.xcf");
  gimp_image_clean_all(image);
  const gint32 display = gimp_display_new(image);
  gimp_displays_flush();
  const probe::ImageState original = probe::image_state(image);
  ASSERT_TRUE(gimp_drawable_invert(layer, FALSE));
  const probe::ImageState inverted = probe::image_state(image);
  ASSERT_FALSE(inverted == original);

  probe::PluginWatch watch(true);
  std::string message;
  const GimpPDBStatusType status = probe::call_on(image, layer, probe::kTransforms[1].vals, &message);
  watch.stop();
  ASSERT_TRUE(watch.killed()) << "the plug-in was not caught computing";
  EXPECT_NE(status, GIMP_PDB_SUCCESS);
  gimp_displays_flush();
  EXPECT_TRUE(probe::image_state(image) == inverted);
  EXPECT_TRUE(gimp_image_undo_is_enabled(image));

  // The host's message on the crash, closed so that the key reaches the
  // image window.
  ASSERT_TRUE(probe::gui_start("crash-message", "wait GIMP Message; key Escape; gone"));
  EXPECT_EQ(probe::gui_await("crash-message"), "ok");
  ASSERT_TRUE(probe::gui_request("key killed-undo-fixture ctrl+z"));
  g_usleep(500000);
  EXPECT_TRUE(probe::image_state(image) == original);
  gimp_display_delete(display);
}

}  // namespace
