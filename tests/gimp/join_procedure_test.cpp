// The row's join in a real GIMP session: an image whose layers are three
// rendered photos of one row joined by the procedure, against the core's
// own join of the same pixels: the layers' places, sizes and pixels, their
// seam masks and the canvas; and a row that cannot be joined left as it was.
#include <algorithm>
#include <cmath>
#include <cstdio>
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

namespace {

struct Shot {
  double yaw, inclination;
};

// An image of the rendered photos, one layer each, the first at the bottom.
Row sphere_image(const std::vector<Shot>& shots, int width = 480, int height = 320, double viewangle = 60.0) {
  Row r;
  r.image = gimp_image_new(width, height, GIMP_RGB);
  for (std::size_t k = 0; k < shots.size(); ++k) {
    lentavo::scene::Camera cam;
    cam.width = width;
    cam.height = height;
    cam.viewangle = viewangle;
    cam.inclination = shots[k].inclination;
    cam.yaw = shots[k].yaw;
    cam.supersample = 2;
    r.photos.push_back(lentavo::scene::render_image(cam));
    const std::string name = "photo" + std::to_string(k + 1) + ".png";
    const gint32 layer = gimp_layer_new(r.image, name.c_str(), width, height, GIMP_RGB_IMAGE, 100.0, GIMP_NORMAL_MODE);
    gimp_image_insert_layer(r.image, layer, 0, 0);
    probe::write_pixels(layer, r.photos.back());
    r.layers.push_back(layer);
  }
  gimp_image_clean_all(r.image);
  return r;
}

struct SphereCall {
  GimpPDBStatusType status = GIMP_PDB_EXECUTION_ERROR;
  std::string message;
  std::vector<double> inclinations;
  bool full = false;
};

// The first five parameters only when rows is null.
SphereCall call_sphere(const Row& r, double viewangle, int seam, const std::vector<gint32>* rows = nullptr,
                       bool from_photos = true, std::vector<gdouble> inclinations = {},
                       GimpRunMode mode = GIMP_RUN_NONINTERACTIVE) {
  GimpParam p[10];
  probe::set_target(p, mode, r.image, r.layers[0]);
  p[3].type = GIMP_PDB_FLOAT;
  p[3].data.d_float = viewangle;
  p[4].type = GIMP_PDB_INT32;
  p[4].data.d_int32 = seam;
  std::vector<gint32> row_of = rows != nullptr ? *rows : std::vector<gint32>{};
  p[5].type = GIMP_PDB_INT32;
  p[5].data.d_int32 = from_photos ? TRUE : FALSE;
  p[6].type = GIMP_PDB_INT32;
  p[6].data.d_int32 = static_cast<gint32>(row_of.size());
  p[7].type = GIMP_PDB_INT32ARRAY;
  p[7].data.d_int32array = row_of.data();
  p[8].type = GIMP_PDB_INT32;
  p[8].data.d_int32 = static_cast<gint32>(inclinations.size());
  p[9].type = GIMP_PDB_FLOATARRAY;
  p[9].data.d_floatarray = inclinations.data();
  gint nret = 0;
  GimpParam* ret = gimp_run_procedure2("gimp_lentavo_join_sphere", &nret, rows != nullptr ? 10 : 5, p);
  SphereCall c;
  if (nret > 0) c.status = ret[0].data.d_status;
  if (nret > 1 && ret[1].type == GIMP_PDB_STRING && ret[1].data.d_string != nullptr) c.message = ret[1].data.d_string;
  if (nret == 5) {
    for (int i = 0; i < ret[2].data.d_int32; ++i) c.inclinations.push_back(ret[3].data.d_floatarray[i]);
    c.full = ret[4].data.d_int32 != 0;
  }
  gimp_destroy_params(ret, nret);
  return c;
}

// The image's layers from the bottom up.
std::vector<gint32> layers_of(gint32 image) {
  gint count = 0;
  gint* ids = gimp_image_get_layers(image, &count);
  std::vector<gint32> out(ids, ids + count);
  g_free(ids);
  std::reverse(out.begin(), out.end());
  return out;
}

// The layers from the bottom up against the placed photos as stacked: the
// places (less the canvas's left column), pixels and masks.
void expect_layers_placed(gint32 image, const lentavo::SphereJoin& j, const std::vector<lentavo::Image>& masks,
                          int left) {
  const std::vector<gint32> layers = layers_of(image);
  ASSERT_EQ(layers.size(), j.placed.photos.size());
  ASSERT_EQ(masks.size(), layers.size());
  for (std::size_t k = 0; k < layers.size(); ++k) {
    SCOPED_TRACE(k);
    const lentavo::PlacedPhoto& p = j.placed.photos[k];
    gint offx = 0, offy = 0;
    gimp_drawable_offsets(layers[k], &offx, &offy);
    EXPECT_EQ(offx, p.x - left);
    EXPECT_EQ(offy, p.y);
    const lentavo::Image stored = probe::read_buffer(layers[k], babl_format("R'G'B'A u8"), lentavo::layout_8bit(4));
    EXPECT_EQ(stored.data, p.mapped.data);
    const gint32 mask = gimp_layer_get_mask(layers[k]);
    ASSERT_NE(mask, -1);
    const lentavo::Image m = probe::read_buffer(mask, babl_format("Y u8"), lentavo::PixelLayout{1, false, false});
    EXPECT_EQ(m.data, masks[k].data);
    // The bottom layer opaque throughout; the others fade somewhere.
    const auto [lo, hi] = std::minmax_element(m.data.begin(), m.data.end());
    EXPECT_EQ(*hi, 255);
    EXPECT_EQ(*lo, k == 0 ? 255 : 0);
  }
}

}  // namespace

// Two rows of two photos each, the layers in any order: the sphere's join
// in GIMP places, masks and fits them as the core joins the same pixels,
// with the rows found (run with the last values) or each layer's row and
// each row's inclination given (the join's photos then row by row, the
// layers kept in their stack).
TEST(JoinProcedure, SphereJoinsRowsAsTheCoreDoes) {
  const std::vector<Shot> shots{{30, 18}, {0, -10}, {0, 18}, {30, -10}};
  const std::vector<std::string> names{"photo1.png", "photo2.png", "photo3.png", "photo4.png"};
  {
    // With the last values: the stored view angle and seam width, not the
    // parameters, and the rows found with their inclinations from the
    // photos, whatever the stored choice.
    struct {
      float viewangle;
      gint32 from_photos, seam;
    } stored{60.0f, FALSE, 30};
    probe::store_blob("gimp_lentavo_join_sphere", &stored, sizeof stored);
    Row r = sphere_image(shots);
    const SphereCall c = call_sphere(r, 0.0, 0, nullptr, true, {}, GIMP_RUN_WITH_LAST_VALS);
    ASSERT_EQ(c.status, GIMP_PDB_SUCCESS) << c.message;
    ASSERT_EQ(c.inclinations.size(), 2u);
    EXPECT_NEAR(c.inclinations[0], -10.0, 0.05);
    EXPECT_NEAR(c.inclinations[1], 18.0, 0.05);
    EXPECT_FALSE(c.full);
    std::vector<const lentavo::Image*> views;
    for (const lentavo::Image& p : r.photos) views.push_back(&p);
    lentavo::SphereJoinSettings s;
    s.viewangle = 60.0;
    s.threads = 2;
    const lentavo::SphereJoin j = lentavo::join_sphere(views, names, s);
    ASSERT_EQ(j.status, lentavo::JoinStatus::ok) << j.message;
    EXPECT_EQ(gimp_image_width(r.image), j.placed.width);
    EXPECT_EQ(gimp_image_height(r.image), j.placed.height);
    expect_layers_placed(r.image, j, lentavo::seam_masks(j, 30), 0);
    gimp_image_delete(r.image);
  }
  {
    // Row 1 the upper one, at inclinations a little off the truth.
    Row r = sphere_image(shots);
    const std::vector<gint32> rows{1, 2, 1, 2};
    const SphereCall c = call_sphere(r, 60.0, 30, &rows, false, {18.3, -10.0});
    ASSERT_EQ(c.status, GIMP_PDB_SUCCESS) << c.message;
    ASSERT_EQ(c.inclinations.size(), 2u);
    EXPECT_DOUBLE_EQ(c.inclinations[0], -10.0);
    EXPECT_DOUBLE_EQ(c.inclinations[1], 18.3);
    const std::vector<int> order{0, 2, 1, 3};
    std::vector<const lentavo::Image*> views;
    std::vector<std::string> ns;
    for (const int k : order) {
      views.push_back(&r.photos[static_cast<std::size_t>(k)]);
      ns.push_back(names[static_cast<std::size_t>(k)]);
    }
    lentavo::SphereJoinSettings s;
    s.viewangle = 60.0;
    s.threads = 2;
    s.rows = {2, 2};
    s.auto_inclination = false;
    s.inclinations = {18.3, -10.0};
    lentavo::SphereJoin j = lentavo::join_sphere(views, ns, s);
    ASSERT_EQ(j.status, lentavo::JoinStatus::ok) << j.message;
    EXPECT_EQ(gimp_image_width(r.image), j.placed.width);
    EXPECT_EQ(gimp_image_height(r.image), j.placed.height);
    // The join's photos back in the layers' stack, the masks made on it.
    std::vector<lentavo::PlacedPhoto> stacked(4);
    for (std::size_t i = 0; i < 4; ++i) stacked[static_cast<std::size_t>(order[i])] = j.placed.photos[i];
    j.placed.photos = stacked;
    expect_layers_placed(r.image, j, lentavo::seam_masks(j, 30), 0);
    gimp_image_delete(r.image);
  }
}

// A layer that overlaps nothing, rows that leave one out or are numbered
// wrong, too few inclinations: the message says why and the image is left
// as it was.
TEST(JoinProcedure, SphereSetsThatCannotBeJoinedChangeNothing) {
  struct Case {
    std::vector<Shot> shots;
    std::vector<gint32> rows;  // empty: found
    std::vector<gdouble> inclinations;  // from the photos when empty
    GimpPDBStatusType status;
    std::string says;
  };
  const std::vector<Case> cases{
      {{{0, -10}, {30, -10}, {200, 5}}, {}, {}, GIMP_PDB_EXECUTION_ERROR, "photo3.png"},
      {{{0, -10}, {30, -10}, {0, 18}}, {1, 1, 3}, {}, GIMP_PDB_EXECUTION_ERROR, "row 2 has no photo"},
      {{{0, -10}, {30, -10}, {0, 18}}, {1, 0, 2}, {}, GIMP_PDB_CALLING_ERROR, "photo2.png: rows are numbered from 1"},
      {{{0, -10}, {30, -10}, {0, 18}}, {1, 1}, {}, GIMP_PDB_CALLING_ERROR, "2 rows given for 3 layers"},
      {{{0, -10}, {30, -10}, {0, 18}}, {1, 1, 2}, {-10}, GIMP_PDB_EXECUTION_ERROR, "1 inclinations given for 2 rows"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.says);
    Row r = sphere_image(cs.shots);
    const probe::ImageState before = probe::image_state(r.image);
    const SphereCall c = cs.rows.empty() && cs.inclinations.empty()
                             ? call_sphere(r, 60.0, 30)
                             : call_sphere(r, 60.0, 30, &cs.rows, cs.inclinations.empty(), cs.inclinations);
    EXPECT_EQ(c.status, cs.status);
    EXPECT_EQ(c.message.substr(0, cs.says.size()), cs.says);
    EXPECT_TRUE(probe::image_state(r.image) == before);
    gimp_image_delete(r.image);
  }
}

// A row that goes round: the canvas is the circle's round(2 pi f) columns
// as the command line writes it, column 0 the sphere's, the pictures that
// cross its edge shown at both ends by copies of their layers; composed,
// it is opaque all round, changes no more across its edge than elsewhere,
// and shows what the command line's panorama shows, column for column.
TEST(JoinProcedure, SphereWrapsAFullCircle) {
  std::vector<Shot> shots;
  for (int k = 0; k < 9; ++k) shots.push_back({40.0 * k, 10.0});
  Row r = sphere_image(shots, 400, 300, 65.0);
  const std::vector<gint32> rows(9, 1);
  const SphereCall c = call_sphere(r, 65.0, 24, &rows, false, {10.0});
  ASSERT_EQ(c.status, GIMP_PDB_SUCCESS) << c.message;
  EXPECT_TRUE(c.full);

  std::vector<const lentavo::Image*> views;
  std::vector<std::string> names;
  for (std::size_t k = 0; k < r.photos.size(); ++k) {
    views.push_back(&r.photos[k]);
    names.push_back("photo" + std::to_string(k + 1) + ".png");
  }
  lentavo::SphereJoinSettings s;
  s.viewangle = 65.0;
  s.threads = 2;
  s.rows = {9};
  s.auto_inclination = false;
  s.inclinations = {10.0};
  const lentavo::SphereJoin j = lentavo::join_sphere(views, names, s);
  ASSERT_EQ(j.status, lentavo::JoinStatus::ok) << j.message;
  ASSERT_TRUE(j.full);
  ASSERT_GT(j.placed.photos.size(), 9u);
  EXPECT_EQ(gimp_image_width(r.image), j.full_width);
  EXPECT_EQ(gimp_image_height(r.image), j.height);
  // Every layer is one of its photo's placed pictures, at the sphere's
  // column: the canvas's column c is the sphere's c.  The first picture
  // of a photo keeps its layer, the others are copies named for it.
  const int w = j.full_width;
  const std::vector<gint32> layers = layers_of(r.image);
  ASSERT_GE(layers.size(), j.placed.photos.size());
  std::vector<int> own(9, 0);
  for (const gint32 layer : layers) {
    gchar* n = gimp_item_get_name(layer);
    const std::string name = n;
    g_free(n);
    SCOPED_TRACE(name);
    const std::size_t comma = name.find(", once round");
    const int k = std::stoi(name.substr(5)) - 1;
    ASSERT_TRUE(k >= 0 && k < 9);
    if (comma == std::string::npos) ++own[static_cast<std::size_t>(k)];
    gint offx = 0, offy = 0;
    gimp_drawable_offsets(layer, &offx, &offy);
    const lentavo::Image stored = probe::read_buffer(layer, babl_format("R'G'B'A u8"), lentavo::layout_8bit(4));
    bool found = false;
    for (std::size_t q = 0; q < j.placed.photos.size(); ++q) {
      const lentavo::PlacedPhoto& p = j.placed.photos[q];
      found = found || (j.placed_photo[q] == k && offy == p.y && ((offx - (j.left + p.x)) % w + w) % w == 0 &&
                        stored.data == p.mapped.data);
    }
    EXPECT_TRUE(found) << "at " << offx << ", " << offy;
  }
  for (const int count : own) EXPECT_EQ(count, 1);

  // The layers composed as GIMP shows them.
  const gint32 composed = gimp_image_duplicate(r.image);
  const gint32 merged = gimp_image_merge_visible_layers(composed, GIMP_CLIP_TO_IMAGE);
  const lentavo::Image out = probe::read_buffer(merged, babl_format("R'G'B'A u8"), lentavo::layout_8bit(4));
  gimp_image_delete(composed);
  ASSERT_EQ(out.width, j.full_width);
  const int horizon = lentavo::trunc_to_int(std::floor(lentavo::kPi / 2.0 * j.f)) - j.top;
  int gaps = 0;
  double seam = 0.0, typical = 0.0;
  for (int y = horizon - 20; y <= horizon + 20; ++y) {
    for (int x = 0; x < out.width; ++x) gaps += out.pixel(x, y)[3] != 255;
    seam += std::abs(out.pixel(0, y)[1] - out.pixel(out.width - 1, y)[1]);
    typical += std::abs(out.pixel(out.width / 2, y)[1] - out.pixel(out.width / 2 - 1, y)[1]);
  }
  EXPECT_EQ(gaps, 0);
  EXPECT_LT(seam, 3.0 * typical + 41.0 * 4.0);
  // The command line's panorama of the same join, column for column: only
  // the seams' blends differ.
  const lentavo::Image cli = lentavo::blend_sphere(j, lentavo::BlendSettings{});
  ASSERT_EQ(cli.width, out.width);
  ASSERT_EQ(cli.height, out.height);
  double differ = 0.0;
  int pixels = 0;
  for (int y = horizon - 20; y <= horizon + 20; ++y)
    for (int x = 0; x < out.width; ++x)
      if (cli.pixel(x, y)[3] == 255 && out.pixel(x, y)[3] == 255) {
        for (int q = 0; q < 3; ++q) differ += std::abs(cli.pixel(x, y)[q] - out.pixel(x, y)[q]);
        ++pixels;
      }
  ASSERT_GT(pixels, out.width * 40);
  std::printf("GIMP's full circle against the command line's: %.3f levels apart on average\n", differ / (3.0 * pixels));
  EXPECT_LT(differ / (3.0 * pixels), 1.0);
  gimp_image_delete(r.image);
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

// Under the full GIMP: the sphere's dialog opens on the stored settings
// with the rows found; Cancel changes and stores nothing; a row's
// inclination typed in and OK join at it, and the settings are kept.
TEST(GuiJoin, TheSphereDialogShowsTheRowsFoundAndJoinsAtTheInclinationsTyped) {
  if (!probe::in_gui_session()) GTEST_SKIP() << "needs the full GIMP";
  Row r = sphere_image({{30, 18}, {0, -10}, {0, 18}, {30, -10}});
  const gint32 display = gimp_display_new(r.image);
  gimp_displays_flush();
  const probe::ImageState before = probe::image_state(r.image);
  struct {
    float viewangle;
    gint32 from_photos, seam;
  } stored{60.0f, FALSE, 30};
  probe::store_blob("gimp_lentavo_join_sphere", &stored, sizeof stored);
  ASSERT_TRUE(probe::gui_start("sphere-cancel", "wait Join panorama rows; shot sphere-open; key alt+c; gone"));
  const SphereCall cancelled = call_sphere(r, 0.0, 0, nullptr, true, {}, GIMP_RUN_INTERACTIVE);
  EXPECT_EQ(probe::gui_await("sphere-cancel"), "ok");
  EXPECT_EQ(cancelled.status, GIMP_PDB_CANCEL);
  EXPECT_TRUE(probe::image_state(r.image) == before);
  ASSERT_EQ(gimp_procedural_db_get_data_size("gimp_lentavo_join_sphere"), static_cast<gint>(sizeof stored));

  // Once the dialog is drawn, the upper row's inclination typed over; the
  // top layer moved to row 2, then back, by its spin button's arrows; OK.
  ASSERT_TRUE(probe::gui_start("sphere-ok",
                               "wait Join panorama rows; shot sphere-ready; click 350 225; key ctrl+a; type 18.3; "
                               "key Tab; click 441 296; shot sphere-moved; click 441 307; shot sphere-edited; "
                               "key alt+o; gone"));
  const SphereCall ok = call_sphere(r, 0.0, 0, nullptr, true, {}, GIMP_RUN_INTERACTIVE);
  EXPECT_EQ(probe::gui_await("sphere-ok"), "ok");
  ASSERT_EQ(ok.status, GIMP_PDB_SUCCESS) << ok.message;
  ASSERT_EQ(ok.inclinations.size(), 2u);
  EXPECT_NEAR(ok.inclinations[0], -10.0, 0.05);
  EXPECT_DOUBLE_EQ(ok.inclinations[1], 18.3);
  EXPECT_FALSE(ok.full);
  EXPECT_GT(gimp_image_width(r.image), 480);
  EXPECT_EQ(layers_of(r.image).size(), 4u);
  decltype(stored) after{};
  gimp_procedural_db_get_data("gimp_lentavo_join_sphere", &after);
  EXPECT_EQ(after.viewangle, 60.0f);
  EXPECT_EQ(after.from_photos, FALSE);
  EXPECT_EQ(after.seam, 30);

  // The rows' table: a header and two rows; the photo counts changed as
  // the layer went to row 2 and back.
  const lentavo::Image open = probe::load_shot(probe::shot_path("sphere-open-window"));
  const lentavo::Image moved = probe::load_shot(probe::shot_path("sphere-moved-window"));
  const lentavo::Image edited = probe::load_shot(probe::shot_path("sphere-edited-window"));
  ASSERT_GT(open.width, 290);
  ASSERT_GT(open.height, 240);
  const auto lines = [](const lentavo::Image& shot, int x0, int x1, int y0, int y1) {
    const std::uint8_t* bg = shot.pixel(3, 110);
    int bands = 0;
    bool in = false;
    for (int y = y0; y < y1; ++y) {
      bool ink = false;
      for (int x = x0; x < x1 && !ink; ++x)
        for (int k = 0; k < 3; ++k) ink = ink || std::abs(shot.pixel(x, y)[k] - bg[k]) > 40;
      bands += ink && !in;
      in = ink;
    }
    return bands;
  };
  const auto counts = [](const lentavo::Image& shot) {
    std::vector<std::uint8_t> out;
    for (int y = 185; y < 240; ++y) out.insert(out.end(), shot.pixel(140, y), shot.pixel(200, y));
    return out;
  };
  EXPECT_EQ(lines(open, 25, 280, 165, 240), 3);
  EXPECT_NE(counts(moved), counts(open));
  EXPECT_EQ(counts(edited), counts(open));
  gimp_display_delete(display);
}
