// Rows of rendered photos joined: the shifts against the geometry, the
// placed photos' seams, a closed row, and every refusal naming its photo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "lentavo/numeric.hpp"
#include "lentavo/row_blend.hpp"
#include "lentavo/row_join.hpp"
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "degrade.hpp"
#include "join_support.hpp"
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

// The seams of a placed row: the texture alone (lines would read as the
// matching's own displacements), mapped as the join mapped each photo,
// matched patch by patch across every overlap at the whole-pixel offsets.
struct Seams {
  int patches = 0;
  double p95 = 0.0;
};

Seams seams(RowCase c, const RowJoin& j) {
  // Clean pictures: noise would read as misfit of the matching.
  c.noise = 0.0;
  c.jpeg = 0;
  const scene::Content texture{true, false, false, false};
  std::vector<Image> placed;
  for (int k = 0; k < c.photos; ++k) {
    const PlacedPhoto& p = j.photos[static_cast<std::size_t>(k)];
    Refusal why = Refusal::none;
    std::optional<Image> m = map_for_row(photo(c, k, 0.0, texture), c.viewangle, j.inclination, p.shift_x, p.shift_y, 4, &why);
    EXPECT_TRUE(m.has_value());
    placed.push_back(std::move(*m));
  }
  std::vector<double> res;
  for (int k = 0; k + 1 < c.photos; ++k) {
    const PlacedPhoto& pa = j.photos[static_cast<std::size_t>(k)];
    const PlacedPhoto& pb = j.photos[static_cast<std::size_t>(k) + 1];
    const patch_align::Grey a = patch_align::grey(placed[static_cast<std::size_t>(k)]);
    const patch_align::Grey b = patch_align::grey(placed[static_cast<std::size_t>(k) + 1]);
    const int ox = pb.x - pa.x, oy = pb.y - pa.y;
    for (int y = 18; y < a.height - 18; y += 24)
      for (int x = 18; x < a.width - 18; x += 24) {
        const patch_align::Match m = patch_align::match(a, b, x, y, 16, -ox, -oy);
        if (!m.found || m.texture < 1.0) continue;
        res.push_back(std::hypot(m.dx + ox, m.dy + oy));
      }
  }
  Seams out;
  out.patches = static_cast<int>(res.size());
  out.p95 = patch_align::percentile(res, 0.95);
  return out;
}

// The whole join from the unmapped photos, the inclination from them: the
// joint estimate, the shifts, and seams that fit after one resampling.
const RowCase kJoinRows[] = {
    {3, 30, 65, 10, 3, 80},
    {4, 22, 50, -20, 3, 80},
    {3, 35, 90, 30, 0, 0},
};

class Join : public ::testing::TestWithParam<RowCase> {};

TEST_P(Join, SeamsFitAfterOneResampling) {
  const RowCase& c = GetParam();
  std::vector<Image> row;
  for (int k = 0; k < c.photos; ++k) row.push_back(photo(c, k, 0.0));
  JoinSettings s;
  s.viewangle = c.viewangle;
  s.threads = 4;
  std::vector<std::string> stages;
  const RowJoin j = join_row(pointers(row), names_of(row.size()), s, [&](JoinStage st, int k, int n) {
    stages.push_back(std::to_string(static_cast<int>(st)) + ":" + std::to_string(k) + "/" + std::to_string(n));
  });
  ASSERT_EQ(j.shifts.status, JoinStatus::ok) << j.shifts.message;
  ASSERT_TRUE(j.estimate.has_value());
  std::printf("inclination %.4f (error %+.4f, uncertainty %.4f)\n", j.inclination, j.inclination - c.inclination,
              j.estimate->uncertainty);
  EXPECT_NEAR(j.inclination, c.inclination, 0.02);
  const double truth = c.step * kPi / 180.0 * row_spacing(c.width, c.viewangle, c.inclination);
  int right = 0, bottom = 0;
  for (int k = 0; k < c.photos; ++k) {
    const PlacedPhoto& p = j.photos[static_cast<std::size_t>(k)];
    // The layer's whole-pixel place and the fraction in its mapping make
    // up the position found.
    EXPECT_DOUBLE_EQ(p.x + p.shift_x, j.shifts.x[static_cast<std::size_t>(k)]);
    EXPECT_DOUBLE_EQ(p.y + p.shift_y, j.shifts.y[static_cast<std::size_t>(k)]);
    EXPECT_TRUE(p.shift_x >= 0.0 && p.shift_x < 1.0 && p.shift_y >= 0.0 && p.shift_y < 1.0);
    EXPECT_NEAR(j.shifts.x[static_cast<std::size_t>(k)], truth * k, 0.05 * c.photos + 0.5);
    right = std::max(right, p.x + p.mapped.width);
    bottom = std::max(bottom, p.y + p.mapped.height);
  }
  EXPECT_EQ(j.width, right);
  EXPECT_EQ(j.height, bottom);
  const Seams m = seams(c, j);
  std::printf("seams: %d patches, p95 %.4f px\n", m.patches, m.p95);
  EXPECT_GT(m.patches, 40 * (c.photos - 1));
  EXPECT_LE(m.p95, 0.10);
  // Progress: the estimate, each photo mapped, the measuring, each placed.
  std::vector<std::string> expected{"0:-1/" + std::to_string(c.photos)};
  for (int k = 0; k < c.photos; ++k) expected.push_back("1:" + std::to_string(k) + "/" + std::to_string(c.photos));
  expected.push_back("2:-1/" + std::to_string(c.photos));
  for (int k = 0; k < c.photos; ++k) expected.push_back("3:" + std::to_string(k) + "/" + std::to_string(c.photos));
  EXPECT_EQ(stages, expected);
}

INSTANTIATE_TEST_SUITE_P(RowJoin, Join, ::testing::ValuesIn(kJoinRows));

// Nine photos 40 degrees apart go round: the shifts, measured, sum to the
// circumference within a tenth of a pixel, and are then made to.
TEST(RowJoin, ClosedRowCloses) {
  const RowCase c{9, 40, 65, -8, 3, 80};
  std::vector<Image> row;
  for (int k = 0; k < c.photos; ++k) row.push_back(photo(c, k, 0.0));
  JoinSettings s;
  s.viewangle = c.viewangle;
  s.auto_inclination = false;
  s.inclination = c.inclination;
  s.threads = 4;
  const RowJoin j = join_row(pointers(row), names_of(row.size()), s);
  ASSERT_EQ(j.shifts.status, JoinStatus::ok) << j.shifts.message;
  ASSERT_TRUE(j.shifts.closed);
  ASSERT_EQ(j.shifts.joins.size(), 9u);
  std::printf("closure %+.4f px of %.2f\n", j.shifts.closure, j.shifts.circumference);
  EXPECT_LE(std::fabs(j.shifts.closure), 0.1);
  EXPECT_NEAR(j.shifts.circumference, 2.0 * kPi * row_spacing(c.width, c.viewangle, c.inclination), 1e-9);
  double sum = 0.0, spread = 0.0;
  for (const JoinReport& r : j.shifts.joins) {
    sum += r.shift;
    spread += r.residual;
    EXPECT_NEAR(r.yaw_step, 40.0, 0.01);
  }
  EXPECT_NEAR(sum, j.shifts.circumference, 1e-9);
  EXPECT_NEAR(spread, -j.shifts.closure, 1e-9);
  EXPECT_EQ(j.shifts.joins.back().left, 8);
  EXPECT_EQ(j.shifts.joins.back().right, 0);
}

// The middle photo a fifth darker: the overlaps measure its gain, and with
// exposure matching the row comes out as the row of the photos as taken,
// up to one factor for all, where without it the middle stays darker.
TEST(RowJoin, ExposureMatchingEvensOutADarkerPhoto) {
  const RowCase c{3, 30, 60, 8, 0, 0};
  std::vector<Image> row;
  for (int k = 0; k < c.photos; ++k) row.push_back(photo(c, k, 0.0));
  std::vector<Image> darker = row;
  for (std::uint8_t& v : darker[1].data) v = static_cast<std::uint8_t>(trunc_to_int(v * 0.8 + 0.5));
  JoinSettings s;
  s.viewangle = c.viewangle;
  s.auto_inclination = false;
  s.inclination = c.inclination;
  s.threads = 4;
  const RowJoin j = join_row(pointers(darker), names_of(row.size()), s);
  const RowJoin ref = join_row(pointers(row), names_of(row.size()), s);
  ASSERT_EQ(j.shifts.status, JoinStatus::ok) << j.shifts.message;
  ASSERT_EQ(ref.shifts.status, JoinStatus::ok) << ref.shifts.message;
  const std::vector<double> g = row_gains(j);
  EXPECT_NEAR(g[1] / g[0], 1.25, 0.02);
  EXPECT_NEAR(g[2] / g[1], 0.8, 0.015);
  EXPECT_NEAR(std::cbrt(g[0] * g[1] * g[2]), 1.0, 1e-12);
  const Image as_taken = blend_row(ref, BlendSettings{});
  // The blended row over the row of the photos as taken, about each
  // photo's centre.
  auto ratios = [&](const Image& out) {
    std::vector<double> r;
    for (const PlacedPhoto& p : j.photos) {
      const int centre = p.x + p.mapped.width / 2;
      double a = 0.0, b = 0.0;
      for (int y = out.height / 4; y < out.height * 3 / 4; ++y)
        for (int x = centre - 40; x < centre + 40; ++x) {
          a += out.pixel(x, y)[1];
          b += as_taken.pixel(x, y)[1];
        }
      r.push_back(a / b);
    }
    return r;
  };
  const std::vector<double> plain = ratios(blend_row(j, BlendSettings{0, false, {}, false}));
  const std::vector<double> matched = ratios(blend_row(j, BlendSettings{0, true, {}, false}));
  std::printf("over the photos as taken: %.3f %.3f %.3f blended, %.3f %.3f %.3f with exposure matching\n", plain[0],
              plain[1], plain[2], matched[0], matched[1], matched[2]);
  EXPECT_NEAR(plain[1] / plain[0], 0.8, 0.01);
  EXPECT_NEAR(matched[1] / matched[0], 1.0, 0.01);
  EXPECT_NEAR(matched[2] / matched[0], 1.0, 0.01);
}

// A photo in 16 bits, its low bits varied so that a lost bit shows.
Image sixteen_bits(const Image& img) {
  Image wide = make_image(img.width, img.height, PixelLayout{3, false, false, SampleType::u16});
  for (std::size_t i = 0; i < img.data.size(); ++i) {
    const std::uint16_t v = static_cast<std::uint16_t>(img.data[i] * 257 + (i % 251));
    std::memcpy(wide.data.data() + 2 * i, &v, 2);
  }
  return wide;
}

// The row joined at the case's own inclination.
RowJoin joined_at_truth(const RowCase& c, const std::vector<Image>& row) {
  JoinSettings s;
  s.viewangle = c.viewangle;
  s.auto_inclination = false;
  s.inclination = c.inclination;
  s.threads = 4;
  return join_row(pointers(row), names_of(row.size()), s);
}

// Away from the seams a photo's own pixels come through the blend byte
// for byte, colour and alpha, in 8 and 16 bits: the bands of one photo sum
// back to it, and its continuation past its edge changes none of them.
TEST(RowJoin, BlendKeepsEachPhotosOwnBytesAwayFromTheSeams) {
  const RowCase c{2, 30, 60, 8, 0, 0};
  for (const bool sixteen : {false, true}) {
    SCOPED_TRACE(sixteen ? "16 bits" : "8 bits");
    std::vector<Image> row;
    for (int k = 0; k < c.photos; ++k) {
      Image img = photo(c, k, 0.0);
      row.push_back(sixteen ? sixteen_bits(img) : std::move(img));
    }
    const RowJoin j = joined_at_truth(c, row);
    ASSERT_EQ(j.shifts.status, JoinStatus::ok) << j.shifts.message;
    const Image out = blend_row(j, BlendSettings{3, false, {}, false});
    ASSERT_EQ(out.layout, j.photos[0].mapped.layout);
    // The seam lies half way between the centres; the coarsest of three
    // bands reaches less than 64 pixels from it.
    const PlacedPhoto &a = j.photos[0], &b = j.photos[1];
    const double seam = ((a.x + a.mapped.width / 2.0) + (b.x + b.mapped.width / 2.0)) / 2.0;
    int compared = 0, differ = 0;
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) {
        const bool left = x + 64 < seam, right = x - 64 > seam;
        if (!left && !right) continue;
        const PlacedPhoto& p = left ? a : b;
        const int u = x - p.x, v = y - p.y;
        if (u < 0 || v < 0 || u >= p.mapped.width || v >= p.mapped.height) continue;
        ++compared;
        if (std::memcmp(out.pixel(x, y), p.mapped.pixel(u, v), static_cast<std::size_t>(out.bpp)) != 0) ++differ;
      }
    EXPECT_GT(compared, out.width * out.height / 2);
    EXPECT_EQ(differ, 0);
  }
}

// The blend works out several photos' bands at once and shares each
// photo's lines among threads, but sums the bands in the photos' order:
// the bytes are the same for any thread count, 16-bit samples included.
TEST(RowJoin, BlendIsTheSameForAnyThreadCount) {
  const RowCase c{5, 12, 60, 8, 0, 0, 320, 240};
  std::vector<Image> row;
  for (int k = 0; k < c.photos; ++k) row.push_back(sixteen_bits(photo(c, k, 0.0)));
  const RowJoin j = joined_at_truth(c, row);
  ASSERT_EQ(j.shifts.status, JoinStatus::ok) << j.shifts.message;
  const Image one = blend_row(j, BlendSettings{0, true, {}, false, 1});
  ASSERT_GT(one.width, 0);
  for (const int threads : {2, 3, 8}) {
    const Image many = blend_row(j, BlendSettings{0, true, {}, false, threads});
    EXPECT_TRUE(many.data == one.data) << threads << " threads";
  }
}

// Real photographs (Debian's mate-backgrounds, read where the package puts
// them) taken as the world seen by a level camera of 90 degrees, and
// photographed again from there by a camera inclined 8 degrees at yaws 15
// degrees apart (OpenCV's Lanczos resampling of the homography, JPEG 90):
// a row of real texture whose shifts are known.
TEST(RowJoin, ShiftsOnRealPhotographs) {
  const double view = 50.0, inclination = 8.0, step = 15.0;
  for (const char* name : {"Wood.jpg", "Dune.jpg"}) {
    SCOPED_TRACE(name);
    const cv::Mat world = cv::imread(std::string("/usr/share/backgrounds/mate/nature/") + name, cv::IMREAD_COLOR);
    ASSERT_FALSE(world.empty()) << "needs the package mate-backgrounds (scripts/install-deps.sh)";
    const int w = 640, h = 427;
    std::vector<Image> row;
    for (int k = -1; k <= 1; ++k) row.push_back(view_of_world(world, view, w, h, inclination, k * step));
    std::vector<Image> mapped;
    for (const Image& img : row) mapped.push_back(*map_for_row(img, view, inclination, 0.0, 0.0, 4, nullptr));
    const double spacing = row_spacing(w, view, inclination);
    const RowShifts r = find_row_shifts(pointers(mapped), names_of(3), spacing, false);
    ASSERT_EQ(r.status, JoinStatus::ok) << r.message;
    for (const JoinReport& j : r.joins) {
      std::printf("%s: shift %.4f (truth %.4f) vertical %+.4f confidence %.3f\n", name, j.shift,
                  step * kPi / 180.0 * spacing, j.vertical, j.confidence);
      EXPECT_NEAR(j.shift, step * kPi / 180.0 * spacing, 0.05);
      EXPECT_NEAR(j.vertical, 0.0, 0.05);
    }
  }
}

// Every refusal names the photo it is about.
TEST(RowJoin, RefusalsNameThePhoto) {
  const RowCase c{3, 30, 60, 12, 0, 0};
  std::vector<Image> row;
  for (int k = 0; k < c.photos; ++k) row.push_back(photo(c, k, 0.0));
  const std::vector<std::string> names = names_of(3);
  JoinSettings s;
  s.viewangle = c.viewangle;
  s.auto_inclination = false;
  s.inclination = c.inclination;
  struct Refused {
    std::vector<Image> photos;
    bool auto_inclination;
    JoinStatus status;
    std::string photo, message;
  };
  std::vector<Image> far = row;
  far[2] = photo(RowCase{3, 75, 60, 12, 0, 0}, 2, 0.0);  // 150 degrees from the first, 90 from the second
  std::vector<Image> other_row = row;
  other_row[1] = photo(RowCase{3, 30, 60, 16, 0, 0}, 1, 0.0);
  std::vector<Image> sizes = row;
  sizes[1] = cropped(row[1], 0, 0, c.width - 2, c.height);
  const std::vector<Refused> cases{
      {far, false, JoinStatus::no_overlap, "photo3.jpg", "photo3.jpg does not overlap photo2.jpg, its neighbour in the row"},
      {other_row, true, JoinStatus::estimate, "photo2.jpg", "photo2.jpg is not of this row: its inclination"},
      {{row[0]}, false, JoinStatus::too_few_photos, "photo1.jpg", "a row needs at least two photos (1 given)"},
      {sizes, false, JoinStatus::sizes_differ, "photo2.jpg",
       "photo2.jpg is 638 x 480 pixels, photo1.jpg 640 x 480: the photos of a row must come from one camera"},
  };
  for (const Refused& r : cases) {
    s.auto_inclination = r.auto_inclination;
    const std::vector<std::string> n(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(r.photos.size()));
    const RowJoin j = join_row(pointers(r.photos), n, s);
    EXPECT_EQ(j.shifts.status, r.status) << j.shifts.message;
    EXPECT_EQ(j.shifts.photo, r.photo);
    EXPECT_EQ(j.shifts.message.substr(0, r.message.size()), r.message);
    EXPECT_TRUE(j.photos.empty());
  }
  // The order found: the photo that overlaps nothing is named.
  std::vector<Image> mapped;
  for (const Image& img : far) mapped.push_back(*map_for_row(img, c.viewangle, c.inclination, 0.0, 0.0, 4, nullptr));
  const RowShifts r = find_row_shifts(pointers(mapped), names, row_spacing(c.width, c.viewangle, c.inclination), true);
  EXPECT_EQ(r.status, JoinStatus::no_overlap);
  EXPECT_EQ(r.photo, "photo3.jpg") << r.message;
}

}  // namespace
}  // namespace lentavo
