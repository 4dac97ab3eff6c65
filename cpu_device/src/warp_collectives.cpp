// Warp collectives: shuffles, votes and __syncwarp meet when every lane of their mask arrived; __activemask
// answers once no lane of the warp can run further.
//
// In the common case every waiting lane of a warp named the same mask and brought the same kind of collective:
// then arriving costs a few comparisons and stores, and the lane that arrives last computes every lane's result
// at once. Anything else (the first arrival, masks or shuffles that differ, misuse) takes the slower paths.
#include <algorithm>
#include <bit>

#include "block_runner.h"

namespace cpu_device::detail {
namespace {

// Every member of `mask` reads per shuffle_source with the same mode and width, one loop per mode; with
// `one_param`, all with the same parameter too (a broadcast or a butterfly step), which needs no per-lane load.
template <ShuffleMode mode, bool one_param>
void shuffle_members(std::uint64_t* results, const std::uint64_t* values, const int* params, int param, unsigned mask,
                     int width) {
  for (unsigned members = mask; members != 0; members &= members - 1) {
    const unsigned member = static_cast<unsigned>(std::countr_zero(members));
    const unsigned source = shuffle_source(member, mode, one_param ? param : params[member], width);
    // A lane outside the mask has no value to give; the reader keeps its own.
    results[member] = values[(mask >> source & 1u) != 0 ? source : member];
  }
}

// The most common shuffle of all: the whole warp with one parameter (no lane outside the mask, no segments).
template <ShuffleMode mode>
void shuffle_whole_warp(std::uint64_t* results, const std::uint64_t* values, int param) {
  for (unsigned lane = 0; lane < 32; ++lane) results[lane] = values[shuffle_source(lane, mode, param, 32)];
}

template <ShuffleMode mode>
void shuffle_members(BlockRunner::Warp& warp, unsigned mask, int width) {
  if (mask == ~0u && width == 32 && warp.one_param) {
    shuffle_whole_warp<mode>(warp.results, warp.values, warp.group_param);
  } else if (warp.one_param) {
    shuffle_members<mode, true>(warp.results, warp.values, warp.params, warp.group_param, mask, width);
  } else {
    shuffle_members<mode, false>(warp.results, warp.values, warp.params, 0, mask, width);
  }
}

}  // namespace

void BlockRunner::shuffle_uniformly(Warp& warp, unsigned mask, ShuffleMode mode, int width) {
  switch (mode) {
    case ShuffleMode::Index:
      return shuffle_members<ShuffleMode::Index>(warp, mask, width);
    case ShuffleMode::Up:
      return shuffle_members<ShuffleMode::Up>(warp, mask, width);
    case ShuffleMode::Down:
      return shuffle_members<ShuffleMode::Down>(warp, mask, width);
    case ShuffleMode::Xor:
      return shuffle_members<ShuffleMode::Xor>(warp, mask, width);
  }
}

std::uint64_t BlockRunner::collective(const Arrival& arrival) {
  Lane& lane = *current_;
  Warp& warp = *lane.state;
  const unsigned self = 1u << lane.lane;
  const unsigned mask = arrival.mask;
  lane.arrival = &arrival;
  warp.values[lane.lane] = arrival.value;
  warp.params[lane.lane] = arrival.param;
  // The mask names this lane and no blocked lane (the running lane is never blocked), and the waiting lanes.
  if ((mask & (self | warp.blocked)) != self || warp.group_mask != mask || warp.group_form != arrival.form) {
    return arrive_unusually(lane, warp, arrival);
  }
  if (arrival.param != warp.group_param) warp.one_param = false;
  if ((warp.at_collective | self) != mask) return wait_at_collective(lane, warp);
  return complete_collective(lane, warp, arrival);
}

// The first lane of a collective, or one whose arrival differs from the waiting lanes'. Also where a failure of
// another block is noticed (once per collective rather than once per lane).
std::uint64_t BlockRunner::arrive_unusually(Lane& lane, Warp& warp, const Arrival& arrival) {
  check_not_aborting();
  const unsigned self = 1u << lane.lane;
  if ((arrival.mask & self) == 0 || (arrival.mask & warp.blocked) != 0 || !arrival.has_valid_width()) {
    check_collective_arrival(arrival);
  }
  if (warp.at_collective == 0) {
    warp.group_mask = arrival.mask;
    warp.group_form = arrival.form;
    warp.group_param = arrival.param;
    warp.uniform = true;
    warp.one_param = true;
  } else if (warp.group_mask != arrival.mask) {
    return arrive_among_different_masks(lane, warp, arrival);
  } else {
    const Lane& waiting = lane_of(lane.warp, std::countr_zero(warp.at_collective));
    if (!waiting.arrival->meets(arrival)) {
      report_mismatched_collective(arrival, waiting, "lanes meet at different warp operations");
    }
    warp.uniform = false;  // the shuffles differ in mode or width
  }
  if (arrival.param != warp.group_param) warp.one_param = false;
  if (((warp.at_collective | self) & arrival.mask) != arrival.mask) return wait_at_collective(lane, warp);
  return complete_collective(lane, warp, arrival);
}

// A named lane that waits with another mask either waits for other lanes (this lane waits too) or also names this
// lane: then the masks disagree and neither can complete.
std::uint64_t BlockRunner::arrive_among_different_masks(Lane& lane, Warp& warp, const Arrival& arrival) {
  const unsigned self = 1u << lane.lane;
  bool all_arrived = true;
  for (unsigned named = arrival.mask & ~self; named != 0; named &= named - 1) {
    const unsigned other_lane = static_cast<unsigned>(std::countr_zero(named));
    const Lane& other = lane_of(lane.warp, other_lane);
    if ((warp.at_collective >> other_lane & 1u) == 0) {
      all_arrived = false;
    } else if (other.arrival->mask == arrival.mask) {
      if (!other.arrival->meets(arrival)) {
        report_mismatched_collective(arrival, other, "lanes meet at different warp operations");
      }
    } else {
      all_arrived = false;
      if ((other.arrival->mask & self) != 0) report_mismatched_collective(arrival, other, "the masks disagree");
    }
  }
  warp.group_mask = 0;
  if (!all_arrived) return wait_at_collective(lane, warp);
  return complete_collective(lane, warp, arrival);
}

// Only __syncwarp orders memory among the lanes it names: a shuffle or vote exchanges values, not memory.
std::uint64_t BlockRunner::wait_at_collective(Lane& lane, Warp& warp) {
  warp.at_collective |= 1u << lane.lane;
  if (sanitizer::kRaceChecks && lane.arrival->kind() == CollectiveKind::Sync) lane.hooks.arrive();
  Lane& resumed = *wait(lane, warp).current_;
  if (sanitizer::kRaceChecks && resumed.arrival->kind() == CollectiveKind::Sync) resumed.hooks.depart();
  return resumed.state->results[resumed.lane];
}

// Computes every lane's result from the values of this collective before any lane runs on, and makes them all
// runnable.
std::uint64_t BlockRunner::complete_collective(Lane& caller, Warp& warp, const Arrival& arrival) {
  const unsigned mask = arrival.mask;
  switch (arrival.kind()) {
    case CollectiveKind::Shuffle:
      if (warp.group_mask == mask && warp.uniform) {
        shuffle_uniformly(warp, mask, arrival.mode(), arrival.width());
      } else {
        for (unsigned members = mask; members != 0; members &= members - 1) {
          const unsigned member = static_cast<unsigned>(std::countr_zero(members));
          const Arrival& own = *lane_of(caller.warp, member).arrival;
          const unsigned source = shuffle_source(member, own.mode(), own.param, own.width());
          // A lane outside the mask has no value to give; the reader keeps its own.
          warp.results[member] = warp.values[(mask >> source & 1u) != 0 ? source : member];
        }
      }
      break;
    case CollectiveKind::Vote: {
      std::uint64_t ballot = 0;
      if (mask == ~0u) {
        // A vote's value is 0 or 1 (Arrival::vote).
        for (unsigned member = 0; member < 32; ++member) ballot |= warp.values[member] << member;
        std::fill_n(warp.results, 32, ballot);
        break;
      }
      for (unsigned members = mask; members != 0; members &= members - 1) {
        const unsigned member = static_cast<unsigned>(std::countr_zero(members));
        ballot |= std::uint64_t{warp.values[member] != 0} << member;
      }
      for (unsigned members = mask; members != 0; members &= members - 1) {
        warp.results[std::countr_zero(members)] = ballot;
      }
      break;
    }
    case CollectiveKind::Sync:
      break;
  }
  if (sanitizer::kRaceChecks && arrival.kind() == CollectiveKind::Sync) {
    const unsigned others = mask & ~(1u << caller.lane);
    for (unsigned members = others; members != 0; members &= members - 1) {
      caller.hooks.gather(lane_of(caller.warp, std::countr_zero(members)).hooks);
    }
    for (unsigned members = others; members != 0; members &= members - 1) {
      caller.hooks.release_to(lane_of(caller.warp, std::countr_zero(members)).hooks);
    }
  }
  warp.at_collective &= ~mask;
  run_queue_.add(caller.warp, mask & ~(1u << caller.lane));
  if (warp.at_collective == 0) {
    warp.group_mask = 0;
  } else {
    describe_group(warp, caller.warp);
  }
  return warp.results[caller.lane];
}

// After a group completed while other lanes of the warp still wait: what those lanes have in common.
void BlockRunner::describe_group(Warp& warp, unsigned warp_index) {
  const Arrival& first = *lane_of(warp_index, std::countr_zero(warp.at_collective)).arrival;
  warp.group_mask = first.mask;
  warp.group_form = first.form;
  warp.group_param = first.param;
  warp.uniform = true;
  warp.one_param = true;
  for (unsigned waiting = warp.at_collective; waiting != 0; waiting &= waiting - 1) {
    const Arrival& other = *lane_of(warp_index, std::countr_zero(waiting)).arrival;
    if (other.mask != first.mask) warp.group_mask = 0;
    if (other.form != first.form) warp.uniform = false;
    if (other.param != first.param) warp.one_param = false;
  }
}

// The lanes that have not returned, once every lane of the warp has run up to its next wait or its return: the
// lanes that return early (`if (i >= n) return;`) are then out of the mask, as on a converged warp.
unsigned BlockRunner::active_mask() {
  Lane& lane = *current_;
  check_not_aborting();
  Warp& warp = *lane.state;
  warp.asking |= 1u << lane.lane;
  if (warp.runnable() != 0) {
    wait_for(lane, warp, kUntaken);
  } else {
    resolve_active_mask(warp, lane.warp);
  }
  return static_cast<unsigned>(warp.results[lane.lane]);
}

void BlockRunner::resolve_active_mask(Warp& warp, unsigned warp_index) {
  if (warp.runnable() != 0) return;
  const unsigned mask = warp.present & ~warp.returned;
  for (unsigned asking = warp.asking; asking != 0; asking &= asking - 1) {
    warp.results[std::countr_zero(asking)] = mask;
  }
  // The running lane, if it asked, goes on without waiting.
  const unsigned running = current_ != nullptr && current_->warp == warp_index ? 1u << current_->lane : 0u;
  run_queue_.add(warp_index, warp.asking & ~running);
  warp.asking = 0;
}

}  // namespace cpu_device::detail
