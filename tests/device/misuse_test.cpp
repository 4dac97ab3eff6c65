// Misuse of barriers and warp collectives ends the launch with a report, never a hang: the device becomes
// sticky with cudaErrorLaunchFailure until cudaDeviceReset.
#include <cpu_device/test_controls.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_kernels.h"

namespace device_tests {
namespace {

using ::testing::HasSubstr;

// Device memory for a launch that fails: the reset that clears the sticky error releases it (freeing it on the
// sticky device would fail).
int* released_by_reset(std::size_t count) {
  void* memory = nullptr;
  EXPECT_EQ(cudaMalloc(&memory, count * sizeof(int)), cudaSuccess);
  return static_cast<int*>(memory);
}

class Misuses : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
  void TearDown() override { cudaDeviceReset(); }

  // The failed launch leaves its report, a sticky device and a working device after a reset. `status` is the
  // launch's: the fault shows there only when the kernel has already run, as on a GPU, and at the next
  // synchronisation in any case.
  void expect_failed_launch(cudaError_t status, const std::string& kernel, const std::string& fault) {
    if (status == cudaSuccess) status = cudaStreamSynchronize(cudaStreamLegacy);
    EXPECT_EQ(status, cudaErrorLaunchFailure);
    const std::string report = cpu_device::last_launch_failure();
    EXPECT_THAT(report, HasSubstr("kernel '" + kernel + "'"));
    EXPECT_THAT(report, HasSubstr("block ("));
    EXPECT_THAT(report, HasSubstr(fault));
    void* memory = nullptr;
    EXPECT_EQ(cudaMalloc(&memory, 16), cudaErrorLaunchFailure) << "the device is sticky";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << "clearing the last error keeps the sticky error";
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&memory, 16), cudaSuccess) << "the other device is unaffected";
    EXPECT_EQ(cudaFree(memory), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&memory, 16), cudaSuccess);
    EXPECT_EQ(cudaFree(memory), cudaSuccess);
  }
};

TEST_F(Misuses, BarriersAndWarpCollectivesThatCanNeverComplete) {
  struct Case {
    Misuse kind;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {Misuse::DivergentBarriers, "different barriers"},
      {Misuse::ReturnBeforeBarrier, "thread (3,0,0) returned"},
      {Misuse::ShuffleNamesReturned, "thread (5,0,0) returned while thread (0,0,0) waits at __shfl_sync"},
      {Misuse::MaskOmitsCaller, "omits its own lane"},
      {Misuse::MaskOmitsLateCaller, "omits its own lane 0"},
      {Misuse::CyclicWarpMasks, "no thread can proceed"},
      {Misuse::ShuffleWhileAtBarrier, "which names it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    constexpr int kBlocks = 50;  // the other blocks stop or never start
    expect_failed_launch(misuse(c.kind, kBlocks, released_by_reset(kBlocks * 64)), "misuse_kernel", c.fault);
  }
}

TEST_F(Misuses, GridBarrierOutsideACooperativeLaunch) {
  expect_failed_launch(grid_exchange_without_cooperation(released_by_reset(4), released_by_reset(8), 4, 32),
                       "grid_exchange_kernel", "not cooperative");
}

TEST_F(Misuses, BlockReturnsWhileOthersWaitAtTheGridBarrier) {
  expect_failed_launch(grid_barrier_with_returned_block(4, 64), "returning_block_kernel", "block (1,0,0)");
}

TEST_F(Misuses, ConfigurationErrorsAreNotSticky) {
  struct Case {
    const char* label;
    dim3 grid, block;
    std::size_t shared;
  };
  const std::vector<Case> cases = {
      {"block of 1025 threads", 1, dim3(1025), 0},
      {"block of 32 x 64 threads", 1, dim3(32, 64), 0},
      {"block z of 65", 1, dim3(1, 1, 65), 0},
      {"empty block", 1, dim3(0), 0},
      {"empty grid", dim3(4, 0), 32, 0},
      {"grid y of 65536", dim3(1, 65536), 32, 0},
      {"shared memory above the opt-in limit", 1, 32, 99 * 1024 + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch_empty(c.grid, c.block, c.shared, nullptr), cudaErrorInvalidConfiguration) << c.label;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.label;
  }
  EXPECT_EQ(launch_empty(dim3(2, 2, 2), dim3(8, 8, 16), 99 * 1024, nullptr), cudaSuccess);
}

}  // namespace
}  // namespace device_tests
