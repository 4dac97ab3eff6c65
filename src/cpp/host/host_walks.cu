#include <type_traits>

#include "host/antipodal_queries.h"
#include "host/closest_points.h"
#include "host/host_gradients.h"
#include "host/host_queries.h"
#include "host/host_records.h"
#include "host/host_walks.h"
#include "host/made_on_first_use.h"
#include "platform/host_queries.h"
#include "runtime_failure.h"

namespace vortan::host {
namespace {

template <typename T>
class HostWalks final : public WalkExecutor<T> {
 public:
  void winding_numbers(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float* output) override {
    wait_for_inputs(hierarchy, call.caller);
    compute_winding_numbers<T>(hierarchy, call, output, host_records_, threads());
  }

  void exact_sums(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float* output) override {
    wait_for_inputs(hierarchy, call.caller);
    compute_brute_force<T>(hierarchy, call, output, threads());
  }

  void query_gradients(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, float const* weights,
                       float* gradients) override {
    wait_for_inputs(hierarchy, call.caller);
    compute_query_gradients<T>(hierarchy, call, weights, gradients, host_records_, threads());
  }

  void primitive_adjoints(BuiltHierarchy<T> const& hierarchy, WalkCall const& call,
                          PrimitiveAdjoints const& adjoints) override {
    wait_for_inputs(hierarchy, call.caller);
    accumulate_primitive_adjoints<T>(hierarchy, call, adjoints, host_records_, threads());
  }

  void closest_points(BuiltHierarchy<T> const& hierarchy, WalkCall const& call,
                      ClosestPointsParams<T> const& params) override {
    wait_for_inputs(hierarchy, call.caller);
    find_closest_points<T>(params, host_records_.boxes.boxes(params.walk.hierarchy, hierarchy.node_count, threads()),
                           threads());
  }

  void nearest_neighbours(BuiltHierarchy<T> const& hierarchy, WalkCall const& call,
                          NearestNeighboursParams<T> const& params) override {
    if constexpr (std::is_same_v<T, PointNormal>) {
      wait_for_inputs(hierarchy, call.caller);
      find_nearest_neighbours(params, host_records_.boxes.boxes(params.walk.hierarchy, hierarchy.node_count, threads()),
                              threads());
    }
  }

  void antipodal(BuiltHierarchy<T> const& hierarchy, WalkCall const& call, AntipodalView const& view,
                 float* output) override {
    if constexpr (std::is_same_v<T, Triangle>) {
      wait_for_inputs(hierarchy, call.caller);
      compute_antipodal(call.queries, call.count, view, *ray_grid_.grid(view), *boundary_.get(view.edges),
                        hierarchy.frame, output, threads());
    }
  }

  void records_changing() override {
    host_records_.invalidate();
    ray_grid_.invalidate();
    boundary_.invalidate();
  }

 private:
  // The host reads the queries and the records directly: the caller's stream (its inputs, the result's
  // allocation) and the build must be done.
  static void wait_for_inputs(BuiltHierarchy<T> const& hierarchy, cudaStream_t caller) {
    vortan_cuda::require(cudaStreamSynchronize(caller), "Waiting for the caller's stream failed");
    vortan_cuda::require(cudaEventSynchronize(hierarchy.built), vortan_cuda::kBuildWaitFailed);
  }
  static int threads() { return vortan::platform::host_query_threads(); }

  HostRecords host_records_;
  RayGridCache ray_grid_;                       // antipodal's, of triangles alone
  MadeOnFirstUse<BoundaryHierarchy> boundary_;  // antipodal's
};

}  // namespace

template <typename T>
std::unique_ptr<WalkExecutor<T>> make_host_walks() {
  return std::make_unique<HostWalks<T>>();
}

template std::unique_ptr<WalkExecutor<Triangle>> make_host_walks<Triangle>();
template std::unique_ptr<WalkExecutor<PointNormal>> make_host_walks<PointNormal>();

}  // namespace vortan::host
