// The command-line tool against the plug-in in the same GIMP session: the
// same photo, as a PNG for the tool and as a layer for the plug-in, gives
// the same pixels.
#include <cstdlib>
#include <string>

#include "probe_support.hpp"

using lentavo::TransformVals;

namespace {

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool save_png(const probe::Fixture& fx, const std::string& path) {
  gint nret = 0;
  // No interlacing, all chunks off, and the colour of transparent pixels kept.
  GimpParam* ret = gimp_run_procedure("file-png-save2", &nret, GIMP_PDB_INT32, GIMP_RUN_NONINTERACTIVE,
                                      GIMP_PDB_IMAGE, fx.image, GIMP_PDB_DRAWABLE, fx.layer, GIMP_PDB_STRING,
                                      path.c_str(), GIMP_PDB_STRING, path.c_str(), GIMP_PDB_INT32, 0,
                                      GIMP_PDB_INT32, 6, GIMP_PDB_INT32, 0, GIMP_PDB_INT32, 0, GIMP_PDB_INT32, 0,
                                      GIMP_PDB_INT32, 0, GIMP_PDB_INT32, 0, GIMP_PDB_INT32, 0, GIMP_PDB_INT32, 1,
                                      GIMP_PDB_END);
  const bool ok = nret > 0 && ret[0].data.d_status == GIMP_PDB_SUCCESS;
  gimp_destroy_params(ret, nret);
  return ok;
}

TEST(Tool, SamePixelsAsThePlugInForEachTransformAndLayout) {
  const char* tool = std::getenv("LENTAVO_CLI");
  if (tool == nullptr || *tool == '\0') GTEST_SKIP() << "the command-line tool is not built";
  const std::string work = std::getenv("LENTAVO_TEST_WORKDIR");
  struct Setting {
    const char* name;
    float incl;
    int perspective;
  } settings[] = {{"cylinder", 0.0f, 0}, {"cone", 15.0f, 0}, {"cone down", -20.0f, 0}, {"perspective", 10.0f, 1}};
  for (const probe::LayerType& t : probe::kLayerTypes) {
    if (t.base == GIMP_INDEXED) continue;  // a photo file is never indexed after decoding
    for (const Setting& s : settings) {
      SCOPED_TRACE(std::string(t.name) + " " + s.name);
      probe::Fixture fx = probe::make_fixture(t, 150, 100, 31);
      const std::string in = work + "/tool-in.png", out = work + "/tool-out.png";
      ASSERT_TRUE(save_png(fx, in));
      TransformVals v = lentavo::kDefaultVals;
      v.viewangle = 65.0f;
      v.inclination = s.incl;
      v.perspective = s.perspective;
      const probe::CallResult call = probe::call_lentavo(GIMP_RUN_NONINTERACTIVE, fx, v);
      ASSERT_EQ(call.status, GIMP_PDB_SUCCESS) << call.message;
      const lentavo::Image plugin = probe::read_pixels(fx.layer);

      std::string cmd = quoted(tool) + " --view-angle 65 --inclination " + std::to_string(s.incl) +
                        (s.perspective ? " --perspective" : "") + " -o " + quoted(out) + " " + quoted(in) +
                        " >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      const gint32 loaded = gimp_file_load(GIMP_RUN_NONINTERACTIVE, out.c_str(), out.c_str());
      ASSERT_GE(loaded, 0);
      const lentavo::Image got = probe::read_pixels(gimp_image_get_active_layer(loaded));
      EXPECT_EQ(got.width, plugin.width);
      EXPECT_EQ(got.height, plugin.height);
      EXPECT_EQ(got.bpp, plugin.bpp);
      EXPECT_TRUE(got.data == plugin.data);
      gimp_image_delete(loaded);
      gimp_image_delete(fx.image);
    }
  }
}

}  // namespace
