// The CUDA build has no host build: its records live in GPU memory, which host code cannot write. The entry points
// exist so that the engine links; native_host_build() is false there, so nothing calls them.
#include <stdexcept>

#include "geometry.h"
#include "host/leaf_parts.h"
#include "host/native_build.h"
#include "host/upward_pass.h"

namespace vortan::host {

template <typename T>
Bvh8Shape build_hierarchy(SoAView<T>, unsigned, NativeBuildTarget const&, int) {
  throw std::logic_error("The CUDA build has no host build of the hierarchy.");
}

void upward_pass(BVH8Node const*, LeafPointers const*, unsigned, AABB const*, TailorCoefficientsF16 const*,
                 TailorCoefficientsF16*) {
  throw std::logic_error("The CUDA build has no host upward pass.");
}

template <typename T>
void build_leaf_parts(SoAView<T>, unsigned, ChildRecords*, int) {
  throw std::logic_error("The CUDA build has no host level below its leaves.");
}

template Bvh8Shape build_hierarchy<Triangle>(SoAView<Triangle>, unsigned, NativeBuildTarget const&, int);
template Bvh8Shape build_hierarchy<PointNormal>(SoAView<PointNormal>, unsigned, NativeBuildTarget const&, int);
template void build_leaf_parts<Triangle>(SoAView<Triangle>, unsigned, ChildRecords*, int);

}  // namespace vortan::host
