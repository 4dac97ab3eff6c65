#include "kernels/bvh8_m2m.h"
#include "platform/launch_1d.h"

namespace {

constexpr unsigned kM2MBlock = 256;

// A child node's record was written by another thread of this launch: every word is read from the device-wide
// cache, so a stale line in this multiprocessor's cache can never be seen.
__device__ __forceinline__ TailorCoefficients load_scratch_coherent(TailorCoefficients const* record) {
  TailorCoefficients c;
  c.zero_order = {__ldcg(&record->zero_order.x), __ldcg(&record->zero_order.y), __ldcg(&record->zero_order.z)};
  for (int k = 0; k < 9; ++k) c.first_order.m[k] = __ldcg(&record->first_order.m[k]);
  for (int k = 0; k < 18; ++k) c.second_order.t[k] = __ldcg(&record->second_order.t[k]);
  return c;
}

// Translates the child's expansion (a, m, tau) from its centre to the node's, which lies at -offset from it,
// and adds it to the sums (translated + sum). The stored bits depend on the order of roundings: products that
// are fused appear as fmaf, the others are __fmul_rn / __fadd_rn so that the compiler cannot fuse them.
__device__ __forceinline__ void add_translated(TailorCoefficients const& child, Vec3 const& offset,
                                               TailorCoefficients& sum) {
  float const t[3] = {offset.x, offset.y, offset.z};
  float const a[3] = {child.zero_order.x, child.zero_order.y, child.zero_order.z};
  float const* const m = child.first_order.m;
  float const* const tau = child.second_order.t;

  sum.zero_order.x = __fadd_rn(a[0], sum.zero_order.x);
  sum.zero_order.y = __fadd_rn(a[1], sum.zero_order.y);
  sum.zero_order.z = __fadd_rn(a[2], sum.zero_order.z);

  // m(i, j) + t_i a_j
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      sum.first_order.m[3 * i + j] = __fadd_rn(fmaf(t[i], a[j], m[3 * i + j]), sum.first_order.m[3 * i + j]);
    }
  }

  // tau(uv, i) + ½ (t_u m(v, i) + t_v m(u, i)) + ½ t_u t_v a_i, for every pair u <= v
  for (unsigned u = 0; u < 3; ++u) {
    for (unsigned v = u; v < 3; ++v) {
      unsigned const k = tensor3_pair(u, v);
      for (unsigned i = 0; i < 3; ++i) {
        float translated;
        if (u == v) {
          float const half_square = __fmul_rn(t[u], __fmul_rn(t[u], 0.5f));
          translated = fmaf(a[i], half_square, fmaf(m[3 * u + i], t[u], tau[3 * k + i]));
        } else {
          float const mixed = fmaf(m[3 * v + i], t[u], __fmul_rn(m[3 * u + i], t[v]));
          float const with_tau = fmaf(mixed, 0.5f, tau[3 * k + i]);
          translated = fmaf(a[i], __fmul_rn(__fmul_rn(t[u], 0.5f), t[v]), with_tau);
        }
        sum.second_order.t[3 * k + i] = __fadd_rn(translated, sum.second_order.t[3 * k + i]);
      }
    }
  }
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

    TailorCoefficients sum = {};
    unsigned internal_seen = 0;
    for (unsigned slot = 0; slot < 8; ++slot) {
      unsigned const type = (record.child_meta >> (2 * slot)) & 3u;
      if (type == static_cast<unsigned>(ChildType::Empty)) continue;
      Vec3 centre;
      TailorCoefficients child;
      if (type == static_cast<unsigned>(ChildType::Leaf)) {
        unsigned const leaf = leaf_pointers[node].leaf_index[slot];
        centre = leaf_aabbs[leaf].com;
        child = TailorCoefficients::from_f16(leaf_coefficients[leaf]);
      } else {
        unsigned const child_node = record.child_base + internal_seen++;
        centre = bvh8_nodes[child_node].com;
        child = load_scratch_coherent(&m2m_scratch[child_node]);
      }
      Vec3 const offset{__fsub_rn(centre.x, record.com.x), __fsub_rn(centre.y, record.com.y),
                        __fsub_rn(centre.z, record.com.z)};
      add_translated(child, offset, sum);
    }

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
