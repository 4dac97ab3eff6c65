// Device code on the CPU device: CUDA's keywords, built-in variables and intrinsics for kernels compiled by the
// host compiler. Every thread of a block is a fiber on one OS thread; barriers, shuffles and votes switch fibers.
#pragma once

// <memory> spells `__attribute__((__noinline__))`; it must be read before `__noinline__` becomes a macro.
#include <cpu_device/runtime.h>
#include <cpu_device/warp_arrival.h>
#include <math.h>

#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <source_location>
#include <type_traits>

// ---- Keywords -----------------------------------------------------------------------------------------------
#define __global__
#define __device__
#define __host__
#define __constant__
#define __managed__
#define __forceinline__ inline
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
#define __align__(n) __attribute__((aligned(n)))
// Private to the block: every thread of a block runs on the same OS thread, and that OS thread runs one block
// at a time. Never dynamically initialised, as on the GPU: `constinit` also spares every access the check of a
// thread-local initialisation guard (which all threads of a block would share unordered).
#define __shared__ static thread_local constinit

// ---- Built-in variables -------------------------------------------------------------------------------------
// Per OS thread, in its static TLS block: device code reads them constantly, and in a shared object the dynamic
// TLS model would cost a call per read. threadIdx is rewritten by the scheduler on every fiber switch.
#define CPU_DEVICE_STATIC_TLS __attribute__((tls_model("initial-exec")))
// constinit on these declarations promises every reader that no dynamic initialisation exists, so
// a read goes straight to the thread-local slot instead of through an initialisation wrapper. As
// one OS thread runs one block at a time, a single copy serves all fibers of the block.
extern thread_local constinit uint3 threadIdx CPU_DEVICE_STATIC_TLS;
extern thread_local constinit uint3 blockIdx CPU_DEVICE_STATIC_TLS;
extern thread_local constinit dim3 blockDim CPU_DEVICE_STATIC_TLS;
extern thread_local constinit dim3 gridDim CPU_DEVICE_STATIC_TLS;
inline constexpr int warpSize = 32;

namespace cpu_device::detail {

// Which of the four block barriers a thread has entered; the wrappers below pair each kind with a
// predicate, and plain __syncthreads passes 0 because it has no result to combine.
enum class BarrierKind : int { Sync, Count, And, Or };

// One entry for all four barriers. The site is the source location of the kernel's call: the
// public functions take it as a default argument, which is evaluated at the caller, and must hand
// it on explicitly.
int block_barrier(BarrierKind kind, int predicate, const std::source_location& site);
// A shuffle's value, a vote's ballot, or nothing for __syncwarp.
std::uint64_t warp_collective(const Arrival& arrival);
unsigned active_mask();
// Lets other threads of the block run when a thread spins on a contended compare-and-swap.
void note_failed_compare_and_swap();

// Shuffled values travel in one 64-bit word and are copied bytewise, hence the size limit and the
// need for trivially copyable types. A float, an int or a double qualifies; a float3 (12 bytes)
// does not, and a short takes the widening overloads further down.
template <typename T>
inline constexpr bool kShuffleable = std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8);

// Copies the object's bytes into a 64-bit word without converting the value, so a float keeps its
// exact pattern, NaN payloads included. from_bits reverses it by reading the same leading bytes,
// which makes the pair independent of byte order.
template <typename T>
std::uint64_t to_bits(T value) {
  // Zeroed first: a 4-byte value fills only half of the word, and the rest would otherwise be
  // indeterminate.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  return bits;
}
template <typename T>
T from_bits(std::uint64_t bits) {
  T value;
  std::memcpy(&value, &bits, sizeof(T));
  return value;
}
// The path shared by all shuffles: the value becomes bits, the thread hands in its arrival at the
// warp collective, and the word that comes back is read as a T. param means the source lane, the
// distance or the xor mask, depending on the mode.
template <typename T>
T shuffle(const char* op, unsigned mask, T value, ShuffleMode mode, int param, int width,
          const std::source_location& site) {
  return from_bits<T>(warp_collective(Arrival::shuffle(op, mask, to_bits(value), sizeof(T), mode, param, width, site)));
}

}  // namespace cpu_device::detail

// ---- Block and warp synchronisation -------------------------------------------------------------------------
inline void __syncthreads(const std::source_location& site = std::source_location::current()) {
  cpu_device::detail::block_barrier(cpu_device::detail::BarrierKind::Sync, 0, site);
}
// Waits like __syncthreads, then gives every thread the number of threads whose predicate was
// nonzero: with predicates 1, 0, 5, 0 in a block of four, each receives 2.
inline int __syncthreads_count(int predicate, const std::source_location& site = std::source_location::current()) {
  return cpu_device::detail::block_barrier(cpu_device::detail::BarrierKind::Count, predicate, site);
}
inline int __syncthreads_and(int predicate, const std::source_location& site = std::source_location::current()) {
  return cpu_device::detail::block_barrier(cpu_device::detail::BarrierKind::And, predicate, site);
}
inline int __syncthreads_or(int predicate, const std::source_location& site = std::source_location::current()) {
  return cpu_device::detail::block_barrier(cpu_device::detail::BarrierKind::Or, predicate, site);
}
inline void __syncwarp(unsigned mask = 0xffffffffu,
                       const std::source_location& site = std::source_location::current()) {
  cpu_device::detail::warp_collective(cpu_device::detail::Arrival::sync(mask, site));
}
inline unsigned __activemask() { return cpu_device::detail::active_mask(); }

// Bit i of the result is set when lane i is in the mask and its predicate is nonzero: for mask 0xF
// and nonzero predicates in lanes 0 and 2 it is 0x5. The ballot fits the low 32 bits, so the
// narrowing loses nothing.
inline unsigned __ballot_sync(unsigned mask, int predicate,
                              const std::source_location& site = std::source_location::current()) {
  return static_cast<unsigned>(
      cpu_device::detail::warp_collective(cpu_device::detail::Arrival::vote("__ballot_sync", mask, predicate, site)));
}
inline int __any_sync(unsigned mask, int predicate,
                      const std::source_location& site = std::source_location::current()) {
  return static_cast<unsigned>(cpu_device::detail::warp_collective(
             cpu_device::detail::Arrival::vote("__any_sync", mask, predicate, site))) != 0;
}
// Compares the ballot with the mask rather than with all ones, so that lanes outside the mask
// cannot make it fail: mask 0xF with ballot 0x7 gives 0, with ballot 0xF gives 1.
inline int __all_sync(unsigned mask, int predicate,
                      const std::source_location& site = std::source_location::current()) {
  return (static_cast<unsigned>(cpu_device::detail::warp_collective(
              cpu_device::detail::Arrival::vote("__all_sync", mask, predicate, site))) &
          mask) == mask;
}

// Shuffles move any trivially copyable 4- or 8-byte value; narrower integers travel as int, as in CUDA.
template <typename T>
requires cpu_device::detail::kShuffleable<T> T
__shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize,
            const std::source_location& site = std::source_location::current()) {
  return cpu_device::detail::shuffle("__shfl_sync", mask, var, cpu_device::detail::ShuffleMode::Index, src_lane, width,
                                     site);
}
template <typename T>
requires cpu_device::detail::kShuffleable<T> T
__shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize,
               const std::source_location& site = std::source_location::current()) {
  return cpu_device::detail::shuffle("__shfl_up_sync", mask, var, cpu_device::detail::ShuffleMode::Up,
                                     static_cast<int>(delta), width, site);
}
template <typename T>
requires cpu_device::detail::kShuffleable<T> T
__shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize,
                 const std::source_location& site = std::source_location::current()) {
  return cpu_device::detail::shuffle("__shfl_down_sync", mask, var, cpu_device::detail::ShuffleMode::Down,
                                     static_cast<int>(delta), width, site);
}
template <typename T>
requires cpu_device::detail::kShuffleable<T> T
__shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize,
                const std::source_location& site = std::source_location::current()) {
  return cpu_device::detail::shuffle("__shfl_xor_sync", mask, var, cpu_device::detail::ShuffleMode::Xor, lane_mask,
                                     width, site);
}
// Takes the integers narrower than four bytes, bool included. Its constraint excludes the sizes
// kShuffleable accepts, so no call matches both overloads. The result is an int, sign- or
// zero-extended from T: a signed char of -1 comes back as the int -1.
template <typename T>
requires(std::is_integral_v<T> &&
         sizeof(T) < 4) int __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize,
                                        const std::source_location& site = std::source_location::current()) {
  // The cast picks the 4-byte overload; without it the call would resolve to this function again
  // and never end. The site is passed on so that the kernel's line is kept, not this one.
  return __shfl_sync(mask, static_cast<int>(var), src_lane, width, site);
}
template <typename T>
requires(std::is_integral_v<T> &&
         sizeof(T) < 4) int __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize,
                                           const std::source_location& site = std::source_location::current()) {
  return __shfl_up_sync(mask, static_cast<int>(var), delta, width, site);
}
template <typename T>
requires(std::is_integral_v<T> &&
         sizeof(T) < 4) int __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize,
                                             const std::source_location& site = std::source_location::current()) {
  return __shfl_down_sync(mask, static_cast<int>(var), delta, width, site);
}
template <typename T>
requires(std::is_integral_v<T> &&
         sizeof(T) < 4) int __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize,
                                            const std::source_location& site = std::source_location::current()) {
  return __shfl_xor_sync(mask, static_cast<int>(var), lane_mask, width, site);
}

// ---- Memory fences and cache-hinted accesses ----------------------------------------------------------------
#if defined(CPU_DEVICE_RACE_CHECKS)
// The race checks pair fences with atomics themselves (ThreadSanitizer does not model fences).
namespace cpu_device::detail::sanitizer {
void announce_atomic(void* address);
void announce_fence();
}  // namespace cpu_device::detail::sanitizer
inline void __threadfence() { cpu_device::detail::sanitizer::announce_fence(); }
inline void __threadfence_block() { cpu_device::detail::sanitizer::announce_fence(); }
inline void __threadfence_system() { cpu_device::detail::sanitizer::announce_fence(); }
#else
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
// Threads of one block share an OS thread, where only the compiler could reorder their accesses; a
// signal fence stops that and costs no instruction. This rests on a block never being spread over
// several OS threads.
inline void __threadfence_block() { std::atomic_signal_fence(std::memory_order_seq_cst); }
inline void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#endif

// The cache hints have no counterpart on the CPU: this and the following load forms are plain
// dereferences, neither volatile nor atomic, and order nothing.
template <typename T>
T __ldg(const T* p) {
  return *p;
}
template <typename T>
T __ldcg(const T* p) {
  return *p;
}
template <typename T>
T __ldca(const T* p) {
  return *p;
}
template <typename T>
T __ldcs(const T* p) {
  return *p;
}
template <typename T>
T __ldlu(const T* p) {
  return *p;
}
template <typename T>
T __ldcv(const T* p) {
  return *p;
}
template <typename T>
void __stcg(T* p, T value) {
  *p = value;
}
template <typename T>
void __stcs(T* p, T value) {
  *p = value;
}
template <typename T>
void __stwt(T* p, T value) {
  *p = value;
}

// ---- Atomics ------------------------------------------------------------------------------------------------
// Blocks run on several OS threads, so every atomic is a real one. CUDA's atomics are relaxed: alone they order
// nothing, a fence before or after them does.
namespace cpu_device::detail {
inline constexpr std::memory_order kAtomicOrder = std::memory_order_relaxed;
// Gives an atomic view of an ordinary object, which must be suitably aligned for std::atomic_ref
// and must not be accessed non-atomically by other OS threads at the same time. The atomics below
// all come through here, which is what lets the race checks see each one.
template <typename T>
std::atomic_ref<T> atomic_at(T* address) {
#if defined(CPU_DEVICE_RACE_CHECKS)
  sanitizer::announce_atomic(address);
#endif
  return std::atomic_ref<T>(*address);
}
// Builds a read-modify-write that std::atomic_ref lacks here (max, min, wrapping increments) from
// a compare-and-swap loop, and returns the value seen just before the store. The update runs again
// after each failed try, so it must have no side effects. Raising 5 to 9: if another thread stores
// 7 first, the exchange fails, old becomes 7, the retry stores 9 and 7 is returned.
template <typename T, typename Update>
T atomic_update(T* address, Update update) {
  auto ref = atomic_at(address);
  T old = ref.load(kAtomicOrder);
  // The weak form may fail without a reason, which the loop absorbs. A failure reloads old, so no
  // separate load is needed; the exchange happens even when the update returns the same value.
  while (!ref.compare_exchange_weak(old, update(old), kAtomicOrder, kAtomicOrder)) {
  }
  return old;
}
}  // namespace cpu_device::detail

// Each function returns the old value. atomicCAS relies on the exchange leaving expected untouched
// on success and writing the current value into it on failure, so expected is the old value either
// way. It uses the strong form: a spurious failure would return the compare value though nothing
// was stored, and the caller would take that for success. The notification after a failure is what
// lets a spinning fiber give way to the fiber it waits for, both being on one OS thread.
#define CPU_DEVICE_INTEGER_ATOMICS(T)                                                                        \
  inline T atomicAdd(T* address, T value) {                                                                  \
    return cpu_device::detail::atomic_at(address).fetch_add(value, cpu_device::detail::kAtomicOrder);        \
  }                                                                                                          \
  inline T atomicSub(T* address, T value) {                                                                  \
    return cpu_device::detail::atomic_at(address).fetch_sub(value, cpu_device::detail::kAtomicOrder);        \
  }                                                                                                          \
  inline T atomicExch(T* address, T value) {                                                                 \
    return cpu_device::detail::atomic_at(address).exchange(value, cpu_device::detail::kAtomicOrder);         \
  }                                                                                                          \
  inline T atomicOr(T* address, T value) {                                                                   \
    return cpu_device::detail::atomic_at(address).fetch_or(value, cpu_device::detail::kAtomicOrder);         \
  }                                                                                                          \
  inline T atomicAnd(T* address, T value) {                                                                  \
    return cpu_device::detail::atomic_at(address).fetch_and(value, cpu_device::detail::kAtomicOrder);        \
  }                                                                                                          \
  inline T atomicXor(T* address, T value) {                                                                  \
    return cpu_device::detail::atomic_at(address).fetch_xor(value, cpu_device::detail::kAtomicOrder);        \
  }                                                                                                          \
  inline T atomicMax(T* address, T value) {                                                                  \
    return cpu_device::detail::atomic_update(address, [value](T old) { return old < value ? value : old; }); \
  }                                                                                                          \
  inline T atomicMin(T* address, T value) {                                                                  \
    return cpu_device::detail::atomic_update(address, [value](T old) { return value < old ? value : old; }); \
  }                                                                                                          \
  inline T atomicCAS(T* address, T compare, T value) {                                                       \
    T expected = compare;                                                                                    \
    if (!cpu_device::detail::atomic_at(address).compare_exchange_strong(expected, value,                     \
                                                                        cpu_device::detail::kAtomicOrder)) { \
      cpu_device::detail::note_failed_compare_and_swap();                                                    \
    }                                                                                                        \
    return expected;                                                                                         \
  }

CPU_DEVICE_INTEGER_ATOMICS(int)
CPU_DEVICE_INTEGER_ATOMICS(unsigned int)
CPU_DEVICE_INTEGER_ATOMICS(unsigned long long int)
CPU_DEVICE_INTEGER_ATOMICS(long long int)
#undef CPU_DEVICE_INTEGER_ATOMICS

inline float atomicAdd(float* address, float value) {
  return cpu_device::detail::atomic_at(address).fetch_add(value, cpu_device::detail::kAtomicOrder);
}
inline double atomicAdd(double* address, double value) {
  return cpu_device::detail::atomic_at(address).fetch_add(value, cpu_device::detail::kAtomicOrder);
}
inline float atomicExch(float* address, float value) {
  return cpu_device::detail::atomic_at(address).exchange(value, cpu_device::detail::kAtomicOrder);
}
// Increments up to `limit`, then wraps to 0.
inline unsigned int atomicInc(unsigned int* address, unsigned int limit) {
  // With limit 3 the stored values run 0, 1, 2, 3, 0; a value already above the limit also goes to
  // 0.
  return cpu_device::detail::atomic_update(address, [limit](unsigned int old) { return old >= limit ? 0u : old + 1u; });
}
// Decrements down to 0, then wraps to `limit` (also when the old value exceeds it).
inline unsigned int atomicDec(unsigned int* address, unsigned int limit) {
  // With limit 3: 0 becomes 3, 3 becomes 2, and 7 becomes 3.
  return cpu_device::detail::atomic_update(
      address, [limit](unsigned int old) { return (old == 0u || old > limit) ? limit : old - 1u; });
}

// ---- Integer intrinsics -------------------------------------------------------------------------------------
inline int __clz(int x) { return std::countl_zero(static_cast<unsigned int>(x)); }
inline int __clzll(long long int x) { return std::countl_zero(static_cast<unsigned long long>(x)); }
// Spelt out: std::popcount is a library call unless the build targets processors with POPCNT.
inline int __popcll(unsigned long long int x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  // The multiplication adds all eight byte counts into the top byte; their sum is at most 64, so
  // it does not overflow.
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}
// The same folding on 32 bits. For 0xFF the steps give 0xAA, 0x44 and 0x08, the product is
// 0x08080808, and its top byte is the answer, 8.
inline int __popc(unsigned int x) {
  x -= (x >> 1) & 0x55555555u;
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0fu;
  return static_cast<int>((x * 0x01010101u) >> 24);
}
// Positions count from 1, so 8 gives 4. Zero needs its own case: countr_zero would return 32 and
// the result would be 33.
inline int __ffs(int x) { return x == 0 ? 0 : std::countr_zero(static_cast<unsigned int>(x)) + 1; }
inline int __ffsll(long long int x) { return x == 0 ? 0 : std::countr_zero(static_cast<unsigned long long>(x)) + 1; }
// Reverses the bits by swapping neighbours, then pairs, nibbles, bytes and halves. The single bit
// 1 moves through 2, 8, 0x80 and 0x8000 to 0x80000000.
inline unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
  return (x >> 16) | (x << 16);
}

// CUDA's overloaded min/max for device code.
#define CPU_DEVICE_MIN_MAX(T)                      \
  inline T min(T a, T b) { return b < a ? b : a; } \
  inline T max(T a, T b) { return a < b ? b : a; }
CPU_DEVICE_MIN_MAX(int)
CPU_DEVICE_MIN_MAX(unsigned int)
CPU_DEVICE_MIN_MAX(long int)
CPU_DEVICE_MIN_MAX(unsigned long int)
CPU_DEVICE_MIN_MAX(long long int)
CPU_DEVICE_MIN_MAX(unsigned long long int)
#undef CPU_DEVICE_MIN_MAX
inline float min(float a, float b) { return fminf(a, b); }
// Through fmaxf rather than a comparison: when one operand is NaN, the other one is returned.
inline float max(float a, float b) { return fmaxf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double max(double a, double b) { return fmax(a, b); }

// ---- Float intrinsics ---------------------------------------------------------------------------------------
// The GPU's fast forms; the CPU returns the correctly rounded value where the GPU approximates.
inline unsigned int __float_as_uint(float x) { return std::bit_cast<unsigned int>(x); }
inline float __uint_as_float(unsigned int x) { return std::bit_cast<float>(x); }
inline int __float_as_int(float x) { return std::bit_cast<int>(x); }
inline float __int_as_float(int x) { return std::bit_cast<float>(x); }
inline long long int __double_as_longlong(double x) { return std::bit_cast<long long int>(x); }
inline double __longlong_as_double(long long int x) { return std::bit_cast<double>(x); }
inline float __fdividef(float a, float b) { return a / b; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline float __expf(float x) { return std::exp(x); }
inline float __logf(float x) { return std::log(x); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
// Written so that NaN fails both comparisons and ends as 0, as does anything not above 0.
inline float __saturatef(float x) { return x >= 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f); }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
// Separately rounded operations: defined out of line so that no caller can fuse them into a multiply-add.
float __fadd_rn(float a, float b);
float __fsub_rn(float a, float b);
float __fmul_rn(float a, float b);
double __dadd_rn(double a, double b);
double __dmul_rn(double a, double b);
