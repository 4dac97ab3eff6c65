// Warp collectives, block barriers, shared memory, built-in indices and device arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

#include "device_memory.h"
#include "test_kernels.h"

namespace device_tests {
namespace {

// One shuffle setup with its expected result. `source` works on thread indices of the whole block,
// not lanes, so its lambdas must add back the warp or segment base: index 2 in segments of 8 sends
// thread 13 to 13 / 8 * 8 + 2 = 10.
struct ShuffleCase {
  const char* label;
  ShuffleKind kind;
  int param;
  int width;
  std::function<int(int)> source;  // thread whose value thread t receives
};

TEST(WarpShuffle, EveryModeAndWidthReadsTheRightLane) {
  // A lane whose source would fall outside its segment keeps its own value. For up by 3 in
  // segments of 8, thread 10 (10 % 8 = 2) keeps 110, while thread 11 receives thread 8's 108. In
  // the last row thread 8 reads thread 0, but thread 0 keeps its own value because 8 lies in a
  // later segment.
  const std::vector<ShuffleCase> cases = {
      {"index", ShuffleKind::Index, 3, 32, [](int t) { return t / 32 * 32 + 3; }},
      {"index wraps modulo width", ShuffleKind::Index, 35, 32, [](int t) { return t / 32 * 32 + 3; }},
      {"index in segments of 8", ShuffleKind::Index, 2, 8, [](int t) { return t / 8 * 8 + 2; }},
      {"up", ShuffleKind::Up, 1, 32, [](int t) { return t % 32 < 1 ? t : t - 1; }},
      {"up in segments of 8", ShuffleKind::Up, 3, 8, [](int t) { return t % 8 < 3 ? t : t - 3; }},
      {"down", ShuffleKind::Down, 1, 32, [](int t) { return t % 32 + 1 >= 32 ? t : t + 1; }},
      {"down in segments of 16", ShuffleKind::Down, 2, 16, [](int t) { return t % 16 + 2 >= 16 ? t : t + 2; }},
      {"xor", ShuffleKind::Xor, 1, 32, [](int t) { return t ^ 1; }},
      {"xor across halves", ShuffleKind::Xor, 16, 32, [](int t) { return t ^ 16; }},
      {"xor in segments of 8", ShuffleKind::Xor, 4, 8, [](int t) { return t ^ 4; }},
      // Segments may read earlier segments but not later ones.
      {"xor beyond the segment", ShuffleKind::Xor, 8, 8, [](int t) { return (t ^ 8) % 32 < t % 32 ? t ^ 8 : t; }},
  };
  // Two warps, so that a shuffle that ignores the warp's base and reads from warp 0 gives wrong
  // values in threads 32 to 63.
  constexpr int kThreads = 64;
  std::vector<int> input(kThreads);
  std::iota(input.begin(), input.end(), 100);
  DeviceCopy<int> in(input);
  for (const auto& c : cases) {
    // A new output for each case, so that results of the previous shuffle cannot stand in for this
    // one's.
    DeviceCopy<int> out(kThreads);
    ASSERT_EQ(shuffle_ints(c.kind, c.param, c.width, in.get(), out.get(), kThreads), cudaSuccess) << c.label;
    const auto result = out.download();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(result[t], 100 + c.source(t)) << c.label << ", thread " << t;
  }
}

// Each lane names its own source, and only the lanes in `mask` take part. The expected value is
// derived from the mask and the width below instead of being listed per case.
TEST(WarpShuffle, EachLaneReadsItsOwnSourceWithinTheMask) {
  struct Case {
    const char* label;
    unsigned mask;
    int width;
    std::function<int(int)> source_lane;  // the source lane that lane l asks for
  };
  const std::vector<Case> cases = {
      {"one source each", 0xffffffffu, 32, [](int l) { return (7 * l + 3) % 32; }},
      {"reversed", 0xffffffffu, 32, [](int l) { return 31 - l; }},
      {"one source for all", 0xffffffffu, 32, [](int) { return 9; }},
      {"sources beyond the segment wrap into it", 0xffffffffu, 8, [](int l) { return l + 5; }},
      {"half warp reading the other half keeps its own", 0x0000ffffu, 32, [](int l) { return l + 16; }},
      {"half warp, one source for all", 0xffff0000u, 32, [](int) { return 20; }},
      {"odd lanes, sources among them", 0xaaaaaaaau, 32, [](int l) { return (l + 2) % 32; }},
  };
  constexpr int kThreads = 64;
  std::vector<int> input(kThreads);
  std::iota(input.begin(), input.end(), 100);
  DeviceCopy<int> in(input);
  for (const auto& c : cases) {
    std::vector<int> sources(kThreads);
    // Both warps get the same lane-relative requests; the values they receive still differ,
    // because the input is numbered over the whole block.
    for (int t = 0; t < kThreads; ++t) sources[t] = c.source_lane(t % 32);
    // The inputs are 100 to 163, so -1 marks a slot that no thread has written.
    DeviceCopy<int> source_lanes(sources), out(std::vector<int>(kThreads, -1));
    ASSERT_EQ(shuffle_from_sources(c.mask, c.width, in.get(), source_lanes.get(), out.get(), kThreads), cudaSuccess)
        << c.label;
    const auto result = out.download();
    for (int t = 0; t < kThreads; ++t) {
      const int lane = t % 32;
      // Lanes outside the mask must leave their output slot alone.
      if ((c.mask >> lane & 1u) == 0) {
        EXPECT_EQ(result[t], -1) << c.label << ", thread " << t;
        continue;
      }
      // The request is wrapped into the lane's own segment: with width 8, lane 6 asks for 11 and
      // gets 0 + 11 % 8 = 3, lane 30 asks for 35 and gets 24 + 3 = 27.
      const int source = lane / c.width * c.width + sources[t] % c.width;
      // `t - lane` is the first thread of the warp. A source outside the mask has nothing to
      // offer, so the reader keeps its own value: under mask 0x0000ffff lane 4 asks for lane 20
      // and keeps input[t].
      const int expected = (c.mask >> source & 1u) != 0 ? input[t - lane + source] : input[t];
      EXPECT_EQ(result[t], expected) << c.label << ", thread " << t;
    }
  }
}

TEST(WarpShuffle, MovesEightByteValuesWhole) {
  std::vector<double> doubles(32);
  std::vector<float2> pairs(32);
  for (int t = 0; t < 32; ++t) {
    // The steps of 1e-12 are far below float32 precision near 1 and change only the lower 32-bit
    // word, so losing or mixing up that word shows.
    doubles[t] = 1.0 + t * 1e-12;  // needs all 64 bits
    // The opposite signs of x and y reveal swapped halves.
    pairs[t] = make_float2(static_cast<float>(t), -static_cast<float>(t));
  }
  DeviceCopy<double> in(doubles), out(32);
  DeviceCopy<float2> pairs_in(pairs), pairs_out(32);
  ASSERT_EQ(shuffle_eight_bytes(in.get(), out.get(), pairs_in.get(), pairs_out.get()), cudaSuccess);
  const auto result = out.download();
  const auto result_pairs = pairs_out.download();
  for (int t = 0; t < 32; ++t) {
    EXPECT_EQ(result[t], doubles[t ^ 1]);
    EXPECT_EQ(result_pairs[t].x, pairs[t ^ 1].x);
    EXPECT_EQ(result_pairs[t].y, pairs[t ^ 1].y);
  }
}

TEST(WarpVote, BallotAnyAllPerWarp) {
  // Warp 0: lanes 0 and 31 true; warp 1: every lane true.
  std::vector<int> predicate(64, 0);
  predicate[0] = 1;
  // 7 instead of 1: any nonzero predicate counts as true, and the any vote must still come out as
  // 1.
  predicate[31] = 7;
  for (int t = 32; t < 64; ++t) predicate[t] = 1;
  DeviceCopy<int> pred(predicate), any(64), all(64);
  DeviceCopy<unsigned> ballot(64);
  ASSERT_EQ(vote(pred.get(), ballot.get(), any.get(), all.get()), cudaSuccess);
  const auto ballots = ballot.download();
  const auto anys = any.download();
  const auto alls = all.download();
  for (int t = 0; t < 64; ++t) {
    EXPECT_EQ(ballots[t], t < 32 ? 0x80000001u : 0xffffffffu) << t;
    EXPECT_EQ(anys[t], 1) << t;
    EXPECT_EQ(alls[t], t < 32 ? 0 : 1) << t;
  }
}

// Each thread writes three sums of lane numbers: over its half of the warp, over the lanes of its
// parity, and a value taken from lane 31 once the whole warp is together again. Lane numbers
// restart in each warp, so both warps expect the same sums.
TEST(WarpDivergence, GroupsWithTheirOwnMasksThenTheFullWarp) {
  DeviceCopy<int> out(3 * 64);
  ASSERT_EQ(divergent_groups(out.get()), cudaSuccess);
  const auto result = out.download();
  for (int t = 0; t < 64; ++t) {
    const int lane = t % 32;
    EXPECT_EQ(result[3 * t], lane < 16 ? 120 : 376) << t;          // 0+..+15, 16+..+31
    EXPECT_EQ(result[3 * t + 1], lane % 2 == 0 ? 240 : 256) << t;  // even lanes, odd lanes
    // Lane 31 is in the upper half and odd, so its sums are 376 and 256, and every lane expects
    // 632.
    EXPECT_EQ(result[3 * t + 2], 376 + 256) << t;                  // lane 31's two sums
  }
}

TEST(WarpDivergence, ActiveMaskLeavesOutReturnedLanes) {
  for (int running : {32, 20, 1}) {
    DeviceCopy<unsigned> out(std::vector<unsigned>(32, 0));
    ASSERT_EQ(active_mask_after_returns(running, out.get()), cudaSuccess) << running;
    const auto masks = out.download();
    // Shifting a 32-bit value by 32 is undefined, so the full warp needs its own case; 20 running
    // lanes give 0x000fffff.
    const unsigned expected = running == 32 ? 0xffffffffu : (1u << running) - 1u;
    // Only the lanes that kept running are checked.
    for (int t = 0; t < running; ++t) EXPECT_EQ(masks[t], expected) << "running " << running << ", thread " << t;
  }
}

// Each block reverses its own segment: with 96 threads, thread 0 of block 2 expects 2 * 96 + 95 =
// 287. A value from another block's shared memory, or one read before its writer stored it, breaks
// the pattern. With a single thread the reversal is the identity.
TEST(BlockBarrier, SharedMemoryIsPerBlockAndBarriersOrderAccesses) {
  for (int threads : {1024, 96, 1}) {
    constexpr int kBlocks = 6;
    std::vector<int> input(kBlocks * threads);
    std::iota(input.begin(), input.end(), 0);
    DeviceCopy<int> in(input), out(input.size());
    ASSERT_EQ(reverse_segments(in.get(), out.get(), kBlocks, threads), cudaSuccess) << threads;
    const auto result = out.download();
    for (int b = 0; b < kBlocks; ++b) {
      for (int t = 0; t < threads; ++t) {
        // ASSERT stops at the first wrong element; a broken barrier could otherwise report
        // thousands.
        ASSERT_EQ(result[b * threads + t], b * threads + threads - 1 - t) << "threads " << threads << ", block " << b;
      }
    }
  }
}

TEST(BlockBarrier, CountAndOrReduceThePredicates) {
  constexpr int kThreads = 96;
  // Block 0: none true; block 1: three true; block 2: all true.
  std::vector<int> predicate(3 * kThreads, 0);
  // Threads 0, 40 and 95 lie in three different warps, so the reduction has to span the block, not
  // just one warp.
  predicate[kThreads + 0] = predicate[kThreads + 40] = predicate[kThreads + 95] = 1;
  for (int t = 0; t < kThreads; ++t) predicate[2 * kThreads + t] = 5;
  DeviceCopy<int> pred(predicate), out(9);
  ASSERT_EQ(barrier_reductions(pred.get(), out.get(), 3, kThreads), cudaSuccess);
  // Three results per block, in the order count, and, or. The count is of true predicates, not
  // their sum: block 2 holds 96 fives and expects 96.
  EXPECT_EQ(out.download(), (std::vector<int>{0, 0, 0, 3, 0, 1, kThreads, 1, 1}));
}

TEST(BlockBarrier, DynamicSharedMemoryIsSizedAndAligned) {
  constexpr int kBlocks = 5, kThreads = 256;
  std::vector<float> input(kBlocks * kThreads);
  // Small integers keep each sum exact (at most 256 * 6 = 1536), so it can be compared with
  // EXPECT_EQ whatever order the threads add in.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 7);
  DeviceCopy<float> in(input), sums(kBlocks);
  DeviceCopy<int> misalignment(kBlocks);
  ASSERT_EQ(dynamic_shared_sums(in.get(), sums.get(), misalignment.get(), kBlocks, kThreads), cudaSuccess);
  const auto result = sums.download();
  for (int b = 0; b < kBlocks; ++b) {
    const float expected = std::accumulate(input.begin() + b * kThreads, input.begin() + (b + 1) * kThreads, 0.0f);
    EXPECT_EQ(result[b], expected) << b;
  }
  EXPECT_EQ(misalignment.download(), std::vector<int>(kBlocks, 0));
}

TEST(BuiltinVariables, DescribeEveryThreadOfAThreeDimensionalLaunch) {
  // The block's extents all differ, so swapped axes change the expected values.
  const dim3 grid(3, 2, 2), block(4, 3, 5);
  const int blocks = 3 * 2 * 2, threads = 4 * 3 * 5;
  DeviceCopy<int> out(4 * blocks * threads);
  ASSERT_EQ(write_indices(grid, block, out.get()), cudaSuccess);
  const auto result = out.download();
  for (int b = 0; b < blocks; ++b) {
    for (int t = 0; t < threads; ++t) {
      const int* slot = &result[4 * (b * threads + t)];
      // Coordinates are packed as x + 10 y + 100 z, which stays unambiguous because each is below
      // 10. x runs fastest: thread 17 of a 4 x 3 x 5 block is (1, 1, 1) and expects 111.
      ASSERT_EQ(slot[0], t % 4 + 10 * (t / 4 % 3) + 100 * (t / 12)) << b << "," << t;
      ASSERT_EQ(slot[1], b % 3 + 10 * (b / 3 % 2) + 100 * (b / 6)) << b << "," << t;
      ASSERT_EQ(slot[2], 4 + 10 * 3 + 100 * 5);
      ASSERT_EQ(slot[3], 3 + 10 * 2 + 100 * 2);  // +1000 if threadIdx changed across the barrier
    }
  }
}

TEST(DeviceArithmetic, SubnormalResultsFlushToZeroInKernels) {
  DeviceCopy<float> out(1);
  // The product 1e-40 is below the smallest normal float32, about 1.18e-38, although both factors
  // are normal.
  ASSERT_EQ(multiply_on_device(1e-30f, 1e-10f, out.get()), cudaSuccess);
  EXPECT_EQ(out.download()[0], 0.0f);
  // A normal product, 1e-30, must come through, which shows that the zero above is due to flushing
  // and not to a kernel that stores nothing.
  ASSERT_EQ(multiply_on_device(1e-20f, 1e-10f, out.get()), cudaSuccess);
  EXPECT_FLOAT_EQ(out.download()[0], 1e-30f);
  // volatile makes the multiplication happen at run time in host code instead of being folded by
  // the compiler.
  volatile float host_a = 1e-30f, host_b = 1e-10f;
  EXPECT_GT(host_a * host_b, 0.0f) << "host code keeps subnormals";
}

// These calls run directly on the host, without a kernel. The zero inputs matter most: __clz gives
// the full width 32, and __ffs, which counts bits from 1, gives 0 for "none set"; 0x18 has its
// lowest set bit at position 3 and gives 4.
TEST(DeviceArithmetic, IntegerIntrinsics) {
  EXPECT_EQ(__popc(0xf0f0u), 8);
  EXPECT_EQ(__popcll(~0ull), 64);
  EXPECT_EQ(__clz(1), 31);
  EXPECT_EQ(__clz(0), 32);
  EXPECT_EQ(__clzll(1ll << 40), 23);
  EXPECT_EQ(__ffs(0), 0);
  EXPECT_EQ(__ffs(0x18), 4);
  EXPECT_EQ(__ffsll(1ll << 40), 41);
  EXPECT_EQ(__brev(1u), 0x80000000u);
  EXPECT_EQ(__brev(0x12345678u), 0x1e6a2c48u);
  EXPECT_EQ(__saturatef(-2.0f), 0.0f);
  EXPECT_EQ(__saturatef(0.25f), 0.25f);
  EXPECT_EQ(__saturatef(3.0f), 1.0f);
  EXPECT_EQ(__saturatef(NAN), 0.0f);
}

}  // namespace
}  // namespace device_tests
