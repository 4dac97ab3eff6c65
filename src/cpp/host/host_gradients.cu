#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/batched_walks.h"
#include "host/exact_gradients.h"
#include "host/gradient_evaluators.h"
#include "host/hierarchy_view.h"
#include "host/host_gradients.h"
#include "host/parted_leaves.h"
#include "host/query_batches.h"
#include "host/walk.h"
#include "platform/host_parallel.h"

namespace vortan::host {
namespace {

constexpr unsigned kPrimitiveBatch = 64;

unsigned batches(unsigned count, unsigned size) { return (count + size - 1) / size; }

// Compensated sum: the rounding error of each addition is carried into the next.
struct CompensatedSum {
  float sum = 0.0f;
  float compensation = 0.0f;
  void add(float value) {
    float const y = value - compensation;
    float const u = sum + y;
    compensation = (u - sum) - y;
    sum = u;
  }
};

template <typename T>
Vec3 exact_query_gradient(BuiltHierarchy<T> const& hierarchy, Vec3 const& query, float inv_epsilon) {
  constexpr unsigned kRun = 256;
  CompensatedSum sum[3];
  Vec3 gradients[kRun];
  SoAView<T> const primitives{hierarchy.primitives, hierarchy.count};
  for (unsigned first = 0; first < hierarchy.count; first += kRun) {
    unsigned const count = std::min(kRun, hierarchy.count - first);
    exact_query_gradients(primitives, first, count, query, inv_epsilon, gradients);
    for (unsigned k = 0; k < count; ++k) {
      Vec3 const& g = gradients[k];
      if (!all_finite(g)) continue;
      sum[0].add(g.x);
      sum[1].add(g.y);
      sum[2].add(g.z);
    }
  }
  return {sum[0].sum, sum[1].sum, sum[2].sum};
}

template <typename T, PrimitivePart Part>
void exact_primitive_gradients(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float const* weights,
                               float* adjoints, int threads) {
  constexpr unsigned floats = PartValues<T, Part>::floats;
  float const inv_epsilon = inverse_epsilon(call.settings.epsilon, hierarchy.frame);
  std::vector<Vec3> queries(call.count);
  for (unsigned j = 0; j < call.count; ++j) queries[j] = hierarchy.frame.to_frame(call.queries[j]);
  unsigned const count = hierarchy.count;
  SoAView<T> const primitives{hierarchy.primitives, count};
  vortan::platform::parallel_for_each_index(batches(count, kPrimitiveBatch), threads, [&](std::size_t batch) {
    unsigned const first = static_cast<unsigned>(batch) * kPrimitiveBatch;
    unsigned const last = std::min(count, first + kPrimitiveBatch);
    for (unsigned i = first; i < last; ++i) {
      T const primitive = T::load(primitives, i, count);
      CompensatedSum sum[floats];
      for (unsigned j = 0; j < call.count; ++j) {
        if (weights[j] == 0.0f) continue;
        auto const gradient = part_of<Part>(primitive_gradient(primitive, queries[j], inv_epsilon));
        if (!all_finite(gradient)) continue;
        for (unsigned k = 0; k < floats; ++k) sum[k].add(weights[j] * gradient.values[k]);
      }
      for (unsigned k = 0; k < floats; ++k) adjoints[std::uint64_t{k} * count + i] = sum[k].sum;
    }
  });
}

// Adds `values` element by element into `target` (both of `count` floats).
void add_floats(float const* values, std::size_t count, float* target) {
  for (std::size_t k = 0; k < count; ++k) target[k] += values[k];
}

// The hierarchical transpose: each worker scatters into accumulators of its own, summed in worker order after.
template <typename T, PrimitivePart Part>
void accumulate_walk_adjoints(BuiltHierarchy<T> const& hierarchy, WalkCall const& call,
                              PrimitiveAdjoints const& adjoints, HostRecords& host_records, int threads) {
  WalkSettings const settings = walk_settings<T>(call.settings.beta, call.settings.epsilon, hierarchy.frame);
  HierarchyView const view = hierarchy_view(hierarchy, settings);
  unsigned const node_count = hierarchy.node_count;
  ChildRecords const* const records = host_records.children.records(view, node_count, threads);
  std::size_t const primitive_floats = std::size_t{PartValues<T, Part>::floats} * hierarchy.count;
  int const workers = vortan::platform::worker_count(threads);
  std::vector<std::vector<TailorCoefficients>> nodes(workers, std::vector<TailorCoefficients>(node_count));
  std::vector<std::vector<TailorCoefficients>> leaves(workers, std::vector<TailorCoefficients>(view.leaf_count));
  std::vector<std::vector<float>> primitives(workers, std::vector<float>(primitive_floats));
  SoAView<T> const soa{hierarchy.primitives, hierarchy.count};
  RecordRanges const ranges = host_records.children.ranges(view);
  with_refusal_form(ranges, [&](auto float32_decides) {
    AdjointEvaluator<T, Part, float32_decides> evaluator{soa, hierarchy.count, settings.inv_epsilon, view, ranges, {}};
    auto const walk_with = [&](auto const& walk_evaluator) {
      for_each_query_batch(hierarchy, call, view, threads, [&](QueryBatch const& batch, unsigned* stack) {
        int const worker = vortan::platform::worker_index();
        auto local = walk_evaluator;
        local.accumulators = {nodes[worker].data(), leaves[worker].data(), primitives[worker].data()};
        for (std::size_t k = 0; k < batch.indices.size(); ++k) {
          float weight = adjoints.weights[batch.indices[k]];
          if (weight != 0.0f) walk(view, records, local, batch.points[k], weight, stack);
        }
      });
    };
    // The values' decisions: through the leaves' parts where the values take them.
    if constexpr (kHasLeafParts<T>) {
      if (opens_leaf_parts(view)) {
        evaluator.part_records = host_records.parts.parts(soa, hierarchy.count, threads);
        walk_with(PartedLeaves<decltype(evaluator)>{evaluator, evaluator.part_records, hierarchy.count,
                                                    settings.beta_sq, settings.smoothing_reach});
        return;
      }
    }
    walk_with(evaluator);
  });
  constexpr std::size_t record_floats = sizeof(TailorCoefficients) / sizeof(float);
  for (int worker = 0; worker < workers; ++worker) {
    add_floats(reinterpret_cast<float const*>(nodes[worker].data()), node_count * record_floats,
               reinterpret_cast<float*>(adjoints.node_adjoints));
    add_floats(reinterpret_cast<float const*>(leaves[worker].data()), view.leaf_count * record_floats,
               reinterpret_cast<float*>(adjoints.leaf_adjoints));
    add_floats(primitives[worker].data(), primitive_floats, adjoints.primitives);
  }
}

}  // namespace

template <typename T>
void compute_query_gradients(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float const* weights,
                             float* gradients, HostRecords& host_records, int threads) {
  if (call.count == 0) return;
  WalkSettings const settings = walk_settings<T>(call.settings.beta, call.settings.epsilon, hierarchy.frame);
  HierarchyView const view = hierarchy_view(hierarchy, settings);
  SoAView<T> const primitives{hierarchy.primitives, hierarchy.count};
  QueryGradientEvaluator<T> const evaluator{view, primitives, hierarchy.count, settings.inv_epsilon};
  auto const walk_all = [&](auto const& gradient_of) {
    for_each_query_batch(hierarchy, call, view, threads, [&](QueryBatch const& batch, unsigned* stack) {
      for (std::size_t k = 0; k < batch.indices.size(); ++k) {
        Vec3 const gradient = gradient_of(batch.points[k], stack);
        // The frame's coordinates grow with its scale: a derivative by them shrinks with it.
        float const factor = weights[batch.indices[k]] * hierarchy.frame.scale;
        float* const out = gradients + 3 * std::uint64_t{batch.indices[k]};
        out[0] = gradient.x * factor;
        out[1] = gradient.y * factor;
        out[2] = gradient.z * factor;
      }
    });
  };
  if (call.settings.exact) {
    walk_all(
        [&](Vec3 const& query, unsigned*) { return exact_query_gradient(hierarchy, query, evaluator.inv_epsilon); });
    return;
  }
  ChildRecords const* const records = host_records.children.records(view, hierarchy.node_count, threads);
  auto const walk_with = [&](auto const& walk_evaluator) {
    walk_all([&](Vec3 const& query, unsigned* stack) {
      Vec3 gradient{0.0f, 0.0f, 0.0f};
      walk(view, records, walk_evaluator, query, gradient, stack);
      return gradient;
    });
  };
  // The values' decisions: through the leaves' parts where the values take them.
  if constexpr (kHasLeafParts<T>) {
    if (opens_leaf_parts(view)) {
      walk_with(PartedLeaves<QueryGradientEvaluator<T>>{evaluator,
                                                        host_records.parts.parts(primitives, hierarchy.count, threads),
                                                        hierarchy.count, settings.beta_sq, settings.smoothing_reach});
      return;
    }
  }
  walk_with(evaluator);
}

template <typename T>
void accumulate_primitive_adjoints(BuiltHierarchy<T> const& hierarchy, WalkCall const& call,
                                   PrimitiveAdjoints const& adjoints, HostRecords& host_records, int threads) {
  if (call.count == 0 || hierarchy.count == 0) return;
  with_part<T>(adjoints.part, [&](auto part) {
    if (call.settings.exact) {
      exact_primitive_gradients<T, decltype(part)::value>(hierarchy, call, adjoints.weights, adjoints.primitives,
                                                          threads);
    } else {
      accumulate_walk_adjoints<T, decltype(part)::value>(hierarchy, call, adjoints, host_records, threads);
    }
  });
}

#define VORTAN_INSTANTIATE_HOST_GRADIENTS(T)                                                                          \
  template void compute_query_gradients<T>(BuiltHierarchy<T> const&, WalkCall const&, float const*, float*,           \
                                           HostRecords&, int);                                                        \
  template void accumulate_primitive_adjoints<T>(BuiltHierarchy<T> const&, WalkCall const&, PrimitiveAdjoints const&, \
                                                 HostRecords&, int);
VORTAN_INSTANTIATE_HOST_GRADIENTS(Triangle)
VORTAN_INSTANTIATE_HOST_GRADIENTS(PointNormal)

}  // namespace vortan::host
