// A stream's queue: one worker thread runs the stream's work in the order it was enqueued, each piece after the
// work of other streams it waits for (events, the legacy stream's implicit waits). The host thread returns as soon
// as it has enqueued, as it does from a GPU's stream.
//
// The queues' own lock is hidden from the race checks, which would otherwise order everything the lock passes
// through; they are told the order a GPU gives instead: each piece starts after what the enqueuing host thread did
// before it and after the pieces it waits for, and whoever waits for a piece afterwards is ordered after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace cpu_device::detail {

// The completion of one piece of stream work.
struct Completion {
  const void* queue = nullptr;  // the queue that runs the work
  bool here = false;            // run by the thread that enqueued it, in the place of the queue's worker
  bool done = false;
  std::chrono::steady_clock::time_point time;  // when it completed
  char sync = 0;                               // its address keys the race checks' synchronisation object

  // Whether the work has completed; if so, the caller is ordered after it.
  bool passed() const;
  // Blocks until the work has completed; the caller is then ordered after it. Work waiting for its own queue
  // (a runtime call in a stream's work) does not wait: what came before it on the queue has completed; only a
  // queue's worker waits for what a calling thread runs in its place.
  void wait() const;
  // Whether the work has completed, for bookkeeping: orders nothing.
  bool finished() const;
};

// How a piece of work reaches its queue: always through the queue's worker (kernels, and work that must run
// while the host goes on), or run at once by the calling thread when the queue is idle and what the piece waits
// for has passed (short work: copies, fills, releases, the marks of events and waits), which saves the hand-off to
// the worker and back. The race checks always see the worker: they are told the order of stream work through it.
enum class Handoff { Worker, HereWhenIdle };

class StreamQueue {
 public:
  explicit StreamQueue(int device);
  StreamQueue(const StreamQueue&) = delete;
  StreamQueue& operator=(const StreamQueue&) = delete;

  // Enqueues `work` to run after the stream's earlier work and after `waits`; returns its completion.
  std::shared_ptr<Completion> enqueue(std::function<void()> work, std::vector<std::shared_ptr<Completion>> waits,
                                      Handoff handoff = Handoff::Worker);
  // The completion of the latest work (a completed one when nothing was enqueued).
  std::shared_ptr<Completion> last() const;
  // No more work comes: the worker ends once the queue is empty.
  void retire();

  // Its address keys the race checks' synchronisation object that the stream's kernels take over from the worker
  // and give back: it lives as long as the stream's work, after the stream's handle is gone.
  char kernel_order = 0;

 private:
  struct Work {
    std::function<void()> run;
    std::vector<std::shared_ptr<Completion>> waits;
    std::shared_ptr<Completion> completion;
    std::unique_ptr<char> enqueued;  // what the enqueuing host thread did before, to the race checks
  };
  static void serve(std::shared_ptr<StreamQueue> queue);
  // Runs `work` on the calling thread if the queue is idle and every wait has passed; nullptr when it is not.
  std::shared_ptr<Completion> run_here_if_idle(std::function<void()>& work,
                                               std::vector<std::shared_ptr<Completion>> const& waits);

  int device_;
  std::deque<Work> pending_;
  std::shared_ptr<Completion> last_;
  bool retired_ = false;

  friend std::shared_ptr<StreamQueue> make_stream_queue(int device);
};

// A queue whose worker runs with `device` current.
std::shared_ptr<StreamQueue> make_stream_queue(int device);

}  // namespace cpu_device::detail
