"""Scaled normals of a point cloud fitted with PyTorch: gradient descent through vortan.torch, one engine refitted
in place at every step instead of being built again.

    python examples/fit_normals_torch.py                 # spot, a test mesh
    python examples/fit_normals_torch.py mesh.obj --steps 300

Points are sampled on the mesh; the loss asks for w = 1/2 at the points and w = 0 on a sphere around the object,
starting from random normals. Prints the loss as it falls and the share of fitted normals that point like the
mesh's.
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import numpy as np
import torch

import vortan
import vortan.torch

TEST_MESH = Path(__file__).resolve().parents[1] / "tests" / "data" / "spot.obj"


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mesh", nargs="?", type=Path, default=TEST_MESH, help="mesh file (default: spot)")
    parser.add_argument("--points", type=int, default=1000, help="points sampled on the mesh (default 1000)")
    parser.add_argument("--steps", type=int, default=150, help="steps of Adam (default 150)")
    args = parser.parse_args(argv)

    mesh = vortan.load_mesh(args.mesh)
    rng = np.random.default_rng(0)
    corners = mesh.vertices[mesh.faces.astype(np.int64)].astype(np.float64)
    cross = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    chosen = rng.choice(len(cross), args.points, p=np.linalg.norm(cross, axis=1) / np.linalg.norm(cross, axis=1).sum())
    u, v = rng.random((2, args.points))
    u, v = np.where(u + v > 1, 1 - u, u), np.where(u + v > 1, 1 - v, v)
    c = corners[chosen]
    points = torch.tensor(c[:, 0] + u[:, None] * (c[:, 1] - c[:, 0]) + v[:, None] * (c[:, 2] - c[:, 0]))
    centre, radius = points.mean(0), 0.75 * float(np.linalg.norm(np.ptp(mesh.vertices, axis=0)))
    sphere = torch.nn.functional.normalize(torch.randn(300, 3, dtype=torch.float64), dim=1) * radius + centre

    area = float(np.linalg.norm(cross, axis=1).sum() / 2)  # each point stands for an equal share of the surface
    normals = (area / args.points * torch.nn.functional.normalize(torch.randn_like(points), dim=1)).requires_grad_()
    queries = torch.cat([points, sphere])
    targets = torch.cat([torch.full((len(points),), 0.5), torch.zeros(len(sphere))]).double()
    epsilon = 0.5 * (area / args.points) ** 0.5  # about half the spacing of the points
    engine = vortan.Engine(points=points, normals=normals.detach())
    optimiser = torch.optim.Adam([normals], lr=0.02 * area / args.points)
    start = time.perf_counter()
    for step in range(args.steps + 1):
        optimiser.zero_grad()
        winding = vortan.torch.cloud_winding_number(points, normals, queries, epsilon=epsilon, engine=engine)
        loss = (winding - targets).square().mean()
        if step % (args.steps // 5 or 1) == 0:
            print(f"step {step:4d}  loss {loss.item():.4g}")
        loss.backward()
        optimiser.step()
    seconds = time.perf_counter() - start

    truth = torch.tensor(cross[chosen])
    agree = ((normals.detach() * truth).sum(1) > 0).double().mean().item()
    print(f"normals    {agree:.1%} of {args.points} point like the mesh's ({seconds:.1f} s, {vortan.device_build} build)")


if __name__ == "__main__":
    main()
