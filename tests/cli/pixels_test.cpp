// The tool's output pixels against the core's in-place run on the same
// decoded input.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <utility>

#include "cli_support.hpp"
#include "lentavo/dialog_rules.hpp"
#include "lentavo/exif.hpp"
#include "lentavo/transform.hpp"

namespace lentavo::clitest {
namespace {

struct Setting {
  const char* name;
  float incl;
  bool perspective;
};

const Setting kSettings[] = {
    {"cylinder", 0.0f, false},
    {"cone up", 15.0f, false},
    {"cone down", -25.0f, false},
    {"perspective", 10.0f, true},
};

// Gray, RGB and RGBA photos through one run of the tool over a folder, on
// more threads than photos; each output is the core's result on its input.
TEST(ToolPixels, SameBytesAsTheCoreForEachTransformAndLayout) {
  const std::string dir = scratch("pixels");
  const int bpps[] = {1, 2, 3, 4};
  std::vector<std::string> inputs;
  for (int bpp : bpps) {
    inputs.push_back(dir + "/in" + std::to_string(bpp) + ".png");
    write_png(make_fixture(61, 43, bpp, 7u + static_cast<unsigned>(bpp)), inputs.back());
  }
  // No flag gives the precise rendering; --classic the plug-in's classic one.
  for (const char* how : {"", "--classic", "--precise"})
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(how);
    const Rendering rendering = std::string(how) == "--classic" ? Rendering::classic : Rendering::precise;
    const std::string out = dir + "/out";
    std::vector<std::string> args = {"--overwrite", "--view-angle", "65", "--inclination", std::to_string(s.incl),
                                     "-j", "6", "-d", out};
    if (s.perspective) args.insert(args.begin(), "--perspective");
    if (*how) args.insert(args.begin(), how);
    args.insert(args.end(), inputs.begin(), inputs.end());
    const ToolRun r = run_tool(args, dir);
    ASSERT_EQ(r.status, 0) << s.name << "\n" << r.err;
    for (int bpp : bpps) {
      const Image want = core_result(read_raw(dir + "/in" + std::to_string(bpp) + ".png"),
                                     vals_of(65.0f, s.incl, s.perspective), rendering);
      const Image got = read_raw(out + "/in" + std::to_string(bpp) + ".png");
      EXPECT_EQ(got.width, want.width) << s.name << " bpp " << bpp;
      EXPECT_EQ(got.height, want.height) << s.name << " bpp " << bpp;
      EXPECT_EQ(got.bpp, want.bpp) << s.name << " bpp " << bpp;
      EXPECT_TRUE(got.data == want.data) << s.name << " bpp " << bpp;
    }
  }
}

// --cylinder keeps the cylinder for an inclined, rolled camera, as the
// procedure that names its projection does: the core's plan of it, byte for
// byte and in the layer's place; a photo that takes in the zenith and the
// classic rendering of an inclined camera fail with the core's words, and a
// level camera maps as without the option.
TEST(ToolPixels, CylinderAtAnyInclination) {
  const std::string dir = scratch("cylinder");
  const std::string in = dir + "/in.png", out = dir + "/out.png";
  write_png(make_fixture(61, 43, 3, 11u), in);
  const Image photo = read_raw(in);
  for (const auto& [incl, roll] : {std::pair{20.0f, 0.0}, std::pair{-15.0f, 2.0}}) {
    SCOPED_TRACE(incl);
    const ToolRun r = run_tool({"--overwrite", "--cylinder", "--view-angle", "65", "--inclination",
                                std::to_string(incl), "--roll", std::to_string(roll), "-o", out, in},
                               dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::optional<TransformPlan> plan = plan_transform(Transform::cylinder, vals_of(65.0f, incl, false),
                                                             Box{0, 0, photo.width, photo.height}, nullptr,
                                                             Rendering::precise, roll);
    ASSERT_TRUE(plan);
    Image want = photo;
    carry_out(want, *plan, 2);
    const Image got = read_raw(out);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_TRUE(got.data == want.data);
  }
  const ToolRun up = run_tool({"--cylinder", "--view-angle", "65", "--inclination", "75", "-o", dir + "/up.png", in}, dir);
  EXPECT_EQ(up.status, 1);
  EXPECT_NE(up.err.find("At an inclination of 75 degrees the photo takes in the zenith"), std::string::npos) << up.err;
  const ToolRun classic = run_tool(
      {"--cylinder", "--classic", "--view-angle", "65", "--inclination", "20", "-o", dir + "/c.png", in}, dir);
  EXPECT_EQ(classic.status, 1);
  EXPECT_NE(classic.err.find("The classic rendering maps only a level camera onto the cylinder"), std::string::npos)
      << classic.err;
  EXPECT_FALSE(fs::exists(dir + "/up.png") || fs::exists(dir + "/c.png"));
  ASSERT_EQ(run_tool({"--overwrite", "--cylinder", "--classic", "--view-angle", "65", "-o", out, in}, dir).status, 0);
  EXPECT_TRUE(read_raw(out).data == core_result(photo, vals_of(65.0f, 0.0f, false), Rendering::classic).data);
}

// Lossy and other containers: the comparison is with the core on the pixels
// libvips decodes from the same file; TIFF output holds the same bytes.
TEST(ToolPixels, JpegWebpAndTiffInputsAndTiffOutput) {
  const std::string dir = scratch("formats");
  const Image src = make_fixture(50, 34, 3, 3u);
  write_jpeg(src, dir + "/a.jpg");
  to_vips(src).webpsave((dir + "/b.webp").c_str(), VImage::option()->set("Q", 90));
  to_vips(make_fixture(50, 34, 4, 5u)).tiffsave((dir + "/c.tif").c_str());
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {{"a.jpg", "a.png"}, {"b.webp", "b.tif"}, {"c.tif", "c.tiff"}, {"a.jpg", "a2.tif"}};
  for (const Case& c : cases) {
    const ToolRun r = run_tool({"--view-angle", "70", "--inclination", "12", "-o", dir + "/" + c.output,
                            dir + "/" + c.input},
                           dir);
    ASSERT_EQ(r.status, 0) << c.input << "\n" << r.err;
    const Image want = core_result(read_raw(dir + "/" + c.input), vals_of(70.0f, 12.0f, false));
    const Image got = read_raw(dir + "/" + c.output);
    EXPECT_EQ(got.width, want.width) << c.input;
    EXPECT_EQ(got.height, want.height) << c.input;
    EXPECT_TRUE(got.data == want.data) << c.input << " -> " << c.output;
  }
}

// 16-bit photos are mapped at 16 bits and written at 16 bits, PNG and TIFF,
// gray and RGB, with and without alpha.
TEST(ToolPixels, SixteenBitPhotosStaySixteenBit) {
  const std::string dir = scratch("sixteen");
  struct Case {
    int channels;
    const char* output;
  } cases[] = {{1, "g.png"}, {2, "ga.png"}, {3, "rgb.png"}, {4, "rgba.png"}, {3, "rgb.tif"}};
  init_vips();
  for (const Case& c : cases) {
    const int w = 40, h = 30;
    Image in = make_image(w, h, PixelLayout{c.channels, c.channels == 2 || c.channels == 4, false, SampleType::u16});
    auto* s = reinterpret_cast<std::uint16_t*>(in.data.data());
    for (std::size_t i = 0; i < in.data.size() / 2; ++i) {
      const auto x = static_cast<int>(i / c.channels % w), y = static_cast<int>(i / c.channels / w);
      const auto k = static_cast<int>(i % c.channels);
      s[i] = static_cast<std::uint16_t>(fixture_byte(11u, x, y, k) << 8 | fixture_byte(12u, x, y, k));
    }
    const VipsInterpretation interp = c.channels >= 3 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16;
    VImage v = VImage::new_from_memory(in.data.data(), in.data.size(), w, h, c.channels, VIPS_FORMAT_USHORT)
                   .copy(VImage::option()->set("interpretation", interp));
    v.pngsave((dir + "/in.png").c_str());
    ASSERT_EQ(stored_format(dir + "/in.png"), VIPS_FORMAT_USHORT);
    const std::string out = dir + "/" + c.output;
    const ToolRun r = run_tool({"--view-angle", "60", "--inclination", "8", "-o", out, dir + "/in.png"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Image want = core_result(in, vals_of(60.0f, 8.0f, false));
    ASSERT_EQ(stored_format(out), VIPS_FORMAT_USHORT) << c.output;
    const Image got = read_raw(out);
    EXPECT_EQ(got.width, want.width) << c.output;
    EXPECT_EQ(got.bpp, want.bpp) << c.output;
    EXPECT_TRUE(got.data == want.data) << c.output;
  }
}

// Stored pixel (sx, sy) of a w x h image at upright position (x, y).
struct Turn {
  int orientation;
  bool swaps;
  int (*sx)(int x, int y, int w, int h);
  int (*sy)(int x, int y, int w, int h);
};
const Turn kTurns[] = {
    {1, false, [](int x, int, int, int) { return x; }, [](int, int y, int, int) { return y; }},
    {3, false, [](int x, int, int w, int) { return w - 1 - x; }, [](int, int y, int, int h) { return h - 1 - y; }},
    {6, true, [](int, int y, int, int) { return y; }, [](int x, int, int, int h) { return h - 1 - x; }},
    {8, true, [](int, int y, int w, int) { return w - 1 - y; }, [](int x, int, int, int) { return x; }},
};

Image upright_of(const Image& stored, const Turn& t) {
  Image up = make_image(t.swaps ? stored.height : stored.width, t.swaps ? stored.width : stored.height, stored.bpp);
  for (int y = 0; y < up.height; ++y)
    for (int x = 0; x < up.width; ++x)
      std::memcpy(up.pixel(x, y), stored.pixel(t.sx(x, y, stored.width, stored.height), t.sy(x, y, stored.width, stored.height)),
                  static_cast<std::size_t>(stored.bpp));
  return up;
}

// A camera's JPEG with its Orientation: the photo is mapped upright.
TEST(ToolPixels, PhotoIsTurnedUprightFromItsOrientationFirst) {
  const std::string dir = scratch("orientation");
  write_jpeg(make_fixture(48, 30, 3, 21u), dir + "/in.jpg");
  const Image stored = read_raw(dir + "/in.jpg");
  for (const Turn& t : kTurns) {
    const std::string in = dir + "/in" + std::to_string(t.orientation) + ".jpg";
    fs::copy_file(dir + "/in.jpg", in);
    set_exif(in, {{"Exif.Image.Orientation", std::to_string(t.orientation)}});
    const Image upright = upright_of(stored, t);
    const std::string out = dir + "/out" + std::to_string(t.orientation) + ".png";
    const ToolRun r = run_tool({"--view-angle", "65", "--inclination", "10", "-o", out, in}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Image want = core_result(upright, vals_of(65.0f, 10.0f, false));
    const Image got = read_raw(out);
    EXPECT_EQ(got.width, want.width) << "orientation " << t.orientation;
    EXPECT_TRUE(got.data == want.data) << "orientation " << t.orientation;
  }
}

// Without --view-angle the angle comes from the photo's own tags, as the
// core's function computes it from them; with --focal-length and
// --chip-width as the dialog's lens rule does.
// The upright photo's tags for the core's own answer.
ExifTags film_tags(double focal, double f35, int width, int height) {
  ExifTags t;
  t.focal_length = focal;
  t.focal_length_35mm = f35;
  t.width = width;
  t.height = height;
  return t;
}

// The focal plane resolution refers to the camera's 6000 x 4000; the photo
// is 64 x 48.
ExifTags full_frame_tags() {
  ExifTags t = film_tags(24.0, 24.0, 64, 48);
  t.focal_plane_x_resolution = ExifRational{6000000.0, 1415.0};
  t.focal_plane_resolution_unit = 2;
  t.pixel_x_dimension = 6000;
  t.pixel_y_dimension = 4000;
  return t;
}

TEST(ToolPixels, ViewAngleFromExifOrFromTheLens) {
  const std::string dir = scratch("viewangle");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<std::string> args;
    double angle;  // what the run must have used
    int turn;      // index into kTurns
  } cases[] = {
      {"phone", {{"Exif.Photo.FocalLength", "415/100"}, {"Exif.Photo.FocalLengthIn35mmFilm", "29"}}, {},
       *exif_viewangle(film_tags(4.15, 29.0, 64, 48)).degrees, 0},
      {"phone upright",
       {{"Exif.Photo.FocalLength", "415/100"}, {"Exif.Photo.FocalLengthIn35mmFilm", "29"},
        {"Exif.Image.Orientation", "6"}},
       {},
       *exif_viewangle(film_tags(4.15, 29.0, 48, 64)).degrees, 2},
      // The focal plane resolution refers to the camera's 6000 x 4000.
      {"full frame",
       {{"Exif.Photo.FocalLength", "24/1"}, {"Exif.Photo.FocalPlaneXResolution", "6000000/1415"},
        {"Exif.Photo.FocalPlaneResolutionUnit", "2"}, {"Exif.Photo.PixelXDimension", "6000"},
        {"Exif.Photo.PixelYDimension", "4000"}, {"Exif.Photo.FocalLengthIn35mmFilm", "24"}},
       {},
       *exif_viewangle(full_frame_tags()).degrees, 0},
      {"given angle wins", {{"Exif.Photo.FocalLengthIn35mmFilm", "29"}}, {"--view-angle", "50"}, 50.0, 0},
      {"lens", {}, {"--focal-length", "24", "--chip-width", "36"}, *lens_viewangle(24.0f, 36.0f), 0},
  };
  write_jpeg(make_fixture(64, 48, 3, 5u), dir + "/base.jpg");
  int n = 0;
  for (const Case& c : cases) {
    const std::string in = dir + "/in" + std::to_string(n) + ".jpg", out = dir + "/out" + std::to_string(n) + ".png";
    ++n;
    fs::copy_file(dir + "/base.jpg", in);
    if (!c.tags.empty()) set_exif(in, c.tags);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out, in});
    const ToolRun r = run_tool(args, dir);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    const Image upright = upright_of(read_raw(in), kTurns[c.turn]);
    const Image want = core_result(upright, vals_of(static_cast<float>(c.angle), 0.0f, false));
    EXPECT_TRUE(read_raw(out).data == want.data) << c.name << " at " << c.angle;
  }
}

// Tags stored with a type that holds no number (text, undefined bytes)
// are absent: a FocalLength written as the text "24" once read as 50 mm
// and mapped the photo at 11.42 degrees without a word.  The other way
// takes over where it can; where none is left the photo is refused and
// nothing is written.

// The tags the core reads from the case where a text FocalLength counts as
// absent: the 64 x 48 photo of a 6000 x 4000 frame, the equivalent alone.
ExifTags text_focal_length_tags() {
  ExifTags t;
  t.focal_plane_x_resolution = ExifRational{6000000.0, 1415.0};
  t.focal_plane_resolution_unit = 2;
  t.focal_length_35mm = 24.0;
  t.pixel_x_dimension = 6000;
  t.pixel_y_dimension = 4000;
  t.width = 64;
  t.height = 48;
  return t;
}

TEST(ToolPixels, WronglyTypedTagsAreAbsent) {
  const std::string dir = scratch("typed");
  const auto set_typed = [](const std::string& path, const char* key, Exiv2::TypeId type, const char* text) {
    Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(path);
    img->readMetadata();
    Exiv2::Value::AutoPtr v = Exiv2::Value::create(type);
    v->read(text);
    img->exifData().add(Exiv2::ExifKey(key), v.get());
    img->writeMetadata();
  };
  const std::vector<std::pair<std::string, std::string>> focal_plane = {
      {"Exif.Photo.FocalPlaneXResolution", "6000000/1415"},
      {"Exif.Photo.FocalPlaneResolutionUnit", "2"},
      {"Exif.Photo.PixelXDimension", "6000"},
      {"Exif.Photo.PixelYDimension", "4000"}};
  struct Case {
    const char* name;
    const char* key;  // the tag written with the wrong type
    Exiv2::TypeId type;
    const char* text;
    bool focal_plane;
    const char* film;            // FocalLengthIn35mmFilm as a number, or null
    std::optional<double> angle;  // what the run must use; none: refused
  } cases[] = {
      {"text focal length", "Exif.Photo.FocalLength", Exiv2::asciiString, "24", true, nullptr, std::nullopt},
      {"undefined focal length", "Exif.Photo.FocalLength", Exiv2::undefined, "50 0 0 0", true, nullptr,
       std::nullopt},
      {"text focal length, the equivalent used", "Exif.Photo.FocalLength", Exiv2::asciiString, "24", true, "24",
       exif_viewangle(text_focal_length_tags()).degrees},
      {"text equivalent", "Exif.Photo.FocalLengthIn35mmFilm", Exiv2::asciiString, "28", false, nullptr,
       std::nullopt},
  };
  write_jpeg(make_fixture(64, 48, 3, 5u), dir + "/base.jpg");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir + "/in" + std::to_string(n) + ".jpg", out = dir + "/out" + std::to_string(n) + ".png";
    ++n;
    fs::copy_file(dir + "/base.jpg", in);
    std::vector<std::pair<std::string, std::string>> tags;
    if (c.focal_plane) tags = focal_plane;
    if (std::string(c.key) != "Exif.Photo.FocalLength") tags.push_back({"Exif.Photo.FocalLength", "415/100"});
    if (c.film) tags.push_back({"Exif.Photo.FocalLengthIn35mmFilm", c.film});
    set_exif(in, tags);
    set_typed(in, c.key, c.type, c.text);
    const ToolRun r = run_tool({"-o", out, in}, dir);
    if (!c.angle) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("no view angle in its EXIF (missing "), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("from FocalLengthIn35mmFilm"), std::string::npos) << r.err;
    const Image want = core_result(read_raw(in), vals_of(static_cast<float>(*c.angle), 0.0f, false));
    EXPECT_TRUE(read_raw(out).data == want.data) << *c.angle;
  }
}

// A FocalLength of a millionth of a millimetre makes a view angle the
// mapping refuses: the photo is refused with the mapping's words, mapped
// neither at a wrong angle nor at an estimate from it.
TEST(ToolPixels, AViewAngleOutOfRangeFromTheTagsIsRefused) {
  const std::string dir = scratch("tiny_focal");
  const std::string in = dir + "/in.jpg";
  write_jpeg(make_fixture(64, 48, 3, 5u), in);
  set_exif(in, {{"Exif.Photo.FocalLength", "1/1000000"},
                {"Exif.Photo.FocalPlaneXResolution", "6000000/1415"},
                {"Exif.Photo.FocalPlaneResolutionUnit", "2"},
                {"Exif.Photo.PixelXDimension", "6000"},
                {"Exif.Photo.PixelYDimension", "4000"}});
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--inclination", "auto"}}) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"-o", dir + "/out.png", in});
    const ToolRun r = run_tool(args, dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("The view angle must be greater than 0.0001 and less than 179.99 degrees (got 180)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("mapped at inclination"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/out.png"));
  }
  const ToolRun r = run_tool({"--estimate", in}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, in + ": no estimate: The view angle must be greater than 0.0001 and less than 179.99 degrees "
                        "(got 180) view_angle=180.00 (from FocalLength and FocalPlaneXResolution)\n");
}

}  // namespace
}  // namespace lentavo::clitest
