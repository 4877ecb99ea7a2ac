#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "lentavo/exif.hpp"
#include "photo.hpp"

namespace lentavo::clitest {
namespace {

// Real photos from Debian packages (opencv-doc, mate-backgrounds,
// plasma-workspace-wallpapers; scripts/install-deps.sh installs them), read
// as the tool reads them.  The reference is the angle the camera's
// published sensor width gives the photo's FocalLength; a wallpaper cut to
// 16:10 from a 3:2 or 4:3 frame keeps the frame's width.
struct RealPhoto {
  const char* path;
  double sensor_width;  // mm, published; 0: the angle cannot be known
  double tolerance;     // degrees
  const char* why;      // what the tags say and what they cannot
};

const RealPhoto kPhotos[] = {
    {"/usr/share/backgrounds/mate/nature/Storm.jpg", 22.2, 0.3, "Canon EOS 400D, resized, PixelXDimension kept"},
    {"/usr/share/backgrounds/mate/nature/Blinds.jpg", 22.2, 0.3,
     "Canon EOS 350D, 16:10 cut with PixelXDimension rewritten: the rationals hold the sensor"},
    {"/usr/share/wallpapers/FallenLeaf/contents/images/2560x1600.jpg", 22.5, 0.3,
     "Canon EOS 70D without PixelXDimension: lensfun's crop factor"},
    {"/usr/share/wallpapers/FallenLeaf/contents/screenshot.jpg", 22.5, 0.3,
     "the same at 400 x 250: the focal plane's 1.87 degrees disagrees and is reported"},
    {"/usr/share/doc/opencv-doc/examples/text/scenetext01.jpg", 7.18, 0.3,
     "Canon PowerShot S50 at 800 x 600, PixelXDimension rewritten"},
    {"/usr/share/backgrounds/mate/abstract/Elephants_3840x2160.jpg", 13.2, 0.3, "Sony RX100 IV, XMP only, 16:9"},
    {"/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg", 13.2, 0.3, "the same, larger"},
    {"/usr/share/backgrounds/mate/nature/Wood.jpg", 5.76, 0.3, "Konica Minolta DiMAGE Z5"},
    {"/usr/share/wallpapers/ColorfulCups/contents/images/2560x1600.jpg", 23.5, 0.3,
     "Sony NEX-3N, whose FocalLengthIn35mmFilm takes 1.5 for its 1.534"},
    {"/usr/share/wallpapers/ColorfulCups/contents/screenshot.jpg", 23.5, 0.3, "the same at 400 x 250"},
    {"/usr/share/wallpapers/ColdRipple/contents/images/2560x1600.jpg", 17.3, 0.3, "Olympus E-M1, FocalLength alone"},
    {"/usr/share/wallpapers/DarkestHour/contents/images/2560x1600.jpg", 17.3, 0.3, "Olympus E-M1"},
    {"/usr/share/wallpapers/Kite/contents/images/2560x1600.jpg", 17.3, 0.3, "Olympus E-M1"},
    {"/usr/share/wallpapers/OneStandsOut/contents/images/2560x1600.jpg", 17.3, 0.3, "Olympus E-M1"},
    {"/usr/share/wallpapers/Path/contents/images/2560x1600.jpg", 17.3, 0.3, "Olympus E-M1"},
    {"/usr/share/wallpapers/Path/contents/screenshot.jpg", 17.3, 0.3, "Olympus E-M1 at 400 x 250"},
    {"/usr/share/doc/opencv-doc/opencv4/html/singlemarkersoriginal.jpg", 5.645, 0.3, "iPhone 11, 35 mm equivalent"},
    // The camera's own rationals give 0.278 inch, 7.06 mm, against the
    // 7.18 mm of the nominal 1/1.8-inch type: 0.5 degree at 13 mm.
    {"/usr/share/doc/opencv-doc/examples/text/scenetext_segmented_word01.jpg", 7.18, 0.6,
     "Canon PowerShot S20: the camera's own sensor size, 1.6 % under the published"},
    // FocalLengthIn35mmFilm alone, an integer: 29 +- 0.5 spans 60.8 to 62.5
    // degrees around the 61.1 of its 4.9 mm sensor.
    {"/usr/share/doc/opencv-doc/examples/data/leuvenA.jpg", 4.896, 0.7,
     "iPhone 6: only the integer 35 mm equivalent, unknown to lensfun"},
    // FocalLength alone, cameras lensfun does not know: no angle, said so.
    {"/usr/share/doc/opencv-doc/examples/data/board.jpg", 0, 0, "Olympus C2000Z: FocalLength alone"},
    {"/usr/share/doc/opencv-doc/examples/text/scenetext04.jpg", 0, 0, "Sony DSC-T10: FocalLength alone"},
    {"/usr/share/wallpapers/BytheWater/contents/images/2560x1600.jpg", 0, 0, "Nokia N9: FocalLength alone"},
    {"/usr/share/backgrounds/mate/nature/Dune.jpg", 0, 0, "manual lens: FocalLength 0"},
};

TEST(RealPhotos, ViewAngleWithinTheCamerasPublishedSensor) {
  cli::init_photo_io("lentavo-cli-tests");
  for (const RealPhoto& p : kPhotos) {
    SCOPED_TRACE(std::string(p.path) + ": " + p.why);
    ASSERT_TRUE(std::filesystem::exists(p.path)) << "install it through scripts/install-deps.sh";
    const cli::Photo photo = cli::read_photo(p.path);
    const ExifViewAngle va = photo_viewangle(photo.tags, std::nullopt);
    if (p.sensor_width == 0) {
      EXPECT_FALSE(va.degrees.has_value()) << *va.degrees;
      EXPECT_NE(va.missing & (kExifCropFactor | kExifFocalLength), 0u);
      continue;
    }
    ASSERT_TRUE(va.degrees.has_value()) << exif_missing_text(va.missing);
    const double reference = 2.0 * std::atan(p.sensor_width / (2.0 * *photo.tags.focal_length)) * 180.0 / M_PI;
    EXPECT_NEAR(*va.degrees, reference, p.tolerance) << exif_way_text(va);
  }
}

}  // namespace
}  // namespace lentavo::clitest
