// What the tool keeps, what it refuses, and what it leaves behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "cli_support.hpp"

namespace lentavo::clitest {
namespace {

// A missing tag comes back as "(none)", so a test can demand a value or its absence with the same
// equality check, and a failure prints what was found. The value is Exiv2's text for it: a
// rational such as 415/100 reads as "415/100", not as a decimal number.
std::string exif_value(const Exiv2::ExifData& exif, const char* key) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  return it == exif.end() ? std::string("(none)") : it->toString();
}

// Gives the embedded profile's bytes, or an empty vector when the image has none. Two images
// without a profile would therefore compare equal, so a caller has to check first that the
// expected profile is not empty.
std::vector<std::uint8_t> icc_of(const std::string& path) {
  init_vips();
  VImage v = VImage::new_from_file(path.c_str());
  // get_typeof gives 0 for a field the image lacks. Asking first matters because get_blob throws
  // vips::VError on a missing field.
  if (v.get_typeof(VIPS_META_ICC_NAME) == 0) return {};
  std::size_t n = 0;
  const auto* p = static_cast<const std::uint8_t*>(v.get_blob(VIPS_META_ICC_NAME, &n));
  // The blob belongs to v and goes away with it, so the bytes are copied out before v leaves
  // scope.
  return {p, p + n};
}

// A camera JPEG held upright, with an ICC profile, EXIF, XMP and IPTC, into
// PNG and TIFF; and a TIFF input, whose EXIF comes with its file layout.
TEST(ToolMetadata, ExifIccXmpAndIptcKeptWithOrientationReset) {
  const std::string dir = scratch("metadata");
  init_vips();
  // Stored 40 wide and 30 high. With the orientation 6 written below, the photo is shown a quarter
  // turn round, 30 wide and 40 high, and the size checks on the outputs rest on these swapped
  // numbers.
  VImage rgb = to_vips(make_fixture(40, 30, 3, 9u));
  // An embedded sRGB profile from libvips's own copy.
  VImage tagged = rgb.icc_transform("srgb", VImage::option()->set("input_profile", "srgb")->set("embedded", false))
                      .cast(VIPS_FORMAT_UCHAR);
  // Both inputs are saved from the same tagged image, so they carry the same profile, and a
  // difference between their outputs comes from the file type and not from the picture.
  tagged.jpegsave((dir + "/cam.jpg").c_str());
  tagged.tiffsave((dir + "/cam.tif").c_str());
  for (const char* in : {"cam.jpg", "cam.tif"}) {
    set_exif(dir + "/" + in, {{"Exif.Image.Make", "Lentavo Test Camera"},
                              {"Exif.Image.Orientation", "6"},
                              {"Exif.Photo.FocalLength", "415/100"},
                              {"Exif.Photo.FocalLengthIn35mmFilm", "29"},
                              {"Exif.Photo.PixelXDimension", "40"},
                              {"Exif.Photo.PixelYDimension", "30"}});
    // The file is opened a second time for XMP and IPTC. readMetadata has to come before the
    // changes: writeMetadata writes the sets this object holds, so without the reading the EXIF
    // that set_exif has just stored would be lost.
    Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(dir + "/" + in);
    img->readMetadata();
    img->xmpData()["Xmp.dc.title"] = "row 2, photo 7";
    Exiv2::IptcData& iptc = img->iptcData();
    iptc["Iptc.Application2.Copyright"] = "(c) 2026 Lentavo";
    iptc["Iptc.Application2.Caption"] = "The bridge from the north bank";
    // Keywords is a repeatable IPTC field. Indexing by key, as for the caption, would set the
    // first entry again and leave just "bridge"; add() appends a second entry.
    for (const char* k : {"panorama", "bridge"}) {
      Exiv2::Iptcdatum keyword(Exiv2::IptcKey("Iptc.Application2.Keywords"));
      keyword.setValue(k);
      iptc.add(keyword);
    }
    img->writeMetadata();
  }
  // One profile serves as the expected value for all four outputs, those made from the TIFF
  // included. It must not be empty, or an output that lost its profile would pass the comparison.
  const std::vector<std::uint8_t> icc = icc_of(dir + "/cam.jpg");
  ASSERT_FALSE(icc.empty());
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {{"cam.jpg", "cam.png"}, {"cam.jpg", "cam-from-jpeg.tif"}, {"cam.tif", "cam-from-tiff.png"},
               {"cam.tif", "cam-from-tiff.tiff"}};
  for (const Case& c : cases) {
    const std::string out = dir + "/" + c.output;
    // No view angle is given here, so the tool has to take it from the EXIF written above, before
    // it drops those same lens tags from the output.
    const ToolRun r = run_tool({"-o", out, dir + "/" + c.input}, dir);
    ASSERT_EQ(r.status, 0) << c.output << "\n" << r.err;
    const Image got = read_raw(out);
    Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(out);
    img->readMetadata();
    const Exiv2::ExifData& exif = img->exifData();
    EXPECT_EQ(exif_value(exif, "Exif.Image.Make"), "Lentavo Test Camera") << c.output;
    // Mapped, the lens no longer describes the picture.
    EXPECT_EQ(exif_value(exif, "Exif.Photo.FocalLength"), "(none)") << c.output;
    EXPECT_EQ(exif_value(exif, "Exif.Photo.FocalLengthIn35mmFilm"), "(none)") << c.output;
    EXPECT_EQ(exif_value(exif, "Exif.Image.Orientation"), "1") << c.output;
    // The dimension tags must follow the output's own size. The input's 40 and 30 copied over
    // unchanged would fail here, since the upright output is 40 high and at most 32 wide.
    EXPECT_EQ(exif_value(exif, "Exif.Photo.PixelXDimension"), std::to_string(got.width)) << c.output;
    EXPECT_EQ(exif_value(exif, "Exif.Photo.PixelYDimension"), std::to_string(got.height)) << c.output;
    // Upright and mapped: the 30 stored rows across (the cylinder may add
    // a column on either side), with alpha.
    EXPECT_LE(got.width, 32) << c.output;
    EXPECT_EQ(got.height, 40) << c.output;
    EXPECT_EQ(got.bpp, 4) << c.output;
    EXPECT_TRUE(icc_of(out) == icc) << c.output;
    // dc:title is a language alternative in XMP, a set of texts by language. The plain string
    // stored above becomes its default entry, and Exiv2 puts the language in front of the text
    // when it reads it back.
    EXPECT_EQ(img->xmpData()["Xmp.dc.title"].toString(), "lang=\"x-default\" row 2, photo 7") << c.output;
    // IPTC as exiv2 reads it, and as exiftool does, a reader of its own.
    const Exiv2::IptcData& iptc = img->iptcData();
    const auto iptc_value = [&](const char* key) {
      const auto it = iptc.findKey(Exiv2::IptcKey(key));
      return it == iptc.end() ? std::string("(none)") : it->toString();
    };
    EXPECT_EQ(iptc_value("Iptc.Application2.Copyright"), "(c) 2026 Lentavo") << c.output;
    EXPECT_EQ(iptc_value("Iptc.Application2.Caption"), "The bridge from the north bank") << c.output;
    std::vector<std::string> keywords;
    for (const Exiv2::Iptcdatum& d : iptc)
      if (d.key() == "Iptc.Application2.Keywords") keywords.push_back(d.toString());
    // The vectors are compared in order, so a lost, doubled or swapped keyword fails, not just a
    // wrong one.
    EXPECT_EQ(keywords, (std::vector<std::string>{"panorama", "bridge"})) << c.output;
    const std::string listed = dir + "/exiftool.txt";
    // The three -s options make exiftool print bare values, one line for each tag, in the order
    // asked for, with the keywords of the list joined by a comma and a blank. exiftool has to be
    // on the path: without it the shell's status is not 0 and the test stops here.
    ASSERT_EQ(std::system(("exiftool -q -s -s -s -IPTC:CopyrightNotice -IPTC:Caption-Abstract -IPTC:Keywords " +
                           shell_quoted(out) + " > " + shell_quoted(listed))
                              .c_str()),
              0);
    EXPECT_EQ(slurp(listed), "(c) 2026 Lentavo\nThe bridge from the north bank\npanorama, bridge\n") << c.output;
    // Read again, the output stands upright as it is.
    VImage again = VImage::new_from_file(out.c_str()).autorot();
    // autorot turns the picture by its orientation tag. Had the tag stayed at 6 on pixels already
    // upright, they would be turned once more and the width would come out as the height, 40.
    EXPECT_EQ(again.width(), got.width) << c.output;
  }
}

// The sphere's window on the full panorama, as panorama viewers read it,
// and every mapped output named by its projection without the lens tags of
// a flat photo (the view angle from EXIF, here the 35 mm focal length).
TEST(ToolMetadata, ProjectionAndPanoramaTagsReadBack) {
  const std::string dir = scratch("panorama");
  write_jpeg(make_fixture(120, 80, 3, 5u), dir + "/cam.jpg");
  set_exif(dir + "/cam.jpg", {{"Exif.Photo.FocalLength", "18/1"},
                              {"Exif.Photo.FocalLengthIn35mmFilm", "27"},
                              {"Exif.Photo.FocalPlaneXResolution", "4000/1"},
                              {"Exif.Photo.FocalPlaneResolutionUnit", "4"}});
  // Exiv2 refuses a key whose prefix it does not know, so the prefix has to be registered before
  // the first Xmp.lentavo key is looked up below.
  Exiv2::XmpProperties::registerNs("http://gimp-lentavo.sourceforge.invalid/ns/1.0/", "lentavo");
  // The focal length in pixels, for 65 degrees across the 120 columns: half the width over the
  // tangent of half the angle, 60 / tan(32.5 degrees), about 94.2. It is also the sphere's radius,
  // from which the expected panorama sizes follow.
  const double f = 60.0 / std::tan(32.5 * kPi / 180.0);
  for (const char* out : {"sphere.png", "sphere.tif"}) {
    SCOPED_TRACE(out);
    const std::string path = dir + "/" + out;
    // The view angle on the command line takes precedence over the 27 mm in the photo's EXIF, as
    // the panorama sizes checked below are those of 65 degrees.
    const ToolRun r =
        run_tool({"--view-angle", "65", "--sphere", "--inclination", "20", "--roll", "2", "-o", path,
                  dir + "/cam.jpg"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Image got = read_raw(path);
    EXPECT_EQ(xmp_value(path, "Xmp.GPano.ProjectionType"), "equirectangular");
    // The full panorama is the whole sphere unrolled: its width is the circumference 2 pi f, about
    // 592 pixels, and its height is half of that, about 296. The cropped area's size, by contrast,
    // is that of the output picture itself.
    EXPECT_EQ(xmp_value(path, "Xmp.GPano.FullPanoWidthPixels"), std::to_string(std::lround(2.0 * kPi * f)));
    EXPECT_EQ(xmp_value(path, "Xmp.GPano.FullPanoHeightPixels"), std::to_string(std::lround(kPi * f)));
    EXPECT_EQ(xmp_value(path, "Xmp.GPano.CroppedAreaImageWidthPixels"), std::to_string(got.width));
    EXPECT_EQ(xmp_value(path, "Xmp.GPano.CroppedAreaImageHeightPixels"), std::to_string(got.height));
    // The window holds the optical axis, azimuth 0 (the panorama's middle
    // column) and elevation 20 degrees.
    const long left = std::stol(xmp_value(path, "Xmp.GPano.CroppedAreaLeftPixels"));
    const long top = std::stol(xmp_value(path, "Xmp.GPano.CroppedAreaTopPixels"));
    EXPECT_LT(left, std::lround(kPi * f));
    EXPECT_GT(left + got.width, std::lround(kPi * f));
    // Rows count down from the zenith, so an axis raised by 20 degrees lies 90 - 20 = 70 degrees
    // below the top: 1.222 rad times 94.2, about row 115.
    const double axis_row = (kPi / 2.0 - 20.0 * kPi / 180.0) * f;
    EXPECT_LT(top, axis_row);
    EXPECT_GT(top + got.height, axis_row);
    // The same settings as on the command line (65 degrees, inclination 20, roll 2, the whole 120
    // x 80 photo), planned within the test. The window's corner in the tags must be the plan's,
    // rounded to whole pixels.
    const std::optional<TransformPlan> plan = plan_transform(Transform::sphere, vals_of(65.0f, 20.0f, false),
                                                             Box{0, 0, 120, 80}, nullptr, Rendering::precise, 2.0);
    ASSERT_TRUE(plan);
    EXPECT_EQ(left, std::lround(std::get<SpherePlan>(plan->projection).left));
    EXPECT_EQ(top, std::lround(std::get<SpherePlan>(plan->projection).top));
    EXPECT_EQ(xmp_value(path, "Xmp.lentavo.Projection"), "sphere");
    EXPECT_EQ(xmp_value(path, "Xmp.lentavo.Roll"), "2");
  }
  const std::string cone = dir + "/cone.png";
  // Without --sphere, an inclination of 10 degrees gives the cone. The panorama tags describe an
  // equirectangular picture, so this output must not have them. The angle comes from the photo's
  // 35 mm focal length this time.
  ASSERT_EQ(run_tool({"--inclination", "10", "-o", cone, dir + "/cam.jpg"}, dir).status, 0);
  EXPECT_EQ(xmp_value(cone, "Xmp.lentavo.Projection"), "cone");
  EXPECT_EQ(xmp_value(cone, "Xmp.GPano.ProjectionType"), "(none)");
  Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(cone);
  img->readMetadata();
  // The input was given all four of these tags, so "(none)" shows that the tool removed them, not
  // that they were missing from the start.
  for (const char* key : {"Exif.Photo.FocalLength", "Exif.Photo.FocalLengthIn35mmFilm",
                          "Exif.Photo.FocalPlaneXResolution", "Exif.Photo.FocalPlaneResolutionUnit"})
    EXPECT_EQ(exif_value(img->exifData(), key), "(none)") << key;

  // The classic rendering does not turn; the sphere has no classic rendering.
  const ToolRun rolled = run_tool({"--view-angle", "65", "--classic", "--roll", "1", "-o", dir + "/c.png",
                                   dir + "/cam.jpg"}, dir);
  // Status 1 is a photo that could not be mapped with these settings. The --classic --sphere pair
  // below contradicts itself whatever the photo, and is refused as a usage error with status 2.
  EXPECT_EQ(rolled.status, 1);
  EXPECT_NE(rolled.err.find("The classic rendering does not turn the picture"), std::string::npos) << rolled.err;
  EXPECT_EQ(run_tool({"--view-angle", "65", "--classic", "--sphere", "-o", dir + "/c.png", dir + "/cam.jpg"}, dir)
                .status,
            2);
}

// One row of kBad. The test calls setup in a folder that already holds good1.jpg, good2.jpg and an
// empty out folder, appends the good photos to the arguments it returns, runs the tool and checks
// the outcome against the other fields.
struct BadCase {
  const char* name;
  // Makes the bad input (or condition) in dir and returns the arguments
  // that come before the good photos.
  std::vector<std::string> (*setup)(const std::string& dir);
  int status;
  const char* named;  // the file the message must name
  const char* says;   // and a phrase of its message
  // Whether out/good1.png and out/good2.png must exist after the run. False where nothing can be
  // written, or where the command line itself is refused.
  bool others_done;
};

std::vector<std::string> missing_file(const std::string& dir) {
  return {"--view-angle", "65", "-d", dir + "/out", dir + "/nothere.jpg"};
}
// Plain text under a photo's extension: the name alone looks right, so the refusal has to come
// from the content.
std::vector<std::string> not_an_image(const std::string& dir) {
  std::ofstream(dir + "/notes.jpg") << "shopping list: eggs, film\n";
  return {"--view-angle", "65", "-d", dir + "/out", dir + "/notes.jpg"};
}
// Keeps the first half of a real JPEG. Its headers stand at the front, so the file still looks
// like a photo, and the loss shows once the pixels are decoded.
std::vector<std::string> truncated_jpeg(const std::string& dir) {
  write_jpeg(make_fixture(200, 150, 3, 4u), dir + "/whole.jpg");
  const std::string bytes = slurp(dir + "/whole.jpg");
  std::ofstream(dir + "/cut.jpg", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  fs::remove(dir + "/whole.jpg");
  return {"--view-angle", "65", "-d", dir + "/out", dir + "/cut.jpg"};
}
// Root may write anywhere a folder exists: a folder under a plain file
// cannot be made or written by anyone.
std::vector<std::string> unwritable_folder(const std::string& dir) {
  std::ofstream(dir + "/plain") << "x";
  return {"--view-angle", "65", "-d", dir + "/plain/out"};
}
// The one case with -o. The test recognises it by that option and adds a single good photo, since
// -o with a plain name takes one input.
std::vector<std::string> jpeg_output(const std::string& dir) {
  return {"--view-angle", "65", "-o", dir + "/out/mapped.jpg"};
}
// The same inclination is fine for a wide photo and refused for a tall one,
// whose edge rows would spread beyond twice its width.
std::vector<std::string> refused_settings(const std::string& dir) {
  write_png(make_fixture(30, 90, 3, 8u), dir + "/tall.png");
  return {"--view-angle", "65", "--perspective", "--inclination", "40", "-d", dir + "/out", dir + "/tall.png"};
}
// The plain PNG has no EXIF and no view angle is given, so this photo has nothing to take its
// angle from. The good photos beside it carry focal lengths and are mapped.
std::vector<std::string> no_exif(const std::string& dir) {
  write_png(make_fixture(40, 30, 3, 8u), dir + "/plain.png");
  return {"-d", dir + "/out", dir + "/plain.png"};
}
// The input already lies in the output folder as a PNG, so the name made for its output,
// out/keep.png, is the input's own path.
std::vector<std::string> output_is_input(const std::string& dir) {
  write_png(make_fixture(40, 30, 3, 8u), dir + "/out/keep.png");
  return {"--view-angle", "65", "-d", dir + "/out", dir + "/out/keep.png"};
}
// good1.png here and the test's good1.jpg both lead to out/good1.png. One of them gets the name
// and the other fails, so the status is 1 although both expected outputs exist.
std::vector<std::string> same_output_twice(const std::string& dir) {
  write_png(make_fixture(40, 30, 3, 8u), dir + "/good1.png");
  return {"--view-angle", "65", "-d", dir + "/out", dir + "/good1.png"};
}

// Status 1 means that at least one photo failed while the run went on; status 2 means that the
// command line was refused before any photo was mapped. That is why the row with status 2 expects
// no output from the good photos.
const BadCase kBad[] = {
    {"missing file", missing_file, 1, "nothere.jpg", "No such file", true},
    {"not an image", not_an_image, 1, "notes.jpg", "not a photo", true},
    {"truncated JPEG", truncated_jpeg, 1, "cut.jpg", "end of", true},
    {"unwritable folder", unwritable_folder, 1, "good1.jpg", "cannot make the folder", false},
    {"JPEG output", jpeg_output, 2, "mapped.jpg", "no alpha", false},
    {"refused settings", refused_settings, 1, "tall.png", "the perspective correction can straighten", true},
    {"no EXIF, no --view-angle", no_exif, 1, "plain.png", "FocalLength", true},
    {"output would replace an input", output_is_input, 1, "keep.png", "never overwritten", true},
    {"two inputs, one output name", same_output_twice, 1, "good1.png", "already written", true},
};

// Every bad case runs among good photos (with EXIF, so that no case needs a
// view angle): the exit status, a message naming the file, no partial
// output, and the good photos mapped all the same.
TEST(ToolFailures, BadInputTable) {
  for (const BadCase& c : kBad) {
    const std::string dir = scratch("bad");
    fs::create_directories(dir + "/out");
    write_jpeg(make_fixture(60, 40, 3, 1u), dir + "/good1.jpg");
    write_jpeg(make_fixture(60, 40, 3, 2u), dir + "/good2.jpg");
    for (const char* g : {"good1.jpg", "good2.jpg"})
      set_exif(dir + "/" + g, {{"Exif.Photo.FocalLength", "415/100"}, {"Exif.Photo.FocalLengthIn35mmFilm", "29"}});
    const std::string keep_before = fs::exists(dir + "/out/keep.png") ? slurp(dir + "/out/keep.png") : "";
    std::vector<std::string> args = c.setup(dir);
    // With -o a second input would be a usage error of its own and hide the one under test, so
    // just good1.jpg is added. With -d, the -j option is placed between the two photos, so options
    // after an input are tried as well.
    const bool single = std::find(args.begin(), args.end(), "-o") != args.end();
    if (!single) args.insert(args.end(), {dir + "/good1.jpg", "-j", "3", dir + "/good2.jpg"});
    if (single) args.push_back(dir + "/good1.jpg");
    const ToolRun r = run_tool(args, dir);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    if (fs::is_directory(dir + "/out")) {
      EXPECT_TRUE(partial_files(dir + "/out").empty()) << c.name;
      EXPECT_FALSE(fs::exists(dir + "/out/mapped.jpg")) << c.name;
      // The output names the bad inputs would have had. keep is not among them: its setup puts
      // that file in the out folder itself.
      for (const char* stem : {"nothere", "notes", "cut", "tall", "plain", "mapped"})
        EXPECT_FALSE(fs::exists(dir + "/out/" + stem + ".png")) << c.name << ": " << stem;
      for (const char* g : {"good1.png", "good2.png"})
        EXPECT_EQ(fs::exists(dir + "/out/" + g), c.others_done) << c.name << ": " << g;
    }
    EXPECT_TRUE(partial_files(dir).empty()) << c.name;
    if (!keep_before.empty()) {
      EXPECT_TRUE(slurp(dir + "/out/keep.png") == keep_before) << c.name;
    }
  }
}

// Each row is one whole command line. Status 0 is for --help and --version, 2 for a refusal, and
// the phrase pins down which refusal it was, as many rows share the status. A misspelt option must
// also bring the nearest real name: --view-angel suggests --view-angle, and the bare beginning
// --skip suggests --skip-existing.
TEST(ToolFailures, UsageTable) {
  const std::string dir = scratch("usage");
  write_png(make_fixture(20, 10, 3, 1u), dir + "/a.png");
  const std::string a = dir + "/a.png", o = dir + "/o.png";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--help"}, 0, "Usage: lentavo"},
      {{"--version"}, 0, "lentavo 0."},
      {{}, 2, "no input photo"},
      {{a}, 2, "either -o OUTPUT or -d FOLDER"},
      {{"-o", o, "-d", dir, a}, 2, "either -o OUTPUT or -d FOLDER"},
      {{"-o", o, a, a}, 2, "-o takes one input"},
      {{"--view-angle", "wide", "-o", o, a}, 2, "not a number"},
      // Beyond single precision: quoted as passed, in the refusal's words.
      {{"--view-angle", "1e39", "-o", o, a}, 2, "less than 179.99 degrees (got 1e+39)"},
      {{"--inclination=-1e39", "-o", o, a}, 2, "less than 90 degrees (got -1e+39)"},
      {{"--view-angle", "+-65", "-o", o, a}, 2, "not a number: '+-65'"},
      {{"--view-angle", "60", "--focal-length", "24", "--chip-width", "36", "-o", o, a}, 2, "either --view-angle"},
      {{"--focal-length", "24", "-o", o, a}, 2, "go together"},
      {{"-j", "0", "-o", o, a}, 2, "not a whole number from 1"},
      {{"-j", "257", "-o", o, a}, 2, "not a whole number from 1"},
      {{"--format", "jpeg", "-d", dir, a}, 2, "no alpha"},
      {{"-o", dir + "/o.gif", a}, 2, "unknown output type"},
      {{"--frobnicate", "-o", o, a}, 2, "unknown option '--frobnicate'\nTry"},
      {{"--view-angel", "65", "-o", o, a}, 2, "unknown option '--view-angel'; did you mean '--view-angle'?"},
      {{"--inclniation", "5", "-o", o, a}, 2, "did you mean '--inclination'?"},
      {{"--skip", "-o", o, a}, 2, "did you mean '--skip-existing'?"},
      {{"--estimate", "--skip-existing", a}, 2, "takes no --skip-existing"},
      {{"-o", dir + "/no-template.png", a, a}, 2, "-o takes one input; use -d FOLDER, or a name with %s"},
      {{"-o", dir + "/%s.jpg", a}, 2, "JPEG cannot be written"},
      {{"--inclination", "foo", "-o", o, a}, 2, "neither a number nor 'auto'"},
      {{"--inclination", "-o", o, a}, 2, "neither a number nor 'auto'"},
      {{"--estimate", "-o", o, a}, 2, "it takes no -o or -d"},
      {{"--estimate", "-d", dir, a}, 2, "it takes no -o or -d"},
      {{"--estimate", "--inclination", "auto", a}, 2, "takes no --inclination"},
      {{"--estimate", "--perspective", "--view-angle", "65", a}, 2, "takes no --inclination or --perspective"},
      {{"--estimate"}, 2, "no input photo"},
      {{"--estimate", "--roll", "auto", a}, 2, "takes no --roll or --sphere"},
      {{"--sphere", "--perspective", "-o", o, a}, 2, "only one of --cylinder, --sphere and --perspective"},
      {{"--cylinder", "--sphere", "-o", o, a}, 2, "only one of --cylinder, --sphere and --perspective"},
      {{"--estimate", "--cylinder", a}, 2, "takes no --cylinder"},
      {{"--join", o, "--cylinder", a, a}, 2, "it takes no --perspective or --cylinder"},
      {{"--cylindre", "-o", o, a}, 2, "did you mean '--cylinder'?"},
      {{"--roll", "level", "-o", o, a}, 2, "--roll: neither a number nor 'auto'"},
      {{"--estimate", "--focal-length", "24", a}, 2, "go together"},
      {{"--crop-factor", "0", "-o", o, a}, 2, "--crop-factor: not above 0"},
      {{"--crop-factor", "-1.5", "-o", o, a}, 2, "--crop-factor: not above 0"},
      {{"--crop-factor", "big", "-o", o, a}, 2, "--crop-factor: not a number"},
      {{"--crop-factor", "2", "--view-angle", "60", "-o", o, a}, 2, "--crop-factor is for the view angle from EXIF"},
      {{"--estimate", "--crop-factor", "2", "--focal-length", "24", "--chip-width", "36", a}, 2,
       "--crop-factor is for the view angle from EXIF"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run_tool(c.args, dir);
    std::string line;
    for (const std::string& s : c.args) line += s + " ";
    EXPECT_EQ(r.status, c.status) << line;
    // Both streams are searched as one, so a row need not say whether its text goes to standard
    // output or to standard error.
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << line << ": " << r.out << r.err;
    // No row may leave an output behind. The name is shared by the rows, so a file written by one
    // of them would fail the rows after it too.
    EXPECT_FALSE(fs::exists(o)) << line;
  }
}

// Photos done, the current one, and plain lines when not on a terminal.
TEST(ToolProgress, BarOnATerminalPlainLinesElsewhere) {
  const std::string dir = scratch("progress");
  write_png(make_fixture(30, 20, 3, 1u), dir + "/p1.png");
  write_png(make_fixture(30, 20, 3, 2u), dir + "/p2.png");
  // The same arguments are run twice, and without --overwrite the second run would be refused over
  // the first one's outputs. One job at a time keeps the photos in order, so the counts and names
  // expected below are fixed.
  const std::vector<std::string> args = {"--overwrite", "--view-angle", "60", "-j", "1", "-d", dir + "/out",
                                         dir + "/p1.png", dir + "/p2.png"};
  const ToolRun plain = run_tool(args, dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("[1/2] " + dir + "/p1.png -> " + dir + "/out/p1.png"), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("[2/2] " + dir + "/p2.png"), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("2 of 2 photos mapped"), std::string::npos) << plain.err;

  // script(1) gives the tool a terminal and records what it drew.
  std::string cmd = shell_quoted(LENTAVO_CLI_PATH);
  for (const std::string& s : args) cmd.append(" ").append(s);
  const std::string typescript = dir + "/typescript";
  // With -e, script returns the status of the command it ran, so the check on the next line covers
  // the tool's own success and not just that of script.
  const std::string run = "script -qec " + shell_quoted(cmd) + " " + shell_quoted(typescript) + " >/dev/null 2>&1 </dev/null";
  ASSERT_EQ(std::system(run.c_str()), 0);
  const std::string tty = slurp(typescript);
  // The carriage return goes back to the start of the line and ESC [K clears it, so each state is
  // drawn over the last. The bar has 30 cells for the photos done: 0 of 2 gives 30 dots, and 1 of
  // 2 gives 15 marks and 15 dots. The name is that of the photo being worked on.
  EXPECT_NE(tty.find("\r\033[K[" + std::string(30, '.') + "] 0/2 p1.png"), std::string::npos) << tty;
  EXPECT_NE(tty.find("\r\033[K[" + std::string(15, '#') + std::string(15, '.') + "] 1/2 p2.png"),
            std::string::npos)
      << tty;
  EXPECT_NE(tty.find("2 of 2 photos mapped"), std::string::npos) << tty;
  EXPECT_EQ(tty.find("[1/2]"), std::string::npos) << tty;
}

// Stopped in the middle of a folder, the tool leaves the photos it finished
// and no partly written file.
TEST(ToolFailures, InterruptedRunLeavesNoPartialFile) {
  const std::string dir = scratch("interrupt");
  std::vector<std::string> args = {"--view-angle", "65", "-j", "2", "-d", dir + "/out"};
  fs::create_directories(dir + "/out");
  // Large enough that encoding takes a while, so the signal can arrive while outputs are still
  // being written. The twelve inputs are copies of this one file.
  write_png(make_fixture(2400, 1600, 3, 1u), dir + "/big.png");
  for (int i = 0; i < 12; ++i) {
    args.push_back(dir + "/big" + std::to_string(i) + ".png");
    fs::copy_file(dir + "/big.png", args.back());
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // argv holds pointers into the strings of args, which stay alive in the child until execv
    // replaces it. execv needs the null pointer at the end to find where the list stops.
    std::vector<char*> argv = {const_cast<char*>(LENTAVO_CLI_PATH)};
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stderr);
    execv(LENTAVO_CLI_PATH, argv.data());
    // Reached if execv fails. _exit ends the child at once, so it does not go on as a second copy
    // of the test program or flush output buffers inherited from the parent.
    _exit(127);
  }
  // Stopped once the first output is complete, while others are written.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // True once the folder holds an output under its final name. The extension is not enough,
  // because a temporary such as .out.png.partial-AbC123.png ends in .png too; its leading dot
  // tells it apart. With the error code, a folder that cannot be opened counts as empty instead of
  // throwing.
  auto finished_one = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir + "/out", ec))
      if (e.path().extension() == ".png" && e.path().filename().string()[0] != '.') return true;
    return false;
  };
  // Looks every 20 ms, for two minutes at most. After that the signal is sent all the same, so the
  // test does not wait for ever on a run that produces nothing.
  while (!finished_one() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // The run has to die by the signal, not return a status of its own. A run that had already
  // finished would have exited normally, and the checks below would then say nothing about an
  // interruption.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was stopped; make the photos larger";
  EXPECT_TRUE(partial_files(dir + "/out").empty());
  int complete = 0;
  for (const auto& e : fs::directory_iterator(dir + "/out")) {
    // Opening reads little more than the header; avg() is what pulls every pixel through the
    // decoder. With fail_on set to truncated, a file cut short throws there, where the default
    // setting would let missing data pass.
    VImage v = VImage::new_from_file(e.path().c_str(), VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    EXPECT_NO_THROW(v.avg()) << e.path();
    ++complete;
  }
  // Fewer outputs than the twelve inputs shows that the run was really stopped in the middle.
  EXPECT_LT(complete, 12);
}

}  // namespace
}  // namespace lentavo::clitest
