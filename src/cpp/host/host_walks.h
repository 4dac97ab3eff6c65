// The walks of an engine natively on the host's cores (the CPU device's native query path): each waits for the
// caller's stream and the build, then returns with its results written. It owns the float32 child records the
// host walk reads, made on first use and again after each refit.
#pragma once

#include <memory>

#include "walk_executor.h"

namespace vortan::host {

template <typename T>
std::unique_ptr<WalkExecutor<T>> make_host_walks();

}  // namespace vortan::host
