#include "host/antipodal_queries.h"
#include "host/batched_walks.h"
#include "platform/host_vector_isa.h"

namespace vortan::host {
namespace {

// A batch's walks, built as well for the wider vector registers (the leaves' candidate pass is their loop).
__forceinline__ void walk_batch(AntipodalView const& view, QueryBatch const& batch, unsigned* stack, float* output) {
  for (std::size_t k = 0; k < batch.indices.size(); ++k) {
    output[batch.indices[k]] = antipodal::winding_number(view, batch.points[k], stack);
  }
}
VORTAN_HOST_WIDE void walk_batch_wide(AntipodalView const& view, QueryBatch const& batch, unsigned* stack,
                                      float* output) {
  walk_batch(view, batch, stack, output);
}
VORTAN_HOST_WIDEST void walk_batch_widest(AntipodalView const& view, QueryBatch const& batch, unsigned* stack,
                                          float* output) {
  walk_batch(view, batch, stack, output);
}

}  // namespace

void compute_antipodal(ComputeWindingNumbersParams<Triangle> const& params, BoundaryEdgesView const& edges,
                       int threads) {
  if (params.num_queries == 0) return;
  ComputeWindingNumbersParams<Triangle> batched = params;
  batched.stack_capacity = antipodal::kStackCapacity;
  HierarchyView const hierarchy = hierarchy_view(batched);
  AntipodalView const view{hierarchy.nodes,   params.leaf_pointers,  params.leaf_aabbs,
                           params.primitives, params.num_primitives, edges};
  for_each_query_batch(batched, hierarchy, threads, [&](QueryBatch const& batch, unsigned* stack) {
    using namespace vortan::platform;
    if (host_widest_vectors()) {
      walk_batch_widest(view, batch, stack, params.output);
    } else if (host_wide_vectors()) {
      walk_batch_wide(view, batch, stack, params.output);
    } else {
      walk_batch(view, batch, stack, params.output);
    }
  });
}

}  // namespace vortan::host
