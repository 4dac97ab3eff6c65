// A kernel running the block scan on several segments back to back.
#include "device_memory.h"
#include "platform/block_scan.h"
#include "platform_test_kernels.h"

namespace platform_tests {
namespace {

__global__ void scan_segments(const unsigned* values, int iterations, unsigned* prefixes, unsigned* totals) {
  for (int iteration = 0; iteration < iterations; ++iteration) {
    const unsigned segment = iteration * gridDim.x + blockIdx.x;
    const unsigned i = segment * vortan::platform::kBlockScanThreads + threadIdx.x;
    unsigned total;
    prefixes[i] = vortan::platform::block_exclusive_sum_256(values[i], total);
    totals[i] = total;
  }
}

}  // namespace

cudaError_t block_scan_on_device(const std::vector<unsigned>& values, int blocks, int iterations,
                                 std::vector<unsigned>& prefixes, std::vector<unsigned>& totals) {
  DeviceCopy<unsigned> device_values(values), device_prefixes(values.size()), device_totals(values.size());
  VORTAN_LAUNCH(scan_segments, blocks, vortan::platform::kBlockScanThreads, 0, 0, device_values.get(), iterations,
                device_prefixes.get(), device_totals.get());
  const cudaError_t status = cudaGetLastError();
  prefixes = device_prefixes.download();
  totals = device_totals.download();
  return status;
}

}  // namespace platform_tests
