// The plug-in on the thread count of GIMP's preference: each session of
// tests/gimp/run_threads.sh sets "num-processors" in its gimprc (1, 2, 7,
// and the default: every core) and runs these cases.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host_support.hpp"
#include "lentavo/transform.hpp"
#include "probe_support.hpp"

using lentavo::Box;
using lentavo::Image;
using lentavo::PixelLayout;
using lentavo::SampleType;

namespace {

int preferred_threads() {
  gchar* v = gimp_gimprc_query("num-processors");
  const int n = v != nullptr ? std::atoi(v) : 0;
  g_free(v);
  return n;
}

// A transform as a call of the plug-in: the classic rendering through the
// main procedure, the precise one through gimp_lentavo_project.
struct Call {
  std::string name;
  lentavo::TransformVals vals;
  std::optional<lentavo::Transform> precise;  // empty: the classic rendering
  const char* projection = nullptr;
  double roll = 0.0;
};

std::vector<Call> calls() {
  std::vector<Call> out;
  for (const probe::TransformCase& t : probe::kTransforms) out.push_back({std::string(t.name) + " classic", t.vals});
  struct Precise {
    const char* name;
    lentavo::Transform t;
    float viewangle, inclination;
    double roll;
  } precise[] = {{"cylinder", lentavo::Transform::cylinder, 65.0f, 0.0f, 0.0},
                 {"cone", lentavo::Transform::cone, 65.0f, 20.0f, 0.0},
                 {"perspective", lentavo::Transform::perspective, 65.0f, 15.0f, 0.0},
                 {"sphere", lentavo::Transform::sphere, 70.0f, 10.0f, 2.0}};
  for (const Precise& p : precise) {
    lentavo::TransformVals v = probe::transform_vals(p.viewangle, p.inclination, p.t == lentavo::Transform::perspective);
    out.push_back({std::string(p.name) + " precise", v, p.t, p.name, p.roll});
  }
  return out;
}

// The session's preference reaches the plug-in, which computes on that
// many threads, and its bytes equal the core's in-memory run on one
// thread, in 8 bits and in the other sample types, with and without alpha,
// in both renderings: identical on every thread count.
TEST(Threads, TheOutputIsTheSameOnTheThreadCountOfThePreference) {
  const char* set = std::getenv("LENTAVO_NUM_PROCESSORS");
  if (std::getenv("LENTAVO_THREAD_SESSION") == nullptr) GTEST_SKIP() << "run by run_threads.sh";
  const int n = preferred_threads();
  if (set != nullptr) {
    EXPECT_EQ(n, std::atoi(set));
  }
  std::printf("num-processors %d\n", n);
  struct Layer {
    const char* what;
    probe::Precision precision;
    bool gray, alpha;
    int w, h;
  } layers[] = {
      {"RGB u8", {"u8", GIMP_PRECISION_U8_GAMMA, "u8", "u8", true, SampleType::u8}, false, false, 2400, 1600},
      {"RGBA u16 linear", probe::kPrecisions[2], false, true, 300, 200},
      {"GRAYA float linear", probe::kPrecisions[8], true, true, 300, 200},
      {"RGB half", probe::kPrecisions[5], false, false, 300, 200},
      {"GRAY u32", probe::kPrecisions[3], true, false, 300, 200},
      {"RGBA u8", {"u8", GIMP_PRECISION_U8_GAMMA, "u8", "u8", true, SampleType::u8}, false, true, 300, 200},
  };
  for (const Layer& ly : layers) {
    for (const Call& t : calls()) {
      SCOPED_TRACE(std::string(ly.what) + " " + t.name);
      const probe::Precision& p = ly.precision;
      const PixelLayout l{(ly.gray ? 1 : 3) + (ly.alpha ? 1 : 0), ly.alpha, false, p.sample};
      Image px = lentavo::make_image(ly.w, ly.h, l);
      for (std::size_t i = 0; i < probe::sample_count(px); ++i) {
        const double d = lentavo::fixture_byte(101, static_cast<int>(i % 9973), static_cast<int>(i / 9973), 0) / 255.0 +
                         lentavo::fixture_byte(102, static_cast<int>(i % 9973), static_cast<int>(i / 9973), 1) / 65535.0;
        probe::set_sample(px, i, probe::is_float(p.sample) ? d : std::min(d, 1.0) * lentavo::full_alpha(p.sample));
      }
      const Babl* in_format = probe::format_of(p, ly.gray, ly.alpha, p.core_type);
      probe::PrecisionFixture fx = probe::make_precision_fixture(p, ly.gray, ly.alpha, ly.w, ly.h, px, in_format);
      Image core = probe::read_buffer(fx.layer, in_format, l);
      Box box{};
      gimp_drawable_mask_bounds(fx.layer, &box.x1, &box.y1, &box.x2, &box.y2);
      if (t.precise) {
        const std::optional<lentavo::TransformPlan> plan =
            lentavo::plan_transform(*t.precise, t.vals, box, nullptr, lentavo::Rendering::precise, t.roll);
        ASSERT_TRUE(plan);
        lentavo::carry_out(core, *plan, 1);
      } else {
        ASSERT_EQ(lentavo::apply_in_place(core, t.vals, box, 1), lentavo::Refusal::none);
      }

      probe::PluginWatch watch(false);
      std::string message;
      GimpPDBStatusType status;
      if (t.precise) {
        const probe::CallResult r = probe::call_project(probe::Fixture{fx.image, fx.layer}, t.projection,
                                                        t.vals.viewangle, t.vals.inclination, t.roll);
        status = r.status;
        message = r.message;
      } else {
        status = probe::call_on(fx.image, fx.layer, t.vals, &message);
      }
      ASSERT_EQ(status, GIMP_PDB_SUCCESS) << message;
      watch.stop();
      const Image got = probe::read_buffer(fx.layer, probe::format_of(p, ly.gray, true, p.core_type), core.layout);
      const bool half = std::string(p.type) == "half";
      if (half) {
        // The stored halves against the core's floats converted alike.
        const Babl* stored = probe::format_of(p, ly.gray, true, p.type);
        const Image raw = probe::read_buffer(fx.layer, stored, PixelLayout{babl_format_get_bytes_per_pixel(stored)});
        std::vector<std::uint8_t> want(raw.data.size());
        babl_process(babl_fish(probe::format_of(p, ly.gray, true, p.core_type), stored), core.data.data(),
                     want.data(), static_cast<long>(core.width) * core.height);
        EXPECT_TRUE(raw.data == want) << "stored halves differ from the core's on one thread";
      } else {
        EXPECT_TRUE(got.data == core.data) << "bytes differ from the core's on one thread";
      }
      // The large layer is computed on more than one thread and never on
      // more than the preference; on a loaded machine a worker may finish
      // its lines before the last one starts, so the exact count is shown,
      // not required.
      if (ly.w > 1000) {
        EXPECT_LE(watch.most_threads(), n);
        EXPECT_GE(watch.most_threads(), std::min(n, 2));
        std::printf("threads %-30s %d\n", (std::string(ly.what) + " " + t.name).c_str(), watch.most_threads());
      }
      gimp_image_delete(fx.image);
    }
  }
}

}  // namespace
