// lentavo --join on rendered rows written as files: the blended picture,
// its precision and alpha, the offsets file, and the failures that name a
// photo and write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/numeric.hpp"
#include "scene.hpp"
#include "test_lens.hpp"

namespace lentavo {
namespace {

using namespace clitest;

constexpr double kViewAngle = 60.0;

Image rendered(double yaw, double inclination, int width = 640, int height = 427) {
  scene::Camera cam;
  cam.width = width;
  cam.height = height;
  cam.viewangle = kViewAngle;
  cam.yaw = yaw;
  cam.inclination = inclination;
  cam.supersample = 2;
  return scene::render_image(cam);
}

// The same picture in 16 bits, its low byte set too so that a tool that
// kept 8 bits would show it.
void write_png16(const Image& img, const std::string& path) {
  VImage v = to_vips(img).cast(VIPS_FORMAT_USHORT) * 257 + 128;
  v.cast(VIPS_FORMAT_USHORT).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)).pngsave(path.c_str());
}

std::vector<std::string> row_files(const std::string& dir, int photos, double step, double inclination, bool sixteen) {
  std::vector<std::string> files;
  for (int k = 0; k < photos; ++k) {
    const std::string f = dir + "/p" + std::to_string(k + 1) + ".png";
    const Image img = rendered(step * k, inclination);
    if (sixteen) write_png16(img, f);
    else write_png(img, f);
    files.push_back(f);
  }
  return files;
}

// Mean absolute difference between neighbouring columns x - 1 and x, over
// the rows where both are opaque, averaged over the columns about x.
double column_step(const Image& img, int x, int half = 3) {
  const int sb = sample_bytes(img.layout.type), nc = img.layout.channels - 1;
  auto value = [&](int cx, int y, int q) {
    const std::uint8_t* p = img.pixel(cx, y) + q * sb;
    return sb == 2 ? static_cast<double>(p[0] | (p[1] << 8)) / 257.0 : static_cast<double>(p[0]);
  };
  double sum = 0.0;
  int n = 0;
  for (int c = x - half; c <= x + half; ++c)
    for (int y = 0; y < img.height; ++y) {
      if (value(c, y, nc) < 255.0 || value(c - 1, y, nc) < 255.0) continue;
      for (int q = 0; q < nc; ++q) sum += std::fabs(value(c, y, q) - value(c - 1, y, q));
      ++n;
    }
  return n ? sum / n : 0.0;
}

struct Offsets {
  std::vector<std::string> names;
  std::vector<double> x, y, residual;
};

Offsets read_offsets(const std::string& path) {
  Offsets o;
  std::istringstream in(slurp(path));
  std::string name;
  double x, y, r;
  while (in >> name >> x >> y >> r) {
    o.names.push_back(name);
    o.x.push_back(x);
    o.y.push_back(y);
    o.residual.push_back(r);
  }
  return o;
}

TEST(ToolJoin, BlendsTheRowWithoutSeamsInItsOwnPrecision) {
  for (const bool sixteen : {false, true}) {
    const std::string dir = scratch(sixteen ? "join16" : "join8");
    const std::vector<std::string> files = row_files(dir, 3, 30.0, 10.0, sixteen);
    // The first photo's lens tags would make the next tool read the row as
    // one flat photo.
    set_exif(files[0], {{"Exif.Photo.FocalLength", "35/1"}, {"Exif.Photo.FocalLengthIn35mmFilm", "35"}});
    std::vector<std::string> args{"--join", dir + "/row.png", "--view-angle", "60", "--inclination", "auto",
                                  "--offsets", dir + "/row.txt", "--exposure"};
    args.insert(args.end(), files.begin(), files.end());
    const ToolRun r = run_tool(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("inclination="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("p1.png -> p2.png: shift="), std::string::npos) << r.out;
    for (const char* stage : {"mapping p3.png (3/3)", "measuring the shifts", "placing p1.png (1/3)", "blending"})
      EXPECT_NE(r.err.find(stage), std::string::npos) << stage;
    EXPECT_EQ(stored_format(dir + "/row.png"), sixteen ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
    {
      Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(dir + "/row.png");
      img->readMetadata();
      for (const char* key : {"Exif.Photo.FocalLength", "Exif.Photo.FocalLengthIn35mmFilm"})
        EXPECT_TRUE(img->exifData().findKey(Exiv2::ExifKey(key)) == img->exifData().end()) << key;
      EXPECT_EQ(xmp_value(dir + "/row.png", "Xmp.lentavo.Projection"), "cone");
      EXPECT_NE(xmp_value(dir + "/row.png", "Xmp.lentavo.Inclination"), "(none)");
    }
    const Image row = read_raw(dir + "/row.png");
    ASSERT_EQ(row.layout.channels, 4);

    const Offsets o = read_offsets(dir + "/row.txt");
    ASSERT_EQ(o.names, (std::vector<std::string>{"p1.png", "p2.png", "p3.png"}));
    // 30 degrees at f cos a pixels per radian of the 640-pixel photos.
    const double step = 30.0 * kPi / 180.0 * (320.0 / std::tan(kViewAngle * kPi / 360.0)) * std::cos(10.0 * kPi / 180.0);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(o.x[k], step * static_cast<double>(k), 0.1);
      EXPECT_NEAR(o.y[k], 0.0, 0.1);
      EXPECT_EQ(o.residual[k], 0.0);
    }
    // Outside the picture transparent: the corners of the cone's arc.
    const int sb = sixteen ? 2 : 1;
    EXPECT_EQ(row.pixel(0, 0)[3 * sb], 0);
    EXPECT_EQ(row.pixel(row.width - 1, row.height - 1)[3 * sb], 0);
    if (sixteen) {
      // Both bytes carry the picture: the low byte is no copy of the high.
      int differ = 0;
      for (int x = 100; x < 200; ++x) differ += row.pixel(x, row.height / 2)[0] != row.pixel(x, row.height / 2)[1];
      EXPECT_GT(differ, 50);
    }
    // Across each seam (the middle of the overlap) the columns step no more
    // than they do inside a photo.
    const double width = 640.0 * 1.0;  // about the mapped width; the seam is between the centres
    for (int k = 0; k < 2; ++k) {
      const int seam = static_cast<int>((o.x[k] + o.x[k + 1]) / 2.0 + width / 2.0);
      // Inside: the upper quartile over the columns about the seam (the
      // texture steps more in some places than in others, and a few columns
      // cross the scene's lines and step far more).
      std::vector<double> inside;
      for (int c = seam - 120; c <= seam + 120; c += 7)
        if (std::abs(c - seam) > 10) inside.push_back(column_step(row, c, 0));
      std::sort(inside.begin(), inside.end());
      const double quartile = inside[inside.size() * 3 / 4], median = inside[inside.size() / 2];
      const double across = column_step(row, seam, 0);
      std::printf("%d bits, seam %d: %.3f across, %.3f (median) and %.3f (upper quartile) inside\n",
                  sixteen ? 16 : 8, seam, across, median, quartile);
      EXPECT_LE(across, quartile);
    }
  }
}

// Photos given out of order: with --find-order each one's place is found
// from the overlaps; without it the row is refused at the first pair.
TEST(ToolJoin, FindsTheOrderOfShuffledPhotos) {
  const std::string dir = scratch("join_order");
  const std::vector<std::string> files = row_files(dir, 3, 30.0, 10.0, false);
  const std::vector<std::string> shuffled{files[2], files[0], files[1]};
  std::vector<std::string> args{"--join", dir + "/row.png", "--view-angle", "60", "--inclination", "10",
                                "--offsets", dir + "/row.txt", "--find-order"};
  args.insert(args.end(), shuffled.begin(), shuffled.end());
  const ToolRun r = run_tool(args, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const Offsets o = read_offsets(dir + "/row.txt");
  ASSERT_EQ(o.names, (std::vector<std::string>{"p3.png", "p1.png", "p2.png"}));
  const double step = 30.0 * kPi / 180.0 * (320.0 / std::tan(kViewAngle * kPi / 360.0)) * std::cos(10.0 * kPi / 180.0);
  EXPECT_NEAR(o.x[1], 0.0, 0.1);
  EXPECT_NEAR(o.x[2], step, 0.1);
  EXPECT_NEAR(o.x[0], 2.0 * step, 0.1);
  // The row and the offsets are there now: kept unless --overwrite.
  const std::string written = slurp(dir + "/row.png");
  const ToolRun again = run_tool(args, dir);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("cannot write " + dir + "/row.png: a file of that name exists"), std::string::npos)
      << again.err;
  EXPECT_EQ(slurp(dir + "/row.png"), written);
  args.erase(std::find(args.begin(), args.end(), "--find-order"));
  args.insert(args.begin(), "--overwrite");
  const ToolRun given = run_tool(args, dir);
  EXPECT_EQ(given.status, 1);
  EXPECT_NE(given.err.find("p1.png does not overlap p3.png"), std::string::npos) << given.err;
  EXPECT_EQ(slurp(dir + "/row.png"), written);
}

// Every failure names its photo and leaves no file behind.
TEST(ToolJoin, FailuresNameThePhotoAndWriteNothing) {
  const std::string dir = scratch("join_fail");
  const std::vector<std::string> files = row_files(dir, 2, 30.0, 8.0, false);
  write_png(rendered(150.0, 8.0), dir + "/far.png");
  write_png(rendered(60.0, 8.0, 600, 427), dir + "/small.png");
  write_png(rendered(60.0, 8.0), dir + "/exif1.png");
  write_png(rendered(90.0, 8.0), dir + "/exif2.png");
  {
    // The second photo in gray: blended with a colour one, its samples
    // would be read as colour pixels.
    const Image colour = rendered(30.0, 8.0);
    Image gray = make_image(colour.width, colour.height, 1);
    for (std::size_t i = 0; i < gray.data.size(); ++i) gray.data[i] = colour.data[3 * i + 1];
    write_png(gray, dir + "/gray.png");
  }
  set_exif(dir + "/exif1.png", {{"Exif.Photo.FocalLengthIn35mmFilm", "31"}});
  set_exif(dir + "/exif2.png", {{"Exif.Photo.FocalLengthIn35mmFilm", "28"}});
  struct Case {
    std::vector<std::string> inputs;
    bool viewangle;
    std::string says;
  };
  const std::vector<Case> cases{
      {{files[0], files[1], dir + "/far.png"}, true, "lentavo: far.png does not overlap p2.png"},
      {{files[0], files[1], dir + "/small.png"}, true, "lentavo: small.png is 600 x 427 pixels, p1.png 640 x 427"},
      {{files[0]}, true, "lentavo: a row needs at least two photos (1 given)"},
      {{files[0], dir + "/gray.png"}, true, "lentavo: gray.png holds its pixels otherwise than p1.png"},
      {{dir + "/exif1.png", dir + "/exif2.png"}, false, "/exif2.png: view angle 65.46 from its EXIF, "},
      {{files[0], files[1]}, false, "/p1.png: no view angle in its EXIF"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--join", dir + "/row.png", "--offsets", dir + "/row.txt"};
    if (c.viewangle) args.insert(args.end(), {"--view-angle", "60", "--inclination", "8"});
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const ToolRun r = run_tool(args, dir);
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err << "(wanted " << c.says << ")";
    EXPECT_FALSE(fs::exists(dir + "/row.png")) << c.says;
    EXPECT_FALSE(fs::exists(dir + "/row.txt")) << c.says;
    EXPECT_TRUE(partial_files(dir).empty());
  }
  // Usage errors.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--join", dir + "/row.jpg", files[0], files[1]},
           {"--join", dir + "/row.png", "-o", dir + "/x.png", files[0], files[1]},
           {"--join", dir + "/row.png", "--classic", files[0], files[1]},
           {"--join", dir + "/row.png", "--roll", "1", files[0], files[1]},
           {"--offsets", dir + "/row.txt", "-d", dir, files[0]}}) {
    const ToolRun r = run_tool(args, dir);
    EXPECT_EQ(r.status, 2) << args[0] << " " << r.err;
  }
}

// Two rows of three photos, given in any order, in 16 bits: joined on the
// sphere into one equirectangular panorama with its GPano window, each
// photo's place in the offsets file, and the usage errors and the photo
// that overlaps nothing.
TEST(ToolJoin, JoinsRowsOnTheSphere) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "minutes under the sanitizers: the optimised build runs it";
#endif
  const std::string dir = scratch("join_sphere");
  std::vector<std::string> files;
  struct Shot {
    const char* name;
    double yaw, inclination;
  };
  const std::vector<Shot> shots{{"b2", 30, 25}, {"a1", 0, -12}, {"a3", 60, -12}, {"b1", 0, 25},
                                {"a2", 30, -12}, {"b3", 60, 25}};
  for (const Shot& s : shots) {
    files.push_back(dir + "/" + s.name + ".png");
    write_png16(rendered(s.yaw, s.inclination, 400, 300), files.back());
  }
  std::vector<std::string> args{"--join", dir + "/pano.png", "--sphere", "--view-angle", "60", "--offsets",
                                dir + "/pano.txt"};
  args.insert(args.end(), files.begin(), files.end());
  const ToolRun r = run_tool(args, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("rows=2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("photos=3: a1.png a2.png a3.png"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("photos=3: b1.png b2.png b3.png"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rows 1 -> 2: vertical step="), std::string::npos) << r.out;
  EXPECT_EQ(stored_format(dir + "/pano.png"), VIPS_FORMAT_USHORT);
  const Image pano = read_raw(dir + "/pano.png");
  ASSERT_EQ(pano.layout.channels, 4);
  const double f = 200.0 / std::tan(kViewAngle * kPi / 360.0);
  const std::string path = dir + "/pano.png";
  EXPECT_EQ(xmp_value(path, "Xmp.GPano.ProjectionType"), "equirectangular");
  EXPECT_EQ(xmp_value(path, "Xmp.GPano.FullPanoWidthPixels"), std::to_string(std::lround(2.0 * kPi * f)));
  EXPECT_EQ(xmp_value(path, "Xmp.GPano.FullPanoHeightPixels"), std::to_string(std::lround(kPi * f)));
  EXPECT_EQ(xmp_value(path, "Xmp.GPano.CroppedAreaImageWidthPixels"), std::to_string(pano.width));
  EXPECT_EQ(xmp_value(path, "Xmp.GPano.CroppedAreaImageHeightPixels"), std::to_string(pano.height));
  // The top row's window starts above the bottom row's by the
  // inclinations' 37 degrees, less what the windows' margins take.
  const int top = std::stoi(xmp_value(path, "Xmp.GPano.CroppedAreaTopPixels"));
  EXPECT_NEAR(top, (90.0 - 25.0) * kPi / 180.0 * f - 150.0, 40.0);
  const Offsets o = read_offsets(dir + "/pano.txt");
  ASSERT_EQ(o.names.size(), shots.size());
  // In each row the photos 30 degrees apart on the sphere's f pixels per
  // radian, level with each other; the panorama holds them all.
  for (std::size_t a = 0; a < shots.size(); ++a)
    for (std::size_t b = 0; b < shots.size(); ++b) {
      if (shots[a].inclination != shots[b].inclination) continue;
      EXPECT_NEAR(o.x[b] - o.x[a], (shots[b].yaw - shots[a].yaw) * kPi / 180.0 * f, 0.1) << o.names[a] << o.names[b];
      EXPECT_NEAR(o.y[b], o.y[a], 0.1);
    }
  for (std::size_t k = 0; k < shots.size(); ++k) {
    EXPECT_GE(o.x[k], 0.0);
    EXPECT_LT(o.x[k], pano.width);
    EXPECT_LE(o.residual[k], 0.1);
  }
  // The photo that overlaps nothing is named, and nothing is written.
  write_png16(rendered(200, 5, 400, 300), dir + "/far.png");
  std::vector<std::string> stray{"--join", dir + "/stray.png", "--sphere", "--view-angle", "60",
                                 "--rows", "3,3,1", files[1], files[4], files[2], files[3], files[0], files[5],
                                 dir + "/far.png"};
  const ToolRun s = run_tool(stray, dir);
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(s.err.find("far.png"), std::string::npos) << s.err;
  EXPECT_FALSE(fs::exists(dir + "/stray.png"));
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--join", dir + "/x.png", "--sphere", "--inclination", "10", files[0], files[1]},
           {"--join", dir + "/x.png", "--sphere", "--roll", "1", files[0], files[1]},
           {"--join", dir + "/x.png", "--rows", "1,1", files[0], files[1]},
           {"--join", dir + "/x.png", "--sphere", "--rows", "1,x", files[0], files[1]},
           {"--join", dir + "/x.png", "--sphere", "--rows", "0,2", files[0], files[1]},
           {"-o", dir + "/x.png", "--rows", "1", files[0]}}) {
    const ToolRun u = run_tool(bad, dir);
    EXPECT_EQ(u.status, 2) << bad[3] << " " << u.err;
  }
}

// A row through a lens lensfun knows (the test's own model of its
// profile), its tags in each photo: the row join and the sphere's measure
// the lines through the lens and map the photos undistorted, so the row's
// inclination is the pinhole's; with --no-lens-correction the bent lines
// pull it off, or the photos no longer join.
TEST(ToolJoin, JoinsARowThroughThePhotosLens) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "minutes under the sanitizers: the optimised build runs it";
#endif
  const std::string dir = scratch("join_lens");
  const std::optional<LensProfile> profile =
      find_lens_profile("Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 18.0);
  ASSERT_TRUE(profile.has_value());
  const test_lens::TestLens lens = test_lens::over(*profile, 1.622, 600, 400);
  std::vector<std::string> files;
  for (int k = 0; k < 3; ++k) {
    scene::Camera cam;
    cam.width = 600;
    cam.height = 400;
    cam.viewangle = 63.3;
    cam.yaw = 30.0 * k;
    cam.inclination = 15.0;
    cam.supersample = 2;
    files.push_back(dir + "/eos" + std::to_string(k) + ".jpg");
    write_jpeg(scene::render_image_through(cam, [&](double x, double y, double* px, double* py) {
                 lens.to_pinhole(x, y, px, py);
               }),
               files.back());
    set_exif(files.back(), {{"Exif.Image.Make", "Canon"},
                            {"Exif.Image.Model", "Canon EOS 400D DIGITAL"},
                            {"Exif.Photo.LensModel", "EF-S18-55mm f/3.5-5.6"},
                            {"Exif.Photo.FocalLength", "18/1"}});
  }
  const auto inclination = [](const std::string& out, const std::string& before) -> double {
    const std::size_t at = out.find(before);
    return at == std::string::npos ? NAN : std::stod(out.substr(at + before.size()));
  };
  for (const bool sphere : {false, true}) {
    SCOPED_TRACE(sphere ? "on the sphere" : "a row");
    const std::string said = sphere ? "row 1: inclination=" : "\ninclination=";
    std::vector<std::string> args{"--join", dir + "/out.png", "--overwrite", "--view-angle", "63.3", "--inclination", "auto"};
    if (sphere) args.push_back("--sphere");
    args.insert(args.end(), files.begin(), files.end());
    const ToolRun with = run_tool(args, dir);
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_NEAR(inclination(with.out, said), 15.0, 0.02) << with.out;
    EXPECT_NE(with.err.find("eos2.jpg: lens: Canon EF-S 18-55mm f/3.5-5.6, distortion corrected"), std::string::npos)
        << with.err;
    args.insert(args.begin() + 3, "--no-lens-correction");
    const ToolRun kept = run_tool(args, dir);
    EXPECT_EQ(kept.err.find("distortion corrected"), std::string::npos);
    if (kept.status == 0) {
      EXPECT_GT(std::fabs(inclination(kept.out, said) - 15.0), 0.3) << kept.out;
    }
  }
}

// Three rows and a photo of the sky, given first: the sky's photo has no
// verticals, so the tool finds it a zenith's by its overlaps with the top
// row and aims it; the panorama goes round and reaches the zenith.
TEST(ToolJoin, JoinsThreeRowsAndAZenithPhotoOnTheSphere) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "minutes under the sanitizers: the optimised build runs it";
#endif
  const std::string dir = scratch("join_zenith");
  std::vector<std::string> files{dir + "/sky.png"};
  write_png16(rendered(100, 89, 300, 400), files.back());
  for (const double incl : {5, -35, 45})
    for (int k = 0; k < 3; ++k) {
      files.push_back(dir + "/r" + std::to_string(static_cast<int>(incl)) + "-" + std::to_string(k) + ".png");
      write_png16(rendered(k * 30, incl, 300, 400), files.back());
    }
  std::vector<std::string> args{"--join", dir + "/pano.png", "--sphere", "--view-angle", "60"};
  args.insert(args.end(), files.begin(), files.end());
  const ToolRun r = run_tool(args, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("rows=4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("photos=3: r-35-0.png r-35-1.png r-35-2.png"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("photos=1: sky.png"), std::string::npos) << r.out;
  // The sky's camera and the top row's as the truth has them.
  const auto camera = [&](const std::string& photo, const char* what) -> double {
    const std::size_t line = r.out.find(photo + ": row=");
    if (line == std::string::npos) return NAN;
    return std::stod(r.out.substr(r.out.find(what, line) + std::strlen(what)));
  };
  EXPECT_NEAR(camera("sky.png", "inclination="), 89.0, 0.02) << r.out;
  EXPECT_NEAR(camera("r45-0.png", "inclination="), 45.0, 0.02) << r.out;
  EXPECT_EQ(r.out.find("sky.png: row=1"), std::string::npos);
  const std::string path = dir + "/pano.png";
  EXPECT_EQ(xmp_value(path, "Xmp.GPano.CroppedAreaImageWidthPixels"), xmp_value(path, "Xmp.GPano.FullPanoWidthPixels"));
  EXPECT_EQ(xmp_value(path, "Xmp.GPano.CroppedAreaTopPixels"), "0");
}

}  // namespace
}  // namespace lentavo
