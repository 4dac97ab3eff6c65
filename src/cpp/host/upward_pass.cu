#include <vector>

#include "host/upward_pass.h"
#include "kernels/expansion_translation.h"

namespace vortan::host {

void upward_pass(BVH8Node const* nodes, LeafPointers const* leaf_pointers, unsigned node_count, AABB const* leaf_aabbs,
                 TailorCoefficientsF16 const* leaf_coefficients, TailorCoefficientsF16* node_coefficients) {
  // The binary32 sums the parents read; rounding to half / bfloat16 happens once, for storage.
  std::vector<TailorCoefficients> sums(node_count);
  for (unsigned node = node_count; node-- > 0;) {
    TailorCoefficients const sum = node_expansion(nodes[node], leaf_pointers[node], nodes, leaf_aabbs,
                                                  leaf_coefficients, [&](unsigned child) { return sums[child]; });
    node_coefficients[node].zero_order = sum.zero_order;
    node_coefficients[node].first_order = sum.first_order;
    node_coefficients[node].second_order = sum.second_order;
    sums[node] = sum;
  }
}

}  // namespace vortan::host
