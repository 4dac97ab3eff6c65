// Runs one block on the calling OS thread: every device thread is a fiber, scheduled cooperatively round robin.
// A fiber runs until it waits at a barrier, shuffle or vote, or returns. Block and warp collectives are matched
// here, and misuse (a wait that can never complete) fails the launch at once with a report.
#pragma once

#include <cpu_device/device.h>

#include <boost/context/fiber.hpp>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "grid_launch.h"
#include "sanitizer_hooks.h"

namespace cpu_device::detail {

class BlockRunner {
 public:
  BlockRunner();
  ~BlockRunner();
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

  // Runs block `linear` of `launch` to completion, or until the launch fails.
  void run(GridLaunch& launch, std::uint64_t linear);

  // The runner whose block is running device code on this OS thread, or nullptr.
  static BlockRunner* running();

  // Device-side operations of the running thread.
  int barrier(BarrierKind kind, int predicate, const char* op, const std::source_location& site, bool grid);
  enum class CollectiveKind : std::uint8_t { Shuffle, Vote, Sync };
  struct Arrival {
    CollectiveKind kind;
    const char* op;
    unsigned mask;
    std::uint64_t value;
    int size;
    ShuffleMode mode;
    int param;
    int width;
    std::source_location site;
  };
  std::uint64_t collective(const Arrival& arrival);
  unsigned active_mask();
  void failed_compare_and_swap();
  void* dynamic_shared_memory() const { return shared_memory_.get(); }
  // Reports misuse by the running thread and unwinds it.
  [[noreturn]] void misuse(const std::string& what);

 private:
  enum class LaneState : std::uint8_t { Runnable, AtBarrier, AtCollective, AtActiveMask, Returned };
  struct Lane {
    boost::context::fiber context;    // the lane while it is suspended
    boost::context::fiber scheduler;  // the scheduler while the lane runs
    uint3 index{};
    unsigned warp = 0;
    unsigned lane = 0;
    LaneState state = LaneState::Runnable;
    Arrival arrival{};
    std::uint64_t result = 0;
    unsigned failed_compare_and_swaps = 0;
    sanitizer::FiberHooks hooks;
  };
  struct Warp {
    unsigned present = 0;   // lanes that exist (the last warp of a block may be partial)
    unsigned returned = 0;  // lanes whose thread has returned
    unsigned asking = 0;    // lanes waiting in __activemask
  };

  boost::context::fiber lane_main(Lane& lane, boost::context::fiber&& scheduler);
  void switch_to(Lane& lane);
  void suspend(Lane& lane);
  void make_runnable(Lane& lane);
  void check_not_aborting();
  void lane_returned(Lane& lane);
  void fail(const std::string& what);
  void report_deadlock();
  void unwind_all();
  void resolve_active_mask(Warp& warp, unsigned warp_index);
  bool warp_has_runnable(unsigned warp_index) const;
  void complete_group(const Arrival& arrival, Lane& caller);
  Lane& lane_of(unsigned warp, unsigned lane) { return lanes_[warp * 32 + lane]; }
  const Lane& lane_of(unsigned warp, unsigned lane) const { return lanes_[warp * 32 + lane]; }
  std::string describe(const Lane& lane) const;
  std::string describe_wait(const Lane& lane) const;

  GridLaunch* launch_ = nullptr;
  uint3 block_index_{};
  unsigned thread_count_ = 0;
  unsigned live_ = 0;
  unsigned returned_ = 0;
  bool aborting_ = false;
  Lane* current_ = nullptr;
  std::vector<Lane> lanes_;
  std::vector<Warp> warps_;
  std::vector<unsigned> run_queue_;  // ring buffer of runnable lanes; each appears at most once
  std::size_t queue_head_ = 0;
  std::size_t queue_size_ = 0;

  // The block barrier in progress.
  unsigned barrier_waiting_ = 0;
  BarrierKind barrier_kind_ = BarrierKind::Sync;
  const char* barrier_op_ = nullptr;
  std::source_location barrier_site_;
  const Lane* barrier_first_ = nullptr;
  unsigned barrier_true_ = 0;
  bool barrier_grid_ = false;

  struct AlignedFree {
    void operator()(void* memory) const;
  };
  std::unique_ptr<void, AlignedFree> shared_memory_;
  std::size_t shared_capacity_ = 0;
  sanitizer::BlockHooks hooks_;
};

// Sets flush-to-zero and denormals-are-zero for the calling thread or fiber, as the GPU build computes.
void enable_flush_to_zero();

}  // namespace cpu_device::detail
