// Cooperative launches (grid barrier, residency limits) and occupancy.
#include <cpu_device/test_controls.h>
#include <gtest/gtest.h>

#include <vector>

#include "device_memory.h"
#include "test_kernels.h"

namespace device_tests {
namespace {

class Cooperative : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
  void TearDown() override {
    cpu_device::set_cooperative_launch(0, true);
    cudaGetLastError();
  }
};

TEST_F(Cooperative, GridBarrierOrdersEveryBlockAndSharedMemoryStaysPrivate) {
  // 8 blocks of 128 threads fill both multiprocessors (1024 threads each); 3 rounds of two barriers.
  constexpr int kBlocks = 16, kThreads = 128, kRounds = 3;
  DeviceCopy<int> values(kBlocks), seen(2 * kBlocks);
  ASSERT_EQ(grid_exchange(values.get(), seen.get(), kBlocks, kThreads, kRounds), cudaSuccess);
  const auto result = seen.download();
  for (int b = 0; b < kBlocks; ++b) {
    const int neighbour = (b + 1) % kBlocks;
    EXPECT_EQ(result[2 * b], 1000 * (0 + 1 + 2) + kRounds * neighbour) << "block " << b;
    EXPECT_EQ(result[2 * b + 1], 1) << "shared memory of block " << b << " was overwritten";
  }
}

TEST_F(Cooperative, GridLargerThanResidentBlocksIsRefused) {
  // 512 threads: 2 blocks per multiprocessor, 4 resident in all.
  DeviceCopy<int> values(5), seen(10);
  EXPECT_EQ(grid_exchange(values.get(), seen.get(), 5, 512, 1), cudaErrorCooperativeLaunchTooLarge);
  EXPECT_EQ(cudaGetLastError(), cudaErrorCooperativeLaunchTooLarge);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "a refused launch is not sticky";
  EXPECT_EQ(grid_exchange(values.get(), seen.get(), 4, 512, 1), cudaSuccess);
}

TEST_F(Cooperative, SwitchedOffSupportIsReportedEverywhere) {
  cpu_device::set_cooperative_launch(0, false);
  int attribute = -1;
  ASSERT_EQ(cudaDeviceGetAttribute(&attribute, cudaDevAttrCooperativeLaunch, 0), cudaSuccess);
  EXPECT_EQ(attribute, 0);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.cooperativeLaunch, 0);
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
  EXPECT_EQ(prop.cooperativeLaunch, 1) << "the switch is per device";
  DeviceCopy<int> values(2), seen(4);
  EXPECT_EQ(grid_exchange(values.get(), seen.get(), 2, 32, 1), cudaErrorNotSupported);
}

TEST(Occupancy, BoundByThreadsBlocksAndSharedMemory) {
  struct Case {
    int threads;
    std::size_t shared;
    int blocks;
  };
  const std::vector<Case> cases = {
      {1024, 0, 1},            // threads
      {256, 0, 4},             // threads
      {100, 0, 8},             // threads, rounded up to whole warps (128)
      {32, 0, 16},             // the block limit
      {64, 40 * 1024, 2},      // shared memory: 100 KiB / (40 KiB + allowance)
      {64, 99 * 1024, 1},      // the opt-in maximum
      {64, 99 * 1024 + 1, 0},  // more than a block may have
      {1025, 0, 0},            // more threads than a block may have
  };
  for (const auto& c : cases) {
    cudaError_t status = cudaErrorUnknown;
    EXPECT_EQ(occupancy_of_reduction_kernel(c.threads, c.shared, &status), c.blocks)
        << c.threads << " threads, " << c.shared << " bytes";
    EXPECT_EQ(status, cudaSuccess);
  }
  cudaError_t status = cudaSuccess;
  occupancy_of_reduction_kernel(0, 0, &status);
  EXPECT_EQ(status, cudaErrorInvalidValue);
  cudaGetLastError();
}

}  // namespace
}  // namespace device_tests
