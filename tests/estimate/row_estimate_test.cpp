// One inclination for a row of rendered photos taken by one camera turned
// about the vertical axis, each photo rolled a little on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "lentavo/row_estimate.hpp"
#include "degrade.hpp"
#include "scene.hpp"

namespace lentavo {
namespace {

struct RowCase {
  int photos;
  double step;  // yaw between neighbours, degrees
  double viewangle, inclination;
  double noise;
  int jpeg;
  int width = 900, height = 600;
};

void PrintTo(const RowCase& c, std::ostream* os) {
  *os << c.photos << " photos step " << c.step << " view " << c.viewangle << " inclination " << c.inclination
      << " noise " << c.noise << " jpeg " << c.jpeg;
}

// Rolls that differ from photo to photo, within what a hand-held row gives.
// None below half a degree: the renderer's few samples per pixel (and the
// detector) draw an edge within a few tenths of a degree of the pixel
// columns as a column, which no fit of the photo can see through.
double roll_of(int k) { return (k % 2 ? -1.0 : 1.0) * (0.7 + 0.2 * std::sin(1.7 * k + 0.4)); }

std::vector<Image> render_row(const RowCase& c, double first_yaw = 0.0) {
  std::vector<Image> row;
  for (int k = 0; k < c.photos; ++k) {
    scene::Camera cam;
    cam.width = c.width;
    cam.height = c.height;
    cam.viewangle = c.viewangle;
    cam.inclination = c.inclination;
    cam.roll = roll_of(k);
    cam.yaw = first_yaw + c.step * k;
    cam.supersample = 2;
    Image img = scene::render_image(cam);
    if (c.noise > 0.0) img = degrade::add_noise(std::move(img), c.noise);
    if (c.jpeg > 0) img = degrade::through_jpeg(img, c.jpeg);
    row.push_back(std::move(img));
  }
  return row;
}

std::vector<std::string> names_of(std::size_t n) {
  std::vector<std::string> names;
  for (std::size_t k = 0; k < n; ++k) names.push_back("photo" + std::to_string(k + 1) + ".jpg");
  return names;
}

std::vector<const Image*> pointers(const std::vector<Image>& row) {
  std::vector<const Image*> p;
  for (const Image& img : row) p.push_back(&img);
  return p;
}

const RowCase kRows[] = {
    {3, 30, 65, 10, 3, 80},  {4, 25, 50, -20, 0, 0},  {5, 40, 90, 30, 3, 80},  {6, 15, 40, -30, 3, 80},
    {3, 20, 75, 0, 3, 80},   {8, 35, 70, 5, 0, 0},    {12, 30, 60, 18, 3, 80},
};

class Row : public ::testing::TestWithParam<RowCase> {};

TEST_P(Row, OneInclinationWithinTwoHundredthsOfADegree) {
  const RowCase& c = GetParam();
  const std::vector<Image> row = render_row(c);
  const RowEstimate e = estimate_row_inclination(pointers(row), names_of(row.size()), c.viewangle);
  std::printf("%s", format_row_estimate(e).c_str());
  ASSERT_EQ(e.status, RowEstimateStatus::ok) << e.message;
  double worst_single = 0.0;
  for (std::size_t k = 0; k < e.photos.size(); ++k) {
    const RowPhotoEstimate& p = e.photos[k];
    if (!p.used) continue;
    worst_single = std::max(worst_single, std::fabs(p.own.inclination - c.inclination));
    EXPECT_NEAR(p.roll, roll_of(static_cast<int>(k)), 0.05) << p.name;
    EXPECT_NEAR(p.residual, p.own.inclination - e.inclination, 1e-12);
  }
  std::printf("joint error %+.4f (uncertainty %.4f), worst single %.4f\n", e.inclination - c.inclination,
              e.uncertainty, worst_single);
  EXPECT_NEAR(e.inclination, c.inclination, 0.02);
  EXPECT_LT(std::fabs(e.inclination - c.inclination), 4.0 * e.uncertainty + 0.002);
}

INSTANTIATE_TEST_SUITE_P(RowEstimate, Row, ::testing::ValuesIn(kRows));

// A photo of the row above slipped in among four of this row: named, and no
// inclination given, wherever it stands.
TEST(RowEstimate, PhotoOfAnotherRowIsNamed) {
  const RowCase c{4, 25, 60, 10, 3, 80};
  std::vector<Image> row = render_row(c);
  RowCase above = c;
  above.photos = 1;
  above.inclination = 13.0;
  for (std::size_t at : {std::size_t{0}, std::size_t{2}}) {
    std::vector<Image> mixed = row;
    mixed[at] = render_row(above, c.step * static_cast<double>(at))[0];
    const std::vector<std::string> names = names_of(mixed.size());
    const RowEstimate e = estimate_row_inclination(pointers(mixed), names, c.viewangle);
    std::printf("%s\n", e.message.c_str());
    EXPECT_EQ(e.status, RowEstimateStatus::foreign_photo);
    EXPECT_EQ(e.photo, names[at]);
    EXPECT_NE(e.message.find(names[at] + " is not of this row"), std::string::npos) << e.message;
  }
}

// A photo without verticals (sky) takes no part but does not stop the row;
// the row needs two photos and usable pictures.
TEST(RowEstimate, PhotosWithoutLinesAndTooFewPhotos) {
  const RowCase c{3, 30, 65, -12, 0, 0};
  std::vector<Image> row = render_row(c);
  scene::Camera sky;
  sky.width = c.width;
  sky.height = c.height;
  sky.viewangle = c.viewangle;
  sky.inclination = c.inclination;
  sky.supersample = 1;
  row[1] = scene::render_image(sky, scene::Content{true, false});
  const RowEstimate e = estimate_row_inclination(pointers(row), names_of(3), c.viewangle);
  ASSERT_EQ(e.status, RowEstimateStatus::ok) << e.message;
  EXPECT_FALSE(e.photos[1].used);
  EXPECT_TRUE(e.photos[0].used && e.photos[2].used);
  EXPECT_NEAR(e.inclination, c.inclination, 0.02);
  EXPECT_NE(format_row_estimate(e).find("photo2.jpg: no lines used"), std::string::npos);

  const std::vector<Image> one(row.begin(), row.begin() + 1);
  const RowEstimate single = estimate_row_inclination(pointers(one), names_of(1), c.viewangle);
  EXPECT_EQ(single.status, RowEstimateStatus::too_few_photos);
  EXPECT_EQ(format_row_estimate(single), "no estimate: a row needs at least two photos (1 given)");

  Image empty;
  std::vector<const Image*> with_empty = pointers(row);
  with_empty[2] = &empty;
  const RowEstimate bad = estimate_row_inclination(with_empty, names_of(3), c.viewangle);
  EXPECT_EQ(bad.status, RowEstimateStatus::bad_input);
  EXPECT_EQ(bad.photo, "photo3.jpg");
  EXPECT_EQ(bad.message, "photo3.jpg: " + estimate_inclination(empty, c.viewangle).message);
  EXPECT_EQ(estimate_row_inclination(pointers(row), names_of(3), 180.0).status, RowEstimateStatus::bad_input);
  EXPECT_EQ(estimate_row_inclination(pointers(row), names_of(2), c.viewangle).status, RowEstimateStatus::bad_input);
}

}  // namespace
}  // namespace lentavo
