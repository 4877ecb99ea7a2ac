// Faults of the host's state and of the run itself, in a real GIMP: locked
// layers refused before any change, channels switched off replaced like
// the others, a result of the layer's own size, a kill or a Cancel at any
// moment of a run, an interactive call without a display, and a run out
// of memory.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui_support.hpp"
#include "host_support.hpp"
#include "probe_support.hpp"

using lentavo::Box;
using lentavo::Image;
using probe::ImageState;
using probe::add_pattern_layer;
using probe::add_pattern_mask;
using probe::image_state;

namespace {

Box mask_bounds(gint32 drawable) {
  Box b{};
  gimp_drawable_mask_bounds(drawable, &b.x1, &b.y1, &b.x2, &b.y2);
  return b;
}

int preferred_threads() {
  gchar* v = gimp_gimprc_query("num-processors");
  const int n = v != nullptr ? std::atoi(v) : 0;
  g_free(v);
  return n;
}

std::string session_log() {
  std::ifstream in(probe::work_dir() + "/gimp.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A lock on the layer, on a group that holds it or on its mask: refused
// with a message naming the lock, before any change (no alpha added, the
// size, place, pixels, selection and dirty flag as they were), the lock
// still set.
TEST(Locks, ALockedLayerIsRefusedBeforeAnyChange) {
  struct Case {
    const char* what;
    const char* message;  // part of the message
  } cases[] = {
      {"position and size", "position and size are locked"},
      {"pixels", "layer's pixels are locked"},
      {"pixels of a group above", "layer group that holds the layer"},
      {"pixels of the mask", "mask's pixels are locked"},
      {"position of a linked layer", "item linked to the layer"},
  };
  for (const Case& c : cases) {
    for (const probe::TransformCase& t : probe::kTransforms) {
      const std::string w = c.what;
      SCOPED_TRACE(w + ", " + t.name);
      const gint32 image = gimp_image_new(300, 220, GIMP_RGB);
      const gint32 outer = gimp_layer_group_new(image);
      gimp_image_insert_layer(image, outer, 0, 0);
      const gint32 group = gimp_layer_group_new(image);
      gimp_image_insert_layer(image, group, outer, 0);
      const gint32 layer = add_pattern_layer(image, group, 200, 150, 21, 30, 20);
      const gint32 mask = add_pattern_mask(layer, 22);
      const gint32 other = add_pattern_layer(image, 0, 300, 220, 23);
      gimp_image_select_ellipse(image, GIMP_CHANNEL_OP_REPLACE, 40, 30, 180, 120);
      if (w == "position and size") {
        ASSERT_TRUE(gimp_item_set_lock_position(layer, TRUE));
      }
      if (w == "pixels") {
        ASSERT_TRUE(gimp_item_set_lock_content(layer, TRUE));
      }
      if (w == "pixels of a group above") {
        ASSERT_TRUE(gimp_item_set_lock_content(outer, TRUE));
      }
      if (w == "pixels of the mask") {
        ASSERT_TRUE(gimp_item_set_lock_content(mask, TRUE));
      }
      if (w == "position of a linked layer") {
        gimp_item_set_linked(layer, TRUE);
        gimp_item_set_linked(other, TRUE);
        ASSERT_TRUE(gimp_item_set_lock_position(other, TRUE));
      }
      gimp_image_clean_all(image);
      const ImageState before = image_state(image);

      std::string message;
      EXPECT_EQ(probe::call_on(image, layer, t.vals, &message), GIMP_PDB_EXECUTION_ERROR);
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      EXPECT_TRUE(image_state(image) == before);
      EXPECT_FALSE(gimp_image_is_dirty(image));
      EXPECT_FALSE(gimp_drawable_has_alpha(layer));
      EXPECT_EQ(gimp_item_get_lock_position(layer), w == "position and size");
      EXPECT_EQ(gimp_item_get_lock_content(layer), w == "pixels");
      EXPECT_EQ(gimp_item_get_lock_content(outer), w == "pixels of a group above");
      gimp_image_delete(image);
    }
  }
}

// Channels switched off in the Channels dialog (they guard the host's own
// painting and filters) do not split the result: every channel, alpha
// included, is the core's output, and the switches stay as they were.
TEST(Components, ChannelsSwitchedOffAreMappedLikeTheOthers) {
  struct Case {
    const char* what;
    int type;  // index into kLayerTypes
    std::vector<GimpChannelType> off;
  } cases[] = {
      {"RGBA, red off", 1, {GIMP_CHANNEL_RED}},
      {"RGBA, alpha off", 1, {GIMP_CHANNEL_ALPHA}},
      {"RGB, green and blue off", 0, {GIMP_CHANNEL_GREEN, GIMP_CHANNEL_BLUE}},
      {"GRAYA, gray off", 3, {GIMP_CHANNEL_GRAY}},
  };
  for (const Case& c : cases) {
    for (const probe::TransformCase& t : probe::kTransforms) {
      SCOPED_TRACE(std::string(c.what) + ", " + t.name);
      probe::Fixture fx = probe::make_fixture(probe::kLayerTypes[c.type], 240, 180, 31);
      gimp_image_select_ellipse(fx.image, GIMP_CHANNEL_OP_REPLACE, 20, 15, 200, 150);
      for (const GimpChannelType ch : c.off) {
        ASSERT_TRUE(gimp_image_set_component_active(fx.image, ch, FALSE));
      }
      gimp_image_clean_all(fx.image);
      const probe::LayerState before = probe::layer_state(fx.layer);
      const Box box = mask_bounds(fx.layer);
      Image core = before.pixels;
      ASSERT_EQ(lentavo::apply_in_place(core, t.vals, box), lentavo::Refusal::none);

      std::string message;
      ASSERT_EQ(probe::call_on(fx.image, fx.layer, t.vals, &message), GIMP_PDB_SUCCESS) << message;
      EXPECT_TRUE(probe::same_as_core(before, probe::layer_state(fx.layer), core));
      for (const GimpChannelType ch : c.off) {
        EXPECT_FALSE(gimp_image_get_component_active(fx.image, ch));
      }
      gimp_image_delete(fx.image);
    }
  }
}

// A result of the layer's own size and place (a perspective correction
// at inclination 0), where the host's resize is no change at all: the
// layer and its mask still get the core's pixels, with and without alpha
// of their own.  (That the undo step restores them is the dialog tests'.)
TEST(Write, AResultOfTheLayersOwnSizeIsWrittenInFull) {
  const lentavo::TransformVals v = probe::transform_vals(65.0f, 0.0f, 1);
  for (const int type : {0, 1}) {
    SCOPED_TRACE(probe::kLayerTypes[type].name);
    probe::Fixture fx = probe::make_fixture(probe::kLayerTypes[type], 200, 150, 41);
    const gint32 mask = add_pattern_mask(fx.layer, 42);
    gimp_image_clean_all(fx.image);
    const probe::LayerState before = probe::layer_state(fx.layer);
    const Box box = mask_bounds(fx.layer);
    const auto plan = lentavo::plan_transform(v, box, nullptr);
    ASSERT_TRUE(plan && plan->changes);
    ASSERT_EQ(plan->width, 200);
    ASSERT_EQ(plan->height, 150);
    ASSERT_EQ(plan->offx, 0);
    ASSERT_EQ(plan->offy, 0);
    Image core = before.pixels;
    ASSERT_EQ(lentavo::apply_in_place(core, v, box), lentavo::Refusal::none);
    const Image mask_before = probe::read_pixels(mask);
    Image mask_core = lentavo::make_image(plan->width, plan->height, mask_before.layout);
    lentavo::run_transform(*plan, mask_before.layout, lentavo::window_io(mask_before, 0, 0, mask_core, 0, 0), 1);
    std::string message;
    ASSERT_EQ(probe::call_on(fx.image, fx.layer, v, &message), GIMP_PDB_SUCCESS) << message;
    const probe::LayerState after = probe::layer_state(fx.layer);
    EXPECT_TRUE(probe::same_as_core(before, after, core));
    EXPECT_EQ(after.offx, before.offx);
    EXPECT_EQ(gimp_drawable_width(mask), 200);
    EXPECT_TRUE(probe::read_pixels(mask).data == mask_core.data) << "the mask differs from the core's run of it";
    gimp_image_delete(fx.image);
  }
}

// The plug-in killed at moments spread over a whole run, reading, computing
// and writing (a Cancel on the progress bar is such a kill, and the run
// ends its progress, and with it the host's Cancel, before it changes
// anything).  A
// kill before the first change leaves the image as it was, clean, with no
// undo group for the host to close; a kill in the last steps, which no
// order of the host's calls makes one, can change only the layer and its
// mask, inside the one undo group, which the host closes: the selection,
// the other layers and channels, the active layer and the locks are as
// they were, none of them lifted for the write.
TEST(StoppedRun, AKillAtAnyMomentChangesNothingButTheLayerInOneUndoGroup) {
  constexpr int kW = 3000, kH = 2000;
  const lentavo::TransformVals v = probe::kTransforms[1].vals;
  struct Scene {
    gint32 image, layer, mask, other;
  };
  auto make = [&] {
    Scene s;
    s.image = gimp_image_new(kW + 200, kH, GIMP_RGB);
    s.other = add_pattern_layer(s.image, 0, kW + 200, kH, 51);
    s.layer = add_pattern_layer(s.image, 0, kW, kH, 52, 100, 0);
    s.mask = add_pattern_mask(s.layer, 53);
    gimp_layer_add_alpha(s.other);
    gimp_layer_set_lock_alpha(s.other, TRUE);
    gimp_image_select_ellipse(s.image, GIMP_CHANNEL_OP_REPLACE, 150, 80, kW - 100, kH - 160);
    gimp_image_set_active_layer(s.image, s.other);
    gimp_image_clean_all(s.image);
    return s;
  };
  auto is_layer = [](const Scene& s, const probe::ItemState& i) { return i.id == s.layer || i.id == s.mask; };
  // Two scenes alike, item by item in the same order, whatever their IDs.
  auto alike = [](ImageState a, const ImageState& b) {
    if (a.items.size() != b.items.size()) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i) a.items[i].id = b.items[i].id;
    return a.dirty == b.dirty && a.items == b.items && a.width == b.width && a.height == b.height;
  };
  auto rest_same = [&](const Scene& s, const ImageState& a, const ImageState& b) {
    std::vector<probe::ItemState> ra, rb;
    for (const auto& i : a.items)
      if (!is_layer(s, i)) ra.push_back(i);
    for (const auto& i : b.items)
      if (!is_layer(s, i)) rb.push_back(i);
    return ra == rb && a.active == b.active && a.width == b.width && a.height == b.height;
  };

  // The whole run once, for its result.
  Scene ref = make();
  std::string message;
  ASSERT_EQ(probe::call_on(ref.image, ref.layer, v, &message), GIMP_PDB_SUCCESS) << message;
  const ImageState mapped = image_state(ref.image);
  gimp_image_delete(ref.image);

  // The moments, by what the process shows of its phase: from its start
  // (reading the layer), once its workers compute, and after the workers
  // of the second computation, the mask's, have gone: the write.
  enum class From { start, computing, computed };
  struct Moment {
    From from;
    int ms;
  };
  const bool workers = preferred_threads() >= 2;
  std::vector<Moment> moments{{From::start, 0}, {From::start, 60}};
  if (workers) {
    for (const int ms : {0}) moments.push_back({From::computing, ms});
    for (const int ms : {0, 30, 60, 100, 130, 160, 200, 260, 350, 500}) moments.push_back({From::computed, ms});
  } else {
    for (const int ms : {150, 300, 450, 600, 750}) moments.push_back({From::start, ms});
  }
  int as_it_was = 0, in_the_write = 0, finished = 0;
  for (const Moment& m : moments) {
    const char* from = m.from == From::start ? "start" : m.from == From::computing ? "computing" : "computed";
    const std::string what = std::to_string(m.ms) + " ms after " + from;
    SCOPED_TRACE("killed " + what);
    Scene s = make();
    const ImageState before = image_state(s.image);
    const std::size_t log_before = session_log().size();
    std::atomic<bool> done{false};
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      pid_t pid = -1;
      while (!done && pid == -1) {
        pid = probe::plugin_pid();
        g_usleep(200);
      }
      bool seen = false;
      int ended = 0;
      while (!done && m.from != From::start) {
        const bool now = !probe::worker_threads(pid).empty();
        if (now && m.from == From::computing) break;
        if (seen && !now && ++ended == 2) break;
        seen = now;
        g_usleep(200);
      }
      const gint64 when = g_get_monotonic_time() + m.ms * 1000;
      while (!done && g_get_monotonic_time() < when) g_usleep(200);
      if (!done && pid != -1 && kill(pid, SIGKILL) == 0) killed = true;
    });
    const GimpPDBStatusType status = probe::call_on(s.image, s.layer, v, &message);
    done = true;
    killer.join();
    const ImageState after = image_state(s.image);
    const std::string log = session_log().substr(log_before);
    EXPECT_TRUE(gimp_image_undo_is_enabled(s.image));
    EXPECT_TRUE(gimp_layer_get_lock_alpha(s.other));
    const bool whole = alike(after, mapped);
    if (status == GIMP_PDB_SUCCESS || whole) {
      // A kill after the run's last change, its undo group closed, finds
      // the image mapped in full all the same.
      ++finished;
      EXPECT_TRUE(whole) << "a finished run gave another result";
    } else if (after == before) {
      ++as_it_was;
      EXPECT_FALSE(gimp_drawable_has_alpha(s.layer));
      EXPECT_EQ(log.find("undo"), std::string::npos) << log;
    } else {
      ++in_the_write;
      EXPECT_TRUE(killed);
      EXPECT_TRUE(rest_same(s, before, after)) << "more than the layer changed";
      EXPECT_NE(log.find("undo"), std::string::npos) << "the host closed no undo group: " << log;
    }
    std::printf("killed %-24s %s\n", what.c_str(),
                status == GIMP_PDB_SUCCESS ? "finished"
                : whole                    ? "mapped, killed at the end"
                : after == before          ? "as it was"
                                           : "in the write");
    gimp_image_delete(s.image);
  }
  std::printf("kill sweep: %d left the image as it was, %d met the write, %d finished\n", as_it_was, in_the_write,
              finished);
  EXPECT_GE(as_it_was, 2);
}

// Cancel on the progress bar pressed at moments spread over a whole run:
// the image is either as it was (the Cancel came during the computation)
// or mapped in full (the progress, and with it the Cancel, had gone), never
// anything between.
TEST(GuiStoppedRun, ACancelAtAnyMomentLeavesTheImageAsItWasOrMapped) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  constexpr int kW = 6000, kH = 4000;
  const lentavo::TransformVals v = probe::kTransforms[1].vals;
  auto make = [&] {
    const gint32 image = gimp_image_new(kW, kH, GIMP_RGB);
    add_pattern_layer(image, 0, kW, kH, 91);
    gimp_image_set_filename(image, "/tmp/cancel-sweep-fixture.xcf");
    gimp_image_clean_all(image);
    return image;
  };
  auto alike = [](ImageState a, const ImageState& b) {
    if (a.items.size() != b.items.size()) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i) a.items[i].id = b.items[i].id;
    return a.items == b.items && a.width == b.width && a.height == b.height;
  };
  const gint32 ref = make();
  std::string message;
  ASSERT_EQ(probe::call_on(ref, gimp_image_get_active_layer(ref), v, &message), GIMP_PDB_SUCCESS) << message;
  const ImageState mapped = image_state(ref);
  gimp_image_delete(ref);

  int as_it_was = 0, finished = 0, between = 0;
  for (const char* wait : {"0", "0.2", "0.3", "0.4", "0.5", "0.7"}) {
    SCOPED_TRACE(std::string("Cancel ") + wait + " s after the progress showed");
    const gint32 image = make();
    const gint32 layer = gimp_image_get_active_layer(image);
    const gint32 display = gimp_display_new(image);
    gimp_displays_flush();
    const ImageState before = image_state(image);
    const std::string name = std::string("cancel-at-") + wait;
    ASSERT_TRUE(probe::gui_start(name, std::string("wait ^Progress$; sleep ") + wait + "; key Escape"));
    const GimpPDBStatusType status = probe::call_on(image, layer, v, &message);
    probe::gui_await(name);  // no Progress window left to press is an outcome too
    gimp_displays_flush();
    const ImageState after = image_state(image);
    const char* outcome = "between";
    if (alike(after, mapped)) {
      outcome = "mapped";
      ++finished;
      EXPECT_EQ(status, GIMP_PDB_SUCCESS);
    } else if (after == before) {
      outcome = "as it was";
      ++as_it_was;
      EXPECT_NE(status, GIMP_PDB_SUCCESS);
    } else {
      ++between;
      ADD_FAILURE() << "the image is neither as it was nor mapped";
    }
    std::printf("Cancel %s s after the progress showed: %s\n", wait, outcome);
    // A crash message of the host's, if any, closed.
    probe::gui_request("seq close-message absent GIMP Message 1");
    gimp_display_delete(display);
  }
  std::printf("cancel sweep: %d as it was, %d mapped, %d between\n", as_it_was, finished, between);
}

// An interactive call where there is no display to show the dialog on: a
// calling error with the plug-in's own message, nothing changed.
TEST(Interactive, WithoutADisplayIsACallingErrorWithItsMessage) {
  const char* display = std::getenv("DISPLAY");
  if (probe::in_gui_session() || (display != nullptr && *display != '\0'))
    GTEST_SKIP() << "this session has a display";
  probe::Fixture fx = probe::make_fixture(probe::kLayerTypes[0], 120, 90, 61);
  const ImageState before = image_state(fx.image);
  const probe::CallResult r = probe::call_lentavo(GIMP_RUN_INTERACTIVE, fx, lentavo::kDefaultVals);
  EXPECT_EQ(r.status, GIMP_PDB_CALLING_ERROR);
  EXPECT_NE(r.message.find("RUN-NONINTERACTIVE"), std::string::npos) << r.message;
  EXPECT_TRUE(image_state(fx.image) == before);
  gimp_image_delete(fx.image);
}

// A plug-in that runs out of memory (in its own session, where every
// C++ allocation of the plug-in from LENTAVO_FAIL_NEW_BYTES up fails, and
// a band of output rows is the whole output): an execution error that says
// so, not a crash, and the image as it was.
TEST(OutOfMemory, ARunWithoutTheMemoryItNeedsSaysSoAndChangesNothing) {
  const char* bytes = std::getenv("LENTAVO_FAIL_NEW_BYTES");
  if (bytes == nullptr) GTEST_SKIP() << "needs the session whose allocations fail";
  // The output of a layer this size, with alpha, is over the limit (the
  // cylinder's, the narrowest, 0.89 times as wide as the layer).
  const int w = 2800, h = 1800;
  ASSERT_GE(static_cast<double>(w) * h * 4, std::atof(bytes));
  for (const probe::TransformCase& t : probe::kTransforms) {
    SCOPED_TRACE(t.name);
    const gint32 image = gimp_image_new(w, h, GIMP_RGB);
    const gint32 layer = add_pattern_layer(image, 0, w, h, 71);
    gimp_image_clean_all(image);
    const ImageState before = image_state(image);
    std::string message;
    EXPECT_EQ(probe::call_on(image, layer, t.vals, &message), GIMP_PDB_EXECUTION_ERROR);
    EXPECT_NE(message.find("Not enough memory"), std::string::npos) << message;
    EXPECT_TRUE(image_state(image) == before);
    gimp_image_delete(image);
  }
}

}  // namespace
