// Kernels evaluating packed half / bfloat16 operations on the device.
#include "device_arrays.h"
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
  DeviceCalls calls;
  const PackedCase* device_cases = calls.upload(cases);
  PackedBits* device_results = calls.allocate<PackedBits>(cases.size());
  if (!calls.ok()) return calls.status();
  VORTAN_LAUNCH(evaluate_cases<Pair>, blocks_for(cases.size()), kThreads, 0, 0, device_cases,
                static_cast<int>(cases.size()), device_results);
  calls.check_launch();
  calls.download(device_results, results);
  return calls.status();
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
  DeviceCalls calls;
  const __nv_bfloat162* device_a = calls.upload(as_pairs(a));
  const __nv_bfloat162* device_b = calls.upload(as_pairs(b));
  const __nv_bfloat162* device_c = calls.upload(as_pairs(c));
  __nv_bfloat162* device_platform = calls.allocate<__nv_bfloat162>(pairs);
  __nv_bfloat162* device_intrinsic = calls.allocate<__nv_bfloat162>(pairs);
  if (!calls.ok()) return calls.status();
  VORTAN_LAUNCH(bfloat16_fma, blocks_for(pairs), kThreads, 0, 0, device_a, device_b, device_c, static_cast<int>(pairs),
                device_platform, device_intrinsic);
  calls.check_launch();
  std::vector<__nv_bfloat162> platform_pairs(pairs), intrinsic_pairs(pairs);
  calls.download(device_platform, platform_pairs);
  calls.download(device_intrinsic, intrinsic_pairs);
  platform = as_bits(platform_pairs);
  intrinsic = as_bits(intrinsic_pairs);
  return calls.status();
}

}  // namespace platform_tests
