/*
 * Reads the input photos, hands them to the core to be mapped and placed, then reports, blends and
 * writes the result, either as one row or, with --sphere, as several rows on a sphere. run_join
 * does the steps common to both and leaves for join_on_sphere once the photos are loaded; each
 * path then runs its own join, report, blend and write. Photos, layers, views, names and lenses
 * are parallel lists in the order of opts.inputs, and the indices in the core's results point into
 * them. Measurements go to standard output, progress and errors to standard error. Failures return
 * 1 through fail.
 */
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
#include <vector>

#include "lentavo/exif.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/parallel.hpp"
#include "lentavo/row_blend.hpp"
#include "lentavo/row_join.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/sphere_join.hpp"
#include "map_image.hpp"
#include "photo.hpp"

namespace lentavo::cli {

namespace {

// Only '/' separates folders: "shots/a.jpg" gives "a.jpg", and a path without a slash comes back
// whole.
std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// C locale, whatever the process's.
std::string fixed(double v, int decimals) {
  // A value that would round to zero becomes plain zero, so no "-0.000" is printed: with 3
  // decimals the limit is 0.0005, and -0.0004 comes out as "0.000".
  if (std::fabs(v) < 0.5 * std::pow(10.0, -decimals)) v = 0.0;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

// Returns the exit status as well as printing, so that a caller can report and leave in one
// statement.
int fail(const std::string& what) {
  std::fprintf(stderr, "lentavo: %s\n", what.c_str());
  return 1;
}

// The view angle every photo shares: the one given, or each one's EXIF.
std::optional<float> row_viewangle(const Options& opts, const std::vector<Photo>& photos, std::string* error) {
  // A given angle wins outright: the EXIF is then not looked at, and photos without one are
  // accepted.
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

// The blended picture as the writer takes it.
Raster raster_of(Image img) {
  // The pixels are moved, not copied, so a caller that moves its Image in holds one copy of a
  // large picture; that Image's data must not be used afterwards.
  Raster out;
  out.width = img.width;
  out.height = img.height;
  out.channels = img.layout.channels;
  out.sample_bytes = sample_bytes(img.layout.type);
  out.data = std::move(img.data);
  return out;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Closed before the stream is tested, since buffered text may reach the disk only here: a full
  // disk then counts as a failure too.
  f.close();
  return static_cast<bool>(f);
}

// Each photo's lens, where lensfun has its profile, as a single photo's
// mapping takes it: its lines measured through it, its pixels undistorted.
std::vector<std::optional<LensDistortion>> lenses_of(const Options& opts, const std::vector<Photo>& photos,
                                                     const std::vector<std::string>& names) {
  std::vector<std::optional<LensDistortion>> out;
  for (std::size_t k = 0; k < photos.size(); ++k) {
    const std::optional<PhotoLens> lens =
        opts.lens_correction ? photo_lens(photos[k].tags, opts.crop_factor) : std::nullopt;
    // A photo without a profile still gets an empty entry, as does every photo when lens
    // correction is off; leaving it out would shift the later lenses onto the wrong photos.
    out.push_back(lens ? std::optional<LensDistortion>(lens->distortion) : std::nullopt);
    if (lens)
      std::fprintf(stderr, "lentavo: %s: lens: %s, distortion corrected\n", names[k].c_str(), lens->name.c_str());
  }
  return out;
}

// The pixels come through views, as run_join has already moved them out of photos; from photos
// only the tags and the first one's metadata are read here.
int join_on_sphere(const Options& opts, std::vector<Photo>& photos, const std::vector<const Image*>& views,
                   const std::vector<std::string>& names, double viewangle, int threads) {
  SphereJoinSettings s;
  s.viewangle = viewangle;
  s.rows = opts.rows;
  s.threads = threads;
  s.lenses = lenses_of(opts, photos, names);
  const auto progress = [&](JoinStage stage, int k, int n) {
    switch (stage) {
      case JoinStage::estimate:
        // Printed only for the call with a negative k, so calls that carry a photo's index stay
        // silent at this stage. The map and place stages use k as an index into names.
        if (k < 0) std::fprintf(stderr, "lentavo: the inclinations from the verticals of %d photos\n", n);
        break;
      case JoinStage::map:
        std::fprintf(stderr, "lentavo: mapping %s onto the sphere (%d/%d)\n", names[static_cast<std::size_t>(k)].c_str(),
                     k + 1, n);
        break;
      case JoinStage::measure:
        std::fprintf(stderr, "lentavo: measuring the shifts between the %d photos\n", n);
        break;
      case JoinStage::place:
        std::fprintf(stderr, "lentavo: placing %s\n", names[static_cast<std::size_t>(k)].c_str());
        break;
    }
  };
  const SphereJoin j = join_sphere(views, names, s, progress);
  // Must precede the report and the blend, which rely on a join that succeeded.
  if (j.status != JoinStatus::ok) return fail(j.message);

  std::printf("view_angle=%s pixels_per_radian=%s rows=%zu\n", fixed(viewangle, 3).c_str(), fixed(j.f, 3).c_str(),
              j.rows.size());
  for (std::size_t r = 0; r < j.rows.size(); ++r) {
    const SphereRow& row = j.rows[r];
    std::string members;
    // Each name brings its own leading space, so the list follows the colon directly: "photos=2:
    // a.jpg b.jpg".
    for (const int k : row.photos) members += " " + names[static_cast<std::size_t>(k)];
    std::printf("row %zu: inclination=%s uncertainty=%s corrected=%s photos=%zu:%s\n", r + 1,
                fixed(row.inclination, 3).c_str(), fixed(row.uncertainty, 3).c_str(), fixed(row.corrected, 3).c_str(),
                row.photos.size(), members.c_str());
    if (row.closed)
      std::printf("row %zu closed: the shifts summed to the circumference %s px within %s px\n", r + 1,
                  fixed(j.circumference, 3).c_str(), fixed(row.closure, 3).c_str());
  }
  // Each photo's camera as placed: its yaw from the first photo's, its
  // row's inclination and its own roll.
  for (std::size_t k = 0; k < names.size(); ++k) {
    const SphereRow& row = j.rows[static_cast<std::size_t>(j.row_of[k])];
    // Pixels over pixels per radian give radians, then degrees: 500 px at f = 1000 is 0.5 rad, or
    // 28.6479 degrees.
    double yaw = (j.x[k] - row.left) / j.f * 180.0 / kPi;
    // Wraps the yaw into -180 up to but not including 180: 270 becomes -90, and 180 becomes -180.
    yaw -= 360.0 * std::floor((yaw + 180.0) / 360.0);
    std::printf("%s: row=%d yaw=%s inclination=%s roll=%s\n", names[k].c_str(), j.row_of[k] + 1,
                fixed(yaw, 4).c_str(), fixed(row.inclination, 4).c_str(), fixed(j.roll[k], 4).c_str());
  }
  for (const RowStep& st : j.steps)
    std::printf("rows %d -> %d: vertical step=%s from the inclinations=%s overlaps=%d\n", st.lower + 1, st.upper + 1,
                fixed(st.measured, 3).c_str(), fixed(st.predicted, 3).c_str(), st.overlaps);
  // Stays 0 for a photo that no overlap mentions.
  std::vector<double> worst(names.size(), 0.0);
  for (const SphereOverlap& o : j.overlaps) {
    std::printf("%s -> %s: shift=%s vertical=%s residual=%s,%s confidence=%s%s\n",
                names[static_cast<std::size_t>(o.a)].c_str(), names[static_cast<std::size_t>(o.b)].c_str(),
                fixed(o.dx, 3).c_str(), fixed(o.dy, 3).c_str(), fixed(o.residual_x, 3).c_str(),
                fixed(o.residual_y, 3).c_str(), fixed(o.confidence, 3).c_str(), o.between_rows ? " between rows" : "");
    // The length of the residual over both axes, 3 and 4 px giving 5, is charged to both photos of
    // the overlap; each keeps its largest.
    const double r = std::hypot(o.residual_x, o.residual_y);
    for (const int k : {o.a, o.b}) worst[static_cast<std::size_t>(k)] = std::max(worst[static_cast<std::size_t>(k)], r);
  }

  std::fprintf(stderr, "lentavo: blending %d x %d pixels\n", j.width, j.height);
  BlendSettings bs;
  bs.exposure = opts.exposure;
  Image pano = blend_sphere(j, bs);
  // A zero width is how a failed blend shows; caught before either output is opened.
  if (pano.width == 0) return fail("the panorama could not be blended");
  // Where the picture lies on the full sphere: a full circle from the
  // sphere's column 0.
  const int left = j.full ? 0 : ((j.left + j.crop) % j.full_width + j.full_width) % j.full_width;
  if (!opts.offsets.empty()) {
    // Each photo's mapped window in the panorama, and the largest residual
    // of its overlaps.
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Sphere columns become columns of the cropped picture, whose left edge lies at j.left +
      // j.crop.
      double x = j.x[i] - (j.left + j.crop);
      // A full circle starts at column 0 instead, so x is wrapped into one turn: with a
      // circumference of 6000, -50 becomes 5950 and 6100 becomes 100.
      if (j.full) x = j.x[i] - std::floor(j.x[i] / j.circumference) * j.circumference;
      text += names[i] + " " + fixed(x, 4) + " " + fixed(j.y[i] - j.top, 4) + " " + fixed(worst[i], 4) + "\n";
    }
    if (!write_text(opts.offsets, text)) return fail(opts.offsets + ": cannot be written");
  }
  Metadata meta = photos[0].meta;
  // Reads the size of pano, so it comes before the pixels are moved out below. The left column is
  // already wrapped into the full width: -50 of 6000 is passed as 5950.
  describe_panorama(meta, PanoramaWindow{j.f, j.full_width, j.full_height, pano.width, pano.height, left, j.top});
  std::fprintf(stderr, "lentavo: writing %s\n", opts.join.c_str());
  try {
    // Dereferencing the type relies on check_join_options having refused an output name that has
    // none.
    write_photo(raster_of(std::move(pano)), meta, opts.join, *output_type_for(opts.join).type, threads, opts.overwrite);
  } catch (const PhotoError& e) {
    return fail(opts.join + ": " + e.what());
  }
  return 0;
}

}  // namespace

// Returns the first conflict found, so a command line with several shows one at a time. It looks
// at options and names only and opens no photo.
std::string check_join_options(const Options& o) {
  if (!o.output.empty() || !o.outdir.empty()) return "--join writes one picture: it takes no -o or -d";
  if (o.estimate) return "--join and --estimate do not go together";
  if (o.perspective || o.cylinder)
    return "--join maps onto the row's cylinder or cone: it takes no --perspective or --cylinder";
  if (o.sphere && !o.auto_inclination)
    return "--join --sphere finds each row's inclination from its photos: it takes --inclination auto only";
  if (!o.sphere && !o.rows.empty()) return "--rows goes with --join --sphere";
  if (o.rendering == Rendering::classic) return "--join uses the precise rendering: it takes no --classic";
  const OutputChoice c = output_type_for(o.join);
  if (!c.type) return o.join + ": " + c.refusal;
  // The offsets are written first, so under one name the picture would be written to the path that
  // holds them.
  if (!o.offsets.empty() && o.offsets == o.join) return "--offsets and --join name the same file";
  return "";
}

int run_join(const Options& opts) {
  // A positive job count is taken as given; otherwise the core count is used, held between 1 and
  // kMaxJobs.
  const int threads = opts.jobs > 0 ? opts.jobs : std::clamp(available_cores(), 1, kMaxJobs);
  // A file that is not the tool's is kept unless asked otherwise, checked
  // before any work (the write checks again).
  for (const std::string& out : {opts.join, opts.offsets}) {
    // lstat looks at a link itself, so a link whose target is gone still counts as an existing
    // file. An empty name means that output was not asked for.
    struct stat st{};
    if (out.empty() || lstat(out.c_str(), &st) != 0) continue;
    // Tested before the overwrite flag, because a folder is refused even when overwriting is
    // allowed.
    if (S_ISDIR(st.st_mode)) return fail("cannot write " + out + ": " + std::strerror(EISDIR));
    if (!opts.overwrite) return fail("cannot write " + out + ": " + kExistsText);
  }
  std::vector<Photo> photos;
  for (const std::string& in : opts.inputs) {
    // Holds with overwriting allowed too, since the source photo would be lost.
    if (in == opts.join || in == opts.offsets) return fail(in + ": the output would replace an input");
    std::fprintf(stderr, "lentavo: reading %s (%zu/%zu)\n", in.c_str(), photos.size() + 1, opts.inputs.size());
    try {
      // One unreadable photo ends the run rather than being skipped, which keeps photos[i] the
      // photo of opts.inputs[i].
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
  // core_layer moves the pixels out of each raster, so from here on photos serve for their tags
  // and metadata only.
  for (Photo& p : photos) layers.push_back(core_layer(p.raster));
  std::vector<const Image*> views;
  // Taken once layers is complete: a later push_back could reallocate it and leave these pointers
  // dangling. layers must also outlive the join.
  for (const Image& l : layers) views.push_back(&l);
  std::vector<std::string> names;
  for (const std::string& in : opts.inputs) names.push_back(base_name(in));

  if (opts.sphere) return join_on_sphere(opts, photos, views, names, static_cast<double>(*va), threads);

  JoinSettings s;
  s.viewangle = static_cast<double>(*va);
  s.auto_inclination = opts.auto_inclination;
  s.inclination = static_cast<double>(opts.inclination);
  s.find_order = opts.find_order;
  s.threads = threads;
  s.lenses = lenses_of(opts, photos, names);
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
  // Printed before the shifts are checked, so a usable inclination estimate is shown even when the
  // placing fails.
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
  const Raster out = raster_of(std::move(row));

  if (!opts.offsets.empty()) {
    // Each photo's place: its mapped picture's top-left corner in the
    // joined row, and the residual of the join that placed it.
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Stays 0 for a photo that no counted join has on its right.
      double residual = 0.0;
      // In a closed row the last join is left out, being the one that comes back round: with 0 ->
      // 1, 1 -> 2, 2 -> 0, photo 0 keeps 0 and photos 1 and 2 take the residuals of the first two.
      for (const JoinReport& r : j.shifts.joins)
        if (static_cast<std::size_t>(r.right) == i && !(j.shifts.closed && &r == &j.shifts.joins.back()))
          residual = r.residual;
      text += names[i] + " " + fixed(j.shifts.x[i], 4) + " " + fixed(j.shifts.y[i], 4) + " " + fixed(residual, 4) + "\n";
    }
    if (!write_text(opts.offsets, text)) return fail(opts.offsets + ": cannot be written");
  }
  std::fprintf(stderr, "lentavo: writing %s\n", opts.join.c_str());
  try {
    Metadata meta = photos[0].meta;
    // Uses the inclination the join returned, not the one in the settings, since with
    // auto_inclination the two may differ.
    describe_row(meta, row_transform(s.viewangle, j.inclination), j.spacing, j.inclination);
    write_photo(out, meta, opts.join, *output_type_for(opts.join).type, threads, opts.overwrite);
  } catch (const PhotoError& e) {
    return fail(opts.join + ": " + e.what());
  }
  return 0;
}

}  // namespace lentavo::cli
