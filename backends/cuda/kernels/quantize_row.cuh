// One warp quantises one row of `length` floats into codes with the scheme
// of the key-value cache: intercept = the row's minimum, slope = (max - min)
// / max_code, code = round((x - min) / slope). The minimum and maximum are
// fminf/fmaxf butterfly reductions, so every lane holds the same bits, equal
// to the host's sequential fminf/fmaxf over the row. A row whose slope is 0
// (constant, or a range too small to divide) stores codes 0; negative and
// NaN quotients give code 0 and larger ones clamp to max_code, so lroundf
// only ever sees values in the code range.
//
// All 32 lanes of the warp must call it together (blockDim.x = 32); lanes
// take the elements 32 apart. Lane 0 writes the slope and intercept.
#pragma once

#include <math.h>
#include <stdint.h>

#include "backends/cuda/kernels/block_reduce.cuh"

template <typename code_t, int32_t max_code>
__device__ inline void kr_quantize_row_warp(const float *x, int32_t length, code_t *codes, float *slope_out,
                                            float *intercept_out) {
    const int32_t lane = static_cast<int32_t>(threadIdx.x);
    // Lanes past the row start from its first element, which changes neither
    // the minimum nor the maximum.
    float lo = x[0];
    float hi = x[0];
    for (int32_t k = lane; k < length; k += 32) {
        lo = fminf(lo, x[k]);
        hi = fmaxf(hi, x[k]);
    }
    lo = kr_warp_min(lo);
    hi = kr_warp_max(hi);
    const float slope = (hi - lo) / static_cast<float>(max_code);
    if (lane == 0) {
        *slope_out = slope;
        *intercept_out = lo;
    }
    for (int32_t k = lane; k < length; k += 32) {
        code_t code = 0;
        if (slope != 0.0f) {
            float t = (x[k] - lo) / slope;
            if (t > 0.0f) {
                if (t > static_cast<float>(max_code)) t = static_cast<float>(max_code);
                code = static_cast<code_t>(lroundf(t));
            }
        }
        codes[k] = code;
    }
}
