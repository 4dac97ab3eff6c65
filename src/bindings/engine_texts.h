// Python-visible texts of the module: signature lines and docstrings, exactly as users see them.
#pragma once

namespace vortan_texts {

// Adjacent literals join with nothing between them, so each line of text needs its own "\n". The
// text opens with a newline so that all its written lines share one left margin, which Python's
// inspect.cleandoc, and with it help(), strips. A written line indented less than its neighbours
// would shrink that margin and leave the others shifted right. Being inline constexpr arrays,
// these strings live as long as the program, so a pointer to one stays valid, and several sources
// may include the header without clashing definitions.
inline constexpr char kModuleDoc[] =
    "\n"
    "        GPU-accelerated Differentiable Winding Number Field library.\n"
    "        \n"
    "        Compatible with any framework supporting DLPack / Array API \n"
    "        (PyTorch, JAX, CuPy, etc.). All inputs must reside on the same \n"
    "        CUDA device.\n"
    "    ";

// This text has no newlines: it is one paragraph, so every piece but the last must end in a space
// or two words run together. The stream numbers follow the DLPack protocol of the Python array API
// standard, where 0 is disallowed because it could mean None, 1 or 2. That differs from the
// engine's own stream arguments, whose default of 0 is the null stream, so the two conventions
// must not be merged when editing.
inline constexpr char kResultArrayDoc[] =
    "A result on the engine's CUDA device, exported through DLPack. __dlpack__(stream=...) makes the consumer's "
    "stream wait for the query that wrote it (None or 1: the legacy default stream, 2: the per-thread default "
    "stream, a stream handle; -1: no ordering; 0 is refused) without blocking the host. shape, dtype and len() "
    "describe it. In the CPU-device build a result is host memory (DLPack device CPU), which NumPy and CPU tensors "
    "read in place: there __dlpack__() without a stream waits on the host for the query, and np.asarray(result) "
    "gives its values; in the CUDA build np.asarray(result) raises TypeError.";

// The bare * makes verbose keyword only: a third positional argument is an error, not a switch for
// the printing. The shape reads triangle, corner, coordinate, so N = 2 means 2 * 3 * 3 = 18
// floats, or 72 bytes. A signature here is only text: a default changed in it changes no
// behaviour, and has to be changed where the argument is bound as well.
inline constexpr char kTrianglesSignature[] =
    "def __init__(self, triangles: Array[N, 3, 3; float32; cuda], stream: uint64_t = 0, *, "
    "verbose: bool = True) -> None";
// Vertex order decides the sign of the field. Swapping two corners of a triangle negates its solid
// angle, so a closed surface with all its triangles reversed gives -1 inside where it gave 1.
// signed_distance calls a query inside only above 1/2, and would then report positive distances
// everywhere around such a surface.
inline constexpr char kTrianglesDoc[] =
    "\n"
    "                Initialize the engine using a triangle soup.\n"
    "                \n"
    "                Parameters\n"
    "                ----------\n"
    "                triangles : Array\n"
    "                    A (N, 3, 3) float32 CUDA array holding N triangles\n"
    "                    which consists of 3 vertices. \n"
    "                    Note: Order the vertices counter-clockwise when seen from the front. \n"
    "                verbose : bool, optional\n"
    "                    Keyword only. True (default) prints \"CreateFromTriangles!\" on standard output;\n"
    "                    False builds without it.\n"
    "            ";

// Sharing vertices saves memory over the soup form. A cube with M = 8 and N = 12 takes 8 * 12 = 96
// bytes of vertices and 12 * 12 = 144 bytes of indices, 240 in all, against 12 * 36 = 432 bytes as
// a soup.
inline constexpr char kMeshSignature[] =
    "def __init__(self, vertices: Array[M, 3; float32; cuda], triange_indices: Array[N, 3; uint32; cuda], stream: "
    "uint64_t = 0, *, verbose: bool = True) -> None";
// Orientation comes from the order of the three indices within a row, not from the order of the
// vertex array. The vertex order still matters later: refit takes new (M, 3) vertices and keeps
// these indices, so row i must go on meaning the same vertex.
inline constexpr char kMeshDoc[] =
    "\n"
    "                Initialize the engine using a triangle soup with N Triangles using M shared vertices.\n"
    "                \n"
    "                Parameters\n"
    "                ----------\n"
    "                vertices : Array\n"
    "                    A (M, 3) float32 CUDA array holding M vertices.\n"
    "                triangle_indices: Array\n"
    "                    A (N, 3) index array, where each row defines the three vertices of a triangle.\n"
    "                    Note: Order the vertices counter-clockwise when seen from the front. \n"
    "                verbose : bool, optional\n"
    "                    Keyword only. True (default) prints \"CreateFromMesh!\" on standard output;\n"
    "                    False builds without it.\n"
    "            ";

// Both arrays share N because row i of normals belongs to row i of points. The stream comes third
// here but second in the triangle constructor, so a positional stream does not carry over from one
// to the other.
inline constexpr char kPointsSignature[] =
    "def __init__(self, points: Array[N, 3; float32; cuda], normals: Array[N, 3; float32; cuda], stream: uint64_t = "
    "0, *, verbose: bool = True) -> None";
// The length of a normal carries the area its point stands for, and unit normals give a field of
// the wrong size. For 1000 even points on a unit sphere each length is 4 * pi / 1000, about
// 0.01257. At the centre each point then adds 0.01257 / (4 * pi) = 0.001, and the sum is 1. With
// unit normals it would be about 80.
inline constexpr char kPointsDoc[] =
    "\n"
    "                Initialize the engine using a point cloud with scaled normals.\n"
    "                \n"
    "                Parameters\n"
    "                ----------\n"
    "                points : Array\n"
    "                    A (N, 3) float32 CUDA array of point positions.\n"
    "                normals : Array\n"
    "                    A (N, 3) float32 CUDA array of scaled normals. \n"
    "                    The scaled normal direction is the orientation,\n"
    "                    the scale the associated voronoi area.\n"
    "                verbose : bool, optional\n"
    "                    Keyword only. True (default) prints \"CreateFromPoints!\" on standard output;\n"
    "                    False builds without it.\n"
    "            ";

// There is no self: the call makes an engine instead of working on one. There is also no stream
// argument, unlike the constructors and queries. The default epsilon is chosen by None here, while
// compute and brute_force use a negative number, because the solver's default depends on the
// points and not on a fixed constant.
inline constexpr char kSolveNormalsSignature[] =
    "def solve_normals(pc: Array[N, 3; float32; cuda], extra_points: Array[K, 3; float32; cuda], extra_wn: Array[K; "
    "float32; cuda], pc_wn: Optional[Array[N; float32; cuda]] = None, alpha_extra: float = 0.2, tolerance: float = "
    "0.001, max_iterations: int = 200, damping: float = 0.2, orientation_damping: float = 0.1, epsilon: "
    "Optional[float] = None, *, verbose: bool = True) -> VortanEngine";
// For a box whose longest side is 1 and N = 30000, a = 3 * 1 / 30000 = 0.0001, so the mean spacing
// is 0.01 and the default epsilon 0.35 * 0.01 = 0.0035. compute's own default is 1/250 = 0.004,
// which is why the text sends callers to solve_info['epsilon']: without it they see a slightly
// different field from the one fitted. An iteration needs a compute and a gradient because the
// normal equations apply the linear map from normals to winding numbers and then its transpose.
// Both stages draw on one cap: 60 iterations in the first leave 140 of 200.
inline constexpr char kSolveNormalsDoc[] =
    "\n"
    "                Solves for optimal scaled normals for a point cloud.\n"
    "\n"
    "                This solver finds the orientation and scale (area) of normals that \n"
    "                best satisfy the provided winding number constraints.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                pc : Array\n"
    "                    (N, 3) CUDA array of source points.\n"
    "                extra_points : Array\n"
    "                    (K, 3) CUDA array of query points with known winding values.\n"
    "                extra_wn : Array\n"
    "                    (K,) CUDA array of target winding values at extra_points.\n"
    "                pc_wn : Array, optional\n"
    "                    (N,) CUDA array of target winding values for the source points. \n"
    "                    If None, defaults to 0.5 for all points.\n"
    "                alpha_extra : float, optional\n"
    "                    Weighting factor for the 'extra_points' constraints relative to \n"
    "                    the point cloud constraints. A lower value prioritizes the \n"
    "                    pc_wn (0.5) manifold. Default is 0.2.\n"
    "                tolerance : float, optional\n"
    "                    Conjugate gradients on the damped normal equations stop when their residual\n"
    "                    falls below this share of its start. Default is 0.001.\n"
    "                max_iterations : int, optional\n"
    "                    Cap on the iterations of both stages together; each costs one compute and\n"
    "                    one gradient at the N + K constrained points. Default is 200.\n"
    "                damping : float, optional\n"
    "                    Tikhonov weight of the fit, which starts from the orientation stage's normals\n"
    "                    and is damped towards them; normals are measured in units of the mean area\n"
    "                    per point, a = 3 * (longest side of the bounding box)^2 / N. Default is 0.2.\n"
    "                orientation_damping : float, optional\n"
    "                    Tikhonov weight (towards zero) of the orientation stage, which smooths with\n"
    "                    3 * epsilon, and no less than at a thousand points; 0 skips the stage.\n"
    "                    Default is 0.1.\n"
    "                epsilon : float, optional\n"
    "                    Smoothing radius of the fit, in the units of pc. Default: 0.35 of the mean point\n"
    "                    spacing, 0.35 * sqrt(a). Pass solve_info['epsilon'] to the returned engine's\n"
    "                    compute to see the field the solve fitted. On noisy scans take about 2.5\n"
    "                    times the noise's standard deviation if that is larger, or noise flips normals.\n"
    "                verbose : bool, optional\n"
    "                    Keyword only, as for the constructors; the solver prints no line either way.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                VortanEngine\n"
    "                    A new engine instance initialized with the point cloud and the solved normals;\n"
    "                    its solve_info tells how the solve ended.\n"
    "\n"
    "                Raises\n"
    "                ------\n"
    "                ValueError\n"
    "                    extra_wn's length differs from extra_points'; an input holds a NaN or\n"
    "                    infinite value.\n"
    "            ";

// The decorator line and its newline belong to the text: they tell readers and type checkers that
// solve_info is read without parentheses. The result is Optional because only solve_normals fills
// it, so code that may hold any engine has to test for None before looking up a key.
inline constexpr char kSolveInfoSignature[] =
    "@property\n"
    "def solve_info(self) -> Optional[dict]";
inline constexpr char kSolveInfoDoc[] =
    "\n"
    "                How solve_normals reached this engine's normals (None for engines built otherwise):\n"
    "                a dict with 'iterations', 'relative_residual' (of the last stage's normal\n"
    "                equations, against their start), 'relative_misfit' (|A n - b| / |b| of the weighted "
    "constraints),\n"
    "                'epsilon' (the smoothing radius the solve used) and 'converged'.\n"
    "            ";

// It reads like a plain attribute, yet every access makes a new copy. Code that needs the normals
// several times should keep the array in a variable.
inline constexpr char kScaledNormalsSignature[] =
    "@property\n"
    "def scaled_normals(self) -> Array[N, 3]";
// Since the result is a copy, writing into it leaves the engine as it was; new normals go in
// through refit. For triangles this is an empty array, while grad_scaled_normals answers with
// zeros, so the two cannot be paired row by row without checking the length first.
inline constexpr char kScaledNormalsDoc[] =
    "\n"
    "                Returns a copy of the scaled normals currently stored in the engine.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                Array\n"
    "                    (N, 3) float32 CUDA array.\n"
    "                \n"
    "                Note\n"
    "                ----\n"
    "                If the engine is in Triangle Mesh mode, this will return an empty array,\n"
    "                as there are no normals stored for triangle representations.\n"
    "            ";

// Positional order matters across the query methods. compute(q, 2.0) sets beta, but brute_force(q,
// 2.0) sets epsilon, as brute_force has no beta. The -1 defaults are markers for "use the
// default", not values that enter the sum.
inline constexpr char kComputeSignature[] =
    "def compute(self, queries: Array[N, 3; flaot32; cuda], beta: float32 = -1, epsilon: float32 = -1, stream: "
    "uint64_t = 0) -> Array";
// Only a negative number selects a default; 0 is not negative and counts as a value given. The
// smoothing reaches out to twice epsilon: with the default 1/250 = 0.004 it alters the
// contribution of points nearer than 0.008 to the query and leaves those farther away untouched. A
// cloud whose spacing is much smaller than that is smoothed over many points at once, and needs a
// smaller epsilon to keep its detail.
inline constexpr char kComputeDoc[] =
    "\n"
    "                Computes the winding number at the given query locations.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                queries : Array\n"
    "                    (N, 3) CUDA array of query points.\n"
    "                beta    : float\n"
    "                    Scalar that controlls the degree of approximation.\n"
    "                    Larger beta leads to more precise results, but also slower execution.\n"
    "                    Use any negative number to get default values.\n"
    "                    Default for point clouds is 2.0.\n"
    "                    Default flor triangles is 2.3\n"
    "                epsilon : float, optional\n"
    "                    Regularization scale (smoothing radius) used to prevent numerical \n"
    "                    singularities (NaN/infinity) when queries land near points in point clouds.\n"
    "                    Only applies to point cloud backends.\n"
    "                    - distance >= 2*epsilon: Acts as standard unregularized potential.\n"
    "                    - distance < 2*epsilon: Smoothly dampens potential to a finite maximum.\n"
    "                    Use any negative number to use the default value (1/250).\n"
    "                stream  : int, optional\n"
    "                    The raw 64-bit identifier (handle) of a CUDA stream. \n"
    "                    Allows enqueuing operations asynchronously within deep learning frameworks.\n"
    "                    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.\n"
    "                    Default is 0 (the default/null stream).\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                (N,) float32 CUDA array holding the winding numbers.\n"
    "            ";

// Neither beta nor epsilon appears: the result is exact, so there is no approximation to tune, and
// smoothing concerns point clouds, which this method refuses.
inline constexpr char kAntipodalSignature[] =
    "def antipodal(self, queries: Array[N, 3; float32, cuda], stream: uint64_t = 0)-> Array";
// The crossings add up to a whole number, and any fraction comes from the strips at boundary
// edges. A closed mesh has no such edges, hence its integers. For a soup this rests on the
// welding: two corners that differ even in their last bit are different vertices, so the edges
// between them count as boundary and add strips. On a flat part of a closed surface the principal
// value is 0.5, halfway between 0 outside and 1 inside. The wrong kind of engine raises
// RuntimeError here but ValueError in nearest_neighbours, which matters to callers that catch one
// of them.
inline constexpr char kAntipodalDoc[] =
    "\n"
    "                Computes the exact winding numbers of a triangle mesh (or of a soup, whose corners are\n"
    "                welded by their exact positions) at the given query locations: the signed crossings of\n"
    "                a ray from each query with the surface, plus the solid angles of strips that sweep the\n"
    "                mesh's boundary edges to infinity against the ray. Closed meshes give integers.\n"
    "                On the surface the principal value, as brute_force gives it.\n"
    "                Point cloud engines raise RuntimeError.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                queries : Array\n"
    "                    (N, 3) CUDA array of query points.\n"
    "                stream  : int, optional\n"
    "                    The raw 64-bit identifier (handle) of a CUDA stream. \n"
    "                    Allows enqueuing operations asynchronously within deep learning frameworks.\n"
    "                    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.\n"
    "                    Default is 0 (the default/null stream).\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                (N,) float32 CUDA array holding the winding numbers.\n"
    "          ";
// Without beta, epsilon moves up to second place. Callers switching between this and compute are
// best served by keywords.
inline constexpr char kBruteForceSignature[] =
    "def brute_force(self, queries: Array[N, 3; float32, cuda], epsilon: float32 = -1, stream: uint64_t = 0)-> Array";
// The cost is the number of queries times the number of primitives, which is N^2 when both are
// alike: 100000 of each make 10^10 terms. Like compute, this call is remembered by the engine: a
// later gradient without queries uses its queries and epsilon, and sums exactly as well.
inline constexpr char kBruteForceDoc[] =
    "\n"
    "                Computes the winding numbers at the given query location with brute force on GPU.\n"
    "                This is O(N^2) but precise.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                queries : Array\n"
    "                    (N, 3) CUDA array of query points.\n"
    "                epsilon : float, optional\n"
    "                    Regularization scale (smoothing radius) used to prevent numerical \n"
    "                    singularities (NaN/infinity) when queries land near points in point clouds.\n"
    "                    Only applies to point cloud backends.\n"
    "                    - distance >= 2*epsilon: Acts as standard unregularized potential.\n"
    "                    - distance < 2*epsilon: Smoothly dampens potential to a finite maximum.\n"
    "                    Use any negative number to use the default value (1/250).\n"
    "                stream  : int, optional\n"
    "                    The raw 64-bit identifier (handle) of a CUDA stream. \n"
    "                    Allows enqueuing operations asynchronously within deep learning frameworks.\n"
    "                    For example, in PyTorch pass: `torch.cuda.current_stream().cuda_stream`.\n"
    "                    Default is 0 (the default/null stream).\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                (N,) float32 CUDA array holding the winding numbers.\n"
    "          ";

// None and a negative number mean different things here. None takes over the setting of the latest
// compute or brute_force call, or compute's default when queries are given, while a negative
// number asks for the default outright. The result has N rows, one for each source point, however
// many queries Q there are.
inline constexpr char kGradScaledNormalsSignature[] =
    "def grad_scaled_normals(self, grad_output: Array[Q; float32; cuda], queries: Optional[Array[Q, 3; float32; cuda]] "
    "= None, "
    "beta: Optional[float32] = None, epsilon: Optional[float32] = None, exact: Optional[bool] = None, stream: "
    "uint64_t = 0) -> Array[N, 3; float32; cuda]";
// Row i sums over the queries: with grad_output = (1, -2) it is dw_0/dn_i - 2 * dw_1/dn_i. The
// winding number is linear in the scaled normals, so this gradient does not depend on their
// current values, and it is the transpose that solve_normals needs in its iterations. The keywords
// are explained in the text of grad_queries.
inline constexpr char kGradScaledNormalsDoc[] =
    "\n"
    "                Compute the Vector-Jacobian Product (VJP) for the scaled normals.\n"
    "\n"
    "                This function propagates the gradient of a scalar loss function with \n"
    "                respect to the computed winding numbers back to the input normals.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                grad_output : Array\n"
    "                    (Q,) float32 CUDA array representing the gradient of the loss \n"
    "                    with respect to the winding numbers at each query location \n"
    "                    (dL/dw).\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                Array\n"
    "                    (N, 3) float32 CUDA array representing the gradient of the loss \n"
    "                    with respect to the input scaled normals (dL/dn). \n"
    "                    Calculated as: dL/dn = (dL/dw)^T * (dw/dn).\n"
    "\n"
    "                Note\n"
    "                ----\n"
    "                If the engine was initialized in Triangle Mesh mode, this returns \n"
    "                an array of zeros as normals are not primary inputs.\n"
    "                SUBJECT TO CHANGE\n"
    "            ";

// The arguments match grad_scaled_normals in order and meaning, so one set of call arguments
// serves both gradients of the same loss.
inline constexpr char kGradPointsSignature[] =
    "def grad_points(self, grad_output: Array[Q; float32; cuda], queries: Optional[Array[Q, 3; float32; cuda]] = None, "
    "beta: Optional[float32] = None, epsilon: Optional[float32] = None, exact: Optional[bool] = None, stream: "
    "uint64_t = 0) -> Array[N, 3; float32; cucda]";
// Unlike the gradient for the normals, this one depends on the normals themselves and on the
// distances, as the field is not linear in the positions. A useful check for a point cloud: moving
// points and queries together changes no winding number, so with exact sums the rows of
// grad_points and those of grad_queries add up to zero, apart from rounding.
inline constexpr char kGradPointsDoc[] =
    "\n"
    "                Compute the Vector-Jacobian Product (VJP) for the source point positions.\n"
    "\n"
    "                Propagates the gradient of the loss from the query locations back to \n"
    "                the source geometry positions (vertices or point cloud centers).\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                grad_output : Array\n"
    "                    (Q,) float32 CUDA array representing the gradient of the loss \n"
    "                    with respect to the winding numbers at each query location \n"
    "                    (dL/dw).\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                Array\n"
    "                    (N, 3) float32 CUDA array representing the gradient of the loss \n"
    "                    with respect to the source positions (dL/dp).\n"
    "                    \n"
    "                Note\n"
    "                ----\n"
    "                For point clouds, this computes the gradient w.r.t. point positions.\n"
    "                For meshes, this computes the gradient w.r.t triangle vertice positions.\n"
    "                SUBJECT TO CHANGE\n"
    "            ";

// The result has Q rows, one per query, where the other two gradients have one per source. When
// queries is left out, grad_output must be as long as the query array of the latest call, since
// entry j weights query j of that call.
inline constexpr char kGradQueriesSignature[] =
    "def grad_queries(self, grad_output: Array[Q; float32; cuda], queries: Optional[Array[Q, 3; float32; cuda]] = "
    "None, "
    "beta: Optional[float32] = None, epsilon: Optional[float32] = None, exact: Optional[bool] = None, stream: "
    "uint64_t = 0) -> Array[Q, 3; float32; cuda]";
// The remembered state makes the order of calls matter: after compute(a) and then compute(b), a
// gradient without queries is taken at b. Code that interleaves several evaluations should pass
// queries explicitly, and then also beta and epsilon, which otherwise fall back to compute's
// defaults and not to the earlier call's values. As an example of a row, grad_output[j] = 2 and a
// field gradient of (0, 0, 0.5) give (0, 0, 1). This text documents the keywords for all three
// gradients, so a change to any of them belongs here.
inline constexpr char kGradQueriesDoc[] =
    "\n"
    "                Compute the Vector-Jacobian Product (VJP) for the query positions.\n"
    "\n"
    "                Row j is grad_output[j] times the gradient of the winding number at\n"
    "                query j (dL/dq, in units of 1 / length); with grad_output all ones it is\n"
    "                the gradient of the winding number field.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                grad_output : Array\n"
    "                    (Q,) float32 CUDA array representing the gradient of the loss\n"
    "                    with respect to the winding numbers at each query location\n"
    "                    (dL/dw).\n"
    "                queries : Array, optional\n"
    "                    (Q, 3) float32 CUDA array of the query points to differentiate at.\n"
    "                    Default: the queries of the engine's latest compute or brute_force\n"
    "                    call (the engine keeps a copy), with that call's beta, epsilon and\n"
    "                    exactness.\n"
    "                beta, epsilon : float, optional\n"
    "                    As for compute; default: those of the latest call, or compute's\n"
    "                    defaults when queries are given.\n"
    "                exact : bool, optional\n"
    "                    False: the gradient of compute's hierarchical evaluation; True: the\n"
    "                    exact gradient, as brute_force sums (O(N * Q)).\n"
    "                stream : int, optional\n"
    "                    The raw CUDA stream handle to run on, as for compute.\n"
    "                The keywords work the same for grad_scaled_normals and grad_points.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                Array\n"
    "                    (Q, 3) float32 CUDA array (dL/dq).\n"
    "            ";

// The tuple is unpacked by position, so the order distance, index, point is part of the interface.
// The default radius of inf means that no query misses unless the engine is empty or the query
// holds a NaN.
inline constexpr char kClosestPointsSignature[] =
    "def closest_points(self, queries: Array[Q, 3; float32; cuda], max_distance: float32 = inf, stream: uint64_t = 0) "
    "-> Tuple[Array[Q; float32; cuda], Array[Q; uint32; cuda], Array[Q, 3; float32; cuda]]";
// The index is the simplest test for a miss: 0xFFFFFFFF is the largest uint32 and marks both a
// query out of range and one with a NaN, which the distance then tells apart as inf or NaN. It
// must be filtered out before it is used to look up a triangle or point. Indices count in the
// caller's input order, not in the engine's internal Morton order. With primitives 3 and 7 equally
// near, the answer is 3, so ties give the same result on every run.
inline constexpr char kClosestPointsDoc[] =
    "\n"
    "                Finds the nearest point of the geometry to each query: on the nearest\n"
    "                triangle (soups and meshes) or the nearest point (point clouds).\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                queries : Array\n"
    "                    (Q, 3) CUDA array of query points.\n"
    "                max_distance : float, optional\n"
    "                    Search radius in the units of the geometry; the search skips what lies\n"
    "                    beyond it, so a narrow band costs less than the whole field. Default: inf.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                (distance, index, point)\n"
    "                    (Q,) float32 distances; (Q,) uint32 input indices of the nearest triangle\n"
    "                    or point (the smallest among equally near ones); (Q, 3) float32 nearest\n"
    "                    points. Beyond max_distance (and on an empty engine): inf, 0xFFFFFFFF and\n"
    "                    NaN; a query holding a NaN answers NaN, 0xFFFFFFFF and NaN.\n"
    "            ";

// There is no epsilon, so the third positional argument is max_distance, where compute has epsilon
// in that place.
inline constexpr char kSignedDistanceSignature[] =
    "def signed_distance(self, queries: Array[Q, 3; float32; cuda], beta: float32 = -1, max_distance: float32 = inf, "
    "stream: uint64_t = 0) -> Array[Q; float32; cuda]";
inline constexpr char kSignedDistanceDoc[] =
    "\n"
    "                The distance to the geometry (as closest_points gives it), negative where\n"
    "                the winding number (as compute gives it at beta) exceeds 1/2.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                queries : Array\n"
    "                    (Q, 3) CUDA array of query points.\n"
    "                beta : float, optional\n"
    "                    As for compute; any negative value selects its default.\n"
    "                max_distance : float, optional\n"
    "                    As for closest_points: beyond it the answer is +inf or -inf.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                Array\n"
    "                    (Q,) float32 CUDA array of signed distances.\n"
    "            ";

// queries is required here, unlike in the other gradients: nothing is taken from the latest call,
// and beta and max_distance have to be repeated as they were given to signed_distance.
inline constexpr char kGradSignedDistanceSignature[] =
    "def grad_signed_distance(self, grad_output: Array[Q; float32; cuda], queries: Array[Q, 3; float32; cuda], beta: "
    "float32 = -1, max_distance: float32 = inf, stream: uint64_t = 0) -> Array[Q, 3; float32; cuda]";
// The sign makes rows point out of the shape on both sides. With the nearest point at (0, 0, 1), a
// query outside at (0, 0, 3) has direction (0, 0, 1) and sign +1; one inside at (0, 0, 0.5) has
// direction (0, 0, -1) and sign -1. Both give (0, 0, 1) times grad_output[j]. On the surface the
// direction would be 0 / 0, hence the row of zeros. The jump of the sign where the winding number
// passes 1/2 adds nothing to the gradient.
inline constexpr char kGradSignedDistanceDoc[] =
    "\n"
    "                Vector-Jacobian product of signed_distance with respect to the queries:\n"
    "                row j is grad_output[j] times the unit direction from query j's nearest\n"
    "                point, with the distance's sign (dL/dq of L = sum_j grad_output[j] * sd(q_j)).\n"
    "                Rows are 0 beyond max_distance and on the surface, NaN for a query holding\n"
    "                a NaN. The gradient with respect to the primitives' positions is not offered.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                grad_output : Array\n"
    "                    (Q,) float32 CUDA array (dL/dsd).\n"
    "                queries : Array\n"
    "                    (Q, 3) float32 CUDA array of query points.\n"
    "                beta, max_distance : float, optional\n"
    "                    As for signed_distance.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                Array\n"
    "                    (Q, 3) float32 CUDA array (dL/dq).\n"
    "            ";

// k has no default and fixes the second dimension of both results. Only distance and index come
// back; the positions are looked up by index in the caller's own array.
inline constexpr char kNearestNeighboursSignature[] =
    "def nearest_neighbours(self, queries: Array[Q, 3; float32; cuda], k: int, stream: uint64_t = 0) -> Tuple[Array[Q, "
    "k; float32; cuda], Array[Q, k; uint32; cuda]]";
// Rows keep length k even when the cloud is smaller: 3 points and k = 5 give three neighbours and
// then two entries of inf and 0xFFFFFFFF, which must be masked before indexing. A cloud queried at
// its own points finds each point itself at distance 0, so k neighbours besides itself take k + 1.
// Both arrays together need 8 * Q * k bytes: a million queries at k = 1024 come to about 8.2 GB.
inline constexpr char kNearestNeighboursDoc[] =
    "\n"
    "                The k nearest points of a point cloud to each query, in increasing distance\n"
    "                (the smaller input index first among equally near ones). Triangle engines\n"
    "                raise ValueError: their nearest triangle is closest_points'.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                queries : Array\n"
    "                    (Q, 3) CUDA array of query points.\n"
    "                k : int\n"
    "                    Neighbours per query, from 1 to 1024.\n"
    "\n"
    "                Returns\n"
    "                -------\n"
    "                (distance, index)\n"
    "                    (Q, k) float32 distances and (Q, k) uint32 input indices; a row beyond\n"
    "                    the point count is padded with inf and 0xFFFFFFFF, a query holding a\n"
    "                    NaN answers NaN distances.\n"
    "            ";

// positions carries no shape because it depends on how the engine was built. Both arrays are
// optional on their own, but leaving out both raises ValueError, a rule the signature cannot
// express.
inline constexpr char kRefitSignature[] =
    "def refit(self, positions: Optional[Array[float32; cuda]] = None, scaled_normals: Optional[Array[N, 3; float32; "
    "cuda]] = None, stream: uint64_t = 0) -> None";
// The wait for queries already enqueued is needed because the update overwrites the tree they
// read. Since the boxes are computed from the new positions, they enclose the moved primitives
// whatever the kept order; a poor order only makes them larger and overlapping. Normals alone
// leave the boxes as they are, as these depend on positions only. Scaling by a power of two
// changes just the exponents of the floats, barring overflow and underflow, so relative positions
// and with them the Morton order stay the same, while a factor such as 1.1 rounds and may reorder
// close primitives.
inline constexpr char kRefitDoc[] =
    "\n"
    "                Moves the engine's geometry in place, without a new build.\n"
    "\n"
    "                Parameters\n"
    "                ----------\n"
    "                positions : Array, optional\n"
    "                    New positions, shaped as at the build: a point cloud's (N, 3) points,\n"
    "                    a mesh's (M, 3) vertices (the triangle indices stay) or a soup's\n"
    "                    (N, 3, 3) triangles.\n"
    "                scaled_normals : Array, optional\n"
    "                    New (N, 3) scaled normals of a point cloud. Without them a cloud keeps\n"
    "                    its normals (as scaled_normals returns them).\n"
    "                stream : int, optional\n"
    "                    The CUDA stream the new arrays were written on; the refit also waits for\n"
    "                    the engine's queries already enqueued. The call returns once it is done.\n"
    "\n"
    "                What stays from the first build is the primitives' Morton order and the\n"
    "                binary tree over their clusters. Boxes, the 8-wide grouping, radii and\n"
    "                expansions are made anew (new normals alone change the expansions only),\n"
    "                so the answers equal those of an engine built afresh from the same arrays\n"
    "                whenever that build would find the same Morton order and tree, as a\n"
    "                changed normal or a scaling by a power of two does; a large motion makes the\n"
    "                kept tree a poorer fit (slower queries), never wrong answers.\n"
    "\n"
    "                Raises\n"
    "                ------\n"
    "                ValueError\n"
    "                    Neither array given, a shape other than the build's, scaled_normals for\n"
    "                    a mesh or soup, or a NaN or infinite value.\n"
    "            ";

// The result is a Python str and not an array, so the whole description ends up in host memory and
// grows with the tree.
inline constexpr char kDumpSignature[] = "def dump(self) -> str";
// The text describes the tree at the time of the call. A refit with new positions makes the 8-wide
// grouping anew, so a dump taken before it no longer matches the engine.
inline constexpr char kDumpDoc[] =
    "\n"
    "            Returns a detailed string representation of the internal BVH8 Tree.\n"
    "          ";

}  // namespace vortan_texts
