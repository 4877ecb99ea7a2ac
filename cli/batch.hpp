// Mapping a list of photos: outputs, parallel runs, progress and failures.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "options.hpp"

namespace lentavo::cli {

struct Job {
  std::string input, output;
  OutputType type = OutputType::png;
  std::string refusal;  // set when the job must not run at all
  bool skip = false;    // left alone: its output exists and --skip-existing asked so
};

// One job per input, in order, named by -o (a template with %s names each
// input's), or in -d's folder.  A job whose output would replace an input,
// or that another job already writes, is refused.
std::vector<Job> plan_jobs(const Options& opts);

// From a signal handler: ends the progress line and says the run was
// interrupted (async-signal-safe).
void report_interrupted();

// Photos mapped at once and the threads each may use, for jobs on n photos:
// together never more than jobs, a photo on up to cores_a_photo of them.
inline constexpr int kCoresAPhoto = 6;
struct Parallelism {
  int workers, threads_per_photo;
};
Parallelism parallelism(int jobs, int photos, int cores_a_photo = kCoresAPhoto);

// The memory a run may take, shared by the photos mapped at once.  Each
// photo takes what it will hold at its peak before any pixel is decoded
// and gives it back when done; one that does not fit beside the others
// waits its turn, in the order they asked.  Nothing held is ever waited
// on, so no two photos wait for each other.
struct MemoryBudget {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t total = 0, free = 0;
  std::uint64_t next_ticket = 0, serving = 0;

  // Blocks until need fits; false, at once, when it exceeds the whole.
  bool take(std::uint64_t need) {
    if (need > total) return false;
    std::unique_lock<std::mutex> lock(mutex);
    const std::uint64_t ticket = next_ticket++;
    changed.wait(lock, [&] { return serving == ticket && need <= free; });
    free -= need;
    ++serving;
    changed.notify_all();
    return true;
  }
  // Takes need only if it fits now and nobody waits before it.
  bool try_take(std::uint64_t need) {
    std::lock_guard<std::mutex> lock(mutex);
    if (serving != next_ticket || need > free) return false;
    free -= need;
    return true;
  }
  void give(std::uint64_t n) {
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    free += n;
    changed.notify_all();
  }
};

// Maps every job; returns the exit status (0 all done, 1 some failed).
int run_batch(const Options& opts);

// Prints each photo's inclination estimate, in order, on standard output;
// returns 0 when every photo has one, 1 otherwise.
int run_estimates(const Options& opts);

}  // namespace lentavo::cli
