// Python companion of the CPU device: device arrays for tests and users of the CPU-device build.
#include <cpu_device/concurrency.h>
#include <cpu_device/query_path.h>
#include <cpu_device/runtime.h>
#include <cpu_device/test_controls.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace nb = nanobind;

namespace {

using HostArray = nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu>;
// An emulated device's array, or a result of vortan_module (a host array whose memory is an emulated device's).
using DeviceArrayIn = nb::ndarray<nb::ro, nb::c_contig>;

// Allocation failure becomes std::bad_alloc, which nanobind raises as MemoryError, so a test can
// tell it from other failures. The other errors become a RuntimeError whose text joins the call's
// name, the error's name and its description.
void check(cudaError_t status, char const* what) {
  if (status == cudaErrorMemoryAllocation) throw std::bad_alloc();
  if (status != cudaSuccess) {
    throw std::runtime_error(std::string(what) + ": " + cudaGetErrorName(status) + ": " + cudaGetErrorString(status));
  }
}

// Accepts the half-open range [0, count): with two devices 0 and 1 pass, while -1 and 2 raise a
// ValueError that names the range. Callers run it before Current, so a bad number is refused here
// and not by cudaSetDevice.
void check_device(int device) {
  int count = 0;
  check(cudaGetDeviceCount(&count), "cudaGetDeviceCount");
  if (device < 0 || device >= count) {
    throw std::invalid_argument("device must be in [0, " + std::to_string(count) + "), not " + std::to_string(device));
  }
}

// Runs with `device` current and restores the caller's device.
class Current {
 public:
  // The caller's device is read before the switch, since afterwards it could no longer be asked
  // for. If cudaSetDevice fails the constructor throws, and the destructor of the unfinished
  // object does not run.
  explicit Current(int device) {
    (void)cudaGetDevice(&saved_);
    check(cudaSetDevice(device), "cudaSetDevice");
  }
  // The status is dropped because this also runs while an exception from check unwinds the stack,
  // where a second throw would end the process.
  ~Current() { (void)cudaSetDevice(saved_); }

 private:
  int saved_ = 0;
};

// Rounds each element up to whole bytes before multiplying: float32 gives (32 * 1 + 7) / 8 = 4, so
// 12 elements take 48 bytes, and a 1-bit type takes (1 + 7) / 8 = 1 byte per element.
std::size_t byte_size(nb::dlpack::dtype dtype, std::size_t elements) {
  return elements * ((dtype.bits * dtype.lanes + 7) / 8);
}

// Allocates on `device`, copies the values over and hands the memory to a capsule, so the result
// does not depend on the input staying alive.
nb::ndarray<nb::array_api> to_device(HostArray array, int device) {
  check_device(device);
  std::size_t const bytes = byte_size(array.dtype(), array.size());
  void* address = nullptr;
  {
    // The block limits the switch to the allocation and the copy; the caller's device is current
    // again before the array is made.
    Current current(device);
    check(cudaMalloc(&address, bytes), "cudaMalloc");
    check(cudaMemcpy(address, array.data(), bytes, cudaMemcpyHostToDevice), "cudaMemcpy");
  }
  // A capsule needs a non-null payload, also for an empty array.
  nb::capsule owner(new void*(address), [](void* p) noexcept {
    // The payload is a heap cell holding the device address, so there are two things to free: the
    // memory the cell points to, then the cell itself.
    void** record = static_cast<void**>(p);
    (void)cudaFree(*record);
    delete record;
  });
  // DLPack keeps extents as 64-bit signed integers and nanobind takes std::size_t here, hence the
  // cast. Null strides mean C order, which the c_contig input type already requires.
  return nb::ndarray<nb::array_api>(address, array.ndim(), reinterpret_cast<std::size_t const*>(array.shape_ptr()),
                                    owner, nullptr, array.dtype(), nb::device::cuda::value, device);
}

// Takes two kinds of input: arrays labelled as CUDA memory, copied by the runtime, and arrays
// labelled as host memory, accepted when the runtime knows their address as device memory.
nb::ndarray<nb::numpy> to_numpy(DeviceArrayIn array) {
  std::size_t const bytes = byte_size(array.dtype(), array.size());
  auto* copy = new unsigned char[bytes > 0 ? bytes : 1];
  // The capsule takes the buffer before the first call that can throw, so a failed check below
  // still frees it.
  nb::capsule owner(copy, [](void* p) noexcept { delete[] static_cast<unsigned char*>(p); });
  if (array.device_type() == nb::device::cuda::value) {
    Current current(array.device_id());
    // Waits for the work of all the device's streams, since the array does not say which stream
    // last wrote it.
    check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
    if (bytes > 0) check(cudaMemcpy(copy, array.data(), bytes, cudaMemcpyDeviceToHost), "cudaMemcpy");
  } else if (bytes > 0) {
    // An empty array has no memory to look up, so it skips this test and gives an empty copy.
    cudaPointerAttributes found{};
    // Both outcomes refuse the array: an address the runtime cannot describe, and one it describes
    // as something other than device memory. Reading the last error afterwards resets it, so that
    // a failed lookup is not reported by a later, unrelated call.
    if (cudaPointerGetAttributes(&found, array.data()) != cudaSuccess || found.type != cudaMemoryTypeDevice) {
      (void)cudaGetLastError();
      throw nb::type_error("to_numpy takes an array of an emulated device or a result, not host memory.");
    }
    std::memcpy(copy, array.data(), bytes);  // a result's export waited for the query that wrote it
  }
  return nb::ndarray<nb::numpy>(copy, array.ndim(), reinterpret_cast<std::size_t const*>(array.shape_ptr()), owner,
                                nullptr, array.dtype());
}

// A view of `source`'s memory, whatever it is, that names emulated CUDA device `device`: what the array of a GPU
// framework is to the CPU device. `source` stays alive as long as the view.
nb::ndarray<nb::array_api> claim_device(nb::object source, int device) {
  // The cast asks for a read-only array so that sources that are not writable are accepted too;
  // the const_cast below only meets the constructor's parameter type.
  auto const array = nb::cast<nb::ndarray<nb::ro, nb::c_contig>>(source);
  // No values are copied and no device call is made. Passing `source` as the owner is what keeps
  // its memory alive, and `device` goes into the view as given.
  return nb::ndarray<nb::array_api>(const_cast<void*>(array.data()), array.ndim(),
                                    reinterpret_cast<std::size_t const*>(array.shape_ptr()), source, nullptr,
                                    array.dtype(), nb::device::cuda::value, device);
}

std::uint64_t create_stream(int device) {
  check_device(device);
  // A stream belongs to the device that is current when it is created, so the switch has to come
  // before cudaStreamCreate.
  Current current(device);
  cudaStream_t stream = nullptr;
  check(cudaStreamCreate(&stream), "cudaStreamCreate");
  // The handle travels through Python as an integer, the form that the `stream` arguments take;
  // destroy_stream and stream_done cast it back.
  return reinterpret_cast<std::uint64_t>(stream);
}

void destroy_stream(std::uint64_t stream) {
  check(cudaStreamDestroy(reinterpret_cast<cudaStream_t>(stream)), "cudaStreamDestroy");
}

bool stream_done(std::uint64_t stream) {
  cudaError_t const status = cudaStreamQuery(reinterpret_cast<cudaStream_t>(stream));
  // Unfinished work is an answer and not a failure, so this status is sorted out before check,
  // which would throw on it.
  if (status == cudaErrorNotReady) return false;
  check(status, "cudaStreamQuery");
  return true;
}

// The inverse of path_named: a name returned by query_path or build_path can be passed back to the
// matching setter.
std::string path_name(cpu_device::QueryPath path) {
  return path == cpu_device::QueryPath::Native ? "native" : "emulated";
}

// The comparison is exact, so 'Native' is refused. `what` only opens the message, as in "query
// path must be 'native' or 'emulated'".
cpu_device::QueryPath path_named(std::string const& name, char const* what) {
  if (name == "native") return cpu_device::QueryPath::Native;
  if (name == "emulated") return cpu_device::QueryPath::Emulated;
  throw std::invalid_argument(std::string(what) + " must be 'native' or 'emulated', not '" + name + "'");
}

// Threads per core a query may start at most: far beyond any gain, well below what exhausts the machine (a count
// of 10^8 made the thread runtime run out of memory at the next query).
constexpr unsigned kMaxHostThreadsPerCore = 64;

// Zero passes both tests and keeps its meaning of one thread per core. On a machine with 8 cores
// the limit is 64 * 8 = 512, so 512 is accepted and 513 raises a ValueError.
void set_host_threads(int threads) {
  if (threads < 0) throw std::invalid_argument("threads must be 0 or more, not " + std::to_string(threads));
  // The product is formed in 64 bits, so a large core count cannot wrap it to a small limit.
  std::uint64_t const most = std::uint64_t{kMaxHostThreadsPerCore} * static_cast<unsigned>(cpu_device::machine_cores());
  if (static_cast<std::uint64_t>(threads) > most) {
    throw std::invalid_argument("threads must be at most " + std::to_string(most) + " (" +
                                std::to_string(kMaxHostThreadsPerCore) + " per core of this machine), not " +
                                std::to_string(threads));
  }
  cpu_device::set_host_query_threads(threads);
}

}  // namespace

NB_MODULE(vortan_cpu, m) {
  m.doc() = "Device arrays and test controls of the CPU device, the stand-in for CUDA GPUs of the CPU-device build.";
  m.def("to_device", &to_device, nb::arg("array"), nb::arg("device") = 0,
        "Copy of any array-API/NumPy array on an emulated CUDA device, exported through DLPack.");
  m.def("to_numpy", &to_numpy, nb::arg("array"),
        "NumPy copy of an array that lives on an emulated CUDA device (or of a host array, such as a result).");
  m.def(
      "device_count",
      [] {
        int count = 0;
        check(cudaGetDeviceCount(&count), "cudaGetDeviceCount");
        return count;
      },
      "Number of emulated CUDA devices.");
  m.def(
      "get_device",
      [] {
        int device = 0;
        check(cudaGetDevice(&device), "cudaGetDevice");
        return device;
      },
      "The calling thread's current device.");
  // The change outlasts the call, unlike the switches made through Current.
  m.def(
      "set_device", [](int device) { check(cudaSetDevice(device), "cudaSetDevice"); }, nb::arg("device"),
      "Makes `device` current for the calling thread.");
  m.def("fail_next_allocations", &cpu_device::fail_next_allocations, nb::arg("n"),
        "Makes the next n device allocations fail with cudaErrorMemoryAllocation.");
  m.def("fail_next_launches", &cpu_device::fail_next_launches, nb::arg("n"),
        "Makes the next n kernel launches fail with cudaErrorNoKernelImageForDevice.");
  m.def("refuse_next_cooperative_launches", &cpu_device::refuse_next_cooperative_launches, nb::arg("n"),
        "Makes the next n cooperative launches fail with cudaErrorCooperativeLaunchTooLarge.");
  m.def("set_cooperative_launch", &cpu_device::set_cooperative_launch, nb::arg("device"), nb::arg("supported"),
        "Makes a device report (and honour) cooperative-launch support or its absence.");
  m.def("memory_in_use", &cpu_device::memory_in_use, nb::arg("device"), "Bytes of device memory in use.");
  m.def("memory_peak", &cpu_device::memory_peak, nb::arg("device"), "Peak of the bytes in use.");
  m.def("reset_memory_peak", &cpu_device::reset_memory_peak, nb::arg("device"),
        "Starts a new peak from the bytes in use now.");
  m.def("claim_device", &claim_device, nb::arg("array"), nb::arg("device") = 0,
        "A view of the array's memory that claims to be on emulated CUDA device `device` (for tests: a GPU "
        "framework's array is such memory to the CPU device).");
  m.def("create_stream", &create_stream, nb::arg("device") = 0, "Creates a stream on `device`; returns its handle.");
  m.def("destroy_stream", &destroy_stream, nb::arg("stream"), "Destroys a stream made by create_stream.");
  m.def("stream_done", &stream_done, nb::arg("stream"),
        "Whether all work enqueued on `stream` so far has run (a handle, or 1 and 2 for the default streams).");
  m.def(
      "hold_stream", [](std::uint64_t stream) { cpu_device::hold_stream(reinterpret_cast<cudaStream_t>(stream)); },
      nb::arg("stream"),
      "Holds `stream`: work enqueued on it from now on waits until release_held_streams(). Nothing may wait for a "
      "held stream's work on the calling thread meanwhile.");
  m.def("release_held_streams", &cpu_device::release_held_streams, "Lets the work of every held stream run.");
  m.def(
      "query_path", [] { return path_name(cpu_device::query_path()); },
      "Which code answers engines' queries: 'native' (the host walk) or 'emulated' (the kernels on emulated warps).");
  // path_named runs first, so an unknown name raises and leaves the selection as it was.
  m.def(
      "set_query_path", [](std::string const& path) { cpu_device::set_query_path(path_named(path, "query path")); },
      nb::arg("path"),
      "Selects 'native' or 'emulated' for every later query (initially VORTAN_CPU_QUERY_PATH, native when unset).");
  m.def(
      "build_path", [] { return path_name(cpu_device::build_path()); },
      "Which code builds and refits engines' hierarchies: 'native' (host code) or 'emulated' (the kernels on "
      "emulated warps); both make the same records.");
  m.def(
      "set_build_path", [](std::string const& path) { cpu_device::set_build_path(path_named(path, "build path")); },
      nb::arg("path"),
      "Selects 'native' or 'emulated' for every later build and refit (initially VORTAN_CPU_BUILD_PATH, native when "
      "unset).");
  m.def("leaf_parts", &cpu_device::host_leaf_parts,
        "Whether the native query walk opens a leaf cluster through its parts of four primitives (True) or sums "
        "the whole leaf exactly (False).");
  m.def("set_leaf_parts", &cpu_device::set_host_leaf_parts, nb::arg("on"),
        "Selects the native query walk's opening of leaf clusters for every later query (initially on, off when "
        "VORTAN_CPU_LEAF_PARTS is 'off').");
  m.def("host_threads", &cpu_device::host_query_threads,
        "OS threads of the native query and build paths; 0 means one per core.");
  // Bound to the checking function above and not to the runtime's setter, so the limit per core
  // holds for Python callers.
  m.def("set_host_threads", &set_host_threads, nb::arg("threads"),
        "Sets the OS threads of the native query and build paths; 0 means one per core, at most 64 per core.");
}
