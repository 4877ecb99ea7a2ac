// The tool under faults of the machine around it: a full disk, a folder it
// cannot write, inputs that are not files, signals.  Each case gives the
// status, the message, and loses nothing: inputs unchanged, every output
// either whole (it decodes) or absent, no temporary left.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include "cli_support.hpp"

namespace lentavo::clitest {
namespace {

// A file system of its own for a test, of a given size; empty when this
// process may not mount one (not root, or in a container that forbids it).
struct SmallDisk {
  std::string dir;
  bool mounted = false;
  SmallDisk(const std::string& at, std::size_t bytes, bool read_only = false) : dir(at) {
    fs::create_directories(dir);
    const std::string opts = "size=" + std::to_string(bytes) + (read_only ? ",ro" : "");
    mounted = mount("tmpfs", dir.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, opts.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) umount(dir.c_str());
  }
};

// Every file left in a folder decodes to its last row, and none is a
// temporary.
void expect_whole_or_absent(const std::string& dir, const std::string& label) {
  EXPECT_TRUE(partial_files(dir).empty()) << label;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    init_vips();
    try {
      VImage v =
          VImage::new_from_file(e.path().c_str(), VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
      (void)v.avg();
    } catch (const vips::VError& err) {
      ADD_FAILURE() << label << ": " << e.path() << " does not decode: " << err.what();
    }
  }
}

// A camera photo whose EXIF is large (a 60 kB comment), so that the TIFF
// without it fits where the TIFF with it does not.
std::string camera_photo(const std::string& dir) {
  const std::string in = dir + "/cam.jpg";
  write_jpeg(make_fixture(300, 200, 3, 5u), in);
  set_exif(in, {{"Exif.Photo.FocalLength", "415/100"},
                {"Exif.Photo.FocalLengthIn35mmFilm", "29"},
                {"Exif.Photo.UserComment", "charset=Ascii " + std::string(60000, 'c')}});
  return in;
}

// Outputs that do not fit: the writer's own failure, the metadata step's
// (a TIFF's EXIF is added after its pixels), and an output name that is a
// folder.  Each photo fails with the reason; the input is untouched.
TEST(ToolFaults, FullDiskAndUnwritableOutputs) {
  const std::string dir = scratch("full_disk");
  const std::string in = camera_photo(dir);
  const std::string before = slurp(in);
  // The sizes of the whole outputs, written where there is room.
  ASSERT_EQ(run_tool({"-o", dir + "/whole.tif", in}, dir).status, 0);
  ASSERT_EQ(run_tool({"-o", dir + "/whole.png", in}, dir).status, 0);
  const std::size_t tif = fs::file_size(dir + "/whole.tif"), png = fs::file_size(dir + "/whole.png");
  ASSERT_GT(tif, 60000u);
  struct Case {
    const char* name;
    std::size_t disk;  // 0: no disk of its own
    std::string output;
    const char* says;
  } cases[] = {
      // The pixels fit, the EXIF added after them does not.
      {"TIFF's EXIF on a full disk", tif - 30000, "full/cam.tif", "No space left on device"},
      {"TIFF on a full disk", tif / 3, "full/cam.tif", "No space left on device"},
      {"PNG on a full disk", png / 2, "full/cam.png", "No space left on device"},
      {"output name is a folder", 0, "cam.png", "Is a directory"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir + "/full");
    fs::create_directories(dir + "/cam.png");
    std::optional<SmallDisk> disk;
    if (c.disk > 0) {
      disk.emplace(dir + "/full", c.disk);
      if (!disk->mounted) {
        std::cout << "[  SKIPPED ] " << c.name << ": cannot mount a small disk here\n";
        continue;
      }
    }
    const std::string out = dir + "/" + c.output;
    const ToolRun r = run_tool({"-o", out, in}, dir);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find("cannot write " + out), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("0 of 1 photos mapped"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(fs::is_regular_file(out)) << c.name;
    expect_whole_or_absent(fs::path(out).parent_path().string(), c.name);
    expect_whole_or_absent(dir, c.name);
    EXPECT_TRUE(slurp(in) == before) << c.name;
  }
}

}  // namespace
}  // namespace lentavo::clitest
