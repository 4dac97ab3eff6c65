// Small kernels with the faults the sanitizer builds must report, each beside its correct form.
#include "test_kernels.h"

namespace device_tests {
namespace {

constexpr int kThreadsPerBlock = 256;

int blocks_for(int count) { return (count + kThreadsPerBlock - 1) / kThreadsPerBlock; }

__global__ void read_one_past_kernel(const float* in, float* out, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) out[i] = in[i + 1];
}

__global__ void read_one_past_shared_kernel(const float* in, float* out) {
  float* staged = vortan::platform::dynamic_shared<float>();
  const int t = threadIdx.x;
  staged[t] = in[t];
  __syncthreads();
  out[t] = staged[t + 1];
}

__global__ void copy_floats_kernel(const float* in, float* out, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) out[i] = in[i];
}

__global__ void warp_cache_sums_kernel(const float* in, float* out, int visits, MissingSync missing) {
  __shared__ float cache[8];
  const unsigned lane = threadIdx.x;
  float sum = 0.0f;
  for (int visit = 0; visit < visits; ++visit) {
    if (lane < 8) cache[lane] = in[8 * visit + lane];
    if (missing != MissingSync::AfterCopy) __syncwarp();
    sum += cache[lane % 8];
    // The next visit overwrites the cache: every lane must have read it first.
    if (missing != MissingSync::BeforeOverwrite) __syncwarp();
  }
  out[lane] = sum;
}

__global__ void read_neighbour_after_kernel(WarpMeeting meeting, const int* in, int* out) {
  __shared__ int staged[32];
  const unsigned lane = threadIdx.x;
  staged[lane] = in[lane];
  int met = 0;
  if (meeting == WarpMeeting::Shuffle) met = __shfl_sync(~0u, static_cast<int>(lane), 0);
  if (meeting == WarpMeeting::Vote) met = __any_sync(~0u, lane == 0) ? 0 : 1;
  if (meeting == WarpMeeting::SyncWarp) __syncwarp();
  out[lane] = staged[(lane + 1) % 32] + met;
}

__global__ void copy_ints_kernel(const int* in, int* out, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) out[i] = in[i];
}

__global__ void shared_scan_kernel(const int* in, int* out, int barriers) {
  __shared__ int partial[kThreadsPerBlock];
  const unsigned t = threadIdx.x;
  partial[t] = in[t];
  __syncthreads();
  for (unsigned offset = 1; offset < blockDim.x; offset *= 2) {
    const int left = t >= offset ? partial[t - offset] : 0;
    if (barriers == 2) __syncthreads();
    partial[t] += left;
    __syncthreads();
  }
  out[t] = partial[t];
}

__global__ void publish_to_parent_kernel(const float* values, float* children, unsigned* counter, float* parent,
                                         bool fenced) {
  if (threadIdx.x % warpSize != 0) return;
  const unsigned child = threadIdx.x / warpSize;
  children[child] = values[child];
  if (fenced) __threadfence();
  if (atomicAdd(counter, 1u) == 0) return;  // the first to arrive leaves the parent to the second
  __threadfence();
  parent[0] = children[0] + children[1];
}

}  // namespace

cudaError_t read_one_past(const float* in, float* out, int count) {
  VORTAN_LAUNCH(read_one_past_kernel, blocks_for(count), kThreadsPerBlock, 0, 0, in, out, count);
  return cudaGetLastError();
}

cudaError_t read_one_past_shared(const float* in, float* out, int count) {
  VORTAN_LAUNCH(read_one_past_shared_kernel, 1, count, count * sizeof(float), 0, in, out);
  return cudaGetLastError();
}

cudaError_t copy_floats(const float* in, float* out, int count) {
  VORTAN_LAUNCH(copy_floats_kernel, blocks_for(count), kThreadsPerBlock, 0, 0, in, out, count);
  return cudaGetLastError();
}

cudaError_t warp_cache_sums(const float* in, float* out, int visits, MissingSync missing) {
  VORTAN_LAUNCH(warp_cache_sums_kernel, 1, 32, 0, 0, in, out, visits, missing);
  return cudaGetLastError();
}

cudaError_t read_neighbour_after(WarpMeeting meeting, const int* in, int* out) {
  VORTAN_LAUNCH(read_neighbour_after_kernel, 1, 32, 0, 0, meeting, in, out);
  return cudaGetLastError();
}

cudaError_t copy_ints(const int* in, int* out, int count, cudaStream_t stream) {
  VORTAN_LAUNCH(copy_ints_kernel, blocks_for(count), kThreadsPerBlock, 0, stream, in, out, count);
  return cudaGetLastError();
}

cudaError_t shared_scan(const int* in, int* out, int threads, int barriers) {
  VORTAN_LAUNCH(shared_scan_kernel, 1, threads, 0, 0, in, out, barriers);
  return cudaGetLastError();
}

cudaError_t publish_to_parent(const float* values, float* children, unsigned* counter, float* parent, bool fenced) {
  VORTAN_LAUNCH(publish_to_parent_kernel, 1, 64, 0, 0, values, children, counter, parent, fenced);
  return cudaGetLastError();
}

}  // namespace device_tests
