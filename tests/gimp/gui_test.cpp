// Cases that need the full GIMP under Xvfb (tests/gui/run_gui.sh).
#include "gui_support.hpp"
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

}  // namespace
