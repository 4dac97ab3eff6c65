#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "host/boundary_edges.h"
#include "host/keyed_sort.h"
#include "platform/host_parallel.h"

namespace vortan::host {
namespace {

using Position = std::array<float, 3>;
using Key = std::array<std::uint32_t, 3>;

// Bit patterns compare exactly; -0 and +0 are one position.
Key key_of(Position const& p) {
  Key key;
  for (int k = 0; k < 3; ++k) {
    float const value = p[k] + 0.0f;
    std::memcpy(&key[k], &value, sizeof(float));
  }
  return key;
}

// A 63-bit mix of a position's bits, spread over the top bits the parallel sort splits on.
std::uint64_t hash_of(Key const& key) {
  std::uint64_t h = 0x9E3779B97F4A7C15u;
  for (std::uint32_t const word : key) {
    h = (h ^ word) * 0xBF58476D1CE4E5B9u;
    h ^= h >> 31;
  }
  return h >> 1;
}

// body(first, end) for the runs of equal keys of `sorted` (a run belongs to the range it starts in), on the workers.
template <typename Body>
void for_each_run_range(std::vector<KeyedIndex> const& sorted, std::size_t ranges, int threads, Body const& body) {
  std::size_t const count = sorted.size();
  std::size_t const size = (count + ranges - 1) / ranges;
  auto const run_start = [&](std::size_t k) {
    while (k > 0 && k < count && sorted[k].first == sorted[k - 1].first) ++k;
    return std::min(k, count);
  };
  vortan::platform::parallel_for_each_index(ranges, threads, [&](std::size_t range) {
    body(range, run_start(std::min(count, range * size)), run_start(std::min(count, (range + 1) * size)));
  });
}

}  // namespace

BoundaryEdges find_boundary_edges(float const* triangles_soa, std::uint64_t triangle_count, int threads) {
  std::uint64_t const corners = 3 * triangle_count;
  auto const corner_position = [&](std::uint64_t corner) {
    std::uint64_t const triangle = corner / 3;
    unsigned const k = static_cast<unsigned>(corner % 3);
    Position p;
    for (unsigned axis = 0; axis < 3; ++axis) p[axis] = triangles_soa[(3 * k + axis) * triangle_count + triangle];
    return p;
  };
  std::size_t const ranges = std::min<std::size_t>(4 * vortan::platform::worker_count(threads), corners / 4096 + 1);
  auto const for_each_index_range = [&](std::uint64_t count, auto const& body) {
    std::uint64_t const size = (count + ranges - 1) / ranges;
    vortan::platform::parallel_for_each_index(ranges, threads, [&](std::size_t range) {
      for (std::uint64_t k = range * size; k < std::min(count, (range + 1) * size); ++k) body(k);
    });
  };
  // Weld: corners with the same position get the same vertex, the lowest of those corners' numbers.
  std::vector<KeyedIndex> keyed(corners);
  for_each_index_range(corners, [&](std::uint64_t c) {
    keyed[c] = {hash_of(key_of(corner_position(c))), static_cast<unsigned>(c)};
  });
  sort_keyed(keyed, threads);
  std::vector<std::uint32_t> vertex_of(corners);
  for_each_run_range(keyed, ranges, threads, [&](std::size_t, std::size_t first, std::size_t end) {
    for (std::size_t k = first; k < end;) {
      std::size_t run_end = k + 1;
      while (run_end < end && keyed[run_end].first == keyed[k].first) ++run_end;
      // Positions of one hash are nearly always equal; where they are not, each goes to the first equal one.
      for (std::size_t m = k; m < run_end; ++m) {
        Key const key = key_of(corner_position(keyed[m].second));
        std::size_t same = k;
        while (key_of(corner_position(keyed[same].second)) != key) ++same;
        vertex_of[keyed[m].second] = keyed[same].second;
      }
      k = run_end;
    }
  });
  // Each directed edge adds +1 to its undirected key when it runs from the lower vertex number to the higher; the
  // pair of numbers sits in the key's top bits, a collapsed edge (which bounds nothing) last.
  unsigned const bits = static_cast<unsigned>(std::bit_width(corners));
  constexpr std::uint64_t kCollapsed = ~std::uint64_t{0} >> 1;
  for_each_index_range(corners, [&](std::uint64_t edge) {
    std::uint64_t const a = vertex_of[edge];
    std::uint64_t const b = vertex_of[edge - edge % 3 + (edge + 1) % 3];
    std::uint64_t const pair = a < b ? (a << bits | b) : (b << bits | a);
    keyed[edge] = {a == b ? kCollapsed : pair << (63 - 2 * bits), static_cast<unsigned>(edge)};
  });
  sort_keyed(keyed, threads);
  // The net count of each undirected edge, and where its range writes its boundary edges.
  std::vector<std::size_t> kept_in_range(ranges + 1, 0);
  auto const net_of = [&](std::size_t first, std::size_t end) {
    int net = 0;
    for (std::size_t k = first; k < end; ++k) {
      std::uint64_t const edge = keyed[k].second;
      net += vertex_of[edge] < vertex_of[edge - edge % 3 + (edge + 1) % 3] ? 1 : -1;
    }
    return net;
  };
  auto const for_each_boundary_run = [&](auto const& body) {
    for_each_run_range(keyed, ranges, threads, [&](std::size_t range, std::size_t first, std::size_t end) {
      for (std::size_t k = first; k < end;) {
        std::size_t run_end = k + 1;
        while (run_end < end && keyed[run_end].first == keyed[k].first) ++run_end;
        int const net = keyed[k].first == kCollapsed ? 0 : net_of(k, run_end);
        if (net != 0) body(range, keyed[k].second, net);
        k = run_end;
      }
    });
  };
  for_each_boundary_run([&](std::size_t range, std::uint64_t, int) { ++kept_in_range[range + 1]; });
  for (std::size_t r = 1; r <= ranges; ++r) kept_in_range[r] += kept_in_range[r - 1];
  BoundaryEdges result;
  result.count = static_cast<unsigned>(kept_in_range[ranges]);
  result.soa.resize(std::size_t{kBoundaryEdgeRows} * result.count);
  for_each_boundary_run([&](std::size_t range, std::uint64_t edge, int net) {
    std::uint64_t low = vertex_of[edge];
    std::uint64_t high = vertex_of[edge - edge % 3 + (edge + 1) % 3];
    if (low > high) std::swap(low, high);
    if (net < 0) std::swap(low, high);
    Position const a = corner_position(low);
    Position const b = corner_position(high);
    float const column[kBoundaryEdgeRows] = {
        a[0], a[1], a[2], b[0], b[1], b[2], static_cast<float>(net < 0 ? -net : net)};
    std::size_t const e = kept_in_range[range]++;
    for (unsigned row = 0; row < kBoundaryEdgeRows; ++row)
      result.soa[row * std::size_t{result.count} + e] = column[row];
  });
  return result;
}

}  // namespace vortan::host
