// Shape checks shared by the network readers: a network is accepted only
// when every matrix meets the widths of the rows it multiplies, so a forward
// pass never reads or writes past a buffer sized from the header.
#pragma once

#include <stdint.h>

#include "model/attention.h"
#include "model/layers.h"
#include "model/weights.h"

// A matrix of exactly rows x cols (false for a missing one).
inline bool matrix_is(const weight_matrix_t *matrix, int64_t rows, int64_t cols) {
    return matrix != nullptr && matrix->rows == rows && matrix->cols == cols;
}

// A row of `width` floats whose byte count, and so any single working row
// of a forward, stays within INT32_MAX.
inline bool row_fits(int64_t width) { return width >= 1 && width <= INT32_MAX / 4; }

// An optional norm: absent, or over `dim` values.
inline bool norm_is(const rms_norm_t *norm, int64_t dim) { return norm == nullptr || norm->dim == dim; }

// An attention of `heads` query heads of `head_dim` and `kv_heads`
// key-value heads, input and output width `hidden`, with both or neither of
// the query and key norms.
inline bool attention_matches(const attention_t *attention, int32_t hidden, int32_t heads, int32_t kv_heads,
                              int32_t head_dim) {
    if (attention == nullptr || attention->num_heads != heads || attention->num_kv_heads != kv_heads ||
        attention->head_dim != head_dim) {
        return false;
    }
    const int64_t q_width = static_cast<int64_t>(heads) * head_dim;
    const int64_t kv_width = static_cast<int64_t>(kv_heads) * head_dim;
    return row_fits(q_width) && matrix_is(attention->wq, q_width, hidden) && matrix_is(attention->wk, kv_width, hidden) &&
           matrix_is(attention->wv, kv_width, hidden) && matrix_is(attention->wo, hidden, q_width) &&
           norm_is(attention->q_norm, head_dim) && norm_is(attention->k_norm, head_dim) &&
           (attention->q_norm == nullptr) == (attention->k_norm == nullptr);
}

// A gated MLP from `dim` back to `dim` through an intermediate width of its
// own (the gate's rows).
inline bool gated_mlp_matches(const gated_mlp_t *mlp, int32_t dim) {
    if (mlp == nullptr || mlp->gate == nullptr) return false;
    const int64_t intermediate = mlp->gate->rows;
    return row_fits(intermediate) && matrix_is(mlp->gate, intermediate, dim) && matrix_is(mlp->up, intermediate, dim) &&
           matrix_is(mlp->down, dim, intermediate);
}
