// Upward pass: every 8-wide node's expansion, translated from its children's centres to its own. The launcher
// returns its launch status.
#pragma once

#include "bvh8.h"
#include "platform/cuda_platform.h"
#include "tailor_coefficients.h"

// One thread per leaf cluster; the last arrival at a node computes it and climbs. `m2m_counters` must be zero.
cudaError_t compute_internal_tailor_coefficients_m2m(
    BVH8Node const* bvh8_nodes, unsigned const* bvh8_parents, AABB const* leaf_aabbs,
    TailorCoefficientsF16 const* leaf_coefficients, unsigned const* leaf_owner, LeafPointers const* leaf_pointers,
    TailorCoefficientsF16* internal_coefficients, TailorCoefficients* m2m_scratch, unsigned const* bvh8_child_counts,
    unsigned leaf_count, unsigned* m2m_counters, cudaStream_t const& stream);
