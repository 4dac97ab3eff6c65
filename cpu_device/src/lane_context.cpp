#include "lane_context.h"

#include <cstdint>
#include <cstdlib>

namespace cpu_device::detail {

#if defined(CPU_DEVICE_FIBER_LANES)

namespace {
// The context being started on this OS thread: its start routine takes no pointer argument.
thread_local LaneContext* starting = nullptr;

void start_lane_context() {
  LaneContext* const context = starting;
  context->entry(context->argument);
  std::abort();  // a lane's entry never returns
}
}  // namespace

LaneContext make_lane_context(const FiberStack& stack, void (*entry)(void*), void* argument) {
  LaneContext context;
  context.stack = stack;
  context.entry = entry;
  context.argument = argument;
  context.hooks.set_stack(stack);
  return context;
}

void switch_lane_context(LaneContext& from, LaneContext& to) {
  from.made = true;
  if (!to.made) {
    if (::getcontext(&to.context) != 0) std::abort();
    to.context.uc_stack.ss_sp = static_cast<char*>(to.stack.sp) - to.stack.size;
    to.context.uc_stack.ss_size = to.stack.size;
    to.context.uc_link = nullptr;
    ::makecontext(&to.context, &start_lane_context, 0);
    to.made = true;
    starting = &to;
  }
  sanitizer::StackHooks::before_switch(from.hooks, to.hooks);
  if (::swapcontext(&from.context, &to.context) != 0) std::abort();
  sanitizer::StackHooks::after_switch(from.hooks);
}

#else

extern "C" void cpu_device_start_lane_context() __attribute__((visibility("hidden")));

LaneContext make_lane_context(const FiberStack& stack, void (*entry)(void*), void* argument) {
  // After the six registers are popped and the return into the start routine, the stack pointer is this 16-byte
  // aligned top, as a call expects it.
  auto** const top = reinterpret_cast<void**>(reinterpret_cast<std::uintptr_t>(stack.sp) & ~std::uintptr_t{15});
  void** const frame = top - 7;
  frame[0] = nullptr;                                                  // r15
  frame[1] = nullptr;                                                  // r14
  frame[2] = reinterpret_cast<void*>(entry);                           // r13
  frame[3] = argument;                                                 // r12
  frame[4] = nullptr;                                                  // rbx
  frame[5] = nullptr;                                                  // rbp
  frame[6] = reinterpret_cast<void*>(&cpu_device_start_lane_context);  // return address
  LaneContext context;
  context.stack_pointer = frame;
  context.hooks.set_stack(stack);
  return context;
}

#endif

}  // namespace cpu_device::detail
