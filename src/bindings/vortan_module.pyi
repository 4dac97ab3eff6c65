# Types of vortan_module for type checkers and editors. The docstrings are the module's own help texts, word
# for word; tests/python/test_packaging.py holds this file to the members and texts of the built module.
"""
        GPU-accelerated Differentiable Winding Number Field library.
        
        Compatible with any framework supporting DLPack / Array API 
        (PyTorch, JAX, CuPy, etc.). All inputs must reside on the same 
        CUDA device.
    """

from typing import Any, Optional, Protocol, final, overload

import numpy.typing

__version__: str
# Which device build this module is: "cuda" (kernels run on NVIDIA GPUs) or "cpu" (the CPU device runs them).
device_build: str

class _DLPackArray(Protocol):
    # Any array that exports itself through DLPack: a PyTorch tensor, a CuPy or JAX array, a result of this
    # module. Inputs must lie C-contiguous on the engine's CUDA device: float32, or uint32 for triangle indices.
    def __dlpack__(self) -> Any: ...
    def __dlpack_device__(self) -> tuple[int, int]: ...

@final
class ResultArray:
    """A result on the engine's CUDA device, exported through DLPack. __dlpack__(stream=...) makes the consumer's stream wait for the query that wrote it (None or 1: the legacy default stream, 2: the per-thread default stream, a stream handle; -1: no ordering; 0 is refused) without blocking the host. shape, dtype and len() describe it. In the CPU-device build a result is host memory (DLPack device CPU), which NumPy and CPU tensors read in place: there __dlpack__() without a stream waits on the host for the query, and np.asarray(result) gives its values; in the CUDA build np.asarray(result) raises TypeError."""
    def __dlpack__(
        self,
        *,
        stream: Optional[int] = None,
        max_version: Optional[tuple[int, int]] = None,
        dl_device: Optional[tuple[int, int]] = None,
        copy: Optional[bool] = None,
    ) -> Any: ...
    def __dlpack_device__(self) -> tuple[int, int]: ...
    def __array__(self, dtype: Any = None, copy: Optional[bool] = None) -> numpy.typing.NDArray[Any]: ...
    @property
    def shape(self) -> tuple[int, ...]: ...
    @property
    def dtype(self) -> str: ...
    def __len__(self) -> int: ...
    def __repr__(self) -> str: ...

@final
class VortanEngine:
    @overload
    def __init__(self, triangles: _DLPackArray, stream: int = 0, *, verbose: bool = True) -> None:
        """
                Initialize the engine using a triangle soup.
                
                Parameters
                ----------
                triangles : Array
                    A (N, 3, 3) float32 CUDA array holding N triangles
                    which consists of 3 vertices. 
                    Note: Order the vertices counter-clockwise when seen from the front. 
                verbose : bool, optional
                    Keyword only. True (default) prints "CreateFromTriangles!" on standard output;
                    False builds without it.
            """
    @overload
    def __init__(
        self, vertices: _DLPackArray, triangle_indices: _DLPackArray, stream: int = 0, *, verbose: bool = True
    ) -> None:
        """
                Initialize the engine using a triangle soup with N Triangles using M shared vertices.
                
                Parameters
                ----------
                vertices : Array
                    A (M, 3) float32 CUDA array holding M vertices.
                triangle_indices: Array
                    A (N, 3) index array, where each row defines the three vertices of a triangle.
                    Note: Order the vertices counter-clockwise when seen from the front. 
                verbose : bool, optional
                    Keyword only. True (default) prints "CreateFromMesh!" on standard output;
                    False builds without it.
            """
    @overload
    def __init__(
        self, points: _DLPackArray, normals: _DLPackArray, stream: int = 0, *, verbose: bool = True
    ) -> None:
        """
                Initialize the engine using a point cloud with scaled normals.
                
                Parameters
                ----------
                points : Array
                    A (N, 3) float32 CUDA array of point positions.
                normals : Array
                    A (N, 3) float32 CUDA array of scaled normals. 
                    The scaled normal direction is the orientation,
                    the scale the associated voronoi area.
                verbose : bool, optional
                    Keyword only. True (default) prints "CreateFromPoints!" on standard output;
                    False builds without it.
            """
    @staticmethod
    def solve_normals(
        pc: _DLPackArray,
        extra_points: _DLPackArray,
        extra_wn: _DLPackArray,
        pc_wn: Optional[_DLPackArray] = None,
        alpha_extra: float = 0.2,
        tolerance: float = 0.001,
        max_iterations: int = 200,
        damping: float = 0.2,
        orientation_damping: float = 0.1,
        epsilon: Optional[float] = None,
        *,
        verbose: bool = True,
    ) -> VortanEngine:
        """
                Solves for optimal scaled normals for a point cloud.

                This solver finds the orientation and scale (area) of normals that 
                best satisfy the provided winding number constraints.

                Parameters
                ----------
                pc : Array
                    (N, 3) CUDA array of source points.
                extra_points : Array
                    (K, 3) CUDA array of query points with known winding values.
                extra_wn : Array
                    (K,) CUDA array of target winding values at extra_points.
                pc_wn : Array, optional
                    (N,) CUDA array of target winding values for the source points. 
                    If None, defaults to 0.5 for all points.
                alpha_extra : float, optional
                    Weighting factor for the 'extra_points' constraints relative to 
                    the point cloud constraints. A lower value prioritizes the 
                    pc_wn (0.5) manifold. Default is 0.2.
                tolerance : float, optional
                    Conjugate gradients on the damped normal equations stop when their residual
                    falls below this share of its start. Default is 0.001.
                max_iterations : int, optional
                    Cap on the iterations of both stages together; each costs one compute and
                    one gradient at the N + K constrained points. Default is 200.
                damping : float, optional
                    Tikhonov weight of the fit, which starts from the orientation stage's normals
                    and is damped towards them; normals are measured in units of the mean area
                    per point, a = 3 * (longest side of the bounding box)^2 / N. Default is 0.2.
                orientation_damping : float, optional
                    Tikhonov weight (towards zero) of the orientation stage, which smooths with
                    3 * epsilon, and no less than at a thousand points; 0 skips the stage.
                    Default is 0.1.
                epsilon : float, optional
                    Smoothing radius of the fit, in the units of pc. Default: 0.35 of the mean point
                    spacing, 0.35 * sqrt(a). Pass solve_info['epsilon'] to the returned engine's
                    compute to see the field the solve fitted. On noisy scans take about 2.5
                    times the noise's standard deviation if that is larger, or noise flips normals.
                verbose : bool, optional
                    Keyword only, as for the constructors; the solver prints no line either way.

                Returns
                -------
                VortanEngine
                    A new engine instance initialized with the point cloud and the solved normals;
                    its solve_info tells how the solve ended.

                Raises
                ------
                ValueError
                    extra_wn's length differs from extra_points'; an input holds a NaN or
                    infinite value.
            """
    @property
    def solve_info(self) -> Optional[dict]:
        """
                How solve_normals reached this engine's normals (None for engines built otherwise):
                a dict with 'iterations', 'relative_residual' (of the last stage's normal
                equations, against their start), 'relative_misfit' (|A n - b| / |b| of the weighted constraints),
                'epsilon' (the smoothing radius the solve used) and 'converged'.
            """
    @property
    def scaled_normals(self) -> ResultArray:
        """
                Returns a copy of the scaled normals currently stored in the engine.

                Returns
                -------
                Array
                    (N, 3) float32 CUDA array.
                
                Note
                ----
                If the engine is in Triangle Mesh mode, this will return an empty array,
                as there are no normals stored for triangle representations.
            """
    def compute(self, queries: _DLPackArray, beta: float = -1.0, epsilon: float = -1.0, stream: int = 0) -> ResultArray:
        """
                Computes the winding number at the given query locations.

                Parameters
                ----------
                queries : Array
                    (N, 3) CUDA array of query points.
                beta    : float
                    Scalar that controlls the degree of approximation.
                    Larger beta leads to more precise results, but also slower execution.
                    Use any negative number to get default values.
                    Default for point clouds is 2.0.
                    Default flor triangles is 2.3
                epsilon : float, optional
                    Regularization scale (smoothing radius) used to prevent numerical 
                    singularities (NaN/infinity) when queries land near points in point clouds.
                    Only applies to point cloud backends.
                    - distance >= 2*epsilon: Acts as standard unregularized potential.
                    - distance < 2*epsilon: Smoothly dampens potential to a finite maximum.
                    Use any negative number to use the default value (1/250).
                stream  : int, optional
                    The raw 64-bit identifier (handle) of a CUDA stream. 
                    Allows enqueuing operations asynchronously within deep learning frameworks.
                    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.
                    Default is 0 (the default/null stream).

                Returns
                -------
                (N,) float32 CUDA array holding the winding numbers.
            """
    def brute_force(self, queries: _DLPackArray, epsilon: float = -1.0, stream: int = 0) -> ResultArray:
        """
                Computes the winding numbers at the given query location with brute force on GPU.
                This is O(N^2) but precise.

                Parameters
                ----------
                queries : Array
                    (N, 3) CUDA array of query points.
                epsilon : float, optional
                    Regularization scale (smoothing radius) used to prevent numerical 
                    singularities (NaN/infinity) when queries land near points in point clouds.
                    Only applies to point cloud backends.
                    - distance >= 2*epsilon: Acts as standard unregularized potential.
                    - distance < 2*epsilon: Smoothly dampens potential to a finite maximum.
                    Use any negative number to use the default value (1/250).
                stream  : int, optional
                    The raw 64-bit identifier (handle) of a CUDA stream. 
                    Allows enqueuing operations asynchronously within deep learning frameworks.
                    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.
                    Default is 0 (the default/null stream).

                Returns
                -------
                (N,) float32 CUDA array holding the winding numbers.
          """
    def antipodal(self, queries: _DLPackArray, stream: int = 0) -> ResultArray:
        """
                Computes the exact winding numbers of a triangle mesh (or of a soup, whose corners are
                welded by their exact positions) at the given query locations: the signed crossings of
                a ray from each query with the surface, plus the solid angles of strips that sweep the
                mesh's boundary edges to infinity against the ray. Closed meshes give integers.
                On the surface the principal value, as brute_force gives it.
                Point cloud engines raise RuntimeError.

                Parameters
                ----------
                queries : Array
                    (N, 3) CUDA array of query points.
                stream  : int, optional
                    The raw 64-bit identifier (handle) of a CUDA stream. 
                    Allows enqueuing operations asynchronously within deep learning frameworks.
                    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.
                    Default is 0 (the default/null stream).

                Returns
                -------
                (N,) float32 CUDA array holding the winding numbers.
          """
    def grad_scaled_normals(
        self,
        grad_output: _DLPackArray,
        queries: _DLPackArray | None = None,
        beta: float | None = None,
        epsilon: float | None = None,
        exact: bool | None = None,
        stream: int = 0,
    ) -> ResultArray:
        """
                Compute the Vector-Jacobian Product (VJP) for the scaled normals.

                This function propagates the gradient of a scalar loss function with 
                respect to the computed winding numbers back to the input normals.

                Parameters
                ----------
                grad_output : Array
                    (Q,) float32 CUDA array representing the gradient of the loss 
                    with respect to the winding numbers at each query location 
                    (dL/dw).

                Returns
                -------
                Array
                    (N, 3) float32 CUDA array representing the gradient of the loss 
                    with respect to the input scaled normals (dL/dn). 
                    Calculated as: dL/dn = (dL/dw)^T * (dw/dn).

                Note
                ----
                If the engine was initialized in Triangle Mesh mode, this returns 
                an array of zeros as normals are not primary inputs.
                SUBJECT TO CHANGE
            """
    def grad_points(
        self,
        grad_output: _DLPackArray,
        queries: _DLPackArray | None = None,
        beta: float | None = None,
        epsilon: float | None = None,
        exact: bool | None = None,
        stream: int = 0,
    ) -> ResultArray:
        """
                Compute the Vector-Jacobian Product (VJP) for the source point positions.

                Propagates the gradient of the loss from the query locations back to 
                the source geometry positions (vertices or point cloud centers).

                Parameters
                ----------
                grad_output : Array
                    (Q,) float32 CUDA array representing the gradient of the loss 
                    with respect to the winding numbers at each query location 
                    (dL/dw).

                Returns
                -------
                Array
                    (N, 3) float32 CUDA array representing the gradient of the loss 
                    with respect to the source positions (dL/dp).
                    
                Note
                ----
                For point clouds, this computes the gradient w.r.t. point positions.
                For meshes, this computes the gradient w.r.t triangle vertice positions.
                SUBJECT TO CHANGE
            """
    def grad_queries(
        self,
        grad_output: _DLPackArray,
        queries: _DLPackArray | None = None,
        beta: float | None = None,
        epsilon: float | None = None,
        exact: bool | None = None,
        stream: int = 0,
    ) -> ResultArray:
        """
                Compute the Vector-Jacobian Product (VJP) for the query positions.

                Row j is grad_output[j] times the gradient of the winding number at
                query j (dL/dq, in units of 1 / length); with grad_output all ones it is
                the gradient of the winding number field.

                Parameters
                ----------
                grad_output : Array
                    (Q,) float32 CUDA array representing the gradient of the loss
                    with respect to the winding numbers at each query location
                    (dL/dw).
                queries : Array, optional
                    (Q, 3) float32 CUDA array of the query points to differentiate at.
                    Default: the queries of the engine's latest compute or brute_force
                    call (the engine keeps a copy), with that call's beta, epsilon and
                    exactness.
                beta, epsilon : float, optional
                    As for compute; default: those of the latest call, or compute's
                    defaults when queries are given.
                exact : bool, optional
                    False: the gradient of compute's hierarchical evaluation; True: the
                    exact gradient, as brute_force sums (O(N * Q)).
                stream : int, optional
                    The raw CUDA stream handle to run on, as for compute.
                The keywords work the same for grad_scaled_normals and grad_points.

                Returns
                -------
                Array
                    (Q, 3) float32 CUDA array (dL/dq).
            """
    def refit(
        self,
        positions: Optional[_DLPackArray] = None,
        scaled_normals: Optional[_DLPackArray] = None,
        stream: int = 0,
    ) -> None:
        """
                Moves the engine's geometry in place, without a new build.

                Parameters
                ----------
                positions : Array, optional
                    New positions, shaped as at the build: a point cloud's (N, 3) points,
                    a mesh's (M, 3) vertices (the triangle indices stay) or a soup's
                    (N, 3, 3) triangles.
                scaled_normals : Array, optional
                    New (N, 3) scaled normals of a point cloud. Without them a cloud keeps
                    its normals (as scaled_normals returns them).
                stream : int, optional
                    The CUDA stream the new arrays were written on; the refit also waits for
                    the engine's queries already enqueued. The call returns once it is done.

                What stays from the first build is the primitives' Morton order and the
                binary tree over their clusters. Boxes, the 8-wide grouping, radii and
                expansions are made anew (new normals alone change the expansions only),
                so the answers equal those of an engine built afresh from the same arrays
                whenever that build would find the same Morton order and tree, as a
                changed normal or a scaling by a power of two does; a large motion makes the
                kept tree a poorer fit (slower queries), never wrong answers.

                Raises
                ------
                ValueError
                    Neither array given, a shape other than the build's, scaled_normals for
                    a mesh or soup, or a NaN or infinite value.
            """
    def dump(self) -> str:
        """
            Returns a detailed string representation of the internal BVH8 Tree.
          """
