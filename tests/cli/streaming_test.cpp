// The tool maps each photo as it writes it, band by band on every thread:
// its outputs are the core's whole in-memory run on the same pixels, byte
// for byte, whatever the transform, the rendering, the layout, the output
// type and the thread count.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.hpp"
#include "map_image.hpp"
#include "lentavo/transform.hpp"

namespace lentavo::clitest {
namespace {

struct Layout {
  const char* name;
  int channels;
  bool wide;
};

const Layout kLayouts[] = {
    {"gray", 1, false},      {"gray+alpha", 2, false}, {"rgb", 3, false},        {"rgba", 4, false},
    {"gray 16", 1, true},    {"rgb 16", 3, true},      {"rgba 16", 4, true},
};

struct Setting {
  const char* name;
  std::vector<std::string> args;
  Transform projection;
  float incl;
  double roll;
  Rendering rendering;
};

const Setting kSettings[] = {
    {"classic cylinder", {"--classic"}, Transform::cylinder, 0.0f, 0.0, Rendering::classic},
    {"classic cone up", {"--classic", "--inclination", "15"}, Transform::cone, 15.0f, 0.0, Rendering::classic},
    {"classic cone down", {"--classic", "--inclination", "-25"}, Transform::cone, -25.0f, 0.0, Rendering::classic},
    {"classic perspective", {"--classic", "--perspective", "--inclination", "10"}, Transform::perspective, 10.0f,
     0.0, Rendering::classic},
    {"precise cylinder", {}, Transform::cylinder, 0.0f, 0.0, Rendering::precise},
    {"precise cone", {"--inclination", "-20"}, Transform::cone, -20.0f, 0.0, Rendering::precise},
    {"precise perspective", {"--perspective", "--inclination", "12"}, Transform::perspective, 12.0f, 0.0,
     Rendering::precise},
    {"sphere rolled", {"--sphere", "--inclination", "20", "--roll", "3"}, Transform::sphere, 20.0f, 3.0,
     Rendering::precise},
};

// Tall enough for several bands on every thread count.
constexpr int kWidth = 71, kHeight = 163;

Image input(const Layout& l) {
  Image img = make_image(kWidth, kHeight,
                         PixelLayout{l.channels, l.channels == 2 || l.channels == 4, false,
                                     l.wide ? SampleType::u16 : SampleType::u8});
  for (std::size_t i = 0; i < img.data.size(); ++i)
    img.data[i] = fixture_byte(31u + static_cast<unsigned>(l.channels), static_cast<int>(i % 499),
                               static_cast<int>(i / 499), l.wide ? 1 : 0);
  return img;
}

void save(const Image& img, const std::string& path) {
  init_vips();
  const bool wide = img.layout.type == SampleType::u16, colour = img.layout.channels >= 3;
  const VipsInterpretation i = wide ? (colour ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16)
                                    : (colour ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W);
  VImage::new_from_memory(const_cast<std::uint8_t*>(img.data.data()), img.data.size(), img.width, img.height,
                          img.layout.channels, wide ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", i))
      .pngsave(path.c_str());
}

// The setting's plan for a whole layer, as the tool makes it.
std::optional<TransformPlan> plan_for(const Image& layer, const Setting& s) {
  TransformVals v = kDefaultVals;
  v.viewangle = 65.0f;
  v.inclination = s.incl;
  v.perspective = s.projection == Transform::perspective ? 1 : 0;
  Refusal why = Refusal::none;
  std::optional<TransformPlan> plan =
      plan_transform(s.projection, v, Box{0, 0, layer.width, layer.height}, &why, s.rendering, s.roll);
  EXPECT_TRUE(plan) << s.name << " refused: " << static_cast<int>(why);
  return plan;
}

// The reference: the core's whole run in memory, as the plug-in runs it.
Image reference(Image layer, const Setting& s) {
  if (const std::optional<TransformPlan> plan = plan_for(layer, s)) carry_out(layer, *plan, 1);
  return layer;
}

TEST(ToolStreaming, SameBytesAsTheCoresWholeRunOnEveryThreadCount) {
  const std::string dir = scratch("streaming");
  std::vector<std::string> inputs;
  std::vector<Image> sources;
  for (const Layout& l : kLayouts) {
    sources.push_back(input(l));
    inputs.push_back(dir + "/in" + std::to_string(inputs.size()) + ".png");
    save(sources.back(), inputs.back());
  }
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.name);
    std::vector<Image> want;
    for (const Image& src : sources) want.push_back(reference(src, s));
    // PNG through the tool's writer: -j 1 and 2 map a photo at a time on
    // that many threads, the next one decoded while it is mapped; 7 two at
    // a time on 3 to 7 threads.  TIFF through libvips's: every photo at
    // once, each on threads threads.
    for (int threads : {1, 2, 7})
      for (const char* type : {"png", "tiff"}) {
        if (std::string(type) == "tiff" && threads == 2) continue;
        SCOPED_TRACE(std::string(type) + " on " + std::to_string(threads) + " threads");
        const std::string out = dir + "/out";
        std::vector<std::string> args = {"--overwrite", "--view-angle", "65", "-f", type,
                                         "-j", std::to_string(type[0] == 'p' ? threads : threads * static_cast<int>(inputs.size())),
                                         "-d", out};
        args.insert(args.end(), s.args.begin(), s.args.end());
        args.insert(args.end(), inputs.begin(), inputs.end());
        const ToolRun r = run_tool(args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          const Image got = read_raw(out + "/in" + std::to_string(i) + (type[0] == 'p' ? ".png" : ".tif"));
          EXPECT_EQ(got.width, want[i].width) << kLayouts[i].name;
          EXPECT_EQ(got.height, want[i].height) << kLayouts[i].name;
          EXPECT_EQ(got.bpp, want[i].bpp) << kLayouts[i].name;
          EXPECT_TRUE(got.data == want[i].data) << kLayouts[i].name;
        }
      }
  }
}

// The mapped image over a box still being decoded: the rows not yet there
// hold other bytes until just before they are published, so a band that
// read ahead of the decoder would differ from the whole run.  A decoder
// that fails fails the image with its reason.
TEST(ToolStreaming, BandsReadOnlyRowsAlreadyDecoded) {
  init_vips();
  vips_concurrency_set(3);
  for (const Layout& l : {kLayouts[2], kLayouts[6]})
    for (const Setting& s : kSettings) {
      SCOPED_TRACE(std::string(s.name) + ", " + l.name);
      const Image src = input(l);
      const Image want = reference(src, s);
      const std::optional<TransformPlan> plan = plan_for(src, s);
      ASSERT_TRUE(plan);
      cli::Raster header;
      header.width = src.width;
      header.height = src.height;
      header.channels = l.channels;
      header.sample_bytes = l.wide ? 2 : 1;
      const Image rows = with_alpha(src);
      for (const bool fails : {false, true}) {
        std::shared_ptr<cli::StreamedBox> box = cli::streamed_box(header);
        const std::size_t row = static_cast<std::size_t>(rows.width) * rows.bpp;
        std::memset(box->data.get(), 0xA5, row * rows.height);
        std::thread decoder([&] {
          for (int y = 0; y < rows.height; y += 5) {
            const int end = std::min(rows.height, y + 5);
            if (fails && end > rows.height / 2) {
              box->rows.fail("the decoder broke");
              return;
            }
            std::memcpy(box->data.get() + y * row, rows.data.data() + y * row, (end - y) * row);
            box->rows.publish(end);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
        });
        VImage mapped = cli::mapped_image(box, *plan);
        std::size_t n = 0;
        void* got = nullptr;
        try {
          got = mapped.write_to_memory(&n);
          EXPECT_FALSE(fails);
        } catch (const vips::VError& e) {
          EXPECT_TRUE(fails) << e.what();
          EXPECT_NE(std::string(e.what()).find("the decoder broke"), std::string::npos) << e.what();
        }
        decoder.join();
        if (got) {
          EXPECT_EQ(mapped.width(), want.width);
          EXPECT_EQ(mapped.height(), want.height);
          EXPECT_TRUE(n == want.data.size() && std::memcmp(got, want.data.data(), n) == 0);
          g_free(got);
        }
      }
    }
}

}  // namespace
}  // namespace lentavo::clitest

namespace lentavo::clitest {
namespace {

// The first n CPUs this process may run on, as taskset's list.
std::string allowed_cpus(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "";
  std::string list;
  for (int c = 0, found = 0; c < CPU_SETSIZE && found < n; ++c)
    if (CPU_ISSET(c, &set)) {
      if (found++ > 0) list += ',';
      list += std::to_string(c);
      if (found == n) return list;
    }
  return "";
}

// Without -j a photo gets the cores the process may run on (taskset, a
// container's limit), not every core of the machine; -j still decides.
TEST(ToolThreads, DefaultIsTheCoresTheProcessMayRunOn) {
  if (std::system("taskset -c 0 true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no taskset";
  const std::string dir = scratch("affinity");
  write_png(make_fixture(120, 90, 3, 4u), dir + "/in.png");
  struct Case {
    int cpus;
    std::vector<std::string> jobs;
    const char* said;
  } cases[] = {{1, {}, "; 1 thread, "}, {2, {}, "; 2 threads, "}, {1, {"-j", "3"}, "; 3 threads, "}};
  for (const Case& c : cases) {
    const std::string cpus = allowed_cpus(c.cpus);
    if (cpus.empty()) continue;  // fewer cores than the case confines to
    std::vector<std::string> args = {"-c", cpus, LENTAVO_CLI_PATH, "-v", "--overwrite", "--view-angle", "65",
                                     "-o", dir + "/out.png", dir + "/in.png"};
    args.insert(args.begin() + 3, c.jobs.begin(), c.jobs.end());
    std::string cmd = "taskset";
    for (const std::string& a : args) cmd.append(" ").append(shell_quoted(a));
    cmd += " 2>" + shell_quoted(dir + "/err") + " </dev/null";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
    const std::string err = slurp(dir + "/err");
    EXPECT_NE(err.find(c.said), std::string::npos) << cpus << ": " << err;
  }
}

}  // namespace
}  // namespace lentavo::clitest
