#include "lentavo/parallel.hpp"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace lentavo {

int available_cores() {
#ifdef __linux__
  // A set large enough for the machine's every CPU: the default cpu_set_t
  // holds 1024, and sched_getaffinity fails with EINVAL on a larger machine.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int rc = sched_getaffinity(0, size, set);
    const int err = errno;
    const int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return n > 0 ? n : 1;
    if (err != EINVAL) break;
  }
#endif
  // No affinity to be had: every core of the machine.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

int resolve_threads(int requested) { return requested > 0 ? requested : available_cores(); }

void parallel_for(int count, int threads, int chunk, const std::function<void(int, int)>& body,
                  const std::function<void(double)>& progress) {
  if (count <= 0) return;
  chunk = std::max(chunk, 1);
  const int chunks = (count + chunk - 1) / chunk;
  const int workers = std::clamp(threads, 1, chunks) - 1;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  if (workers == 0) {
    for (int c = 0; c < chunks; ++c) {
      body(c * chunk, std::min((c + 1) * chunk, count));
      if (progress) progress(static_cast<double>(c + 1) / chunks);
    }
    return;
  }
  // The first exception of any thread ends the run: no thread takes a
  // chunk after it, and the caller gets it once every thread has ended.
  std::exception_ptr failure;
  std::mutex failure_lock;
  std::atomic<bool> failed{false};
  auto fail = [&] {
    const std::lock_guard<std::mutex> hold(failure_lock);
    if (!failure) failure = std::current_exception();
    failed = true;
    next = chunks;
  };
  auto take = [&](bool report) {
    try {
      for (int c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
        const int begin = c * chunk;
        body(begin, std::min(begin + chunk, count));
        done.fetch_add(1);
        if (report && progress) progress(static_cast<double>(done.load()) / chunks);
      }
    } catch (...) {
      fail();
    }
  };
  // Nobody starts before every thread exists: otherwise, on a loaded
  // machine, the first threads can take every chunk while the last are
  // still being created, and the run uses fewer threads than it was given.
  // A thread the system cannot create is one fewer: the others (the
  // calling thread at least) take its chunks.
  std::latch ready(workers + 1);
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(workers));
  for (int t = 0; t < workers; ++t) {
    try {
      pool.emplace_back([&] {
        ready.arrive_and_wait();
        take(false);
      });
    } catch (...) {
      ready.count_down(workers - t);
      break;
    }
  }
  ready.arrive_and_wait();
  // The calling thread takes chunks too, and reports between them; once
  // the chunks are gone it reports until the workers finish.
  take(true);
  try {
    while (progress && !failed && done.load() < chunks) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      progress(static_cast<double>(done.load()) / chunks);
    }
  } catch (...) {
    fail();
  }
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace lentavo
