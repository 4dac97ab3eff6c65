"""Float64 references of the winding numbers' gradients, straight from the formulas.

Triangles (a_i = x_i - q, r_i = |a_i|, T_ij = (a_i x a_j) / (r_i r_j + a_i . a_j)): dw/dq = sum over edges of
T_ij (1/r_i + 1/r_j) / 4 pi and dw/dx_i = -(T_{i,i+1} + T_{i-1,i}) / (4 pi r_i); an edge whose segment holds the
query and a vertex at the query give no terms. Points (d = p - q): w = k(r) n.d / 4 pi with the smoothed kernel k,
dw/dn = k d / 4 pi, dw/dp = -dw/dq = (k n + k'(r)/r (n.d) d) / 4 pi.
"""

import math

import numpy as np

_erf = np.frompyfunc(math.erf, 1, 1)


def _edge_terms(a_i, a_j, r_i, r_j):
    cross = np.cross(a_i, a_j)
    dot = np.einsum("...k,...k->...", a_i, a_j)
    c2 = np.einsum("...k,...k->...", cross, cross)
    with np.errstate(divide="ignore", invalid="ignore"):
        scale = np.where(dot < 0.0, (r_i * r_j - dot) / c2, 1.0 / (r_i * r_j + dot))
    valid = (c2 > 0.0) & (r_i > 0.0) & (r_j > 0.0) & np.isfinite(scale)
    return np.where(valid[..., None], cross * np.where(valid, scale, 0.0)[..., None], 0.0)


def triangle_gradients(triangles, queries, weights, chunk=16):
    """(dL/dq (Q, 3), dL/dcorners (N, 3, 3)) of L = sum_j weights_j w(q_j)."""
    triangles = np.asarray(triangles, np.float64)
    queries = np.asarray(queries, np.float64)
    weights = np.asarray(weights, np.float64)
    grad_q = np.zeros_like(queries)
    grad_x = np.zeros_like(triangles)
    for start in range(0, len(queries), chunk):
        q = queries[start:start + chunk]
        g = weights[start:start + chunk]
        a = triangles[None] - q[:, None, None, :]
        r = np.linalg.norm(a, axis=-1)
        with np.errstate(divide="ignore"):
            inv_r = np.where(r > 0.0, 1.0 / r, 0.0)
        for i in range(3):
            j = (i + 1) % 3
            t = _edge_terms(a[:, :, i], a[:, :, j], r[:, :, i], r[:, :, j])
            grad_q[start:start + chunk] += g[:, None] * np.einsum("qnk,qn->qk", t, inv_r[:, :, i] + inv_r[:, :, j])
            grad_x[:, i] -= np.einsum("q,qnk,qn->nk", g, t, inv_r[:, :, i])
            grad_x[:, j] -= np.einsum("q,qnk,qn->nk", g, t, inv_r[:, :, j])
    return grad_q / (4.0 * np.pi), grad_x / (4.0 * np.pi)


def dipole_kernel(r, epsilon):
    """k(r) and k'(r)/r of the smoothed dipole kernel (unsmoothed from r = 2 epsilon on)."""
    x = r / epsilon
    with np.errstate(divide="ignore", invalid="ignore"):
        s = _erf(x).astype(np.float64) - 2.0 / math.sqrt(math.pi) * x * np.exp(-x * x)
        ds = 4.0 / math.sqrt(math.pi) * x * x * np.exp(-x * x)
        k = np.where(x >= 2.0, 1.0 / r**3, s / r**3)
        dk = np.where(x >= 2.0, -3.0 / r**5, (ds / epsilon / r - 3.0 * s / r**2) / r**3)
        small = x < 0.1
        k = np.where(small, 4.0 / (3.0 * math.sqrt(math.pi)) / epsilon**3, k)
        dk = np.where(small, 0.0, dk)
    return k, dk


def point_gradients(points, normals, queries, weights, epsilon):
    """(dL/dq (Q, 3), dL/dpoints (N, 3), dL/dnormals (N, 3)) of L = sum_j weights_j w(q_j)."""
    p = np.asarray(points, np.float64)
    n = np.asarray(normals, np.float64)
    q = np.asarray(queries, np.float64)
    g = np.asarray(weights, np.float64)
    d = p[None] - q[:, None]
    k, dk = dipole_kernel(np.linalg.norm(d, axis=-1), epsilon)
    dn = np.einsum("qnk,nk->qn", d, n)
    dp = (k[..., None] * n[None] + (dk * dn)[..., None] * d) / (4.0 * np.pi)
    grad_q = -np.einsum("q,qnk->qk", g, dp)
    return grad_q, np.einsum("q,qnk->nk", g, dp), np.einsum("q,qn,qnk->nk", g, k, d) / (4.0 * np.pi)


def relative_error(approx, exact):
    return float(np.linalg.norm(np.asarray(approx, np.float64) - exact) / np.linalg.norm(exact))
