"""Registers, spills and shared memory of every kernel of the CUDA build, from ptxas, with the occupancy they allow.

    python benchmarks/cuda_kernel_resources.py [--arch 86] [--cuda-home /usr/local/cuda]

Compiles each kernel source with the CUDA build's device-arithmetic flags and `--resource-usage`; prints figures
only (nothing runs on a GPU). Occupancy is worked out for compute capability 8.6 limits (65536 registers,
48 warps, 16 blocks and 100 KiB shared memory per multiprocessor) at each kernel's launch size.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SOURCES = ["build_binary_tree", "binary2bvh8", "bvh8_m2m", "traversal", "brute_force", "mesh", "gradient_traversal",
           "brute_force_gradients", "gradient_scatter", "closest_points", "distance_adjoints", "antipodal"]
# Threads per block of each kernel as launched (and, for the traversal, its dynamic stack of 64 entries per warp).
LAUNCH = {
    "gather_triangles_aos_to_soa_kernel": (256, 0),
    "antipodal_kernel": (128, 0),
    "gather_point_normals_soa_kernel": (256, 0),
    "build_binary_topology_kernel": (256, 0),
    "populate_binary_tree_aabb_and_leaf_coefficients_kernel": (256, 0),
    "convert_binary_tree_to_bvh8_kernel": (256, 0),
    "compute_exact_max_distances_kernel": (128, 0),
    "quantize_bvh8_distances_kernel": (256, 0),
    "compute_internal_tailor_coefficients_m2m_kernel": (256, 0),
    "measure_bvh8_depth_kernel": (256, 0),
    "compute_winding_numbers_kernel": (128, 1024),
    "compute_winding_numbers_single_leaf_kernel": (256, 0),
    "compute_winding_numbers_brute_force_kernel": (256, -1),  # dynamic: one primitive per thread
    "gather_triangles_kernel": (256, 3 * 256 * 4),
    "compute_winding_gradients_kernel": (128, 1024),
    "accumulate_winding_adjoints_kernel": (128, 1024),
    "push_record_adjoints_to_leaves_kernel": (256, 0),
    "apply_leaf_adjoints_kernel": (256, 0),
    "compute_query_gradients_brute_force_kernel": (128, -1),
    "closest_points_kernel": (128, 0),
    "nearest_neighbours_kernel": (128, 0),
    "distance_adjoints_kernel": (256, 0),
    "compute_primitive_gradients_brute_force_kernel": (128, 16 * 128),
    "scatter_soa_rows_kernel": (256, 0),
    "accumulate_vertex_rows_kernel": (256, 0),
}


def kernel_name(mangled: str) -> str:
    match = re.match(r"_Z\d+?(\w+?)(I|P|v|j|S|7|1|2)", mangled)
    for name in LAUNCH:
        if name in mangled:
            return name
    return match.group(1) if match else mangled


def occupancy(registers: int, shared: int, threads: int) -> tuple[int, int]:
    warps_per_block = (threads + 31) // 32
    per_warp = ((registers * 32 + 255) // 256) * 256
    by_registers = (65536 // per_warp) // warps_per_block if per_warp else 16
    by_threads = 48 // warps_per_block
    by_shared = (100 * 1024) // shared if shared else 16
    blocks = min(by_registers, by_threads, by_shared, 16)
    return blocks, blocks * warps_per_block


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--arch", default="86", help="compute capability without the dot (default 86)")
    parser.add_argument("--cuda-home", default="/usr/local/cuda")
    parser.add_argument("--sources", nargs="*", default=SOURCES, help="kernel sources to compile (default: all)")
    args = parser.parse_args()
    nvcc = Path(args.cuda_home) / "bin" / "nvcc"
    flags = ["-std=c++20", f"-arch=sm_{args.arch}", "-ftz=true", "-prec-div=false", "-prec-sqrt=false",
             "-fmad=true", "--expt-relaxed-constexpr", f"-I{ROOT / 'src/cpp'}",
             f"-I{Path(args.cuda_home) / 'include/cccl'}", "--resource-usage"]
    print(f"sm_{args.arch}: kernel, registers, spill bytes (stores/loads), static shared bytes, "
          f"blocks and warps per SM at 8.6 limits")
    with tempfile.TemporaryDirectory() as scratch:
        for source in args.sources:
            result = subprocess.run([str(nvcc), *flags, "-c", str(ROOT / f"src/cpp/kernels/{source}.cu"),
                                     "-o", str(Path(scratch) / f"{source}.o")], capture_output=True, text=True)
            if result.returncode != 0:
                print(f"{source}: compilation failed\n{result.stderr}")
                continue
            name = spills = None
            for line in result.stderr.splitlines():
                entry = re.search(r"Compiling entry function '(\w+)'", line)
                if entry:
                    name = entry.group(1)
                spill = re.search(r"(\d+) bytes spill stores, (\d+) bytes spill loads", line)
                if spill:
                    spills = f"{spill.group(1)}/{spill.group(2)}"
                used = re.search(r"Used (\d+) registers.*?(?:(\d+) bytes smem)?,", line)
                if used and name:
                    registers = int(used.group(1))
                    smem_match = re.search(r"(\d+) bytes smem", line)
                    smem = int(smem_match.group(1)) if smem_match else 0
                    short = kernel_name(name)
                    kind = "Triangle" if "Triangle" in name else ("PointNormal" if "PointNormal" in name else "")
                    threads, dynamic = LAUNCH.get(short, (256, 0))
                    if dynamic < 0:
                        dynamic = threads * (36 if kind == "Triangle" else 24)
                    blocks, warps = occupancy(registers, smem + dynamic, threads)
                    label = f"{short}<{kind}>" if kind else short
                    print(f"  {label:<66} {registers:4d} regs  spills {spills:>7}  smem {smem:5d}"
                          f"{f' + {dynamic} dyn' if dynamic else '':>12}  {blocks:2d} blocks, {warps:2d} warps")
                    name = None


if __name__ == "__main__":
    main()
