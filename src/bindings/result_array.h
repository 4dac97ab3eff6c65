// What a query hands to Python: a DLPack array whose export orders the consumer's stream after the query that
// wrote it. The DLPack protocol puts that ordering on the producer; nanobind's own arrays ignore the `stream` their
// consumer passes, so results go out in this wrapper.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "caller_stream.h"
#include "platform/device_build.h"
#include "utils.h"

namespace vortan_bindings {

namespace nb = nanobind;

struct ResultArray {
  nb::object array;  // a nanobind array that owns the memory (and, through its deleter, `written`)
  int device = 0;
  cudaEvent_t written = nullptr;  // recorded after the query; none for an empty result
  std::vector<std::size_t> shape;
  char const* dtype = "float32";  // a numpy-style name of the values' type: float32, or uint32 for indices
};

// Blocks the host until the query that wrote `result` has run; other Python threads run meanwhile.
inline void wait_on_host(ResultArray const& result) {
  if (result.written == nullptr) return;
  DeviceScope scope(result.device);
  bool waited = false;
  {
    nb::gil_scoped_release unlocked;
    waited = VORTAN_CHECK(cudaEventSynchronize(result.written));
  }
  if (!waited) {
    throw std::runtime_error(std::string("Could not wait for the query that wrote the result: ") +
                             cudaGetErrorString(cudaGetLastError()));
  }
}

inline nb::tuple shape_of(ResultArray const& result) {
  nb::list extents;
  for (std::size_t const extent : result.shape) extents.append(extent);
  return nb::tuple(extents);
}

inline std::string describe(ResultArray const& result) {
  return "ResultArray(shape=" + std::string(nb::repr(shape_of(result)).c_str()) + ", dtype=" + result.dtype +
         ", device=" + (vortan::platform::kDeviceMemoryIsHostMemory ? "cpu_device:" : "cuda:") +
         std::to_string(result.device) + ")";
}

// The stream a `__dlpack__(stream=...)` consumer names, by the protocol's rules for CUDA: None is the legacy default
// stream, 1 the legacy and 2 the per-thread default stream, -1 asks for no ordering (no stream), 0 is ambiguous and
// refused; any other value is a stream handle. Anything but an integer or None is a TypeError, an integer no
// stream handle can be (beyond 64 signed bits, or below -1) a ValueError.
inline std::optional<std::uint64_t> consumer_stream(nb::handle stream) {
  if (stream.is_none()) return 1;
  if (!PyLong_Check(stream.ptr())) {
    throw nb::type_error(
        ("stream must be an integer or None, not " + std::string(nb::inst_name(stream).c_str())).c_str());
  }
  int overflow = 0;
  long long const value = PyLong_AsLongLongAndOverflow(stream.ptr(), &overflow);
  if (overflow != 0) {
    throw std::invalid_argument("stream " + std::string(nb::str(stream).c_str()) + " is not a CUDA stream.");
  }
  if (value == -1) return std::nullopt;
  if (value == 0) {
    throw std::invalid_argument(
        "stream=0 is ambiguous for CUDA in the DLPack protocol: pass 1 (legacy default stream), 2 (per-thread default "
        "stream), a stream handle, None or -1.");
  }
  if (value < -1) throw std::invalid_argument("stream " + std::to_string(value) + " is not a CUDA stream.");
  return static_cast<std::uint64_t>(value);
}

// `array.__dlpack__(...)` after the consumer's stream was made to wait for the query, without blocking the host.
// On the CPU device a result is a host array, and its consumers are the host: without a stream (as the DLPack
// protocol calls a host array's export) the export waits for the query on the host.
inline nb::object export_after_query(ResultArray const& result, nb::object stream, nb::object max_version,
                                     nb::object dl_device, nb::object copy) {
  if (vortan::platform::kDeviceMemoryIsHostMemory && stream.is_none()) {
    wait_on_host(result);
  } else if (std::optional<std::uint64_t> const handle = consumer_stream(stream)) {
    require_stream_of_device(*handle, result.device);
    DeviceScope scope(result.device);
    if (result.written != nullptr &&
        !VORTAN_CHECK(cudaStreamWaitEvent(reinterpret_cast<cudaStream_t>(*handle), result.written, 0))) {
      throw std::runtime_error("Could not order stream " + std::to_string(*handle) +
                               " after the query: " + cudaGetErrorString(cudaGetLastError()));
    }
  }
  return result.array.attr("__dlpack__")(nb::arg("max_version") = max_version, nb::arg("dl_device") = dl_device,
                                         nb::arg("copy") = copy);
}

// `np.asarray(result, dtype, copy)`: on the CPU device the values, read in place once the query has run (a copy
// only where dtype or copy asks for one); in the CUDA build a TypeError that says how to fetch them.
inline nb::object as_numpy(ResultArray const& result, nb::object dtype, nb::object copy) {
  if constexpr (!vortan::platform::kDeviceMemoryIsHostMemory) {
    throw nb::type_error((describe(result) + " " + vortan::platform::kResultToNumpyAdvice).c_str());
  } else {
    nb::module_ const numpy = nb::module_::import_("numpy");
    wait_on_host(result);
    nb::object values = numpy.attr("from_dlpack")(result.array);
    bool const convert = !dtype.is_none() && !values.attr("dtype").equal(numpy.attr("dtype")(dtype));
    if (convert && !copy.is_none() && !nb::cast<bool>(copy)) {
      throw nb::value_error("A copy is needed to convert the result to that dtype, but copy=False was given.");
    }
    if (convert) return values.attr("astype")(dtype);
    if (!copy.is_none() && nb::cast<bool>(copy)) return values.attr("copy")();
    return values;
  }
}

}  // namespace vortan_bindings
