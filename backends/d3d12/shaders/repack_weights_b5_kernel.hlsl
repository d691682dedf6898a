// Repacks the 5-bit blocks of a quantised matrix into bit planes.
#define BITS 5u
#include "repack_weights.hlsli"
