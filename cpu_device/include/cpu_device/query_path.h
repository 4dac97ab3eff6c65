// Which code does an engine's work on the CPU device: its kernels on emulated warps, or native host code over the
// same records (many times faster; the kernels stay for testing what a GPU runs). Queries and builds choose
// apart, so that either kind of query can be tested on either build's records. Both Python modules see one
// setting of each, since they live in the CPU device's shared library.
#pragma once

namespace cpu_device {

enum class QueryPath { Emulated, Native };
using BuildPath = QueryPath;

// Initially from the environment variable VORTAN_CPU_QUERY_PATH ("emulated" or "native"; native when unset). An
// unknown value is reported on standard error once and leaves native.
QueryPath query_path();
void set_query_path(QueryPath path);

// The same for the hierarchy builds (and refits), from VORTAN_CPU_BUILD_PATH.
BuildPath build_path();
void set_build_path(BuildPath path);

// Whether the native query walk opens a leaf cluster through its parts of four primitives (host/leaf_parts.h)
// or sums the whole leaf exactly: on (true) unless VORTAN_CPU_LEAF_PARTS is "off".
bool host_leaf_parts();
void set_host_leaf_parts(bool on);

// OS threads the native paths spread their work over: 0 (the default) means one per core.
int host_query_threads();
void set_host_query_threads(int threads);

}  // namespace cpu_device
