// Stream order: each stream is a queue of work on a worker thread of its own (stream_queue.h). Work on a stream
// comes after the stream's earlier work, after what the enqueuing host thread did before it, and after what it
// waits for: events it waits on, and the legacy default stream and the blocking streams of its device, which wait
// for each other. The race checks are told exactly that order and nothing more: an access on one stream to memory
// that another stream used without an event, a wait or a synchronisation between them is reported as a race.
//
// A stream's kernels run on the launch workers: their blocks acquire the stream's synchronisation object as they
// start and release it as they end, and the stream's worker hands it over around the launch. The CPU device's own
// locks, which every stream's work takes, are hidden from the race checks (HiddenSync).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "stream_queue.h"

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
      : device(device),
        legacy(legacy),
        blocking(blocking),
        id(next_stream_order_id.fetch_add(1)),
        queue(make_stream_queue(device)) {}
  StreamOrder(const StreamOrder&) = delete;
  StreamOrder& operator=(const StreamOrder&) = delete;

  int device;
  bool legacy;       // the legacy default stream of `device`
  bool blocking;     // waits for, and is waited for by, the legacy default stream
  std::uint64_t id;  // never reused: names the fibers that ran the stream's blocks
  std::shared_ptr<StreamQueue> queue;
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
