#include "kernels/block_tiles.h"
#include "kernels/brute_force.h"
#include "kernels/compensated_sum.h"
#include "platform/launch_1d.h"
#include "walk_settings.h"

namespace {

constexpr unsigned kBruteForceBlock = 256;

}  // namespace

// One thread per query; each block stages a tile of one primitive per thread in shared memory.
template <typename T>
__global__ void __launch_bounds__(256)
    compute_winding_numbers_brute_force_kernel(Vec3 const* queries, SoAView<T> primitives, unsigned query_count,
                                               unsigned primitive_count, float* output, float inv_epsilon,
                                               Frame frame) {
  T* tile = vortan::platform::dynamic_shared<T>();
  unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
  bool const has_query = i < query_count;
  Vec3 const q = has_query ? frame.to_frame(queries[i]) : Vec3{0.0f, 0.0f, 0.0f};
  CompensatedSum sum;
  for_each_staged(
      tile, primitive_count, has_query, [&](unsigned j) { return T::load(primitives, j, primitive_count); },
      [&](T const& primitive) { sum.add(primitive.contributionToQuery(q, inv_epsilon)); });
  if (has_query) output[i] = sum.sum;
}

template <typename T>
cudaError_t compute_brute_force(Vec3 const* queries, float const* primitives, unsigned query_count,
                                unsigned primitive_count, float* output, float epsilon, CUstream_st* stream,
                                Frame const& frame) {
  float const inv_epsilon = inverse_epsilon(epsilon, frame);
  SoAView<T> const view{const_cast<float*>(primitives), primitive_count};
  return VORTAN_LAUNCH_1D(compute_winding_numbers_brute_force_kernel<T>, query_count, kBruteForceBlock,
                          kBruteForceBlock * sizeof(T), stream, queries, view, query_count, primitive_count, output,
                          inv_epsilon, frame)
      .status;
}

template cudaError_t compute_brute_force<Triangle>(Vec3 const*, float const*, unsigned, unsigned, float*, float,
                                                   CUstream_st*, Frame const&);
template cudaError_t compute_brute_force<PointNormal>(Vec3 const*, float const*, unsigned, unsigned, float*, float,
                                                      CUstream_st*, Frame const&);
