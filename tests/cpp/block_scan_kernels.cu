// A kernel running the block scan on several segments back to back.
#include "device_arrays.h"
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
  prefixes.assign(values.size(), 0);
  totals.assign(values.size(), 0);
  DeviceCalls calls;
  const unsigned* device_values = calls.upload(values);
  unsigned* device_prefixes = calls.allocate<unsigned>(values.size());
  unsigned* device_totals = calls.allocate<unsigned>(values.size());
  if (!calls.ok()) return calls.status();
  VORTAN_LAUNCH(scan_segments, blocks, vortan::platform::kBlockScanThreads, 0, 0, device_values, iterations,
                device_prefixes, device_totals);
  calls.check_launch();
  calls.download(device_prefixes, prefixes);
  calls.download(device_totals, totals);
  return calls.status();
}

}  // namespace platform_tests
