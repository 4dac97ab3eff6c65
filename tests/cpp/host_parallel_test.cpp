// The host loops: every index runs once, on a worker numbered below the team, in the device's float mode; loops
// started from several host threads at once, and loops inside a loop body, all finish with every index done.
#include "platform/host_parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

using vortan::platform::parallel_for_each_index;
using vortan::platform::worker_index;

// Counts what one loop did. Bodies on several workers call visit at once, so each field is atomic;
// expect_complete reads the totals after the loop has returned.
struct LoopRecord {
  std::vector<std::atomic<int>> calls;
  std::atomic<int> highest_worker{0};
  std::atomic<int> outside_float_mode{0};

  explicit LoopRecord(std::size_t count) : calls(count) {}

  void visit(std::size_t index) {
    calls[index].fetch_add(1);
    int const worker = worker_index();
    // Raises the maximum without a lock. A failed exchange reloads seen: if worker 3 saw 0 but
    // another stored 5, 3 > 5 ends the loop and 5 stays.
    for (int seen = highest_worker.load(); worker > seen && !highest_worker.compare_exchange_weak(seen, worker);) {
    }
#if defined(__SSE__)
    // Bit 15 of MXCSR flushes subnormal results to zero and bit 6 reads subnormal operands as
    // zero; a body counts as outside unless both are set.
    if ((_mm_getcsr() & 0x8040u) != 0x8040u) outside_float_mode.fetch_add(1);
#endif
  }
  void expect_complete(int team) const {
    // A failed ASSERT leaves only this function, skipping the two checks below; the calling test
    // goes on.
    for (std::size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i].load(), 1) << "index " << i;
    EXPECT_LT(highest_worker.load(), team);
    EXPECT_EQ(outside_float_mode.load(), 0) << "bodies outside flush-to-zero";
  }
};

TEST(HostParallel, EveryIndexOnceOnAWorkerOfTheTeam) {
  struct Case {
    std::size_t count;
    int threads;
  };
  // Includes more threads than indices, as in 2 on 8 and 5 on 64.
  for (Case const c : {Case{1, 0}, Case{2, 8}, Case{7, 3}, Case{1000, 0}, Case{1000, 1}, Case{5, 64}}) {
    SCOPED_TRACE(std::to_string(c.count) + " indices, " + std::to_string(c.threads) + " threads");
    LoopRecord record(c.count);
    parallel_for_each_index(c.count, c.threads, [&](std::size_t i) { record.visit(i); });
    record.expect_complete(vortan::platform::worker_count(c.threads));
  }
}

TEST(HostParallel, LoopsFromSeveralThreadsAndInsideLoopBodiesFinish) {
  constexpr std::size_t kOuter = 64;
  constexpr std::size_t kInner = 16;
  std::vector<std::thread> callers;
  // One record per outer index of each caller: caller 2 at i = 5 uses slot 2 * 64 + 5 = 133.
  // Pointers, because a record's atomics cannot be moved.
  std::vector<std::unique_ptr<LoopRecord>> inner(4 * kOuter);
  for (auto& record : inner) record = std::make_unique<LoopRecord>(kInner);
  std::atomic<int> renumbered{0};
  for (int caller = 0; caller < 4; ++caller) {
    // caller is copied because the for loop changes it while the threads run.
    callers.emplace_back([&, caller] {
      parallel_for_each_index(kOuter, 0, [&](std::size_t i) {
        int const worker = worker_index();
        LoopRecord& record = *inner[caller * kOuter + i];
        parallel_for_each_index(kInner, 0, [&](std::size_t k) { record.visit(k); });
        if (worker_index() != worker) renumbered.fetch_add(1);
      });
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (auto const& record : inner) record->expect_complete(vortan::platform::worker_count(0));
  EXPECT_EQ(renumbered.load(), 0) << "a loop inside a body changed the body's worker number";
}

}  // namespace
