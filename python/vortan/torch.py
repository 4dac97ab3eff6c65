"""Winding numbers and signed distances as differentiable PyTorch functions.

    w = vortan.torch.cloud_winding_number(points, normals, queries)      # d/d points, normals, queries
    w = vortan.torch.mesh_winding_number(vertices, faces, queries)       # d/d vertices, queries
    w = vortan.torch.soup_winding_number(triangles, queries)             # d/d triangles, queries
    d = vortan.torch.mesh_signed_distance(vertices, faces, queries)      # d/d vertices, queries
    (cloud_signed_distance, soup_signed_distance alike: d/d points or triangles, queries)

CPU tensors with the CPU-device build, CUDA tensors with the CUDA build (the engine's work ordered on torch's
current stream, no copy through the host). The result has the queries' leading shape and the floating type of
the inputs (the engine computes in float32). Pass `engine=` (a vortan.Engine of the same kind, built once) in an
optimisation loop: it is refitted in place with the tensors of each call instead of being built again.
"""

from __future__ import annotations

from typing import Any, Optional

import torch

from ._engine import Engine

__all__ = ["cloud_signed_distance", "cloud_winding_number", "mesh_signed_distance", "mesh_winding_number",
           "soup_signed_distance", "soup_winding_number"]


class _WindingNumber(torch.autograd.Function):
    """w(queries) of an engine over `positions` (and, for clouds, `normals`); backward through the engine's
    vector-Jacobian products at the same queries with the same settings."""

    @staticmethod
    def forward(ctx: Any, engine: Engine, settings: dict[str, Any], queries: torch.Tensor, positions: torch.Tensor,
                normals: Optional[torch.Tensor]) -> torch.Tensor:
        ctx.engine, ctx.settings = engine, settings
        ctx.save_for_backward(queries)
        ctx.types = (queries.dtype, positions.dtype, None if normals is None else normals.dtype)
        winding = engine.winding_number(queries.detach(), progress=False, **settings)
        return winding.to(torch.promote_types(queries.dtype, positions.dtype))

    @staticmethod
    def backward(ctx: Any, grad_output: torch.Tensor) -> tuple[Optional[torch.Tensor], ...]:
        (queries,) = ctx.saved_tensors
        wanted = {"queries": ctx.needs_input_grad[2], "positions": ctx.needs_input_grad[3],
                  "normals": ctx.needs_input_grad[4]}
        wrt = tuple(name for name, needed in wanted.items() if needed)
        flat_queries = queries.detach().reshape(-1, 3)
        grads = ctx.engine.vjp(grad_output.detach().reshape(-1), flat_queries, wrt=wrt, **ctx.settings) if wrt else {}
        query_type, position_type, normal_type = ctx.types
        grad_queries = grads["queries"].reshape(queries.shape).to(query_type) if "queries" in grads else None
        grad_positions = grads["positions"].to(position_type) if "positions" in grads else None
        grad_normals = grads["normals"].to(normal_type) if "normals" in grads else None
        return None, None, grad_queries, grad_positions, grad_normals


class _SignedDistance(torch.autograd.Function):
    """sd(queries) of an engine over `positions`; backward through the engine's signed_distance_vjp at the same
    queries (the sign, piecewise constant, held fixed)."""

    @staticmethod
    def forward(ctx: Any, engine: Engine, settings: dict[str, Any], queries: torch.Tensor,
                positions: torch.Tensor) -> torch.Tensor:
        ctx.engine, ctx.settings = engine, settings
        ctx.save_for_backward(queries)
        ctx.types = (queries.dtype, positions.dtype)
        distance = engine.signed_distance(queries.detach(), progress=False, **settings)
        return distance.to(torch.promote_types(queries.dtype, positions.dtype))

    @staticmethod
    def backward(ctx: Any, grad_output: torch.Tensor) -> tuple[Optional[torch.Tensor], ...]:
        (queries,) = ctx.saved_tensors
        wanted = {"queries": ctx.needs_input_grad[2], "positions": ctx.needs_input_grad[3]}
        wrt = tuple(name for name, needed in wanted.items() if needed)
        flat_queries = queries.detach().reshape(-1, 3)
        grads = (ctx.engine.signed_distance_vjp(grad_output.detach().reshape(-1), flat_queries, wrt=wrt,
                                                **ctx.settings) if wrt else {})
        query_type, position_type = ctx.types
        grad_queries = grads["queries"].reshape(queries.shape).to(query_type) if "queries" in grads else None
        grad_positions = grads["positions"].to(position_type) if "positions" in grads else None
        return None, None, grad_queries, grad_positions


def _engine(engine: Optional[Engine], kind: str, positions: torch.Tensor, normals: Optional[torch.Tensor],
            build: Any) -> Engine:
    if engine is None:
        return build()
    if not isinstance(engine, Engine) or engine.kind != kind:
        raise ValueError(f"engine must be a vortan.Engine of a {kind}, got {engine!r}")
    engine.refit(positions.detach(), None if normals is None else normals.detach())
    return engine


def _settings(beta: Optional[float], epsilon: Optional[float], exact: bool) -> dict[str, Any]:
    return {"beta": beta, "epsilon": epsilon, "exact": exact}


def cloud_winding_number(points: torch.Tensor, normals: torch.Tensor, queries: torch.Tensor, *,
                         beta: Optional[float] = None, epsilon: Optional[float] = None, exact: bool = False,
                         engine: Optional[Engine] = None) -> torch.Tensor:
    """Winding numbers at `queries` (..., 3) of the points (N, 3) with scaled normals (N, 3), differentiable with
    respect to all three. beta, epsilon, exact: as for vortan.Engine.winding_number."""
    built = _engine(engine, "cloud", points, normals,
                    lambda: Engine(points=points.detach(), normals=normals.detach()))
    return _WindingNumber.apply(built, _settings(beta, epsilon, exact), queries, points, normals)


def mesh_winding_number(vertices: torch.Tensor, faces: torch.Tensor, queries: torch.Tensor, *,
                        beta: Optional[float] = None, exact: bool = False,
                        engine: Optional[Engine] = None) -> torch.Tensor:
    """Winding numbers at `queries` (..., 3) of the mesh (vertices (M, 3), integer faces (N, 3)), differentiable
    with respect to the vertices and the queries."""
    built = _engine(engine, "mesh", vertices, None, lambda: Engine(vertices=vertices.detach(), faces=faces))
    return _WindingNumber.apply(built, _settings(beta, None, exact), queries, vertices, None)


def soup_winding_number(triangles: torch.Tensor, queries: torch.Tensor, *, beta: Optional[float] = None,
                        exact: bool = False, engine: Optional[Engine] = None) -> torch.Tensor:
    """Winding numbers at `queries` (..., 3) of the triangle soup (N, 3, 3), differentiable with respect to the
    triangles and the queries."""
    built = _engine(engine, "soup", triangles, None, lambda: Engine(triangles=triangles.detach()))
    return _WindingNumber.apply(built, _settings(beta, None, exact), queries, triangles, None)


def _distance_settings(beta: Optional[float], max_distance: Optional[float]) -> dict[str, Any]:
    return {"beta": beta, "max_distance": max_distance}


def cloud_signed_distance(points: torch.Tensor, normals: torch.Tensor, queries: torch.Tensor, *,
                          beta: Optional[float] = None, max_distance: Optional[float] = None,
                          engine: Optional[Engine] = None) -> torch.Tensor:
    """Signed distances at `queries` (..., 3) to the points (N, 3) (their scaled normals (N, 3) give the sign),
    differentiable with respect to the points and the queries. beta, max_distance: as for
    vortan.Engine.signed_distance."""
    built = _engine(engine, "cloud", points, normals,
                    lambda: Engine(points=points.detach(), normals=normals.detach()))
    return _SignedDistance.apply(built, _distance_settings(beta, max_distance), queries, points)


def mesh_signed_distance(vertices: torch.Tensor, faces: torch.Tensor, queries: torch.Tensor, *,
                         beta: Optional[float] = None, max_distance: Optional[float] = None,
                         engine: Optional[Engine] = None) -> torch.Tensor:
    """Signed distances at `queries` (..., 3) to the mesh (vertices (M, 3), integer faces (N, 3)), differentiable
    with respect to the vertices and the queries."""
    built = _engine(engine, "mesh", vertices, None, lambda: Engine(vertices=vertices.detach(), faces=faces))
    return _SignedDistance.apply(built, _distance_settings(beta, max_distance), queries, vertices)


def soup_signed_distance(triangles: torch.Tensor, queries: torch.Tensor, *, beta: Optional[float] = None,
                         max_distance: Optional[float] = None, engine: Optional[Engine] = None) -> torch.Tensor:
    """Signed distances at `queries` (..., 3) to the triangle soup (N, 3, 3), differentiable with respect to the
    triangles and the queries."""
    built = _engine(engine, "soup", triangles, None, lambda: Engine(triangles=triangles.detach()))
    return _SignedDistance.apply(built, _distance_settings(beta, max_distance), queries, triangles)
