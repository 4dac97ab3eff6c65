// The lanes of a block that can run. They are taken in thread order, cyclically after the lane that ran last, so
// every runnable lane runs within one round. One bit per lane and one per warp: a warp collective that completes
// makes all its lanes runnable with one operation, and finding the next lane is two bit scans.
#pragma once

#include <bit>
#include <cstdint>

namespace cpu_device::detail {

class RunQueue {
 public:
  static constexpr unsigned kNone = ~0u;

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

  // Removes and returns (as warp * 32 + lane) the first runnable lane after lane `lane` of warp `warp`, cyclically
  // in thread order, or kNone.
  unsigned take_after(unsigned warp, unsigned lane) {
    unsigned later = lanes_[warp] & (~1u << lane);
    if (later == 0) {
      const unsigned later_warps = warps_ & (~1u << warp);
      const unsigned candidates = later_warps != 0 ? later_warps : warps_;
      if (candidates == 0) return kNone;
      warp = static_cast<unsigned>(std::countr_zero(candidates));
      later = lanes_[warp];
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
};

}  // namespace cpu_device::detail
