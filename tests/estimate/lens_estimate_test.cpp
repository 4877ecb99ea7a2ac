// The estimate through a real lens: scenes rendered through lensfun's
// profiles of real lenses by the test's own model (test_lens.hpp), measured
// with the lens model the mapping takes, give the inclination and roll of
// the pinhole photo of the same scene; without the model the bent lines
// pull the estimate off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lentavo/estimate.hpp"
#include "lentavo/image.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/numeric.hpp"
#include "degrade.hpp"
#include "scene.hpp"
#include "test_lens.hpp"

namespace lentavo {
namespace {

struct LensCase {
  const char* what;
  const char* make;
  const char* model;
  const char* lens;  // EXIF LensModel; "" for a fixed lens
  double focal;
  double camera_crop;
  double viewangle;  // the camera's at that focal length
  int width, height;
};

// A strong barrel (PTLens), a wide zoom on another maker's body (poly3),
// and a compact's fixed lens known by its camera alone (poly5).
const LensCase kLenses[] = {
    {"EF-S 18-55 at 18 mm on a 400D", "Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 18.0, 1.622, 63.3,
     1200, 800},
    {"Nikkor 17-55 at 17 mm on a D7000", "Nikon Corporation", "Nikon D7000",
     "Nikon AF-S DX Zoom-Nikkor 17-55mm f/2.8G IF-ED", 17.0, 1.523, 66.0, 1200, 800},
    {"PowerShot G12 at 6.1 mm", "Canon", "Canon PowerShot G12", "", 6.1, 4.64, 72.0, 1200, 900},
};

struct Scene {
  double inclination, roll;
  bool degraded;  // sensor noise and JPEG
};

const Scene kScenes[] = {{15.0, 0.5, false}, {-25.0, -1.0, true}};

// Under the sanitizers, many times slower, the clean scene through each
// lens's model covers the code; the figures are the optimised build's.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kScenesRun = 1;
#else
constexpr std::size_t kScenesRun = std::size(kScenes);
#endif

scene::Camera camera(const LensCase& l, const Scene& s) {
  scene::Camera cam;
  cam.width = l.width;
  cam.height = l.height;
  cam.viewangle = l.viewangle;
  cam.inclination = s.inclination;
  cam.roll = s.roll;
  cam.supersample = 2;
  return cam;
}

Image degraded(Image img, bool on) {
  if (!on) return img;
  return degrade::through_jpeg(degrade::add_noise(std::move(img), 3.0), 80);
}

struct Pair {
  Image pinhole, through;
};

Pair render(const LensCase& l, const Scene& s, const test_lens::TestLens& lens) {
  const scene::ToPinhole to_pinhole = [&](double x, double y, double* px, double* py) { lens.to_pinhole(x, y, px, py); };
  Pair p;
  std::thread t([&] { p.pinhole = degraded(scene::render_image(camera(l, s)), s.degraded); });
  p.through = degraded(scene::render_image_through(camera(l, s), to_pinhole), s.degraded);
  t.join();
  return p;
}

void print(const char* what, const InclinationEstimate& e, const Scene& s) {
  std::printf("  %-14s incl %+8.4f (err %+.4f, unc %.4f) roll %+7.4f (err %+.4f, unc %.4f) lines %d rms %.3f\n", what,
              e.inclination, e.inclination - s.inclination, e.uncertainty, e.roll, e.roll - s.roll,
              e.roll_uncertainty, e.lines, e.rms_px);
}

// Measured: through each lens with its model the inclination is off by at
// most 0.0095 degree and the roll by 0.004 (the pinhole photos': 0.014 and
// 0.007), within 0.009 of the pinhole photo's estimate; without the model
// by 0.65 to 1.57 degrees of inclination and up to 0.036 of roll, 6 to 30
// of its own uncertainties, the lines 0.3 to 0.45 px rms off straight
// against 0.05.
TEST(EstimateThroughALens, TheModelGivesThePinholesEstimate) {
  for (const LensCase& l : kLenses) {
    const std::optional<LensProfile> p = find_lens_profile(l.make, l.model, l.lens, l.focal);
    ASSERT_TRUE(p.has_value()) << l.what;
    // The test's lens is laid over the calibration frame's aspect.
    ASSERT_NEAR(p->aspect, static_cast<double>(l.width) / l.height, 0.01) << l.what;
    const test_lens::TestLens lens = test_lens::over(*p, l.camera_crop, l.width, l.height);
    const std::optional<LensDistortion> d = lens_distortion(*p, l.camera_crop, l.width, l.height);
    ASSERT_TRUE(d.has_value()) << l.what;
    for (std::size_t k = 0; k < kScenesRun; ++k) {
      const Scene& s = kScenes[k];
      SCOPED_TRACE(std::string(l.what) + (s.inclination > 0 ? ", looking up" : ", looking down"));
      std::printf("%s, inclination %+.1f roll %+.1f%s:\n", l.what, s.inclination, s.roll,
                  s.degraded ? ", noise and JPEG" : "");
      const Pair photo = render(l, s, lens);
      const Box all{0, 0, l.width, l.height};
      const InclinationEstimate pinhole = estimate_inclination(photo.pinhole, l.viewangle, all);
      const InclinationEstimate with = estimate_inclination(photo.through, l.viewangle, all, &*d);
      const InclinationEstimate without = estimate_inclination(photo.through, l.viewangle, all);
      print("pinhole photo", pinhole, s);
      print("with model", with, s);
      print("without model", without, s);
      ASSERT_EQ(pinhole.status, EstimateStatus::ok) << pinhole.message;
      ASSERT_EQ(with.status, EstimateStatus::ok) << with.message;
      // As the pinhole's table holds its estimates (what the figure means
      // over many scenes is calibration_test's), and as near the truth as
      // the pinhole photo's own estimate.
      EXPECT_LT(std::fabs(with.inclination - s.inclination), 4.0 * with.uncertainty + 0.002);
      EXPECT_LT(std::fabs(with.roll - s.roll), 4.0 * with.roll_uncertainty + 0.002);
      EXPECT_LT(std::fabs(with.inclination - pinhole.inclination), 0.02);
      EXPECT_LT(std::fabs(with.roll - pinhole.roll), 0.01);
      // The lines are straight again where the fit sees them, and the
      // segments it reports lie where the pinhole shows the scene's
      // verticals: both ends of each on the edge of one line (in the clean
      // photos, whose edges noise and JPEG do not move).
      EXPECT_LT(with.rms_px, 1.5 * pinhole.rms_px);
      for (const EdgeSegment& e : s.degraded ? std::vector<EdgeSegment>{} : with.used) {
        double nearest[2];
        int k = 0;
        for (const auto& [x, y] : {std::pair{e.x1, e.y1}, std::pair{e.x2, e.y2}}) {
          double az = 0.0, el = 0.0;
          scene::unproject(camera(l, s), x, y, &az, &el);
          double best = 1e9;
          for (double line : scene::vertical_line_azimuths())
            if (std::fabs(az - line) < std::fabs(az - best)) best = line;
          EXPECT_LE(std::fabs(az - best) * std::cos(el * kPi / 180.0), scene::line_width() + 0.02) << x << "," << y;
          nearest[k++] = best;
        }
        EXPECT_EQ(nearest[0], nearest[1]);
      }
      // Without the model the lens shows, far beyond what the uncertainty
      // admits, and the lines bend away from the straight ones fitted.
      ASSERT_EQ(without.status, EstimateStatus::ok) << without.message;
      EXPECT_GT(std::fabs(without.inclination - s.inclination), 0.3);
      EXPECT_GT(std::fabs(without.inclination - s.inclination), 4.0 * without.uncertainty);
      EXPECT_GT(without.rms_px, 3.0 * with.rms_px);
    }
  }
}

// A selection off the optical centre: the lens stays where it is on the
// layer, the principal point moves to the box's centre.  The estimate on
// the box through the lens is the pinhole photo's on the same box.
TEST(EstimateThroughALens, ABoxOffTheCentreKeepsTheLensOnTheLayer) {
  const LensCase& l = kLenses[0];
  const std::optional<LensProfile> p = find_lens_profile(l.make, l.model, l.lens, l.focal);
  ASSERT_TRUE(p.has_value());
  const test_lens::TestLens lens = test_lens::over(*p, l.camera_crop, l.width, l.height);
  const std::optional<LensDistortion> d = lens_distortion(*p, l.camera_crop, l.width, l.height);
  ASSERT_TRUE(d.has_value());
  const Scene s{12.0, 0.0, false};
  const Pair photo = render(l, s, lens);
  const Box box{400, 100, 1200, 800};
  // The box's pixels, as a host reads them.
  auto cut = [&](const Image& img) {
    Image out = make_image(box.width(), box.height(), img.layout);
    for (int y = 0; y < box.height(); ++y)
      std::copy_n(img.pixel(box.x1, box.y1 + y), static_cast<std::size_t>(box.width()) * img.bpp,
                  out.data.begin() + static_cast<std::ptrdiff_t>(y) * box.width() * img.bpp);
    return out;
  };
  const double va = 2.0 * std::atan(box.width() / 1200.0 * std::tan(l.viewangle / 2.0 * kPi / 180.0)) * 180.0 / kPi;
  const InclinationEstimate pinhole = estimate_inclination(cut(photo.pinhole), va, box);
  const InclinationEstimate with = estimate_inclination(cut(photo.through), va, box, &*d);
  std::printf("box %d,%d %dx%d:\n", box.x1, box.y1, box.width(), box.height());
  print("pinhole photo", pinhole, s);
  print("with model", with, s);
  ASSERT_EQ(pinhole.status, EstimateStatus::ok) << pinhole.message;
  ASSERT_EQ(with.status, EstimateStatus::ok) << with.message;
  // Measured 0.0085 and 0.0002 degree apart; a lens laid about the box's
  // corner instead of the layer's gives no estimate at all.
  EXPECT_LT(std::fabs(with.inclination - pinhole.inclination), 0.02);
  EXPECT_LT(std::fabs(with.roll - pinhole.roll), 0.01);
}

}  // namespace
}  // namespace lentavo
