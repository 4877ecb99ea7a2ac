#include "batch.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vips/vips.h>

#include "lentavo/estimate.hpp"
#include "lentavo/exif.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/parallel.hpp"
#include "lentavo/geometry.hpp"
#include "map_image.hpp"
#include "photo.hpp"

namespace lentavo::cli {

namespace {

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stem(const std::string& path) {
  const std::string base = base_name(path);
  const std::size_t dot = base.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Cores that no running photo holds.  Each photo holds one, on its own
// thread; a stage that runs on more borrows from here and gives them back,
// and a worker that runs out of photos gives its core up.  So the threads
// at work never exceed -j, and the last photos of a folder get the cores
// the first ones freed.
struct CorePool {
  std::atomic<int> free{0};

  int take(int want) {
    int have = free.load();
    while (want > 0 && have > 0) {
      const int n = std::min(want, have);
      if (free.compare_exchange_weak(have, have - n)) return n;
    }
    return 0;
  }
  void give(int n) { free += n; }
};

// Cores taken from the pool for one stage, given back however it ends.
struct Borrowed {
  CorePool& pool;
  int n;
  ~Borrowed() { pool.give(n); }
};

// What one photo holds of the budget, given back however it ends.
struct Held {
  MemoryBudget& budget;
  std::uint64_t bytes = 0;
  ~Held() { budget.give(bytes); }
  bool take(std::uint64_t n) {
    if (!budget.take(n)) return false;
    bytes += n;
    return true;
  }
  bool try_take(std::uint64_t n) {
    if (!budget.try_take(n)) return false;
    bytes += n;
    return true;
  }
  void give_all() {
    budget.give(bytes);
    bytes = 0;
  }
};

struct Outcome {
  bool ok = false;
  bool skipped = false;
  std::string message;  // the failure, or a note on a success
  std::string warning;
  std::string estimate;  // the inclination found and used, with --inclination auto
  std::string details;   // -v: the numbers the photo was mapped with
  double seconds = 0.0;
  int threads = 0;  // that mapped and wrote it
};

// The progress line is on a terminal: the interrupt handler clears it.
std::atomic<bool> progress_line_drawn{false};

// The photo's view angle: the one given, or from its EXIF.  text says where
// it came from, or why there is none; warning, ways of the EXIF that
// disagree with the one used.
struct ViewAngle {
  std::optional<float> degrees;
  std::string text;
  std::string way;  // for the estimate's line
  std::string warning;
  std::string source;  // for -v: the options, or "EXIF " and the way
};

ViewAngle view_of(const Photo& photo, const Options& opts) {
  if (opts.viewangle) return {opts.viewangle, "", opts.viewangle_given_as, "", opts.viewangle_given_as};
  const ExifViewAngle va = photo_viewangle(photo.tags, opts.crop_factor);
  if (!va.degrees) {
    std::string advice = "give --view-angle, or --focal-length with --chip-width";
    if (va.missing & kExifCropFactor) advice = "give --crop-factor, --view-angle, or --focal-length with --chip-width";
    return {std::nullopt, "no view angle in its EXIF (missing " + exif_missing_text(va.missing) + "): " + advice, "",
            "", ""};
  }
  const float degrees = static_cast<float>(*va.degrees);
  const std::string way = exif_way_text(va);
  char note[64];
  std::snprintf(note, sizeof note, "view angle %.2f from ", static_cast<double>(degrees));
  std::string warning;
  if (!va.disagreeing.empty()) {
    char used[48];
    std::snprintf(used, sizeof used, "; %.2f used, from ", static_cast<double>(degrees));
    warning = "its EXIF disagrees on the view angle: " + exif_disagreement_text(va) + used + way;
  }
  return {degrees, note + way, way, warning, "EXIF " + way};
}

// The photo's lens where lensfun has its profile, unless it is to be kept.
std::optional<PhotoLens> lens_of(const Photo& photo, const Options& opts) {
  if (!opts.lens_correction) return std::nullopt;
  return photo_lens(photo.tags, opts.crop_factor);
}

std::string lens_text(const PhotoLens& lens) { return "lens: " + lens.name + ", distortion corrected"; }

// The estimate on the photo's own samples, lent to the core's layout and
// given back, so that a photo is never held twice; its lines measured
// through the lens, when there is one.
InclinationEstimate estimate_photo(Raster& r, float viewangle, const std::optional<PhotoLens>& lens) {
  Image img = core_layer(r);
  const InclinationEstimate e = estimate_inclination(img, static_cast<double>(viewangle), Box{0, 0, img.width, img.height},
                                                     lens ? &lens->distortion : nullptr);
  r.data = std::move(img.data);
  return e;
}

// The shortest text that reads back as the same float: what the mapping
// used, exactly.
std::string float_text(float v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::uint64_t raster_bytes(const Raster& r) {
  return static_cast<std::uint64_t>(r.width) * static_cast<std::uint64_t>(r.height) *
         static_cast<std::uint64_t>(r.channels * r.sample_bytes);
}


// -v: the view angle and where it came from, the inclination and the
// transform a photo was mapped with.
std::string mapped_with(const TransformVals& v, const ViewAngle& va, const Options& opts) {
  char buf[160];
  const char* transform = opts.sphere                          ? "sphere"
                          : opts.cylinder                       ? "cylinder"
                          : v.perspective != 0                  ? "perspective correction"
                          : std::fabs(v.inclination) > 0.0001f ? "cone"
                                                                : "cylinder";
  std::snprintf(buf, sizeof buf, "view angle %s (%s), inclination %s, %s, %s", float_text(v.viewangle).c_str(),
                va.source.c_str(), float_text(v.inclination).c_str(),
                transform, opts.rendering == Rendering::precise ? "precise" : "classic");
  return buf;
}

// The estimate as this run reads it.  The advice to level a rolled photo
// first holds for the classic rendering alone: the precise one levels it in
// the same resampling, given the roll, and a run at each photo's own roll
// has done so.
InclinationEstimate as_advised(InclinationEstimate e, const Options& opts) {
  if (!e.level_first || opts.rendering == Rendering::classic) return e;
  if (opts.auto_roll) {
    e.level_first = false;
    e.message.clear();
    return e;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "roll %.2f degrees: --roll auto (or --roll %.2f) levels the photo in the same resampling; "
                "--classic does not rotate",
                e.roll, e.roll);
  e.message = buf;
  return e;
}

// A photo read up to its pixels: planned, its memory held and its decoding
// started, so that it can decode while the photo before it is mapped.
struct Prepared {
  Outcome out;
  bool ready = false;     // to be mapped and written
  bool deferred = false;  // its memory did not fit beside what is held: prepared again once nothing is
  Photo photo;
  PhotoPlan pp;
  std::unique_ptr<Held> held;
  std::unique_ptr<StreamedPhoto> streamed;
  TransformVals vals;
  ViewAngle va;
  double roll = 0.0;
  std::chrono::steady_clock::time_point start;
};

// ahead: another photo of this worker holds memory, so none is waited for
// (a photo that does not fit now is deferred), or two workers could each
// wait for what the other holds.
Prepared prepare(const Job& job, const Options& opts, int share, MemoryBudget& budget, bool ahead) {
  Prepared p;
  Outcome& out = p.out;
  if (!job.refusal.empty()) {
    out.message = job.refusal;
    return p;
  }
  if (job.skip) {
    out.ok = out.skipped = true;
    out.message = "skipped: " + job.output + " exists";
    return p;
  }
  p.start = std::chrono::steady_clock::now();
  try {
    // The header first: the size it claims is planned and held against the
    // budget before a pixel is decoded.
    p.photo = read_photo_header(job.input);
    Photo& photo = p.photo;
    p.va = view_of(photo, opts);
    const ViewAngle& va = p.va;
    out.warning = photo.warning;
    if (!va.warning.empty()) out.warning += (out.warning.empty() ? "" : "; ") + va.warning;
    out.message = va.text;
    if (!va.degrees) return p;
    const float viewangle = *va.degrees;
    // The estimate measures through the lens, as the plug-in's does; the
    // precise mapping corrects it, the classic one is a pinhole's.
    const std::optional<PhotoLens> lens = lens_of(photo, opts);
    p.vals = transform_vals(opts, viewangle);
    TransformVals& vals = p.vals;
    const bool exif = !photo.meta.exif.empty();
    const bool turned = photo.orientation > 1 && photo.orientation <= 8;
    p.held.reset(new Held{budget});
    Held& held = *p.held;
    PhotoPlan& pp = p.pp;
    p.roll = opts.roll;
    double& roll = p.roll;
    auto refused = [&] {
      out.message = refusal_text(photo.raster, projection_of(opts, vals), vals, roll, pp.why, pp.peak);
      return std::move(p);
    };
    auto defer = [&] {
      held.give_all();
      p.deferred = true;
      return std::move(p);
    };
    auto take = [&](std::uint64_t n) { return ahead && n <= budget.total ? held.try_take(n) : held.take(n); };
    if (opts.auto_inclination || opts.auto_roll) {
      // The plan waits for the estimate: the decoded photo is held first.
      const std::uint64_t decoding = (turned ? 2 : 1) * raster_bytes(photo.raster);
      if (!take(decoding)) {
        if (ahead && decoding <= budget.total) return defer();
        pp.why = Refusal::output_memory;
        pp.peak = decoding;
        return refused();
      }
      read_pixels(job.input, photo);
      const InclinationEstimate e = estimate_photo(photo.raster, viewangle, lens);
      if (e.status != EstimateStatus::ok) {
        out.message = format_estimate(e);
        return p;
      }
      std::string at;
      if (opts.auto_inclination) {
        vals.inclination = static_cast<float>(e.inclination);
        at = "inclination " + float_text(vals.inclination);
      }
      if (opts.auto_roll) {
        roll = static_cast<float>(e.roll);
        at += (at.empty() ? "roll " : " and roll ") + float_text(static_cast<float>(roll));
      }
      out.estimate = format_estimate(as_advised(e, opts)) + "; mapped at " + at;
      pp = plan_photo(photo.raster, projection_of(opts, vals), vals, opts.rendering, roll, job.type, exif, turned,
                      share);
      if (!pp.plan) return refused();
      if (pp.peak > held.bytes && !held.try_take(pp.peak - held.bytes)) {
        // Not beside the photos running now: the pixels are given up and
        // decoded again once the whole run fits, so that a photo never
        // waits while it holds memory.
        photo.raster.data = {};
        if (ahead) return defer();
        held.give_all();
        held.take(pp.peak);
        read_pixels(job.input, photo);
      }
    } else {
      pp = plan_photo(photo.raster, projection_of(opts, vals), vals, opts.rendering, roll, job.type, exif, turned,
                      share);
      if (pp.plan && !take(pp.peak) && ahead && pp.peak <= budget.total) return defer();
      if (!pp.plan || held.bytes < pp.peak) {
        if (pp.plan) pp.why = Refusal::output_memory;
        return refused();
      }
      // Decoded on a thread of its own from now on: while the photo before
      // it is mapped, then beside its own first bands.
      p.streamed = std::make_unique<StreamedPhoto>();
      stream_photo(*p.streamed, job.input, photo);
    }
    if (lens && pp.plan->rendering == Rendering::precise) {
      pp.plan->lens = lens->distortion;
      out.message += (out.message.empty() ? "" : "; ") + lens_text(*lens);
    } else if (lens && (opts.auto_inclination || opts.auto_roll)) {
      out.message += (out.message.empty() ? "" : "; ") +
                     ("lens: " + lens->name + ", measured through by the estimate, kept by the classic rendering");
    }
    describe_mapping(photo.meta, *pp.plan, vals.inclination, roll);
    p.ready = true;
  } catch (const PhotoError& e) {
    out.message = e.what();
  } catch (const std::bad_alloc&) {
    out.message = "not enough memory for this photo";
  }
  return p;
}

// Maps a prepared photo as it is written: each band computed and
// compressed on the thread that writes it, on share cores where free.
Outcome finish(Prepared& p, const Job& job, const Options& opts, CorePool& pool, int share,
               const std::function<void(double)>& progress) {
  Outcome& out = p.out;
  if (!p.ready) return out;
  try {
    {
      const Borrowed cores{pool, pool.take(share - 1)};
      out.threads = 1 + cores.n;
      if (!p.streamed) {
        write_photo(mapped_image(std::move(p.photo.raster), *p.pp.plan), p.photo.meta, job.output, job.type,
                    out.threads, opts.overwrite, progress);
      } else {
        try {
          write_photo(mapped_image(p.streamed->box, *p.pp.plan), p.photo.meta, job.output, job.type, out.threads,
                      opts.overwrite, progress);
        } catch (const PhotoError&) {
          // A photo that cannot be decoded fails as it did when decoded first.
          DecodedRows& rows = p.streamed->box->rows;
          std::lock_guard<std::mutex> lock(rows.mutex);
          if (rows.failed && !rows.stop) throw PhotoError(rows.failure);
          throw;
        }
      }
    }
    out.ok = true;
    out.details = mapped_with(p.vals, p.va, opts);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - p.start).count();
  } catch (const PhotoError& e) {
    out.message = e.what();
  } catch (const std::bad_alloc&) {
    out.message = "not enough memory for this photo";
  }
  return out;
}

// Photos done and the current one on one redrawn line on a terminal, the
// bar filled by the share of every photo's pixels mapped and written, those
// in flight included; one plain line per photo elsewhere.  Everything goes
// to standard error.
struct Progress {
  bool tty = false;
  int columns = 80;
  int total = 0;
  int done = 0;
  int verbosity = 1;
  std::vector<std::string> running;  // in the order they started
  std::vector<double> share;         // per job, 0 to 1
  std::chrono::steady_clock::time_point drawn{};
  std::mutex mutex;

  bool bar() const { return tty && verbosity > 0; }

  // The latest photo still running, cut to the terminal's width so that
  // the line never wraps and can always be redrawn in place.
  void draw() {
    constexpr int kBar = 30;
    double sum = 0.0;
    for (const double f : share) sum += f;
    const int fill = total > 0 ? std::clamp(static_cast<int>(sum * kBar / total), 0, kBar) : kBar;
    std::string line = "[";
    line.append(static_cast<std::size_t>(fill), '#').append(static_cast<std::size_t>(kBar - fill), '.');
    line.append("] ").append(std::to_string(done)).append("/").append(std::to_string(total));
    if (!running.empty()) line.append(" ").append(running.back());
    if (columns > 1 && line.size() >= static_cast<std::size_t>(columns))
      line.resize(static_cast<std::size_t>(columns - 1));
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    progress_line_drawn = true;
    drawn = std::chrono::steady_clock::now();
  }

  void clear_line() {
    std::fprintf(stderr, "\r\033[K");
    progress_line_drawn = false;
  }

  void started(const Job& job) {
    std::lock_guard<std::mutex> lock(mutex);
    running.push_back(base_name(job.input));
    if (bar()) draw();
  }

  // From any thread, often: redrawn at most ten times a second.
  void advanced(std::size_t job, double fraction) {
    std::lock_guard<std::mutex> lock(mutex);
    share[job] = std::max(share[job], std::min(fraction, 1.0));
    if (bar() && std::chrono::steady_clock::now() - drawn >= std::chrono::milliseconds(100)) draw();
  }

  void finished(std::size_t index, const Job& job, const Outcome& o) {
    std::lock_guard<std::mutex> lock(mutex);
    ++done;
    share[index] = 1.0;
    const auto it = std::find(running.begin(), running.end(), base_name(job.input));
    if (it != running.end()) running.erase(it);
    if (bar()) clear_line();
    if (!o.warning.empty()) std::fprintf(stderr, "lentavo: %s: %s\n", job.input.c_str(), o.warning.c_str());
    if (!o.estimate.empty() && verbosity > 0)
      std::fprintf(stderr, "lentavo: %s: %s\n", job.input.c_str(), o.estimate.c_str());
    if (!o.ok) {
      std::fprintf(stderr, "lentavo: %s: %s\n", job.input.c_str(), o.message.c_str());
    } else if (o.skipped) {
      if (verbosity > 1 || (!tty && verbosity > 0))
        std::fprintf(stderr, "lentavo: [%d/%d] %s: %s\n", done, total, job.input.c_str(), o.message.c_str());
    } else if (verbosity > 1) {
      std::fprintf(stderr, "lentavo: [%d/%d] %s -> %s: %s; %d thread%s, %.2f s\n", done, total, job.input.c_str(),
                   job.output.c_str(), o.details.c_str(), o.threads, o.threads == 1 ? "" : "s", o.seconds);
    } else if (!tty && verbosity > 0) {
      std::fprintf(stderr, "lentavo: [%d/%d] %s -> %s%s%s%s\n", done, total, job.input.c_str(),
                   job.output.c_str(), o.message.empty() ? "" : " (", o.message.c_str(),
                   o.message.empty() ? "" : ")");
    }
    if (bar() && done < total) draw();
    std::fflush(stderr);
  }
};

// The parent folder of a path, or empty for a bare name.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
}

}  // namespace

std::vector<Job> plan_jobs(const Options& opts) {
  std::vector<Job> jobs;
  std::set<std::string> taken;
  for (const std::string& in : opts.inputs) {
    Job job;
    job.input = in;
    if (!opts.output.empty()) {
      job.output = is_output_template(opts.output) ? expand_output_template(opts.output, in) : opts.output;
      job.type = output_type_for(job.output).type.value_or(OutputType::png);
    } else {
      job.type = opts.dir_type;
      std::string dir = opts.outdir;
      if (dir.back() != '/') dir += '/';
      job.output = dir + stem(in) + (job.type == OutputType::png ? ".png" : ".tif");
    }
    if (!taken.insert(job.output).second)
      job.refusal = "another input is already written to " + job.output;
    jobs.push_back(std::move(job));
  }
  // An output replacing any input, not only its own, would lose a photo.
  for (Job& job : jobs)
    for (const std::string& in : opts.inputs)
      if (job.refusal.empty() && same_file(job.output, in))
        job.refusal = "its output " + job.output + " is an input, which is never overwritten";
  // A file that is not the tool's is kept unless asked otherwise (replaced
  // with --overwrite, its photo left alone with --skip-existing); the
  // rename checks again, for one made while the photos are mapped.
  struct stat st{};
  for (Job& job : jobs)
    if (job.refusal.empty() && lstat(job.output.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode))
        job.refusal = "cannot write " + job.output + ": " + std::strerror(EISDIR);
      else if (opts.skip_existing)
        job.skip = true;
      else if (!opts.overwrite)
        job.refusal = "cannot write " + job.output + ": " + kExistsText;
    }
  return jobs;
}

void report_interrupted() {
  static const char clear[] = "\r\033[K";
  static const char said[] = "lentavo: interrupted\n";
  if (progress_line_drawn.load()) (void)!write(STDERR_FILENO, clear, sizeof clear - 1);
  (void)!write(STDERR_FILENO, said, sizeof said - 1);
}

Parallelism parallelism(int jobs, int photos, int cores_a_photo) {
  const int per = std::max(1, cores_a_photo);
  const int workers = std::max(1, std::min((jobs + per - 1) / per, photos));
  return {workers, std::max(1, jobs / workers)};
}

int run_batch(const Options& opts) {
  std::vector<Job> jobs = plan_jobs(opts);
  // A folder that cannot be made fails each photo with the reason.
  if (!opts.outdir.empty() && mkdir(opts.outdir.c_str(), 0777) != 0) {
    const int err = errno;
    struct stat st{};
    std::string why;
    if (err != EEXIST)
      why = "cannot make the folder " + opts.outdir + ": " + std::strerror(err);
    else if (stat(opts.outdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      why = "cannot write into " + opts.outdir + ": it is not a folder";
    if (!why.empty())
      for (Job& job : jobs)
        if (job.refusal.empty()) job.refusal = why;
  }
  if (!opts.output.empty() && is_output_template(opts.output)) {
    std::set<std::string> folders;
    for (const Job& job : jobs)
      if (const std::string f = folder_of(job.output); !f.empty() && folders.insert(f).second) (void)mkdir(f.c_str(), 0777);
  }
  // The cores the process may run on: a run confined to some (taskset, a
  // container) starts no more threads than it has.
  const int cores = std::clamp(available_cores(), 1, kMaxJobs);
  const int most = opts.jobs > 0 ? opts.jobs : cores;
  // A PNG a few cores at a time: each photo holds its decoded pixels and
  // the next one's, and its bands keep that many cores busy.  libvips
  // compresses a TIFF's strips on one thread: those a photo a core.
  const bool tiff = std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.type == OutputType::tiff; });
  const Parallelism par = parallelism(most, static_cast<int>(jobs.size()), tiff ? 1 : kCoresAPhoto);
  // libvips's own threads (decoding, the TIFF writer) share the photo's cores.
  vips_concurrency_set(par.threads_per_photo);

  Progress progress;
  progress.tty = isatty(STDERR_FILENO) != 0;
  winsize ws{};
  if (progress.tty && ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) progress.columns = ws.ws_col;
  progress.total = static_cast<int>(jobs.size());
  progress.verbosity = opts.verbosity;
  progress.share.assign(jobs.size(), 0.0);
  MemoryBudget budget;
  budget.total = budget.free = memory_bound();
  CorePool cores_free;
  cores_free.give(most - par.workers);
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0}, skipped{0};
  // Its share of the cores among the photos still to map, at most as
  // many as run at once: the last ones get the cores the first freed.
  auto share_of = [&](std::size_t i) {
    const int at_once = std::max(1, std::min(par.workers, static_cast<int>(jobs.size() - i)));
    return (most + at_once - 1) / at_once;
  };
  auto prepared = [&](std::size_t i, bool ahead) { return prepare(jobs[i], opts, share_of(i), budget, ahead); };
  auto work = [&] {
    std::size_t i = next++;
    if (i >= jobs.size()) {
      cores_free.give(1);
      return;
    }
    std::optional<Prepared> current = prepared(i, false);
    while (current) {
      // The next photo is read and decoded while this one is mapped on
      // several cores; a photo on one core has its decoder beside it.
      std::optional<Prepared> coming;
      std::size_t j = jobs.size();
      if (current->ready && par.threads_per_photo > 1 && (j = next++) < jobs.size()) coming = prepared(j, true);
      progress.started(jobs[i]);
      const Outcome o = finish(*current, jobs[i], opts, cores_free, share_of(i),
                               [&](double f) { progress.advanced(i, f); });
      if (!o.ok) ++failed;
      if (o.skipped) ++skipped;
      progress.finished(i, jobs[i], o);
      current.reset();
      if (!coming && j >= jobs.size() && (j = next++) < jobs.size()) coming = prepared(j, false);
      if (coming && coming->deferred) coming = prepared(j, false);
      current = std::move(coming);
      i = j;
    }
    cores_free.give(1);
  };
  std::vector<std::thread> workers;
  for (int w = 1; w < par.workers; ++w) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      // The workers made take the remaining photos; the missing ones' cores go to them.
      cores_free.give(par.workers - w);
      break;
    }
  }
  work();
  for (std::thread& t : workers) t.join();
  const int bad = failed.load(), left = skipped.load();
  if ((jobs.size() > 1 && opts.verbosity > 0) || bad > 0) {
    std::fprintf(stderr, "lentavo: %d of %zu photos mapped", static_cast<int>(jobs.size()) - bad - left,
                 jobs.size());
    if (left > 0) std::fprintf(stderr, ", %d skipped (their outputs exist)", left);
    std::fprintf(stderr, "\n");
  }
  return bad == 0 ? 0 : 1;
}

int run_estimates(const Options& opts) {
  int bad = 0;
  for (const std::string& in : opts.inputs) {
    std::string line;
    bool ok = false;
    try {
      Photo photo = read_photo(in);
      if (!photo.warning.empty()) std::fprintf(stderr, "lentavo: %s: %s\n", in.c_str(), photo.warning.c_str());
      const ViewAngle va = view_of(photo, opts);
      if (!va.warning.empty()) std::fprintf(stderr, "lentavo: %s: %s\n", in.c_str(), va.warning.c_str());
      if (va.degrees) {
        if (opts.verbosity > 1)
          std::fprintf(stderr, "lentavo: %s: view angle %s (%s)\n", in.c_str(), float_text(*va.degrees).c_str(),
                       va.source.c_str());
        const std::optional<PhotoLens> lens = lens_of(photo, opts);
        const InclinationEstimate e = estimate_photo(photo.raster, *va.degrees, lens);
        ok = e.status == EstimateStatus::ok;
        char angle[48];
        std::snprintf(angle, sizeof angle, " view_angle=%.2f (from ", static_cast<double>(*va.degrees));
        line = format_estimate(as_advised(e, opts)) + angle + va.way + ")";
        if (lens) line += "; " + lens_text(*lens);
      } else {
        line = "no estimate: " + va.text;
      }
    } catch (const PhotoError& e) {
      line = std::string("no estimate: ") + e.what();
    } catch (const std::bad_alloc&) {
      line = "no estimate: not enough memory for this photo";
    }
    if (!ok) ++bad;
    // Standard output: the estimates are the run's result, one line each.
    std::printf("%s: %s\n", in.c_str(), line.c_str());
    std::fflush(stdout);
  }
  return bad == 0 ? 0 : 1;
}

}  // namespace lentavo::cli
