#include "lentavo/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace lentavo {

int resolve_threads(int requested) {
  if (requested > 0) return requested;
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

void parallel_for(int count, int threads, int chunk, const std::function<void(int, int)>& body,
                  const std::function<void(double)>& progress) {
  if (count <= 0) return;
  chunk = std::max(chunk, 1);
  const int chunks = (count + chunk - 1) / chunk;
  const int workers = std::clamp(threads, 1, chunks) - 1;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  auto work = [&] {
    for (int c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
      const int begin = c * chunk;
      body(begin, std::min(begin + chunk, count));
      done.fetch_add(1);
      if (workers == 0 && progress) progress(static_cast<double>(done.load()) / chunks);
    }
  };
  if (workers == 0) {
    work();
    return;
  }
  // Nobody starts before every thread exists: otherwise, on a loaded
  // machine, the first threads can take every chunk while the last are
  // still being created, and the run uses fewer threads than it was given.
  std::latch ready(workers + 1);
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(workers));
  for (int t = 0; t < workers; ++t)
    pool.emplace_back([&] {
      ready.arrive_and_wait();
      work();
    });
  ready.arrive_and_wait();
  // The calling thread takes chunks too, and reports between them; once
  // the chunks are gone it reports until the workers finish.
  for (int c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
    const int begin = c * chunk;
    body(begin, std::min(begin + chunk, count));
    done.fetch_add(1);
    if (progress) progress(static_cast<double>(done.load()) / chunks);
  }
  while (progress && done.load() < chunks) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    progress(static_cast<double>(done.load()) / chunks);
  }
  for (std::thread& t : pool) t.join();
}

}  // namespace lentavo
