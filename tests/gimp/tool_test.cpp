// The command-line tool against the plug-in in the same GIMP session: the
// same photo, as a PNG for the tool and as a layer for the plug-in, gives
// the same pixels.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "probe_support.hpp"

using lentavo::TransformVals;

namespace {

// Makes one shell word of a string for the std::system commands below: inside single quotes the
// shell leaves spaces, dollar signs and backslashes alone. A quote in the text closes the quoting,
// adds an escaped quote and opens it again, so a'b becomes 'a'\''b'. An empty string becomes '',
// still one argument.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Writes the layer as the PNG that the tool will read. The save options go by position: 0 for
// interlacing, 6 for compression, six zeros for the chunks and a last 1 for the colour of
// transparent pixels, so dropping or moving one changes the meaning of those after it.
bool save_png(const probe::Fixture& fx, const std::string& path) {
  gint nret = 0;
  // No interlacing, all chunks off, and the colour of transparent pixels kept.
  GimpParam* ret = gimp_run_procedure("file-png-save2", &nret, GIMP_PDB_INT32, GIMP_RUN_NONINTERACTIVE,
                                      GIMP_PDB_IMAGE, fx.image, GIMP_PDB_DRAWABLE, fx.layer, GIMP_PDB_STRING,
                                      path.c_str(), GIMP_PDB_STRING, path.c_str(), GIMP_PDB_INT32, 0,
                                      GIMP_PDB_INT32, 6, GIMP_PDB_INT32, 0, GIMP_PDB_INT32, 0, GIMP_PDB_INT32, 0,
                                      GIMP_PDB_INT32, 0, GIMP_PDB_INT32, 0, GIMP_PDB_INT32, 0, GIMP_PDB_INT32, 1,
                                      GIMP_PDB_END);
  // The first returned value is the status; nret is tested first so that an empty result is not
  // read. The answer is taken before the values are freed.
  const bool ok = nret > 0 && ret[0].data.d_status == GIMP_PDB_SUCCESS;
  gimp_destroy_params(ret, nret);
  return ok;
}

// Each round makes a fresh layer, saves it, transforms it with the plug-in, runs the tool on the
// saved file, and compares the tool's output, loaded back into GIMP, with the layer. Both sides
// are thus read through the same probe::read_pixels.
TEST(Tool, SamePixelsAsThePlugInForEachTransformAndLayout) {
  const char* tool = std::getenv("LENTAVO_CLI");
  // An unset and an empty variable both count as no tool, and skip the test instead of failing it.
  if (tool == nullptr || *tool == '\0') GTEST_SKIP() << "the command-line tool is not built";
  const std::string work = std::getenv("LENTAVO_TEST_WORKDIR");
  struct Setting {
    const char* name;
    float incl;
    int perspective;
  } settings[] = {{"cylinder", 0.0f, 0}, {"cone", 15.0f, 0}, {"cone down", -20.0f, 0}, {"perspective", 10.0f, 1}};
  for (const probe::LayerType& t : probe::kLayerTypes) {
    if (t.base == GIMP_INDEXED) continue;  // a photo file is never indexed after decoding
    // The tool's --classic is gimp-lentavo; its default, gimp-lentavo-precise.
    for (const bool precise : {false, true})
    for (const Setting& s : settings) {
      SCOPED_TRACE(std::string(t.name) + " " + s.name + (precise ? " precise" : " classic"));
      probe::Fixture fx = probe::make_fixture(t, 150, 100, 31);
      const std::string in = work + "/tool-in.png", out = work + "/tool-out.png";
      // This must come before the plug-in call, which changes the layer in place; saved later, the
      // tool would transform a picture already transformed.
      ASSERT_TRUE(save_png(fx, in));
      // These values and the tool's options below describe the same transform and must change
      // together: the view angle is written as 65 in both places. What is not set here stays at
      // the defaults.
      TransformVals v = lentavo::kDefaultVals;
      v.viewangle = 65.0f;
      v.inclination = s.incl;
      v.perspective = s.perspective;
      // Both procedures take the same arguments here, so the name alone picks the rendering.
      const probe::CallResult call =
          probe::call(precise ? lentavo::kPreciseProcedureName : lentavo::kProcedureName, 10,
                      GIMP_RUN_NONINTERACTIVE, fx, v);
      ASSERT_EQ(call.status, GIMP_PDB_SUCCESS) << call.message;
      const lentavo::Image plugin = probe::read_pixels(fx.layer);

      // std::to_string writes six decimals, so -20 reaches the tool as -20.000000. The output name
      // is the same in each round, hence --overwrite.
      std::string cmd = quoted(tool) + (precise ? "" : " --classic") + " --overwrite --view-angle 65" +
                        " --inclination " + std::to_string(s.incl) +
                        (s.perspective ? " --perspective" : "") + " -o " + quoted(out) + " " + quoted(in) +
                        " >/dev/null 2>&1";
      // A failed run has to end the test here: tool-out.png may still hold the picture of an
      // earlier round, which would then be compared.
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      const gint32 loaded = gimp_file_load(GIMP_RUN_NONINTERACTIVE, out.c_str(), out.c_str());
      ASSERT_GE(loaded, 0);
      const lentavo::Image got = probe::read_pixels(gimp_image_get_active_layer(loaded));
      EXPECT_EQ(got.width, plugin.width);
      EXPECT_EQ(got.height, plugin.height);
      // Equal bytes per pixel, with equal width and height, make the byte comparison one of pixel
      // against pixel.
      EXPECT_EQ(got.bpp, plugin.bpp);
      EXPECT_TRUE(got.data == plugin.data);
      gimp_image_delete(loaded);
      gimp_image_delete(fx.image);
    }
  }
}

// A photo whose EXIF names a lens lensfun knows: the tool reads the tags
// from the file, the plug-in from the image's metadata, and both correct
// the lens alike, or both keep it.
TEST(Tool, SameLensCorrectionAsThePlugIn) {
  const char* tool = std::getenv("LENTAVO_CLI");
  if (tool == nullptr || *tool == '\0') GTEST_SKIP() << "the command-line tool is not built";
  const std::string work = std::getenv("LENTAVO_TEST_WORKDIR");
  // Holds the tool's output of the uncorrected round for the corrected one, so false has to come
  // first in the loop.
  std::vector<guint8> kept;
  for (const bool correct : {false, true}) {
    SCOPED_TRACE(correct ? "corrected" : "kept");
    probe::Fixture fx = probe::make_fixture(probe::kLayerTypes[0], 300, 200, 33);
    const std::string in = work + "/tool-lens.png", out = work + "/tool-lens-out.png";
    ASSERT_TRUE(save_png(fx, in));
    // The file and the image get the same four tags by separate ways: exiv2 edits the saved PNG in
    // place, set_camera_tags the image in GIMP. Change a value in one and change it in the other,
    // or the two sides may look up different lenses. The focal length 18/1 is the EXIF fraction
    // for 18 mm.
    const std::string tag = "exiv2 -M'set Exif.Image.Make Ascii Canon' -M'set Exif.Image.Model Ascii Canon EOS "
                            "400D DIGITAL' -M'set Exif.Photo.LensModel Ascii EF-S18-55mm f/3.5-5.6' "
                            "-M'set Exif.Photo.FocalLength Rational 18/1' " +
                            quoted(in);
    ASSERT_EQ(std::system(tag.c_str()), 0) << tag;
    probe::set_camera_tags(fx.image, "Canon", "Canon EOS 400D DIGITAL", "EF-S18-55mm f/3.5-5.6", "18/1");
    // The last argument switches the lens correction on or off. On the tool's side it is on unless
    // --no-lens-correction is given, so that flag is added in the uncorrected round.
    const probe::CallResult call =
        probe::call_project(fx, "cone", 65.0, 10.0, 0.0, 8, "gimp_lentavo_project_lens", correct ? 1 : 0);
    ASSERT_EQ(call.status, GIMP_PDB_SUCCESS) << call.message;
    const lentavo::Image plugin = probe::read_pixels(fx.layer);
    const std::string cmd = quoted(tool) + " --overwrite --view-angle 65 --inclination 10" +
                            (correct ? "" : " --no-lens-correction") + " -o " + quoted(out) + " " + quoted(in) +
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const gint32 loaded = gimp_file_load(GIMP_RUN_NONINTERACTIVE, out.c_str(), out.c_str());
    ASSERT_GE(loaded, 0);
    const lentavo::Image got = probe::read_pixels(gimp_image_get_active_layer(loaded));
    EXPECT_EQ(got.width, plugin.width);
    EXPECT_EQ(got.height, plugin.height);
    EXPECT_TRUE(got.data == plugin.data);
    // Without this check the test would also pass if neither side corrected anything, since their
    // pixels would still agree.
    if (correct) {
      EXPECT_TRUE(got.data != kept) << "the lens changed nothing";
    }
    // Stored only after the comparison above; earlier, the output would be compared with itself.
    kept = got.data;
    gimp_image_delete(loaded);
    gimp_image_delete(fx.image);
  }
}

// A layer's pixels in its own format, through GEGL: 16-bit samples as they
// are, where pixel regions would give 8 bits.
std::vector<guint8> read_native(gint32 drawable, int* bpp) {
  // The buffer is a reference owned by the caller and is released below, once the pixels have been
  // copied out.
  GeglBuffer* buf = gimp_drawable_get_buffer(drawable);
  const Babl* fmt = gimp_drawable_get_format(drawable);
  *bpp = babl_format_get_bytes_per_pixel(fmt);
  const int w = gimp_drawable_width(drawable), h = gimp_drawable_height(drawable);
  // The cast makes the whole product a std::size_t. Rows are packed without padding, which is what
  // GEGL_AUTO_ROWSTRIDE gives: 120 by 80 pixels of 16-bit RGBA take 9600 * 8 = 76800 bytes.
  std::vector<guint8> data(static_cast<std::size_t>(w) * h * *bpp);
  gegl_buffer_get(buf, GEGL_RECTANGLE(0, 0, w, h), 1.0, fmt, data.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref(buf);
  return data;
}

// The same comparison at 16 bits per sample, in the classic rendering. The layer is filled and
// read back through GEGL buffers, so that the low byte of each sample is compared too.
TEST(Tool, SamePixelsAsThePlugInAt16Bits) {
  const char* tool = std::getenv("LENTAVO_CLI");
  if (tool == nullptr || *tool == '\0') GTEST_SKIP() << "the command-line tool is not built";
  // GEGL has to be initialised before the buffer calls in this test and in read_native.
  gegl_init(nullptr, nullptr);
  const std::string work = std::getenv("LENTAVO_TEST_WORKDIR");
  struct Type {
    const char* name;
    GimpImageBaseType base;
    GimpImageType type;
    int channels;
  } types[] = {{"RGB", GIMP_RGB, GIMP_RGB_IMAGE, 3},
               {"RGBA", GIMP_RGB, GIMP_RGBA_IMAGE, 4},
               {"GRAY", GIMP_GRAY, GIMP_GRAY_IMAGE, 1}};
  for (const Type& t : types) {
    for (float incl : {0.0f, 12.0f}) {
      SCOPED_TRACE(std::string(t.name) + " at " + std::to_string(incl));
      const int w = 120, h = 80;
      probe::Fixture fx;
      fx.image = gimp_image_new_with_precision(w, h, t.base, GIMP_PRECISION_U16_GAMMA);
      fx.layer = gimp_layer_new(fx.image, "fixture", w, h, t.type, 100.0, GIMP_NORMAL_MODE);
      gimp_image_insert_layer(fx.image, fx.layer, 0, 0);
      std::vector<guint16> samples(static_cast<std::size_t>(w) * h * t.channels);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        // Samples are interleaved, so i / channels is the pixel and i % channels the channel. In
        // RGB at width 120, sample 364 belongs to pixel 121: x = 1, y = 1, k = 1.
        const int x = static_cast<int>(i / t.channels % w), y = static_cast<int>(i / t.channels / w);
        const int k = static_cast<int>(i % t.channels);
        // Two independent bytes form the high and low half: 0x12 and 0x34 give 0x1234. A path that
        // went through 8 bits would lose the low half and show up as a difference.
        samples[i] = static_cast<guint16>(lentavo::fixture_byte(41, x, y, k) << 8 | lentavo::fixture_byte(42, x, y, k));
      }
      GeglBuffer* buf = gimp_drawable_get_buffer(fx.layer);
      // The samples are handed over in the layer's own format, so that format must be exactly two
      // bytes per channel; with wider pixels, GEGL would read beyond the end of the array.
      ASSERT_EQ(babl_format_get_bytes_per_pixel(gimp_drawable_get_format(fx.layer)), 2 * t.channels);
      gegl_buffer_set(buf, GEGL_RECTANGLE(0, 0, w, h), 0, gimp_drawable_get_format(fx.layer), samples.data(),
                      GEGL_AUTO_ROWSTRIDE);
      // Releasing the buffer writes the samples back to GIMP's layer, which has to happen before
      // the update and the save.
      g_object_unref(buf);
      gimp_drawable_update(fx.layer, 0, 0, w, h);

      const std::string in = work + "/tool-in16.png", out = work + "/tool-out16.png";
      ASSERT_TRUE(save_png(fx, in));
      TransformVals v = lentavo::kDefaultVals;
      v.viewangle = 65.0f;
      v.inclination = incl;
      const probe::CallResult call = probe::call_lentavo(GIMP_RUN_NONINTERACTIVE, fx, v);
      ASSERT_EQ(call.status, GIMP_PDB_SUCCESS) << call.message;
      int plugin_bpp = 0;
      const std::vector<guint8> plugin = read_native(fx.layer, &plugin_bpp);

      const std::string cmd = quoted(tool) + " --classic --overwrite --view-angle 65 --inclination " +
                              std::to_string(incl) + " -o " + quoted(out) + " " + quoted(in) + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      const gint32 loaded = gimp_file_load(GIMP_RUN_NONINTERACTIVE, out.c_str(), out.c_str());
      ASSERT_GE(loaded, 0);
      // The output must still be a 16-bit image, or its native bytes could not be compared with
      // the layer's.
      EXPECT_EQ(gimp_image_get_precision(loaded), GIMP_PRECISION_U16_GAMMA);
      const gint32 got_layer = gimp_image_get_active_layer(loaded);
      int got_bpp = 0;
      const std::vector<guint8> got = read_native(got_layer, &got_bpp);
      EXPECT_EQ(gimp_drawable_width(got_layer), gimp_drawable_width(fx.layer));
      EXPECT_EQ(gimp_drawable_height(got_layer), gimp_drawable_height(fx.layer));
      EXPECT_EQ(got_bpp, plugin_bpp);
      // RGB and RGBA both end at 2 * 4 = 8 bytes a pixel, GRAY at 2 * 2 = 4.
      EXPECT_EQ(plugin_bpp, 2 * (t.channels >= 3 ? 4 : 2));  // with alpha
      EXPECT_TRUE(got == plugin);
      gimp_image_delete(loaded);
      gimp_image_delete(fx.image);
    }
  }
}

// The procedure's estimate of a file opened in GIMP, and the tool's line
// for the same file.
struct TwoEstimates {
  // The procedure's values; they stay false and zero if the file does not load or the call returns
  // another number of values.
  bool found = false;
  double incl = 0.0, unc = 0.0, roll = 0.0;
  int lines = 0;
  std::string line;  // the tool's
};

TwoEstimates both_estimates(const char* tool, const std::string& work, const std::string& file) {
  TwoEstimates t;
  const gint32 image = gimp_file_load(GIMP_RUN_NONINTERACTIVE, file.c_str(), file.c_str());
  // A fatal assertion can only return from a void function, so a failed load is recorded here and
  // the empty result returned by hand.
  EXPECT_GE(image, 0) << file;
  if (image < 0) return t;
  gint nret = 0;
  // The view angle of 60 must match the one in the tool's command below.
  GimpParam* ret = gimp_run_procedure("gimp_lentavo_estimate_inclination", &nret, GIMP_PDB_INT32,
                                      GIMP_RUN_NONINTERACTIVE, GIMP_PDB_IMAGE, image, GIMP_PDB_DRAWABLE,
                                      gimp_image_get_active_layer(image), GIMP_PDB_FLOAT, 60.0, GIMP_PDB_END);
  EXPECT_EQ(nret, 7);
  // Seven values are the status and six results, of which the first five are kept.
  if (nret == 7) {
    t.found = ret[1].data.d_int32 == TRUE;
    t.incl = ret[2].data.d_float;
    t.unc = ret[3].data.d_float;
    t.roll = ret[4].data.d_float;
    t.lines = ret[5].data.d_int32;
  }
  gimp_destroy_params(ret, nret);
  gimp_image_delete(image);
  const std::string out = work + "/estimate.txt";
  // Errors go into the same file as the estimate, so they appear in the caller's failure messages.
  // The exit status is ignored; the caller judges the text.
  const std::string cmd = quoted(tool) + " --estimate --view-angle 60 " + quoted(file) + " >" + quoted(out) + " 2>&1";
  (void)std::system(cmd.c_str());
  gchar* text = nullptr;
  // If the file cannot be read, text stays null, which g_free accepts, and the line stays empty.
  if (g_file_get_contents(out.c_str(), &text, nullptr, nullptr)) t.line = text;
  g_free(text);
  return t;
}

// Real photographs, read at test time where their Debian packages put them
// (opencv-doc's samples, the MATE backgrounds), as the tool decodes them
// and saved losslessly: opened in GIMP and measured by the procedure, and
// measured by the tool, the same pixels give the same estimate to the
// tool's last printed digit, or neither has one.  Straight from the JPEG
// the two decoders differ (GIMP's loader and libvips by up to three levels
// here): that difference is printed, not held to.
TEST(Tool, SameEstimateAsTheProcedureOnRealPhotos) {
  const char* tool = std::getenv("LENTAVO_CLI");
  if (tool == nullptr || *tool == '\0') GTEST_SKIP() << "the command-line tool is not built";
  const std::string work = std::getenv("LENTAVO_TEST_WORKDIR");
  const char* const photos[] = {"/usr/share/doc/opencv-doc/examples/data/building.jpg",
                                "/usr/share/doc/opencv-doc/examples/data/home.jpg",
                                "/usr/share/doc/opencv-doc/examples/data/left01.jpg",
                                "/usr/share/doc/opencv-doc/examples/data/aero1.jpg",
                                "/usr/share/backgrounds/mate/nature/Blinds.jpg"};
  int measured = 0;
  for (const char* photo : photos) {
    if (!g_file_test(photo, G_FILE_TEST_EXISTS)) continue;
    SCOPED_TRACE(photo);
    ++measured;
    const std::string png = work + "/real.png";
    const std::string convert = "vips copy " + quoted(photo) + " " + quoted(png) + " >/dev/null 2>&1";
    // Fatal because real.png is reused: after a failed conversion it could still hold the previous
    // photo.
    ASSERT_EQ(std::system(convert.c_str()), 0) << convert;
    const TwoEstimates t = both_estimates(tool, work, png);
    const TwoEstimates jpeg = both_estimates(tool, work, photo);
    std::printf("%s: procedure %s %.4f +- %.4f roll %.4f lines %d; tool %s", photo, t.found ? "found" : "none",
                t.incl, t.unc, t.roll, t.lines, t.line.c_str());
    std::printf("  from the JPEG: procedure %s %.4f +- %.4f lines %d; tool %s", jpeg.found ? "found" : "none",
                jpeg.incl, jpeg.unc, jpeg.lines, jpeg.line.c_str());
    const std::size_t at = t.line.find("inclination=");
    // The tool's line must contain an inclination exactly when the procedure found one.
    ASSERT_EQ(at != std::string::npos, t.found) << t.line;
    if (!t.found) continue;
    double incl = 0.0, unc = 0.0, roll = 0.0;
    int lines = 0;
    // Parsing starts at the match, so text before it does no harm; all four numbers must be read.
    ASSERT_EQ(std::sscanf(t.line.c_str() + at, "inclination=%lf uncertainty=%lf roll=%lf lines=%d", &incl, &unc,
                          &roll, &lines),
              4)
        << t.line;
    // Half a unit of the third decimal, plus a little for binary rounding: 12.34567 against a
    // printed 12.346 differs by 0.00033 and passes.
    EXPECT_NEAR(t.incl, incl, 0.0005 + 1e-9);
    EXPECT_NEAR(t.unc, unc, 0.0005 + 1e-9);
    EXPECT_NEAR(t.roll, roll, 0.0005 + 1e-9);
    EXPECT_EQ(t.lines, lines);
  }
  if (measured == 0) GTEST_SKIP() << "opencv-doc and mate-backgrounds are not installed";
}

}  // namespace
