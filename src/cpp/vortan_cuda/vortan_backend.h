// The host-side engine: its stream, its hierarchy (scene_hierarchy.h: the build's buffers and records), the walks
// over it and the caller streams it served; it answers queries. One instance per primitive kind.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "built_hierarchy.h"
#include "device_buffer.h"
#include "frame.h"
#include "morton_box.h"
#include "platform/thrust_platform.h"
#include "primitive_part.h"
#include "stream_and_event.h"
#include "utils.h"
#include "vortan_cuda/normal_solver.h"
#include "vortan_cuda/scene_hierarchy.h"
#include "walk_settings.h"

// The records are defined in the device headers; host-only callers need just their names (scene_hierarchy.h names
// the hierarchy's).
struct Vec3;
template <typename T>
class WalkExecutor;
struct WalkCall;
template <typename T>
struct NearestQueries;
struct BoundaryEdgesView;

template <typename T>
class VortanBackend {
 public:
  VortanBackend(std::uint64_t count, int device);
  ~VortanBackend();
  VortanBackend(VortanBackend const&) = delete;
  VortanBackend& operator=(VortanBackend const&) = delete;

  // `stream`: the caller's stream whose pending work (writing the inputs) the build waits for (0: the legacy
  // default stream). `announce`: whether the factory prints its line ("CreateFromMesh!") on standard output.
  static std::unique_ptr<VortanBackend> CreateFromTriangles(float const* triangles, std::uint64_t count, int device,
                                                            std::uint64_t stream = 0,
                                                            bool announce = true) requires std::same_as<T, Triangle>;
  static std::unique_ptr<VortanBackend> CreateFromMesh(float const* vertices, std::uint64_t vertex_count,
                                                       unsigned const* indices, std::uint64_t triangle_count,
                                                       int device, std::uint64_t stream = 0,
                                                       bool announce = true) requires std::same_as<T, Triangle>;
  static std::unique_ptr<VortanBackend> CreateFromPoints(float const* points, float const* normals, std::uint64_t count,
                                                         int device, std::uint64_t stream = 0,
                                                         bool announce = true) requires std::same_as<T, PointNormal>;
  static std::unique_ptr<VortanBackend> CreateForSolver(float const* points, std::uint64_t count,
                                                        int device) requires std::same_as<T, PointNormal>;

  std::uint64_t point_count() const { return scene.count; }
  int device_id() const { return device; }
  // The build's results for native callers: input index of each Morton position, and the
  // primitives in Morton order as structure of arrays (component k of primitive i at k * count + i).
  unsigned const* sorted_primitive_indices() const { return scene.sorted_indices.get(); }
  float const* ordered_primitives() const { return scene.primitives_soa.get(); }
  // Where the stored primitives and the whole hierarchy live: caller coordinates minus `origin`, times `scale`.
  Frame const& primitive_frame() const { return scene.frame; }

  // The finished hierarchy in device memory (valid once `build_done_event` has passed).
  struct Hierarchy {
    AABB const* node_aabbs;  // 2L - 1 binary boxes; leaf cluster k at L - 1 + k
    BVH8Node const* nodes;
    unsigned node_count;  // N8
    unsigned depth;       // levels of 8-wide nodes below the root (0: the root only, or no node)
    LeafPointers const* leaf_pointers;
    TailorCoefficientsF16 const* node_coefficients;
    TailorCoefficientsF16 const* leaf_coefficients;
    unsigned const* parents;       // N8: of each 8-wide node, kNoNode for the root
    unsigned const* leaf_owner;    // L: the node holding each leaf cluster
    unsigned const* child_counts;  // N8: occupied slots of each node
  };
  Hierarchy hierarchy() const;

  DeviceArray compute(float const* queries, std::uint64_t n, float beta, float epsilon, std::uint64_t stream) const;
  DeviceArray brute_force(float const* queries, std::uint64_t n, float epsilon, std::uint64_t stream) const;
  // Winding numbers of a mesh (or a soup, welded by exact corner positions) as ray crossings plus the strips of
  // its boundary edges: exact crossing counts, the principal value on the surface.
  DeviceArray antipodal(float const* queries, std::uint64_t n,
                        std::uint64_t stream) const requires std::same_as<T, Triangle>;

  // Nearest-first queries, in the caller's units: each query's nearest primitive within `max_distance` (its
  // distance, input index and nearest point; inf, 0xFFFFFFFF and NaN beyond), the distance signed by `compute`'s
  // winding number at `beta` (negative above 1/2), and a point cloud's k nearest points.
  struct ClosestPointArrays {
    DeviceArray distance;  // (n,)
    DeviceArray index;     // (n,) uint32
    DeviceArray point;     // (n, 3)
  };
  ClosestPointArrays closest_points(float const* queries, std::uint64_t n, float max_distance,
                                    std::uint64_t stream) const;
  DeviceArray signed_distance(float const* queries, std::uint64_t n, float beta, float max_distance,
                              std::uint64_t stream) const;
  // dL/dq (n x 3) of L = sum_j grad_output[j] signed_distance(q_j): grad_output[j] times the unit direction from
  // the nearest point, with the distance's sign; zeros beyond max_distance and on the surface.
  DeviceArray grad_signed_distance(float const* grad_output, float const* queries, std::uint64_t n, float beta,
                                   float max_distance, std::uint64_t stream) const;
  // dL/d(positions) of the same L, in the rows of grad_points: each query's nearest primitive takes -w_c times
  // its dL/dq at corner c, w_c the corner's weight in the nearest point (a point: 1).
  DeviceArray grad_signed_distance_points(float const* grad_output, float const* queries, std::uint64_t n, float beta,
                                          float max_distance, std::uint64_t stream) const;
  struct NeighbourArrays {
    DeviceArray distance;  // (n, k)
    DeviceArray index;     // (n, k) uint32
  };
  NeighbourArrays nearest_neighbours(float const* queries, std::uint64_t n, unsigned k,
                                     std::uint64_t stream) const requires std::same_as<T, PointNormal>;
  std::string dump() const;

  // The queries a gradient is taken at, and how. Without `queries`, those of the latest `compute` or
  // `brute_force` with that call's settings; a setting given here overrides it (with `queries`, unset settings
  // take `compute`'s defaults).
  struct GradientBatch {
    bool has_queries = false;
    float const* queries = nullptr;  // (count, 3), read on the gradient's stream
    std::uint64_t count = 0;
    std::optional<float> beta;
    std::optional<float> epsilon;
    std::optional<bool> exact;  // true: exact sums, as `brute_force`
  };

  // A copy of the scaled normals in the caller's order and units (point clouds).
  DeviceArray get_normals() const;
  // Vector-Jacobian products of L = Σ_j grad_output[j] w(q_j), `n` values of `grad_output` (one per query):
  // dL/dq (n × 3); dL/d(scaled normals) (count × 3; zeros for triangles); dL/d(positions): points count × 3,
  // a mesh's vertices (vertex count × 3), a soup's corners (count × 9).
  DeviceArray grad_queries(float const* grad_output, std::uint64_t n, GradientBatch const& batch,
                           std::uint64_t stream) const;
  DeviceArray grad_normals(float const* grad_output, std::uint64_t n, GradientBatch const& batch,
                           std::uint64_t stream) const;
  DeviceArray grad_points(float const* grad_output, std::uint64_t n, GradientBatch const& batch,
                          std::uint64_t stream) const;
  bool is_triangle_soup() const { return std::same_as<T, Triangle> && !scene.mesh_vertex_count; }
  // Rows of the array grad_points returns.
  std::uint64_t position_rows() const { return scene.mesh_vertex_count ? *scene.mesh_vertex_count : scene.count; }
  // Least-squares scaled normals for the engine's points (a solver engine: built on `points`, the same array):
  // w at the points near `pc_wn`, at the k extra points near `extra_wn` (rows weighted by sqrt(alpha)), solved
  // matrix-free by conjugate gradients on damped normal equations in two stages (orientation, then the fit); the
  // engine ends refitted to the solution.
  using SolveSettings = NormalSolveSettings;
  using SolveReport = NormalSolveReport;
  SolveReport solve_for_normals(float const* points, float const* extra_points, std::uint64_t k, float const* extra_wn,
                                float const* pc_wn, float alpha,
                                SolveSettings const& settings) requires std::same_as<T, PointNormal>;
  // Replaces the scaled normals (caller order and units) of a point cloud built on `points` and refits the leaf
  // and node expansions in place: the engine then answers as a fresh build with those normals.
  void refit_normals(float const* points, float const* normals) requires std::same_as<T, PointNormal>;
  // New positions (caller order and units, the build's shape: a cloud's points, a mesh's vertices, a soup's
  // triangles) and/or, for a point cloud, new scaled normals (nullptr: unchanged), read on the caller's stream
  // `caller` after the queries already enqueued. The first build's Morton order and the binary tree over its leaf
  // clusters stay; the frame, boxes, 8-wide grouping, radii and expansions are made anew (new normals alone
  // change only the expansions). Returns when the engine is refitted.
  void refit(float const* positions, float const* normals, std::uint64_t caller);

  // The build, called by the factories with the engine's device current.
  void initialize_triangle_data(float const* triangles) requires std::same_as<T, Triangle> {
    scene.initialize_triangle_data(triangles);
  }
  void initialize_point_data(float const* points, float const* normals) requires std::same_as<T, PointNormal> {
    scene.initialize_point_data(points, normals);
  }

 private:
  template <typename Build>
  static std::unique_ptr<VortanBackend> create(char const* banner, std::uint64_t count, int device, Build&& build,
                                               std::uint64_t stream = 0);
  // Makes the engine's stream wait for the work enqueued on the caller's stream so far.
  void wait_for_caller(std::uint64_t caller);
  // Runs a query member's frame: the engine's device current, `body(caller)` making the result array on the
  // caller's stream, whose release then waits for the work enqueued there, and the stream tracked.
  template <typename Body>
  DeviceArray answer(std::uint64_t stream_handle, Body&& body) const {
    DeviceScope scope(device);
    auto const caller = reinterpret_cast<cudaStream_t>(stream_handle);
    DeviceArray result = body(caller);
    mark_written(result, caller);
    track_caller_stream(caller);
    return result;
  }
  // The walks of this call: the kernels, or on the CPU device the host walk when its native path is selected.
  WalkExecutor<T>& walks() const;
  // A winding-number call (compute, brute_force): the result array, the copy of the queries for later gradients
  // and `walk(call, output)`. Where the walk is done when it returns (the host walks), the frame leaves nothing
  // on the caller's stream: that stream is waited for once, before the copy, which is a host copy, and neither
  // the result nor the stream needs an event.
  template <typename Walk>
  DeviceArray winding_number_call(float const* queries, std::uint64_t n, QuerySettings const& settings,
                                  std::uint64_t stream_handle, Walk&& walk) const;
  // `written_on_return`: the result is written by the time the call returns, and its array has no completion event.
  DeviceArray allocate_result(std::uint64_t n, cudaStream_t caller, bool written_on_return = false) const;
  // n floats on `caller` owned by a result array, released on the engine's device after `mark_written`'s event.
  DeviceArray allocate_array(std::uint64_t n, cudaStream_t caller, bool written_on_return = false) const;
  // The walks' records are about to change (a build or refit): what the walks made of them is stale.
  void records_changing();
  // compute's winding numbers of the call's queries into `output`.
  void winding_numbers(WalkCall const& call, float* output) const;
  // The signed distances of n queries into `distance` and, with `grad_queries`, their gradient (times
  // `grad_output`), on `caller`.
  // With `nearest_position`, also each query's nearest primitive (its Morton position, or kNoPrimitive).
  void signed_distances(float const* queries, std::uint64_t n, float beta, float max_distance, float* distance,
                        float const* grad_output, float* grad_queries, cudaStream_t caller,
                        unsigned* nearest_position = nullptr) const;
  // The rows grad_points returns (a mesh's vertices, a soup's corners, a cloud's points) of `gradients`, the
  // primitives' position rows in Morton order (structure of arrays), times `factor`.
  DeviceArray position_rows_of(float const* gradients, float factor, cudaStream_t caller) const;
  // Keeps a copy of a query call's queries and settings for later gradients.
  void remember_queries(float const* queries, std::uint64_t n, QuerySettings const& settings,
                        cudaStream_t caller) const;
  // The same once the caller's stream has been waited for, where device memory is host memory: a host copy, after
  // the previous copy and the gradients that may still read it.
  void remember_queries_on_host(float const* queries, std::uint64_t n, QuerySettings const& settings) const;
  // The buffer of the queries' copy, made to hold `floats`.
  float* queries_copy(std::uint64_t floats) const;
  // The walk a gradient takes: its queries and settings, resolved once.
  WalkCall resolve(GradientBatch const& batch, std::uint64_t grad_count, cudaStream_t caller) const;
  // Orders `caller` after the build (raises when the wait cannot be enqueued).
  void wait_for_build(cudaStream_t caller) const;
  // Keeps the buffers alive until the query work enqueued on a caller's stream has passed.
  void track_caller_stream(cudaStream_t caller) const;
  // Makes the engine's stream wait for the work of every caller stream served so far.
  void wait_for_served_streams() const;

  int device;
  StreamOwner stream;  // declared first: every buffer of the hierarchy is released on it before it goes
  SceneHierarchy<T> scene;

  // The latest query call's queries (a copy on the engine's stream, ready at `ready`) and settings.
  struct LatestQueries {
    DeviceBuffer<float> points;
    std::uint64_t count = 0;
    QuerySettings settings{};
    EventOwner ready{cudaEventDisableTiming};
    EventOwner caller_ready{cudaEventDisableTiming};
  };
  mutable std::optional<LatestQueries> latest;

  // Caller streams this engine served, each with an event recorded after its latest query.
  mutable std::vector<std::pair<cudaStream_t, EventOwner>> served_streams;

  // The boundary edges antipodal needs (structure of arrays, rows of BoundaryEdgesView), found on its first call.
  BoundaryEdgesView boundary_edges() const requires std::same_as<T, Triangle>;
  // Drops them when the triangles move (a refit): the next call finds them again.
  void forget_boundary_edges() requires std::same_as<T, Triangle>;
  mutable std::mutex boundary_mutex;
  mutable std::optional<DeviceBuffer<float>> boundary_soa;
  mutable unsigned boundary_count = 0;

  // The walks on the device, and on the CPU device the native host walks (which own what they make of the
  // records).
  std::unique_ptr<WalkExecutor<T>> device_walks;
  std::unique_ptr<WalkExecutor<T>> host_walks;
};

// Largest count the 32-bit kernel counts can carry.
inline constexpr std::uint64_t kMaxPrimitiveCount = 0xFFFFFFFFull;
// Largest query count: the traversal's warps take batches of 32 from a 32-bit counter, which passes the count by
// up to 32 per resident warp before every warp has seen the end; 2^25 leaves room for 2^19 warps (a GPU holds
// some 10^4), so neither a batch taken nor its last position wraps.
inline constexpr std::uint64_t kMaxQueryCount = (std::uint64_t{1} << 32) - (std::uint64_t{1} << 25);
