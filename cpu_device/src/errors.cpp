// Error names, descriptions and the per-thread last error.
#include "runtime_state.h"

namespace cpu_device::detail {
namespace {
// Holds the latest failure recorded on this thread. Sticky errors live in the device state instead
// and are consulted only when this is cudaSuccess.
thread_local cudaError_t last_error = cudaSuccess;

struct ErrorText {
  cudaError_t error;
  const char* name;
  const char* description;
};

// Searched by value, so the order of the entries does not matter. A code without an entry gets the
// fallback texts of the two lookup functions at the end.
constexpr ErrorText kErrorTexts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid launch configuration"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice",
     "no kernel image is available for execution on the device"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no device available"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "illegal memory access"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "kernel failed; see the report on stderr"},
    {cudaErrorCooperativeLaunchTooLarge, "cudaErrorCooperativeLaunchTooLarge",
     "too many blocks for a cooperative launch"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// Returns nullptr for a code that is not in the table, which callers must handle.
const ErrorText* find_text(cudaError_t error) {
  for (const auto& text : kErrorTexts) {
    if (text.error == error) return &text;
  }
  return nullptr;
}
}  // namespace

// Returns its argument, so a failing call can record and return in one statement. Success does not
// erase an earlier failure.
cudaError_t record(cudaError_t error) {
  if (error != cudaSuccess) last_error = error;
  return error;
}

// The thread's own error comes before the sticky one. With an invalid value recorded and a launch
// failure sticky, the first clearing call returns the invalid value, and the next ones return the
// launch failure.
cudaError_t take_last_error(bool clear) {
  cudaError_t error = last_error;
  if (clear) last_error = cudaSuccess;
  // The sticky error is not copied into last_error, so after switching devices the answer follows
  // the newly selected device.
  if (error == cudaSuccess) error = device_state(current_device()).sticky_error.load();
  return error;
}

void clear_last_error() { last_error = cudaSuccess; }

}  // namespace cpu_device::detail

// An unlisted code shares its name with cudaErrorUnknown; only the description tells the two
// apart.
const char* cudaGetErrorName(cudaError_t error) {
  const auto* text = cpu_device::detail::find_text(error);
  return text ? text->name : "cudaErrorUnknown";
}

const char* cudaGetErrorString(cudaError_t error) {
  const auto* text = cpu_device::detail::find_text(error);
  return text ? text->description : "unrecognized error code";
}

// A sticky error outlives clearing: the device keeps returning it until cudaDeviceReset.
cudaError_t cudaGetLastError() { return cpu_device::detail::take_last_error(true); }
cudaError_t cudaPeekAtLastError() { return cpu_device::detail::take_last_error(false); }
