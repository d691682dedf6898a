// y[r][j] = lhs[r][j] + rhs[j].
#define ROW_VALUE(r, j, at) (lhs[lhs_offset + (at)] + rhs[rhs_offset + (j)])
#include "row_broadcast.hlsli"
