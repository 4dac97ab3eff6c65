// The threads of the host loops: started once and kept for the life of the process, asleep between loops. A loop
// offers seats to as many helpers as it has indices for, and its calling thread takes indices too; it returns once
// every index is done and every helper that took a seat has left, so a helper that comes too late to find work
// never holds it up (as the members of an OpenMP team hold up its closing barrier, which on a busy machine costs
// milliseconds). Taking a seat and leaving are single atomic steps: a short loop does not queue its helpers on a
// lock, and a caller whose helpers are awake makes no system call.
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
    auto const call = [](void const* erased, std::size_t index, int worker) {
      (*static_cast<Body const*>(erased))(index, worker);
    };
    auto const seats =
        static_cast<std::uint32_t>(std::min<std::size_t>(static_cast<std::size_t>(std::max(team, 1)), count)) - 1;
    if (seats == 0 || held_.exchange(true, std::memory_order_acquire)) {
      for (std::size_t i = 0; i < count; ++i) body(i, 0);
      return;
    }
    for (; helpers_ < seats; ++helpers_) std::thread([this] { serve(); }).detach();
    count_ = count;
    body_ = &body;
    call_ = call;
    seats_ = seats;
    next_.store(0, std::memory_order_relaxed);
    left_.store(0, std::memory_order_relaxed);
    std::uint64_t const generation = (ticket_.load(std::memory_order_relaxed) >> 32) + 1;
    // Sequentially consistent with the sleepers' count: either a helper on its way to sleep sees this ticket, or
    // the caller sees that helper and wakes it.
    ticket_.store(generation << 32 | seats, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard const lock(sleep_mutex_); }  // a helper between its count and its wait is waiting now
      wake_.notify_all();
    }
    take(0);
    // No seat is taken from here on; the helpers that took one are known, and each leaves after its last index.
    auto const open = static_cast<std::uint32_t>(ticket_.exchange(generation << 32, std::memory_order_acq_rel));
    std::uint32_t const joined = seats - open;
    for (unsigned looks = 0; left_.load(std::memory_order_acquire) != joined; ++looks) {
      if (looks < kPausesBeforeYield) {
        pause();
      } else {
        std::this_thread::yield();
      }
    }
    held_.store(false, std::memory_order_release);
  }

  static HostWorkers& instance() {
    static auto* workers = new HostWorkers;  // never destroyed: the detached helpers wait on it to the end
    return *workers;
  }

 private:
  static constexpr std::chrono::microseconds kSpin{200};
  static constexpr int kPausesPerLook = 16;
  static constexpr unsigned kPausesBeforeYield = 1u << 14;

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  void take(int worker) {
    for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count_;
         i = next_.fetch_add(1, std::memory_order_relaxed)) {
      call_(body_, i, worker);
    }
  }

  // Takes a seat of the loop `ticket` offers: the helper's worker number, or 0 when the seats are gone.
  int take_seat(std::uint64_t ticket) {
    while ((ticket & kSeatMask) != 0) {
      if (ticket_.compare_exchange_weak(ticket, ticket - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return static_cast<int>(seats_ - (ticket & kSeatMask)) + 1;
      }
      if ((ticket >> 32) != (ticket_.load(std::memory_order_relaxed) >> 32)) return 0;  // a later loop's ticket
    }
    return 0;
  }

  void serve() {
    std::uint64_t seen = 0;  // the generation of the latest loop this helper looked at
    // A short spin after a loop this helper worked in: a caller that calls again at once finds its helpers
    // awake, where waking a sleeping thread on a busy machine takes longer than a small loop runs. A helper that
    // finds the seats gone spins on until then; one woken from its sleep for a loop whose seats were gone sleeps
    // again at once.
    auto spin_until = std::chrono::steady_clock::time_point::min();
    for (;;) {
      std::uint64_t ticket = ticket_.load(std::memory_order_relaxed);
      // The clock is read once per kPausesPerLook pauses: read at every pause, it took more of the spin's samples
      // than the pauses did.
      for (bool spinning = true; spinning && (ticket >> 32) == seen;) {
        for (int k = 0; k < kPausesPerLook && (ticket >> 32) == seen; ++k) {
          pause();
          ticket = ticket_.load(std::memory_order_relaxed);
        }
        spinning = std::chrono::steady_clock::now() < spin_until;
      }
      if ((ticket >> 32) == seen) {
        std::unique_lock lock(sleep_mutex_);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        wake_.wait(lock, [&] {
          ticket = ticket_.load(std::memory_order_seq_cst);
          return (ticket >> 32) != seen;
        });
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        spin_until = std::chrono::steady_clock::time_point::min();
      }
      seen = ticket >> 32;
      int const worker = take_seat(ticket);
      if (worker == 0) continue;
      take(worker);
      left_.fetch_add(1, std::memory_order_release);  // the loop may end from here on: nothing of it is read after
      spin_until = std::chrono::steady_clock::now() + kSpin;
    }
  }

  static constexpr std::uint64_t kSeatMask = 0xFFFFFFFFu;

  std::atomic<bool> held_{false};  // a loop holds the workers
  // The loop that holds the workers, written by its caller before its ticket goes out and read by its helpers.
  std::size_t count_ = 0;
  void const* body_ = nullptr;
  void (*call_)(void const* body, std::size_t index, int worker) = nullptr;
  std::uint32_t seats_ = 0;
  std::atomic<std::size_t> next_{0};    // the next index to hand out
  std::atomic<std::uint32_t> left_{0};  // helpers that took a seat and have left
  // The latest loop's generation (high half) and its seats still open (low half).
  std::atomic<std::uint64_t> ticket_{0};
  std::uint32_t helpers_ = 0;  // threads started so far; changed by the workers' holder alone
  std::atomic<int> sleepers_{0};
  std::mutex sleep_mutex_;
  std::condition_variable wake_;  // a new ticket is out
};

}  // namespace vortan::platform
