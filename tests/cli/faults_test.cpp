// The tool under faults of the machine around it: a full disk, a folder it
// cannot write, inputs that are not files, signals.  Each case gives the
// status, the message, and loses nothing: inputs unchanged, every output
// either whole (it decodes) or absent, no temporary left.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <zlib.h>

#include "lentavo/geometry.hpp"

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

// The tool as a process with its standard error to a file; with the most
// memory it held resident.
struct MeasuredRun {
  int status = -1;
  std::string err;
  long max_rss_kb = 0;
};

MeasuredRun run_measured(const std::vector<std::string>& args, const std::string& dir) {
  const std::string err = dir + "/.stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv = {const_cast<char*>(LENTAVO_CLI_PATH)};
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!freopen(err.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(126);
    execv(LENTAVO_CLI_PATH, argv.data());
    _exit(127);
  }
  MeasuredRun r;
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.max_rss_kb = ru.ru_maxrss;
  r.err = slurp(err);
  fs::remove(err);
  return r;
}

void put32(std::string& out, std::uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<char>(v >> sh));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

// A small PNG whose header claims width x height RGB pixels, with the start
// of a stream of zero rows and no end: a decoder that trusts the header
// allocates the whole picture before it finds the data missing.
std::string claiming_png(std::uint32_t width, std::uint32_t height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  const std::string rows(std::size_t{1} << 20, '\0');
  std::string z(compressBound(static_cast<uLong>(rows.size())), '\0');
  uLongf n = static_cast<uLongf>(z.size());
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(rows.data()),
            static_cast<uLong>(rows.size()), 9);
  chunk(png, "IDAT", z.substr(0, std::min<std::size_t>(n, 1000)));
  chunk(png, "IEND", "");
  return png;
}

// Headers that claim more than a run may take: refused from the header
// alone, with the need and the bound, before any pixel is decoded (the
// process stays small), four at once as one; a photo beside them is mapped.
TEST(ToolFaults, HeaderClaimingTooManyPixelsIsRefusedBeforeDecoding) {
  const std::string dir = scratch("bomb");
  // 40000 x 40000 RGB holds 4.8 GB decoded and more than 12 GB mapped.
  const std::uint64_t need = std::uint64_t{40000} * 40000 * 8;
  const std::uint32_t side = memory_bound() < need ? 40000 : 500000;
  std::vector<std::string> args = {"--view-angle", "65", "-j", "4", "-d", dir + "/out"};
  for (int i = 0; i < 4; ++i) {
    const std::string bomb = dir + "/bomb" + std::to_string(i) + ".png";
    std::ofstream(bomb, std::ios::binary) << claiming_png(side, side);
    args.push_back(bomb);
  }
  ASSERT_LT(fs::file_size(dir + "/bomb0.png"), 1200u);
  write_png(make_fixture(60, 40, 3, 1u), dir + "/good.png");
  args.push_back(dir + "/good.png");
  const MeasuredRun r = run_measured(args, dir);
  EXPECT_EQ(r.status, 1) << r.err;
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(r.err.find("bomb" + std::to_string(i) + ".png: The result would be"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("more than this computer can hold: mapping it needs"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("a quarter of the memory"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 of 5 photos mapped"), std::string::npos) << r.err;
  EXPECT_LT(r.max_rss_kb, 200 * 1024) << "pixels were allocated for a header's claim";
  EXPECT_TRUE(fs::exists(dir + "/out/good.png"));
  expect_whole_or_absent(dir + "/out", "bomb");
}

}  // namespace
}  // namespace lentavo::clitest
