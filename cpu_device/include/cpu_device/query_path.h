// Which code answers an engine's queries on the CPU device: its kernels on emulated warps, or the native host
// walk over the same hierarchy (many times faster; the kernels stay for testing what a GPU runs). Both Python
// modules see one setting, since it lives in the CPU device's shared library.
#pragma once

namespace cpu_device {

enum class QueryPath { Emulated, Native };

// Initially from the environment variable VORTAN_CPU_QUERY_PATH ("emulated" or "native"; native when unset). An
// unknown value is reported on standard error once and leaves native.
QueryPath query_path();
void set_query_path(QueryPath path);

// OS threads the native path spreads its queries over: 0 (the default) means one per core.
int host_query_threads();
void set_host_query_threads(int threads);

}  // namespace cpu_device
