// How many OS threads the CPU device runs its work on.
//
// Outside the sanitizers the workers follow the machine (one per core). Under the sanitizers they do not: the race
// checks see every lane of every worker as a thread of their own, within a fixed budget of threads and of shadow
// memory per thread, and the address checks map a stack per lane; what both need is concurrency, not scale, so their
// builds keep the same few workers on a machine of 2 cores or of 64.
#pragma once

namespace cpu_device {

// Workers of ordinary launches, and the default team of the native host loops, under the sanitizers.
inline constexpr int kSanitizerWorkers = 2;

// The machine's cores as the CPU device sees them: the environment variable VORTAN_CPU_CORES when it holds a positive
// count (the test bench's way of running on a pretended machine), else the online CPUs.
int machine_cores();

// Workers of ordinary launches: one per core (at least two, so that blocks always run concurrently), or
// kSanitizerWorkers under the sanitizers.
int launch_workers();

}  // namespace cpu_device
