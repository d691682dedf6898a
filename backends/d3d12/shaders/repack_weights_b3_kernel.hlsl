// Repacks the 3-bit blocks of a quantised matrix into bit planes.
#define BITS 3u
#include "repack_weights.hlsli"
