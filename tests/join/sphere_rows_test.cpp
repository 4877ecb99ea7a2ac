// The rows found from the photos' own inclinations before the join: photos
// in any order grouped by their inclinations, a photo without verticals a
// row of its own at the end, and a set the join would refuse refused alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "join_support.hpp"
#include "lentavo/sphere_rows.hpp"
#include "scene.hpp"

namespace lentavo {
namespace {

Image shot(double yaw, double inclination, double roll = 0.0) {
  scene::Camera cam;
  cam.width = 480;
  cam.height = 320;
  cam.viewangle = 60.0;
  cam.yaw = yaw;
  cam.inclination = inclination;
  cam.roll = roll;
  cam.supersample = 2;
  return scene::render_image(cam);
}

TEST(SphereRows, GroupsPhotosInAnyOrderByTheirOwnInclinations) {
  std::vector<Image> photos{shot(30, 18, 0.4), shot(0, -10), shot(0, 18), shot(30, -10, -0.3), shot(60, 16)};
  // A gray photo has no verticals: its row is not known.
  Image blank = make_image(480, 320, layout_8bit(3));
  std::fill(blank.data.begin(), blank.data.end(), std::uint8_t{128});
  photos.push_back(blank);
  const SphereRows r = find_sphere_rows(pointers(photos), names_of(photos.size()), 60.0, 2);
  ASSERT_EQ(r.status, JoinStatus::ok) << r.message;
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0], (std::vector<int>{1, 3}));
  EXPECT_EQ(r.rows[1], (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(r.rows[2], (std::vector<int>{5}));
  ASSERT_EQ(r.inclinations.size(), 3u);
  EXPECT_NEAR(r.inclinations[0], -10.0, 0.1);
  // The median of 16, 18 and 18.
  EXPECT_NEAR(r.inclinations[1], 18.0, 0.1);
  EXPECT_TRUE(std::isnan(r.inclinations[2]));
  ASSERT_EQ(r.own.size(), photos.size());
  EXPECT_NEAR(r.own[4].inclination, 16.0, 0.1);
  EXPECT_NEAR(r.own[0].roll, 0.4, 0.1);
  EXPECT_NE(r.own[5].status, EstimateStatus::ok);
}

// A real photograph of a building (opencv-doc's, read where the package
// puts it) seen by turned cameras in two rows, the layers mixed: its own
// verticals group them.
TEST(SphereRows, RealPhotographsGroupedByTheirVerticals) {
  const cv::Mat world = cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg", cv::IMREAD_COLOR);
  ASSERT_FALSE(world.empty()) << "needs the package opencv-doc (scripts/install-deps.sh)";
  const double incl[] = {12, -8, -8, 12, 12};
  const double yaw[] = {-6, -6, 6, 0, 6};
  std::vector<Image> photos;
  for (int k = 0; k < 5; ++k) photos.push_back(view_of_world(world, 50.0, 360, 270, incl[k], yaw[k]));
  const SphereRows r = find_sphere_rows(pointers(photos), names_of(photos.size()), 50.0, 2);
  ASSERT_EQ(r.status, JoinStatus::ok) << r.message;
  for (int k = 0; k < 5; ++k)
    std::printf("photo %d at %.0f: own %.3f (%s)\n", k + 1, incl[k], r.own[static_cast<std::size_t>(k)].inclination,
                r.own[static_cast<std::size_t>(k)].message.c_str());
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0], (std::vector<int>{1, 2}));
  EXPECT_EQ(r.rows[1], (std::vector<int>{0, 3, 4}));
}

TEST(SphereRows, RefusesWhatTheJoinRefuses) {
  std::vector<Image> photos{shot(0, 0), make_image(200, 100, layout_8bit(3))};
  SphereRows r = find_sphere_rows(pointers(photos), names_of(2), 60.0, 1);
  EXPECT_EQ(r.status, JoinStatus::sizes_differ);
  EXPECT_TRUE(r.rows.empty());
  r = find_sphere_rows(pointers(photos), names_of(1), 60.0, 1);
  EXPECT_EQ(r.status, JoinStatus::bad_input);
}

}  // namespace
}  // namespace lentavo
