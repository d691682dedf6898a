// Argument records of the normalisation ops. Float32 data, byte offsets.
#pragma once

#include <stdint.h>

#include "core/backend.h"

// OP_LAYER_NORM (17): each of m rows of n values is normalised to zero mean
// and unit variance, then scaled by weight and shifted by bias.
struct layer_norm_args_t {
    buffer_t *output;  // [m][n]; may be the input range
    buffer_t *input;   // [m][n]
    buffer_t *weight;  // [n]
    buffer_t *bias;    // [n]
    float eps;         // added to the variance
    int32_t m;
    int32_t n;
    int32_t output_offset;
    int32_t input_offset;
    int32_t weight_offset;
    int32_t bias_offset;
};

// OP_LAYER_NORM_STRIDED (18): layer norm along the middle axis of
// [m][n][stride] (one normalisation per (outer, inner) position).
struct layer_norm_strided_args_t {
    buffer_t *output;  // [m][n][stride]
    buffer_t *input;   // [m][n][stride]
    buffer_t *weight;  // [n]
    buffer_t *bias;    // [n]
    float eps;
    int32_t m;
    int32_t n;
    int32_t stride;
    int32_t output_offset;
    int32_t input_offset;
    int32_t weight_offset;
    int32_t bias_offset;
};

// OP_RMS_NORM (26): each row scaled by 1 / sqrt(mean of squares + eps),
// then by weight.
struct rms_norm_args_t {
    buffer_t *output;  // [m][n]; may be the input range
    buffer_t *input;   // [m][n]
    buffer_t *weight;  // [n]
    float eps;
    int32_t m;
    int32_t n;
    int32_t output_offset;
    int32_t input_offset;
    int32_t weight_offset;
};
