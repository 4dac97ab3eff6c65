#include "lane_context.h"

#include <cstdint>

namespace cpu_device::detail {

#if defined(CPU_DEVICE_FIBER_LANES)

namespace {
// The context that switched last: the resumed side stores the switcher's continuation there.
thread_local LaneContext* switched_from = nullptr;

// The stack belongs to the lane's owner, which frees it.
struct BorrowedStack {
  boost::context::stack_context allocate() { return {}; }
  void deallocate(boost::context::stack_context&) noexcept {}
};
}  // namespace

LaneContext make_lane_context(const boost::context::stack_context& stack, void (*entry)(void*), void* argument) {
  LaneContext context;
  context.fiber = boost::context::fiber(std::allocator_arg, boost::context::preallocated(stack.sp, stack.size, stack),
                                        BorrowedStack{}, [entry, argument](boost::context::fiber&& from) {
                                          switched_from->fiber = std::move(from);
                                          entry(argument);
                                          return boost::context::fiber{};
                                        });
  context.hooks.set_stack(stack);
  return context;
}

void switch_lane_context(LaneContext& from, LaneContext& to) {
  switched_from = &from;
  sanitizer::StackHooks::before_switch(from.hooks, to.hooks);
  boost::context::fiber back = std::move(to.fiber).resume();
  sanitizer::StackHooks::after_switch(from.hooks);
  switched_from->fiber = std::move(back);
}

#else

extern "C" void cpu_device_start_lane_context() __attribute__((visibility("hidden")));

LaneContext make_lane_context(const boost::context::stack_context& stack, void (*entry)(void*), void* argument) {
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
