// The Python module: class VortanEngine, argument acceptance and checks, result arrays.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "caller_stream.h"
#include "device_memory.h"
#include "engine_texts.h"
#include "platform/device_build.h"
#include "result_array.h"
#include "utils.h"
#include "vortan_cuda/vortan_backend.h"

namespace nb = nanobind;
using namespace vortan_texts;

namespace {

// Inputs of any device, so that a host array (a NumPy array) reaches the check that says what to do with it
// (vortan_bindings::input_device) instead of failing every overload.
template <nb::ssize_t... Shape>
using FloatArray = nb::ndarray<float, nb::array_api, nb::shape<Shape...>, nb::c_contig>;
using IndexArray = nb::ndarray<std::uint32_t, nb::array_api, nb::shape<-1, 3>, nb::c_contig>;

// One engine: triangles (a soup or a mesh) or oriented points.
struct VortanEngine {
  // The alternative is fixed when the engine is made and decides which members answer:
  // with_backend serves both kinds, while points() and triangles() give null for the other kind.
  std::variant<std::unique_ptr<VortanBackend<Triangle>>, std::unique_ptr<VortanBackend<PointNormal>>> backend;
  // How `solve_normals` reached the engine's normals; empty for engines built from normals or triangles.
  std::optional<VortanBackend<PointNormal>::SolveReport> solve_report;

  // Calls `f` with the backend of the engine's kind.
  template <typename F>
  decltype(auto) with_backend(F&& f) const {
    // `f` is compiled for both backends, so its body must be valid for each and must return the
    // same type for each, as std::visit requires. A const unique_ptr still yields a mutable
    // backend, which is how refit can change the engine through this const method.
    return std::visit([&](auto const& held) -> decltype(auto) { return f(*held); }, backend);
  }
  // Null for a triangle engine, which callers turn into their own error message. The engine keeps
  // ownership, so the pointer is good only as long as the engine lives.
  VortanBackend<PointNormal> const* points() const {
    auto const* held = std::get_if<std::unique_ptr<VortanBackend<PointNormal>>>(&backend);
    return held != nullptr ? held->get() : nullptr;
  }
  // The counterpart of points(): null for an engine of oriented points. antipodal uses it to
  // refuse a point cloud.
  VortanBackend<Triangle> const* triangles() const {
    auto const* held = std::get_if<std::unique_ptr<VortanBackend<Triangle>>>(&backend);
    return held != nullptr ? held->get() : nullptr;
  }
};

// A capsule that owns `address`: `release` frees it when the last user lets go. It holds a record, since a
// capsule cannot hold the null address of an empty array.
template <typename Release>
nb::capsule owning_capsule(float* address, Release release) {
  // The release callable is stored by value beside the address because the capsule's callback is a
  // plain function pointer and can capture nothing; whatever it needs must come in through the
  // payload.
  struct Owner {
    float* address;
    Release release;
  };
  // The callback is noexcept since it runs when Python drops the last reference, where there is no
  // C++ caller to catch an exception.
  return nb::capsule(new Owner{address, release}, [](void* payload) noexcept {
    auto* owner = static_cast<Owner*>(payload);
    owner->release(owner->address);
    delete owner;
  });
}

// An array of `Scalar` with extents `shape` on `device` that owns `address`, of nanobind's type `Array`. The CPU
// device's memory is host memory, and its arrays say so.
template <typename Array, typename Scalar, typename Release>
Array owning_array_of(Scalar* address, std::size_t dimensions, std::size_t const* shape, int device, Release release) {
  // Only the address passes through float*; the element type of the array comes from
  // nb::dtype<Scalar>() below. The capsule exists before the array, so the memory already has an
  // owner while the array is built.
  nb::capsule capsule = owning_capsule(reinterpret_cast<float*>(address), release);
  if constexpr (vortan::platform::kDeviceMemoryIsHostMemory) {
    // Host memory is reported as CPU device 0 whatever `device` is. The engine's own device number
    // is not lost: ResultArray carries it separately.
    return Array(address, dimensions, shape, capsule, nullptr, nb::dtype<Scalar>(), nb::device::cpu::value, 0);
  } else {
    return Array(address, dimensions, shape, capsule, nullptr, nb::dtype<Scalar>(), nb::device::cuda::value, device);
  }
}

// A float array on `device` that owns `address`. `Shape` gives the declared extents; `n` is the first one.
template <nb::ssize_t... Shape, typename Release>
FloatArray<Shape...> owning_array(float* address, std::size_t n, int device, Release release) {
  // Each negative extent is replaced by n and the others are kept: with n = 5, <-1, 3> gives {5,
  // 3} and <-1, 3, 3> gives {5, 3, 3}.
  std::size_t const shape[] = {(Shape < 0 ? n : static_cast<std::size_t>(Shape))...};
  return owning_array_of<FloatArray<Shape...>>(address, sizeof...(Shape), shape, device, release);
}

// Result memory is released through its deleter, after the query that wrote it; its export orders the consumer's
// stream after that query too.
template <nb::ssize_t... Shape>
vortan_bindings::ResultArray wrap_result(DeviceArray array, std::size_t n, int device) {
  // The deleter is copied before release(), which gives up the memory without freeing it. The copy
  // then serves twice: as the capsule's release callable and as the source of the `written` event
  // that exports wait for.
  CudaDeleter const deleter = array.get_deleter();
  std::size_t const shape[] = {(Shape < 0 ? n : static_cast<std::size_t>(Shape))...};
  // `written` here is the same event the capsule's deleter holds, so it must be used only while
  // `array` lives; keeping both in one ResultArray ensures that. The dtype is left at its default,
  // float32, which is what this function wraps.
  return {nb::cast(owning_array<Shape...>(array.release(), n, device, deleter)),
          device,
          deleter.written,
          {std::begin(shape), std::end(shape)}};
}

// A result of 4-byte `Scalar`s (float32, uint32 indices) with the extents `shape`.
template <typename Scalar>
vortan_bindings::ResultArray wrap_result_of(DeviceArray array, std::initializer_list<std::size_t> shape, int device) {
  // DeviceArray hands out float addresses, which are reinterpreted below as Scalar. Equal element
  // size keeps the extents true for the memory: 6 floats become 6 indices, not 3 or 12.
  static_assert(sizeof(Scalar) == sizeof(float));
  CudaDeleter const deleter = array.get_deleter();
  auto* const address = reinterpret_cast<Scalar*>(array.release());
  using Array = nb::ndarray<Scalar, nb::array_api, nb::c_contig>;
  // The array type declares no extents, so one template covers (n,), (n, 3) and (n, k). The dtype
  // name has just two outcomes, so a Scalar other than float or std::uint32_t would need a name of
  // its own here.
  return {nb::cast(owning_array_of<Array>(address, shape.size(), shape.begin(), device, deleter)), device,
          deleter.written, std::vector<std::size_t>(shape), std::is_same_v<Scalar, float> ? "float32" : "uint32"};
}

// `label` names the array in the message ("Queries", "grad_output"); its memory must be the engine build's own.
template <typename Array>
void require_engine_device(Array const& array, int engine_device, char const* label = "Queries",
                           char const* name = "queries") {
  // `name` is the Python argument's name for the messages of input_device, while `label` opens the
  // message below; they differ for queries, where the label is capitalised.
  int const device = vortan_bindings::input_device(array, name);
  // The backends get bare pointers, which carry no device, so this comparison has to be made while
  // the array's description is still at hand.
  if (device != engine_device) {
    throw std::runtime_error(std::string(label) + " must reside on the CUDA device of the engine (device " +
                             std::to_string(engine_device) + "), not on device " + std::to_string(device) + ".");
  }
}

// The arguments every gradient member takes besides grad_output, checked as a query's are.
struct GradientKeywords {
  // Optional, so that leaving queries out differs from passing an empty array; gradient_batch
  // records the difference in has_queries.
  std::optional<FloatArray<-1, 3>> queries;
  // An absent beta, epsilon or exact stays absent up to the backend; no default is filled in on
  // this side.
  std::optional<float> beta;
  std::optional<float> epsilon;
  std::optional<bool> exact;
  std::uint64_t stream;
};

// Checks the arrays and the stream, then packs the optional arguments for the backend. The batch
// borrows the queries' address, so `keywords` must outlive its use; in def_gradient both are
// locals of the same call.
template <typename Backend>
typename Backend::GradientBatch gradient_batch(Backend const& backend, FloatArray<-1> const& grad_output,
                                               GradientKeywords const& keywords) {
  require_engine_device(grad_output, backend.device_id(), "grad_output", "grad_output");
  typename Backend::GradientBatch batch;
  if (keywords.queries) {
    require_engine_device(*keywords.queries, backend.device_id());
    // A flag of its own, because the address of an empty queries array may be null and so cannot
    // tell "none given" from "given, but empty".
    batch.has_queries = true;
    batch.queries = keywords.queries->data();
    batch.count = keywords.queries->shape(0);
  }
  batch.beta = keywords.beta;
  batch.epsilon = keywords.epsilon;
  batch.exact = keywords.exact;
  // The stream is only checked here. It is not part of the batch, and def_gradient passes it to
  // `compute` separately.
  vortan_bindings::require_stream_of_device(keywords.stream, backend.device_id());
  return batch;
}

// The query count of a signed distance's gradient, its arrays and stream checked: one value of grad_output per query.
std::size_t checked_signed_distance_gradient(FloatArray<-1> const& grad_output, FloatArray<-1, 3> const& queries,
                                             int engine_device, std::uint64_t stream) {
  // Devices come first, then the stream, then the lengths, so an array on the wrong device is
  // reported as such even when its length is wrong too.
  require_engine_device(grad_output, engine_device, "grad_output", "grad_output");
  require_engine_device(queries, engine_device);
  vortan_bindings::require_stream_of_device(stream, engine_device);
  std::size_t const n = queries.shape(0);
  // The backend receives one count for both arrays, so it could not notice a difference itself: 5
  // queries with 4 values stop here, before anything is enqueued.
  if (grad_output.shape(0) != n) {
    throw std::invalid_argument("grad_output holds " + std::to_string(grad_output.shape(0)) +
                                " values, but queries holds " + std::to_string(n) +
                                " points: one value per query is needed.");
  }
  return n;
}

// A gradient with respect to the positions as a Python array: a soup's corners are rows of three vertices each, a
// mesh's vertices and a cloud's points rows.
template <typename Backend>
nb::object position_rows(Backend const& backend, DeviceArray gradient) {
  // The gradient takes the shape of the positions the engine was built from, the same shape refit
  // accepts. A soup of 10 triangles gives (10, 3, 3), which is 90 floats; a mesh of 8 vertices
  // gives (8, 3), which is 24.
  if (backend.is_triangle_soup()) {
    return nb::cast(wrap_result<-1, 3, 3>(std::move(gradient), backend.point_count(), backend.device_id()));
  }
  // The row count is the backend's position_rows(), as in refit's check, and so follows a mesh's
  // vertices and not its triangles.
  return nb::cast(wrap_result<-1, 3>(std::move(gradient), backend.position_rows(), backend.device_id()));
}

// Registers a gradient member: `compute(backend, grad_output, batch, stream)` returns the result as a Python
// array.
template <typename Class, typename Compute>
void def_gradient(Class& cls, char const* name, char const* signature, char const* doc, Compute compute) {
  // `compute` is captured by value because the bound method outlives this call. The parameters of
  // the lambda and the nb::arg list below must stay in the same order, since nanobind pairs them
  // by position.
  cls.def(
      name,
      [compute](VortanEngine const& self, FloatArray<-1> grad_output, std::optional<FloatArray<-1, 3>> queries,
                std::optional<float> beta, std::optional<float> epsilon, std::optional<bool> exact,
                std::uint64_t stream) -> nb::object {
        // Holds the queries array for the rest of the call, so the address taken by gradient_batch
        // stays valid until `compute` returns.
        GradientKeywords const keywords{std::move(queries), beta, epsilon, exact, stream};
        // The return type is spelled out so that both kinds of backend give nb::object, whatever
        // `compute` itself returns.
        return self.with_backend([&](auto const& backend) -> nb::object {
          auto const batch = gradient_batch(backend, grad_output, keywords);
          return compute(backend, grad_output, batch, stream);
        });
      },
      nb::arg("grad_output"), nb::arg("queries") = nb::none(), nb::arg("beta") = nb::none(),
      nb::arg("epsilon") = nb::none(), nb::arg("exact") = nb::none(), nb::arg("stream") = 0, nb::sig(signature), doc);
}

// Checks the inputs, fills in missing targets, builds a backend from the positions alone and lets
// it solve for the normals. The solver's report is kept with the engine and later read through
// solve_info.
VortanEngine solve_normals(FloatArray<-1, 3> pc, FloatArray<-1, 3> extra_points, FloatArray<-1> extra_wn,
                           std::optional<FloatArray<-1>> pc_wn, float alpha_extra, float tolerance,
                           unsigned max_iterations, float damping, float orientation_damping,
                           std::optional<float> epsilon, float noise_smoothing, bool mend_weak_normals,
                           bool /*verbose: the solver prints no line*/) {
  // The point cloud decides the device; the other arrays are compared with it, and the backend is
  // created there.
  int const device = vortan_bindings::input_device(pc, "pc");
  std::size_t const n = pc.shape(0);
  if (vortan_bindings::input_device(extra_points, "extra_points") != device ||
      vortan_bindings::input_device(extra_wn, "extra_wn") != device) {
    throw std::runtime_error("All input arrays must reside on the same CUDA device.");
  }
  // The solver gets the number of extra points only, so a shorter extra_wn would be read past its
  // end: 100 extra points need exactly 100 targets.
  if (extra_wn.shape(0) != extra_points.shape(0)) {
    throw std::invalid_argument("extra_wn holds " + std::to_string(extra_wn.shape(0)) +
                                " values, but extra_points holds " + std::to_string(extra_points.shape(0)) +
                                " points: one target per extra point is needed.");
  }
  if (pc_wn) {
    if (vortan_bindings::input_device(*pc_wn, "pc_wn") != device) {
      throw std::runtime_error("pc_wn must reside on the same CUDA device as pc.");
    }
    if (pc_wn->shape(0) != n) throw std::runtime_error("pc_wn must have one value per point.");
  } else {
    // The default targets live on the device of the point cloud, whatever device is current.
    DeviceScope scope(device);
    // Four bytes per float, computed in 64 bits: 1000 points need 4000 bytes.
    float* targets = vortan_cuda::cuda_allocate(4 * static_cast<std::uint64_t>(n));
    // A null address means failure only if memory was asked for; an empty cloud may have none and
    // goes on.
    if (targets == nullptr && n > 0) throw std::bad_alloc();
    // Ownership passes to the array before the fill, so an exception from the fill or the solver
    // still frees the memory. Storing it in pc_wn lets the code below treat given and default
    // targets alike, and keeps them alive until the function returns.
    pc_wn = owning_array<-1>(targets, n, device, [](float* address) { vortan_cuda::cuda_free(address); });
    // Without pc_wn each point gets the target 0.5.
    vortan_cuda::thrust_fill_float(targets, n, 0.5f);
  }
  auto backend = VortanBackend<PointNormal>::CreateForSolver(pc.data(), n, device);
  VortanBackend<PointNormal>::SolveSettings settings;
  settings.tolerance = tolerance;
  settings.max_iterations = max_iterations;
  settings.damping = damping;
  settings.orientation_damping = orientation_damping;
  // None is passed on as -1, the same value that compute and brute_force have as their default
  // epsilon.
  settings.epsilon = epsilon.value_or(-1.0f);
  settings.noise_smoothing = noise_smoothing;
  settings.mend_weak_normals = mend_weak_normals;
  // The pointers are borrowed for the call; the arrays behind them are parameters of this function
  // and live until it returns.
  auto const report = backend->solve_for_normals(pc.data(), extra_points.data(), extra_points.shape(0), extra_wn.data(),
                                                 pc_wn->data(), alpha_extra, settings);
  // Setting the report is what separates this engine from those made by __init__: its solve_info
  // is a dict and theirs is None.
  return VortanEngine{std::move(backend), report};
}

}  // namespace

NB_MODULE(vortan_module, m) {
  m.doc() = kModuleDoc;
  m.attr("__version__") = VORTAN_VERSION;
  m.attr("device_build") = vortan::platform::kDeviceBuild;

  // Query results are cast to this class, which nanobind can do only once it is registered. The
  // keywords of __dlpack__ are listed in the parameter order of export_after_query, since nanobind
  // pairs them by position. __len__ may read the first extent directly, because wrap_result and
  // wrap_result_of are called with at least one.
  nb::class_<vortan_bindings::ResultArray>(m, "ResultArray", kResultArrayDoc)
      .def("__dlpack__", &vortan_bindings::export_after_query, nb::kw_only(), nb::arg("stream") = nb::none(),
           nb::arg("max_version") = nb::none(), nb::arg("dl_device") = nb::none(), nb::arg("copy") = nb::none())
      .def("__dlpack_device__",
           [](vortan_bindings::ResultArray const& self) { return self.array.attr("__dlpack_device__")(); })
      .def("__array__", &vortan_bindings::as_numpy, nb::arg("dtype") = nb::none(), nb::arg("copy") = nb::none())
      .def_prop_ro("shape", &vortan_bindings::shape_of)
      .def_prop_ro("dtype", [](vortan_bindings::ResultArray const& self) { return self.dtype; })
      .def("__len__", [](vortan_bindings::ResultArray const& self) { return self.shape.front(); })
      .def("__repr__", &vortan_bindings::describe);

  // Kept in a variable because def_gradient, refit and dump add their members in later statements.
  nb::class_<VortanEngine> engine(m, "VortanEngine");
  // The three __init__ overloads are told apart by the array types: a triangle soup has three
  // dimensions, a mesh takes uint32 indices as its second array, and a cloud takes float normals
  // there. Changing a type or a shape here changes which overload a call reaches.
  engine
      .def(
          "__init__",
          [](VortanEngine* self, FloatArray<-1, 3, 3> triangles, std::uint64_t stream, bool verbose) {
            int const device = vortan_bindings::input_device(triangles, "triangles");
            // The stream is checked against the device of the input, as there is no engine yet to
            // ask.
            vortan_bindings::require_stream_of_device(stream, device);
            auto backend = VortanBackend<Triangle>::CreateFromTriangles(triangles.data(), triangles.shape(0), device,
                                                                        stream, verbose);
            // nanobind hands __init__ raw storage, so the object is constructed in place and not
            // assigned. This comes last: if a check or the build throws, no engine has been
            // constructed.
            new (self) VortanEngine{std::move(backend), std::nullopt};
          },
          nb::arg("triangles"), nb::arg("stream") = 0, nb::kw_only(), nb::arg("verbose") = true,
          nb::sig(kTrianglesSignature), kTrianglesDoc)
      .def(
          "__init__",
          [](VortanEngine* self, FloatArray<-1, 3> vertices, IndexArray triangle_indices, std::uint64_t stream,
             bool verbose) {
            int const device = vortan_bindings::input_device(vertices, "vertices");
            // The index array is used together with the vertices in one build, so both must be on
            // the device that `vertices` names.
            if (vortan_bindings::input_device(triangle_indices, "triangle_indices") != device) {
              throw std::runtime_error("Vertices and triangle_indices must be on the same CUDA device.");
            }
            vortan_bindings::require_stream_of_device(stream, device);
            // Vertices and triangles are counted separately: a cube's 8 corners and 12 triangles
            // arrive as (8, 3) and (12, 3).
            auto backend =
                VortanBackend<Triangle>::CreateFromMesh(vertices.data(), vertices.shape(0), triangle_indices.data(),
                                                        triangle_indices.shape(0), device, stream, verbose);
            new (self) VortanEngine{std::move(backend), std::nullopt};
          },
          nb::arg("vertices"), nb::arg("triangle_indices"), nb::arg("stream") = 0, nb::kw_only(),
          nb::arg("verbose") = true, nb::sig(kMeshSignature), kMeshDoc)
      .def(
          "__init__",
          [](VortanEngine* self, FloatArray<-1, 3> points, FloatArray<-1, 3> normals, std::uint64_t stream,
             bool verbose) {
            int const device = vortan_bindings::input_device(points, "points");
            if (vortan_bindings::input_device(normals, "normals") != device) {
              throw std::runtime_error("Points and Normals must be on the same CUDA device.");
            }
            // The build below takes a single count for both arrays, so equal lengths are a
            // precondition: 5 points with 4 normals would have it read past the normals' end.
            if (points.shape(0) != normals.shape(0)) {
              throw std::runtime_error("Shape of points must be equal to shape of normals.");
            }
            vortan_bindings::require_stream_of_device(stream, device);
            auto backend = VortanBackend<PointNormal>::CreateFromPoints(points.data(), normals.data(), points.shape(0),
                                                                        device, stream, verbose);
            new (self) VortanEngine{std::move(backend), std::nullopt};
          },
          nb::arg("points"), nb::arg("normals"), nb::arg("stream") = 0, nb::kw_only(), nb::arg("verbose") = true,
          nb::sig(kPointsSignature), kPointsDoc)
      .def_static("solve_normals", &solve_normals, nb::arg("pc"), nb::arg("extra_points"), nb::arg("extra_wn"),
                  nb::arg("pc_wn") = nb::none(), nb::arg("alpha_extra") = 0.2f, nb::arg("tolerance") = 1e-3f,
                  nb::arg("max_iterations") = 200u, nb::arg("damping") = 0.2f, nb::arg("orientation_damping") = 0.3f,
                  nb::arg("epsilon") = nb::none(), nb::arg("noise_smoothing") = 3.5f,
                  nb::arg("mend_weak_normals") = true, nb::kw_only(), nb::arg("verbose") = true,
                  nb::sig(kSolveNormalsSignature), kSolveNormalsDoc)
      .def_prop_ro(
          "solve_info",
          [](VortanEngine const& self) -> nb::object {
            // Engines made by __init__ have no report, so Python sees None and can test for it.
            // refit leaves the report alone, so afterwards it still describes the original solve.
            if (!self.solve_report) return nb::none();
            auto const& report = *self.solve_report;
            // A new dict is filled on each access, so a caller who edits it does not change the
            // engine's report.
            nb::dict info;
            info["iterations"] = report.iterations;
            info["relative_residual"] = report.relative_residual;
            info["relative_misfit"] = report.relative_misfit;
            info["noise"] = report.noise;
            info["epsilon"] = report.epsilon;
            info["orientation_points"] = report.orientation_points;
            info["orientation_iterations"] = report.orientation_iterations;
            info["converged"] = report.converged;
            return info;
          },
          nb::sig(kSolveInfoSignature), kSolveInfoDoc)
      .def_prop_ro(
          "scaled_normals",
          [](VortanEngine const& self) -> nb::object {
            // Asks for the backend of oriented points directly and not through with_backend,
            // because get_normals is wanted for that kind only and a triangle engine needs its own
            // error.
            VortanBackend<PointNormal> const* const points = self.points();
            if (points == nullptr) {
              throw std::runtime_error("Normals are not explicitly stored for triangle based geometry.");
            }
            auto const& backend = *points;
            // A new array of its own, not a view into the engine.
            return nb::cast(wrap_result<-1, 3>(backend.get_normals(), backend.point_count(), backend.device_id()));
          },
          nb::sig(kScaledNormalsSignature), kScaledNormalsDoc)
      .def(
          "compute",
          [](VortanEngine const& self, FloatArray<-1, 3> queries, float beta, float epsilon, std::uint64_t stream) {
            // The lambda names no return type: both kinds of backend end in wrap_result<-1>, so
            // the types agree as with_backend needs.
            return self.with_backend([&](auto const& backend) {
              require_engine_device(queries, backend.device_id());
              // Device and stream are checked before the backend call, so a refused query enqueues
              // nothing.
              vortan_bindings::require_stream_of_device(stream, backend.device_id());
              // One float per query: 1000 queries give an array of shape (1000,). The event
              // recorded for the query travels in the array's deleter, from which wrap_result
              // takes it.
              return wrap_result<-1>(backend.compute(queries.data(), queries.shape(0), beta, epsilon, stream),
                                     queries.shape(0), backend.device_id());
            });
          },
          nb::arg("queries"), nb::arg("beta") = -1.0, nb::arg("epsilon") = -1.0, nb::arg("stream") = 0,
          nb::sig(kComputeSignature), kComputeDoc)
      .def(
          "brute_force",
          [](VortanEngine const& self, FloatArray<-1, 3> queries, float epsilon, std::uint64_t stream) {
            // Follows the steps of compute but takes no beta.
            return self.with_backend([&](auto const& backend) {
              require_engine_device(queries, backend.device_id());
              vortan_bindings::require_stream_of_device(stream, backend.device_id());
              return wrap_result<-1>(backend.brute_force(queries.data(), queries.shape(0), epsilon, stream),
                                     queries.shape(0), backend.device_id());
            });
          },
          nb::arg("queries"), nb::arg("epsilon") = -1.0, nb::arg("stream") = 0, nb::sig(kBruteForceSignature),
          kBruteForceDoc)
      .def(
          "antipodal",
          [](VortanEngine const& self, FloatArray<-1, 3> queries, std::uint64_t stream) {
            // Resolved before the queries are looked at, so a point cloud is refused with this
            // message whatever the arguments are.
            VortanBackend<Triangle> const* const triangles = self.triangles();
            if (triangles == nullptr) {
              throw std::runtime_error(
                  "antipodal needs triangles: a point cloud has no surface for rays to cross; use compute or "
                  "brute_force.");
            }
            auto const& backend = *triangles;
            require_engine_device(queries, backend.device_id());
            vortan_bindings::require_stream_of_device(stream, backend.device_id());
            return wrap_result<-1>(backend.antipodal(queries.data(), queries.shape(0), stream), queries.shape(0),
                                   backend.device_id());
          },
          nb::arg("queries"), nb::arg("stream") = 0, nb::sig(kAntipodalSignature), kAntipodalDoc)
      .def(
          "closest_points",
          [](VortanEngine const& self, FloatArray<-1, 3> queries, float max_distance, std::uint64_t stream) {
            return self.with_backend([&](auto const& backend) {
              require_engine_device(queries, backend.device_id());
              vortan_bindings::require_stream_of_device(stream, backend.device_id());
              // Read once, since the same count sizes the query and all three result arrays.
              std::size_t const n = queries.shape(0);
              auto arrays = backend.closest_points(queries.data(), n, max_distance, stream);
              int const device = backend.device_id();
              // Four queries give the shapes (4,), (4,) and (4, 3). Each element moves a different
              // member of `arrays`, so the order in which the arguments are evaluated does not
              // matter, and each result owns its memory and can outlive the other two.
              return nb::make_tuple(wrap_result_of<float>(std::move(arrays.distance), {n}, device),
                                    wrap_result_of<std::uint32_t>(std::move(arrays.index), {n}, device),
                                    wrap_result_of<float>(std::move(arrays.point), {n, 3}, device));
            });
          },
          nb::arg("queries"), nb::arg("max_distance") = INFINITY, nb::arg("stream") = 0,
          nb::sig(kClosestPointsSignature), kClosestPointsDoc)
      .def(
          "signed_distance",
          [](VortanEngine const& self, FloatArray<-1, 3> queries, float beta, float max_distance,
             std::uint64_t stream) {
            // max_distance takes the place that epsilon has in compute; its default is infinity.
            return self.with_backend([&](auto const& backend) {
              require_engine_device(queries, backend.device_id());
              vortan_bindings::require_stream_of_device(stream, backend.device_id());
              return wrap_result<-1>(
                  backend.signed_distance(queries.data(), queries.shape(0), beta, max_distance, stream),
                  queries.shape(0), backend.device_id());
            });
          },
          nb::arg("queries"), nb::arg("beta") = -1.0, nb::arg("max_distance") = INFINITY, nb::arg("stream") = 0,
          nb::sig(kSignedDistanceSignature), kSignedDistanceDoc)
      .def(
          "grad_signed_distance",
          [](VortanEngine const& self, FloatArray<-1> grad_output, FloatArray<-1, 3> queries, float beta,
             float max_distance, std::uint64_t stream) {
            return self.with_backend([&](auto const& backend) {
              std::size_t const n = checked_signed_distance_gradient(grad_output, queries, backend.device_id(), stream);
              // One row of three per query, so the result has the shape of `queries`, and n is
              // known to match grad_output as well.
              return wrap_result<-1, 3>(
                  backend.grad_signed_distance(grad_output.data(), queries.data(), n, beta, max_distance, stream), n,
                  backend.device_id());
            });
          },
          nb::arg("grad_output"), nb::arg("queries"), nb::arg("beta") = -1.0, nb::arg("max_distance") = INFINITY,
          nb::arg("stream") = 0, nb::sig(kGradSignedDistanceSignature), kGradSignedDistanceDoc)
      .def(
          "grad_signed_distance_points",
          [](VortanEngine const& self, FloatArray<-1> grad_output, FloatArray<-1, 3> queries, float beta,
             float max_distance, std::uint64_t stream) {
            return self.with_backend([&](auto const& backend) {
              std::size_t const n = checked_signed_distance_gradient(grad_output, queries, backend.device_id(), stream);
              // The gradient is taken for the geometry and not for the queries, so position_rows
              // picks the shape from the engine's kind, and n plays no part in it.
              return position_rows(backend, backend.grad_signed_distance_points(grad_output.data(), queries.data(), n,
                                                                                beta, max_distance, stream));
            });
          },
          nb::arg("grad_output"), nb::arg("queries"), nb::arg("beta") = -1.0, nb::arg("max_distance") = INFINITY,
          nb::arg("stream") = 0, nb::sig(kGradSignedDistancePointsSignature), kGradSignedDistancePointsDoc)
      .def(
          "nearest_neighbours",
          [](VortanEngine const& self, FloatArray<-1, 3> queries, unsigned k, std::uint64_t stream) {
            // A const pointer into the engine, null for triangles. The error is a ValueError here,
            // while scaled_normals and antipodal raise a RuntimeError for the wrong kind.
            VortanBackend<PointNormal> const* const points = self.points();
            if (points == nullptr) {
              throw std::invalid_argument(
                  "nearest_neighbours answers for point clouds; a triangle engine's nearest triangle is "
                  "closest_points'.");
            }
            auto const& backend = *points;
            require_engine_device(queries, backend.device_id());
            vortan_bindings::require_stream_of_device(stream, backend.device_id());
            std::size_t const n = queries.shape(0);
            // k goes to the backend as given, before it is used as an extent of the results.
            auto arrays = backend.nearest_neighbours(queries.data(), n, k, stream);
            // Both arrays hold k entries per query in row order: 4 queries with k = 8 give two
            // arrays of shape (4, 8), so the entries of query 2 start at element 16.
            return nb::make_tuple(wrap_result_of<float>(std::move(arrays.distance), {n, k}, backend.device_id()),
                                  wrap_result_of<std::uint32_t>(std::move(arrays.index), {n, k}, backend.device_id()));
          },
          nb::arg("queries"), nb::arg("k"), nb::arg("stream") = 0, nb::sig(kNearestNeighboursSignature),
          kNearestNeighboursDoc);

  // The result has one row per element of the engine, so its length is point_count() and does not
  // depend on the number of queries.
  def_gradient(engine, "grad_scaled_normals", kGradScaledNormalsSignature, kGradScaledNormalsDoc,
               [](auto const& backend, FloatArray<-1> const& grad, auto const& batch, std::uint64_t stream) {
                 return nb::cast(wrap_result<-1, 3>(backend.grad_normals(grad.data(), grad.shape(0), batch, stream),
                                                    backend.point_count(), backend.device_id()));
               });
  def_gradient(engine, "grad_points", kGradPointsSignature, kGradPointsDoc,
               [](auto const& backend, FloatArray<-1> const& grad, auto const& batch, std::uint64_t stream) {
                 // The same helper as for grad_signed_distance_points, so both gradients have the
                 // shape that refit takes for positions.
                 return position_rows(backend, backend.grad_points(grad.data(), grad.shape(0), batch, stream));
               });
  def_gradient(engine, "grad_queries", kGradQueriesSignature, kGradQueriesDoc,
               [](auto const& backend, FloatArray<-1> const& grad, auto const& batch, std::uint64_t stream) {
                 // The row count comes from grad_output, because queries may be left out and the
                 // batch then holds no count from them. Six values in grad_output give a result of
                 // shape (6, 3).
                 return nb::cast(wrap_result<-1, 3>(backend.grad_queries(grad.data(), grad.shape(0), batch, stream),
                                                    grad.shape(0), backend.device_id()));
               });
  // `positions` is declared without a shape because the right rank depends on the engine's kind,
  // which is known only inside the call; the check below does what the type does for other
  // arguments.
  engine.def(
      "refit",
      [](VortanEngine& self, std::optional<nb::ndarray<float, nb::array_api, nb::c_contig>> positions,
         std::optional<FloatArray<-1, 3>> scaled_normals, std::uint64_t stream) {
        if (!positions && !scaled_normals) {
          throw std::invalid_argument("refit needs positions, scaled_normals or both.");
        }
        // Tested before the visit, so a triangle engine gives this message even if positions are
        // wrong as well.
        if (scaled_normals && self.points() == nullptr) {
          throw std::invalid_argument("scaled_normals: a mesh or triangle soup has no scaled normals to refit.");
        }
        // `auto&` binds to a mutable backend, since with_backend dereferences the unique_ptr and
        // passes on what it points to.
        self.with_backend([&](auto& backend) {
          if (positions) {
            require_engine_device(*positions, backend.device_id(), "positions", "positions");
            // The build's shape: a soup's triangles (N, 3, 3), a mesh's vertices (M, 3), a cloud's points (N, 3).
            bool const soup = backend.is_triangle_soup();
            std::size_t const rows = backend.position_rows();
            // The rank is tested first, so the short circuit keeps shape(1) and shape(2) from
            // being read on an array without them. For a soup of 10 triangles (10, 3, 3) fits,
            // while (30, 3) is refused although it holds the same 90 floats.
            bool const fits = positions->ndim() == (soup ? 3u : 2u) && positions->shape(0) == rows &&
                              positions->shape(1) == 3 && (!soup || positions->shape(2) == 3);
            if (!fits) {
              throw std::invalid_argument("positions must have the shape of the build's: (" + std::to_string(rows) +
                                          (soup ? ", 3, 3)." : ", 3)."));
            }
          }
          if (scaled_normals) {
            require_engine_device(*scaled_normals, backend.device_id(), "scaled_normals", "scaled_normals");
            // The type fixes the second extent at 3, so only the number of rows is left to
            // compare.
            if (scaled_normals->shape(0) != backend.point_count()) {
              throw std::invalid_argument("scaled_normals must have the shape of the build's: (" +
                                          std::to_string(backend.point_count()) + ", 3).");
            }
          }
          vortan_bindings::require_stream_of_device(stream, backend.device_id());
          // Null tells the backend which of the two was not given; the test at the top rules out
          // both being null. All checks have passed by now, so a refused call has not changed the
          // engine.
          backend.refit(positions ? positions->data() : nullptr, scaled_normals ? scaled_normals->data() : nullptr,
                        stream);
        });
      },
      nb::arg("positions") = nb::none(), nb::arg("scaled_normals") = nb::none(), nb::arg("stream") = 0,
      nb::sig(kRefitSignature), kRefitDoc);
  // Both kinds of backend must return the same type from dump(), since the lambda passes it
  // through with_backend unchanged.
  engine.def(
      "dump", [](VortanEngine const& self) { return self.with_backend([](auto const& b) { return b.dump(); }); },
      nb::sig(kDumpSignature), kDumpDoc);
}
