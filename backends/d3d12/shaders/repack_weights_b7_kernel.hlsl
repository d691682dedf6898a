// Repacks the 7-bit blocks of a quantised matrix into bit planes.
#define BITS 7u
#include "repack_weights.hlsli"
