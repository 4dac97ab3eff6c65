// One engine's hierarchy value: its primitives in Morton order and the 8-wide hierarchy over them, every buffer of
// the records, made by the build and made again in place by a refit, all on the engine's stream. The engine
// (vortan_backend.h) holds it beside the walks and the caller streams it served; the normal solver reads and
// refits it.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>

#include "built_hierarchy.h"
#include "device_buffer.h"
#include "frame.h"
#include "morton_box.h"
#include "platform/thrust_platform.h"
#include "stream_and_event.h"

struct AABB;
struct Triangle;
struct PointNormal;
struct BVH8Node;
struct LeafPointers;
struct TailorCoefficientsF16;
template <typename T>
struct NearestQueries;

template <typename T>
class SceneHierarchy {
 public:
  // Buffers for `count` primitives on `stream` (the engine's, which outlives them). `records_changing` is called
  // before the records change (a build or refit), so that what the walks made of them is dropped.
  SceneHierarchy(std::uint64_t count, int device, cudaStream_t stream, std::function<void()> records_changing);
  SceneHierarchy(SceneHierarchy const&) = delete;
  SceneHierarchy& operator=(SceneHierarchy const&) = delete;

  // What a nearest-first walk over n queries reads (the stack capacity of the hierarchy's depth).
  NearestQueries<T> nearest_queries(float const* queries, std::uint64_t n) const;

  // The build, with the engine's device current.
  void initialize_triangle_data(float const* triangles) requires std::same_as<T, Triangle>;
  void initialize_point_data(float const* points, float const* normals) requires std::same_as<T, PointNormal>;
  // Replaces the scaled normals (caller order and units) of a cloud built on `points` and refits the expansions.
  void refit_normals(float const* points, float const* normals) requires std::same_as<T, PointNormal>;
  // New positions and/or normals, as VortanBackend::refit takes them, once the stream has waited for their writers
  // and for every reader of the buffers; returns when the hierarchy is refitted.
  void refit(float const* positions, float const* normals);
  // A step of the build on the CPU device's build path: `on_host()` after the stream's earlier work, or
  // `kernels()` (returning their launch status) on the stream.
  template <typename OnHost, typename Kernels>
  void build_step(char const* step, OnHost const& on_host, Kernels const& kernels);

  template <typename U>
  void initializeMortonCodes(U const* input, std::uint64_t* codes);
  // The frame and Morton box of the scene of `input`; refuses a non-finite coordinate.
  template <typename U>
  void choose_frame_of(U const* input);

  int device;
  cudaStream_t stream;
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
  // Kept from the build for gradients: parent of each 8-wide node, owner of each leaf cluster.
  DeviceBuffer<unsigned> bvh8_parents;
  DeviceBuffer<unsigned> leaf_owner;
  // Kept from the build for refits: children of each 8-wide node, which the upward pass counts arrivals against.
  DeviceBuffer<unsigned> bvh8_child_counts;
  // Kept from the build for refits of positions: the key of each leaf cluster (its first sorted Morton code).
  DeviceBuffer<std::uint64_t> leaf_keys;
  // An indexed mesh's triangles (3 indices each, input order) and vertex count, for its vertex gradients.
  DeviceBuffer<unsigned> mesh_indices;
  std::optional<std::uint64_t> mesh_vertex_count;
  Frame frame;              // chosen by the build from the scene box
  MortonBox morton_box;     // the scene box in the frame, ordering the build's primitives and every query
  unsigned node_count = 0;  // N8, read back by the build
  unsigned depth = 0;       // of the 8-wide hierarchy, read back by the build
  // The hierarchy as the walks read it, made when the build ends.
  BuiltHierarchy<T> built;

 private:
  // Steps shared by both primitive kinds; `gather` writes the ordered primitives.
  template <typename U, typename Gather>
  void build(U const* morton_input, Gather&& gather);
  // The hierarchy over the ordered primitives, from the keys of their leaf clusters.
  void build_hierarchy();
  // The build again over the first build's Morton order (kept: sorted indices and leaf keys) for new positions.
  template <typename U, typename Gather>
  void rebuild_in_order(U const* positions, Gather&& gather);
  // The caller's points and scaled normals into the ordered primitives (`step` names it in a failure).
  void gather_point_normals(float const* points, float const* normals,
                            char const* step) requires std::same_as<T, PointNormal>;
  // A point cloud's leaf and node expansions from its ordered primitives, over the same boxes.
  void refit_point_expansions() requires std::same_as<T, PointNormal>;
  // The node expansions from the leaf expansions (the last step of the build, and of a refit).
  void upward_pass();
  // Makes `built` from the build's (or refit's) results.
  void view_hierarchy();

  std::function<void()> records_changing;
};
