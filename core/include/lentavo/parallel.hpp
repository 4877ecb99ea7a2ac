// Splits a loop over independent lines (columns or rows) across threads.
#pragma once

#include <functional>

namespace lentavo {

// Runs body(begin, end) over consecutive chunks of [0, count), on up to
// threads threads, the calling thread among them.  Every line is computed
// alone, so the result does not depend on the thread count.  progress, when
// given, is called on the calling thread only, with the fraction of lines
// done: a host's progress calls must not come from other threads.  An
// exception of body (or of progress) on any thread stops the run and is
// rethrown here once every thread has ended; threads the system cannot
// create leave their lines to the others.
void parallel_for(int count, int threads, int chunk, const std::function<void(int, int)>& body,
                  const std::function<void(double)>& progress);

// The cores this process may run on (its CPU affinity, as taskset or a
// container's limit sets it), at least 1.
int available_cores();

// Threads to use for a thread-count setting: 0 or less means every core
// the process may run on.
int resolve_threads(int requested);

}  // namespace lentavo
