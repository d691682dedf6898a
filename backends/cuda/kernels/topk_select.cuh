// Top-k selection of one row without work memory: k passes over the row,
// pass t taking the best entry that ranks after the one pass t - 1 took.
// Entries rank by value, larger first, NaN after every number, and equal
// values (+0 and -0 included, two NaNs included) by the lower index first.
// That is a total order, so each pass has exactly one answer and the k
// entries come out in the order a sort of the whole row would give them.
#pragma once

#include <math.h>
#include <stdint.h>

// True when entry (a_value, a_index) ranks before (b_value, b_index).
__device__ inline bool kr_topk_before(float a_value, int32_t a_index, float b_value, int32_t b_index) {
    const bool a_nan = isnan(a_value);
    const bool b_nan = isnan(b_value);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan) {
        if (a_value > b_value) return true;
        if (a_value < b_value) return false;
    }
    return a_index < b_index;
}

// Writes the k best entries of `row` (num_experts values) to indices and
// values, best first.
__device__ inline void kr_topk_row(const float *row, int32_t num_experts, int32_t k, int32_t *indices,
                                   float *values) {
    float last_value = 0.0f;
    int32_t last_index = -1;
    for (int32_t t = 0; t < k; t++) {
        int32_t best_index = -1;
        float best_value = 0.0f;
        for (int32_t e = 0; e < num_experts; e++) {
            const float value = row[e];
            if (last_index >= 0 && !kr_topk_before(last_value, last_index, value, e)) continue;
            if (best_index < 0 || kr_topk_before(value, e, best_value, best_index)) {
                best_index = e;
                best_value = value;
            }
        }
        indices[t] = best_index;
        values[t] = best_value;
        last_index = best_index;
        last_value = best_value;
    }
}
