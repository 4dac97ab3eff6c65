#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "host/boundary_edges.h"

namespace vortan::host {
namespace {

using Position = std::array<float, 3>;

// Bit patterns compare exactly; -0 and +0 are one position.
std::array<std::uint32_t, 3> key_of(Position const& p) {
  std::array<std::uint32_t, 3> key;
  for (int k = 0; k < 3; ++k) {
    float const value = p[k] + 0.0f;
    std::memcpy(&key[k], &value, sizeof(float));
  }
  return key;
}

}  // namespace

BoundaryEdges find_boundary_edges(float const* triangles_soa, std::uint64_t triangle_count) {
  std::uint64_t const corners = 3 * triangle_count;
  auto const corner_position = [&](std::uint64_t corner) {
    std::uint64_t const triangle = corner / 3;
    unsigned const k = static_cast<unsigned>(corner % 3);
    Position p;
    for (unsigned axis = 0; axis < 3; ++axis) p[axis] = triangles_soa[(3 * k + axis) * triangle_count + triangle];
    return p;
  };
  // Weld: corners with the same position get the same vertex number.
  std::vector<std::pair<std::array<std::uint32_t, 3>, std::uint64_t>> keyed(corners);
  for (std::uint64_t c = 0; c < corners; ++c) keyed[c] = {key_of(corner_position(c)), c};
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> vertex_of(corners);
  std::vector<std::uint64_t> first_corner;  // of each vertex
  for (std::uint64_t k = 0; k < corners; ++k) {
    if (k == 0 || keyed[k].first != keyed[k - 1].first) first_corner.push_back(keyed[k].second);
    vertex_of[keyed[k].second] = static_cast<std::uint32_t>(first_corner.size() - 1);
  }
  keyed = {};
  // Each directed edge adds +1 to its undirected key when it runs from the lower vertex number to the higher.
  std::vector<std::pair<std::uint64_t, int>> edges;
  edges.reserve(corners);
  for (std::uint64_t t = 0; t < triangle_count; ++t) {
    for (unsigned k = 0; k < 3; ++k) {
      std::uint32_t const a = vertex_of[3 * t + k];
      std::uint32_t const b = vertex_of[3 * t + (k + 1) % 3];
      if (a == b) continue;  // a collapsed edge bounds nothing
      edges.emplace_back(a < b ? (std::uint64_t{a} << 32 | b) : (std::uint64_t{b} << 32 | a), a < b ? 1 : -1);
    }
  }
  std::sort(edges.begin(), edges.end());
  std::vector<std::array<float, kBoundaryEdgeRows>> kept;
  for (std::size_t k = 0; k < edges.size();) {
    std::uint64_t const key = edges[k].first;
    int net = 0;
    for (; k < edges.size() && edges[k].first == key; ++k) net += edges[k].second;
    if (net == 0) continue;
    auto low = static_cast<std::uint32_t>(key >> 32);
    auto high = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
    if (net < 0) std::swap(low, high);
    Position const a = corner_position(first_corner[low]);
    Position const b = corner_position(first_corner[high]);
    kept.push_back({a[0], a[1], a[2], b[0], b[1], b[2], static_cast<float>(net < 0 ? -net : net)});
  }
  BoundaryEdges result;
  result.count = static_cast<unsigned>(kept.size());
  result.soa.resize(std::size_t{kBoundaryEdgeRows} * kept.size());
  for (std::size_t e = 0; e < kept.size(); ++e) {
    for (unsigned row = 0; row < kBoundaryEdgeRows; ++row) result.soa[row * kept.size() + e] = kept[e][row];
  }
  return result;
}

}  // namespace vortan::host
