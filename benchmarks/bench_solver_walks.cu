// The work of the normal solver's two walks, counted by a counting build's kernels (VORTAN_COUNT_WORK): one value
// walk (`compute`) and one transpose walk (the gradient with respect to the scaled normals) at the solver's
// constrained points, the cloud's own points followed by the extra points.
//
//     VORTAN_CPU_QUERY_PATH=emulated build/count/benchmarks/bench_solver_walks <file> <points N> <extra K> [beta]
//
// <file>: float32 values, N points (x, y, z), their N scaled normals, then K extra points. Prints the `counted`
// lines (counted_lines.h) of kinds `value` and `transpose`. The walks' decisions depend on the points and queries
// alone, so the normals only need to be those of a cloud (the solver's change every iteration); every query's
// weight in the transpose is 1, as no residual of the solver is zero. benchmarks/gpu_model.py runs it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "counted_lines.h"
#include "device_array_of.h"
#include "kernels/gradient_traversal.h"
#include "kernels/traversal.h"
#include "vortan_cuda/vortan_backend.h"
#include "walk_settings.h"

#if defined(VORTAN_COUNT_WORK)
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <file> <points N> <extra K> [beta]\n", argv[0]);
    return 2;
  }
  std::size_t const n = std::strtoull(argv[2], nullptr, 10);
  std::size_t const k = std::strtoull(argv[3], nullptr, 10);
  float const beta = argc > 4 ? std::strtof(argv[4], nullptr) : kDefaultBeta<PointNormal>;
  std::vector<float> values(3 * (2 * n + k));
  std::ifstream file(argv[1], std::ios::binary);
  if (!file.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(sizeof(float) * values.size()))) {
    std::fprintf(stderr, "bench_solver_walks: %s holds fewer than %zu floats\n", argv[1], values.size());
    return 2;
  }
  auto const part = [&](std::size_t first, std::size_t last) {
    return std::vector<float>(values.begin() + first, values.begin() + last);
  };
  DeviceArrayOf<float> const points(part(0, 3 * n));
  DeviceArrayOf<float> const normals(part(3 * n, 6 * n));
  // The constrained points: the cloud's, then the extra ones.
  std::vector<float> constrained = part(0, 3 * n);
  constrained.insert(constrained.end(), values.begin() + 6 * n, values.end());
  DeviceArrayOf<float> const queries(constrained);
  DeviceArrayOf<float> const weights(std::vector<float>(n + k, 1.0f));

  auto const engine = VortanBackend<PointNormal>::CreateFromPoints(points.data, normals.data, n, 0);
  take_value_walk_counts();
  take_gradient_walk_counts();
  { DeviceArray const winding = engine->compute(queries.data, n + k, beta, -1.0f, 0); }
  print_counted("value", n, beta, take_value_walk_counts());
  VortanBackend<PointNormal>::GradientBatch batch;
  batch.has_queries = true;
  batch.queries = queries.data;
  batch.count = n + k;
  batch.beta = beta;
  batch.exact = false;
  { DeviceArray const gradient = engine->grad_normals(weights.data, n + k, batch, 0); }
  print_counted("transpose", n, beta, take_gradient_walk_counts());
  return 0;
}
#else
int main() {
  std::fprintf(stderr, "bench_solver_walks: not a counting build (configure with -DVORTAN_COUNT_WORK=ON)\n");
  return 2;
}
#endif
