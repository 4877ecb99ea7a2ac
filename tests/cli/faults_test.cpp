// The tool under faults of the machine around it: a full disk, a folder it
// cannot write, inputs that are not files, signals.  Each case gives the
// status, the message, and loses nothing: inputs unchanged, every output
// either whole (it decodes) or absent, no temporary left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <zlib.h>

#include "lentavo/geometry.hpp"

#include <chrono>
#include <cstring>
#include <thread>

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
// (except: a file that is not the tool's, left as it was.)
void expect_whole_or_absent(const std::string& dir, const std::string& label, const std::string& except = "") {
  EXPECT_TRUE(partial_files(dir).empty()) << label;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || e.path().string() == except) continue;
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
    alarm(60);  // a run that never returns ends, and fails its test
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

struct EdgeCase {
  const char* name;
  // Makes the case in dir; returns the arguments before the good photos.
  std::vector<std::string> (*setup)(const std::string& dir);
  int status;
  const char* named;  // the file the message names
  const char* says;
  bool others_done;
};

std::vector<std::string> fifo_input(const std::string& dir) {
  mkfifo((dir + "/pipe.png").c_str(), 0600);
  return {"-d", dir + "/out", dir + "/pipe.png"};
}
std::vector<std::string> device_input(const std::string& dir) { return {"-d", dir + "/out", "/dev/zero"}; }
std::vector<std::string> two_pages(const std::string& dir) {
  init_vips();
  const Image both = make_fixture(40, 60, 3, 3u);  // two 40 x 30 pages, one above the other
  VImage pages = to_vips(both);
  pages.set("page-height", 30);
  pages.tiffsave((dir + "/pages.tif").c_str());
  return {"-d", dir + "/out", dir + "/pages.tif"};
}
// The case's own file system, unmounted after the case.
std::optional<SmallDisk> case_disk;

std::vector<std::string> read_only_folder(const std::string& dir) {
  case_disk.emplace(dir + "/ro", 1 << 20, true);
  if (!case_disk->mounted) return {};
  return {"-d", dir + "/ro/out"};
}
std::vector<std::string> unrelated_file(const std::string& dir) {
  std::ofstream(dir + "/out/good1.png") << "someone else's notes\n";
  return {"-d", dir + "/out"};
}
std::vector<std::string> file_too_large(const std::string& dir) {
  // The good photos' outputs are small: a limit only a large one passes.
  write_png(make_fixture(600, 400, 3, 6u), dir + "/large.png");
  return {"-d", dir + "/out", dir + "/large.png"};
}

const EdgeCase kEdges[] = {
    {"FIFO input", fifo_input, 1, "pipe.png", "is a named pipe, not a photo file", true},
    {"device input", device_input, 1, "/dev/zero", "is a device, not a photo file", true},
    {"two-page TIFF", two_pages, 1, "pages.tif", "has 2 pages: only a file of one picture is mapped", true},
    {"read-only folder", read_only_folder, 1, "good1.jpg", "Read-only file system", false},
    {"unrelated file at an output's name", unrelated_file, 1, "good1.jpg",
     "out/good1.png: a file of that name exists: give --overwrite to replace it", true},
    {"file beyond ulimit -f", file_too_large, 1, "large.png", "File too large", true},
};

// Inputs and folders at the tool's edges, each among good photos: the
// status, the message naming the file, the inputs untouched, every output
// whole or absent, and the good photos mapped where they can be.
TEST(ToolFaults, EdgesOfTheCommandLineTable) {
  for (const EdgeCase& c : kEdges) {
    const std::string dir = scratch("edges");
    fs::create_directories(dir + "/out");
    write_jpeg(make_fixture(60, 40, 3, 1u), dir + "/good1.jpg");
    write_jpeg(make_fixture(60, 40, 3, 2u), dir + "/good2.jpg");
    std::vector<std::string> args = c.setup(dir);
    if (args.empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": cannot mount a file system here\n";
      continue;
    }
    const std::string keep = fs::exists(dir + "/out/good1.png") ? slurp(dir + "/out/good1.png") : "";
    const std::string good1 = slurp(dir + "/good1.jpg");
    args.insert(args.begin(), {"--view-angle", "65", "-j", "2"});
    args.insert(args.end(), {dir + "/good1.jpg", dir + "/good2.jpg"});
    MeasuredRun r;
    if (std::string(c.name) == "file beyond ulimit -f") {
      // 300 kB: the 60 x 40 outputs fit, the 600 x 400 one does not.
      std::string cmd = "ulimit -f 300; cd " + shell_quoted(dir) + " && " + shell_quoted(LENTAVO_CLI_PATH);
      for (const std::string& a : args) cmd.append(" ").append(shell_quoted(a));
      cmd += " 2>.stderr";
      const int rc = std::system(("bash -c " + shell_quoted(cmd)).c_str());
      r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
      r.err = slurp(dir + "/.stderr");
      fs::remove(dir + "/.stderr");
    } else {
      r = run_measured(args, dir);
    }
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(std::string(c.named) + ": "), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(fs::exists(dir + "/out/good2.png"), c.others_done) << c.name;
    if (!keep.empty()) {
      EXPECT_TRUE(slurp(dir + "/out/good1.png") == keep) << c.name << ": the unrelated file was replaced";
    } else {
      EXPECT_EQ(fs::exists(dir + "/out/good1.png"), c.others_done) << c.name;
    }
    EXPECT_TRUE(slurp(dir + "/good1.jpg") == good1) << c.name;
    expect_whole_or_absent(dir + "/out", c.name, dir + "/out/good1.png");
    expect_whole_or_absent(dir, c.name);
    case_disk.reset();
  }
}

// Every valid output name has a temporary (the longest names too); a run
// removes the stale temporaries of its outputs' naming, but not one another
// run still holds; --overwrite replaces a file at the output's name.
TEST(ToolFaults, OutputNamesStaleTemporariesAndOverwrite) {
  const std::string dir = scratch("names");
  const std::string in = dir + "/in.png";
  write_png(make_fixture(50, 30, 3, 4u), in);
  for (std::size_t length : {236u, 240u, 251u, 255u}) {
    const std::string name = std::string(length - 4, 'n') + ".png";
    const ToolRun r = run_tool({"--view-angle", "65", "--inclination", "+10", "-o", dir + "/" + name, in}, dir);
    EXPECT_EQ(r.status, 0) << length << "\n" << r.err;
    EXPECT_TRUE(fs::exists(dir + "/" + name)) << length;
    expect_whole_or_absent(dir, std::to_string(length));
    fs::remove(dir + "/" + name);
  }
  // Left by runs that were killed: one nobody holds, one a live run holds,
  // and one of another output's naming.
  const std::string stale = dir + "/.out.png.partial-AbC123.png", held = dir + "/.out.png.partial-XyZ789.png",
                    other = dir + "/.other.png.partial-AbC123.png";
  for (const std::string& f : {stale, held, other}) std::ofstream(f) << "half a photo";
  const int lock = open(held.c_str(), O_RDONLY);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  ToolRun r = run_tool({"--view-angle", "65", "-o", dir + "/out.png", in}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(other));
  close(lock);
  fs::remove(held);
  fs::remove(other);
  // The output now exists: kept without --overwrite, replaced with it.
  const std::string first = slurp(dir + "/out.png");
  r = run_tool({"--view-angle", "50", "-o", dir + "/out.png", in}, dir);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("give --overwrite to replace it"), std::string::npos) << r.err;
  EXPECT_TRUE(slurp(dir + "/out.png") == first);
  r = run_tool({"--overwrite", "--view-angle", "50", "-o", dir + "/out.png", in}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(slurp(dir + "/out.png") == first);
  expect_whole_or_absent(dir, "overwrite");
}

// Photos in a folder while the run's messages go to a reader that goes
// away: every photo is mapped all the same and the run says so by its status.
TEST(ToolFaults, ReaderOfTheMessagesGoingAway) {
  const std::string dir = scratch("pipe");
  std::string cmd = "set -o pipefail; " + shell_quoted(LENTAVO_CLI_PATH) + " --view-angle 65 -j 2 -d " +
                    shell_quoted(dir + "/out");
  for (int i = 0; i < 6; ++i) {
    const std::string in = dir + "/p" + std::to_string(i) + ".png";
    write_png(make_fixture(400, 300, 3, 20u + static_cast<unsigned>(i)), in);
    cmd.append(" ").append(shell_quoted(in));
  }
  cmd += " 2>&1 </dev/null | head -c 1 >/dev/null";
  const int rc = std::system(("bash -c " + shell_quoted(cmd)).c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(fs::exists(dir + "/out/p" + std::to_string(i) + ".png")) << i;
  expect_whole_or_absent(dir + "/out", "broken pipe");
}

// No thread to be had (each thread's stack larger than the address space
// left): the run neither aborts nor hangs; each photo is mapped on the
// threads there are or fails with the reason, and nothing partial is left.
TEST(ToolFaults, NoThreadToBeHad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
#endif
  const std::string dir = scratch("no_thread");
  std::string cmd = "ulimit -s 3000000 && ulimit -v 2500000 && " + shell_quoted(LENTAVO_CLI_PATH) +
                    " --view-angle 65 -j 3 -d " + shell_quoted(dir + "/out");
  for (int i = 0; i < 3; ++i) {
    const std::string in = dir + "/t" + std::to_string(i) + ".png";
    write_png(make_fixture(200, 150, 3, 40u + static_cast<unsigned>(i)), in);
    cmd.append(" ").append(shell_quoted(in));
  }
  cmd += " 2>" + shell_quoted(dir + "/err") + " </dev/null";
  const int rc = std::system(("bash -c " + shell_quoted(cmd)).c_str());
  ASSERT_TRUE(WIFEXITED(rc)) << rc;
  const int status = WEXITSTATUS(rc);
  EXPECT_TRUE(status == 0 || status == 1) << status;
  const std::string err = slurp(dir + "/err");
  EXPECT_NE(err.find("photos mapped"), std::string::npos) << err;
  if (status == 1) {
    EXPECT_NE(err.find("thread"), std::string::npos) << err;
  }
  if (fs::exists(dir + "/out")) expect_whole_or_absent(dir + "/out", "no thread");
}

// Every signal that ends the run, sent while an output is being written:
// the run ends by that signal, and leaves whole outputs and no temporary.
TEST(ToolFaults, SignalsThatEndTheRunLeaveNoTemporary) {
  const std::string dir = scratch("signals");
  write_png(make_fixture(2400, 1600, 3, 1u), dir + "/big.png");
  std::vector<std::string> inputs;
  for (int i = 0; i < 8; ++i) {
    inputs.push_back(dir + "/big" + std::to_string(i) + ".png");
    fs::copy_file(dir + "/big.png", inputs.back());
  }
  for (int sig : {SIGQUIT, SIGUSR1, SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string out = dir + "/out";
    fs::remove_all(out);
    fs::create_directories(out);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::string> args = {"--view-angle", "65", "-j", "2", "-d", out};
      args.insert(args.end(), inputs.begin(), inputs.end());
      std::vector<char*> argv = {const_cast<char*>(LENTAVO_CLI_PATH)};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (!freopen("/dev/null", "w", stderr)) _exit(126);
      // No core file for SIGQUIT.
      rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);
      execv(LENTAVO_CLI_PATH, argv.data());
      _exit(127);
    }
    // Sent once a temporary exists.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (partial_files(out).empty() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the signal";
    EXPECT_EQ(WTERMSIG(status), sig);
    expect_whole_or_absent(out, strsignal(sig));
  }
}

}  // namespace
}  // namespace lentavo::clitest
