// Lane context switch for x86-64 (System V); see lane_context.h. A suspended context's stack holds, from its saved
// stack pointer up: r15, r14, r13, r12, rbx, rbp and the address to return to.

        .text

// void cpu_device_switch_lane_context(void** save_stack_pointer, void* resume_stack_pointer)
        .globl  cpu_device_switch_lane_context
        .hidden cpu_device_switch_lane_context
        .type   cpu_device_switch_lane_context, @function
        .p2align 4
cpu_device_switch_lane_context:
        .cfi_startproc
        pushq   %rbp
        .cfi_adjust_cfa_offset 8
        pushq   %rbx
        .cfi_adjust_cfa_offset 8
        pushq   %r12
        .cfi_adjust_cfa_offset 8
        pushq   %r13
        .cfi_adjust_cfa_offset 8
        pushq   %r14
        .cfi_adjust_cfa_offset 8
        pushq   %r15
        .cfi_adjust_cfa_offset 8
        movq    %rsp, (%rdi)
        movq    %rsi, %rsp
        popq    %r15
        .cfi_adjust_cfa_offset -8
        popq    %r14
        .cfi_adjust_cfa_offset -8
        popq    %r13
        .cfi_adjust_cfa_offset -8
        popq    %r12
        .cfi_adjust_cfa_offset -8
        popq    %rbx
        .cfi_adjust_cfa_offset -8
        popq    %rbp
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_endproc
        .size   cpu_device_switch_lane_context, .-cpu_device_switch_lane_context

// Where a new context starts: make_lane_context leaves the entry function in r13 and its argument in r12, and the
// stack 16-byte aligned. Unwinders stop here: the lane has no caller.
        .globl  cpu_device_start_lane_context
        .hidden cpu_device_start_lane_context
        .type   cpu_device_start_lane_context, @function
        .p2align 4
cpu_device_start_lane_context:
        .cfi_startproc
        .cfi_undefined rip
        movq    %r12, %rdi
        callq   *%r13
        ud2
        .cfi_endproc
        .size   cpu_device_start_lane_context, .-cpu_device_start_lane_context

        .section .note.GNU-stack, "", @progbits
