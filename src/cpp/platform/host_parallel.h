// Host loops over all cores on the host workers (host_workers.h), sized as OpenMP sizes its teams. Each worker
// computes in the device's float mode: flush-to-zero and denormals-are-zero, as the CPU device's kernels do, so
// that both paths round alike.
//
// The thread-sanitizer build runs the same loop on threads of its own, created and joined per loop (which the
// race checks see plainly), so that what they check is the loop bodies under real concurrency.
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
#else
#include "platform/host_workers.h"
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

inline thread_local int current_worker = 0;
// Which of the loop's workers the caller is: 0 … worker_count − 1.
inline int worker_index() { return current_worker; }

// Calls body(i) for every i in [0, count), each on one of `threads` OS threads (0: one per core), handing out
// indices one at a time as threads become free; returns when all calls have returned. `body` must not throw.
template <typename Body>
void parallel_for_each_index(std::size_t count, int threads, Body const& body) {
  if (count == 0) return;
  int const team = worker_count(threads);
  int const outer = current_worker;  // a loop inside a loop body leaves the body's number as it was
#if defined(__SANITIZE_THREAD__)
  std::atomic<std::size_t> next{0};
  auto const work = [&](int worker) {
    current_worker = worker;
    DeviceFloatMode const float_mode;
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
  };
  std::vector<std::thread> helpers;
  for (int worker = 1; worker < team && static_cast<std::size_t>(worker) < count; ++worker) {
    helpers.emplace_back(work, worker);
  }
  work(0);
  for (std::thread& helper : helpers) helper.join();
#else
  HostWorkers::instance().run(count, team, [&](std::size_t i, int worker) {
    current_worker = worker;
    DeviceFloatMode const float_mode;
    body(i);
  });
#endif
  current_worker = outer;
}

}  // namespace vortan::platform
