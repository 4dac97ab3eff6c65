// Gradients of a hierarchy's winding numbers with respect to its primitives, from the walks over it: what the
// engine's gradient members and the normal solver share.
#pragma once

#include <cstdint>

#include "device_buffer.h"
#include "primitive_part.h"
#include "vortan_cuda/scene_hierarchy.h"
#include "walk_executor.h"

// A gradient's walk at n queries with resolved settings (a single leaf cluster is summed exactly).
template <typename T>
WalkCall gradient_call(SceneHierarchy<T> const& scene, Vec3 const* queries, std::uint64_t n, QuerySettings settings,
                       cudaStream_t caller);

// dL/d(the primitives' `part`) of L = Σ_j weights[j] w(q_j) over the call's queries, in Morton order and the frame's
// units, the part's floats as structure of arrays.
template <typename T>
DeviceBuffer<float> primitive_gradients(SceneHierarchy<T> const& scene, WalkExecutor<T>& walks, float const* weights,
                                        WalkCall const& call, PrimitivePart part);

// gradients (count × 3, caller's order) = dL/d(scaled normals), each value times `factor` (the frame's scale
// squared gives the caller's units, 1 the frame's). Point clouds.
template <typename T>
void normal_gradients(SceneHierarchy<T> const& scene, WalkExecutor<T>& walks, float const* weights,
                      WalkCall const& call, float factor, float* gradients);
