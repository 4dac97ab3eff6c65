// The host-side engine: owns the device buffers, stream and events of one engine, runs the build
// and answers queries. One instance per primitive kind.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/thrust_platform.h"
#include "utils.h"

// The records are defined in the device headers; host-only callers need just their names.
struct AABB;
struct Triangle;
struct PointNormal;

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
  unsigned const* sorted_primitive_indices() const { return sorted_indices; }
  float const* ordered_primitives() const { return primitives_soa; }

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
  DeviceArray allocate_result(std::uint64_t n, cudaStream_t caller) const;
  // Keeps the buffers alive until the query work enqueued on a caller's stream has passed.
  void track_caller_stream(cudaStream_t caller) const;

  int device;
  cudaStream_t stream = nullptr;
  cudaEvent_t build_start_event = nullptr;
  cudaEvent_t build_done_event = nullptr;
  vortan::platform::ThrustPolicy thrust_policy;
  std::uint64_t count;
  unsigned* sorted_indices = nullptr;
  float* primitives_soa = nullptr;
  AABB* node_aabbs = nullptr;
  unsigned* bvh8_node_count = nullptr;
  void* bvh8_nodes = nullptr;
  void* internal_coefficients = nullptr;
  void* leaf_coefficients = nullptr;
  void* leaf_pointers = nullptr;

  bool allocation_failed = false;
  // Caller streams this engine served, each with an event recorded after its latest query.
  mutable std::vector<std::pair<cudaStream_t, cudaEvent_t>> served_streams;
};

// Largest count the 32-bit kernel counts can carry.
inline constexpr std::uint64_t kMaxPrimitiveCount = 0xFFFFFFFFull;
