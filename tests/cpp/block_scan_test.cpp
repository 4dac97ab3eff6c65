// The 256-thread block exclusive sum against a sequential scan, several segments back to back in one kernel.
#include "platform/block_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "platform_test_kernels.h"

namespace platform_tests {
namespace {

// Sends generated values through the device block scan and checks each returned prefix and total
// against a running sum kept on the host. One call covers kBlocks * kIterations = 15 segments,
// laid end to end. The host sum restarts at zero for each, so a sum carried over from the segment
// before shows as a mismatch.
constexpr int kBlocks = 3;
constexpr int kIterations = 5;
constexpr unsigned kSegment = vortan::platform::kBlockScanThreads;

TEST(BlockScan, MatchesSequentialScanOverBackToBackCalls) {
  std::mt19937 rng(13);
  struct Input {
    const char* name;
    std::function<unsigned(unsigned)> value_at;  // of the thread index within the segment
  };
  // The third input changes the prefix only where the index crosses a multiple of 32: thread 31's
  // value first counts in thread 32's prefix.
  const Input inputs[] = {
      {"full-range values (sums wrap)", [&rng](unsigned) { return static_cast<unsigned>(rng()); }},
      {"small values", [&rng](unsigned) { return static_cast<unsigned>(rng() % 4); }},
      {"only the last lane of each warp", [&rng](unsigned t) { return t % 32 == 31 ? 1 + rng() % 1000 : 0u; }},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    std::vector<unsigned> values(kSegment * kBlocks * kIterations);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = input.value_at(i % kSegment);
    std::vector<unsigned> prefixes, totals;
    ASSERT_EQ(block_scan_on_device(values, kBlocks, kIterations, prefixes, totals), cudaSuccess);
    for (std::size_t segment = 0; segment < values.size() / kSegment; ++segment) {
      // Unsigned addition wraps modulo 2^32, so the full-range input has a defined expected value.
      unsigned running = 0;
      for (unsigned t = 0; t < kSegment; ++t) {
        const std::size_t i = segment * kSegment + t;
        ASSERT_EQ(prefixes[i], running) << "segment " << segment << " thread " << t;
        running += values[i];
      }
      // Here running holds the whole segment's sum, which every thread must report.
      for (unsigned t = 0; t < kSegment; ++t) {
        ASSERT_EQ(totals[segment * kSegment + t], running) << "segment " << segment << " thread " << t;
      }
    }
  }
}

}  // namespace
}  // namespace platform_tests
