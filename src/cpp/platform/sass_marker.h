// Marks where a step of a walk begins and ends in the machine code, for benchmarks/sass_costs.py: in a CUDA
// build with VORTAN_SASS_MARKERS, a NANOSLEEP whose operand is the marker's number (a marker also keeps the
// compiler from moving memory accesses across it, so a marked build's code is close to, not equal to, the
// shipped one). Otherwise nothing.
#pragma once

#if defined(VORTAN_SASS_MARKERS) && defined(__CUDA_ARCH__)
#define VORTAN_SASS_MARK(number) VORTAN_SASS_MARK_LITERAL(number)
#define VORTAN_SASS_MARK_LITERAL(number) asm volatile("nanosleep.u32 " #number ";" ::: "memory")
#else
#define VORTAN_SASS_MARK(number) static_cast<void>(0)
#endif

// The marker numbers: each step lies between its begin and its end marker.
#define VORTAN_MARK_NODE_BEGIN 1
#define VORTAN_MARK_NODE_END 2
#define VORTAN_MARK_APPROXIMATION_BEGIN 3
#define VORTAN_MARK_APPROXIMATION_END 4
#define VORTAN_MARK_EXACT_BEGIN 5
#define VORTAN_MARK_EXACT_END 6
#define VORTAN_MARK_SLOT_BEGIN 7
#define VORTAN_MARK_SLOT_END 8
#define VORTAN_MARK_LEAF_BEGIN 9
#define VORTAN_MARK_LEAF_END 10
#define VORTAN_MARK_SCATTER_BEGIN 11
#define VORTAN_MARK_SCATTER_END 12
