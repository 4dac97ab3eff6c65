// Host wrappers around the device test kernels. The kernels are plain CUDA C++ (.cu) and compile under nvcc too;
// every wrapper launches one kernel and returns the launch's status (cudaGetLastError for ordinary launches).
#pragma once

#include "platform/cuda_platform.h"

namespace device_tests {

// ---- Warp collectives (warp_kernels.cu) ----
enum class ShuffleKind : int { Index, Up, Down, Xor };
// One block of `threads` threads (a multiple of 32): out[t] = shuffle of in[] over the full warp.
cudaError_t shuffle_ints(ShuffleKind kind, int param, int width, const int* in, int* out, int threads);
// The lanes named in `mask` (in every warp) read __shfl_sync(mask, in[t], sources[t], width); the others return.
cudaError_t shuffle_from_sources(unsigned mask, int width, const int* in, const int* sources, int* out, int threads);
// out[t] = in[t ^ 1] for 8-byte values, and the same for a {float, float} pair.
cudaError_t shuffle_eight_bytes(const double* in, double* out, const float2* pairs_in, float2* pairs_out);
// Per thread of a 64-thread block: ballot, any and all over the full warp of predicate[t].
cudaError_t vote(const int* predicate, unsigned* ballot, int* any, int* all);
// Lanes split in halves and odd/even groups with their own masks, then meet for a full-warp shuffle.
// out has 3 ints per lane: half-group sum, parity-group sum, full-warp broadcast.
cudaError_t divergent_groups(int* out);
// out[t] = __activemask() seen by lanes still running after lanes >= `running` returned.
cudaError_t active_mask_after_returns(int running, unsigned* out);

// ---- Block execution (block_kernels.cu) ----
// Each block reverses its segment of `in` through static shared memory.
cudaError_t reverse_segments(const int* in, int* out, int blocks, int threads);
// Per block: __syncthreads_count/and/or of predicate[global thread], written to out[3 * block + k].
cudaError_t barrier_reductions(const int* predicate, int* out, int blocks, int threads);
// Each block sums its inputs through dynamic shared memory of `threads` floats; out also gets the
// address-alignment remainder (mod 16) of the dynamic shared memory seen by the block.
cudaError_t dynamic_shared_sums(const float* in, float* sums, int* misalignment, int blocks, int threads);
// out[4 * global linear thread + k] = threadIdx/blockIdx/blockDim/gridDim encoded as x + 10 y + 100 z.
cudaError_t write_indices(dim3 grid, dim3 block, int* out);
// out[0] = a * b computed inside a kernel (flush-to-zero applies there).
cudaError_t multiply_on_device(float a, float b, float* out);
// Copies `count` floats at `offset` into the __constant__ table, then a kernel copies the table to out.
cudaError_t upload_table(const float* values, std::size_t count, std::size_t offset);
cudaError_t read_table(float* out);
constexpr int kTableSize = 8;
int occupancy_of_reduction_kernel(int block_threads, std::size_t dynamic_shared_bytes, cudaError_t* status);
// Launch with an arbitrary configuration (for configuration errors).
cudaError_t launch_empty(dim3 grid, dim3 block, std::size_t dynamic_shared_bytes, cudaStream_t stream);

// ---- Cooperative launch (grid_kernels.cu) ----
// Every block publishes a value, passes the grid barrier `rounds` times, and records its right neighbour's
// value from each round plus its own shared value after the barrier: seen[2 * block] / seen[2 * block + 1].
cudaError_t grid_exchange(int* values, int* seen, int blocks, int threads, int rounds);
// grid_exchange's kernel launched as an ordinary launch (grid_sync there is misuse).
cudaError_t grid_exchange_without_cooperation(int* values, int* seen, int blocks, int threads);
// Block 1 returns while the others wait at the grid barrier.
cudaError_t grid_barrier_with_returned_block(int blocks, int threads);

// ---- Atomics (atomic_kernels.cu) ----
struct AtomicTotals {
  unsigned int count;           // atomicAdd(1) per thread
  float float_sum;              // atomicAdd of (thread % 4) per thread
  int maximum;                  // atomicMax of the global thread index
  int minimum;                  // atomicMin of -global thread index
  unsigned int wrapped;         // atomicInc with limit kWrapLimit per thread
  unsigned long long wide_sum;  // atomicAdd of 2^32 + 1 per thread
  unsigned int bits;            // atomicOr of 1 << (block % 32)
  int locked_counter;           // plain increment under an atomicCAS spin lock, by every thread
  int lock;
};
constexpr unsigned int kWrapLimit = 100;
cudaError_t atomics(AtomicTotals* totals, int blocks, int threads);

// ---- Misuse (misuse_kernels.cu) ----
enum class Misuse : int {
  DivergentBarriers,      // threads wait at two different __syncthreads
  ReturnBeforeBarrier,    // one thread returns, the others wait at __syncthreads
  ShuffleNamesReturned,   // a full-mask shuffle after lane 5 returned
  MaskOmitsCaller,        // every lane shuffles with mask 0x1
  MaskOmitsLateCaller,    // lanes 1 and 2 wait at a shuffle with mask 0xe, then lane 0 calls it too
  CyclicWarpMasks,        // lanes 0..2 wait on masks that form a cycle: nobody can proceed
  ShuffleWhileAtBarrier,  // lane 0 shuffles with lane 1, which waits at __syncthreads
};
cudaError_t misuse(Misuse kind, int blocks, int* out);

// ---- Faults the sanitizer builds report, beside correct code they must not (sanitizer_kernels.cu) ----
// `count` threads: out[i] = in[i + 1], so the last thread reads one element past `in` (`count` elements).
cudaError_t read_one_past(const float* in, float* out, int count);
// `count` threads stage `in` in dynamic shared memory of `count` floats, then out[i] = staged[i + 1].
cudaError_t read_one_past_shared(const float* in, float* out, int count);
// `count` threads: out[i] = in[i].
cudaError_t copy_floats(const float* in, float* out, int count);

// One warp visits `visits` groups of 8 floats: lanes 0-7 copy a group into the warp's shared cache, then every lane
// adds cache[lane % 8] to its sum (out[lane]). `missing` drops one of the two __syncwarp of a visit.
enum class MissingSync : int { None, AfterCopy, BeforeOverwrite };
cudaError_t warp_cache_sums(const float* in, float* out, int visits, MissingSync missing);
// One warp stages in[lane] in shared memory, meets at `meeting`, then out[lane] = staged[(lane + 1) % 32]. Only
// __syncwarp orders the staging before the neighbour's read; a shuffle or a vote exchanges values, not memory.
enum class WarpMeeting : int { Shuffle, Vote, SyncWarp };
cudaError_t read_neighbour_after(WarpMeeting meeting, const int* in, int* out);
// out[i] = in[i] for `count` ints, on `stream`: one kernel writes what another reads.
cudaError_t copy_ints(const int* in, int* out, int count, cudaStream_t stream);
// One block of `threads` (at most 256) scans `in` in shared memory, each step reading a neighbour's partial sum,
// then overwriting its own: out = inclusive prefix sums. `barriers` per step: 2 (correct) or 1 (no barrier between
// the read and the overwrite).
cudaError_t shared_scan(const int* in, int* out, int threads, int barriers);
// Bottom-up publication: the leaders of two warps each publish their value as a child of one parent and arrive at
// the parent's counter (`counter` starts at 0); the second to arrive writes the children's sum to `parent`.
// `fenced`: the publication is followed by __threadfence, as it must be.
cudaError_t publish_to_parent(const float* values, float* children, unsigned* counter, float* parent, bool fenced);

}  // namespace device_tests
