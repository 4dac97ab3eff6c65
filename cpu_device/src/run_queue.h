// The lanes of a block that can run. A warp keeps the processor for a number of rounds through its runnable lanes
// (in lane order), then the next warp with runnable lanes takes its turn: a warp's lanes mostly wait for each
// other, and running them together keeps their stacks in the first-level cache, while the turns keep every
// runnable lane running. One bit per lane and one per warp: a warp collective that completes makes all its lanes
// runnable with one operation, and finding the next lane is a bit scan or two.
#pragma once

#include <bit>
#include <cstdint>

namespace cpu_device::detail {

class RunQueue {
 public:
  static constexpr unsigned kNone = ~0u;
  // Rounds through a warp's lanes before the next warp's turn.
  static constexpr unsigned kRoundsPerTurn = 64;

  void clear() {
    for (unsigned warps = warps_; warps != 0; warps &= warps - 1) lanes_[std::countr_zero(warps)] = 0;
    warps_ = 0;
  }

  // Makes `lanes` (one bit per lane) of warp `warp` runnable.
  void add(unsigned warp, unsigned lanes) {
    if (lanes == 0) return;
    lanes_[warp] |= lanes;
    warps_ |= 1u << warp;
  }

  // Removes and returns (as warp * 32 + lane) the lane to run after lane `lane` of warp `warp`, or kNone.
  unsigned take_after(unsigned warp, unsigned lane) {
    unsigned later = lanes_[warp] & (~1u << lane);
    if (later == 0 && lanes_[warp] != 0 && --rounds_left_ != 0) later = lanes_[warp];
    if (later == 0) {
      const unsigned later_warps = warps_ & (~1u << warp);
      const unsigned candidates = later_warps != 0 ? later_warps : warps_;
      if (candidates == 0) return kNone;
      warp = static_cast<unsigned>(std::countr_zero(candidates));
      later = lanes_[warp];
      rounds_left_ = kRoundsPerTurn;
    }
    const unsigned next = static_cast<unsigned>(std::countr_zero(later));
    lanes_[warp] &= ~(1u << next);
    if (lanes_[warp] == 0) warps_ &= ~(1u << warp);
    return warp * 32 + next;
  }

  // The first runnable lane of the block, removed, or kNone.
  unsigned take_first() { return take_after(31, 31); }

 private:
  unsigned lanes_[32] = {};  // a block has at most 32 warps
  unsigned warps_ = 0;       // warps with a runnable lane
  unsigned rounds_left_ = kRoundsPerTurn;
};

}  // namespace cpu_device::detail
