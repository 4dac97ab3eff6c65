#include "expansion/translation.h"
#include "kernels/bvh8_m2m.h"
#include "kernels/expansion_translation.h"
#include "platform/launch_1d.h"

namespace {

constexpr unsigned kM2MBlock = 256;

// A child node's record was written by another thread of this launch: every word is read from the device-wide
// cache, so a stale line in this multiprocessor's cache can never be seen.
__device__ __forceinline__ TailorCoefficients load_scratch_coherent(TailorCoefficients const* record) {
  TailorCoefficients c;
  c.zero_order = {__ldcg(&record->zero_order.x), __ldcg(&record->zero_order.y), __ldcg(&record->zero_order.z)};
  for (int k = 0; k < expansion_layout::kFirstOrderValues; ++k) c.first_order.m[k] = __ldcg(&record->first_order.m[k]);
  for (int k = 0; k < expansion_layout::kSecondOrderValues; ++k)
    c.second_order.t[k] = __ldcg(&record->second_order.t[k]);
  return c;
}

}  // namespace

// One thread per leaf cluster starts at the node that holds its cluster. At every node the arrival counter
// tells the thread whether it is the last of the node's children to finish; only the last one computes the
// node and climbs on, so each node is computed once, after all of its children.
__global__ void __launch_bounds__(kM2MBlock) compute_internal_tailor_coefficients_m2m_kernel(
    BVH8Node const* bvh8_nodes, unsigned const* bvh8_parents, AABB const* leaf_aabbs,
    TailorCoefficientsF16 const* leaf_coefficients, unsigned const* leaf_owner, LeafPointers const* leaf_pointers,
    TailorCoefficientsF16* internal_coefficients, TailorCoefficients* m2m_scratch, unsigned const* bvh8_child_counts,
    unsigned leaf_count, unsigned* m2m_counters) {
  unsigned const thread = blockIdx.x * blockDim.x + threadIdx.x;
  if (thread >= leaf_count) return;
  unsigned node = leaf_owner[thread];
  while (node != kNoNode) {
    BVH8Node const record = bvh8_nodes[node];
    unsigned const expected = bvh8_child_counts[node];
    unsigned const arrived_before = atomicAdd(&m2m_counters[node], 1u);
    if (arrived_before < expected - 1u) return;  // other children are still being computed
    // Acquire: the children's scratch records were fenced before their counter increments.
    __threadfence();

    TailorCoefficients const sum =
        node_expansion(record, leaf_pointers[node], bvh8_nodes, leaf_aabbs, leaf_coefficients,
                       [&](unsigned child_node) { return load_scratch_coherent(&m2m_scratch[child_node]); });

    // Rounding to half / bfloat16 happens once, for storage; the ancestors read the binary32 sums.
    internal_coefficients[node].zero_order = sum.zero_order;
    internal_coefficients[node].first_order = sum.first_order;
    internal_coefficients[node].second_order = sum.second_order;
    m2m_scratch[node] = sum;

    // Release: the record is visible device-wide before the parent's counter can count this child.
    __threadfence();
    node = __ldcg(&bvh8_parents[node]);
  }
}

cudaError_t compute_internal_tailor_coefficients_m2m(
    BVH8Node const* bvh8_nodes, unsigned const* bvh8_parents, AABB const* leaf_aabbs,
    TailorCoefficientsF16 const* leaf_coefficients, unsigned const* leaf_owner, LeafPointers const* leaf_pointers,
    TailorCoefficientsF16* internal_coefficients, TailorCoefficients* m2m_scratch, unsigned const* bvh8_child_counts,
    unsigned leaf_count, unsigned* m2m_counters, cudaStream_t const& stream) {
  return VORTAN_LAUNCH_1D(compute_internal_tailor_coefficients_m2m_kernel, leaf_count, kM2MBlock, 0, stream, bvh8_nodes,
                          bvh8_parents, leaf_aabbs, leaf_coefficients, leaf_owner, leaf_pointers, internal_coefficients,
                          m2m_scratch, bvh8_child_counts, leaf_count, m2m_counters)
      .status;
}
