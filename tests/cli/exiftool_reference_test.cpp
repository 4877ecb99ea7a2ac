// The view angle tests' reference against exiftool itself: for each tag set
// of a photo as the camera wrote it, the frame the reference works out has
// the diagonal exiftool's ScaleFactor35efl gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "cli_support.hpp"
#include "exif_cases.hpp"

namespace lentavo::clitest {
namespace {

TEST(ExiftoolReference, FramesHaveExiftoolsScaleFactor) {
  const std::string dir = scratch("exiftool_reference");
  int checked = 0;
  for (const exif_cases::Case& c : exif_cases::kCases) {
    // Only photos as shot, with no crop factor of lensfun's: the ways
    // exiftool knows.
    if ((!c.reference.tags.empty() && c.reference.tags != c.tags) || c.crop) continue;
    SCOPED_TRACE(c.camera);
    const std::string path = dir + "/case" + std::to_string(checked++) + ".jpg";
    write_jpeg(make_fixture(16, 16, 3, 1u), path);
    {
      Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(path);
      img->readMetadata();
      for (const auto& [key, value] : c.tags) {
        if (key.rfind("Xmp.", 0) == 0)
          img->xmpData()[key] = value;
        else
          img->exifData()[key].setValue(value);
      }
      img->writeMetadata();
    }
    const std::string listed = dir + "/scale.txt";
    ASSERT_EQ(std::system(("exiftool -q -n -s -s -s -ScaleFactor35efl " + shell_quoted(path) + " > " +
                           shell_quoted(listed))
                              .c_str()),
              0);
    const double scale = std::atof(slurp(listed).c_str());
    const exif_cases::ReferenceFrame frame = exif_cases::reference_frame({c.tags, c.reference.aspect, 0});
    ASSERT_GT(scale, 0.0) << slurp(listed);
    EXPECT_NEAR(scale, 43.266615305567875 / std::hypot(frame.longer, frame.shorter), 1e-3 * scale);
  }
  EXPECT_EQ(checked, 12);
}

}  // namespace
}  // namespace lentavo::clitest
