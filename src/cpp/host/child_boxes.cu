#include <algorithm>
#include <limits>

#include "host/child_boxes.h"
#include "platform/host_parallel.h"

namespace vortan::host {
namespace {

void set_slot(ChildBoxes& boxes, unsigned slot, Vec3_f16 const& min, Vec3_f16 const& max, unsigned reference) {
  boxes.low[0][slot] = widened_low(min.x);
  boxes.low[1][slot] = widened_low(min.y);
  boxes.low[2][slot] = widened_low(min.z);
  boxes.high[0][slot] = widened_high(max.x);
  boxes.high[1][slot] = widened_high(max.y);
  boxes.high[2][slot] = widened_high(max.z);
  boxes.reference[slot] = reference;
}

ChildBoxes gather(BVH8Node const* nodes, LeafPointers const* leaf_pointers, AABB const* leaf_aabbs,
                  unsigned node_index) {
  ChildBoxes boxes;
  BVH8Node const& node = nodes[node_index];
  unsigned internal_children = 0;
  for (unsigned slot = 0; slot < ChildBoxes::kSlots; ++slot) {
    switch (node.getChildMeta(slot)) {
      case ChildType::Internal: {
        unsigned const child = node.child_base + internal_children++;
        set_slot(boxes, slot, nodes[child].min, nodes[child].max, child);
        break;
      }
      case ChildType::Leaf: {
        unsigned const leaf = leaf_pointers[node_index].leaf_index[slot];
        set_slot(boxes, slot, leaf_aabbs[leaf].min, leaf_aabbs[leaf].max, leaf | kLeafReference);
        break;
      }
      default:
        for (unsigned axis = 0; axis < 3; ++axis) {
          boxes.low[axis][slot] = std::numeric_limits<float>::infinity();
          boxes.high[axis][slot] = -std::numeric_limits<float>::infinity();
        }
        boxes.reference[slot] = ChildBoxes::kNoChild;
    }
  }
  return boxes;
}

}  // namespace

ChildBoxes const* ChildBoxesCache::boxes(BVH8Node const* nodes, LeafPointers const* leaf_pointers,
                                         AABB const* leaf_aabbs, unsigned node_count, int threads) {
  if (nodes == nullptr) return nullptr;
  std::lock_guard<std::mutex> const lock(mutex_);
  if (!current_) {
    boxes_.resize(node_count);
    constexpr std::size_t kNodesPerTask = 256;
    vortan::platform::parallel_for_each_index(
        (node_count + kNodesPerTask - 1) / kNodesPerTask, threads, [&](std::size_t task) {
          std::size_t const end = std::min<std::size_t>(node_count, (task + 1) * kNodesPerTask);
          for (std::size_t node = task * kNodesPerTask; node < end; ++node) {
            boxes_[node] = gather(nodes, leaf_pointers, leaf_aabbs, static_cast<unsigned>(node));
          }
        });
    current_ = true;
  }
  return boxes_.data();
}

void ChildBoxesCache::invalidate() {
  std::lock_guard<std::mutex> const lock(mutex_);
  current_ = false;
}

}  // namespace vortan::host
