#include <thrust/fill.h>

#include <cstdio>

#include "platform/thrust_platform.h"
#include "utils.h"

namespace vortan_cuda {

bool check_status(cudaError_t status, char const* file, int line) {
  if (status == cudaSuccess) return true;
  std::fprintf(stderr, "CUDA Runtime Error: %s:%i:%d = %s\n", file, line, static_cast<int>(status),
               cudaGetErrorString(status));
  return false;
}

float* cuda_allocate(std::uint64_t bytes) {
  void* address = nullptr;
  if (!VORTAN_CHECK(cudaMalloc(&address, bytes))) return nullptr;
  return static_cast<float*>(address);
}

void cuda_free(void* address) {
  if (address != nullptr) VORTAN_CHECK(cudaFree(address));
}

void thrust_fill_float(float* address, std::uint64_t count, float value) {
  if (count == 0) return;
  thrust::fill_n(vortan::platform::default_thrust_policy(), address, count, value);
  VORTAN_CHECK(cudaStreamSynchronize(cudaStreamLegacy));
}

}  // namespace vortan_cuda

void CudaDeleter::operator()(void* address) const {
  DeviceScope scope(device);
  if (written != nullptr) {
    VORTAN_CHECK(cudaStreamWaitEvent(cudaStreamPerThread, written, 0));
    VORTAN_CHECK(cudaEventDestroy(written));
  }
  if (address != nullptr) VORTAN_CHECK(cudaFreeAsync(address, cudaStreamPerThread));
}
