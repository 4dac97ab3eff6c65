// A ring of lanes that only switch: the reference a warp collective's cost per lane is measured against.
#include <cpu_device/test_controls.h>

#include <vector>

#include "fiber_stack_pool.h"
#include "lane_context.h"

namespace cpu_device {
namespace {

struct Ring {
  std::vector<detail::LaneContext> lanes;
  detail::LaneContext origin;
  int rounds = 0;
};

struct RingLane {
  Ring* ring;
  std::size_t index;
};

void run_ring_lane(void* argument) {
  const auto [ring, index] = *static_cast<RingLane*>(argument);
  const bool last = index + 1 == ring->lanes.size();
  for (int round = 0; round < ring->rounds; ++round) {
    detail::LaneContext& next = !last                      ? ring->lanes[index + 1]
                                : round + 1 < ring->rounds ? ring->lanes[0]
                                                           : ring->origin;
    detail::switch_lane_context(ring->lanes[index], next);
  }
  // Only the origin resumes after the last round; the other lanes stay suspended here.
  for (;;) detail::switch_lane_context(ring->lanes[index], ring->origin);
}

}  // namespace

void switch_round_lane_ring(int lanes, int rounds) {
  if (lanes <= 0 || rounds <= 0) return;
  detail::FiberStackPool& pool = detail::FiberStackPool::of_this_thread();
  Ring ring;
  ring.rounds = rounds;
  ring.lanes.resize(static_cast<std::size_t>(lanes));
  std::vector<RingLane> arguments(ring.lanes.size());
  std::vector<detail::FiberStack> stacks(ring.lanes.size());
  for (std::size_t index = 0; index < ring.lanes.size(); ++index) {
    arguments[index] = RingLane{&ring, index};
    stacks[index] = pool.take();
    ring.lanes[index] = detail::make_lane_context(stacks[index], &run_ring_lane, &arguments[index]);
  }
  detail::switch_lane_context(ring.origin, ring.lanes[0]);
  // Nothing on the suspended lanes' stacks needs destroying.
  ring.lanes.clear();
  for (auto& stack : stacks) pool.give_back(stack);
}

}  // namespace cpu_device
