#include <cstddef>

#include "kernels/build_binary_tree.h"
#include "platform/launch_1d.h"

namespace {
constexpr unsigned kGatherBlock = 256;
}

// One thread per output position; writes are coalesced per component array, reads scattered.
__global__ void __launch_bounds__(256)
    gather_triangles_aos_to_soa_kernel(float const* triangles, unsigned const* indices, float* out, unsigned n) {
  unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  unsigned const s = __ldg(indices + i);
  for (unsigned k = 0; k < 9; ++k) out[std::size_t{k} * n + i] = triangles[9ull * s + k];
}

__global__ void __launch_bounds__(256)
    gather_point_normals_soa_kernel(float const* points, float const* normals, unsigned const* indices, float* out,
                                    unsigned n) {
  unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  unsigned const s = __ldg(indices + i);
  for (unsigned k = 0; k < 3; ++k) {
    out[std::size_t{k} * n + i] = points[3ull * s + k];
    out[std::size_t{3 + k} * n + i] = normals[3ull * s + k];
  }
}

void gather_triangles_soa(float const* triangles, unsigned const* indices, float* out, unsigned n,
                          cudaStream_t const& stream) {
  VORTAN_LAUNCH_1D(gather_triangles_aos_to_soa_kernel, n, kGatherBlock, 0, stream, triangles, indices, out, n);
}

void gather_point_normals_soa(float const* points, float const* normals, unsigned const* indices, float* out,
                              unsigned n, cudaStream_t const& stream) {
  VORTAN_LAUNCH_1D(gather_point_normals_soa_kernel, n, kGatherBlock, 0, stream, points, normals, indices, out, n);
}
