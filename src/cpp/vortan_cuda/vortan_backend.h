// The host-side engine: owns the device buffers, stream and events of one engine, runs the build
// and answers queries. One instance per primitive kind.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device_buffer.h"
#include "frame.h"
#include "platform/thrust_platform.h"
#include "stream_and_event.h"
#include "utils.h"

// The records are defined in the device headers; host-only callers need just their names.
struct AABB;
struct Triangle;
struct PointNormal;
struct BVH8Node;
struct LeafPointers;
struct TailorCoefficientsF16;
struct Vec3;
template <typename T>
struct ComputeWindingNumbersParams;

template <typename T>
class VortanBackend {
 public:
  VortanBackend(std::uint64_t count, int device);
  ~VortanBackend();
  VortanBackend(VortanBackend const&) = delete;
  VortanBackend& operator=(VortanBackend const&) = delete;

  static std::unique_ptr<VortanBackend> CreateFromTriangles(float const* triangles, std::uint64_t count,
                                                            int device) requires std::same_as<T, Triangle>;
  static std::unique_ptr<VortanBackend> CreateFromMesh(float const* vertices, std::uint64_t vertex_count,
                                                       unsigned const* indices, std::uint64_t triangle_count,
                                                       int device) requires std::same_as<T, Triangle>;
  static std::unique_ptr<VortanBackend> CreateFromPoints(float const* points, float const* normals, std::uint64_t count,
                                                         int device) requires std::same_as<T, PointNormal>;
  static std::unique_ptr<VortanBackend> CreateForSolver(float const* points, std::uint64_t count,
                                                        int device) requires std::same_as<T, PointNormal>;

  std::uint64_t point_count() const { return count; }
  int device_id() const { return device; }
  // The build's results for native callers: input index of each Morton position, and the
  // primitives in Morton order as structure of arrays (component k of primitive i at k * count + i).
  unsigned const* sorted_primitive_indices() const { return sorted_indices.get(); }
  float const* ordered_primitives() const { return primitives_soa.get(); }
  // Where the stored primitives and the whole hierarchy live: caller coordinates minus `origin`, times `scale`.
  Frame const& primitive_frame() const { return frame; }

  // The finished hierarchy in device memory (valid once `build_done_event` has passed).
  struct Hierarchy {
    AABB const* node_aabbs;  // 2L - 1 binary boxes; leaf cluster k at L - 1 + k
    BVH8Node const* nodes;
    unsigned node_count;  // N8
    unsigned depth;       // levels of 8-wide nodes below the root (0: the root only, or no node)
    LeafPointers const* leaf_pointers;
    TailorCoefficientsF16 const* node_coefficients;
    TailorCoefficientsF16 const* leaf_coefficients;
  };
  Hierarchy hierarchy() const;

  DeviceArray compute(float const* queries, std::uint64_t n, float beta, float epsilon, std::uint64_t stream) const;
  DeviceArray brute_force(float const* queries, std::uint64_t n, float epsilon, std::uint64_t stream) const;
  std::string dump() const;

  DeviceArray get_normals() const;
  DeviceArray grad_normals(float const* grad_output, std::uint64_t n) const;
  DeviceArray grad_points(float const* grad_output, std::uint64_t n) const;
  void solve_for_normals(float const* extra_points, std::uint64_t k, float const* extra_wn, float const* pc_wn,
                         float alpha);

  // The build, called by the factories with the engine's device current.
  void initialize_triangle_data(float const* triangles) requires std::same_as<T, Triangle>;
  void initialize_point_data(float const* points, float const* normals) requires std::same_as<T, PointNormal>;

  template <typename U>
  void initializeMortonCodes(U const* input, std::uint64_t* codes);

 private:
  template <typename Build>
  static std::unique_ptr<VortanBackend> create(char const* banner, std::uint64_t count, int device, Build&& build);
  // Steps shared by both primitive kinds; `gather` writes the ordered primitives.
  template <typename U, typename Gather>
  void build(U const* morton_input, Gather&& gather);
  // The hierarchy over the ordered primitives, from their sorted Morton codes (released on the way).
  void build_hierarchy(DeviceBuffer<std::uint64_t> morton_codes);
  DeviceArray allocate_result(std::uint64_t n, cudaStream_t caller) const;
  // The parameter block of compute's kernels, which also names everything the host walk reads.
  ComputeWindingNumbersParams<T> traversal_params(Vec3 const* queries, std::uint64_t n, unsigned const* query_order,
                                                  unsigned* work_counter, float* output, float beta,
                                                  float epsilon) const;
  // Before the host path reads: the caller's stream (its inputs, the result's allocation) and the build are done.
  void wait_for_inputs(cudaStream_t caller) const;
  // Keeps the buffers alive until the query work enqueued on a caller's stream has passed.
  void track_caller_stream(cudaStream_t caller) const;

  int device;
  StreamOwner stream;  // declared first: every buffer below is released on it before it goes
  EventOwner build_start_event;
  EventOwner build_done_event;
  vortan::platform::ThrustPolicy thrust_policy;
  std::uint64_t count;
  DeviceBuffer<unsigned> sorted_indices;
  DeviceBuffer<float> primitives_soa;
  DeviceBuffer<AABB> node_aabbs;
  DeviceBuffer<unsigned> bvh8_node_count;
  DeviceBuffer<BVH8Node> bvh8_nodes;
  DeviceBuffer<TailorCoefficientsF16> internal_coefficients;
  DeviceBuffer<TailorCoefficientsF16> leaf_coefficients;
  DeviceBuffer<LeafPointers> leaf_pointers;
  Frame frame;              // chosen by the build from the scene box
  unsigned node_count = 0;  // N8, read back by the build
  unsigned depth = 0;       // of the 8-wide hierarchy, read back by the build

  // Caller streams this engine served, each with an event recorded after its latest query.
  mutable std::vector<std::pair<cudaStream_t, EventOwner>> served_streams;
};

// Largest count the 32-bit kernel counts can carry.
inline constexpr std::uint64_t kMaxPrimitiveCount = 0xFFFFFFFFull;
