#include <cstring>

#include "contribution_gradients.h"
#include "expansion/adjoint.h"
#include "expansion/gradient.h"
#include "expansion/refusal.h"
#include "kernels/gradient_traversal.h"
#include "kernels/walk_launch.h"
#include "kernels/warp_reduce.h"
#include "kernels/warp_walk.h"
#include "platform/launch_1d.h"
#include "platform/sass_marker.h"
#include "walk_settings.h"
#include "walk_terms.h"

namespace {

constexpr unsigned kPropagateBlock = 256;
constexpr unsigned kRecordFloats = sizeof(TailorCoefficients) / sizeof(float);

// The gradient of a query's winding number: the gradients of the expansions the evaluation accepts and of the
// exact contributions of the leaves it opens.
template <typename T>
struct WindingQueryGradient {
  float inv_epsilon;
  unsigned lane;
  Vec3 sum{0.0f, 0.0f, 0.0f};

  __device__ __forceinline__ bool far(Vec3 const& query, Vec3 const& centre, TailorCoefficientsF16 const& record,
                                      bool accepts, warp_walk::Cluster, WorkTally&) {
    Vec3 gradient;
    if (!accepts || !walk_terms::cluster_query_gradient(query, centre, StoredRecordValues{record}, gradient)) {
      return false;
    }
    sum += gradient;
    return true;
  }

  __device__ __forceinline__ void exact(T const& primitive, bool has_primitive, unsigned, unsigned mask,
                                        Vec3 const& query, WorkTally&) {
    warp_walk::for_each_requester(mask, query, [&](Vec3 const& point, unsigned requester) {
      Vec3 const gradient =
          has_primitive ? walk_terms::primitive_query_gradient(primitive, point, inv_epsilon) : Vec3{0.0f, 0.0f, 0.0f};
      Vec3 const total{warp_reduce_add_xor(gradient.x), warp_reduce_add_xor(gradient.y),
                       warp_reduce_add_xor(gradient.z)};
      if (lane == requester) sum += total;
    });
  }
};

// The transpose of the evaluation: each query's weight times the derivative of what the evaluation adds,
// scattered into the cluster records it accepts and the part `Part` of the primitives it sums exactly.
template <typename T, PrimitivePart Part>
struct WindingAdjoint {
  float inv_epsilon;
  unsigned lane;
  float weight;
  PrimitiveAdjoints adjoints;
  unsigned count;

  __device__ __forceinline__ bool far(Vec3 const& query, Vec3 const& centre, TailorCoefficientsF16 const& record,
                                      bool accepts, warp_walk::Cluster cluster, WorkTally& tally) {
    bool used = false;
    if (accepts) {
      float value;
      used = expansion::record_value_term(query, centre, record, value);
    }
    if (!__any_sync(warp_walk::kFullWarp, used)) return used;
    TailorCoefficients gradient{};
    // record_adjoint's terms, the components' test outside the branch (fewer instructions).
    if (used && weight != 0.0f) gradient = far_field_record_gradient(query, centre, weight);
    gradient = walk_terms::usable_components(gradient);
    // The record's floats summed over the warp together, lane k adding component k.
    static_assert(kRecordFloats <= 32);
    float values[32] = {};
    memcpy(values, &gradient, sizeof(gradient));
    float const total = warp_transpose_sum(values, lane);
    TailorCoefficients* const target =
        cluster.is_leaf ? adjoints.leaf_adjoints + cluster.index : adjoints.node_adjoints + cluster.index;
    bool const adds = lane < kRecordFloats && total != 0.0f;
    if (adds) atomicAdd(reinterpret_cast<float*>(target) + lane, total);
    tally.count_lanes(kAdjointAtomics, adds, used);
    tally.count_lanes(kRecordAdjointBytes, adds, used, sizeof(float));
    return used;
  }

  __device__ __forceinline__ void exact(T const& primitive, bool has_primitive, unsigned primitive_index, unsigned mask,
                                        Vec3 const& query, WorkTally& tally) {
    constexpr unsigned floats = PartValues<T, Part>::floats;
    float sums[floats] = {};
    warp_walk::for_each_requester(mask, query, [&](Vec3 const& point, unsigned requester) {
      float const g = __shfl_sync(warp_walk::kFullWarp, weight, requester);
      if (!has_primitive || g == 0.0f) return;
      PartValues<T, Part> gradient;
      if (!walk_terms::primitive_part_gradient<Part>(primitive, point, inv_epsilon, gradient)) return;
      for (unsigned k = 0; k < floats; ++k) sums[k] = fmaf(g, gradient.values[k], sums[k]);
    });
    VORTAN_SASS_MARK(VORTAN_MARK_SCATTER_BEGIN);
    bool const takes_part = (mask >> lane) & 1u;
    tally.count(kLeafScatters, takes_part);
    // Counted apart from the additions, whose loop keeps the primitive's test outside (fewer instructions).
    for (unsigned k = 0; k < floats; ++k) {
      bool const adds = has_primitive && sums[k] != 0.0f;
      tally.count_lanes(kAdjointAtomics, adds, takes_part);
      tally.count_lanes(kPrimitiveAdjointBytes, adds, takes_part, sizeof(float));
    }
    if (has_primitive) {
      for (unsigned k = 0; k < floats; ++k) {
        if (sums[k] != 0.0f) atomicAdd(adjoints.primitives + std::uint64_t{k} * count + primitive_index, sums[k]);
      }
    }
    VORTAN_SASS_MARK(VORTAN_MARK_SCATTER_END);
  }
};

}  // namespace

template <typename T>
__global__ void __launch_bounds__(kWalkBlock)
    compute_winding_gradients_kernel(Vec3 const* queries, unsigned const* query_order, warp_walk::Hierarchy<T> tree,
                                     unsigned num_queries, float const* weights, float* gradients,
                                     unsigned long long* work_counter, float inv_epsilon, unsigned stack_capacity,
                                     Frame frame) {
  warp_walk::WarpCaches const caches = walk_caches(stack_capacity);
  unsigned const lane = threadIdx.x % 32;
  warp_walk::for_each_query_batch(work_counter, num_queries, query_order, queries, frame, lane,
                                  [&](warp_walk::QuerySlot const& slot) {
                                    WindingQueryGradient<T> visitor{inv_epsilon, lane};
                                    warp_walk::walk(tree, caches, lane, slot.point, slot.has_query, visitor);
                                    if (!slot.has_query) return;
                                    // The frame's coordinates grow with its scale: a derivative by them shrinks with
                                    // it.
                                    float const factor = __ldg(weights + slot.index) * frame.scale;
                                    float* const out = gradients + 3 * std::uint64_t{slot.index};
                                    out[0] = visitor.sum.x * factor;
                                    out[1] = visitor.sum.y * factor;
                                    out[2] = visitor.sum.z * factor;
                                  });
}

template <typename T, PrimitivePart Part>
__global__ void __launch_bounds__(kWalkBlock)
    accumulate_winding_adjoints_kernel(Vec3 const* queries, unsigned const* query_order, warp_walk::Hierarchy<T> tree,
                                       unsigned num_queries, PrimitiveAdjoints adjoints,
                                       unsigned long long* work_counter, float inv_epsilon, unsigned stack_capacity,
                                       Frame frame) {
  warp_walk::WarpCaches const caches = walk_caches(stack_capacity);
  unsigned const lane = threadIdx.x % 32;
  warp_walk::for_each_query_batch(
      work_counter, num_queries, query_order, queries, frame, lane, [&](warp_walk::QuerySlot const& slot) {
        float const weight = slot.has_query ? __ldg(adjoints.weights + slot.index) : 0.0f;
        WindingAdjoint<T, Part> visitor{inv_epsilon, lane, weight, adjoints, tree.num_primitives};
        warp_walk::walk(tree, caches, lane, slot.point, slot.has_query, visitor);
      });
}

// One thread per leaf cluster sums the adjoints of its ancestors, each translated to the leaf's centre.
__global__ void __launch_bounds__(kPropagateBlock)
    push_record_adjoints_to_leaves_kernel(HierarchyLinks links, TailorCoefficients const* node_adjoints,
                                          TailorCoefficients* leaf_adjoints) {
  unsigned const leaf = blockIdx.x * blockDim.x + threadIdx.x;
  if (leaf >= links.leaf_count) return;
  TailorCoefficients total = leaf_adjoints[leaf];
  Vec3 const centre = links.leaf_aabbs[leaf].com;
  for (unsigned node = links.leaf_owner[leaf]; node != kNoNode; node = links.parents[node]) {
    add_translated_adjoint(node_adjoints[node], centre - links.nodes[node].com, total);
  }
  leaf_adjoints[leaf] = total;
}

// One thread per primitive adds the part `Part` of the transpose of its leaf terms applied to its leaf's total
// adjoint.
template <typename T, PrimitivePart Part>
__global__ void __launch_bounds__(kPropagateBlock)
    apply_leaf_adjoints_kernel(AABB const* leaf_aabbs, TailorCoefficients const* leaf_adjoints, SoAView<T> primitives,
                               unsigned count, float* primitive_adjoints) {
  std::uint64_t const i = std::uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (i >= count) return;
  unsigned const leaf = static_cast<unsigned>(i / kLeafSize);
  T const primitive = T::load(primitives, static_cast<unsigned>(i), count);
  auto const gradient = part_of<Part>(leaf_terms_adjoint(primitive, leaf_aabbs[leaf].com, leaf_adjoints[leaf]));
  if (!all_finite(gradient)) return;
  for (unsigned k = 0; k < PartValues<T, Part>::floats; ++k) {
    primitive_adjoints[k * std::uint64_t{count} + i] += gradient.values[k];
  }
}

namespace {

template <typename T>
warp_walk::Hierarchy<T> hierarchy_of(ComputeWindingNumbersParams<T> const& params) {
  WalkSettings const settings = walk_settings<T>(params.beta, params.epsilon, params.frame);
  return {
      params.nodes,      params.leaf_pointers,  params.node_coefficients, params.leaf_coefficients, params.leaf_aabbs,
      params.primitives, params.num_primitives, settings.beta_sq,         settings.smoothing_reach};
}

}  // namespace

template <typename T>
cudaError_t compute_query_gradients(ComputeWindingNumbersParams<T> const& params, float const* weights,
                                    float* gradients, int device, CUstream_st* const& stream) {
  if (params.num_queries == 0) return cudaSuccess;
  return VORTAN_LAUNCH_WALK(compute_winding_gradients_kernel<T>, params, device, stream, params.queries,
                            params.query_order, hierarchy_of(params), params.num_queries, weights, gradients,
                            params.work_counter, inverse_epsilon(params.epsilon, params.frame),
                            walk_stack_capacity(params), params.frame);
}

template <typename T>
cudaError_t accumulate_primitive_adjoints(ComputeWindingNumbersParams<T> const& params,
                                          PrimitiveAdjoints const& adjoints, int device, CUstream_st* const& stream) {
  if (params.num_queries == 0) return cudaSuccess;
  return with_part<T>(adjoints.part, [&](auto part) {
    auto* const kernel = &accumulate_winding_adjoints_kernel<T, decltype(part)::value>;
    return VORTAN_LAUNCH_WALK(kernel, params, device, stream, params.queries, params.query_order, hierarchy_of(params),
                              params.num_queries, adjoints, params.work_counter,
                              inverse_epsilon(params.epsilon, params.frame), walk_stack_capacity(params), params.frame);
  });
}

template <typename T>
cudaError_t propagate_record_adjoints(HierarchyLinks const& links, PrimitiveAdjoints const& adjoints,
                                      SoAView<T> primitives, unsigned count, CUstream_st* const& stream) {
  auto const pushed = VORTAN_LAUNCH_1D(push_record_adjoints_to_leaves_kernel, links.leaf_count, kPropagateBlock, 0,
                                       stream, links, adjoints.node_adjoints, adjoints.leaf_adjoints);
  if (!pushed) return pushed.status;
  return with_part<T>(adjoints.part, [&](auto part) {
    auto* const kernel = &apply_leaf_adjoints_kernel<T, decltype(part)::value>;
    return VORTAN_LAUNCH_1D(kernel, count, kPropagateBlock, 0, stream, links.leaf_aabbs, adjoints.leaf_adjoints,
                            primitives, count, adjoints.primitives)
        .status;
  });
}

#if defined(VORTAN_COUNT_WORK)
WorkCounts take_gradient_walk_counts() { return take_work_counts(); }
#endif

#define VORTAN_INSTANTIATE_GRADIENT_WALKS(T)                                                                        \
  template cudaError_t compute_query_gradients<T>(ComputeWindingNumbersParams<T> const&, float const*, float*, int, \
                                                  CUstream_st* const&);                                             \
  template cudaError_t accumulate_primitive_adjoints<T>(ComputeWindingNumbersParams<T> const&,                      \
                                                        PrimitiveAdjoints const&, int, CUstream_st* const&);        \
  template cudaError_t propagate_record_adjoints<T>(HierarchyLinks const&, PrimitiveAdjoints const&, SoAView<T>,    \
                                                    unsigned, CUstream_st* const&);
VORTAN_INSTANTIATE_GRADIENT_WALKS(Triangle)
VORTAN_INSTANTIATE_GRADIENT_WALKS(PointNormal)
