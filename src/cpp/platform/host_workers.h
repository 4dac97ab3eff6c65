// The threads of the host loops: started once and kept for the life of the process, asleep between loops. A loop
// wakes as many helpers as it has seats for, and its calling thread takes indices too; it returns once every
// index is done and every helper that joined has left, so a helper woken too late to find work never holds it up
// (as the members of an OpenMP team hold up its closing barrier, which on a busy machine costs milliseconds).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vortan::platform {

class HostWorkers {
 public:
  // Calls body(i, worker) for every i in [0, count) on up to `team` threads: the caller is worker 0, each helper
  // has a number of its own below `team`. A loop started while another holds the workers (another host thread's,
  // or one inside a loop body) runs on its calling thread alone. `body` must not throw.
  template <typename Body>
  void run(std::size_t count, int team, Body const& body) {
    Loop loop{count, &body, [](void const* erased, std::size_t index, int worker) {
                (*static_cast<Body const*>(erased))(index, worker);
              }};
    int const seats = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(team, 1)), count)) - 1;
    bool shared = false;
    if (seats > 0) {
      std::lock_guard const lock(mutex_);
      if (current_ == nullptr) {
        current_ = &loop;
        loop.seats = seats;
        for (; helpers_ < seats; ++helpers_) std::thread([this] { serve(); }).detach();
        ++generation_;
        shared = true;
      }
    }
    if (shared) {
      for (int k = 0; k < seats; ++k) wake_.notify_one();
    }
    loop.take(0);
    if (!shared) return;
    std::unique_lock lock(mutex_);
    current_ = nullptr;  // no helper joins from here on
    left_.wait(lock, [&] { return loop.inside == 0; });
  }

  static HostWorkers& instance() {
    static auto* workers = new HostWorkers;  // never destroyed: the detached helpers wait on it to the end
    return *workers;
  }

 private:
  static constexpr std::chrono::microseconds kSpin{200};
  static constexpr int kPausesPerLook = 16;

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  struct Loop {
    std::size_t count;
    void const* body;
    void (*call)(void const* body, std::size_t index, int worker);
    std::atomic<std::size_t> next{0};
    int seats = 0;   // helpers that may still join; guarded by the workers' mutex, as are the two below
    int joined = 0;  // helpers that joined so far
    int inside = 0;  // helpers that joined and have not left

    void take(int worker) {
      for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) call(body, i, worker);
    }
  };

  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      // A short spin before sleeping: a caller that calls again at once finds its helpers awake, where waking a
      // sleeping thread on a busy machine takes longer than a small loop runs. The clock is read once per
      // kPausesPerLook pauses: read at every pause, it took more of the spin's samples than the pauses did.
      auto const until = std::chrono::steady_clock::now() + kSpin;
      for (bool spinning = true; spinning && generation_.load(std::memory_order_relaxed) == seen;) {
        for (int k = 0; k < kPausesPerLook && generation_.load(std::memory_order_relaxed) == seen; ++k) pause();
        spinning = std::chrono::steady_clock::now() < until;
      }
      Loop* loop = nullptr;
      int worker = 0;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen && current_ != nullptr && current_->seats > 0; });
        seen = generation_;
        loop = current_;
        --loop->seats;
        ++loop->inside;
        worker = ++loop->joined;
      }
      loop->take(worker);
      bool last = false;
      {
        std::lock_guard const lock(mutex_);
        last = --loop->inside == 0;  // the loop may end once the lock is released: nothing of it is read after
      }
      if (last) left_.notify_all();  // callers of earlier loops may still wait beside this loop's
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;              // a loop has seats
  std::condition_variable left_;              // the last helper of a loop has left it
  Loop* current_ = nullptr;                   // the loop that holds the workers
  std::atomic<std::uint64_t> generation_{0};  // loops that held the workers so far; changed under the mutex
  int helpers_ = 0;                           // threads started so far
};

}  // namespace vortan::platform
