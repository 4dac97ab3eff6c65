// Misuse of barriers and collectives, and the texts that report it. The hot paths only test a few masks; when one
// shows something unusual they call the checks here, which find the culprit and fail the launch.
#include <bit>
#include <cstdio>
#include <cstring>

#include "block_runner.h"

namespace cpu_device::detail {
namespace {

std::string describe_site(const std::source_location& site) {
  const char* file = site.file_name();
  if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  return std::string(file) + ":" + std::to_string(site.line());
}

std::string hex(unsigned mask) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", mask);
  return text;
}

std::string describe_collective(const Arrival& arrival) {
  return std::string(arrival.op) + " with mask " + hex(arrival.mask) + " (" + describe_site(arrival.site) + ")";
}

std::string describe_barrier(const char* op, const std::source_location& site) {
  return std::string(op) + " (" + describe_site(site) + ")";
}

}  // namespace

std::string BlockRunner::describe(const Lane& lane) const {
  char text[56];
  std::snprintf(text, sizeof(text), "thread (%u,%u,%u)", lane.index.x, lane.index.y, lane.index.z);
  return text;
}

// The barrier's name and place come from fields of the whole block, a collective's from the lane's
// own `arrival`, which must therefore be set while the lane is AtCollective.
std::string BlockRunner::describe_wait(const Lane& lane) const {
  switch (state_of(lane)) {
    case LaneState::AtBarrier:
      return describe(lane) + " waits at " + describe_barrier(barrier_op_, barrier_site_);
    case LaneState::AtCollective:
      return describe(lane) + " waits at " + describe_collective(*lane.arrival);
    case LaneState::AtActiveMask:
      return describe(lane) + " waits at __activemask";
    case LaneState::Returned:
      return describe(lane) + " has returned";
    case LaneState::Runnable:
      break;
  }
  return describe(lane) + " is running";
}

// Only the first failure reaches the launch, since `aborting_` silences later ones. It returns
// normally, so the caller has to stop by itself.
void BlockRunner::fail(const std::string& what) {
  if (!aborting_) launch_->fail(launch_->prefix(block_index_) + what);
  aborting_ = true;
}

// Blames `current_`, so it serves only checks made on behalf of the running lane. It throws, and
// nothing after a call to it runs; the checks below rely on that to report just the first fault
// they find.
void BlockRunner::misuse(const std::string& what) {
  fail(describe(*current_) + " " + what);
  throw LaunchAbort{};
}

// Finds the lowest lane of the same warp that waits at a collective whose mask includes `lane`, or
// null. Each step clears the lowest set bit: with `at_collective` 0x12 it looks at lane 1, then
// lane 4.
const BlockRunner::Lane* BlockRunner::waiting_lane_naming(const Lane& lane) const {
  const unsigned self = 1u << lane.lane;
  for (unsigned waiting = warps_[lane.warp].at_collective; waiting != 0; waiting &= waiting - 1) {
    const Lane& other = lane_of(lane.warp, std::countr_zero(waiting));
    if ((other.arrival->mask & self) != 0) return &other;
  }
  return nullptr;
}

void BlockRunner::check_collective_arrival(const Arrival& arrival) {
  const Lane& lane = *current_;
  const Warp& warp = warps_[lane.warp];
  const std::string op = describe_collective(arrival);
  if ((arrival.mask & 1u << lane.lane) == 0) {
    misuse("calls " + op + ", which omits its own lane " + std::to_string(lane.lane));
  }
  // With `present` 0xff and a mask of 0x1ff, `absent` is 0x100 and the text names lane 8.
  if (const unsigned absent = arrival.mask & ~warp.present) {
    misuse("calls " + op + ", which names lane " + std::to_string(std::countr_zero(absent)) +
           " that does not exist in a block of " + std::to_string(thread_count_) + " threads");
  }
  if (const unsigned returned = arrival.mask & warp.returned) {
    misuse("calls " + op + ", which names lane " + std::to_string(std::countr_zero(returned)) + " that has returned");
  }
  if (!arrival.has_valid_width()) {
    misuse("calls " + op + " with width " + std::to_string(arrival.width()) + ", not a power of two up to 32");
  }
  // The two would wait for each other: the named lane stays at the barrier until this one arrives,
  // and this one stays in the collective until the named lane joins.
  if (const unsigned at_barrier = arrival.mask & warp.at_barrier) {
    misuse("calls " + op + " while " + describe_wait(lane_of(lane.warp, std::countr_zero(at_barrier))) +
           ", which it names");
  }
}

void BlockRunner::report_mismatched_collective(const Arrival& arrival, const Lane& waiting, const char* fault) {
  misuse("calls " + describe_collective(arrival) + " while " + describe_wait(waiting) + ": " + fault);
}

void BlockRunner::check_barrier_arrival(const char* op, const std::source_location& site, bool grid) {
  if (grid && !launch_->cooperative()) misuse("calls grid_sync in a launch that is not cooperative");
  // The count spares the scan over the block's lanes while none has returned.
  if (returned_ > 0) {
    for (const Lane& other : block_lanes()) {
      if (state_of(other) == LaneState::Returned) {
        misuse("waits at " + describe_barrier(op, site) + ", but " + describe(other) +
               " returned earlier; the barrier can never complete");
      }
    }
  }
  // The same standoff as in check_collective_arrival, met in the other order: here the collective
  // was reached first and the barrier second.
  if (const Lane* waiting = waiting_lane_naming(*current_)) {
    misuse("waits at " + describe_barrier(op, site) + " while " + describe_wait(*waiting) + ", which names it");
  }
}

// `barrier_first_` must be set, so this is for a lane that arrives while another already waits at
// a barrier.
void BlockRunner::report_different_barriers(const char* op, const std::source_location& site) {
  misuse("waits at " + describe_barrier(op, site) + " while " + describe_wait(*barrier_first_) +
         ": threads wait at different barriers");
}

// Reports through fail, not misuse, so it takes the lane as an argument and returns to its caller
// instead of throwing.
void BlockRunner::check_return(const Lane& lane) {
  if (barrier_waiting_ > 0) {
    fail(describe(lane) + " returned while " + describe_wait(*barrier_first_) + " with " +
         std::to_string(barrier_waiting_) + " threads; the barrier can never complete");
  } else if (const Lane* waiting = waiting_lane_naming(lane)) {
    fail(describe(lane) + " returned while " + describe_wait(*waiting) + ", which names it");
  }
}

// Looks for a lane at a collective that names a lane which is elsewhere or waits with another
// mask. If lane 0 waits with mask 0x3 and lane 1 with 0x6, the report pairs lane 0 with lane 1.
void BlockRunner::report_deadlock() {
  for (const Lane& lane : block_lanes()) {
    if (state_of(lane) != LaneState::AtCollective) continue;
    const unsigned warp_present = warps_[lane.warp].present;
    // Masking with the present lanes keeps lane_of from being asked for a lane the block lacks.
    // The lane's own bit may stay, as it always matches itself.
    for (unsigned named = lane.arrival->mask & warp_present; named != 0; named &= named - 1) {
      const Lane& awaited = lane_of(lane.warp, std::countr_zero(named));
      if (state_of(awaited) != LaneState::AtCollective || awaited.arrival->mask != lane.arrival->mask) {
        fail("no thread can proceed: " + describe_wait(lane) + ", but " + describe_wait(awaited));
        return;
      }
    }
  }
  // Reached when no collective explains the stall, so only the barrier count is left to report.
  fail("no thread can proceed (" + std::to_string(barrier_waiting_) + " threads wait at a block barrier)");
}

}  // namespace cpu_device::detail
