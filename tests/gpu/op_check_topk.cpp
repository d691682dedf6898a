// The top-k ops in the GPU op-check table. Selection follows the host's
// total order (larger first, NaN last, ties by the lower index), and the
// softmax over the selected scores takes the host's operations in the same
// order: indices and weights bit for bit.
#include <math.h>

#include <vector>

#include "core/device_context.h"
#include "core/ops/topk.h"
#include "gpu/op_check.h"

namespace {

// dims: n rows, k, num_experts, and 1 for rows with ties: scores drawn from
// eight values (so most rows hold equal maxima), a -0 beside a +0 in row 0,
// and NaNs in row 1.
void build_topk(op_builder_t &b, const op_shape_t &s, topk_args_t *a) {
    const int64_t n = s.dims[0], k = s.dims[1], experts = s.dims[2];
    std::vector<float> scores(static_cast<size_t>(n * experts));
    for (float &score : scores) {
        score = s.dims[3] != 0 ? static_cast<float>(b.integer(-4, 3)) * 0.5f : b.uniform(-3.0f, 3.0f);
    }
    if (s.dims[3] != 0 && n > 1 && experts > 3) {
        scores[0] = -0.0f;
        scores[1] = 0.0f;
        scores[static_cast<size_t>(experts)] = NAN;
        scores[static_cast<size_t>(experts) + 2] = NAN;
    }
    a->indices = b.output_int32s(n * k);
    a->weights = b.output_floats(n * k);
    a->y = b.floats_from(scores);
    a->n = static_cast<int32_t>(n);
    a->k = static_cast<int32_t>(k);
    a->num_experts = static_cast<int32_t>(experts);
}

// One thread per row, 256 per block.
std::vector<op_shape_t> topk_shapes() {
    return {
        {"small", {3, 2, 8, 0}},
        {"ties and NaN", {40, 4, 16, 1}},        // equal scores keep ascending index order
        {"all experts", {5, 6, 6, 1}},           // k = num_experts: the whole row in order
        {"past a block", {300, 8, 64, 0}},       // a second block of rows
        {"k above the pass limit", {3, 65, 70, 0}, 0, true},  // left to the host's sort
    };
}

}  // namespace

KR_OP_CHECK(topk_softmax) {
    op_case_t c = op_case<topk_args_t>("topk_softmax", OP_TOPK_SOFTMAX, build_topk);
    c.shapes = topk_shapes();
    return c;
}

KR_OP_CHECK(topk) {
    op_case_t c = op_case<topk_args_t>("topk", OP_TOPK, build_topk);
    c.shapes = topk_shapes();
    return c;
}
