// The view angle from each photo's EXIF on the command line: the angle and
// the way it came from on the estimate's line and the progress line, the
// crop factor given or from lensfun's database, and tags that disagree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "cli_support.hpp"

namespace lentavo::clitest {
namespace {

std::string line_with(const std::string& text, const std::string& prefix) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) return line;
    at = end + 1;
  }
  return "";
}

double degrees(double width, double focal) { return 2.0 * std::atan(width / (2.0 * focal)) * 180.0 / M_PI; }

std::string two_places(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// 60 x 40 photos (3:2) and one 60 x 45 (4:3), each with its tags.
struct Photos {
  std::string dir, film, focal, canon, resized;
};

Photos write_photos(const std::string& name) {
  Photos p;
  p.dir = scratch(name);
  p.film = p.dir + "/film.jpg";
  p.focal = p.dir + "/focal.jpg";
  p.canon = p.dir + "/canon.jpg";
  p.resized = p.dir + "/resized.jpg";
  for (const std::string* f : {&p.film, &p.focal, &p.canon}) write_jpeg(make_fixture(60, 40, 3, 4u), *f);
  write_jpeg(make_fixture(60, 45, 3, 4u), p.resized);
  set_exif(p.film, {{"Exif.Photo.FocalLength", "415/100"}, {"Exif.Photo.FocalLengthIn35mmFilm", "28"}});
  set_exif(p.focal,
           {{"Exif.Image.Make", "Nobody"}, {"Exif.Image.Model", "Phone"}, {"Exif.Photo.FocalLength", "415/100"}});
  set_exif(p.canon,
           {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "Canon EOS 70D"}, {"Exif.Photo.FocalLength", "50/1"}});
  // A PowerShot S50 photo resized with PixelXDimension rewritten.
  set_exif(p.resized, {{"Exif.Image.Make", "Canon"},
                       {"Exif.Image.Model", "Canon PowerShot S50"},
                       {"Exif.Photo.FocalLength", "682/32"},
                       {"Exif.Photo.FocalPlaneXResolution", "2592000/283"},
                       {"Exif.Photo.FocalPlaneYResolution", "1944000/212"},
                       {"Exif.Photo.FocalPlaneResolutionUnit", "2"},
                       {"Exif.Photo.PixelXDimension", "60"},
                       {"Exif.Photo.PixelYDimension", "45"}});
  return p;
}

TEST(ToolViewAngle, EstimateLineSaysTheAngleAndItsWay) {
  const Photos p = write_photos("viewangle_estimate");
  const ToolRun r = run_tool({"--estimate", p.film, p.focal, p.canon, p.resized}, p.dir);
  EXPECT_EQ(r.status, 1) << r.out << r.err;  // no estimate on these patterns
  // 36 mm of film's width on a 3:2 photo.
  EXPECT_NE(line_with(r.out, p.film + ": ").find(" view_angle=" + two_places(degrees(36.0, 28.0)) +
                                                   " (from FocalLengthIn35mmFilm)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(line_with(r.out, p.focal + ": ")
                .find("no view angle in its EXIF (missing FocalPlaneXResolution, FocalLengthIn35mmFilm, the "
                      "camera's crop factor): give --crop-factor"),
            std::string::npos)
      << r.out;
  EXPECT_NE(line_with(r.out, p.canon + ": ")
                .find(" view_angle=" + two_places(degrees(36.0, 50.0 * 1.6)) +
                      " (from FocalLength and the crop factor 1.6 of Canon EOS 70D in lensfun's database)"),
            std::string::npos)
      << r.out;
  // The sensor in the rationals, 0.283 x 0.212 inch, the 4:3 photo on its
  // full height; the focal plane over the rewritten size gives 0.45.
  EXPECT_NE(line_with(r.out, p.resized + ": ")
                .find(" view_angle=" + two_places(degrees(0.212 * 25.4 * 4.0 / 3.0, 21.3125)) +
                      " (from FocalLength and the sensor size in FocalPlaneXResolution/FocalPlaneYResolution)"),
            std::string::npos)
      << r.out;
  const std::string warning = line_with(r.err, "lentavo: " + p.resized + ": its EXIF disagrees on the view angle: ");
  EXPECT_NE(warning.find("FocalLength and FocalPlaneXResolution give 0.45; 19.12 used"), std::string::npos) << r.err;
  for (const std::string* f : {&p.film, &p.focal, &p.canon})
    EXPECT_EQ(r.err.find(*f + ": its EXIF disagrees"), std::string::npos) << r.err;

  const ToolRun given = run_tool({"--estimate", "--crop-factor", "7", p.focal}, p.dir);
  // No sensor aspect is known at crop factor 7: the photo is the frame.
  EXPECT_NE(given.out.find(" view_angle=" + two_places(degrees(43.266615 / 7.0 * 3.0 / std::sqrt(13.0), 4.15)) +
                           " (from FocalLength and the crop factor 7 given)"),
            std::string::npos)
      << given.out << given.err;
  const ToolRun angle = run_tool({"--estimate", "--view-angle", "50", p.film}, p.dir);
  EXPECT_NE(angle.out.find(" view_angle=50.00 (from --view-angle)"), std::string::npos) << angle.out;
}

// The progress line of each photo mapped names the way; the photo with
// FocalLength alone is mapped once the crop factor is given.
TEST(ToolViewAngle, ProgressLineSaysTheWayAndTheCropFactorMapsFocalLengthAlone) {
  const Photos p = write_photos("viewangle_map");
  const ToolRun without = run_tool({"-d", p.dir + "/out", p.focal}, p.dir);
  EXPECT_EQ(without.status, 1);
  EXPECT_NE(without.err.find("give --crop-factor"), std::string::npos) << without.err;
  EXPECT_FALSE(fs::exists(p.dir + "/out/focal.png"));
  const ToolRun with = run_tool({"--crop-factor", "7", "-j", "2", "-d", p.dir + "/out", p.focal, p.canon}, p.dir);
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_TRUE(fs::exists(p.dir + "/out/focal.png"));
  // The given crop factor stands for the database's too.
  for (const std::string* f : {&p.focal, &p.canon})
    EXPECT_NE(with.err.find(*f + " -> " + p.dir + "/out/"), std::string::npos) << with.err;
  EXPECT_NE(with.err.find("(view angle " + two_places(degrees(43.266615 / 7.0 * 3.0 / std::sqrt(13.0), 4.15)) +
                          " from FocalLength and the crop factor 7 given)"),
            std::string::npos)
      << with.err;
  const ToolRun database = run_tool({"-d", p.dir + "/db", p.canon}, p.dir);
  EXPECT_NE(database.err.find("(view angle " + two_places(degrees(36.0, 80.0)) +
                              " from FocalLength and the crop factor 1.6 of Canon EOS 70D in lensfun's database)"),
            std::string::npos)
      << database.err;
}

}  // namespace
}  // namespace lentavo::clitest

namespace lentavo::clitest {
namespace {

// A photo from a body and lens lensfun knows: the precise rendering
// undistorts it in the mapping's own resampling, the same pixels as the
// core's plan through the lens; --no-lens-correction and the classic
// rendering keep the pinhole's.
TEST(ToolLens, PreciseRenderingCorrectsAKnownLensAndSaysSo) {
  const std::string dir = scratch("lens");
  const std::string in = dir + "/eos.jpg";
  write_jpeg(make_fixture(96, 64, 3, 6u), in);
  set_exif(in, {{"Exif.Image.Make", "Canon"},
                {"Exif.Image.Model", "Canon EOS 400D DIGITAL"},
                {"Exif.Photo.LensModel", "EF-S18-55mm f/3.5-5.6"},
                {"Exif.Photo.FocalLength", "18/1"},
                {"Exif.Photo.FocalPlaneXResolution", "3888000/877"},
                {"Exif.Photo.FocalPlaneYResolution", "2592000/582"},
                {"Exif.Photo.FocalPlaneResolutionUnit", "2"},
                {"Exif.Photo.PixelXDimension", "3888"},
                {"Exif.Photo.PixelYDimension", "2592"}});
  ExifTags tags;
  tags.width = 96;
  tags.height = 64;
  tags.make = "Canon";
  tags.model = "Canon EOS 400D DIGITAL";
  tags.lens_model = "EF-S18-55mm f/3.5-5.6";
  tags.focal_length = 18.0;
  // The rationals give the sensor's aspect, 877 : 582.
  tags.focal_plane_x_resolution = ExifRational{3888000.0, 877.0};
  tags.focal_plane_y_resolution = ExifRational{2592000.0, 582.0};
  const std::optional<PhotoLens> lens = photo_lens(tags, std::nullopt);
  ASSERT_TRUE(lens.has_value());
  const float va = static_cast<float>(2.0 * std::atan(0.582 * 25.4 * 1.5 / 36.0) * 180.0 / M_PI);
  const Image photo = read_raw(in);
  struct Case {
    std::vector<std::string> options;
    bool corrected;
    Rendering rendering;
  } cases[] = {{{}, true, Rendering::precise},
               {{"--no-lens-correction"}, false, Rendering::precise},
               {{"--classic"}, false, Rendering::classic}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "precise" : c.options[0]);
    std::vector<std::string> args = c.options;
    const std::string out = dir + "/out" + std::to_string(&c - cases) + ".png";
    args.insert(args.end(), {"--view-angle", std::to_string(va), "-o", out, in});
    const ToolRun r = run_tool(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("lens: Canon EF-S 18-55mm f/3.5-5.6, distortion corrected") != std::string::npos,
              c.corrected)
        << r.err;
    Image want = photo;
    std::optional<TransformPlan> plan =
        plan_transform(vals_of(std::stof(std::to_string(va)), 0.0f, false), Box{0, 0, 96, 64}, nullptr, c.rendering);
    ASSERT_TRUE(plan.has_value());
    if (c.corrected) plan->lens = lens->distortion;
    carry_out(want, *plan, 1);
    const Image got = read_raw(out);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_TRUE(got.data == want.data) << "not the core's pixels";
  }
}

}  // namespace
}  // namespace lentavo::clitest
