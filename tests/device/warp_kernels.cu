#include <cstring>

#include "test_kernels.h"

namespace device_tests {
namespace {

__global__ void shuffle_ints_kernel(ShuffleKind kind, int param, int width, const int* in, int* out) {
  const int t = threadIdx.x;
  const int value = in[t];
  int result = 0;
  switch (kind) {
    case ShuffleKind::Index:
      result = __shfl_sync(0xffffffffu, value, param, width);
      break;
    case ShuffleKind::Up:
      result = __shfl_up_sync(0xffffffffu, value, param, width);
      break;
    case ShuffleKind::Down:
      result = __shfl_down_sync(0xffffffffu, value, param, width);
      break;
    case ShuffleKind::Xor:
      result = __shfl_xor_sync(0xffffffffu, value, param, width);
      break;
  }
  out[t] = result;
}

__global__ void shuffle_from_sources_kernel(unsigned mask, int width, const int* in, const int* sources, int* out) {
  const int t = threadIdx.x;
  if ((mask >> t % 32 & 1u) == 0) return;
  out[t] = __shfl_sync(mask, in[t], sources[t], width);
}

__global__ void shuffle_eight_bytes_kernel(const double* in, double* out, const float2* pairs_in, float2* pairs_out) {
  const int t = threadIdx.x;
  out[t] = __shfl_xor_sync(0xffffffffu, in[t], 1);
  long long bits;
  memcpy(&bits, &pairs_in[t], sizeof(bits));
  bits = __shfl_xor_sync(0xffffffffu, bits, 1);
  memcpy(&pairs_out[t], &bits, sizeof(bits));
}

__global__ void vote_kernel(const int* predicate, unsigned* ballot, int* any, int* all) {
  const int t = threadIdx.x;
  ballot[t] = __ballot_sync(0xffffffffu, predicate[t]);
  any[t] = __any_sync(0xffffffffu, predicate[t]);
  all[t] = __all_sync(0xffffffffu, predicate[t]);
}

__global__ void divergent_groups_kernel(int* out) {
  const int lane = threadIdx.x % 32;
  int half_sum = lane;
  if (lane < 16) {
    for (int offset = 8; offset > 0; offset /= 2) half_sum += __shfl_xor_sync(0x0000ffffu, half_sum, offset);
  } else {
    for (int offset = 8; offset > 0; offset /= 2) half_sum += __shfl_xor_sync(0xffff0000u, half_sum, offset);
  }
  int parity_sum = lane;
  if (lane % 2 == 0) {
    __syncwarp(0x55555555u);
    for (int offset = 16; offset > 1; offset /= 2) parity_sum += __shfl_xor_sync(0x55555555u, parity_sum, offset);
  } else {
    for (int offset = 2; offset < 32; offset *= 2) parity_sum += __shfl_xor_sync(0xaaaaaaaau, parity_sum, offset);
    __syncwarp(0xaaaaaaaau);
  }
  __syncwarp();
  const int broadcast = __shfl_sync(0xffffffffu, half_sum + parity_sum, 31);
  out[3 * threadIdx.x] = half_sum;
  out[3 * threadIdx.x + 1] = parity_sum;
  out[3 * threadIdx.x + 2] = broadcast;
}

__global__ void active_mask_kernel(int running, unsigned* out) {
  if (static_cast<int>(threadIdx.x) >= running) return;
  __syncwarp(__activemask());
  out[threadIdx.x] = __activemask();
}

}  // namespace

cudaError_t shuffle_ints(ShuffleKind kind, int param, int width, const int* in, int* out, int threads) {
  VORTAN_LAUNCH(shuffle_ints_kernel, 1, threads, 0, 0, kind, param, width, in, out);
  return cudaGetLastError();
}

cudaError_t shuffle_from_sources(unsigned mask, int width, const int* in, const int* sources, int* out, int threads) {
  VORTAN_LAUNCH(shuffle_from_sources_kernel, 1, threads, 0, 0, mask, width, in, sources, out);
  return cudaGetLastError();
}

cudaError_t shuffle_eight_bytes(const double* in, double* out, const float2* pairs_in, float2* pairs_out) {
  VORTAN_LAUNCH(shuffle_eight_bytes_kernel, 1, 32, 0, 0, in, out, pairs_in, pairs_out);
  return cudaGetLastError();
}

cudaError_t vote(const int* predicate, unsigned* ballot, int* any, int* all) {
  VORTAN_LAUNCH(vote_kernel, 1, 64, 0, 0, predicate, ballot, any, all);
  return cudaGetLastError();
}

cudaError_t divergent_groups(int* out) {
  VORTAN_LAUNCH(divergent_groups_kernel, 1, 64, 0, 0, out);
  return cudaGetLastError();
}

cudaError_t active_mask_after_returns(int running, unsigned* out) {
  VORTAN_LAUNCH(active_mask_kernel, 1, 32, 0, 0, running, out);
  return cudaGetLastError();
}

}  // namespace device_tests
