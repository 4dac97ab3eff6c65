// Prints one line per scene: its name and a fingerprint of every byte the build leaves behind (Morton order,
// ordered primitives, binary boxes, nodes, leaf table, node and leaf records).
//
// Built twice: as the engine ships, and with the engine compiled for fused multiply-adds wherever the host
// compiler may contract a product into a sum, as nvcc does. The second build runs the first (its path is the
// only argument) and fails on any scene whose fingerprints differ: a contraction that moves a rounding would make
// the GPU build a different tree from the one the CPU device tests.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bvh8.h"
#include "geometry.h"
#include "platform/cuda_platform.h"
#include "tailor_coefficients.h"
#include "test_meshes.h"
#include "vortan_cuda/vortan_backend.h"

namespace {

void check(cudaError_t status, char const* call) {
  if (status != cudaSuccess) {
    std::fprintf(stderr, "%s failed: %s\n", call, cudaGetErrorString(status));
    std::exit(1);
  }
}

// Records carry padding that nothing writes on purpose: only the first `used` bytes of each element count.
struct Fingerprint {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  template <typename T>
  void add_device(T const* data, std::uint64_t count, std::size_t used = sizeof(T)) {
    std::vector<T> host(count);
    if (count > 0) check(cudaMemcpy(host.data(), data, sizeof(T) * count, cudaMemcpyDeviceToHost), "cudaMemcpy");
    for (T const& element : host) {
      unsigned char bytes[sizeof(T)];
      std::memcpy(bytes, &element, sizeof(T));
      for (std::size_t b = 0; b < used; ++b) hash = (hash ^ bytes[b]) * 1099511628211ull;
    }
  }
};

template <typename T>
std::uint64_t fingerprint(VortanBackend<T> const& backend) {
  check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
  std::uint64_t const n = backend.point_count();
  std::uint64_t const leaves = (n + 31) / 32;
  auto const h = backend.hierarchy();
  Fingerprint f;
  f.add_device(backend.sorted_primitive_indices(), n);
  f.add_device(backend.ordered_primitives(), sizeof(T) / sizeof(float) * n);
  f.add_device(h.node_aabbs, leaves > 0 ? 2 * leaves - 1 : 0, offsetof(AABB, radius) + sizeof(__half));
  f.add_device(h.nodes, h.node_count);
  f.add_device(h.leaf_pointers, h.node_count);
  constexpr std::size_t record_bytes = offsetof(TailorCoefficientsF16, second_order) + sizeof(Tensor3_bf16_compressed);
  f.add_device(h.node_coefficients, h.node_count, record_bytes);
  f.add_device(h.leaf_coefficients, leaves, record_bytes);
  return f.hash;
}

template <typename T>
struct DeviceVector {
  T* data = nullptr;
  explicit DeviceVector(std::vector<T> const& values) {
    check(cudaMalloc(&data, sizeof(T) * (values.empty() ? 1 : values.size())), "cudaMalloc");
    if (!values.empty())
      check(cudaMemcpy(data, values.data(), sizeof(T) * values.size(), cudaMemcpyHostToDevice), "cudaMemcpy");
  }
  ~DeviceVector() { cudaFree(data); }
  DeviceVector(DeviceVector const&) = delete;
  DeviceVector& operator=(DeviceVector const&) = delete;
};

// A mesh moved by `offset` on every axis: far from the origin the frame moves its origin too, which is where a
// product fused into the subtraction changes what is stored.
void print_mesh_scenes(std::ostream& out, std::string const& name, float offset) {
  Mesh mesh = test_mesh(name);
  for (Vec3& v : mesh.vertices) v = {v.x + offset, v.y + offset, v.z + offset};
  std::string const label = name + "@" + std::to_string(offset);

  std::vector<float> const soup = mesh.soup();
  std::uint64_t const triangles = mesh.triangle_count();
  DeviceVector<float> const d_soup(soup);
  out << "fingerprint " << label << " soup "
      << fingerprint(*VortanBackend<Triangle>::CreateFromTriangles(d_soup.data, triangles, 0)) << "\n";

  std::vector<float> vertices;
  for (Vec3 const& v : mesh.vertices) vertices.insert(vertices.end(), {v.x, v.y, v.z});
  DeviceVector<float> const d_vertices(vertices);
  DeviceVector<unsigned> const d_indices(mesh.indices);
  out << "fingerprint " << label << " mesh "
      << fingerprint(*VortanBackend<Triangle>::CreateFromMesh(d_vertices.data, mesh.vertices.size(), d_indices.data,
                                                              triangles, 0))
      << "\n";

  // A cloud of the triangles' centroids with their area vectors.
  std::vector<float> points, normals;
  for (std::uint64_t t = 0; t < triangles; ++t) {
    Triangle const tri{{soup[9 * t], soup[9 * t + 1], soup[9 * t + 2]},
                       {soup[9 * t + 3], soup[9 * t + 4], soup[9 * t + 5]},
                       {soup[9 * t + 6], soup[9 * t + 7], soup[9 * t + 8]}};
    Vec3 const c = tri.centroid();
    Vec3 const n = tri.get_scaled_normal();
    points.insert(points.end(), {c.x, c.y, c.z});
    normals.insert(normals.end(), {n.x, n.y, n.z});
  }
  DeviceVector<float> const d_points(points);
  DeviceVector<float> const d_normals(normals);
  out << "fingerprint " << label << " cloud "
      << fingerprint(*VortanBackend<PointNormal>::CreateFromPoints(d_points.data, d_normals.data, triangles, 0))
      << "\n";
}

std::string all_scenes() {
  std::ostringstream out;
  for (char const* name : {"spot", "fandisk", "teapot"}) {
    for (float offset : {0.0f, 1e3f, 3.3e4f}) print_mesh_scenes(out, name, offset);
  }
  return out.str();
}

#if defined(VORTAN_FUSED_BUILD)
std::string output_of(std::string const& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) text.append(buffer, got);
  return text;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(VORTAN_FUSED_BUILD)
  // This build runs fused multiply-adds from its first kernel on: a processor without them cannot run it.
  if (!__builtin_cpu_supports("fma")) {
    std::puts("skipped: this processor has no fused multiply-add");
    return 77;  // the test's skip code
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <the build_fingerprints of the shipped build>\n", argv[0]);
    return 2;
  }
  std::string const shipped = output_of(argv[1]);
  std::string const fused = all_scenes();
  // The factories announce themselves on standard output too: only the fingerprint lines count.
  auto const fingerprint_lines = [](std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("fingerprint ")) lines.push_back(line);
    return lines;
  };
  std::vector<std::string> const a = fingerprint_lines(shipped), b = fingerprint_lines(fused);
  if (a.size() != b.size()) {
    std::printf("different scene lists: %zu shipped, %zu fused\n", a.size(), b.size());
    return 1;
  }
  int differing = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    std::string const& line_a = a[k];
    std::string const& line_b = b[k];
    if (line_a != line_b) {
      std::printf("different trees: shipped '%s', fused '%s'\n", line_a.c_str(), line_b.c_str());
      ++differing;
    }
  }
  if (a.empty()) std::printf("%s printed no fingerprint\n", argv[1]);
  if (differing == 0 && !a.empty()) std::printf("%zu scenes build the same tree with fused multiply-adds\n", a.size());
  return differing != 0 || a.empty() ? 1 : 0;
#else
  (void)argc;
  (void)argv;
  std::printf("%s", all_scenes().c_str());
  return 0;
#endif
}
