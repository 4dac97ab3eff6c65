"""Warp instructions per step of the hierarchy walks, read from the machine code of the walk kernels.

    python benchmarks/sass_costs.py [--arch 89 ...] [--walk value transpose] [--mix] [--cuda-home /usr/local/cuda]

Compiles the source of each walk for each architecture with the CUDA build's device-arithmetic flags and
VORTAN_SASS_MARKERS (a marker, NANOSLEEP with the marker's number, at the begin and the end of each step of the
walk: see src/cpp/platform/sass_marker.h), disassembles it with cuobjdump and counts, for the walk's kernel of
each primitive type, the instructions laid out between each begin and end marker, an instruction counting for
the innermost step it lies in (markers themselves excluded). The walks:
  value      compute_winding_numbers_kernel (src/cpp/kernels/traversal.cu), what `compute` runs;
  transpose  accumulate_winding_adjoints_kernel (src/cpp/kernels/gradient_traversal.cu), the walk of the
             gradients with respect to the primitives (`grad_scaled_normals`, `grad_points`).
  distance   closest_points_kernel (src/cpp/kernels/closest_points.cu), the nearest-first walk of a lane
             (`closest_points`, `signed_distance`'s distance).
The transpose walk has a kernel per primitive type and part (PointNormal/normals is the solver's). Their steps:
  node      one node visit without its child slots: pop, fetch, acceptance test, descend decision
  slot      one child slot, its leaf part aside: the push of an internal child
  leaf      one child slot that holds a leaf, without its expansion and exact sums: sphere test, votes, loads
  approx    one expansion evaluated by the warp, its record fetched (transpose: the record's adjoint reduced
            over the warp and added atomically)
  exact     one query against the primitives of a leaf, broadcast and butterfly sum included (transpose: the
            query's weight broadcast and the primitives' gradients accumulated per lane)
  scatter   transpose only: the adjoints a leaf's primitives gathered, added atomically
The distance walk's steps are a lane's: node (an opened node: its children ordered and pushed), slot (one child's
box read and bounded), leaf (one leaf scanned, its primitives aside) and exact (one primitive's nearest point
offered).
These are static counts of one pass through the code (both sides of a branch inside a step count), so a step
that skips part of its code costs less; nothing runs on a GPU. --mix prints, per step, the mnemonics (opcodes
with their modifiers, without predicates) whose mean count differs between the architectures given: where one
architecture's step stands out, what it spends the difference on. cuobjdump and nvdisasm come from .venv
(scripts/setup installs them) or from the CUDA toolkit.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# Marker number: (step, begins); see src/cpp/platform/sass_marker.h.
MARKERS = {1: ("node", True), 2: ("node", False), 3: ("approx", True), 4: ("approx", False),
           5: ("exact", True), 6: ("exact", False), 7: ("slot", True), 8: ("slot", False), 9: ("leaf", True),
           10: ("leaf", False), 11: ("scatter", True), 12: ("scatter", False)}
VALUE_STEPS = ("node", "slot", "leaf", "approx", "exact")
# The values of the PrimitivePart template argument of the transpose walk's kernels (the part differentiated by).
PARTS = ("positions", "normals")


@dataclass(frozen=True)
class Walk:
    source: str  # under src/cpp/kernels
    kernel: str
    steps: tuple[str, ...]


WALKS = {
    "value": Walk("traversal.cu", "compute_winding_numbers_kernel", VALUE_STEPS),
    "transpose": Walk("gradient_traversal.cu", "accumulate_winding_adjoints_kernel", VALUE_STEPS + ("scatter",)),
    "distance": Walk("closest_points.cu", "closest_points_kernel", ("node", "slot", "leaf", "exact")),
}
# The machine code the CUDA build ships (scripts/test), as compute capabilities.
SHIPPED = ["75", "80", "86", "89", "90", "100", "103", "110", "120", "121"]
INSTRUCTION = re.compile(r"/\*[0-9a-f]{4,}\*/\s+(.*?)\s*;")
PREDICATE = re.compile(r"^@!?U?P\w+\s+")


def tool(name: str, cuda_home: Path) -> Path:
    """The binary utility `name`: from the Python environment's NVIDIA packages, else from the toolkit."""
    for candidate in [Path(sys.prefix) / "lib", ROOT / ".venv/lib"]:
        found = sorted(candidate.glob(f"python3*/site-packages/nvidia/cu*/bin/{name}"))
        if found:
            return found[-1]
    in_toolkit = cuda_home / "bin" / name
    if in_toolkit.exists():
        return in_toolkit
    on_path = shutil.which(name)
    if on_path:
        return Path(on_path)
    raise SystemExit(f"sass_costs: {name} not found; run scripts/setup (it installs it into .venv)")


def disassemble(source: str, arch: str, cuda_home: Path, scratch: Path) -> str:
    nvcc = cuda_home / "bin" / "nvcc"
    cubin = scratch / f"{Path(source).stem}_{arch}.cubin"
    flags = ["-std=c++20", f"-arch=sm_{arch}", "-ftz=true", "-prec-div=false", "-prec-sqrt=false", "-fmad=true",
             "--expt-relaxed-constexpr", f"-I{ROOT / 'src/cpp'}", f"-I{cuda_home / 'include/cccl'}",
             "-DVORTAN_SASS_MARKERS", "-cubin"]
    subprocess.run([str(nvcc), *flags, "-o", str(cubin), str(ROOT / "src/cpp/kernels" / source)], check=True)
    cuobjdump = tool("cuobjdump", cuda_home)
    environment = dict(os.environ, PATH=f"{tool('nvdisasm', cuda_home).parent}{os.pathsep}{os.environ['PATH']}")
    return subprocess.run([str(cuobjdump), "-sass", str(cubin)], check=True, capture_output=True, text=True,
                          env=environment).stdout


def step_mixes(sass: str, walk: Walk) -> dict[str, dict[str, dict[str, float]]]:
    """Per kernel of the walk (by primitive type) and step: the mean count of each mnemonic (the opcode without its
    predicate and modifiers' operands) over the step's copies in the code."""
    kernels: dict[str, list[str]] = {}
    current = None
    # At namespace scope, or in an unnamed namespace (nvcc names it after the file).
    mangled = re.compile(rf"_Z(?:N\d+_GLOBAL__N_\w+?)?{len(walk.kernel)}{walk.kernel}I(\d+)(\w+?)E")
    for line in sass.splitlines():
        function = re.search(r"Function : (\S+)", line)
        if function:
            kind = mangled.match(function.group(1))
            current = kind.group(2)[: int(kind.group(1))] if kind else None
            part = re.search(r"L13PrimitivePart(\d)E", function.group(1))
            if current and part:
                current += "/" + PARTS[int(part.group(1))]
            if current:
                kernels[current] = []
            continue
        instruction = INSTRUCTION.search(line)
        if current and instruction:
            kernels[current].append(instruction.group(1))
    if not kernels:
        raise SystemExit(f"sass_costs: no {walk.kernel} in the machine code of {walk.source}")
    mixes = {}
    for kind, instructions in kernels.items():
        open_steps: list[tuple[str, Counter[str]]] = []
        copies: dict[str, list[Counter[str]]] = {step: [] for step in walk.steps}
        for text in instructions:
            marker = re.fullmatch(r"NANOSLEEP(?:\.\w+)* 0x([0-9a-f]+)", text)
            if marker and int(marker.group(1), 16) in MARKERS:
                step, begins = MARKERS[int(marker.group(1), 16)]
                if begins:
                    open_steps.append((step, Counter()))
                else:
                    if not open_steps or open_steps[-1][0] != step:
                        raise SystemExit(f"sass_costs: markers of {kind} are not nested ({step} ends unopened)")
                    copies[step].append(open_steps.pop()[1])
                continue
            if open_steps:
                open_steps[-1][1][PREDICATE.sub("", text).split()[0]] += 1
        missing = [step for step in walk.steps if not copies[step]]
        if missing:
            raise SystemExit(f"sass_costs: no markers of {', '.join(missing)} in the {kind} kernel of {walk.kernel}")
        mixes[kind] = {step: {mnemonic: count / len(counts) for mnemonic, count in sum(counts, Counter()).items()}
                       for step, counts in copies.items()}
    return mixes


def mixes_for(architectures: list[str], cuda_home: Path,
              walk: str = "value") -> dict[str, dict[str, dict[str, dict[str, float]]]]:
    """{architecture: {primitive type: {step: {mnemonic: mean count}}}} of one walk (a key of WALKS)."""
    with tempfile.TemporaryDirectory() as scratch:
        return {arch: step_mixes(disassemble(WALKS[walk].source, arch, cuda_home, Path(scratch)), WALKS[walk])
                for arch in architectures}


def costs_for(architectures: list[str], cuda_home: Path, walk: str = "value") -> dict[str, dict[str, dict[str, float]]]:
    """{architecture: {primitive type: {step: warp instructions}}} of one walk (a key of WALKS)."""
    return {arch: {kind: {step: sum(mix.values()) for step, mix in steps.items()} for kind, steps in kinds.items()}
            for arch, kinds in mixes_for(architectures, cuda_home, walk).items()}


def print_mixes(mixes: dict[str, dict[str, dict[str, dict[str, float]]]], walk: str) -> None:
    """Per primitive type and step, the mnemonics whose mean count differs between the architectures by 1 or more."""
    architectures = list(mixes)
    first = mixes[architectures[0]]
    for kind in first:
        for step in WALKS[walk].steps:
            per_arch = [mixes[arch][kind][step] for arch in architectures]
            mnemonics = sorted({mnemonic for mix in per_arch for mnemonic in mix})
            rows = [(mnemonic, [mix.get(mnemonic, 0.0) for mix in per_arch]) for mnemonic in mnemonics]
            rows = [(mnemonic, counts) for mnemonic, counts in rows if max(counts) - min(counts) >= 1.0]
            if not rows:
                continue
            print(f"  {walk} {kind} {step}: " + " ".join(f"{'sm_' + arch:>7}" for arch in architectures))
            for mnemonic, counts in rows:
                print(f"    {mnemonic:<34}" + "".join(f"{count:8.1f}" for count in counts))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--arch", nargs="*", default=SHIPPED, help="compute capabilities (default: all shipped)")
    parser.add_argument("--walk", nargs="*", choices=list(WALKS), default=list(WALKS), help="walks (default: all)")
    parser.add_argument("--cuda-home", type=Path, default=Path(os.environ.get("CUDA_HOME", "/usr/local/cuda")))
    parser.add_argument("--mix", action="store_true",
                        help="per step, the mnemonics whose counts differ between the architectures given")
    args = parser.parse_args()
    if args.mix:
        print("mean instructions per step by mnemonic, where the architectures differ (markers of the machine code)")
        for walk in args.walk:
            print_mixes(mixes_for(args.arch, args.cuda_home, walk), walk)
        return
    print("warp instructions per step of the walks, static counts between markers of the machine code")
    steps = WALKS["transpose"].steps
    print(f"  {'walk':<10} {'arch':<6} {'primitive':<21}" + "".join(f"{step:>8}" for step in steps))
    for walk in args.walk:
        for arch, kinds in costs_for(args.arch, args.cuda_home, walk).items():
            for kind, costs in kinds.items():
                print(f"  {walk:<10} sm_{arch:<3} {kind:<21}"
                      + "".join(f"{costs[step]:8.1f}" if step in costs else f"{'-':>8}" for step in steps))


if __name__ == "__main__":
    main()
