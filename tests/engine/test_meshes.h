// Test helper: indexed triangle meshes, and the repository's test meshes read from their OBJ files.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vec3.h"

struct Mesh {
  std::vector<Vec3> vertices;
  std::vector<unsigned> indices;

  std::size_t triangle_count() const { return indices.size() / 3; }
  // The triangle soup: nine floats per triangle.
  std::vector<float> soup() const {
    std::vector<float> triangles;
    for (unsigned index : indices) {
      triangles.insert(triangles.end(), {vertices[index].x, vertices[index].y, vertices[index].z});
    }
    return triangles;
  }
};

// Vertices and faces of an OBJ file; polygons become fans, texture and normal indices are dropped.
inline Mesh read_obj(std::string const& path) {
  Mesh mesh;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "v") {
      Vec3 v;
      words >> v.x >> v.y >> v.z;
      mesh.vertices.push_back(v);
    } else if (kind == "f") {
      std::vector<unsigned> face;
      for (std::string corner; words >> corner;) {
        face.push_back(static_cast<unsigned>(std::stoul(corner.substr(0, corner.find('/')))) - 1);
      }
      for (std::size_t k = 1; k + 1 < face.size(); ++k)
        mesh.indices.insert(mesh.indices.end(), {face[0], face[k], face[k + 1]});
    }
  }
  return mesh;
}

// One of the meshes in tests/data ("spot", "fandisk", "teapot").
inline Mesh test_mesh(std::string const& name) {
  return read_obj(std::string(VORTAN_TEST_DATA_DIR) + "/" + name + ".obj");
}
