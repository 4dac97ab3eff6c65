// The CPU device's host build against the build's kernels on emulated warps: every record either leaves behind
// (Morton order, ordered primitives, binary boxes, 8-wide nodes and their links, leaf table, radii, expansions)
// is the same bit for bit, for soups, meshes and clouds, the test meshes and the scenes at the edges of the build
// (one cluster, a full one and one more, every primitive in one place, triangles without area); and refits
// (new normals, new positions) through either path leave the same records.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "build_path_scope.h"
#include "bvh8.h"
#include "device_memory.h"
#include "geometry.h"
#include "tailor_coefficients.h"
#include "test_meshes.h"
#include "vortan_cuda/vortan_backend.h"

namespace {

using cpu_device::BuildPath;

// Records carry padding that nothing writes on purpose: only the first `used` bytes of each element count.
template <typename R>
std::vector<unsigned char> bytes_of(R const* records, std::size_t count, std::size_t used = sizeof(R)) {
  std::vector<R> const host = to_host(records, count);
  std::vector<unsigned char> bytes;
  for (R const& record : host) {
    unsigned char raw[sizeof(R)];
    std::memcpy(raw, &record, sizeof(R));
    bytes.insert(bytes.end(), raw, raw + used);
  }
  return bytes;
}

// Every record of an engine's build, by name.
template <typename T>
std::vector<std::pair<std::string, std::vector<unsigned char>>> records_of(VortanBackend<T> const& backend) {
  std::uint64_t const n = backend.point_count();
  std::uint64_t const leaves = (n + kLeafSize - 1) / kLeafSize;
  auto const h = backend.hierarchy();
  constexpr std::size_t expansion_bytes =
      offsetof(TailorCoefficientsF16, second_order) + sizeof(Tensor3_bf16_compressed);
  unsigned const shape[2] = {h.node_count, h.depth};
  return {
      {"node count and depth", std::vector<unsigned char>(reinterpret_cast<unsigned char const*>(shape),
                                                          reinterpret_cast<unsigned char const*>(shape + 2))},
      {"Morton order", bytes_of(backend.sorted_primitive_indices(), n)},
      {"ordered primitives", bytes_of(backend.ordered_primitives(), sizeof(T) / sizeof(float) * n)},
      {"binary boxes",
       bytes_of(h.node_aabbs, leaves > 0 ? 2 * leaves - 1 : 0, offsetof(AABB, radius) + sizeof(__half))},
      {"nodes", bytes_of(h.nodes, h.node_count)},
      {"leaf table", bytes_of(h.leaf_pointers, h.node_count)},
      {"node parents", bytes_of(h.parents, h.node_count)},
      {"child counts", bytes_of(h.child_counts, h.node_count)},
      {"leaf owners", bytes_of(h.leaf_owner, leaves > 1 ? leaves : 0)},
      {"node expansions", bytes_of(h.node_coefficients, h.node_count, expansion_bytes)},
      {"leaf expansions", bytes_of(h.leaf_coefficients, leaves, expansion_bytes)},
  };
}

template <typename T>
void expect_same_records(std::string const& scene, std::function<std::unique_ptr<VortanBackend<T>>()> const& build) {
  SCOPED_TRACE(scene);
  std::unique_ptr<VortanBackend<T>> native, emulated;
  {
    BuildPathScope const path(BuildPath::Native);
    native = build();
  }
  {
    BuildPathScope const path(BuildPath::Emulated);
    emulated = build();
  }
  auto const a = records_of(*native);
  auto const b = records_of(*emulated);
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_TRUE(a[k].second == b[k].second) << a[k].first << " differ";
}

struct Scene {
  std::string name;
  std::vector<float> vertices;  // a mesh's vertices, or the soup's corners
  std::vector<unsigned> indices;
};

std::vector<Scene> scenes() {
  std::vector<Scene> all;
  for (char const* name : {"spot", "fandisk", "teapot"}) {
    Mesh const mesh = test_mesh(name);
    Scene scene{name, {}, mesh.indices};
    for (Vec3 const& v : mesh.vertices) scene.vertices.insert(scene.vertices.end(), {v.x, v.y, v.z});
    all.push_back(scene);
  }
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
  auto const random_soup = [&](std::string const& name, unsigned triangles) {
    Scene scene{name, std::vector<float>(9 * triangles), {}};
    for (float& value : scene.vertices) value = uniform(generator);
    for (unsigned k = 0; k < 3 * triangles; ++k) scene.indices.push_back(k);
    return scene;
  };
  all.push_back(random_soup("one triangle", 1));
  all.push_back(random_soup("one full cluster", 32));
  all.push_back(random_soup("one cluster and one more", 33));
  all.push_back(random_soup("random soup", 5000));
  Scene same_place{"every corner in one place", std::vector<float>(9 * 100, 0.25f), {}};
  for (unsigned k = 0; k < 300; ++k) same_place.indices.push_back(k);
  all.push_back(same_place);
  Scene flat = random_soup("triangles without area", 200);
  for (std::size_t k = 0; k < flat.vertices.size(); k += 9) {
    for (unsigned c = 0; c < 3; ++c) flat.vertices[k + 6 + c] = flat.vertices[k + 3 + c];  // third corner = second
  }
  all.push_back(flat);
  return all;
}

class NativeBuild : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
};

TEST_F(NativeBuild, RecordsEqualTheKernelsOnSoupsMeshesAndClouds) {
  for (Scene const& scene : scenes()) {
    std::size_t const triangles = scene.indices.size() / 3;
    std::vector<float> soup;
    for (unsigned index : scene.indices) {
      soup.insert(soup.end(), scene.vertices.begin() + 3 * index, scene.vertices.begin() + 3 * index + 3);
    }
    DeviceCopy<float> const d_soup(soup), d_vertices(scene.vertices);
    DeviceCopy<unsigned> const d_indices(scene.indices);
    expect_same_records<Triangle>(scene.name + " as a soup", [&] {
      return VortanBackend<Triangle>::CreateFromTriangles(d_soup.get(), triangles, 0, 0, false);
    });
    expect_same_records<Triangle>(scene.name + " as a mesh", [&] {
      return VortanBackend<Triangle>::CreateFromMesh(d_vertices.get(), scene.vertices.size() / 3, d_indices.get(),
                                                     triangles, 0, 0, false);
    });
    // A cloud of the triangles' centroids with their area vectors.
    std::vector<float> points, normals;
    for (std::size_t t = 0; t < triangles; ++t) {
      float const* c = soup.data() + 9 * t;
      Triangle const tri{{c[0], c[1], c[2]}, {c[3], c[4], c[5]}, {c[6], c[7], c[8]}};
      Vec3 const centroid = tri.centroid();
      Vec3 const normal = tri.get_scaled_normal();
      points.insert(points.end(), {centroid.x, centroid.y, centroid.z});
      normals.insert(normals.end(), {normal.x, normal.y, normal.z});
    }
    DeviceCopy<float> const d_points(points), d_normals(normals);
    expect_same_records<PointNormal>(scene.name + " as a cloud", [&] {
      return VortanBackend<PointNormal>::CreateFromPoints(d_points.get(), d_normals.get(), triangles, 0, 0, false);
    });
  }
}

TEST_F(NativeBuild, RefitsOfEitherPathLeaveTheSameRecords) {
  Mesh const mesh = test_mesh("teapot");
  std::vector<float> points, normals, refitted;
  std::mt19937 generator(3);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (Vec3 const& v : mesh.vertices) {
    points.insert(points.end(), {v.x, v.y, v.z});
    normals.insert(normals.end(), {uniform(generator), uniform(generator), uniform(generator)});
    refitted.insert(refitted.end(), {uniform(generator), uniform(generator), uniform(generator)});
  }
  DeviceCopy<float> const d_points(points), d_normals(normals), d_refitted(refitted);
  expect_same_records<PointNormal>("refitted cloud", [&] {
    auto backend = VortanBackend<PointNormal>::CreateFromPoints(d_points.get(), d_normals.get(), mesh.vertices.size(),
                                                                0, 0, false);
    backend->refit_normals(d_points.get(), d_refitted.get());
    return backend;
  });
  // New positions over the first build's order and tree: the build's later steps again, on either path.
  std::vector<float> moved(points);
  for (std::size_t k = 0; k < moved.size(); ++k) moved[k] += 0.01f * refitted[k];
  DeviceCopy<float> const d_moved(moved);
  DeviceCopy<unsigned> const d_indices(mesh.indices);
  expect_same_records<Triangle>("mesh refitted to moved vertices", [&] {
    auto backend = VortanBackend<Triangle>::CreateFromMesh(d_points.get(), mesh.vertices.size(), d_indices.get(),
                                                           mesh.triangle_count(), 0, 0, false);
    backend->refit(d_moved.get(), nullptr, 0);
    return backend;
  });
}

}  // namespace
