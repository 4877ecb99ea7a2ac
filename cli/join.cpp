#include "join.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lentavo/exif.hpp"
#include "lentavo/row_blend.hpp"
#include "lentavo/row_join.hpp"
#include "map_image.hpp"
#include "photo.hpp"

namespace lentavo::cli {

namespace {

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// C locale, whatever the process's.
std::string fixed(double v, int decimals) {
  if (std::fabs(v) < 0.5 * std::pow(10.0, -decimals)) v = 0.0;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "lentavo: %s\n", what.c_str());
  return 1;
}

// The view angle every photo shares: the one given, or each one's EXIF.
std::optional<float> row_viewangle(const Options& opts, const std::vector<Photo>& photos, std::string* error) {
  if (opts.viewangle) return opts.viewangle;
  std::optional<float> first;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const ExifViewAngle va = exif_viewangle(photos[i].tags);
    if (!va.degrees) {
      *error = opts.inputs[i] + ": no view angle in its EXIF: give --view-angle, or --focal-length with --chip-width";
      return std::nullopt;
    }
    const float d = static_cast<float>(*va.degrees);
    if (!first) {
      first = d;
    } else if (std::fabs(d - *first) > 0.01f) {
      *error = opts.inputs[i] + ": view angle " + fixed(d, 2) + " from its EXIF, " + opts.inputs[0] + " " +
               fixed(*first, 2) + ": the photos of a row share one lens setting";
      return std::nullopt;
    }
  }
  return first;
}

}  // namespace

std::string check_join_options(const Options& o) {
  if (!o.output.empty() || !o.outdir.empty()) return "--join writes one picture: it takes no -o or -d";
  if (o.estimate) return "--join and --estimate do not go together";
  if (o.perspective || o.cylinder)
    return "--join maps onto the row's cylinder or cone: it takes no --perspective or --cylinder";
  if (o.rendering == Rendering::classic) return "--join uses the precise rendering: it takes no --classic";
  const OutputChoice c = output_type_for(o.join);
  if (!c.type) return o.join + ": " + c.refusal;
  if (!o.offsets.empty() && o.offsets == o.join) return "--offsets and --join name the same file";
  return "";
}

int run_join(const Options& opts) {
  const int threads = opts.jobs > 0 ? opts.jobs
                                    : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxJobs);
  // A file that is not the tool's is kept unless asked otherwise, checked
  // before any work (the write checks again).
  for (const std::string& out : {opts.join, opts.offsets}) {
    struct stat st{};
    if (out.empty() || lstat(out.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) return fail("cannot write " + out + ": " + std::strerror(EISDIR));
    if (!opts.overwrite) return fail("cannot write " + out + ": " + kExistsText);
  }
  std::vector<Photo> photos;
  for (const std::string& in : opts.inputs) {
    if (in == opts.join || in == opts.offsets) return fail(in + ": the output would replace an input");
    std::fprintf(stderr, "lentavo: reading %s (%zu/%zu)\n", in.c_str(), photos.size() + 1, opts.inputs.size());
    try {
      photos.push_back(read_photo(in));
    } catch (const PhotoError& e) {
      return fail(in + ": " + e.what());
    }
    if (!photos.back().warning.empty()) std::fprintf(stderr, "lentavo: %s: %s\n", in.c_str(), photos.back().warning.c_str());
  }
  std::string error;
  const std::optional<float> va = row_viewangle(opts, photos, &error);
  if (!va) return fail(error);

  // The photos lent to the core; the first keeps its metadata for the output.
  std::vector<Image> layers;
  for (Photo& p : photos) layers.push_back(core_layer(p.raster));
  std::vector<const Image*> views;
  for (const Image& l : layers) views.push_back(&l);
  std::vector<std::string> names;
  for (const std::string& in : opts.inputs) names.push_back(base_name(in));

  JoinSettings s;
  s.viewangle = static_cast<double>(*va);
  s.auto_inclination = opts.auto_inclination;
  s.inclination = static_cast<double>(opts.inclination);
  s.find_order = opts.find_order;
  s.threads = threads;
  const auto progress = [&](JoinStage stage, int k, int n) {
    switch (stage) {
      case JoinStage::estimate:
        std::fprintf(stderr, "lentavo: the inclination from the verticals of %d photos\n", n);
        break;
      case JoinStage::map:
        std::fprintf(stderr, "lentavo: mapping %s (%d/%d)\n", names[static_cast<std::size_t>(k)].c_str(), k + 1, n);
        break;
      case JoinStage::measure:
        std::fprintf(stderr, "lentavo: measuring the shifts between the %d photos\n", n);
        break;
      case JoinStage::place:
        std::fprintf(stderr, "lentavo: placing %s (%d/%d)\n", names[static_cast<std::size_t>(k)].c_str(), k + 1, n);
        break;
    }
  };
  const RowJoin j = join_row(views, names, s, progress);
  if (j.estimate && j.estimate->status == RowEstimateStatus::ok) std::fputs(format_row_estimate(*j.estimate).c_str(), stdout);
  if (j.shifts.status != JoinStatus::ok) return fail(j.shifts.message);

  std::printf("inclination=%s view_angle=%s pixels_per_radian=%s\n", fixed(j.inclination, 3).c_str(),
              fixed(s.viewangle, 3).c_str(), fixed(j.spacing, 3).c_str());
  for (const JoinReport& r : j.shifts.joins)
    std::printf("%s -> %s: shift=%s vertical=%s yaw_step=%s residual=%s confidence=%s\n",
                names[static_cast<std::size_t>(r.left)].c_str(), names[static_cast<std::size_t>(r.right)].c_str(),
                fixed(r.shift, 3).c_str(), fixed(r.vertical, 3).c_str(), fixed(r.yaw_step, 4).c_str(),
                fixed(r.residual, 3).c_str(), fixed(r.confidence, 3).c_str());
  if (j.shifts.closed)
    std::printf("closed row: the shifts summed to the circumference %s px within %s px\n",
                fixed(j.shifts.circumference, 3).c_str(), fixed(j.shifts.closure, 3).c_str());

  std::fprintf(stderr, "lentavo: blending %d x %d pixels\n", j.width, j.height);
  BlendSettings bs;
  bs.exposure = opts.exposure;
  Image row = blend_row(j, bs);
  if (row.width == 0) return fail("the row could not be blended");
  Raster out;
  out.width = row.width;
  out.height = row.height;
  out.channels = row.layout.channels;
  out.sample_bytes = sample_bytes(row.layout.type);
  out.data = std::move(row.data);

  if (!opts.offsets.empty()) {
    // Each photo's place: its mapped picture's top-left corner in the
    // joined row, and the residual of the join that placed it.
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
      double residual = 0.0;
      for (const JoinReport& r : j.shifts.joins)
        if (static_cast<std::size_t>(r.right) == i && !(j.shifts.closed && &r == &j.shifts.joins.back()))
          residual = r.residual;
      text += names[i] + " " + fixed(j.shifts.x[i], 4) + " " + fixed(j.shifts.y[i], 4) + " " + fixed(residual, 4) + "\n";
    }
    std::ofstream f(opts.offsets, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    if (!f) return fail(opts.offsets + ": cannot be written");
  }
  std::fprintf(stderr, "lentavo: writing %s\n", opts.join.c_str());
  try {
    write_photo(out, photos[0].meta, opts.join, *output_type_for(opts.join).type, threads, opts.overwrite);
  } catch (const PhotoError& e) {
    return fail(opts.join + ": " + e.what());
  }
  return 0;
}

}  // namespace lentavo::cli
