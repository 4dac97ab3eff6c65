"""`Engine`: a winding-number engine built from arrays as callers hold them, queried in chunks."""

from __future__ import annotations

import math
from typing import Any, Literal, Optional

import numpy as np
import vortan_module

from . import _arrays
from ._progress import progress_bar

Kind = Literal["soup", "mesh", "cloud"]
# How winding numbers are made: the module's members of those names.
Method = Literal["antipodal", "compute", "brute_force"]
METHODS = ("antipodal", "compute", "brute_force")
# The argument that holds each kind's positions.
POSITIONS = {"soup": "triangles", "mesh": "vertices", "cloud": "points"}

# Queries per call of the module: enough that a call's fixed cost (tens of milliseconds on the CPU device) fades,
# few enough that progress moves and Ctrl-C takes effect within about a second. Exact sums cost a query O(N), so
# their chunks hold about 2^30 query-primitive pairs.
DEFAULT_CHUNK = 1 << 20
EXACT_PAIRS_PER_CHUNK = 1 << 30
# A module without refit refits by building anew.
_MODULE_REFITS = hasattr(vortan_module.VortanEngine, "refit")


def _option(value: Optional[float], name: str) -> float:
    """A positive finite beta or epsilon, or the module's 'default' (-1) for None."""
    if value is None:
        return -1.0
    number = float(value)
    if not (math.isfinite(number) and number > 0.0):
        raise ValueError(f"{name} must be a positive number, got {value!r}")
    return number


def _integer_dtype(array: Any) -> bool:
    return _arrays.element_type(array).kind in "iu"


class Engine:
    """Generalized winding numbers of one triangle soup, indexed mesh or oriented point cloud.

    Build it from a mesh object (anything with `vertices` and `faces`, such as `vortan.load_mesh`'s result or a
    trimesh.Trimesh), a `(vertices, faces)` tuple, an `(N, 3, 3)` soup array or a `(points, normals)` tuple, or
    by keyword: `vertices=`/`faces=`, `triangles=`, `points=`/`normals=` (normals scaled by the area each point
    stands for). Arrays may be NumPy (any float type; indices of any integer type whose values fit), PyTorch, CuPy
    or JAX arrays with any strides; the engine keeps its own float32 copy.
    """

    def __init__(
        self,
        source: Any = None,
        *,
        vertices: Any = None,
        faces: Any = None,
        triangles: Any = None,
        points: Any = None,
        normals: Any = None,
        chunk_size: Optional[int] = None,
    ) -> None:
        given = {k: _arrays.as_array(v) for k, v in dict(vertices=vertices, faces=faces, triangles=triangles,
                                                         points=points, normals=normals).items() if v is not None}
        if source is not None:
            if given:
                raise ValueError(f"pass either a source or keywords, not both ({', '.join(given)})")
            given = {k: _arrays.as_array(v) for k, v in _source_keywords(source).items()}
        if chunk_size is not None and chunk_size < 1:
            raise ValueError(f"chunk_size must be positive, got {chunk_size}")
        self.chunk_size = chunk_size
        self.kind: Kind
        if set(given) == {"triangles"}:
            self.kind = "soup"
            _arrays.check_real(given["triangles"], "triangles")
            self.primitive_count = _arrays.check_shape(given["triangles"], "triangles", (3, 3))[0]
        elif set(given) == {"vertices", "faces"}:
            self.kind = "mesh"
            _arrays.check_real(given["vertices"], "vertices")
            vertex_count = _arrays.check_shape(given["vertices"], "vertices", (3,))[0]
            self.primitive_count = _arrays.check_shape(given["faces"], "faces", (3,))[0]
            _arrays.check_indices(given["faces"], "faces", vertex_count)
        elif set(given) == {"points", "normals"}:
            self.kind = "cloud"
            _arrays.check_real(given["points"], "points")
            _arrays.check_real(given["normals"], "normals")
            self.primitive_count = _arrays.check_shape(given["points"], "points", (3,))[0]
            _arrays.check_shape(given["normals"], "normals", (3,), rows=self.primitive_count)
        else:
            raise ValueError("an Engine needs triangles=, vertices= with faces=, or points= with normals= "
                             f"(got {', '.join(given) or 'nothing'})")
        self._placement = _arrays.placement_of(next(iter(given.values())))
        positions = given[POSITIONS[self.kind]]
        self._position_rows = int(positions.shape[0])
        self._build(_arrays.engine_input(positions, np.float32),
                    _arrays.engine_input(given["faces"], np.uint32) if self.kind == "mesh" else None,
                    _arrays.engine_input(given["normals"], np.float32) if self.kind == "cloud" else None)

    def _build(self, positions: Any, faces: Any, normals: Any) -> None:
        arrays = [a for a in (positions, faces, normals) if a is not None]
        build: Any = vortan_module.VortanEngine  # the arrays select one of its overloads
        self.module_engine = build(*arrays, stream=_arrays.stream_of(self._placement), verbose=False)
        # A module without refit refits by building anew, from the arrays kept here.
        self._inputs = None if _MODULE_REFITS else (positions, faces, normals)

    def __repr__(self) -> str:
        names = {"soup": "triangles", "mesh": "triangles", "cloud": "points"}
        return f"vortan.Engine({self.kind}, {self.primitive_count} {names[self.kind]})"

    # Queries.

    def method_of(self, beta: Optional[float] = None, exact: bool = False, method: Optional[Method] = None) -> Method:
        """The method winding_number uses with these arguments. An indexed mesh's default is "antipodal": exact
        (ray crossings plus the boundary's strips, its corners welded by exact positions), faster than the
        hierarchy unless the mesh has thousands of boundary edges. A soup (whose corners may not weld) and a cloud use "compute" (the hierarchy at `beta`), or
        "brute_force" (every primitive summed) with `exact=True`; `beta` given for a mesh asks for "compute"."""
        if method is None:
            if self.kind == "mesh" and beta is None:
                return "antipodal"
            return "brute_force" if exact else "compute"
        if method not in METHODS:
            raise ValueError(f"method must be one of {', '.join(METHODS)}, got {method!r}")
        if method == "antipodal" and self.kind == "cloud":
            raise ValueError("method 'antipodal' needs triangles: a point cloud uses 'compute' or 'brute_force'")
        if exact and method == "compute":
            raise ValueError("method 'compute' approximates: exact=True takes 'antipodal' or 'brute_force'")
        if beta is not None and method == "antipodal":
            raise ValueError("beta applies to the hierarchy's method 'compute', not to 'antipodal'")
        return method

    def winding_number(self, queries: Any, beta: Optional[float] = None, epsilon: Optional[float] = None,
                       exact: bool = False, *, method: Optional[Method] = None,
                       progress: Optional[bool] = None) -> Any:
        """Winding numbers at `queries` ((..., 3), any float type and library), shaped like `queries` without its
        last axis, as a float32 array of the queries' library on their device.

        `method` (see method_of): "antipodal", an indexed mesh's default, exact at about a ray cast's cost;
        "compute", the hierarchy, where `beta` trades accuracy for speed (larger is more accurate; default 2.3
        for triangles, 2.0 for clouds), the default of soups and clouds; "brute_force", every primitive summed
        exactly (O(N) per query), what `exact=True` gives soups and clouds. `epsilon` smooths a point cloud's
        kernel within that distance (default 0.004, in the points' units). Gradients (vjp, vortan.torch) are
        those of "compute" or "brute_force". Large query sets run in chunks (the engine's `chunk_size`, by
        default 2^20 queries and for exact sums about 2^30 query-primitive pairs) with a progress bar
        (`progress`: None shows one on a terminal for calls that take a while); Ctrl-C stops between chunks.
        """
        chosen = self.method_of(beta, exact, method)
        beta_value, epsilon_value = _option(beta, "beta"), _option(epsilon, "epsilon")
        queries = _arrays.as_array(queries)
        placement = _arrays.placement_of(queries)
        stream = _arrays.stream_of(placement)
        engine = self.module_engine

        def query(chunk: Any) -> Any:
            if chosen == "antipodal":
                return engine.antipodal(chunk, stream=stream)
            if chosen == "brute_force":
                return engine.brute_force(chunk, epsilon=epsilon_value, stream=stream)
            return engine.compute(chunk, beta=beta_value, epsilon=epsilon_value, stream=stream)

        chunk = self.chunk_size or DEFAULT_CHUNK
        if chosen == "brute_force" and self.chunk_size is None:
            chunk = min(chunk, max(4096, EXACT_PAIRS_PER_CHUNK // max(self.primitive_count, 1)))
        return self._chunked(queries, placement, query, progress, chunk)

    def occupancy(self, queries: Any, beta: Optional[float] = None, epsilon: Optional[float] = None,
                  exact: bool = False, *, method: Optional[Method] = None, progress: Optional[bool] = None) -> Any:
        """Whether each query is inside (winding number above 1/2): a bool array shaped as winding_number's."""
        return self.winding_number(queries, beta, epsilon, exact, method=method, progress=progress) > 0.5

    def signed_distance(self, queries: Any, beta: Optional[float] = None, max_distance: Optional[float] = None, *,
                        progress: Optional[bool] = None) -> Any:
        """Distance from each query to the surface (the nearest triangle, or a cloud's nearest point), negative
        where the winding number at `beta` exceeds 1/2: a float32 array shaped as winding_number's. Beyond
        `max_distance` (default: none), which also bounds the search, the answer is +-inf."""
        beta_value = _option(beta, "beta")
        bound = float("inf") if max_distance is None else float(max_distance)
        queries = _arrays.as_array(queries)
        placement = _arrays.placement_of(queries)
        stream = _arrays.stream_of(placement)
        engine = self.module_engine

        def query(chunk: Any) -> Any:
            return engine.signed_distance(chunk, beta=beta_value, max_distance=bound, stream=stream)

        return self._chunked(queries, placement, query, progress, self.chunk_size or DEFAULT_CHUNK)

    def closest_points(self, queries: Any, max_distance: Optional[float] = None, *,
                       progress: Optional[bool] = None) -> tuple[Any, Any, Any]:
        """The nearest point of the surface (the nearest triangle, or a cloud's nearest point) to each query:
        (distance, index, point) shaped as winding_number's, as (float32, uint32, float32 (..., 3)) arrays of the
        queries' library: the distance, the input index of the nearest triangle or point and the point itself.
        Beyond `max_distance` (default: none), which also bounds the search, inf, 0xFFFFFFFF and NaN."""
        bound = float("inf") if max_distance is None else float(max_distance)
        queries = _arrays.as_array(queries)
        placement = _arrays.placement_of(queries)
        stream = _arrays.stream_of(placement)
        engine = self.module_engine

        def query(chunk: Any) -> tuple[Any, ...]:
            return tuple(engine.closest_points(chunk, max_distance=bound, stream=stream))

        distance, index, point = self._chunked_outputs(queries, placement, query, progress,
                                                       self.chunk_size or DEFAULT_CHUNK,
                                                       (((), np.float32), ((), np.uint32), ((3,), np.float32)))
        return distance, index, point

    def _chunked(self, queries: Any, placement: _arrays.Placement, query: Any, progress: Optional[bool],
                 chunk: int) -> Any:
        return self._chunked_outputs(queries, placement, lambda part: (query(part),), progress, chunk,
                                     (((), np.float32),))[0]

    def _chunked_outputs(self, queries: Any, placement: _arrays.Placement, query: Any, progress: Optional[bool],
                         chunk: int, outputs: tuple[tuple[tuple[int, ...], Any], ...]) -> list[Any]:
        """The results of query(chunk) (a tuple, one result per entry of `outputs`: its trailing shape and element
        type) over every chunk of the queries, each shaped as the queries without their last axis plus its own."""
        _arrays.check_real(queries, "queries")
        shape = tuple(int(n) for n in queries.shape)
        if not shape or shape[-1] != 3:
            raise ValueError(f"queries must have shape (..., 3), got {shape}")
        flat = queries.reshape(-1, 3)
        count = int(flat.shape[0])
        host = not (placement.on_gpu and not _arrays.CPU_BUILD)
        if host and 0 < count <= chunk:
            # One call: its results are the output, without a bar, a staging array or a copy into it.
            results = query(_arrays.engine_input(_arrays.to_numpy(flat), np.float32))
            return [_arrays.from_numpy(_arrays.result_to_numpy(result).reshape(shape[:-1] + trailing), placement)
                    for result, (trailing, _) in zip(results, outputs)]
        if host:
            flat = _arrays.to_numpy(flat)
            outs = [np.empty((count, *trailing), dtype=dtype) for trailing, dtype in outputs]
        parts: list[list[Any]] = [[] for _ in outputs]
        with progress_bar(count, progress, chunk) as bar:
            for start in range(0, count, chunk):
                part = flat[start:start + chunk]
                results = query(_arrays.engine_input(part, np.float32))
                for k, result in enumerate(results):
                    if host:
                        outs[k][start:start + len(part)] = _arrays.result_to_numpy(result)
                    else:
                        parts[k].append(_arrays.result_as(result, placement))
                bar.update(len(part))
        if host:
            return [_arrays.from_numpy(out.reshape(shape[:-1] + out.shape[1:]), placement) for out in outs]
        if not parts[0]:
            return [_arrays.from_numpy(np.empty(shape[:-1] + trailing, dtype), placement)
                    for trailing, dtype in outputs]
        return [_arrays.concatenate(chunks, placement).reshape(shape[:-1] + trailing)
                for chunks, (trailing, _) in zip(parts, outputs)]

    # Gradients.

    def vjp(self, grad_output: Any, queries: Any, beta: Optional[float] = None, epsilon: Optional[float] = None,
            exact: bool = False, wrt: tuple[str, ...] = ("queries", "positions", "normals")) -> dict[str, Any]:
        """Vector-Jacobian products of the winding numbers at `queries` ((Q, 3)) with `grad_output` ((Q,), dL/dw):
        a dict with the members of `wrt` that are asked for, as float32 arrays of grad_output's library and device:
        "queries" dL/dq (Q, 3); "positions" dL/dx shaped like the soup's triangles (N, 3, 3), the mesh's
        vertices (M, 3) or the cloud's points (N, 3); "normals" dL/dn (N, 3) of a cloud's scaled normals. `beta`,
        `epsilon` and `exact` as for winding_number: the gradient of that evaluation."""
        unknown = set(wrt) - {"queries", "positions", "normals"}
        if unknown:
            raise ValueError(f"wrt names what to differentiate: 'queries', 'positions', 'normals'; got {unknown}")
        if "normals" in wrt and self.kind != "cloud":
            raise ValueError("wrt: only a point cloud's engine has scaled normals to differentiate")
        placement, weights, engine_queries = _vjp_inputs(grad_output, queries)
        keywords = dict(queries=engine_queries, beta=None if beta is None else _option(beta, "beta"),
                        epsilon=None if epsilon is None else _option(epsilon, "epsilon"), exact=bool(exact),
                        stream=_arrays.stream_of(placement))
        members = {"queries": "grad_queries", "positions": "grad_points", "normals": "grad_scaled_normals"}
        return {name: _arrays.result_as(getattr(self.module_engine, members[name])(weights, **keywords), placement)
                for name in wrt}

    def signed_distance_vjp(self, grad_output: Any, queries: Any, beta: Optional[float] = None,
                            max_distance: Optional[float] = None,
                            wrt: tuple[str, ...] = ("queries", "positions")) -> dict[str, Any]:
        """Vector-Jacobian products of signed_distance at `queries` ((Q, 3)) with `grad_output` ((Q,)), as vjp's:
        "queries" dL/dq (Q, 3), the unit direction from each nearest point with the distance's sign; "positions"
        dL/dx in vjp's shape, each query's share on the corners of its nearest triangle (or its nearest point).
        The sign is held fixed; a cloud's normals have no part in the distance."""
        unknown = set(wrt) - {"queries", "positions"}
        if unknown:
            raise ValueError(f"wrt names what to differentiate: 'queries', 'positions'; got {unknown}")
        placement, weights, engine_queries = _vjp_inputs(grad_output, queries)
        bound = float("inf") if max_distance is None else float(max_distance)
        keywords = dict(beta=_option(beta, "beta"), max_distance=bound, stream=_arrays.stream_of(placement))
        members = {"queries": "grad_signed_distance", "positions": "grad_signed_distance_points"}
        return {name: _arrays.result_as(getattr(self.module_engine, members[name])(weights, engine_queries,
                                                                                   **keywords), placement)
                for name in wrt}

    # In-place updates.

    def refit(self, positions: Any = None, normals: Any = None) -> None:
        """New positions (the soup's triangles, the mesh's vertices or the cloud's points, shaped as at the build)
        and/or new scaled normals (clouds), over the same hierarchy (the first build's Morton order and tree):
        boxes, radii and expansions are refitted. With new normals only, the engine answers as one freshly built
        from the new arrays, bit for bit; with new positions, its exact sums equal a fresh engine's up to rounding
        and its approximations are within their usual error of them."""
        if normals is not None and self.kind != "cloud":
            raise ValueError("normals: only a point cloud's engine has scaled normals")
        new_positions = None
        if positions is not None:
            name = POSITIONS[self.kind]
            positions = _arrays.as_array(positions)
            _arrays.check_real(positions, name)
            trailing = (3, 3) if self.kind == "soup" else (3,)
            shape = _arrays.check_shape(positions, name, trailing)
            if shape[0] != self._position_rows:
                raise ValueError(f"{name} must have shape {(self._position_rows, *trailing)} as at the build, "
                                 f"got {shape}")
            new_positions = _arrays.engine_input(positions, np.float32)
        new_normals = None
        if normals is not None:
            normals = _arrays.as_array(normals)
            _arrays.check_real(normals, "normals")
            _arrays.check_shape(normals, "normals", (3,), rows=self.primitive_count)
            new_normals = _arrays.engine_input(normals, np.float32)
        if new_positions is None and new_normals is None:
            return
        if self._inputs is None:
            self.module_engine.refit(positions=new_positions, scaled_normals=new_normals,
                                     stream=_arrays.stream_of(self._placement))
        else:
            built_positions, faces, built_normals = self._inputs
            self._build(built_positions if new_positions is None else new_positions, faces,
                        built_normals if new_normals is None else new_normals)


def _vjp_inputs(grad_output: Any, queries: Any) -> tuple[_arrays.Placement, Any, Any]:
    """grad_output's placement, and grad_output ((Q,)) and queries ((Q, 3)) as the engine takes them."""
    queries, grad_output = _arrays.as_array(queries), _arrays.as_array(grad_output)
    _arrays.check_real(queries, "queries")
    _arrays.check_real(grad_output, "grad_output")
    count = _arrays.check_shape(queries, "queries", (3,))[0]
    if tuple(int(n) for n in grad_output.shape) != (count,):
        raise ValueError(f"grad_output must have shape ({count},), one value per query; "
                         f"got {tuple(grad_output.shape)}")
    placement = _arrays.placement_of(grad_output)
    return placement, _arrays.engine_input(grad_output, np.float32), _arrays.engine_input(queries, np.float32)


def _source_keywords(source: Any) -> dict[str, Any]:
    """The keyword arrays of a source: a mesh object, (vertices, faces), (points, normals) or a soup array."""
    if hasattr(source, "vertices") and hasattr(source, "faces"):
        return {"vertices": source.vertices, "faces": source.faces}
    if isinstance(source, (tuple, list)):
        if len(source) != 2:
            raise ValueError(f"a source tuple is (vertices, faces) or (points, normals), got {len(source)} items")
        first, second = source
        if _integer_dtype(_arrays.as_array(second)):
            return {"vertices": first, "faces": second}
        return {"points": first, "normals": second}
    if hasattr(source, "shape") and len(source.shape) == 3:
        return {"triangles": source}
    raise ValueError("source must be an Engine, a mesh (with vertices and faces), a (vertices, faces) or "
                     f"(points, normals) tuple, or an (N, 3, 3) triangle array; got {type(source).__name__}"
                     + (f" of shape {tuple(source.shape)}" if hasattr(source, "shape") else ""))


def as_engine(source: Any) -> Engine:
    return source if isinstance(source, Engine) else Engine(source)


def winding_number(source: Any, queries: Any, beta: Optional[float] = None, epsilon: Optional[float] = None,
                   exact: bool = False, *, method: Optional[Method] = None, progress: Optional[bool] = None) -> Any:
    """Winding numbers of `source` (an Engine or anything Engine takes) at `queries`; see Engine.winding_number.
    Building an Engine once pays off when the same source is queried again."""
    return as_engine(source).winding_number(queries, beta, epsilon, exact, method=method, progress=progress)


def occupancy(source: Any, queries: Any, beta: Optional[float] = None, epsilon: Optional[float] = None,
              exact: bool = False, *, method: Optional[Method] = None, progress: Optional[bool] = None) -> Any:
    """Whether each query is inside `source` (winding number above 1/2); see Engine.occupancy."""
    return as_engine(source).occupancy(queries, beta, epsilon, exact, method=method, progress=progress)


def signed_distance(source: Any, queries: Any, beta: Optional[float] = None, max_distance: Optional[float] = None, *,
                    progress: Optional[bool] = None) -> Any:
    """Signed distances from `queries` to `source` (negative inside); see Engine.signed_distance."""
    return as_engine(source).signed_distance(queries, beta, max_distance, progress=progress)
