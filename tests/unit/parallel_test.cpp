// The loop over lines when a line fails or a thread cannot be had: the
// exception reaches the caller after every thread has ended, and a run
// without the threads it asked for computes every line on those it has.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/parallel.hpp"
#include "lentavo/transform.hpp"

namespace lentavo {
namespace {

// A line that throws, on whichever thread takes it, at each thread count:
// the caller gets that exception (not std::terminate), and no body is
// still running when parallel_for returns.
TEST(ParallelFor, AnExceptionOnAnyThreadReachesTheCaller) {
  for (const int threads : {1, 2, 4, 8}) {
    for (const int failing : {0, 17, 63}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, line " + std::to_string(failing));
      std::atomic<int> running{0};
      auto body = [&](int b, int e) {
        ++running;
        for (int i = b; i < e; ++i) {
          if (i == failing) {
            --running;
            throw std::bad_alloc();
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --running;
      };
      EXPECT_THROW(parallel_for(64, threads, 1, body, [](double) {}), std::bad_alloc);
      EXPECT_EQ(running.load(), 0);
    }
  }
}

// An exception of the progress callback on the calling thread is the run's
// too: the workers stop and are joined before it reaches the caller.
TEST(ParallelFor, AnExceptionOfTheProgressStopsTheWorkers) {
  std::atomic<int> running{0};
  auto body = [&](int, int) {
    ++running;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    --running;
  };
  EXPECT_THROW(parallel_for(200, 4, 1, body, [](double) { throw std::runtime_error("progress"); }),
               std::runtime_error);
  EXPECT_EQ(running.load(), 0);
}

// No thread can be created (the address space is held just above what the
// process uses, so no thread stack fits): every line is computed, on the
// calling thread, and a transform gives the output of one thread.
TEST(ParallelFor, ThreadsThatCannotBeCreatedLeaveTheirLinesToTheCaller) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
#else
  const auto vm_bytes = [] {
    std::ifstream status("/proc/self/status");
    std::string key;
    long kb = 0;
    while (status >> key) {
      if (key == "VmSize:") {
        status >> kb;
        return kb * 1024;
      }
      status.ignore(1 << 12, '\n');
    }
    return 0L;
  };
  const TransformVals v = [] {
    TransformVals t = kDefaultVals;
    t.inclination = 20.0f;
    return t;
  }();
  Image one = make_fixture(300, 200, 4, 7);
  const Box box{0, 0, 300, 200};
  ASSERT_EQ(apply_in_place(one, v, box, 1), Refusal::none);
  Image held = make_fixture(300, 200, 4, 7);

  std::vector<char> seen(64, 0);
  std::set<std::thread::id> ids;
  std::mutex m;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  const rlimit tight{static_cast<rlim_t>(vm_bytes() + (4 << 20)), old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  // Stacks of threads that have ended are kept for new ones: in a process
  // that ran threads before, the limit may not stop a thread.
  bool one_thread = true;
  try {
    std::thread t([] {});
    t.join();
  } catch (const std::system_error&) {
    one_thread = false;
  }
  if (one_thread) {
    setrlimit(RLIMIT_AS, &old);
    GTEST_SKIP() << "a thread was created under the limit (a kept stack): run the case alone";
  }
  bool threw = false;
  try {
    parallel_for(64, 8, 1, [&](int b, int e) {
      const std::lock_guard<std::mutex> hold(m);
      ids.insert(std::this_thread::get_id());
      for (int i = b; i < e; ++i) seen[static_cast<std::size_t>(i)] += 1;
    }, {});
  } catch (...) {
    threw = true;
  }
  const Refusal r = apply_in_place(held, v, box, 8);
  setrlimit(RLIMIT_AS, &old);
  EXPECT_FALSE(threw);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], 1) << "line " << i;
  EXPECT_EQ(r, Refusal::none);
  EXPECT_TRUE(held.data == one.data);
#endif
}

}  // namespace
}  // namespace lentavo

namespace lentavo {
namespace {

// The default thread count follows the process's affinity: a child confined
// to one of its CPUs, then to two, counts exactly those.
TEST(Cores, TheProcessesAffinityIsTheDefault) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  EXPECT_EQ(available_cores(), static_cast<int>(cpus.size()));
  for (std::size_t n = 1; n <= 2 && n <= cpus.size(); ++n) {
    const pid_t pid = fork();
    if (pid == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(100);
      _exit(available_cores() == static_cast<int>(n) && resolve_threads(0) == static_cast<int>(n) &&
                    resolve_threads(5) == 5
                ? 0
                : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n << " CPUs: " << status;
  }
}

}  // namespace
}  // namespace lentavo
