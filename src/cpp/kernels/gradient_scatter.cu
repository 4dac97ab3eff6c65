#include "kernels/gradient_scatter.h"
#include "platform/launch_1d.h"

namespace {
constexpr unsigned kScatterBlock = 256;
}

__global__ void __launch_bounds__(kScatterBlock)
    scatter_soa_rows_kernel(float const* soa, unsigned first_row, unsigned rows, unsigned const* sorted_indices,
                            unsigned count, float factor, float* out) {
  std::uint64_t const i = std::uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (i >= count) return;
  std::uint64_t const row = std::uint64_t{sorted_indices[i]} * rows;
  for (unsigned r = 0; r < rows; ++r) out[row + r] = soa[(first_row + r) * std::uint64_t{count} + i] * factor;
}

__global__ void __launch_bounds__(kScatterBlock)
    accumulate_vertex_rows_kernel(float const* soa, unsigned const* sorted_indices, unsigned const* indices,
                                  unsigned count, float factor, float* out) {
  std::uint64_t const i = std::uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (i >= count) return;
  std::uint64_t const triangle = sorted_indices[i];
  for (unsigned corner = 0; corner < 3; ++corner) {
    std::uint64_t const vertex = indices[3 * triangle + corner];
    for (unsigned k = 0; k < 3; ++k) {
      atomicAdd(out + 3 * vertex + k, soa[(3 * corner + k) * std::uint64_t{count} + i] * factor);
    }
  }
}

cudaError_t scatter_soa_rows(float const* soa, unsigned first_row, unsigned rows, unsigned const* sorted_indices,
                             unsigned count, float factor, float* out, cudaStream_t stream) {
  return VORTAN_LAUNCH_1D(scatter_soa_rows_kernel, count, kScatterBlock, 0, stream, soa, first_row, rows,
                          sorted_indices, count, factor, out)
      .status;
}

cudaError_t accumulate_vertex_rows(float const* soa, unsigned const* sorted_indices, unsigned const* indices,
                                   unsigned count, float factor, float* out, cudaStream_t stream) {
  return VORTAN_LAUNCH_1D(accumulate_vertex_rows_kernel, count, kScatterBlock, 0, stream, soa, sorted_indices, indices,
                          count, factor, out)
      .status;
}
