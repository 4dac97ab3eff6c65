// The boundary of a triangle mesh: its edges whose triangles' orientations do not cancel, each with the net
// number of times its triangles run along it. Corners are welded by their exact positions, so a soup and an
// indexed mesh with the same triangles have the same boundary; a closed mesh has none.
#pragma once

#include <cstdint>
#include <vector>

namespace vortan::host {

// Rows of the structure of arrays: a.x, a.y, a.z, b.x, b.y, b.z, multiplicity; one column per edge, oriented so
// that its triangles run a -> b and the multiplicity is positive.
inline constexpr unsigned kBoundaryEdgeRows = 7;

struct BoundaryEdges {
  std::vector<float> soa;  // kBoundaryEdgeRows rows of `count` floats
  unsigned count = 0;
};

// The boundary of `triangle_count` triangles stored as structure of arrays (component k of triangle i at
// k * triangle_count + i, corners v0, v1, v2 in their orientation), in host memory, found on `threads` workers
// (0: one per core); fewer than 2^31 corners.
BoundaryEdges find_boundary_edges(float const* triangles_soa, std::uint64_t triangle_count, int threads);

}  // namespace vortan::host
