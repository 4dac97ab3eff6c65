#include "host/antipodal_queries.h"
#include "host/batched_walks.h"

namespace vortan::host {

void compute_antipodal(ComputeWindingNumbersParams<Triangle> const& params, BoundaryEdgesView const& edges,
                       int threads) {
  if (params.num_queries == 0) return;
  ComputeWindingNumbersParams<Triangle> batched = params;
  batched.stack_capacity = antipodal::kStackCapacity;
  HierarchyView const hierarchy = hierarchy_view(batched);
  AntipodalView const view{hierarchy.nodes,   params.leaf_pointers,  params.leaf_aabbs,
                           params.primitives, params.num_primitives, edges};
  for_each_query_batch(batched, hierarchy, threads, [&](QueryBatch const& batch, unsigned* stack) {
    for (std::size_t k = 0; k < batch.indices.size(); ++k) {
      params.output[batch.indices[k]] = antipodal::winding_number(view, batch.points[k], stack);
    }
  });
}

}  // namespace vortan::host
