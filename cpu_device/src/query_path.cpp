/*
 * Process-wide settings, each held in an atomic and reached through a getter and a setter. All but
 * the thread count take their starting value from an environment variable on first use; a setter's
 * value then replaces it.
 */
#include <cpu_device/query_path.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cpu_device {
namespace {

// The match is case-sensitive: "Emulated" is reported on stderr and gives Native, while an unset
// or empty variable gives Native silently.
QueryPath path_from_environment(char const* variable) {
  char const* value = std::getenv(variable);
  if (value == nullptr || *value == '\0' || std::strcmp(value, "native") == 0) return QueryPath::Native;
  if (std::strcmp(value, "emulated") == 0) return QueryPath::Emulated;
  std::fprintf(stderr, "cpu_device: %s must be 'emulated' or 'native', not '%s'; using native\n", variable, value);
  return QueryPath::Native;
}

// The function-local static reads the environment once, even if threads race to the first call;
// later changes to the variable go unnoticed.
std::atomic<QueryPath>& selected_query_path() {
  static std::atomic<QueryPath> path{path_from_environment("VORTAN_CPU_QUERY_PATH")};
  return path;
}

std::atomic<BuildPath>& selected_build_path() {
  static std::atomic<BuildPath> path{path_from_environment("VORTAN_CPU_BUILD_PATH")};
  return path;
}

std::atomic<bool>& selected_leaf_parts() {
  static std::atomic<bool> on{[] {
    // Only the exact text "off" disables this; unset, empty, "0" or "OFF" leave it on.
    char const* value = std::getenv("VORTAN_CPU_LEAF_PARTS");
    return value == nullptr || std::strcmp(value, "off") != 0;
  }()};
  return on;
}

std::atomic<int> selected_threads{0};

}  // namespace

// Relaxed order makes the value itself atomic but orders no other memory between the setting and
// reading threads.
QueryPath query_path() { return selected_query_path().load(std::memory_order_relaxed); }
void set_query_path(QueryPath path) { selected_query_path().store(path, std::memory_order_relaxed); }

BuildPath build_path() { return selected_build_path().load(std::memory_order_relaxed); }
void set_build_path(BuildPath path) { selected_build_path().store(path, std::memory_order_relaxed); }

bool host_leaf_parts() { return selected_leaf_parts().load(std::memory_order_relaxed); }
void set_host_leaf_parts(bool on) { selected_leaf_parts().store(on, std::memory_order_relaxed); }

int host_query_threads() { return selected_threads.load(std::memory_order_relaxed); }
void set_host_query_threads(int threads) {
  // Negative counts become 0, the initial value: -3 reads back as 0.
  selected_threads.store(threads < 0 ? 0 : threads, std::memory_order_relaxed);
}

}  // namespace cpu_device
