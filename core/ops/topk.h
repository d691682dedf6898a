// Top-k selection ops: OP_TOPK_SOFTMAX (12) and OP_TOPK (13), which route
// tokens to the experts of mixture-of-experts layers.
#pragma once

#include <stdint.h>

#include "core/backend.h"

// Record of ops 12 and 13. No byte offsets: every buffer is used from its start.
struct topk_args_t {
    buffer_t *indices;    // int32 [n][k] out: positions within the row, largest score first
    buffer_t *weights;    // float32 [n][k] out: op 12 the softmax over the k selected scores,
                          // op 13 the selected scores themselves, in the order of `indices`
    buffer_t *y;          // float32 [n][num_experts] in: scores
    int32_t n;            // rows; n <= 0 writes nothing
    int32_t k;            // selected per row, 1 <= k <= num_experts
    int32_t num_experts;  // row length
};

// One entry of a row while it is sorted.
struct topk_item_t {
    int32_t index;
    float value;
};

// qsort comparison of two topk_item_t: larger values first, NaN after every
// number, and equal values (both NaN included, +0 equal to -0) by the lower
// index first. That is a total order, so the result is the same under every
// sort algorithm and on every backend.
int topk_compare(const void *a, const void *b);
