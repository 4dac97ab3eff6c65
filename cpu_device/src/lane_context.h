// Execution contexts of lanes, and the switch between them.
//
// On x86-64 a context is a saved stack pointer. A switch pushes the callee-saved registers, saves the stack
// pointer, loads the other one, pops and returns: entered by a call and left by a return, it keeps the
// processor's return-address predictions in step. (A switch that leaves by an indirect jump leaves one prediction
// behind on every switch, and each return the resumed lane then makes up to the kernel mispredicts - several per
// collective, more than the switch itself costs.) Elsewhere, or with CPU_DEVICE_PORTABLE_LANES, lanes are the C
// library's user contexts (<ucontext.h>): portable, but every switch also saves and restores the signal mask.
#pragma once

#include "fiber_stack.h"
#include "sanitizer_hooks.h"

#if !defined(__x86_64__) || defined(CPU_DEVICE_PORTABLE_LANES)
#define CPU_DEVICE_FIBER_LANES 1
#endif

#if defined(CPU_DEVICE_FIBER_LANES)
#include <ucontext.h>
#endif

namespace cpu_device::detail {

#if defined(CPU_DEVICE_FIBER_LANES)
// A user context is made in place when it is first resumed (it may point into itself, so a made one is never
// copied); until then the context holds what to start.
struct LaneContext {
  ucontext_t context{};
  bool made = false;  // saved by a switch, or made to start `entry`
  FiberStack stack{};
  void (*entry)(void*) = nullptr;
  void* argument = nullptr;
  [[no_unique_address]] sanitizer::StackHooks hooks;
};
#else
struct LaneContext {
  void* stack_pointer = nullptr;
  [[no_unique_address]] sanitizer::StackHooks hooks;
};
extern "C" void cpu_device_switch_lane_context(void** save_stack_pointer, void* resume_stack_pointer)
    __attribute__((visibility("hidden")));
#endif

// A context that calls entry(argument) on `stack` when first resumed. `entry` never returns, and its first act is
// sanitizer::StackHooks::after_switch on the context.
LaneContext make_lane_context(const FiberStack& stack, void (*entry)(void*), void* argument);

// Saves the running context into `from` and resumes `to`; returns once a switch resumes `from`.
#if defined(CPU_DEVICE_FIBER_LANES)
void switch_lane_context(LaneContext& from, LaneContext& to);
#else
inline void switch_lane_context(LaneContext& from, LaneContext& to) {
  sanitizer::StackHooks::before_switch(from.hooks, to.hooks);
  cpu_device_switch_lane_context(&from.stack_pointer, to.stack_pointer);
  sanitizer::StackHooks::after_switch(from.hooks);
}
#endif

}  // namespace cpu_device::detail
