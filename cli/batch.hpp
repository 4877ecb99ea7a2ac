// Mapping a list of photos: outputs, parallel runs, progress and failures.
#pragma once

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

// What becomes of a job whose output exists before the run: skipped with
// --skip-existing, otherwise replaced.
void apply_existing_outputs(std::vector<Job>& jobs, const Options& opts);

// From a signal handler: ends the progress line and says the run was
// interrupted (async-signal-safe).
void report_interrupted();

// Photos mapped at once and the threads each may use, for jobs on n photos:
// together never more than jobs.
struct Parallelism {
  int workers, threads_per_photo;
};
Parallelism parallelism(int jobs, int photos);

// Maps every job; returns the exit status (0 all done, 1 some failed).
int run_batch(const Options& opts);

// Prints each photo's inclination estimate, in order, on standard output;
// returns 0 when every photo has one, 1 otherwise.
int run_estimates(const Options& opts);

}  // namespace lentavo::cli
