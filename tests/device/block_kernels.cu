#include <cstdint>

#include "test_kernels.h"

namespace device_tests {
namespace {

constexpr int kMaxThreads = 1024;

__global__ void reverse_segments_kernel(const int* in, int* out) {
  __shared__ int segment[kMaxThreads];
  const int t = threadIdx.x;
  const int base = blockIdx.x * blockDim.x;
  segment[t] = in[base + t];
  __syncthreads();
  const int mirrored = segment[blockDim.x - 1 - t];
  __syncthreads();
  segment[t] = mirrored;  // overwrite after everyone read: a missing barrier would show
  __syncthreads();
  out[base + t] = segment[t];
}

__global__ void barrier_reductions_kernel(const int* predicate, int* out) {
  const int p = predicate[blockIdx.x * blockDim.x + threadIdx.x];
  const int count = __syncthreads_count(p);
  const int all = __syncthreads_and(p);
  const int any = __syncthreads_or(p);
  if (threadIdx.x == blockDim.x - 1) {
    out[3 * blockIdx.x] = count;
    out[3 * blockIdx.x + 1] = all;
    out[3 * blockIdx.x + 2] = any;
  }
}

__global__ void dynamic_shared_sums_kernel(const float* in, float* sums, int* misalignment) {
  float* values = vortan::platform::dynamic_shared<float>();
  const int t = threadIdx.x;
  values[t] = in[blockIdx.x * blockDim.x + t];
  __syncthreads();
  for (int stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) values[t] += values[t + stride];
    __syncthreads();
  }
  if (t == 0) {
    sums[blockIdx.x] = values[0];
    misalignment[blockIdx.x] = static_cast<int>(reinterpret_cast<std::uintptr_t>(values) % 16);
  }
}

__device__ int encode(unsigned x, unsigned y, unsigned z) { return static_cast<int>(x + 10 * y + 100 * z); }

__global__ void write_indices_kernel(int* out) {
  const unsigned block_linear = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned thread_linear = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  int* slot = out + 4 * (block_linear * blockDim.x * blockDim.y * blockDim.z + thread_linear);
  slot[0] = encode(threadIdx.x, threadIdx.y, threadIdx.z);
  __syncthreads();  // the indices must survive fiber switches
  slot[1] = encode(blockIdx.x, blockIdx.y, blockIdx.z);
  slot[2] = encode(blockDim.x, blockDim.y, blockDim.z);
  slot[3] = encode(gridDim.x, gridDim.y, gridDim.z) + 1000 * (encode(threadIdx.x, threadIdx.y, threadIdx.z) != slot[0]);
}

__global__ void multiply_kernel(float a, float b, float* out) { out[0] = a * b; }

__constant__ float table[kTableSize];

__global__ void read_table_kernel(float* out) { out[threadIdx.x] = table[threadIdx.x]; }

__global__ void empty_kernel() {}

}  // namespace

cudaError_t reverse_segments(const int* in, int* out, int blocks, int threads) {
  VORTAN_LAUNCH(reverse_segments_kernel, blocks, threads, 0, 0, in, out);
  return cudaGetLastError();
}

cudaError_t barrier_reductions(const int* predicate, int* out, int blocks, int threads) {
  VORTAN_LAUNCH(barrier_reductions_kernel, blocks, threads, 0, 0, predicate, out);
  return cudaGetLastError();
}

cudaError_t dynamic_shared_sums(const float* in, float* sums, int* misalignment, int blocks, int threads) {
  VORTAN_LAUNCH(dynamic_shared_sums_kernel, blocks, threads, threads * sizeof(float), 0, in, sums, misalignment);
  return cudaGetLastError();
}

cudaError_t write_indices(dim3 grid, dim3 block, int* out) {
  VORTAN_LAUNCH(write_indices_kernel, grid, block, 0, 0, out);
  return cudaGetLastError();
}

cudaError_t multiply_on_device(float a, float b, float* out) {
  VORTAN_LAUNCH(multiply_kernel, 1, 1, 0, 0, a, b, out);
  return cudaGetLastError();
}

cudaError_t upload_table(const float* values, std::size_t count, std::size_t offset) {
  return cudaMemcpyToSymbol(table, values, count * sizeof(float), offset * sizeof(float));
}

cudaError_t read_table(float* out) {
  VORTAN_LAUNCH(read_table_kernel, 1, kTableSize, 0, 0, out);
  return cudaGetLastError();
}

int occupancy_of_reduction_kernel(int block_threads, std::size_t dynamic_shared_bytes, cudaError_t* status) {
  int blocks = -1;
  *status = cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, dynamic_shared_sums_kernel, block_threads,
                                                          dynamic_shared_bytes);
  return blocks;
}

cudaError_t launch_empty(dim3 grid, dim3 block, std::size_t dynamic_shared_bytes, cudaStream_t stream) {
  VORTAN_LAUNCH(empty_kernel, grid, block, dynamic_shared_bytes, stream);
  return cudaGetLastError();
}

}  // namespace device_tests
