// The inclination from the photo on the command line: --estimate prints it,
// --inclination auto maps each photo at it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "lentavo/estimate.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/transform.hpp"

#include "cli_support.hpp"
#include "scene.hpp"
#include "test_lens.hpp"

namespace lentavo::clitest {
namespace {

// The line of the tool's output that starts with prefix, or "".
std::string line_of(const std::string& text, const std::string& prefix) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) return line;
    at = end + 1;
  }
  return "";
}

// The number after "key=" (or after key itself when it ends in a space).
std::optional<double> field(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  const char* start = line.c_str() + at + key.size();
  char* end = nullptr;
  const double v = std::strtod(start, &end);
  if (end == start) return std::nullopt;
  return v;
}

scene::Camera camera(double viewangle, double inclination, double roll) {
  scene::Camera cam;
  cam.width = 1200;
  cam.height = 800;
  cam.viewangle = viewangle;
  cam.inclination = inclination;
  cam.roll = roll;
  return cam;
}

// 2 atan(18 / 28): the view angle FocalLengthIn35mmFilm = 28 gives a 3:2
// photo, whose diagonal is the 36 x 24 mm frame's.
const double kExifViewAngle = 2.0 * std::atan(18.0 / 28.0) * 180.0 / 3.14159265358979323846;
// 2 atan(36 / 2 / 24): a 24 mm lens on a 36 mm chip.
const double kLensViewAngle = 2.0 * std::atan(18.0 / 24.0) * 180.0 / 3.14159265358979323846;

// Rendered photos of known inclination and roll, with the view angle given
// each way the tool takes it; every photo of a run gets its own line, in
// order, on standard output.
TEST(ToolEstimate, PrintsEachPhotosInclinationAndRoll) {
  const std::string dir = scratch("estimate");
  struct Case {
    const char* name;
    std::vector<std::string> view;  // how the run gives the view angle
    double viewangle, roll;
    bool jpeg_with_exif;
  } cases[] = {
      {"given", {"--view-angle", "65"}, 65.0, 0.0, false},
      {"given, rolled", {"--view-angle", "65"}, 65.0, 1.0, false},
      {"lens", {"--focal-length", "24", "--chip-width", "36"}, kLensViewAngle, 1.0, false},
      {"exif", {}, kExifViewAngle, 0.0, true},
      {"exif, rolled", {}, kExifViewAngle, -1.0, true},
      {"given, rolled, classic", {"--view-angle", "65", "--classic"}, 65.0, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two photos per run: inclined up, and the same scene turned away.
    std::vector<std::string> inputs;
    for (int k = 0; k < 2; ++k) {
      scene::Camera cam = camera(c.viewangle, 12.0, c.roll);
      cam.yaw = 25.0 * k;
      const Image img = scene::render_image(cam);
      const std::string path = dir + "/p" + std::to_string(k) + (c.jpeg_with_exif ? ".jpg" : ".png");
      if (c.jpeg_with_exif) {
        write_jpeg(img, path);
        set_exif(path, {{"Exif.Photo.FocalLength", "415/100"}, {"Exif.Photo.FocalLengthIn35mmFilm", "28"}});
      } else {
        write_png(img, path);
      }
      inputs.push_back(path);
    }
    std::vector<std::string> args = {"--estimate"};
    args.insert(args.end(), c.view.begin(), c.view.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    const ToolRun r = run_tool(args, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find(inputs[0] + ": "), 0u) << r.out;
    EXPECT_LT(r.out.find(inputs[0] + ": "), r.out.find(inputs[1] + ": ")) << r.out;
    for (const std::string& in : inputs) {
      const std::string line = line_of(r.out, in + ": inclination=");
      ASSERT_FALSE(line.empty()) << r.out << r.err;
      const std::optional<double> incl = field(line, "inclination="), roll = field(line, "roll="),
                                  unc = field(line, "uncertainty="), lines = field(line, "lines=");
      ASSERT_TRUE(incl && roll && unc && lines) << line;
      EXPECT_NEAR(*incl, 12.0, 0.1) << line;
      EXPECT_NEAR(*roll, c.roll, 0.05) << line;
      EXPECT_GT(*unc, 0.0) << line;
      EXPECT_GE(*lines, 3.0) << line;
      // Only the classic rendering wants a rolled photo levelled first; the
      // precise one levels it when given the roll.
      const bool rolled = std::fabs(c.roll) > 0.1;
      const bool classic = c.view.size() > 2 && c.view[2] == "--classic";
      EXPECT_EQ(line.find("level the photo first") != std::string::npos, rolled && classic) << line;
      EXPECT_EQ(line.find("--roll auto (or --roll ") != std::string::npos, rolled && !classic) << line;
    }
  }
}

// A photo without an estimate, for either reason, is said so on its own
// line; the others still get theirs, and the run ends with 1.
TEST(ToolEstimate, PhotosWithoutAnEstimateSayWhy) {
  const std::string dir = scratch("estimate_none");
  const std::string good = dir + "/good.png", bare = dir + "/bare.png", noexif = dir + "/noexif.png";
  write_png(scene::render_image(camera(65.0, 12.0, 0.0)), good);
  const scene::Content no_verticals{true, true, true, false};
  write_png(scene::render_image(camera(65.0, 12.0, 0.0), no_verticals), bare);
  write_png(scene::render_image(camera(65.0, 12.0, 0.0)), noexif);
  struct Case {
    std::vector<std::string> args;
    const char* failing;
    const char* says;
  } cases[] = {
      {{"--estimate", "--view-angle", "65", bare, good}, "bare.png", "no estimate: not enough vertical lines"},
      {{"--estimate", noexif, "--view-angle=65", good}, nullptr, nullptr},
      {{"--estimate", noexif}, "noexif.png", "no estimate: no view angle in its EXIF"},
      {{"--estimate", "--view-angle", "65", dir + "/nothere.png", good}, "nothere.png", "no estimate: "},
  };
  for (const Case& c : cases) {
    std::string cmd;
    for (const std::string& s : c.args) cmd += s + " ";
    const ToolRun r = run_tool(c.args, dir);
    EXPECT_EQ(r.status, c.failing ? 1 : 0) << cmd << "\n" << r.out << r.err;
    if (c.failing) {
      const std::string line = line_of(r.out, dir + "/" + c.failing + ": ");
      EXPECT_NE(line.find(c.says), std::string::npos) << cmd << "\n" << r.out;
    }
    if (std::find(c.args.begin(), c.args.end(), good) != c.args.end()) {
      EXPECT_FALSE(line_of(r.out, good + ": inclination=").empty()) << cmd << "\n" << r.out;
    }
  }
}

// --inclination auto maps each photo exactly as --inclination would at the
// estimate it prints; a photo with no verticals fails and the others are
// mapped.  The rolled photo is mapped too, with the advice to pass its roll.
TEST(ToolEstimate, AutoInclinationMapsAtEachPhotosEstimate) {
  const std::string dir = scratch("auto");
  write_png(scene::render_image(camera(65.0, 12.0, 0.0)), dir + "/level.png");
  write_png(scene::render_image(camera(65.0, 12.0, 1.0)), dir + "/rolled.png");
  write_png(scene::render_image(camera(65.0, 12.0, 0.0), scene::Content{true, true, true, false}),
            dir + "/bare.png");
  for (const bool perspective : {false, true}) {
    SCOPED_TRACE(perspective ? "perspective" : "cone");
    const std::string out = dir + (perspective ? "/persp" : "/cone");
    std::vector<std::string> args = {"--inclination", "auto", "--view-angle", "65", "-j", "3", "-d", out,
                                     dir + "/level.png", dir + "/bare.png", dir + "/rolled.png"};
    if (perspective) args.insert(args.begin(), "--perspective");
    const ToolRun r = run_tool(args, dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(line_of(r.err, "lentavo: " + dir + "/bare.png: ").find("no estimate: not enough vertical lines"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(out + "/bare.png"));
    EXPECT_NE(r.err.find("2 of 3 photos mapped"), std::string::npos) << r.err;
    for (const char* name : {"level", "rolled"}) {
      const std::string line = line_of(r.err, "lentavo: " + dir + "/" + name + ".png: inclination=");
      ASSERT_FALSE(line.empty()) << name << "\n" << r.err;
      EXPECT_EQ(line.find("--roll auto (or --roll 1.00) levels the photo") != std::string::npos,
                std::string(name) == "rolled")
          << line;
      EXPECT_EQ(line.find("level the photo first"), std::string::npos) << line;
      const std::size_t at = line.find("mapped at inclination ");
      ASSERT_NE(at, std::string::npos) << line;
      // The exact float the mapping used, as the tool printed it.
      const float used = std::strtof(line.c_str() + at + 22, nullptr);
      EXPECT_NEAR(used, 12.0f, 0.1f) << line;
      const Image want = core_result(read_raw(dir + "/" + name + ".png"), vals_of(65.0f, used, perspective));
      const Image got = read_raw(out + "/" + name + ".png");
      EXPECT_EQ(got.width, want.width) << name;
      EXPECT_EQ(got.height, want.height) << name;
      EXPECT_TRUE(got.data == want.data) << name;
      // And as the same run with that number given.
      std::vector<std::string> given = {"--overwrite", "--inclination", line.substr(at + 22), "--view-angle", "65",
                                        "-o", out + "/given.png", dir + "/" + name + ".png"};
      if (perspective) given.insert(given.begin(), "--perspective");
      ASSERT_EQ(run_tool(given, dir).status, 0) << name;
      EXPECT_TRUE(read_raw(out + "/given.png").data == got.data) << name;
    }
  }
}

}  // namespace
}  // namespace lentavo::clitest

namespace lentavo::clitest {
namespace {

// A photo the estimator cannot measure (a side that the detector's
// reduction takes below one pixel) and view angles at which the lines meet
// nowhere: each photo says why on its own line, and the others of the
// folder are measured and mapped; nothing is left half written.
TEST(ToolEstimate, PhotosItCannotMeasureDoNotStopTheFolder) {
  const std::string dir = scratch("estimate_faults");
  const std::string good = dir + "/good.png";
  write_png(scene::render_image(camera(65.0, 12.0, 0.0)), good);
  std::vector<std::string> thin;
  for (const auto& [w, h] : {std::pair{30000, 2}, std::pair{2, 30000}, std::pair{40000, 3}}) {
    thin.push_back(dir + "/thin" + std::to_string(w) + "x" + std::to_string(h) + ".png");
    write_png(make_fixture(w, h, 3, 5), thin.back());
  }
  std::vector<std::string> args = {"--estimate", "--view-angle", "65", thin[0], good, thin[1], thin[2]};
  ToolRun r = run_tool(args, dir);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const std::string& t : thin)
    EXPECT_NE(line_of(r.out, t + ": ").find("no estimate: not enough vertical lines"), std::string::npos) << r.out;
  EXPECT_FALSE(line_of(r.out, good + ": inclination=").empty()) << r.out;

  const std::string out = dir + "/out";
  args = {"--inclination", "auto", "--view-angle", "65", "-j", "2", "-d", out, thin[0], good, thin[1], thin[2]};
  r = run_tool(args, dir);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("1 of 4 photos mapped"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(out + "/good.png"));
  for (const std::string& t : thin)
    EXPECT_NE(line_of(r.err, "lentavo: " + t + ": ").find("no estimate: "), std::string::npos) << r.err;
  EXPECT_TRUE(partial_files(out).empty());

  // The mapping's own refusal at 179.99 and beyond, and no estimate where
  // a tiny view angle makes the lines meet beyond any camera's tilt.
  const struct {
    const char* viewangle;
    const char* says;
  } angles[] = {{"179.99", "no estimate: The view angle must be greater than 0.0001 and less than 179.99 degrees "
                           "(got 179.99)"},
                {"0.001", "no estimate: "},
                {"0.1", "no estimate: "}};
  for (const auto& a : angles) {
    r = run_tool({"--inclination", "auto", "--view-angle", a.viewangle, "-o", out + "/tiny.png", good}, dir);
    EXPECT_EQ(r.status, 1) << a.viewangle << "\n" << r.err;
    EXPECT_EQ(line_of(r.err, "lentavo: " + good + ": ").rfind("lentavo: " + good + ": " + a.says, 0), 0u)
        << a.viewangle << "\n" << r.err;
    EXPECT_EQ(r.err.find("mapped at inclination"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out + "/tiny.png"));
  }
}

// The tool's line is the core's estimate of the photo's own pixels, to the
// last printed digit: the same numbers as the plug-in gives for them.
TEST(ToolEstimate, TheCoresNumbersOnThePhotosPixels) {
  const std::string dir = scratch("estimate_core");
  for (const auto& [va, incl, roll] : {std::tuple{65.0, 12.0, 0.0}, std::tuple{48.5, -7.0, 0.4}}) {
    const std::string path = dir + "/p.png";
    const Image img = scene::render_image(camera(va, incl, roll));
    write_png(img, path);
    const ToolRun r = run_tool({"--estimate", "--view-angle", std::to_string(va), path}, dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    InclinationEstimate want = estimate_inclination(read_raw(path), va);
    // The advice of the precise rendering, the tool's default.
    if (roll != 0.0) {
      ASSERT_TRUE(want.level_first);
      want.message = "roll 0.40 degrees: --roll auto (or --roll 0.40) levels the photo in the same resampling; "
                     "--classic does not rotate";
    }
    char angle[64];
    std::snprintf(angle, sizeof angle, " view_angle=%.2f (from --view-angle)", va);
    EXPECT_EQ(r.out, path + ": " + format_estimate(want) + angle + "\n");
  }
}

}  // namespace
}  // namespace lentavo::clitest

namespace lentavo::clitest {
namespace {

// A photo through a lens lensfun knows (the test's own model of its
// profile): --estimate and --inclination auto measure its lines through the
// lens and say so, giving the core's numbers with the photo's lens, for the
// classic rendering too, which keeps the distortion; with
// --no-lens-correction the pinhole's numbers on the same pixels, which the
// barrel pulls more than a degree off.
TEST(ToolEstimate, MeasuresThroughThePhotosLens) {
  const std::string dir = scratch("estimate_lens");
  const std::optional<LensProfile> profile =
      find_lens_profile("Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", 18.0);
  ASSERT_TRUE(profile.has_value());
  const test_lens::TestLens lens = test_lens::over(*profile, 1.622, 1200, 800);
  const std::string in = dir + "/eos.jpg";
  write_jpeg(scene::render_image_through(camera(63.3, 15.0, 0.0),
                                         [&](double x, double y, double* px, double* py) { lens.to_pinhole(x, y, px, py); }),
             in);
  set_exif(in, {{"Exif.Image.Make", "Canon"},
                {"Exif.Image.Model", "Canon EOS 400D DIGITAL"},
                {"Exif.Photo.LensModel", "EF-S18-55mm f/3.5-5.6"},
                {"Exif.Photo.FocalLength", "18/1"}});
  const std::optional<PhotoLens> found = photo_lens(test_lens::eos_400d_at_18mm(1200, 800), std::nullopt);
  ASSERT_TRUE(found.has_value());
  const Image pixels = read_raw(in);
  const Box all{0, 0, 1200, 800};
  const InclinationEstimate through = estimate_inclination(pixels, 63.3f, all, &found->distortion);
  const InclinationEstimate pinhole = estimate_inclination(pixels, 63.3f, all);
  ASSERT_EQ(through.status, EstimateStatus::ok) << through.message;
  ASSERT_EQ(pinhole.status, EstimateStatus::ok) << pinhole.message;
  EXPECT_NEAR(through.inclination, 15.0, 0.02);
  EXPECT_GT(std::fabs(pinhole.inclination - 15.0), 1.0);
  const std::string said = "; lens: Canon EF-S 18-55mm f/3.5-5.6, distortion corrected";

  const ToolRun with = run_tool({"--estimate", "--view-angle", "63.3", in}, dir);
  ASSERT_EQ(with.status, 0) << with.out << with.err;
  EXPECT_EQ(with.out, in + ": " + format_estimate(through) + " view_angle=63.30 (from --view-angle)" + said + "\n");
  const ToolRun kept = run_tool({"--estimate", "--no-lens-correction", "--view-angle", "63.3", in}, dir);
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  EXPECT_EQ(kept.out, in + ": " + format_estimate(pinhole) + " view_angle=63.30 (from --view-angle)\n");

  const struct {
    std::vector<std::string> options;
    const InclinationEstimate* at;
    const char* says;  // of the lens, on the photo's line
  } maps[] = {{{}, &through, "lens: Canon EF-S 18-55mm f/3.5-5.6, distortion corrected"},
              {{"--no-lens-correction"}, &pinhole, nullptr},
              {{"--classic"}, &through,
               "lens: Canon EF-S 18-55mm f/3.5-5.6, measured through by the estimate, kept by the classic rendering"}};
  for (const auto& m : maps) {
    SCOPED_TRACE(m.options.empty() ? "precise" : m.options[0]);
    std::vector<std::string> args = m.options;
    args.insert(args.end(), {"--overwrite", "--inclination", "auto", "--view-angle", "63.3", "-o", dir + "/out.png", in});
    const ToolRun r = run_tool(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line = line_of(r.err, "lentavo: " + in + ": inclination=");
    EXPECT_EQ(line.rfind("lentavo: " + in + ": " + format_estimate(*m.at) + "; mapped at inclination ", 0), 0u)
        << line;
    const std::size_t at = line.find("mapped at inclination ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(std::strtof(line.c_str() + at + 22, nullptr), static_cast<float>(m.at->inclination)) << line;
    EXPECT_EQ(r.err.find("lens: ") != std::string::npos, m.says != nullptr) << r.err;
    if (m.says) {
      EXPECT_NE(r.err.find(m.says), std::string::npos) << r.err;
    }
  }
}

// --roll auto: each photo's roll from its verticals, folded into the same
// single resampling as its inclination, so that the output is the core's
// mapping at exactly the numbers printed and stands level: measured again,
// its verticals lean by neither.
TEST(ToolEstimate, AutoRollLevelsThePhotoInOneResampling) {
  const std::string dir = scratch("auto_roll");
  const std::string in = dir + "/rolled.png", out = dir + "/level.png";
  write_png(scene::render_image(camera(65.0, 8.0, 1.5)), in);
  const ToolRun r = run_tool({"--perspective", "--inclination", "auto", "--roll", "auto", "--view-angle", "65", "-v",
                              "-o", out, in},
                             dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string line = line_of(r.err, "lentavo: " + in + ": inclination=");
  ASSERT_FALSE(line.empty()) << r.err;
  // Mapped at its roll: no advice to level it.
  EXPECT_EQ(line.find("(roll "), std::string::npos) << line;
  const std::size_t at = line.find("mapped at inclination ");
  ASSERT_NE(at, std::string::npos) << line;
  char* end = nullptr;
  const float incl = std::strtof(line.c_str() + at + 22, &end);
  ASSERT_EQ(std::string(end).rfind(" and roll ", 0), 0u) << line;
  const float roll = std::strtof(end + 10, nullptr);
  EXPECT_NEAR(incl, 8.0f, 0.05f) << line;
  EXPECT_NEAR(roll, 1.5f, 0.05f) << line;

  Image want = read_raw(in);
  const std::optional<TransformPlan> plan = plan_transform(Transform::perspective, vals_of(65.0f, incl, true),
                                                           Box{0, 0, want.width, want.height}, nullptr,
                                                           Rendering::precise, roll);
  ASSERT_TRUE(plan);
  carry_out(want, *plan, 2);
  const Image got = read_raw(out);
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_TRUE(got.data == want.data);

  // The output's own verticals: plumb, and not turned.  Its view angle is
  // another, but parallel verticals read level at any.
  const InclinationEstimate again = estimate_inclination(got, 65.0);
  ASSERT_EQ(again.status, EstimateStatus::ok) << again.message;
  std::printf("rolled 1.50 at 8.00: mapped at %.4f and %.4f; the output reads inclination %+.4f roll %+.4f\n",
              incl, roll, again.inclination, again.roll);
  EXPECT_LT(std::fabs(again.roll), 0.05);
  EXPECT_LT(std::fabs(again.inclination), 0.1);
  EXPECT_FALSE(again.level_first);
}

}  // namespace
}  // namespace lentavo::clitest
