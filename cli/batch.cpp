#include "batch.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vips/vips.h>

#include "lentavo/estimate.hpp"
#include "lentavo/exif.hpp"
#include "lentavo/lens.hpp"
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
  std::string message;  // the failure, or a note on a success
  std::string warning;
  std::string estimate;  // the inclination found and used, with --inclination auto
};

// The photo's view angle: the one given, or from its EXIF.  text says where
// it came from, or why there is none; warning, ways of the EXIF that
// disagree with the one used.
struct ViewAngle {
  std::optional<float> degrees;
  std::string text;
  std::string way;  // for the estimate's line
  std::string warning;
};

ViewAngle view_of(const Photo& photo, const Options& opts) {
  if (opts.viewangle) return {opts.viewangle, "", opts.viewangle_given_as, ""};
  const ExifViewAngle va = photo_viewangle(photo.tags, opts.crop_factor);
  if (!va.degrees) {
    std::string advice = "give --view-angle, or --focal-length with --chip-width";
    if (va.missing & kExifCropFactor) advice = "give --crop-factor, --view-angle, or --focal-length with --chip-width";
    return {std::nullopt, "no view angle in its EXIF (missing " + exif_missing_text(va.missing) + "): " + advice, "",
            ""};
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
  return {degrees, note + way, way, warning};
}

// The estimate on the photo's own samples, lent to the core's layout and
// given back, so that a photo is never held twice.
InclinationEstimate estimate_photo(Raster& r, float viewangle) {
  Image img = core_layer(r);
  const InclinationEstimate e = estimate_inclination(img, static_cast<double>(viewangle));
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

Outcome map_one(const Job& job, const Options& opts, CorePool& pool, int most, MemoryBudget& budget) {
  Outcome out;
  if (!job.refusal.empty()) {
    out.message = job.refusal;
    return out;
  }
  try {
    // The header first: the size it claims is planned and held against the
    // budget before a pixel is decoded.
    Photo photo = read_photo_header(job.input);
    const ViewAngle va = view_of(photo, opts);
    out.warning = photo.warning;
    if (!va.warning.empty()) out.warning += (out.warning.empty() ? "" : "; ") + va.warning;
    out.message = va.text;
    if (!va.degrees) return out;
    const float viewangle = *va.degrees;
    TransformVals vals = transform_vals(opts, viewangle);
    const bool exif = !photo.meta.exif.empty();
    const bool turned = photo.orientation > 1 && photo.orientation <= 8;
    Held held{budget};
    PhotoPlan pp;
    auto refused = [&] {
      out.message = refusal_text(photo.raster, vals, pp.why, pp.peak);
      return out;
    };
    if (opts.auto_inclination) {
      // The plan waits for the estimate: the decoded photo is held first.
      const std::uint64_t decoding = (turned ? 2 : 1) * raster_bytes(photo.raster);
      if (!held.take(decoding)) {
        pp.why = Refusal::output_memory;
        pp.peak = decoding;
        return refused();
      }
      read_pixels(job.input, photo);
      const InclinationEstimate e = estimate_photo(photo.raster, viewangle);
      if (e.status != EstimateStatus::ok) {
        out.message = format_estimate(e);
        return out;
      }
      vals.inclination = static_cast<float>(e.inclination);
      out.estimate = format_estimate(e) + "; mapped at inclination " + float_text(vals.inclination);
      pp = plan_photo(photo.raster, vals, opts.rendering, job.type, exif, turned);
      if (!pp.plan) return refused();
      if (pp.peak > held.bytes && !held.try_take(pp.peak - held.bytes)) {
        // Not beside the photos running now: the pixels are given up and
        // decoded again once the whole run fits, so that a photo never
        // waits while it holds memory.
        photo.raster.data = {};
        held.give_all();
        held.take(pp.peak);
        read_pixels(job.input, photo);
      }
    } else {
      pp = plan_photo(photo.raster, vals, opts.rendering, job.type, exif, turned);
      if (!pp.plan || !held.take(pp.peak)) {
        if (pp.plan) pp.why = Refusal::output_memory;
        return refused();
      }
      read_pixels(job.input, photo);
    }
    if (opts.lens_correction && pp.plan->rendering == Rendering::precise) {
      if (const std::optional<PhotoLens> found = photo_lens(photo.tags, opts.crop_factor)) {
        pp.plan->lens = found->distortion;
        out.message += (out.message.empty() ? "" : "; ") + ("lens: " + found->name + ", distortion corrected");
      }
    }
    // The mapping and the writer each borrow the cores that are free.
    {
      const Borrowed cores{pool, pool.take(most - 1)};
      map_image(photo.raster, *pp.plan, 1 + cores.n);
    }
    {
      const Borrowed cores{pool, pool.take(most - 1)};
      write_photo(photo.raster, photo.meta, job.output, job.type, 1 + cores.n, opts.overwrite);
    }
    out.ok = true;
  } catch (const PhotoError& e) {
    out.message = e.what();
  } catch (const std::bad_alloc&) {
    out.message = "not enough memory for this photo";
  }
  return out;
}

// Photos done and the current one on one redrawn line on a terminal; one
// plain line per photo elsewhere.  Everything goes to standard error.
struct Progress {
  bool tty = false;
  int columns = 80;
  int total = 0;
  int done = 0;
  std::vector<std::string> running;  // in the order they started
  std::mutex mutex;

  // The latest photo still running, cut to the terminal's width so that
  // the line never wraps and can always be redrawn in place.
  void draw() {
    constexpr int kBar = 30;
    const int fill = total > 0 ? done * kBar / total : kBar;
    std::string line = "[";
    line.append(static_cast<std::size_t>(fill), '#').append(static_cast<std::size_t>(kBar - fill), '.');
    line.append("] ").append(std::to_string(done)).append("/").append(std::to_string(total));
    if (!running.empty()) line.append(" ").append(running.back());
    if (columns > 1 && line.size() >= static_cast<std::size_t>(columns))
      line.resize(static_cast<std::size_t>(columns - 1));
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
  }

  void started(const Job& job) {
    std::lock_guard<std::mutex> lock(mutex);
    running.push_back(base_name(job.input));
    if (tty) draw();
  }

  void finished(const Job& job, const Outcome& o) {
    std::lock_guard<std::mutex> lock(mutex);
    ++done;
    const auto it = std::find(running.begin(), running.end(), base_name(job.input));
    if (it != running.end()) running.erase(it);
    if (tty) std::fprintf(stderr, "\r\033[K");
    if (!o.warning.empty()) std::fprintf(stderr, "lentavo: %s: %s\n", job.input.c_str(), o.warning.c_str());
    if (!o.estimate.empty()) std::fprintf(stderr, "lentavo: %s: %s\n", job.input.c_str(), o.estimate.c_str());
    if (!o.ok) {
      std::fprintf(stderr, "lentavo: %s: %s\n", job.input.c_str(), o.message.c_str());
    } else if (!tty) {
      std::fprintf(stderr, "lentavo: [%d/%d] %s -> %s%s%s%s\n", done, total, job.input.c_str(),
                   job.output.c_str(), o.message.empty() ? "" : " (", o.message.c_str(),
                   o.message.empty() ? "" : ")");
    }
    if (tty && done < total) draw();
    std::fflush(stderr);
  }
};

}  // namespace

std::vector<Job> plan_jobs(const Options& opts) {
  std::vector<Job> jobs;
  std::set<std::string> taken;
  for (const std::string& in : opts.inputs) {
    Job job;
    job.input = in;
    if (!opts.output.empty()) {
      job.output = opts.output;
      job.type = output_type_for(opts.output).type.value_or(OutputType::png);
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
  // A file that is not the tool's is kept unless asked otherwise; the
  // rename checks again, for one made while the photos are mapped.
  struct stat st{};
  for (Job& job : jobs)
    if (job.refusal.empty() && lstat(job.output.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode))
        job.refusal = "cannot write " + job.output + ": " + std::strerror(EISDIR);
      else if (!opts.overwrite)
        job.refusal = "cannot write " + job.output + ": " + kExistsText;
    }
  return jobs;
}

Parallelism parallelism(int jobs, int photos) {
  const int workers = std::max(1, std::min(jobs, photos));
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
  const int cores = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxJobs);
  const int most = opts.jobs > 0 ? opts.jobs : cores;
  const Parallelism par = parallelism(most, static_cast<int>(jobs.size()));
  // libvips's own threads (decoding, the TIFF writer) share the photo's cores.
  vips_concurrency_set(par.threads_per_photo);

  Progress progress;
  progress.tty = isatty(STDERR_FILENO) != 0;
  winsize ws{};
  if (progress.tty && ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) progress.columns = ws.ws_col;
  progress.total = static_cast<int>(jobs.size());
  MemoryBudget budget;
  budget.total = budget.free = memory_bound();
  CorePool cores_free;
  cores_free.give(most - par.workers);
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      progress.started(jobs[i]);
      const Outcome o = map_one(jobs[i], opts, cores_free, most, budget);
      if (!o.ok) ++failed;
      progress.finished(jobs[i], o);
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
  const int bad = failed.load();
  if (jobs.size() > 1 || bad > 0)
    std::fprintf(stderr, "lentavo: %d of %zu photos mapped\n", static_cast<int>(jobs.size()) - bad,
                 jobs.size());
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
        const InclinationEstimate e = estimate_photo(photo.raster, *va.degrees);
        ok = e.status == EstimateStatus::ok;
        char angle[48];
        std::snprintf(angle, sizeof angle, " view_angle=%.2f (from ", static_cast<double>(*va.degrees));
        line = format_estimate(e) + angle + va.way + ")";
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
