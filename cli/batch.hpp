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
};

// One job per input, in order.  A job whose output would replace an input,
// or that another job already writes, is refused.
std::vector<Job> plan_jobs(const Options& opts);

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
