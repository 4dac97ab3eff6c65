/*
 * Runs each stream's work on a worker thread of its own, one piece at a time in enqueue order.
 * enqueue() appends a piece under the process-wide lock; serve() takes the front one, waits for
 * the completions it depends on, runs it, marks its completion done and signals. As that lock is
 * hidden from the race checks, order is announced by release and acquire on two addresses: the
 * piece's enqueued byte (host to worker) and the completion's sync byte (worker to waiter).
 */
#include "stream_queue.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime_state.h"
#include "stream_order.h"

namespace cpu_device::detail {
namespace {

// One lock and one signal for every queue and completion: few waiters, and nothing to destroy while a worker
// might still use it (they live as long as the process).
struct Scheduling {
  std::mutex mutex;
  std::condition_variable changed;
};
Scheduling& scheduling() {
  static auto* made = new Scheduling;
  return *made;
}

void acquire([[maybe_unused]] const void* sync) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_acquire(const_cast<void*>(sync));
#endif
}

void release([[maybe_unused]] const void* sync) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  __tsan_release(const_cast<void*>(sync));
#endif
}

thread_local const StreamQueue* served_queue = nullptr;  // the queue whose worker this thread is

}  // namespace

bool Completion::passed() const {
  bool passed = false;
  {
    sanitizer::HiddenSync hidden;
    std::lock_guard lock(scheduling().mutex);
    passed = done;
  }
  if (passed) acquire(&sync);
  return passed;
}

void Completion::wait() const {
  // Both are null for a queue's initial completion on a thread that serves no queue: returning is
  // right there too, since that completion starts done.
  if (queue == served_queue) return;
  {
    sanitizer::HiddenSync hidden;
    std::unique_lock lock(scheduling().mutex);
    scheduling().changed.wait(lock, [this] { return done; });
  }
  acquire(&sync);
}

bool Completion::finished() const {
  sanitizer::HiddenSync hidden;
  std::lock_guard lock(scheduling().mutex);
  return done;
}

StreamQueue::StreamQueue(int device) : device_(device), last_(std::make_shared<Completion>()) { last_->done = true; }

std::shared_ptr<Completion> StreamQueue::enqueue(std::function<void()> work,
                                                 std::vector<std::shared_ptr<Completion>> waits) {
  Work piece{std::move(work), std::move(waits), std::make_shared<Completion>(), std::make_unique<char>(0)};
  piece.completion->queue = this;
  // Before the push, after which the worker may already run the piece, and outside HiddenSync,
  // which would hide it.
  release(piece.enqueued.get());
  std::shared_ptr<Completion> completion = piece.completion;
  {
    sanitizer::HiddenSync hidden;
    std::lock_guard lock(scheduling().mutex);
    pending_.push_back(std::move(piece));
    last_ = completion;
  }
  // All, because workers and completion waiters share one condition variable: a single wake-up
  // could reach the wrong one.
  scheduling().changed.notify_all();
  return completion;
}

std::shared_ptr<Completion> StreamQueue::last() const {
  sanitizer::HiddenSync hidden;
  std::lock_guard lock(scheduling().mutex);
  return last_;
}

void StreamQueue::retire() {
  {
    sanitizer::HiddenSync hidden;
    std::lock_guard lock(scheduling().mutex);
    retired_ = true;
  }
  scheduling().changed.notify_all();
}

void StreamQueue::serve(std::shared_ptr<StreamQueue> queue) {
  (void)cudaSetDevice(queue->device_);
  served_queue = queue.get();
  for (;;) {
    Work piece;
    {
      sanitizer::HiddenSync hidden;
      std::unique_lock lock(scheduling().mutex);
      scheduling().changed.wait(lock, [&] { return !queue->pending_.empty() || queue->retired_; });
      // Tests pending_, not retired_: a queue retired with two pieces left runs both, then ends.
      if (queue->pending_.empty()) return;
      piece = std::move(queue->pending_.front());
      queue->pending_.pop_front();
    }
    // Outside the lock, which wait() takes itself.
    for (const auto& wait : piece.waits) wait->wait();
    acquire(piece.enqueued.get());
    piece.run();
    piece.run = nullptr;  // what it captured ends as part of the work
    // Must precede done: a waiter acquires sync as soon as it sees the flag.
    release(&piece.completion->sync);
    {
      sanitizer::HiddenSync hidden;
      std::lock_guard lock(scheduling().mutex);
      // Set before done under the same lock, so whoever has seen done can read time without
      // locking.
      piece.completion->time = std::chrono::steady_clock::now();
      piece.completion->done = true;
      piece.waits.clear();
      piece.enqueued.reset();
    }
    scheduling().changed.notify_all();
  }
}

std::shared_ptr<StreamQueue> make_stream_queue(int device) {
  std::shared_ptr<StreamQueue> queue(new StreamQueue(device));
  // The thread's own shared_ptr keeps the queue alive until serve() returns, even after the stream
  // is destroyed.
  std::thread(&StreamQueue::serve, queue).detach();
  return queue;
}

}  // namespace cpu_device::detail
