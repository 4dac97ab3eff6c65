/*
 * Holds two process-wide settings, the query path and the host thread count, in relaxed atomics:
 * any thread may read or change them, but a change orders no other memory.
 */
#include <cpu_device/query_path.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cpu_device {
namespace {

QueryPath path_from_environment() {
  char const* value = std::getenv("VORTAN_CPU_QUERY_PATH");
  if (value == nullptr || *value == '\0' || std::strcmp(value, "native") == 0) return QueryPath::Native;
  if (std::strcmp(value, "emulated") == 0) return QueryPath::Emulated;
  std::fprintf(stderr, "cpu_device: VORTAN_CPU_QUERY_PATH must be 'emulated' or 'native', not '%s'; using native\n",
               value);
  return QueryPath::Native;
}

// The environment is read once, on the first get or set; a later change to the variable has no
// effect.
std::atomic<QueryPath>& selected_path() {
  static std::atomic<QueryPath> path{path_from_environment()};
  return path;
}

std::atomic<int> selected_threads{0};

}  // namespace

QueryPath query_path() { return selected_path().load(std::memory_order_relaxed); }
void set_query_path(QueryPath path) { selected_path().store(path, std::memory_order_relaxed); }

int host_query_threads() { return selected_threads.load(std::memory_order_relaxed); }
// Negative counts are stored as 0, the initial value.
void set_host_query_threads(int threads) {
  selected_threads.store(threads < 0 ? 0 : threads, std::memory_order_relaxed);
}

}  // namespace cpu_device
