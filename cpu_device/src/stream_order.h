// Stream order as the race checks see it. Streams complete their work when it is enqueued, so what orders two
// streams in time here is only the host thread that enqueues both; the race checks are told what a GPU would give
// instead. Work on a stream comes after the stream's earlier work, after what the enqueuing host thread did before
// it, and after what the stream waits for: events it waits on, and the legacy default stream and the blocking
// streams of its device, which wait for each other. Nothing else orders it: an access on one stream to memory that
// another stream used without an event, a wait or a synchronisation between them is reported as a race.
//
// Each stream has a synchronisation object that its work acquires as it starts and releases as it ends, and a fiber
// of its own in which the host thread runs the stream's copies, fills and frees (and Thrust's host algorithms):
// the host thread itself is ordered after a stream's work only when it waits for it. The CPU device's own locks,
// which every stream's work takes, are hidden from the race checks (HiddenSync). Every part is empty in other
// builds.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(CPU_DEVICE_RACE_CHECKS)
#include <sanitizer/tsan_interface.h>
extern "C" void AnnotateIgnoreSyncBegin(const char* file, int line);
extern "C" void AnnotateIgnoreSyncEnd(const char* file, int line);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace cpu_device::detail::sanitizer {

inline std::atomic<std::uint64_t> next_stream_order_id{1};

struct StreamOrder {
  StreamOrder(int device, bool legacy, bool blocking)
      : device(device), legacy(legacy), blocking(blocking), id(next_stream_order_id.fetch_add(1)) {}

  int device;
  bool legacy;       // the legacy default stream of `device`
  bool blocking;     // waits for, and is waited for by, the legacy default stream
  std::uint64_t id;  // never reused: names the fibers that ran the stream's blocks
#if defined(CPU_DEVICE_RACE_CHECKS)
  char sync = 0;          // its address keys the synchronisation object
  void* fiber = nullptr;  // made on first use
  StreamOrder(const StreamOrder&) = delete;
  StreamOrder& operator=(const StreamOrder&) = delete;
  ~StreamOrder() {
    if (fiber != nullptr) __tsan_destroy_fiber(fiber);
  }
#endif
};

// Within its scope, the calling context's locks order nothing to the race checks, and what they guard (the CPU
// device's own records, whose allocations and copies the race checks would otherwise see) is not checked.
class HiddenSync {
 public:
  HiddenSync() {
#if defined(CPU_DEVICE_RACE_CHECKS)
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    __tsan_ignore_thread_begin();
#endif
  }
  ~HiddenSync() {
#if defined(CPU_DEVICE_RACE_CHECKS)
    __tsan_ignore_thread_end();
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
#endif
  }
  HiddenSync(const HiddenSync&) = delete;
  HiddenSync& operator=(const HiddenSync&) = delete;
};

}  // namespace cpu_device::detail::sanitizer
