// Host loops over all cores through OpenMP (GCC's libgomp). Each worker computes in the device's float mode:
// flush-to-zero and denormals-are-zero, as the CPU device's kernels do, so that both paths round alike.
//
// libgomp is not instrumented for the race checks, which therefore see no ordering at its fork and join, and its
// workers read the loop's shared data before any announcement of ours could order it. The thread-sanitizer build
// therefore runs the same loop on threads of its own (created and joined per loop, which the race checks see), so
// that what they check is the loop bodies under real concurrency.
#pragma once

#include <omp.h>

#include <cstddef>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#include <cpu_device/concurrency.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <atomic>
#include <thread>
#include <vector>
#endif

namespace vortan::platform {

// Sets flush-to-zero and denormals-are-zero for the calling thread while it lives, then restores the old mode.
class DeviceFloatMode {
 public:
#if defined(__SSE__)
  DeviceFloatMode() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
  ~DeviceFloatMode() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#endif
  DeviceFloatMode(DeviceFloatMode const&) = delete;
  DeviceFloatMode& operator=(DeviceFloatMode const&) = delete;
};

// Threads a loop of `threads` (0: one per core) runs on. Under the sanitizers the default team does not grow with the
// machine, as the CPU device's launch workers do not (cpu_device/concurrency.h).
inline int worker_count(int threads) {
  if (threads > 0) return threads;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return cpu_device::kSanitizerWorkers;
#else
  return omp_get_max_threads();
#endif
}

#if defined(__SANITIZE_THREAD__)
inline thread_local int current_worker = 0;
// Which of the loop's workers the caller is: 0 … worker_count − 1.
inline int worker_index() { return current_worker; }
#else
inline int worker_index() { return omp_get_thread_num(); }
#endif

// Calls body(i) for every i in [0, count), each on one of `threads` OS threads (0: one per core), handing out
// indices one at a time as threads become free; returns when all calls have returned. `body` must not throw.
template <typename Body>
void parallel_for_each_index(std::size_t count, int threads, Body const& body) {
  if (count == 0) return;
  int const team = worker_count(threads);
#if defined(__SANITIZE_THREAD__)
  std::atomic<std::size_t> next{0};
  auto const work = [&](int worker) {
    current_worker = worker;
    DeviceFloatMode const float_mode;
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
    current_worker = 0;
  };
  std::vector<std::thread> helpers;
  for (int worker = 1; worker < team && static_cast<std::size_t>(worker) < count; ++worker) {
    helpers.emplace_back(work, worker);
  }
  work(0);
  for (std::thread& helper : helpers) helper.join();
#else
#pragma omp parallel num_threads(team) if (team > 1 && count > 1)
  {
    DeviceFloatMode const float_mode;
#pragma omp for schedule(dynamic, 1)
    for (std::size_t i = 0; i < count; ++i) body(i);
  }
#endif
}

}  // namespace vortan::platform
