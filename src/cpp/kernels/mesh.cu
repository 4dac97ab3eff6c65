#include <cstddef>

#include "kernels/index_arithmetic.h"
#include "kernels/mesh.h"
#include "platform/launch_1d.h"

namespace {
constexpr unsigned kMeshBlock = 256;
}

// The block's 3 x blockDim index words are staged through shared memory so that consecutive
// threads read consecutive words.
__global__ void gather_triangles_kernel(float const* __restrict__ vertices, unsigned const* __restrict__ indices,
                                        float* output, unsigned n) {
  unsigned* staged = vortan::platform::dynamic_shared<unsigned>();
  unsigned const b = blockIdx.x * blockDim.x;
  unsigned const t = threadIdx.x;
  unsigned const g = b + t;
  for (unsigned k = 0; k < 3; ++k) {
    std::uint64_t const p = mesh_index_word(b, t, k, blockDim.x);
    if (p < 3ull * n) staged[t + k * blockDim.x] = indices[p];
  }
  __syncthreads();
  if (g >= n) return;
  unsigned const corners[3] = {staged[3 * t], staged[3 * t + 1], staged[3 * t + 2]};
  float* triangle = output + std::size_t{9} * g;
  for (unsigned v = 0; v < 3; ++v) {
    for (unsigned c = 0; c < 3; ++c) triangle[3 * v + c] = __ldg(vertices + std::size_t{3} * corners[v] + c);
  }
}

cudaError_t gather_triangles(float const* vertices, unsigned const* indices, unsigned n, float* output,
                             cudaStream_t const& stream) {
  return VORTAN_LAUNCH_1D(gather_triangles_kernel, n, kMeshBlock, 3 * kMeshBlock * sizeof(unsigned), stream, vertices,
                          indices, output, n)
      .status;
}
