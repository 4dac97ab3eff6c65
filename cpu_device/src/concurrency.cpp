/*
 * Sizes the worker pool from the core count, which an environment variable can override, except
 * under race or address checks, where the count is fixed.
 */
#include <cpu_device/concurrency.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "sanitizer_hooks.h"

namespace cpu_device {

int machine_cores() {
  if (const char* value = std::getenv("VORTAN_CPU_CORES")) {
    char* end = nullptr;
    const long cores = std::strtol(value, &end, 10);
    // "8x", "0" and "5000" fall through to the detected count rather than being clamped.
    if (end != value && *end == '\0' && cores > 0 && cores <= 4096) return static_cast<int>(cores);
  }
  // hardware_concurrency returns 0 when it cannot tell.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int launch_workers() {
  if constexpr (detail::sanitizer::kRaceChecks || detail::sanitizer::kAddressChecks) return kSanitizerWorkers;
  return std::max(2, machine_cores());
}

}  // namespace cpu_device
