#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "batch.hpp"

namespace lentavo::cli {
namespace {

// Photos at once times threads each never exceeds -j, a photo runs on a
// few cores rather than one (each holds a decoded photo, so fewer at once
// hold less), and a short list hands its photos the cores the others would
// have used.
TEST(ToolParallelism, ShareOfTheCores) {
  struct Case {
    int jobs, photos, per, workers, threads;
  } cases[] = {
      {15, 20, 6, 3, 5}, {5, 20, 6, 1, 5}, {12, 20, 6, 2, 6}, {13, 20, 6, 3, 4}, {15, 2, 6, 2, 7},
      {16, 3, 6, 3, 5},  {8, 1, 6, 1, 8},  {1, 5, 6, 1, 1},   {4, 0, 6, 1, 4},
      // TIFF: a photo a core, as libvips compresses on one thread.
      {15, 20, 1, 15, 1}, {15, 4, 1, 4, 3}, {5, 1, 1, 1, 5},
  };
  for (const Case& c : cases) {
    const Parallelism p = parallelism(c.jobs, c.photos, c.per);
    EXPECT_EQ(p.workers, c.workers) << c.jobs << " for " << c.photos;
    EXPECT_EQ(p.threads_per_photo, c.threads) << c.jobs << " for " << c.photos;
    EXPECT_LE(p.workers * p.threads_per_photo, c.jobs);
  }
}

}  // namespace
}  // namespace lentavo::cli

namespace lentavo::cli {
namespace {

// Photos mapped at once share one budget: one that does not fit beside the
// others waits until they give back, in the order they asked; one larger
// than the whole is refused at once.
TEST(ToolMemoryBudget, PhotosWaitTheirTurnAndNoneExceedsTheWhole) {
  MemoryBudget b;
  b.total = b.free = 100;
  EXPECT_FALSE(b.take(101));
  ASSERT_TRUE(b.take(70));
  std::atomic<bool> second{false}, third{false};
  std::thread t2([&] {
    b.take(50);
    second = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second.load());
  // A small request fits in what is free, but does not jump the queue.
  EXPECT_FALSE(b.try_take(10));
  std::thread t3([&] {
    b.take(10);
    third = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third.load());
  b.give(70);
  t2.join();
  t3.join();
  EXPECT_TRUE(second.load() && third.load());
  EXPECT_EQ(b.free, 40u);
  EXPECT_TRUE(b.try_take(40));
  EXPECT_FALSE(b.try_take(1));
}

}  // namespace
}  // namespace lentavo::cli
