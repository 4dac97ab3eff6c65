// Atomics under concurrency: many blocks on several worker threads, every thread of a block contending.
#include <gtest/gtest.h>

#include <vector>

#include "device_memory.h"
#include "test_kernels.h"

namespace device_tests {
namespace {

TEST(Atomics, ExactUnderContentionFromManyBlocks) {
  constexpr int kBlocks = 40, kThreads = 128, kTotal = kBlocks * kThreads;
  AtomicTotals initial{};
  initial.maximum = -1;
  initial.minimum = 1;
  DeviceCopy<AtomicTotals> totals(std::vector<AtomicTotals>{initial});
  ASSERT_EQ(atomics(totals.get(), kBlocks, kThreads), cudaSuccess);
  const AtomicTotals result = totals.download()[0];
  EXPECT_EQ(result.count, static_cast<unsigned>(kTotal));
  EXPECT_EQ(result.float_sum, (0.0f + 1.0f + 2.0f + 3.0f) * kTotal / 4);  // exact: small integers
  EXPECT_EQ(result.maximum, kTotal - 1);
  EXPECT_EQ(result.minimum, -(kTotal - 1));
  EXPECT_EQ(result.wrapped, static_cast<unsigned>(kTotal % (kWrapLimit + 1)));  // wraps to 0 after the limit
  EXPECT_EQ(result.wide_sum, static_cast<unsigned long long>(kTotal) * ((1ull << 32) + 1));
  EXPECT_EQ(result.bits, 0xffffffffu);
  EXPECT_EQ(result.locked_counter, kTotal);
  EXPECT_EQ(result.lock, 0);
}

TEST(Atomics, IncrementAndDecrementWrapAsOnTheDevice) {
  struct Case {
    unsigned old_value, limit, after_inc, after_dec;
  };
  const std::vector<Case> cases = {
      {0, 5, 1, 5},  // decrement from 0 wraps to the limit
      {5, 5, 0, 4},  // increment at the limit wraps to 0
      {9, 5, 0, 5},  // above the limit: both wrap
      {3, 0, 0, 0},
  };
  for (const auto& c : cases) {
    unsigned value = c.old_value;
    EXPECT_EQ(atomicInc(&value, c.limit), c.old_value);
    EXPECT_EQ(value, c.after_inc) << c.old_value << " inc " << c.limit;
    value = c.old_value;
    EXPECT_EQ(atomicDec(&value, c.limit), c.old_value);
    EXPECT_EQ(value, c.after_dec) << c.old_value << " dec " << c.limit;
  }
}

}  // namespace
}  // namespace device_tests
