// Fixtures for the command-line tool's tests: photos written with libvips,
// tags with exiv2, and the tool run as a separate process.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <vips/vips8>

#include "lentavo/image.hpp"

namespace lentavo::clitest {

namespace fs = std::filesystem;
using vips::VImage;

inline void init_vips() {
  static const bool ok = [] {
    if (VIPS_INIT("lentavo-cli-tests")) return false;
    vips_cache_set_max(0);  // a file read again after the tool rewrote it must be read anew
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    return true;
  }();
  if (!ok) std::abort();
}

// A fresh folder per test and process: two runs of the suite at once (two
// builds on one machine) would otherwise write each other's photos.
inline std::string scratch(const std::string& name) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("lentavo_cli_" + name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

inline VImage to_vips(const Image& img) {
  init_vips();
  VImage v = VImage::new_from_memory(const_cast<std::uint8_t*>(img.data.data()), img.data.size(), img.width,
                                     img.height, img.bpp, VIPS_FORMAT_UCHAR);
  const VipsInterpretation i = img.bpp >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  return v.copy(VImage::option()->set("interpretation", i));  // still refers to img's bytes
}

inline void write_png(const Image& img, const std::string& path) { to_vips(img).pngsave(path.c_str()); }

inline void write_jpeg(const Image& img, const std::string& path) {
  to_vips(img).jpegsave(path.c_str(), VImage::option()->set("Q", 95));
}

// The file's pixels as stored, without turning them upright.
inline Image read_raw(const std::string& path) {
  init_vips();
  VImage v = VImage::new_from_file(path.c_str());
  Image img;
  img.width = v.width();
  img.height = v.height();
  img.layout = PixelLayout{v.bands(), v.bands() == 2 || v.bands() == 4, false,
                           v.format() == VIPS_FORMAT_USHORT ? SampleType::u16 : SampleType::u8};
  img.bpp = pixel_bytes(img.layout);
  std::size_t n = 0;
  void* p = v.write_to_memory(&n);
  img.data.assign(static_cast<std::uint8_t*>(p), static_cast<std::uint8_t*>(p) + n);
  g_free(p);
  return img;
}

inline VipsBandFormat stored_format(const std::string& path) {
  init_vips();
  return VImage::new_from_file(path.c_str()).format();
}

// Sets EXIF tags (key, value as exiv2 reads it from text) on a written file.
inline void set_exif(const std::string& path, const std::vector<std::pair<std::string, std::string>>& tags) {
  Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(path);
  img->readMetadata();
  for (const auto& [key, value] : tags) img->exifData()[key].setValue(value);
  img->writeMetadata();
}

struct ToolRun {
  int status = -1;  // exit status
  std::string out, err;
};

// An XMP tag of a written file as text, "(none)" when it has none.
inline std::string xmp_value(const std::string& path, const char* key) {
  Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(path);
  img->readMetadata();
  const Exiv2::XmpData& xmp = img->xmpData();
  const auto it = xmp.findKey(Exiv2::XmpKey(key));
  return it == xmp.end() ? std::string("(none)") : it->toString();
}

inline std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the tool with standard output and error to files, not a terminal.
inline ToolRun run_tool(const std::vector<std::string>& args, const std::string& dir) {
  std::string cmd = shell_quoted(LENTAVO_CLI_PATH);
  for (const std::string& a : args) cmd.append(" ").append(shell_quoted(a));
  const std::string out = dir + "/.stdout", err = dir + "/.stderr";
  cmd.append(" >").append(shell_quoted(out)).append(" 2>").append(shell_quoted(err)).append(" </dev/null");
  const int rc = std::system(cmd.c_str());
  ToolRun r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// Files in a folder whose name marks them as a partly written output.
inline std::vector<std::string> partial_files(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".partial-") != std::string::npos) found.push_back(e.path().string());
  return found;
}

inline TransformVals vals_of(float va, float incl, bool perspective) {
  TransformVals v = kDefaultVals;
  v.viewangle = va;
  v.inclination = incl;
  v.perspective = perspective ? 1 : 0;
  return v;
}

// The core's whole in-place run on the same decoded pixels, in the tool's
// default rendering unless told otherwise.
inline Image core_result(Image layer, const TransformVals& vals, Rendering rendering = Rendering::precise) {
  const Refusal why = apply_in_place(layer, vals, Box{0, 0, layer.width, layer.height}, rendering);
  EXPECT_EQ(why, Refusal::none);
  return layer;
}

}  // namespace lentavo::clitest
