// The kernels' warp reductions over the 32 values of a warp's lanes, done by one host thread in the kernels' order
// of operations (kernels/warp_reduce.h), so that a host build rounds each sum as the warp does.
#pragma once

namespace vortan::host {

inline constexpr unsigned kLanes = 32;

// The result lane 0 holds after a butterfly (lane XOR distance, distances 16 … 1): value = op(own, partner's).
template <typename V, typename Op>
V butterfly_reduce(V const (&lanes)[kLanes], Op const& op) {
  V values[kLanes];
  for (unsigned lane = 0; lane < kLanes; ++lane) values[lane] = lanes[lane];
  for (unsigned distance = 16; distance >= 1; distance /= 2) {
    V next[kLanes];
    for (unsigned lane = 0; lane < kLanes; ++lane) next[lane] = op(values[lane], values[lane ^ distance]);
    for (unsigned lane = 0; lane < kLanes; ++lane) values[lane] = next[lane];
  }
  return values[0];
}

// The result lane 0 holds after shuffles down by `distances` in turn: value = op(own, the lane `distance` above),
// a lane past the end combining with its own value, as a shuffle down beyond the warp returns it.
template <typename V, typename Op, unsigned Steps>
V shuffle_down_reduce(V const (&lanes)[kLanes], unsigned const (&distances)[Steps], Op const& op) {
  V values[kLanes];
  for (unsigned lane = 0; lane < kLanes; ++lane) values[lane] = lanes[lane];
  for (unsigned distance : distances) {
    V next[kLanes];
    for (unsigned lane = 0; lane < kLanes; ++lane) {
      next[lane] = op(values[lane], values[lane + distance < kLanes ? lane + distance : lane]);
    }
    for (unsigned lane = 0; lane < kLanes; ++lane) values[lane] = next[lane];
  }
  return values[0];
}

inline constexpr unsigned kDownFromSixteen[] = {16, 8, 4, 2, 1};
inline constexpr unsigned kDownFromOne[] = {1, 2, 4, 8, 16};

}  // namespace vortan::host
