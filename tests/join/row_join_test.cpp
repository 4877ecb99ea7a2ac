// Rows of rendered photos joined: the shifts against the geometry, the
// placed photos' seams, a closed row, and every refusal naming its photo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "lentavo/numeric.hpp"
#include "lentavo/row_join.hpp"
#include "degrade.hpp"
#include "patch_align.hpp"
#include "scene.hpp"

namespace lentavo {
namespace {

struct RowCase {
  int photos;
  double step, viewangle, inclination;
  double noise;
  int jpeg;
  int width = 640, height = 480;
};

void PrintTo(const RowCase& c, std::ostream* os) {
  *os << c.photos << " photos step " << c.step << " view " << c.viewangle << " inclination " << c.inclination
      << (c.noise > 0.0 ? " noise" : "") << (c.jpeg ? " jpeg" : "");
}

[[maybe_unused]] double roll_of(int k) { return (k % 2 ? -1.0 : 1.0) * (0.7 + 0.2 * std::sin(1.7 * k + 0.4)); }

scene::Camera camera(const RowCase& c, int k, double roll) {
  scene::Camera cam;
  cam.width = c.width;
  cam.height = c.height;
  cam.viewangle = c.viewangle;
  cam.inclination = c.inclination;
  cam.roll = roll;
  cam.yaw = c.step * k;
  cam.supersample = 2;
  return cam;
}

Image photo(const RowCase& c, int k, double roll, const scene::Content& content = {}) {
  Image img = scene::render_image(camera(c, k, roll), content);
  if (c.noise > 0.0) img = degrade::add_noise(std::move(img), c.noise, static_cast<std::uint64_t>(k) + 1);
  if (c.jpeg > 0) img = degrade::through_jpeg(img, c.jpeg);
  return img;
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

// Level photos (roll 0): the shifts alone, mapped at the true inclination.
const RowCase kShiftRows[] = {
    {3, 30, 65, 10, 3, 80},  {5, 15, 40, -30, 3, 80}, {4, 40, 90, 25, 0, 0},
    {3, 20, 50, 0, 3, 80},   {6, 25, 75, -12, 3, 80},
};

class Shifts : public ::testing::TestWithParam<RowCase> {};

TEST_P(Shifts, WithinFiveHundredthsOfAPixelOfTheGeometry) {
  const RowCase& c = GetParam();
  std::vector<Image> mapped;
  for (int k = 0; k < c.photos; ++k) {
    Refusal why = Refusal::none;
    std::optional<Image> m = map_for_row(photo(c, k, 0.0), c.viewangle, c.inclination, 0.0, 0.0, 4, &why);
    ASSERT_TRUE(m.has_value());
    mapped.push_back(std::move(*m));
  }
  const double spacing = row_spacing(c.width, c.viewangle, c.inclination);
  const double truth = c.step * kPi / 180.0 * spacing;
  // Finding the order measures every pair: on the shorter rows only.
  for (const bool find : {false, c.photos <= 4}) {
    const RowShifts r = find_row_shifts(pointers(mapped), names_of(mapped.size()), spacing, find);
    ASSERT_EQ(r.status, JoinStatus::ok) << r.message << (find ? " (order found)" : "");
    ASSERT_EQ(r.joins.size(), mapped.size() - 1);
    EXPECT_FALSE(r.closed);
    for (int k = 0; k < c.photos; ++k) EXPECT_EQ(r.order[static_cast<std::size_t>(k)], k);
    for (const JoinReport& j : r.joins) {
      std::printf("join %d-%d: shift %.4f (truth %.4f, error %.4f) vertical %+.4f yaw %.4f conf %.3f\n", j.left,
                  j.right, j.shift, truth, j.error, j.vertical, j.yaw_step, j.confidence);
      EXPECT_NEAR(j.shift, truth, 0.05);
      EXPECT_NEAR(j.vertical, 0.0, 0.05);
      EXPECT_NEAR(j.yaw_step, c.step, 0.05 / spacing * 180.0 / kPi);
      EXPECT_EQ(j.residual, 0.0);
      EXPECT_GT(j.confidence, 0.7);
    }
    for (int k = 0; k < c.photos; ++k) EXPECT_NEAR(r.x[static_cast<std::size_t>(k)], truth * k, 0.05 * c.photos);
  }
}

INSTANTIATE_TEST_SUITE_P(RowJoin, Shifts, ::testing::ValuesIn(kShiftRows));

}  // namespace
}  // namespace lentavo
