#include <cstring>

#include "kernels/brute_force.h"
#include "kernels/index_arithmetic.h"
#include "platform/launch_1d.h"

namespace {

constexpr unsigned kBruteForceBlock = 256;
template <typename T>
constexpr unsigned kPrimitiveFloats = sizeof(T) / sizeof(float);

// Kahan step kept out of reach of contraction and reassociation: the rounding error of each sum
// is what the compensation carries.
__device__ __forceinline__ void kahan_add(float value, float& sum, float& compensation) {
  float const y = __fsub_rn(value, compensation);
  float const u = __fadd_rn(sum, y);
  compensation = __fsub_rn(__fsub_rn(u, sum), y);
  sum = u;
}

}  // namespace

// One thread per query; each block stages a tile of one primitive per thread in shared memory.
template <typename T>
__global__ void __launch_bounds__(256)
    compute_winding_numbers_brute_force_kernel(Vec3 const* queries, SoAView<T> primitives, unsigned query_count,
                                               unsigned primitive_count, float* output, float inv_epsilon,
                                               Frame frame) {
  constexpr unsigned floats = kPrimitiveFloats<T>;
  float* tile = vortan::platform::dynamic_shared<float>();
  unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
  bool const has_query = i < query_count;
  Vec3 const q = has_query ? frame.to_frame(queries[i]) : Vec3{0.0f, 0.0f, 0.0f};
  float sum = 0.0f;
  float compensation = 0.0f;
  for (unsigned t = 0; t < primitive_count; t = next_tile(t, primitive_count, blockDim.x)) {
    unsigned const j = t + threadIdx.x;
    if (j < primitive_count) {
      T const primitive = T::load(primitives, j, primitive_count);
      memcpy(tile + threadIdx.x * floats, &primitive, sizeof(T));
    }
    __syncthreads();
    if (has_query) {
      unsigned const remaining = primitive_count - t;
      unsigned const tile_size = remaining < blockDim.x ? remaining : blockDim.x;
      for (unsigned s = 0; s < tile_size; ++s) {
        T primitive;
        memcpy(&primitive, tile + s * floats, sizeof(T));
        kahan_add(primitive.contributionToQuery(q, inv_epsilon), sum, compensation);
      }
    }
    __syncthreads();
  }
  if (has_query) output[i] = sum;
}

template <typename T>
cudaError_t compute_brute_force(Vec3 const* queries, float const* primitives, unsigned query_count,
                                unsigned primitive_count, float* output, float epsilon, CUstream_st* stream,
                                Frame const& frame) {
  float const inv_epsilon = 1.0f / (epsilon * frame.scale);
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
