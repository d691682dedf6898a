// Repacks the 6-bit blocks of a quantised matrix into bit planes.
#define BITS 6u
#include "repack_weights.hlsli"
