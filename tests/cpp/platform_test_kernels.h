// Host wrappers around the platform-layer test kernels (plain CUDA C++ in .cu files, compiled by nvcc too).
// Each wrapper uploads its inputs, launches one kernel, downloads the results and returns the launch's status
// (a failed upload or download fails the running test by itself).
#pragma once

#include <cstdint>
#include <vector>

#include "packed_cases.h"
#include "platform/cuda_platform.h"

namespace platform_tests {

// One device thread per case: results[i] = evaluate<Pair>(cases[i]).
cudaError_t evaluate_half2_on_device(const std::vector<PackedCase>& cases, std::vector<PackedBits>& results);
cudaError_t evaluate_bfloat162_on_device(const std::vector<PackedCase>& cases, std::vector<PackedBits>& results);

// Element-wise a * b + c over bfloat16 bit patterns (an even count), two per device thread, through
// vortan::platform::fma_bf16x2 (`platform`) and __hfma2 (`intrinsic`).
cudaError_t bfloat16_fma_on_device(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b,
                                   const std::vector<std::uint16_t>& c, std::vector<std::uint16_t>& platform,
                                   std::vector<std::uint16_t>& intrinsic);

// `blocks` blocks of 256 threads scan `iterations` consecutive segments each, back to back in one kernel:
// segment s = iteration * blocks + block covers values[256 s, 256 s + 256). prefixes[i] is the exclusive prefix
// within its segment and totals[i] the segment total that thread i received.
cudaError_t block_scan_on_device(const std::vector<unsigned>& values, int blocks, int iterations,
                                 std::vector<unsigned>& prefixes, std::vector<unsigned>& totals);

}  // namespace platform_tests
