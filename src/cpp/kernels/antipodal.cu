#include "kernels/antipodal.h"
#include "platform/launch_1d.h"

namespace {

constexpr unsigned kAntipodalBlock = 128;

}  // namespace

__global__ void __launch_bounds__(kAntipodalBlock)
    antipodal_kernel(Vec3 const* queries, unsigned query_count, AntipodalView view, Frame frame, float* output) {
  unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
  WorkTally work;
  if (i < query_count) {
    unsigned stack[antipodal::kStackCapacity];
    output[i] = antipodal::winding_number(view, frame.to_frame(queries[i]), stack, work);
  }
  work.flush_lanes(threadIdx.x % 32, i < query_count);  // every lane of the warp
}

cudaError_t compute_antipodal(Vec3 const* queries, unsigned query_count, AntipodalView const& view, Frame const& frame,
                              float* output, CUstream_st* stream) {
  return VORTAN_LAUNCH_1D(antipodal_kernel, query_count, kAntipodalBlock, 0, stream, queries, query_count, view, frame,
                          output)
      .status;
}

#if defined(VORTAN_COUNT_WORK)
WorkCounts take_antipodal_walk_counts() { return take_work_counts(); }
#endif
