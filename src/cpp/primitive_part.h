// Which parameters of the primitives a vector-Jacobian product is taken with respect to. A gradient member asks
// for one part only (`grad_points` the positions, `grad_scaled_normals` the normals), so the walks and sums
// compute and add that part's floats alone. A triangle's parameters are its corners: it has positions only.
#pragma once

enum class PrimitivePart { Positions, Normals };
