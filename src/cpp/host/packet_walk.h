// The walks of a packet of Morton-adjacent queries at once, over one stack whose entries carry which of the
// packet's queries still walk below the node, as the GPU's warp walks its 32. Every query makes the decisions of
// its own walk (host/walk.h), and its additions follow an order of its own alone (where the evaluator adds a
// node's accepted children together, those before the node's opened leaves), so its value never depends on the
// packet. What the packet shares is the node's fetch and one pass over an opened node's (or leaf's parts')
// records for every query that opens it: one record's tests and expansions are one chain of dependent vector
// instructions, whose latency a lone walk waits for; the packet's queries' chains run side by side. Single-thread
// rates on spot and fandisk rose with the packet's size up to 8 queries (1.06-1.10x a lone walk's), not beyond.
#pragma once

#include <bit>
#include <cstdint>

#include "host/child_expansions.h"
#include "host/walk.h"

namespace vortan::host {

// A query's bit in an entry's mask is its place in the packet.
inline constexpr unsigned kPacketSize = 8;

struct PacketEntry {
  unsigned node;
  unsigned queries;  // bits
};

// An evaluator that opens a leaf cluster through its parts from their tests and values computed by the walk
// (host/parted_leaves.h) supplies
//   ChildRecords const& leaf_parts(unsigned leaf) const;
//   void open_parts(Result&, Vec3 const& query, unsigned leaf, int (&accepted)[8], float const (&values)[8]) const;
template <typename E>
concept OpensPartsFromValues = requires(E const& evaluator, typename E::Result& result, Vec3 const& point,
                                        unsigned leaf, int (&accepted)[8], float const (&values)[8]) {
  { evaluator.leaf_parts(leaf) } -> std::same_as<ChildRecords const&>;
  evaluator.open_parts(result, point, leaf, accepted, values);
};

// An evaluator that adds the usable ones of an opened node's accepted children all at once (where their float32
// values decide alone) supplies
//   unsigned add_accepted_children(Result&, int const (&accepted)[8], float const (&values)[8]) const;
//       the slots whose terms it added, as bits
// and the walk then visits only the slots some query left open, by their bits: a node's accepted terms reach the
// result before its opened leaves' (slot by slot, a branch on each query's test of each slot cost more than the
// node's expansions).
template <typename E>
concept AddsAcceptedChildrenTogether = requires(E const& evaluator, typename E::Result& result,
                                                int const (&accepted)[8], float const (&values)[8]) {
  { evaluator.add_accepted_children(result, accepted, values) } -> std::same_as<unsigned>;
};

// The 8×8 bit matrix whose byte r holds row r, transposed (byte c: column c), in three exchanges of blocks.
__host__ __forceinline__ std::uint64_t transpose_bits_8x8(std::uint64_t x) {
  std::uint64_t t = (x ^ (x >> 7)) & 0x00aa00aa00aa00aaull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000cccc0000ccccull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000f0f0f0f0ull;
  return x ^ t ^ (t << 28);
}

// Walks queries [0, count), count ≤ kPacketSize, evaluators[k] and results[k] query k's; `stack` holds at least
// view.stack_capacity entries (the packet's stack is the walk of the union of its queries' opened nodes).
template <WalkEvaluator Evaluator>
__host__ __forceinline__ void walk_packet(HierarchyView const& view, ChildRecords const* records,
                                          Evaluator const* evaluators, Vec3 const* queries, unsigned count,
                                          typename Evaluator::Result* results, PacketEntry* stack) {
  if (view.nodes == nullptr) {
    for (unsigned k = 0; k < count; ++k) evaluators[k].exact_leaf(results[k], queries[k], 0);
    return;
  }
  BVH8Node const& root = view.nodes[0];
  unsigned walking = 0;
  for (unsigned k = 0; k < count; ++k) {
    bool const done =
        should_node_be_approximated(queries[k], root.getAABB(), view.beta_sq, view.smoothing_reach) &&
        evaluators[k].far_field(results[k], queries[k], {Cluster::Kind::Node, 0, root.com},
                                compute_node_approximation_f32(queries[k], root.com, view.node_coefficients[0]));
    walking |= unsigned{!done} << k;
  }
  if (walking == 0) return;
  stack[0] = {0, walking};
  unsigned size = 1;
  ChildValues decided[kPacketSize];
  // Opens leaf cluster `leaf` for the queries whose bits are set in `open`.
  auto const open_leaf = [&](unsigned leaf, unsigned open) {
    if constexpr (OpensPartsFromValues<Evaluator>) {
      ChildValues parts[kPacketSize];
      evaluate_children(evaluators[0].leaf_parts(leaf), queries, open, view.beta_sq, view.smoothing_reach, parts);
      for (unsigned left = open; left != 0; left &= left - 1) {
        unsigned const k = static_cast<unsigned>(std::countr_zero(left));
        evaluators[k].open_parts(results[k], queries[k], leaf, parts[k].accepted, parts[k].values);
      }
    } else {
      for (unsigned left = open; left != 0; left &= left - 1) {
        unsigned const k = static_cast<unsigned>(std::countr_zero(left));
        evaluators[k].exact_leaf(results[k], queries[k], leaf);
      }
    }
  };
  while (size > 0) {
    PacketEntry const entry = stack[--size];
    ChildRecords const& children = records[entry.node];
    evaluate_children(children, queries, entry.queries, view.beta_sq, view.smoothing_reach, decided);
    if constexpr (AddsAcceptedChildrenTogether<Evaluator>) {
      // Each query's accepted children at once; then the slots left open to any query, by their bits.
      std::uint64_t open_by_query = 0;  // byte k: the slots query k leaves open
      for (unsigned left = entry.queries; left != 0; left &= left - 1) {
        unsigned const k = static_cast<unsigned>(std::countr_zero(left));
        std::uint64_t const open = children.occupied & ~evaluators[k].add_accepted_children(
                                                           results[k], decided[k].accepted, decided[k].values);
        open_by_query |= open << (8 * k);
      }
      std::uint64_t const open_by_slot = transpose_bits_8x8(open_by_query);  // byte s: the queries slot s is open to
      for (std::uint64_t left = open_by_slot; left != 0;) {
        unsigned const slot = static_cast<unsigned>(std::countr_zero(left)) / 8;
        unsigned const opened = static_cast<unsigned>(left >> (8 * slot)) & 0xffu;
        left &= ~(std::uint64_t{0xff} << (8 * slot));
        if ((children.internal >> slot) & 1u) {
          stack[size++] = {children.child[slot], opened};
        } else {
          open_leaf(children.child[slot], opened);
        }
      }
    } else {
      for (unsigned slot = 0; slot < 8; ++slot) {
        if (!((children.occupied >> slot) & 1u)) continue;
        Cluster const cluster = child_cluster(children, slot);
        unsigned open = 0;
        for (unsigned left = entry.queries; left != 0; left &= left - 1) {
          unsigned const k = static_cast<unsigned>(std::countr_zero(left));
          if (decided[k].accepted[slot] &&
              evaluators[k].far_field(results[k], queries[k], cluster, decided[k].values[slot])) {
            continue;
          }
          open |= 1u << k;
        }
        if (open == 0) continue;
        if (cluster.kind == Cluster::Kind::Node) {
          stack[size++] = {cluster.index, open};
        } else {
          open_leaf(cluster.index, open);
        }
      }
    }
  }
}

}  // namespace vortan::host
