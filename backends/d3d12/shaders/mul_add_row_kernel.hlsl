// y[r][j] = rhs[j] * lhs[r][j] + y[r][j] (the product rounded before the sum).
#define ROW_VALUE(r, j, at) (rhs[rhs_offset + (j)] * lhs[lhs_offset + (at)] + y[y_offset + (at)])
#include "row_broadcast.hlsli"
