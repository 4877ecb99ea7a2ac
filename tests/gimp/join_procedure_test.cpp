// The row's join in a real GIMP session: an image whose layers are three
// rendered photos of one row joined by the procedure, against the core's
// own join of the same pixels: the layers' places, sizes and pixels, their
// seam masks and the canvas; and a row that cannot be joined left as it was.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gui_support.hpp"
#include "host_support.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/row_join.hpp"
#include "lentavo/sphere_join.hpp"
#include "probe_support.hpp"
#include "scene.hpp"

namespace {

constexpr const char* kName = "gimp_lentavo_join";

struct JoinCall {
  GimpPDBStatusType status = GIMP_PDB_EXECUTION_ERROR;
  std::string message;
  double inclination = 0.0;
  std::vector<double> shifts;
  bool closed = false;
};

JoinCall call_join(gint32 image, gint32 drawable, double viewangle, double inclination, bool from_photos, int seam,
                   GimpRunMode mode = GIMP_RUN_NONINTERACTIVE) {
  GimpParam p[7];
  probe::set_target(p, mode, image, drawable);
  p[3].type = GIMP_PDB_FLOAT;
  p[3].data.d_float = viewangle;
  p[4].type = GIMP_PDB_FLOAT;
  p[4].data.d_float = inclination;
  p[5].type = GIMP_PDB_INT32;
  p[5].data.d_int32 = from_photos ? TRUE : FALSE;
  p[6].type = GIMP_PDB_INT32;
  p[6].data.d_int32 = seam;
  gint nret = 0;
  GimpParam* ret = gimp_run_procedure2(kName, &nret, 7, p);
  JoinCall c;
  if (nret > 0) c.status = ret[0].data.d_status;
  if (nret > 1 && ret[1].type == GIMP_PDB_STRING && ret[1].data.d_string != nullptr) c.message = ret[1].data.d_string;
  if (nret == 6) {
    c.inclination = ret[2].data.d_float;
    for (int i = 0; i < ret[3].data.d_int32; ++i) c.shifts.push_back(ret[4].data.d_floatarray[i]);
    c.closed = ret[5].data.d_int32 != 0;
  }
  gimp_destroy_params(ret, nret);
  return c;
}

lentavo::Image photo(double yaw) {
  lentavo::scene::Camera cam;
  cam.width = 480;
  cam.height = 320;
  cam.viewangle = 60.0;
  cam.inclination = 10.0;
  cam.yaw = yaw;
  cam.supersample = 2;
  return lentavo::scene::render_image(cam);
}

// An RGB image with one layer per photo, the first at the bottom.
struct Row {
  gint32 image;
  std::vector<gint32> layers;
  std::vector<lentavo::Image> photos;
};

Row row_image(const std::vector<double>& yaws) {
  Row r;
  r.image = gimp_image_new(480, 320, GIMP_RGB);
  for (std::size_t k = 0; k < yaws.size(); ++k) {
    r.photos.push_back(photo(yaws[k]));
    const std::string name = "photo" + std::to_string(k + 1) + ".png";
    const gint32 layer = gimp_layer_new(r.image, name.c_str(), 480, 320, GIMP_RGB_IMAGE, 100.0, GIMP_NORMAL_MODE);
    gimp_image_insert_layer(r.image, layer, 0, 0);
    probe::write_pixels(layer, r.photos.back());
    r.layers.push_back(layer);
  }
  gimp_image_clean_all(r.image);
  return r;
}

}  // namespace

TEST(JoinProcedure, PlacesMasksAndFitsTheRowAsTheCoreJoinsIt) {
  Row r = row_image({0.0, 30.0, 60.0});
  const JoinCall c = call_join(r.image, r.layers[0], 60.0, 0.0, true, 40);
  ASSERT_EQ(c.status, GIMP_PDB_SUCCESS) << c.message;
  EXPECT_EQ(c.message, "");
  EXPECT_NEAR(c.inclination, 10.0, 0.02);
  EXPECT_FALSE(c.closed);

  std::vector<const lentavo::Image*> views;
  for (const lentavo::Image& p : r.photos) views.push_back(&p);
  lentavo::JoinSettings s;
  s.viewangle = 60.0;
  s.threads = 2;
  const lentavo::RowJoin j = lentavo::join_row(views, {"photo1.png", "photo2.png", "photo3.png"}, s);
  ASSERT_EQ(j.shifts.status, lentavo::JoinStatus::ok) << j.shifts.message;
  EXPECT_NEAR(c.inclination, j.inclination, 1e-4);  // single precision on the way back
  ASSERT_EQ(c.shifts.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(c.shifts[k], j.shifts.joins[k].shift, 1e-9);

  EXPECT_EQ(gimp_image_width(r.image), j.width);
  EXPECT_EQ(gimp_image_height(r.image), j.height);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const gint32 layer = r.layers[k];
    const lentavo::PlacedPhoto& p = j.photos[k];
    gint offx = 0, offy = 0;
    gimp_drawable_offsets(layer, &offx, &offy);
    EXPECT_EQ(offx, p.x);
    EXPECT_EQ(offy, p.y);
    const lentavo::Image stored = probe::read_buffer(layer, babl_format("R'G'B'A u8"), lentavo::layout_8bit(4));
    ASSERT_EQ(stored.width, p.mapped.width);
    ASSERT_EQ(stored.height, p.mapped.height);
    EXPECT_EQ(stored.data, p.mapped.data);
    // The mask: opaque on the bottom photo; on the others, dark left of the
    // seam half way between the centres, white right of it, over 40 columns.
    const gint32 mask = gimp_layer_get_mask(layer);
    ASSERT_NE(mask, -1);
    const lentavo::Image m = probe::read_buffer(mask, babl_format("Y u8"), lentavo::PixelLayout{1, false, false});
    if (k == 0) {
      for (std::uint8_t v : m.data) ASSERT_EQ(v, 255);
      continue;
    }
    const lentavo::PlacedPhoto& left = j.photos[k - 1];
    const double seam = ((left.x + left.mapped.width / 2.0) + (p.x + p.mapped.width / 2.0)) / 2.0 - p.x;
    const int y = m.height / 2;
    EXPECT_EQ(m.pixel(lentavo::trunc_to_int(seam - 21.0), y)[0], 0);
    EXPECT_EQ(m.pixel(lentavo::trunc_to_int(seam + 21.0), y)[0], 255);
    EXPECT_NEAR(m.pixel(lentavo::trunc_to_int(seam), y)[0], 128.0, 8.0);
    EXPECT_EQ(m.pixel(0, 0)[0], 0);
    EXPECT_EQ(m.pixel(m.width - 1, m.height - 1)[0], 255);
  }
  EXPECT_TRUE(gimp_image_is_dirty(r.image));
  gimp_image_delete(r.image);
}

// A photo that does not overlap its neighbour, one layer only, a group: the
// message names the layer and the image is exactly as it was.
TEST(JoinProcedure, RowsThatCannotBeJoinedChangeNothing) {
  struct Case {
    std::vector<double> yaws;
    bool group;
    std::string says;
  };
  const std::vector<Case> cases{
      {{0.0, 30.0, 150.0}, false, "photo3.png does not overlap photo2.png, its neighbour in the row"},
      {{0.0}, false, "a row needs at least two photos (1 given)"},
      {{0.0, 30.0}, true, "rows: a layer group is no photo"},
      {{0.0, 30.0, 60.0}, false, "photo2.png: The layer's position and size are locked"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.says);
    Row r = row_image(cs.yaws);
    if (cs.group) {
      const gint32 group = gimp_layer_group_new(r.image);
      gimp_item_set_name(group, "rows");
      gimp_image_insert_layer(r.image, group, 0, 0);
      gimp_image_clean_all(r.image);
    }
    if (cs.says.find("locked") != std::string::npos) {
      gimp_item_set_lock_position(r.layers[1], TRUE);
      gimp_image_clean_all(r.image);
    }
    const probe::ImageState before = probe::image_state(r.image);
    const JoinCall c = call_join(r.image, r.layers[0], 60.0, 10.0, false, 40);
    EXPECT_EQ(c.status, GIMP_PDB_EXECUTION_ERROR);
    EXPECT_EQ(c.message.substr(0, cs.says.size()), cs.says);
    EXPECT_TRUE(probe::image_state(r.image) == before);
    gimp_image_delete(r.image);
  }
}

// Two rows of two photos each, the layers in any order: the sphere's join
// in GIMP places, masks and fits them as the core joins the same pixels;
// a layer that overlaps nothing is named and the image left as it was.
TEST(JoinProcedure, SphereJoinsRowsAsTheCoreDoes) {
  struct Shot {
    double yaw, inclination;
  };
  const auto build = [](const std::vector<Shot>& shots, Row* r) {
    r->image = gimp_image_new(480, 320, GIMP_RGB);
    for (std::size_t k = 0; k < shots.size(); ++k) {
      lentavo::scene::Camera cam;
      cam.width = 480;
      cam.height = 320;
      cam.viewangle = 60.0;
      cam.inclination = shots[k].inclination;
      cam.yaw = shots[k].yaw;
      cam.supersample = 2;
      r->photos.push_back(lentavo::scene::render_image(cam));
      const std::string name = "photo" + std::to_string(k + 1) + ".png";
      const gint32 layer = gimp_layer_new(r->image, name.c_str(), 480, 320, GIMP_RGB_IMAGE, 100.0, GIMP_NORMAL_MODE);
      gimp_image_insert_layer(r->image, layer, 0, 0);
      probe::write_pixels(layer, r->photos.back());
      r->layers.push_back(layer);
    }
    gimp_image_clean_all(r->image);
  };
  const auto call = [](gint32 image, gint32 drawable, int* rows, std::vector<double>* incl) {
    GimpParam p[5];
    probe::set_target(p, GIMP_RUN_NONINTERACTIVE, image, drawable);
    p[3].type = GIMP_PDB_FLOAT;
    p[3].data.d_float = 60.0;
    p[4].type = GIMP_PDB_INT32;
    p[4].data.d_int32 = 30;
    gint nret = 0;
    GimpParam* ret = gimp_run_procedure2("gimp_lentavo_join_sphere", &nret, 5, p);
    JoinCall c;
    if (nret > 0) c.status = ret[0].data.d_status;
    if (nret > 1 && ret[1].type == GIMP_PDB_STRING && ret[1].data.d_string != nullptr) c.message = ret[1].data.d_string;
    if (nret == 5) {
      *rows = ret[2].data.d_int32;
      for (int i = 0; i < *rows; ++i) incl->push_back(ret[3].data.d_floatarray[i]);
    }
    gimp_destroy_params(ret, nret);
    return c;
  };
  Row r;
  build({{30, 18}, {0, -10}, {0, 18}, {30, -10}}, &r);
  int rows = 0;
  std::vector<double> incl;
  const JoinCall c = call(r.image, r.layers[0], &rows, &incl);
  ASSERT_EQ(c.status, GIMP_PDB_SUCCESS) << c.message;
  ASSERT_EQ(rows, 2);
  EXPECT_NEAR(incl[0], -10.0, 0.05);
  EXPECT_NEAR(incl[1], 18.0, 0.05);

  std::vector<const lentavo::Image*> views;
  for (const lentavo::Image& p : r.photos) views.push_back(&p);
  lentavo::SphereJoinSettings s;
  s.viewangle = 60.0;
  s.threads = 2;
  const lentavo::SphereJoin j =
      lentavo::join_sphere(views, {"photo1.png", "photo2.png", "photo3.png", "photo4.png"}, s);
  ASSERT_EQ(j.status, lentavo::JoinStatus::ok) << j.message;
  EXPECT_EQ(gimp_image_width(r.image), j.placed.width);
  EXPECT_EQ(gimp_image_height(r.image), j.placed.height);
  const std::vector<lentavo::Image> masks = lentavo::seam_masks(j, 30);
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const gint32 layer = r.layers[k];
    const lentavo::PlacedPhoto& p = j.placed.photos[k];
    gint offx = 0, offy = 0;
    gimp_drawable_offsets(layer, &offx, &offy);
    EXPECT_EQ(offx, p.x);
    EXPECT_EQ(offy, p.y);
    const lentavo::Image stored = probe::read_buffer(layer, babl_format("R'G'B'A u8"), lentavo::layout_8bit(4));
    EXPECT_EQ(stored.data, p.mapped.data);
    const gint32 mask = gimp_layer_get_mask(layer);
    ASSERT_NE(mask, -1);
    const lentavo::Image m = probe::read_buffer(mask, babl_format("Y u8"), lentavo::PixelLayout{1, false, false});
    EXPECT_EQ(m.data, masks[k].data);
    // The bottom layer opaque throughout; the others fade somewhere.
    const auto [lo, hi] = std::minmax_element(m.data.begin(), m.data.end());
    EXPECT_EQ(*hi, 255);
    EXPECT_EQ(*lo, k == 0 ? 255 : 0);
  }
  gimp_image_delete(r.image);

  Row stray;
  build({{0, -10}, {30, -10}, {200, 5}}, &stray);
  const probe::ImageState before = probe::image_state(stray.image);
  rows = 0;
  const JoinCall f = call(stray.image, stray.layers[0], &rows, &incl);
  EXPECT_EQ(f.status, GIMP_PDB_EXECUTION_ERROR);
  EXPECT_EQ(f.message.substr(0, 10), "photo3.png") << f.message;
  EXPECT_TRUE(probe::image_state(stray.image) == before);
  gimp_image_delete(stray.image);
}

// Under the full GIMP: one Ctrl+Z takes the whole join back, every layer's
// pixels, size, place and mask and the canvas; the dialog's Cancel changes
// nothing, its OK joins as the script does.
TEST(GuiJoin, OneUndoRestoresTheImageAndTheDialogJoinsOrLeavesIt) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  Row r = row_image({0.0, 30.0, 60.0});
  gimp_image_set_filename(r.image, "/tmp/join-undo-fixture.xcf");
  gimp_image_clean_all(r.image);
  const gint32 display = gimp_display_new(r.image);
  gimp_displays_flush();
  const probe::ImageState before = probe::image_state(r.image);

  const JoinCall c = call_join(r.image, r.layers[0], 60.0, 10.0, false, 40);
  ASSERT_EQ(c.status, GIMP_PDB_SUCCESS) << c.message;
  gimp_displays_flush();
  const probe::ImageState joined = probe::image_state(r.image);
  ASSERT_FALSE(joined == before);
  ASSERT_TRUE(probe::gui_request("key join-undo-fixture ctrl+z"));
  g_usleep(500000);
  EXPECT_TRUE(probe::image_state(r.image) == before);

  // The dialog: Cancel, then OK on the settings it opens with, stored as
  // an earlier run left them (the plug-in's record: view angle,
  // inclination, from the photos, seam width).
  struct {
    float viewangle, inclination;
    gint32 from_photos, seam;
  } stored{60.0f, 10.0f, FALSE, 40};
  probe::store_blob("gimp_lentavo_join", &stored, sizeof stored);
  ASSERT_TRUE(probe::gui_start("join-cancel", "wait Join panorama row; shot join-dialog; key alt+c; gone"));
  const JoinCall cancelled = call_join(r.image, r.layers[0], 0.0, 0.0, false, 0, GIMP_RUN_INTERACTIVE);
  EXPECT_EQ(probe::gui_await("join-cancel"), "ok");
  EXPECT_EQ(cancelled.status, GIMP_PDB_CANCEL);
  EXPECT_TRUE(probe::image_state(r.image) == before);

  ASSERT_TRUE(probe::gui_start("join-ok", "wait Join panorama row; key alt+o; gone"));
  const JoinCall ok = call_join(r.image, r.layers[0], 0.0, 0.0, false, 0, GIMP_RUN_INTERACTIVE);
  EXPECT_EQ(probe::gui_await("join-ok"), "ok");
  EXPECT_EQ(ok.status, GIMP_PDB_SUCCESS) << ok.message;
  EXPECT_FALSE(probe::image_state(r.image) == before);
  gimp_display_delete(display);
}
