#include <gtest/gtest.h>

#include <lensfun.h>

#include <cmath>
#include <memory>

#include "lentavo/lens.hpp"

namespace lentavo {
namespace {

// lensfun's own modifier, the reference: where it samples the distorted
// photo for an undistorted pixel.  Its pixel indices are the centres, ours
// the corners of [x, x+1).
struct Reference {
  lfDatabase db;
  Reference() { db.LoadDirectory(LENTAVO_LENSFUN_DB); }
};

Reference& reference() {
  static Reference r;
  return r;
}

struct Case {
  const char* what;
  const char* make;
  const char* model;
  const char* lens;  // EXIF LensModel; "" for a fixed lens
  double focal;
  int width, height;
  DistortionModel model_kind;
};

const Case kCases[] = {
    {"APS-C zoom at its wide end (PTLens)", "Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 18, 3888, 2592,
     DistortionModel::ptlens},
    {"the same held upright", "Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 18, 2592, 3888,
     DistortionModel::ptlens},
    {"the same resized", "Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 18, 1200, 800,
     DistortionModel::ptlens},
    {"between two calibrated focal lengths", "Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 21.5, 3888,
     2592, DistortionModel::ptlens},
    {"a full-frame lens on an APS-C body", "Canon", "Canon EOS 70D", "EF50mm f/1.8 II", 50, 5472, 3648,
     DistortionModel::ptlens},
    {"poly3", "Nikon Corporation", "Nikon D7000", "Nikon AF-S DX Zoom-Nikkor 17-55mm f/2.8G IF-ED", 17, 4928, 3264,
     DistortionModel::poly3},
    {"a compact's fixed lens by its camera alone (poly5)", "Canon", "Canon PowerShot G12", "", 6.1, 3648, 2736,
     DistortionModel::poly5},
};

TEST(LensDistortion, SameSourcePositionsAsLensfunsModifier) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::optional<LensProfile> p = find_lens_profile(c.make, c.model, c.lens, c.focal);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->model, c.model_kind) << p->lens;
    Reference& ref = reference();
    const lfCamera** cams = ref.db.FindCameras(c.make, c.model);
    ASSERT_NE(cams, nullptr);
    const lfLens** lenses = ref.db.FindLenses(cams[0], nullptr, *c.lens ? c.lens : nullptr);
    ASSERT_NE(lenses, nullptr);
    lfModifier m(lenses[0], cams[0]->CropFactor, c.width, c.height);
    ASSERT_EQ(m.Initialize(lenses[0], LF_PF_U8, static_cast<float>(c.focal), 8.0f, 1000.0f, 1.0f, lenses[0]->Type,
                           LF_MODIFY_DISTORTION, false),
              LF_MODIFY_DISTORTION);
    const std::optional<LensDistortion> d = lens_distortion(*p, cams[0]->CropFactor, c.width, c.height);
    ASSERT_TRUE(d.has_value());
    double most = 0.0, moved = 0.0;
    for (int j = 0; j <= 8; ++j) {
      for (int i = 0; i <= 8; ++i) {
        const float xi = static_cast<float>((c.width - 1) * i / 8.0), yi = static_cast<float>((c.height - 1) * j / 8.0);
        float want[2];
        m.ApplyGeometryDistortion(xi, yi, 1, 1, want);
        const LensPoint got = distorted(*d, xi + 0.5, yi + 0.5);
        most = std::max(most, std::hypot(got.x - (want[0] + 0.5), got.y - (want[1] + 0.5)));
        moved = std::max(moved, std::hypot(got.x - (xi + 0.5), got.y - (yi + 0.5)));
      }
    }
    // lensfun computes in single precision; a hundredth of a pixel is a
    // millionth of the radius, far below any calibration's own error.
    EXPECT_LT(most, 0.02) << p->lens;
    EXPECT_GT(moved, 1.0) << p->lens << ": the lens distorts nothing";
    lf_free(lenses);
    lf_free(cams);
  }
}

// Each model at radius 0 and, for the two that are normalised there, at 1.
TEST(LensDistortion, ModelsByTheirFormulas) {
  const double k[3] = {-0.02, 0.004, -0.04};
  EXPECT_DOUBLE_EQ(distortion_ratio(DistortionModel::poly3, k, 0.0), 1.02);
  EXPECT_DOUBLE_EQ(distortion_ratio(DistortionModel::poly3, k, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(distortion_ratio(DistortionModel::poly3, k, 2.0), 1.02 - 0.08);
  EXPECT_DOUBLE_EQ(distortion_ratio(DistortionModel::poly5, k, 0.0), 1.0);
  EXPECT_DOUBLE_EQ(distortion_ratio(DistortionModel::poly5, k, 2.0), 1.0 - 0.08 + 0.004 * 16);
  EXPECT_DOUBLE_EQ(distortion_ratio(DistortionModel::ptlens, k, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(distortion_ratio(DistortionModel::ptlens, k, 2.0),
                   -0.02 * 8 + 0.004 * 4 - 0.04 * 2 + 1.0 + 0.02 - 0.004 + 0.04);
  EXPECT_DOUBLE_EQ(distortion_ratio(DistortionModel::none, k, 2.0), 1.0);
  // The centre stays; a point moves along its radius.
  LensDistortion d;
  d.model = DistortionModel::poly3;
  d.terms[0] = -0.02;
  d.cx = 100.0;
  d.cy = 50.0;
  d.unit = 50.0;
  EXPECT_DOUBLE_EQ(distorted(d, 100.0, 50.0).x, 100.0);
  const LensPoint p = distorted(d, 200.0, 50.0);  // ru = 2
  EXPECT_DOUBLE_EQ(p.x, 100.0 + 100.0 * (1.02 - 0.08));
  EXPECT_DOUBLE_EQ(p.y, 50.0);
}

// A point of the photo taken back through the pinhole lands where the lens
// put it, over the whole frame of every lens of the table.
TEST(LensDistortion, UndistortedInvertsDistorted) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::optional<LensProfile> p = find_lens_profile(c.make, c.model, c.lens, c.focal);
    ASSERT_TRUE(p.has_value());
    const std::optional<LensDistortion> d = lens_distortion(*p, p->crop_factor, c.width, c.height);
    ASSERT_TRUE(d.has_value());
    for (int j = 0; j <= 6; ++j) {
      for (int i = 0; i <= 6; ++i) {
        const double x = c.width * i / 6.0, y = c.height * j / 6.0;
        const std::optional<LensPoint> u = undistorted(*d, x, y);
        ASSERT_TRUE(u.has_value()) << x << ", " << y;
        const LensPoint back = distorted(*d, u->x, u->y);
        EXPECT_NEAR(back.x, x, 1e-7) << x << ", " << y;
        EXPECT_NEAR(back.y, y, 1e-7) << x << ", " << y;
      }
    }
  }
  // Beyond the radius where a strong barrel turns back there is no answer.
  LensDistortion barrel;
  barrel.model = DistortionModel::poly3;
  barrel.terms[0] = -0.5;
  barrel.cx = barrel.cy = 0.0;
  barrel.unit = 1.0;
  EXPECT_FALSE(undistorted(barrel, 3.0, 0.0).has_value());
  EXPECT_TRUE(undistorted(barrel, 0.5, 0.0).has_value());
}

// A wallpaper cut to 16:10 (or 4:3) from the middle of a 3:2 frame is
// distorted as that part of the frame: the same displacement at the same
// point of the scene.
TEST(LensDistortion, ACentredCutOfTheFrameKeepsTheFramesDistortion) {
  const std::optional<LensProfile> p =
      find_lens_profile("Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 18.0);
  ASSERT_TRUE(p.has_value());
  const std::optional<LensDistortion> full = lens_distortion(*p, 1.622, 1200, 800, 1.5);
  ASSERT_TRUE(full.has_value());
  struct Cut {
    int width, height;
  } cuts[] = {{1200, 750}, {1066, 800}, {800, 1200}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.width);
    const std::optional<LensDistortion> cut = lens_distortion(*p, 1.622, c.width, c.height, 1.5);
    ASSERT_TRUE(cut.has_value());
    const bool upright = c.height > c.width;
    const double dx = ((upright ? 800 : 1200) - c.width) / 2.0, dy = ((upright ? 1200 : 800) - c.height) / 2.0;
    for (double x : {0.0, c.width / 3.0, static_cast<double>(c.width)}) {
      for (double y : {0.0, static_cast<double>(c.height)}) {
        // The upright frame: the full frame's distortion with x and y exchanged.
        const double fx = upright ? y + dy : x + dx, fy = upright ? x + dx : y + dy;
        const LensPoint f = distorted(*full, fx, fy);
        const LensPoint got = distorted(*cut, x, y);
        EXPECT_NEAR(got.x, (upright ? f.y : f.x) - dx, 0.02 * 800.0 / 799.0) << x << ", " << y;
        EXPECT_NEAR(got.y, (upright ? f.x : f.y) - dy, 0.02 * 800.0 / 799.0) << x << ", " << y;
      }
    }
  }
}

TEST(LensDistortion, NoProfileWhereTheDatabaseHasNone) {
  EXPECT_FALSE(find_lens_profile("Canon", "Canon EOS 400D DIGITAL", "No Such Lens 13mm f/9", 13).has_value());
  // An interchangeable-lens body names no lens by itself.
  EXPECT_FALSE(find_lens_profile("Canon", "Canon EOS 400D DIGITAL", "", 18).has_value());
  EXPECT_FALSE(find_lens_profile("Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 0).has_value());
  LensProfile none;
  EXPECT_FALSE(lens_distortion(none, 1.6, 100, 100).has_value());
}

}  // namespace
}  // namespace lentavo
