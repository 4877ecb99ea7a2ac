// Accuracy of the inclination and roll found from a photo's verticals, on
// rendered scenes of known camera, against Hugin's linefind on the very same
// pixels.  linefind writes vertical-line control points into a project;
// Hugin's optimiser then fits pitch and roll to them with the view angle
// fixed, which is how Hugin itself levels a photo.  Prints a table; asserts
// nothing.
//
// linefind keeps 5 lines unless told otherwise; it runs twice, with its
// default and with up to 50.
//
// usage: bench_estimate [--no-linefind]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "degrade.hpp"
#include "lentavo/estimate.hpp"
#include "scene.hpp"

namespace {

using namespace lentavo;

// Angles are in degrees. A noise or jpeg of 0 means that step is skipped in main, so a clean case
// has both at 0.
struct Case {
  double viewangle, inclination, roll;
  double noise;
  int jpeg;
};

// Outcome of one tool chain run. pitch and roll count only when ok is true; otherwise main prints
// why, with lines beside it. lines stays 0 if the chain stops before its output is read.
struct Hugin {
  bool ok = false;
  double pitch = 0.0, roll = 0.0;
  int lines = 0;
  std::string why;
};

// The shell returns 0 only if all four tools are on the PATH, as one miss ends the && chain.
bool have_linefind() {
  return std::system("command -v linefind >/dev/null 2>&1 && command -v pto_gen >/dev/null 2>&1 && "
                     "command -v autooptimiser >/dev/null 2>&1 && command -v pto_var >/dev/null 2>&1") == 0;
}

// Returns the number after the first blank-separated token that starts with key: with key "p", the
// token "p-3.25" gives -3.25. The match is by prefix, so an earlier token starting with the same
// letters would win. NAN marks an absent key, which the caller tests with isfinite.
double field(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  std::string tok;
  while (in >> tok)
    if (tok.rfind(key, 0) == 0) return std::atof(tok.c_str() + key.size());
  return NAN;
}

// pto_gen -> linefind -> pitch and roll free -> autooptimiser, on a TIFF of
// the picture's exact pixels.
Hugin run_linefind(const Image& img, double viewangle, const std::string& dir, int max_lines) {
  Hugin h;
  // A header over the image's own bytes, not a copy, so img must be 8-bit RGB with unpadded rows.
  // cvtColor only reads it, which makes the const_cast harmless.
  cv::Mat rgb(img.height, img.width, CV_8UC3, const_cast<std::uint8_t*>(img.data.data()));
  cv::Mat bgr;
  // imwrite takes its channels in BGR order.
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  const std::string tif = dir + "/photo.tif";
  if (!cv::imwrite(tif, bgr)) {
    h.why = "cannot write " + tif;
    return h;
  }
  char va[32];
  std::snprintf(va, sizeof va, "%.6f", viewangle);
  // The cd lets the tools use bare file names, and && stops at the first failure. The first step
  // truncates the log and the others append. A second call in the same directory reuses these
  // names, so results must be read before the next run.
  const std::string cmd = "cd '" + dir + "' && pto_gen -f " + va + " -o gen.pto photo.tif >log 2>&1 && " +
                          "linefind -l " + std::to_string(max_lines) + " -o lines.pto gen.pto >>log 2>&1 && " +
                          "pto_var --opt p0,r0 -o vars.pto lines.pto >>log 2>&1 && " +
                          "autooptimiser -n -o opt.pto vars.pto >>log 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    h.why = "hugin tools failed";
    return h;
  }
  std::ifstream lines(dir + "/lines.pto");
  // Control point lines in a project start with "c ".
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("c ", 0) == 0) ++h.lines;
  std::ifstream opt(dir + "/opt.pto");
  for (std::string l; std::getline(opt, l);)
    if (l.rfind("i ", 0) == 0) {
      h.pitch = field(l, "p");
      h.roll = field(l, "r");
      // Two unknowns, pitch and roll, are fitted, so fewer than two lines can't settle them.
      h.ok = std::isfinite(h.pitch) && std::isfinite(h.roll) && h.lines >= 2;
      if (!h.ok) h.why = "fewer than two lines";
    }
  return h;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 1, 2, 4, 10 gives 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

double rms(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return v.empty() ? 0.0 : std::sqrt(s / v.size());
}

double max_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  // The option is seen only as the first argument, and then the shell probe is skipped.
  const bool linefind = !(argc > 1 && std::string(argv[1]) == "--no-linefind") && have_linefind();
  // mkdtemp writes the final name over the Xs, so this must be a writable array, and dir points
  // into it.
  char tmpl[] = "/tmp/lentavo-bench-estimate.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;

  // 3 view angles x 7 inclinations x 2 variants make 42 cases.
  std::vector<Case> cases;
  for (double va : {40.0, 65.0, 90.0})
    for (double incl : {-30.0, -15.0, -5.0, 0.0, 5.0, 15.0, 30.0})
      for (int variant = 0; variant < 2; ++variant) {
        // Clean and level, or noisy, JPEG and rolled.
        const double roll = variant == 0 ? 0.0 : (incl >= 0.0 ? 1.5 : -2.0);
        cases.push_back({va, incl, roll, variant == 0 ? 0.0 : 3.0, variant == 0 ? 0 : 80});
      }

  std::printf("# 1200 x 800 rendered scenes; errors in degrees; linefind%s\n",
              linefind ? " via pto_gen, linefind, pto_var --opt p0,r0, autooptimiser -n" : " not run");
  std::printf("%-5s %-6s %-5s %-9s | %-8s %-8s %-6s %-8s %-5s %-6s | %-8s %-8s %-5s\n", "va", "incl", "roll",
              "degraded", "est", "err", "unc", "rollerr", "lines", "ms", "lf err", "lf roll", "lf n");
  std::printf("# lf: linefind -l 5 (its default), then -l 50\n");
  // Sums of squares and largest absolute errors, over the n cases whose status is ok.
  double se = 0.0, sr = 0.0, me = 0.0, mr = 0.0;
  int n = 0;
  std::vector<double> ours_e, ours_r;
  // Index 0 holds the runs with 5 lines, index 1 those with 50.
  struct Errors {
    std::vector<double> e, r;
    int failed = 0;
  } lf[2];
  for (const Case& c : cases) {
    scene::Camera cam;
    cam.viewangle = c.viewangle;
    cam.inclination = c.inclination;
    cam.roll = c.roll;
    cam.supersample = 2;
    Image img = scene::render_image(cam);
    // Noise goes in before JPEG, so the compression works on the noisy pixels.
    if (c.noise > 0.0) img = degrade::add_noise(std::move(img), c.noise);
    if (c.jpeg > 0) img = degrade::through_jpeg(img, c.jpeg);
    // The clock covers the estimate alone, not the rendering or degrading.
    const auto t0 = std::chrono::steady_clock::now();
    const InclinationEstimate e = estimate_inclination(img, c.viewangle);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Signed, estimate minus truth. The row below prints them whatever the status, but the summary
    // takes only ok cases.
    const double err = e.inclination - c.inclination, rerr = e.roll - c.roll;
    if (e.status == EstimateStatus::ok) {
      ++n;
      se += err * err;
      sr += rerr * rerr;
      me = std::max(me, std::fabs(err));
      ours_e.push_back(std::fabs(err));
      ours_r.push_back(std::fabs(rerr));
      mr = std::max(mr, std::fabs(rerr));
    }
    std::printf("%-5.0f %-+6.1f %-+5.1f %-9s | %-+8.4f %-+8.4f %-6.4f %-+8.4f %-5d %-6.0f |", c.viewangle,
                c.inclination, c.roll, c.jpeg ? "noise+jpg" : "clean", e.inclination, err, e.uncertainty, rerr,
                e.lines, ms);
    for (int k = 0; linefind && k < 2; ++k) {
      const Hugin h = run_linefind(img, c.viewangle, dir, k == 0 ? 5 : 50);
      if (h.ok) {
        // Hugin's pitch is compared with the inclination directly, both taken with the same sign.
        const double le = h.pitch - c.inclination, lr = h.roll - c.roll;
        lf[k].e.push_back(std::fabs(le));
        lf[k].r.push_back(std::fabs(lr));
        std::printf(" %-+8.4f %-+8.4f %-5d |", le, lr, h.lines);
      } else {
        ++lf[k].failed;
        std::printf(" %-23s |", (h.why + " (" + std::to_string(h.lines) + ")").c_str());
      }
    }
    std::printf("\n");
    // Shows each row as soon as its case is done, even when output goes to a pipe.
    std::fflush(stdout);
  }
  std::printf("# lentavo: %d/%zu estimated; inclination rms %.4f median %.4f max %.4f; roll rms %.4f median %.4f "
              "max %.4f\n",
              n, cases.size(), n ? std::sqrt(se / n) : 0.0, median(ours_e), me, n ? std::sqrt(sr / n) : 0.0,
              median(ours_r), mr);
  for (int k = 0; linefind && k < 2; ++k) {
    const Errors& l = lf[k];
    std::printf("# linefind -l %d: %zu/%zu estimated (%d failed); pitch rms %.4f median %.4f max %.4f; roll rms %.4f "
                "median %.4f max %.4f\n",
                k == 0 ? 5 : 50, l.e.size(), cases.size(), l.failed, rms(l.e), median(l.e), max_of(l.e), rms(l.r),
                median(l.r), max_of(l.r));
  }
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  return 0;
}
