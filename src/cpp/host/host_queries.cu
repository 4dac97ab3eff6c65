#include <algorithm>
#include <vector>

#include "host/batched_walks.h"
#include "host/exact_sums.h"
#include "host/hierarchy_view.h"
#include "host/host_queries.h"
#include "host/packet_walk.h"
#include "host/parted_leaves.h"
#include "host/query_batches.h"
#include "host/winding_number_evaluator.h"
#include "platform/host_parallel.h"
#include "walk_settings.h"

namespace vortan::host {
namespace {

unsigned batch_count(unsigned queries, unsigned batch) { return (queries + batch - 1) / batch; }

// Kahan sums in kLanes independent lanes, so that the compensated additions run in vector registers.
constexpr unsigned kLanes = 8;
struct LaneSums {
  float sum[kLanes] = {};
  float compensation[kLanes] = {};

  // Adds values[0 … count) to lane k % kLanes; the separate roundings are the point, so no contraction applies
  // (this file is built without it).
  void add(float const* values, unsigned count) {
    unsigned k = 0;
    for (; k + kLanes <= count; k += kLanes) {
      for (unsigned lane = 0; lane < kLanes; ++lane) add_one(lane, values[k + lane]);
    }
    for (unsigned lane = 0; k < count; ++k, ++lane) add_one(lane, values[k]);
  }
  float total() const {
    float sum_all = 0.0f;
    float correction = 0.0f;
    for (unsigned lane = 0; lane < kLanes; ++lane) {
      float const y = (sum[lane] - compensation[lane]) - correction;
      float const u = sum_all + y;
      correction = (u - sum_all) - y;
      sum_all = u;
    }
    return sum_all;
  }

 private:
  void add_one(unsigned lane, float value) {
    float const y = value - compensation[lane];
    float const u = sum[lane] + y;
    compensation[lane] = (u - sum[lane]) - y;
    sum[lane] = u;
  }
};

// The call's winding numbers, its batches' queries walked in packets (host/packet_walk.h) with an evaluator of
// its own for each query (its exact parts gathered apart from the others').
template <typename T, typename Evaluator>
void walk_packets(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, HierarchyView const& view,
                  ChildRecords const* records, Evaluator const& evaluator, int threads, float* output) {
  for_each_query_batch(call.queries, call.count, hierarchy.frame, view, threads, [&](QueryBatch const& batch) {
    std::vector<PacketEntry> stack(view.stack_capacity);
    GatheredPrimitives<T> gathered[kPacketSize];
    Evaluator evaluators[kPacketSize] = {};
    for (unsigned k = 0; k < kPacketSize; ++k) {
      evaluators[k] = evaluator;
      evaluators[k].gathered = &gathered[k];
    }
    for (std::size_t first = 0; first < batch.indices.size(); first += kPacketSize) {
      unsigned const count = static_cast<unsigned>(std::min<std::size_t>(kPacketSize, batch.indices.size() - first));
      float sums[kPacketSize] = {};
      Vec3 const* const points = &batch.points[first];
      walk_packet(view, records, evaluators, points, count, sums, stack.data());
      for (unsigned k = 0; k < count; ++k) {
        evaluators[k].finish(sums[k], points[k]);
        output[batch.indices[first + k]] = sums[k];
      }
    }
  });
}

}  // namespace

template <typename T>
void compute_winding_numbers(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float* output,
                             HostRecords& host_records, int threads) {
  if (call.count == 0) return;
  WalkSettings const settings = walk_settings<T>(call.settings.beta, call.settings.epsilon, hierarchy.frame);
  HierarchyView const view = hierarchy_view(hierarchy, settings);
  ChildRecords const* const records = host_records.children.records(view, hierarchy.node_count, threads);
  RecordRanges const ranges = host_records.children.ranges(view);
  SoAView<T> const primitives{hierarchy.primitives, hierarchy.count};
  with_refusal_form(ranges, [&](auto float32_decides) {
    WindingNumberEvaluator<T, float32_decides> const evaluator{primitives, hierarchy.count, settings.inv_epsilon, view,
                                                               ranges};
    if constexpr (kHasLeafParts<T>) {
      if (opens_leaf_parts(view)) {
        PartedLeaves<WindingNumberEvaluator<T, float32_decides>> const parted{
            evaluator, host_records.parts.parts(primitives, hierarchy.count, threads), hierarchy.count,
            settings.beta_sq, settings.smoothing_reach};
        walk_packets(hierarchy, call, view, records, parted, threads, output);
        return;
      }
    }
    walk_packets(hierarchy, call, view, records, evaluator, threads, output);
  });
}

template <typename T>
void compute_brute_force(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float* output, int threads) {
  constexpr unsigned kBatch = 32;
  constexpr unsigned kTile = 2048;  // primitives whose records stay in cache while a batch's queries pass
  Vec3 const* const queries = call.queries;
  SoAView<T> const primitives{hierarchy.primitives, hierarchy.count};
  unsigned const query_count = call.count;
  unsigned const primitive_count = hierarchy.count;
  Frame const& frame = hierarchy.frame;
  float const inv_epsilon = inverse_epsilon(call.settings.epsilon, frame);
  vortan::platform::parallel_for_each_index(batch_count(query_count, kBatch), threads, [&](std::size_t batch_index) {
    unsigned const first = static_cast<unsigned>(batch_index) * kBatch;
    unsigned const count = std::min(kBatch, query_count - first);
    std::vector<Vec3> points(count);
    for (unsigned k = 0; k < count; ++k) points[k] = frame.to_frame(queries[first + k]);
    std::vector<LaneSums> sums(count);
    std::vector<float> contributions(kTile);
    for (unsigned tile = 0; tile < primitive_count; tile += kTile) {
      unsigned const size = std::min(kTile, primitive_count - tile);
      for (unsigned k = 0; k < count; ++k) {
        exact_contributions(primitives, tile, size, points[k], inv_epsilon, contributions.data());
        sums[k].add(contributions.data(), size);
      }
    }
    for (unsigned k = 0; k < count; ++k) output[first + k] = sums[k].total();
  });
}

#define VORTAN_INSTANTIATE_HOST_QUERIES(T)                                                                        \
  template void compute_winding_numbers<T>(BuiltHierarchy<T> const&, WalkCall const&, float*, HostRecords&, int); \
  template void compute_brute_force<T>(BuiltHierarchy<T> const&, WalkCall const&, float*, int);
VORTAN_INSTANTIATE_HOST_QUERIES(Triangle)
VORTAN_INSTANTIATE_HOST_QUERIES(PointNormal)

}  // namespace vortan::host
