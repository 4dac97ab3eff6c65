#include "stream_queue.h"

#include <algorithm>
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
  unsigned completion_waiters = 0;  // threads blocked in Completion::wait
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

thread_local const StreamQueue* served_queue = nullptr;  // the queue whose work this thread runs
thread_local bool serving_as_worker = false;             // … as its worker, not as a caller in its place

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
  if (queue == served_queue && !(here && serving_as_worker)) return;
  {
    sanitizer::HiddenSync hidden;
    std::unique_lock lock(scheduling().mutex);
    ++scheduling().completion_waiters;
    scheduling().changed.wait(lock, [this] { return done; });
    --scheduling().completion_waiters;
  }
  acquire(&sync);
}

bool Completion::finished() const {
  sanitizer::HiddenSync hidden;
  std::lock_guard lock(scheduling().mutex);
  return done;
}

StreamQueue::StreamQueue(int device) : device_(device), last_(std::make_shared<Completion>()) { last_->done = true; }

std::shared_ptr<Completion> StreamQueue::run_here_if_idle(std::function<void()>& work,
                                                          std::vector<std::shared_ptr<Completion>> const& waits) {
  auto completion = std::make_shared<Completion>();
  completion->queue = this;
  completion->here = true;  // work of this queue that follows waits for it
  {
    sanitizer::HiddenSync hidden;
    std::lock_guard lock(scheduling().mutex);
    bool const idle = pending_.empty() && last_->done &&
                      std::all_of(waits.begin(), waits.end(), [](auto const& wait) { return wait->done; });
    if (!idle) return nullptr;
    last_ = completion;
  }
  // Runtime calls inside the work see this queue as theirs, as they would on its worker. The piece completes on
  // every way out, so that what follows it never waits for work that threw.
  struct Completing {
    Completion& completion;
    StreamQueue const* served_before;
    bool as_worker_before;
    ~Completing() {
      served_queue = served_before;
      serving_as_worker = as_worker_before;
      bool waiters = false;
      {
        sanitizer::HiddenSync hidden;
        std::lock_guard lock(scheduling().mutex);
        completion.time = std::chrono::steady_clock::now();
        completion.done = true;
        waiters = scheduling().completion_waiters > 0;
      }
      if (waiters) scheduling().changed.notify_all();  // idle workers have nothing to take from it
    }
  } const completing{*completion, std::exchange(served_queue, this), std::exchange(serving_as_worker, false)};
  work();
  work = nullptr;
  return completion;
}

std::shared_ptr<Completion> StreamQueue::enqueue(std::function<void()> work,
                                                 std::vector<std::shared_ptr<Completion>> waits, Handoff handoff) {
#if !defined(CPU_DEVICE_RACE_CHECKS)
  if (handoff == Handoff::HereWhenIdle) {
    if (std::shared_ptr<Completion> done = run_here_if_idle(work, waits)) return done;
  }
#else
  (void)handoff;
#endif
  Work piece{std::move(work), std::move(waits), std::make_shared<Completion>(), std::make_unique<char>(0)};
  piece.completion->queue = this;
  release(piece.enqueued.get());
  std::shared_ptr<Completion> completion = piece.completion;
  {
    sanitizer::HiddenSync hidden;
    std::lock_guard lock(scheduling().mutex);
    // Work a calling thread is still running in the queue's place comes first.
    if (!last_->done && last_->here) piece.waits.push_back(last_);
    pending_.push_back(std::move(piece));
    last_ = completion;
  }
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
  serving_as_worker = true;
  for (;;) {
    Work piece;
    {
      sanitizer::HiddenSync hidden;
      std::unique_lock lock(scheduling().mutex);
      scheduling().changed.wait(lock, [&] { return !queue->pending_.empty() || queue->retired_; });
      if (queue->pending_.empty()) return;
      piece = std::move(queue->pending_.front());
      queue->pending_.pop_front();
    }
    for (const auto& wait : piece.waits) wait->wait();
    acquire(piece.enqueued.get());
    piece.run();
    piece.run = nullptr;  // what it captured ends as part of the work
    release(&piece.completion->sync);
    {
      sanitizer::HiddenSync hidden;
      std::lock_guard lock(scheduling().mutex);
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
