#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <string_view>
#include <type_traits>

#include "device_buffer.h"
#include "kernels/antipodal.h"
#include "kernels/brute_force.h"
#include "kernels/brute_force_gradients.h"
#include "kernels/closest_points.h"
#include "kernels/device_walks.h"
#include "kernels/gradient_traversal.h"
#include "kernels/traversal.h"
#include "runtime_failure.h"
#include "vortan_cuda/scene.h"

namespace {

using vortan_cuda::require;
// What a failed allocation of a walk's temporaries names.
constexpr char const* kQueryWhat = "Could not allocate a temporary buffer of the query.";
constexpr char const* kGradientWhat = "Could not allocate a temporary buffer of the gradient.";
// A query whose evaluation kernel did not start has no result to hand out.
constexpr std::string_view kNotLaunched = " could not launch its evaluation kernel";
// A gradient that could not be computed is no gradient.
constexpr std::string_view kFailed = " failed";

// The launchers' parameter block of a call (`query_order`, `work_counter` and `output` as the walk needs them).
template <typename T>
ComputeWindingNumbersParams<T> walk_params(BuiltHierarchy<T> const& hierarchy, WalkCall const& call,
                                           unsigned const* query_order, unsigned long long* work_counter,
                                           float* output) {
  return {call.queries,
          query_order,
          hierarchy.nodes,
          hierarchy.leaf_pointers,
          hierarchy.node_coefficients,
          hierarchy.leaf_coefficients,
          hierarchy.leaf_aabbs,
          SoAView<T>{hierarchy.primitives, hierarchy.count},
          call.count,
          hierarchy.count,
          output,
          work_counter,
          call.settings.beta,
          call.settings.epsilon,
          hierarchy.stack_capacity,
          hierarchy.frame};
}

template <typename T>
class DeviceWalks final : public WalkExecutor<T> {
 public:
  void winding_numbers(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float* output) override {
    DeviceBuffer<unsigned> const order = query_order(hierarchy, call);
    wait_for_build(hierarchy, call.caller);
    DeviceBuffer<unsigned long long> const counter(1, call.caller, kQueryWhat);
    require(compute_winding_numbers<T>(walk_params(hierarchy, call, order.get(), counter.get(), output),
                                       hierarchy.device, call.caller),
            "compute", kNotLaunched);
  }

  void exact_sums(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float* output) override {
    wait_for_build(hierarchy, call.caller);
    require(compute_brute_force<T>(call.queries, hierarchy.primitives, call.count, hierarchy.count, output,
                                   call.settings.epsilon, call.caller, hierarchy.frame),
            "brute_force", kNotLaunched);
  }

  void query_gradients(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float const* weights,
                       float* gradients) override {
    wait_for_build(hierarchy, call.caller);
    if (call.settings.exact) {
      require(compute_query_gradients_brute_force<T>(call.queries, weights, hierarchy.primitives, call.count,
                                                     hierarchy.count, gradients, call.settings.epsilon, call.caller,
                                                     hierarchy.frame),
              "the exact gradient", kFailed);
      return;
    }
    DeviceBuffer<unsigned> const order = query_order(hierarchy, call);
    DeviceBuffer<unsigned long long> const counter(1, call.caller, kGradientWhat);
    require(compute_query_gradients<T>(walk_params(hierarchy, call, order.get(), counter.get(), nullptr), weights,
                                       gradients, hierarchy.device, call.caller),
            "the hierarchical gradient", kFailed);
  }

  void primitive_adjoints(BuiltHierarchy<T> const& hierarchy, WalkCall const& call,
                          PrimitiveAdjoints const& adjoints) override {
    wait_for_build(hierarchy, call.caller);
    if (call.settings.exact) {
      require(compute_primitive_gradients_brute_force<T>(
                  call.queries, adjoints.weights, hierarchy.primitives, call.count, hierarchy.count, adjoints.part,
                  adjoints.primitives, call.settings.epsilon, call.caller, hierarchy.frame),
              "the exact gradient", kFailed);
      return;
    }
    DeviceBuffer<unsigned> const order = query_order(hierarchy, call);
    DeviceBuffer<unsigned long long> const counter(1, call.caller, kGradientWhat);
    require(accumulate_primitive_adjoints<T>(walk_params(hierarchy, call, order.get(), counter.get(), nullptr),
                                             adjoints, hierarchy.device, call.caller),
            "the hierarchical gradient", kFailed);
  }

  void closest_points(BuiltHierarchy<T> const& hierarchy, WalkCall const& call,
                      ClosestPointsParams<T> const& params) override {
    nearest_walk(hierarchy, call, params, find_closest_points<T>);
  }

  void nearest_neighbours(BuiltHierarchy<T> const& hierarchy, WalkCall const& call,
                          NearestNeighboursParams<T> const& params) override {
    if constexpr (std::is_same_v<T, PointNormal>) nearest_walk(hierarchy, call, params, find_nearest_neighbours<T>);
  }

  void antipodal(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, AntipodalView const& view,
                 float* output) override {
    if constexpr (std::is_same_v<T, Triangle>) {
      wait_for_build(hierarchy, call.caller);
      require(compute_antipodal(call.queries, call.count, view, hierarchy.frame, output, call.caller), "antipodal",
              kNotLaunched);
    }
  }

 private:
  // A nearest-first walk's kernels over the ordered queries, once the build has passed.
  template <typename Params, typename Launch>
  static void nearest_walk(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, Params params,
                           Launch const& launch) {
    DeviceBuffer<unsigned> const order = query_order(hierarchy, call);
    wait_for_build(hierarchy, call.caller);
    params.walk.query_order = order.get();
    require(launch(params, hierarchy.device, call.caller), "a nearest-point query could not launch its walk");
  }

  static void wait_for_build(BuiltHierarchy<T> const& hierarchy, cudaStream_t caller) {
    require(cudaStreamWaitEvent(caller, hierarchy.built, 0), vortan_cuda::kBuildWaitFailed);
  }

  // The walk's processing order: query indices by ascending Morton code in the engine's box, on `caller`.
  static DeviceBuffer<unsigned> query_order(BuiltHierarchy<T> const& hierarchy, WalkCall const& call) {
    auto const policy = vortan::platform::thrust_policy_on(call.caller);
    DeviceBuffer<unsigned> order(call.count, call.caller, kQueryWhat);
    DeviceBuffer<std::uint64_t> codes(call.count, call.caller, kQueryWhat);
    compute_morton_codes<Vec3>(policy, call.queries, call.count, hierarchy.morton_box, hierarchy.frame, codes.get());
    thrust::sequence(policy, order.get(), order.get() + call.count);
    thrust::stable_sort_by_key(policy, codes.get(), codes.get() + call.count, order.get());
    return order;
  }
};

}  // namespace

template <typename T>
std::unique_ptr<WalkExecutor<T>> make_device_walks() {
  return std::make_unique<DeviceWalks<T>>();
}

template std::unique_ptr<WalkExecutor<Triangle>> make_device_walks<Triangle>();
template std::unique_ptr<WalkExecutor<PointNormal>> make_device_walks<PointNormal>();
