// output[i] = lhs[i] * rhs[i].
#define COMBINE(a, b) ((a) * (b))
#include "elementwise.hlsli"
