// Which of Thrust's host systems runs an algorithm on the CPU device: the OpenMP one over all cores where the range
// is long enough to pay for the fork and for libgomp's workers spinning after it (which takes a core from the next
// kernel), the sequential one otherwise.
//
// Only algorithms whose result does not depend on how the range is split may run on OpenMP: elementwise ones, the
// stable sort, counts and searches, and reductions by exact operators (minimum, maximum, integer sums). A float sum
// rounds differently for every split and stays sequential, so that it gives the same bits on any number of cores.
//
// The OpenMP threads start from the float mode of the stream worker that forks them, so they compute as the
// sequential system does there. Under the race checks every algorithm is sequential: libgomp is not instrumented, so
// its fork and join would order nothing to them and its workers' accesses would be reported.
#pragma once

#include <thrust/distance.h>
#include <thrust/system/cpp/execution_policy.h>
#if !defined(__SANITIZE_THREAD__)
#include <thrust/system/omp/execution_policy.h>
#endif

#include <cstdint>
#include <type_traits>

namespace vortan::platform {

// Elements from which splitting pays on two cores: on the ranges of the test meshes' builds the fork and the
// spinning cost more than the second core saves.
inline constexpr std::uint64_t kSplitRangeFrom = std::uint64_t{1} << 19;

// The length of the range an algorithm's arguments begin with: (first, count, ...) or (first, last, ...).
template <typename First, typename Second, typename... Rest>
std::uint64_t range_length(First const& first, Second const& second, Rest const&...) {
  if constexpr (std::is_integral_v<Second>) {
    return static_cast<std::uint64_t>(second);
  } else {
    return static_cast<std::uint64_t>(thrust::distance(first, second));
  }
}

// Calls run(system) with the host system for a range of `length` elements; `splittable`: whether the algorithm's
// result is the same for every split of its range.
template <bool splittable, typename Run>
decltype(auto) on_host_system(std::uint64_t length, Run const& run) {
#if !defined(__SANITIZE_THREAD__)
  if constexpr (splittable) {
    if (length >= kSplitRangeFrom) return run(thrust::omp::par);
  }
#endif
  (void)length;
  return run(thrust::cpp::par);
}

}  // namespace vortan::platform
