// Whole outputs of every transform over a table of boxes, view angles,
// inclinations and pixel sizes, as digests of their bytes: the classic
// results, kept on purpose.  Each channel is resampled alike (no alpha or
// index rule), through the plan and run a host uses, on several threads.
// A mismatch writes the lines as computed to classic-digests.txt.failed
// beside the test's working folder, to diff against the kept file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/transform.hpp"

#ifndef LENTAVO_TEST_DATA
#error "LENTAVO_TEST_DATA must name the folder of the kept digests"
#endif

namespace lentavo {
namespace {

std::uint64_t fnv(const Image& im) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : im.data) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The output of a plan on a plain layout of bpp bytes, as the host writes it.
Image output_of(const Image& src, const TransformPlan& plan, int threads) {
  const Box& b = plan.box;
  const Image box = cropped(src, b.x1, b.y1, b.width(), b.height());
  Image out = make_image(plan.width, plan.height, plain_layout(src.bpp));
  run_transform(plan, plain_layout(src.bpp), window_io(box, b.x1, b.y1, out, plan.offx, plan.offy),
                threads);
  return out;
}

std::vector<std::string> digest_lines(int threads) {
  struct Src {
    int w, h;
    Box box;
  } srcs[] = {{160, 120, {0, 0, 160, 120}},
              {170, 110, {13, 7, 141, 101}},
              {90, 200, {5, 0, 90, 187}},
              {64, 48, {1, 1, 3, 47}},
              {64, 48, {0, 20, 64, 22}}};
  const float vas[] = {10.f, 65.f, 120.f, 170.f};
  const float cone_incl[] = {5.f, -20.f, 45.f, 70.f};
  const float persp_incl[] = {10.f, -30.f, 40.f, 0.f};
  std::vector<std::string> lines;
  auto line = [&](std::ostringstream& o) { lines.push_back(o.str()); };
  for (int si = 0; si < 5; ++si)
    for (int bpp = 1; bpp <= 5; ++bpp)
      for (float va : vas) {
        const Src& s = srcs[si];
        const Image src = make_fixture(s.w, s.h, bpp, static_cast<std::uint32_t>(7 + si * 5 + bpp));
        TransformVals v = kDefaultVals;
        v.viewangle = va;
        v.inclination = 0.0f;
        {
          std::ostringstream o;
          o << "cyl " << si << " " << bpp << " " << va;
          Refusal why = Refusal::none;
          const auto plan = plan_transform(v, s.box, &why);
          if (!plan) {
            o << " refused";
          } else {
            const CylinderResult& r = std::get<CylinderPlan>(plan->projection).result;
            o << " " << r.first << " " << r.last << " "
              << hex(r.mapped() ? fnv(output_of(src, *plan, threads)) : fnv(Image{}));
          }
          line(o);
        }
        for (int persp = 0; persp <= 1; ++persp)
          for (float inc : persp ? persp_incl : cone_incl) {
            v.inclination = inc;
            v.perspective = persp;
            std::ostringstream o;
            o << (persp ? "persp " : "cone ") << si << " " << bpp << " " << va << " " << inc;
            Refusal why = Refusal::none;
            const auto plan = plan_transform(v, s.box, &why);
            if (!plan)
              o << " refused " << static_cast<int>(why);
            else
              o << " " << plan->width << " " << plan->height << " " << hex(fnv(output_of(src, *plan, threads)));
            line(o);
          }
        v.perspective = 0;
      }
  return lines;
}

std::vector<std::string> kept_lines() {
  std::ifstream in(std::string(LENTAVO_TEST_DATA) + "/classic-digests.txt");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(ClassicDigests, EveryTransformKeepsItsBytesOnAnyThreadCount) {
  std::vector<std::string> kept = kept_lines();
  ASSERT_FALSE(kept.empty());
  std::sort(kept.begin(), kept.end());
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> got = digest_lines(threads);
    std::sort(got.begin(), got.end());
    if (got != kept) {
      std::ofstream failed("classic-digests.txt.failed");
      for (const std::string& l : got) failed << l << "\n";
    }
    ASSERT_EQ(got.size(), kept.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kept[i]);
  }
}

}  // namespace
}  // namespace lentavo
