#include "test_kernels.h"

namespace device_tests {
namespace {

__global__ void misuse_kernel(Misuse kind, int* out) {
  const int t = threadIdx.x;
  const int lane = t % 32;
  int value = t;
  switch (kind) {
    case Misuse::DivergentBarriers:
      if (t < 16) {
        __syncthreads();
      } else {
        __syncthreads();
      }
      break;
    case Misuse::ReturnBeforeBarrier:
      if (t == 3) return;
      __syncthreads();
      break;
    case Misuse::ShuffleNamesReturned:
      if (lane == 5) return;
      value = __shfl_sync(0xffffffffu, value, 0);
      break;
    case Misuse::MaskOmitsCaller:
      value = __shfl_sync(0x1u, value, 0);
      break;
    case Misuse::MaskOmitsLateCaller:
      // Lanes 1 and 2 wait at the shuffle for lane 3 when lane 0 calls it.
      if (lane == 0 || lane == 3) value = static_cast<int>(__activemask());
      if (lane < 4) value = __shfl_sync(0xeu, value, 1);
      break;
    case Misuse::CyclicWarpMasks:
      if (lane == 0) value = __shfl_sync(0x3u, value, 1);
      if (lane == 1) value = __shfl_sync(0x6u, value, 2);
      if (lane == 2) value = __shfl_sync(0x5u, value, 0);
      break;
    case Misuse::ShuffleWhileAtBarrier:
      if (lane == 0) value = __shfl_sync(0x3u, value, 1);
      __syncthreads();
      break;
  }
  out[blockIdx.x * blockDim.x + t] = value;
}

}  // namespace

cudaError_t misuse(Misuse kind, int blocks, int* out) {
  VORTAN_LAUNCH(misuse_kernel, blocks, 64, 0, 0, kind, out);
  return cudaGetLastError();
}

}  // namespace device_tests
