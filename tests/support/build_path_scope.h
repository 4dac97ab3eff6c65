// Test helper: the CPU device's build path set for a scope, and restored after it.
#pragma once

#include <cpu_device/query_path.h>

class BuildPathScope {
 public:
  explicit BuildPathScope(cpu_device::BuildPath path) : saved_(cpu_device::build_path()) {
    cpu_device::set_build_path(path);
  }
  ~BuildPathScope() { cpu_device::set_build_path(saved_); }
  BuildPathScope(BuildPathScope const&) = delete;
  BuildPathScope& operator=(BuildPathScope const&) = delete;

 private:
  cpu_device::BuildPath saved_;
};
