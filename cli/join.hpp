// lentavo --join: the photos of one row mapped, placed and blended into one
// picture.
#pragma once

#include <string>

#include "options.hpp"

namespace lentavo::cli {

// The usage errors of a join's options, empty when there are none.
std::string check_join_options(const Options& opts);

// Joins opts.inputs into opts.join; returns the exit status (0 joined, 1
// failed: nothing is written then).
int run_join(const Options& opts);

}  // namespace lentavo::cli
