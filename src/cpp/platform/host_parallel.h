// Host loops over all cores through OpenMP (GCC's libgomp). Each worker computes in the device's float mode:
// flush-to-zero and denormals-are-zero, as the CPU device's kernels do, so that both paths round alike.
//
// libgomp is not instrumented for the race checks, which therefore see no ordering at its fork and join: in the
// thread-sanitizer build the loop announces both edges itself (the caller releases before the workers start and
// each worker acquires; each worker releases when it is done and the caller acquires after the join).
#pragma once

#include <omp.h>

#include <cstddef>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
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

// Threads a loop of `threads` (0: one per core) runs on, and which of them the calling worker is.
inline int worker_count(int threads) { return threads > 0 ? threads : omp_get_max_threads(); }
inline int worker_index() { return omp_get_thread_num(); }

// Calls body(i) for every i in [0, count), each on one of `threads` OS threads (0: one per core), handing out
// indices one at a time as threads become free; returns when all calls have returned. `body` must not throw.
template <typename Body>
void parallel_for_each_index(std::size_t count, int threads, Body const& body) {
  if (count == 0) return;
#if defined(__SANITIZE_THREAD__)
  char fork_edge = 0;
  char join_edge = 0;
  __tsan_release(&fork_edge);
#endif
  int const team = worker_count(threads);
#pragma omp parallel num_threads(team) if (team > 1 && count > 1)
  {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&fork_edge);
#endif
    {
      DeviceFloatMode const float_mode;
#pragma omp for schedule(dynamic, 1)
      for (std::size_t i = 0; i < count; ++i) body(i);
    }
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&join_edge);
#endif
  }
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(&join_edge);
#endif
}

}  // namespace vortan::platform
