#include <cstdint>

#include "contribution_gradients.h"
#include "kernels/block_tiles.h"
#include "kernels/brute_force_gradients.h"
#include "kernels/compensated_sum.h"
#include "platform/launch_1d.h"
#include "walk_settings.h"

namespace {

constexpr unsigned kGradientBlock = 128;

// A query and its weight, staged together.
struct WeightedQuery {
  Vec3 point;
  float weight;
};

}  // namespace

// One thread per query; each block stages a tile of one primitive per thread in shared memory.
template <typename T>
__global__ void __launch_bounds__(kGradientBlock)
    compute_query_gradients_brute_force_kernel(Vec3 const* queries, float const* weights, SoAView<T> primitives,
                                               unsigned query_count, unsigned primitive_count, float* gradients,
                                               float inv_epsilon, Frame frame) {
  T* tile = vortan::platform::dynamic_shared<T>();
  std::uint64_t const i = std::uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  bool const has_query = i < query_count;
  Vec3 const q = has_query ? frame.to_frame(queries[i]) : Vec3{0.0f, 0.0f, 0.0f};
  CompensatedSum sum[3];
  for_each_staged(
      tile, primitive_count, has_query, [&](unsigned j) { return T::load(primitives, j, primitive_count); },
      [&](T const& primitive) {
        Vec3 const g = query_gradient(primitive, q, inv_epsilon);
        if (!all_finite(g)) return;
        sum[0].add(g.x);
        sum[1].add(g.y);
        sum[2].add(g.z);
      });
  if (!has_query) return;
  float const factor = weights[i] * frame.scale;
  for (int k = 0; k < 3; ++k) gradients[3 * i + k] = sum[k].sum * factor;
}

// One thread per primitive; each block stages a tile of one weighted query per thread in shared memory.
template <typename T, PrimitivePart Part>
__global__ void __launch_bounds__(kGradientBlock)
    compute_primitive_gradients_brute_force_kernel(Vec3 const* queries, float const* weights, SoAView<T> primitives,
                                                   unsigned query_count, unsigned primitive_count, float* adjoints,
                                                   float inv_epsilon, Frame frame) {
  constexpr unsigned floats = PartValues<T, Part>::floats;
  WeightedQuery* tile = vortan::platform::dynamic_shared<WeightedQuery>();
  std::uint64_t const i = std::uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  bool const has_primitive = i < primitive_count;
  T const primitive = T::load(primitives, static_cast<unsigned>(has_primitive ? i : 0), primitive_count);
  CompensatedSum sum[floats];
  for_each_staged(
      tile, query_count, has_primitive,
      [&](unsigned j) {
        return WeightedQuery{frame.to_frame(queries[j]), weights[j]};
      },
      [&](WeightedQuery const& query) {
        if (query.weight == 0.0f) return;
        auto const gradient = part_of<Part>(primitive_gradient(primitive, query.point, inv_epsilon));
        if (!all_finite(gradient)) return;
        for (unsigned k = 0; k < floats; ++k) sum[k].add(__fmul_rn(query.weight, gradient.values[k]));
      });
  if (!has_primitive) return;
  for (unsigned k = 0; k < floats; ++k) adjoints[k * std::uint64_t{primitive_count} + i] = sum[k].sum;
}

template <typename T>
cudaError_t compute_query_gradients_brute_force(Vec3 const* queries, float const* weights, float const* primitives,
                                                unsigned query_count, unsigned primitive_count, float* gradients,
                                                float epsilon, CUstream_st* stream, Frame const& frame) {
  float const inv_epsilon = inverse_epsilon(epsilon, frame);
  SoAView<T> const view{const_cast<float*>(primitives), primitive_count};
  return VORTAN_LAUNCH_1D(compute_query_gradients_brute_force_kernel<T>, query_count, kGradientBlock,
                          kGradientBlock * sizeof(T), stream, queries, weights, view, query_count, primitive_count,
                          gradients, inv_epsilon, frame)
      .status;
}

template <typename T>
cudaError_t compute_primitive_gradients_brute_force(Vec3 const* queries, float const* weights, float const* primitives,
                                                    unsigned query_count, unsigned primitive_count, PrimitivePart part,
                                                    float* adjoints, float epsilon, CUstream_st* stream,
                                                    Frame const& frame) {
  float const inv_epsilon = inverse_epsilon(epsilon, frame);
  SoAView<T> const view{const_cast<float*>(primitives), primitive_count};
  return with_part<T>(part, [&](auto wanted) {
    auto* const kernel = &compute_primitive_gradients_brute_force_kernel<T, decltype(wanted)::value>;
    return VORTAN_LAUNCH_1D(kernel, primitive_count, kGradientBlock, kGradientBlock * sizeof(WeightedQuery), stream,
                            queries, weights, view, query_count, primitive_count, adjoints, inv_epsilon, frame)
        .status;
  });
}

#define VORTAN_INSTANTIATE_BRUTE_FORCE_GRADIENTS(T)                                                                  \
  template cudaError_t compute_query_gradients_brute_force<T>(Vec3 const*, float const*, float const*, unsigned,     \
                                                              unsigned, float*, float, CUstream_st*, Frame const&);  \
  template cudaError_t compute_primitive_gradients_brute_force<T>(Vec3 const*, float const*, float const*, unsigned, \
                                                                  unsigned, PrimitivePart, float*, float,            \
                                                                  CUstream_st*, Frame const&);
VORTAN_INSTANTIATE_BRUTE_FORCE_GRADIENTS(Triangle)
VORTAN_INSTANTIATE_BRUTE_FORCE_GRADIENTS(PointNormal)
