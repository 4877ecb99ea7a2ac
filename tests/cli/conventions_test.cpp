// The command line's conventions: output names from a template, outputs
// that exist, how much it says, its progress on a terminal, an interrupt.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "cli_support.hpp"

namespace lentavo::clitest {
namespace {

TEST(ToolConventions, HelpFitsEightyColumnsAndShowsExamples) {
  const std::string dir = scratch("help");
  const ToolRun r = run_tool({"--help"}, dir);
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    EXPECT_LE(line.size(), 80u) << line;
  }
  EXPECT_GT(n, 20);
  for (const char* says : {"Examples:", "-o 'mapped/%s_cyl.png'", "--skip-existing", "-q, --quiet", "-v, --verbose",
                           "Exit status:"})
    EXPECT_NE(r.out.find(says), std::string::npos) << says;
}

// -o with %s names one output per input after the input's name without its
// folder and extension, making the folder; "%%" is a "%".  Two inputs of
// one name are not written to one file.
TEST(ToolConventions, OutputNameTemplate) {
  const std::string dir = scratch("template");
  fs::create_directories(dir + "/row");
  write_png(make_fixture(30, 20, 3, 1u), dir + "/row/IMG_1.png");
  write_jpeg(make_fixture(30, 20, 3, 2u), dir + "/row/IMG_2.jpg");
  write_png(make_fixture(30, 20, 3, 3u), dir + "/IMG_1.png");
  struct Case {
    std::string output;
    std::vector<std::string> inputs;
    std::vector<std::string> written;
    int status;
  } cases[] = {
      {dir + "/out/%s_cyl.png", {dir + "/row/IMG_1.png", dir + "/row/IMG_2.jpg"},
       {dir + "/out/IMG_1_cyl.png", dir + "/out/IMG_2_cyl.png"}, 0},
      {dir + "/pct/100%%_%s.tif", {dir + "/row/IMG_2.jpg"}, {dir + "/pct/100%_IMG_2.tif"}, 0},
      {dir + "/same/%s.png", {dir + "/row/IMG_1.png", dir + "/IMG_1.png"}, {dir + "/same/IMG_1.png"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = {"--view-angle", "60", "-o", c.output};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const ToolRun r = run_tool(args, dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& w : c.written) EXPECT_TRUE(fs::exists(w)) << w << ": " << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find("another input is already written to"), std::string::npos) << r.err;
    }
  }
  // The first of the two inputs of one name wins, and its pixels are its own.
  EXPECT_EQ(read_raw(dir + "/same/IMG_1.png").data,
            core_result(make_fixture(30, 20, 3, 1u), vals_of(60.0f, 0.0f, false)).data);
}

// With --skip-existing a photo whose output exists is left alone, byte for
// byte, counted as skipped, and the run succeeds; without it the output is
// replaced.
TEST(ToolConventions, SkipExistingLeavesExistingOutputsAlone) {
  const std::string dir = scratch("skip");
  write_png(make_fixture(30, 20, 3, 1u), dir + "/a.png");
  write_png(make_fixture(30, 20, 3, 2u), dir + "/b.png");
  fs::create_directories(dir + "/out");
  const std::string kept = "not a photo, and kept";
  const auto put_a = [&] { std::ofstream(dir + "/out/a.png", std::ios::binary) << kept; };
  put_a();
  const std::vector<std::string> base = {"--view-angle", "60", "-d", dir + "/out", dir + "/a.png", dir + "/b.png"};
  std::vector<std::string> skip = base;
  skip.insert(skip.begin(), "--skip-existing");
  const ToolRun r = run_tool(skip, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir + "/out/a.png"), kept);
  EXPECT_TRUE(fs::exists(dir + "/out/b.png"));
  EXPECT_NE(r.err.find(dir + "/a.png: skipped: " + dir + "/out/a.png exists"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 of 2 photos mapped, 1 skipped"), std::string::npos) << r.err;
  // Both exist now: nothing to do, still a success.
  const ToolRun again = run_tool(skip, dir);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("0 of 2 photos mapped, 2 skipped"), std::string::npos) << again.err;
  EXPECT_EQ(slurp(dir + "/out/a.png"), kept);
  // Without it the photo fails and the file stays; with --overwrite it is
  // replaced by the mapped photo; the two options exclude each other.
  const ToolRun kept_run = run_tool(base, dir);
  EXPECT_EQ(kept_run.status, 1) << kept_run.err;
  EXPECT_NE(kept_run.err.find("give --overwrite"), std::string::npos) << kept_run.err;
  EXPECT_EQ(slurp(dir + "/out/a.png"), kept);
  std::vector<std::string> both = skip;
  both.insert(both.begin(), "--overwrite");
  const ToolRun usage = run_tool(both, dir);
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--skip-existing and --overwrite exclude each other"), std::string::npos) << usage.err;
  std::vector<std::string> overwrite = base;
  overwrite.insert(overwrite.begin(), "--overwrite");
  const ToolRun replaced = run_tool(overwrite, dir);
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(read_raw(dir + "/out/a.png").data,
            core_result(make_fixture(30, 20, 3, 1u), vals_of(60.0f, 0.0f, false)).data);
}

// -q says nothing on success, and still names a failure; -v says each
// photo's view angle, where it came from, its transform and its time.
TEST(ToolConventions, QuietAndVerbose) {
  const std::string dir = scratch("verbosity");
  write_png(make_fixture(30, 20, 3, 1u), dir + "/a.png");
  write_jpeg(make_fixture(30, 20, 3, 2u), dir + "/exif.jpg");
  set_exif(dir + "/exif.jpg", {{"Exif.Photo.FocalLength", "415/100"}, {"Exif.Photo.FocalLengthIn35mmFilm", "29"}});
  std::ofstream(dir + "/broken.png") << "not a photo";
  const ToolRun quiet = run_tool({"-q", "--view-angle", "60", "-d", dir + "/q", dir + "/a.png"}, dir);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  const ToolRun quiet_bad = run_tool({"-q", "--view-angle", "60", "-d", dir + "/q2", dir + "/a.png", dir + "/broken.png"}, dir);
  EXPECT_EQ(quiet_bad.status, 1);
  EXPECT_NE(quiet_bad.err.find(dir + "/broken.png: "), std::string::npos) << quiet_bad.err;
  EXPECT_EQ(quiet_bad.err.find("a.png"), std::string::npos) << quiet_bad.err;

  const ToolRun given = run_tool({"-v", "--view-angle", "60", "--inclination", "5", "-d", dir + "/v", dir + "/a.png"}, dir);
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_NE(given.err.find("view angle 60 (--view-angle), inclination 5, cone, precise; "), std::string::npos)
      << given.err;
  EXPECT_NE(given.err.find(" s\n"), std::string::npos) << given.err;
  // The sphere by its name, for a photo taken straight up too.
  const ToolRun up = run_tool({"-v", "--view-angle", "60", "--sphere", "--inclination", "90", "-d", dir + "/up", dir + "/a.png"}, dir);
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_NE(up.err.find("view angle 60 (--view-angle), inclination 90, sphere, precise; "), std::string::npos)
      << up.err;
  const ToolRun lens = run_tool({"-v", "--focal-length", "24", "--chip-width", "36", "--perspective", "--classic",
                                 "-d", dir + "/v2", dir + "/a.png"}, dir);
  EXPECT_NE(lens.err.find("(--focal-length and --chip-width), inclination 0, perspective correction, classic"),
            std::string::npos)
      << lens.err;
  const ToolRun exif = run_tool({"-v", "-d", dir + "/v3", dir + "/exif.jpg"}, dir);
  EXPECT_EQ(exif.status, 0) << exif.err;
  EXPECT_NE(exif.err.find("(EXIF FocalLengthIn35mmFilm), inclination 0, cylinder"), std::string::npos) << exif.err;
  const ToolRun estimate = run_tool({"-v", "--estimate", dir + "/exif.jpg"}, dir);
  EXPECT_NE(estimate.err.find("exif.jpg: view angle "), std::string::npos) << estimate.err;
  EXPECT_NE(estimate.err.find(" (EXIF FocalLengthIn35mmFilm)"), std::string::npos) << estimate.err;
}

// The tool on a pseudo-terminal, as a user sees it: what it drew, how it
// ended.
struct TerminalRun {
  std::string drawn;
  int status = 0;
};

// Runs the tool on a terminal; interrupt_when, when given, decides from
// what was drawn so far when to press Ctrl+C (SIGINT).
TerminalRun on_terminal(std::vector<std::string> args,
                        const std::function<bool(const std::string&)>& interrupt_when = {}) {
  TerminalRun t;
  int master = -1;
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return t;
  if (pid == 0) {
    std::vector<char*> argv = {const_cast<char*>(LENTAVO_CLI_PATH)};
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(LENTAVO_CLI_PATH, argv.data());
    _exit(127);
  }
  bool sent = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the tool has gone
    t.drawn.append(buf, static_cast<std::size_t>(n));
    if (!sent && interrupt_when && interrupt_when(t.drawn)) {
      kill(pid, SIGINT);
      sent = true;
    }
  }
  close(master);
  waitpid(pid, &t.status, 0);
  return t;
}

std::vector<std::string> big_photos(const std::string& dir, int n) {
  write_png(make_fixture(3000, 2000, 3, 1u), dir + "/big0.png");
  std::vector<std::string> inputs = {dir + "/big0.png"};
  for (int i = 1; i < n; ++i) {
    inputs.push_back(dir + "/big" + std::to_string(i) + ".png");
    fs::copy_file(dir + "/big0.png", inputs.back(), fs::copy_options::overwrite_existing);
  }
  return inputs;
}

// The bar fills while the first photo is still being mapped and written:
// a partly filled bar with no photo done shows before the end.
TEST(ToolConventions, ProgressMovesWhilePhotosAreInFlight) {
  const std::string dir = scratch("tty-progress");
  std::vector<std::string> args = {"--view-angle", "65", "--inclination", "10", "-j", "2", "-d", dir + "/out"};
  for (const std::string& in : big_photos(dir, 2)) args.push_back(in);
  const TerminalRun t = on_terminal(args);
  ASSERT_TRUE(WIFEXITED(t.status)) << t.drawn;
  EXPECT_EQ(WEXITSTATUS(t.status), 0) << t.drawn;
  // Frames "\r\033[K[###...] 0/2 NAME": some filled before either is done.
  int moving = 0;
  for (std::size_t at = t.drawn.find("\r\033[K["); at != std::string::npos; at = t.drawn.find("\r\033[K[", at + 1)) {
    const std::string frame = t.drawn.substr(at + 4, 40);
    if (frame[1] == '#' && frame.find("] 0/2") != std::string::npos) ++moving;
  }
  EXPECT_GE(moving, 1) << t.drawn;
  EXPECT_NE(t.drawn.find("2 of 2 photos mapped"), std::string::npos) << t.drawn;
  fs::remove_all(dir);  // large photos
}

// Ctrl+C while photos are in flight: the bar's line is cleared, the run
// says it was interrupted on a line of its own, ends by the signal, and
// leaves no partial output.
TEST(ToolConventions, InterruptedOnATerminal) {
  const std::string dir = scratch("tty-interrupt");
  std::vector<std::string> args = {"--view-angle", "65", "--inclination", "10", "-j", "2", "-d", dir + "/out"};
  for (const std::string& in : big_photos(dir, 6)) args.push_back(in);
  const TerminalRun t = on_terminal(args, [](const std::string& drawn) { return drawn.find("[#") != std::string::npos; });
  ASSERT_TRUE(WIFSIGNALED(t.status)) << "the run ended before it was interrupted: " << t.drawn;
  EXPECT_EQ(WTERMSIG(t.status), SIGINT);
  const std::string tail = "\r\033[Klentavo: interrupted\r\n";  // the terminal ends a line with \r\n
  ASSERT_GE(t.drawn.size(), tail.size()) << t.drawn;
  EXPECT_EQ(t.drawn.substr(t.drawn.size() - tail.size()), tail) << t.drawn;
  EXPECT_TRUE(partial_files(dir + "/out").empty());
  fs::remove_all(dir);  // large photos
}

}  // namespace
}  // namespace lentavo::clitest
