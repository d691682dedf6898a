// y[r][j] = lhs[r][j] + rhs[r].
#define ROW_VALUE(r, j, at) (lhs[lhs_offset + (at)] + rhs[rhs_offset + (r)])
#include "row_broadcast.hlsli"
