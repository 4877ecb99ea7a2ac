#include <gtest/gtest.h>

#include "batch.hpp"

namespace lentavo::cli {
namespace {

// Photos at once times threads each never exceeds -j, and a short list
// hands its photos the cores the others would have used.
TEST(ToolParallelism, ShareOfTheCores) {
  struct Case {
    int jobs, photos, workers, threads;
  } cases[] = {
      {15, 20, 15, 1}, {15, 4, 4, 3}, {16, 3, 3, 5}, {8, 1, 1, 8}, {1, 5, 1, 1}, {4, 0, 1, 4},
  };
  for (const Case& c : cases) {
    const Parallelism p = parallelism(c.jobs, c.photos);
    EXPECT_EQ(p.workers, c.workers) << c.jobs << " for " << c.photos;
    EXPECT_EQ(p.threads_per_photo, c.threads) << c.jobs << " for " << c.photos;
    EXPECT_LE(p.workers * p.threads_per_photo, c.jobs);
  }
}

}  // namespace
}  // namespace lentavo::cli
