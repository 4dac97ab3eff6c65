// The walks of an engine as kernels on its device, enqueued on the caller's stream: queries ordered along the
// Morton curve of the scene box, then the persistent walk grids, or the exact sums' kernels.
#pragma once

#include <memory>

#include "walk_executor.h"

template <typename T>
std::unique_ptr<WalkExecutor<T>> make_device_walks();
