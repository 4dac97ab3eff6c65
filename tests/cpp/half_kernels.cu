// Kernels evaluating packed half / bfloat16 operations on the device.
#include "device_memory.h"
#include "packed_cases.h"
#include "platform/bf16_fma.h"
#include "platform_test_kernels.h"

namespace platform_tests {
namespace {

template <class Pair>
__global__ void evaluate_cases(const PackedCase* cases, int count, PackedBits* results) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) results[i] = evaluate<Pair>(cases[i]);
}

__global__ void bfloat16_fma(const __nv_bfloat162* a, const __nv_bfloat162* b, const __nv_bfloat162* c, int pairs,
                             __nv_bfloat162* platform, __nv_bfloat162* intrinsic) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= pairs) return;
  platform[i] = vortan::platform::fma_bf16x2(a[i], b[i], c[i]);
  intrinsic[i] = fma_intrinsic(a[i], b[i], c[i]);
}

constexpr int kThreads = 128;

int blocks_for(std::size_t count) { return static_cast<int>((count + kThreads - 1) / kThreads); }

template <class Pair>
cudaError_t evaluate_on_device(const std::vector<PackedCase>& cases, std::vector<PackedBits>& results) {
  results.assign(cases.size(), PackedBits{});
  if (cases.empty()) return cudaSuccess;
  DeviceCopy<PackedCase> device_cases(cases);
  DeviceCopy<PackedBits> device_results(cases.size());
  VORTAN_LAUNCH(evaluate_cases<Pair>, blocks_for(cases.size()), kThreads, 0, 0, device_cases.get(),
                static_cast<int>(cases.size()), device_results.get());
  const cudaError_t status = cudaGetLastError();
  results = device_results.download();
  return status;
}

// Two bfloat16 bit patterns per pair, in memory order x then y.
std::vector<__nv_bfloat162> as_pairs(const std::vector<std::uint16_t>& bits) {
  std::vector<__nv_bfloat162> pairs(bits.size() / 2);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    pairs[i] = __halves2bfloat162(__ushort_as_bfloat16(bits[2 * i]), __ushort_as_bfloat16(bits[2 * i + 1]));
  }
  return pairs;
}

std::vector<std::uint16_t> as_bits(const std::vector<__nv_bfloat162>& pairs) {
  std::vector<std::uint16_t> bits;
  for (const __nv_bfloat162& pair : pairs) {
    bits.push_back(__bfloat16_as_ushort(pair.x));
    bits.push_back(__bfloat16_as_ushort(pair.y));
  }
  return bits;
}

}  // namespace

cudaError_t evaluate_half2_on_device(const std::vector<PackedCase>& cases, std::vector<PackedBits>& results) {
  return evaluate_on_device<__half2>(cases, results);
}

cudaError_t evaluate_bfloat162_on_device(const std::vector<PackedCase>& cases, std::vector<PackedBits>& results) {
  return evaluate_on_device<__nv_bfloat162>(cases, results);
}

cudaError_t bfloat16_fma_on_device(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b,
                                   const std::vector<std::uint16_t>& c, std::vector<std::uint16_t>& platform,
                                   std::vector<std::uint16_t>& intrinsic) {
  const std::size_t pairs = a.size() / 2;
  if (pairs == 0) return cudaSuccess;
  DeviceCopy<__nv_bfloat162> device_a(as_pairs(a)), device_b(as_pairs(b)), device_c(as_pairs(c));
  DeviceCopy<__nv_bfloat162> device_platform(pairs), device_intrinsic(pairs);
  VORTAN_LAUNCH(bfloat16_fma, blocks_for(pairs), kThreads, 0, 0, device_a.get(), device_b.get(), device_c.get(),
                static_cast<int>(pairs), device_platform.get(), device_intrinsic.get());
  const cudaError_t status = cudaGetLastError();
  platform = as_bits(device_platform.download());
  intrinsic = as_bits(device_intrinsic.download());
  return status;
}

}  // namespace platform_tests
