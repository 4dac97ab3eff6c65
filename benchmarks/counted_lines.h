// The `counted` lines of the benchmarks (benchmarks/gpu_model.py reads them): what a counting build's walks spent,
// as `counted <kind> <count> beta <beta> warp|query <event>=<mean per query> ...`: the warp-wide steps divided by
// the queries, and the steps each query takes part in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "kernels/work_counts.h"

inline void print_counted(char const* kind, std::uint64_t count, double beta, WorkCounts const& counts) {
  double const queries = static_cast<double>(std::max(counts.queries, 1ull));
  for (auto [label, values] : {std::pair{"warp", counts.warp}, std::pair{"query", counts.query}}) {
    std::printf("  counted %s %llu beta %.2f %s", kind, static_cast<unsigned long long>(count), beta, label);
    for (unsigned e = 0; e < kWorkEventCount; ++e) std::printf(" %s=%.2f", kWorkEventNames[e], values[e] / queries);
    std::printf("\n");
  }
}
