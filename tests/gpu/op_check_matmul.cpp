// Dense products (ops 20 and 11) and the quantised product at the widths
// whose device layout is the stored one (op 51 at 1, 2, 4 and 8 bits; the
// repacked widths are checked in qmatmul_cuda_test.cpp) in the GPU op-check
// table. The kernels split each dot product over the 32 lanes of a warp (and
// the quantised product adds with float atomics), so sums agree with the
// host's sequential ones to rounding.
#include <algorithm>
#include <vector>

#include "core/device_context.h"
#include "core/ops/matmul.h"
#include "gpu/op_check.h"
#include "qmatmul/qmatmul.h"

KR_OP_CHECK(matmul) {
    // dims: m, n, k, then the offsets of output, x and w (in floats).
    op_case_t c = op_case<matmul_args_t>("matmul", OP_MATMUL, [](op_builder_t &b, const op_shape_t &s, matmul_args_t *a) {
        const int64_t m = s.dims[0], n = s.dims[1], k = s.dims[2];
        const int32_t output_at = static_cast<int32_t>(s.dims[3]), x_at = static_cast<int32_t>(s.dims[4]),
                      w_at = static_cast<int32_t>(s.dims[5]);
        a->output = b.output_floats(m * n + output_at);
        a->x = b.floats(m * k + x_at);
        a->w = b.floats(n * k + w_at);
        a->m = static_cast<int32_t>(m);
        a->n = static_cast<int32_t>(n);
        a->k = static_cast<int32_t>(k);
        a->output_offset = output_at * 4;
        a->x_offset = x_at * 4;
        a->w_offset = w_at * 4;
    });
    c.shapes = {
        {"small", {2, 3, 4, 0, 0, 0}},
        {"odd with offsets", {5, 13, 37, 3, 1, 2}},  // lanes past k, a partial group of 8 columns
        {"past a block", {3, 9, 100, 0, 0, 0}},      // columns of a second block
        {"past the clamp", {2, 70, 33, 0, 0, 0}, 2},  // 9 column groups on a grid y of 2
        {"empty inner length", {3, 4, 0, 0, 0, 0}},   // every output 0
    };
    c.absolute = 1e-5f;
    c.relative = 1e-5f;
    return c;
}

KR_OP_CHECK(batch_matmul) {
    // dims: batch, d1, d2, w_rows, k, w_per_d1.
    op_case_t c = op_case<batch_matmul_args_t>(
        "batch_matmul", OP_BATCH_MATMUL, [](op_builder_t &b, const op_shape_t &s, batch_matmul_args_t *a) {
            const int64_t batch = s.dims[0], d1 = s.dims[1], d2 = s.dims[2], rows = s.dims[3], k = s.dims[4];
            a->w_per_d1 = static_cast<int32_t>(s.dims[5]);
            a->output = b.output_floats(batch * d1 * d2 * rows);
            a->x = b.floats(batch * d1 * d2 * k);
            a->w = b.floats((a->w_per_d1 != 0 ? d1 : d2) * rows * k);
            a->batch = static_cast<int32_t>(batch);
            a->d1 = static_cast<int32_t>(d1);
            a->d2 = static_cast<int32_t>(d2);
            a->w_rows = static_cast<int32_t>(rows);
            a->k = static_cast<int32_t>(k);
        });
    c.shapes = {
        {"small, w by d1", {1, 2, 3, 4, 5, 1}},
        {"odd, w by d2", {2, 3, 5, 7, 45, 0}},
        {"past a warp", {1, 2, 2, 3, 97, 1}},
        {"past the clamp", {2, 5, 7, 3, 9, 0}, 2},  // d1 and d2 stepped over grids of 2
    };
    c.absolute = 1e-5f;
    c.relative = 1e-5f;
    return c;
}

namespace {

// A product at the plain widths: random blocks, scale words of moderate
// size, a random permutation of the input columns. dims: n, nbr, then
// nbc of widths 1, 2, 4, 8.
void build_plain_qmatmul(op_builder_t &b, const op_shape_t &s, qmatmul_args_t *a) {
    a->n = static_cast<int32_t>(s.dims[0]);
    a->nbr = static_cast<int32_t>(s.dims[1]);
    const int widths[4] = {1, 2, 4, 8};
    for (int i = 0; i < 4; i++) a->nbc[widths[i] - 1] = static_cast<int32_t>(s.dims[2 + i]);
    const int64_t block_columns = qmatmul_block_columns(a->nbc);
    const int64_t k_columns = 8 * block_columns;
    std::vector<int32_t> indices(static_cast<size_t>(k_columns));
    for (int64_t i = 0; i < k_columns; i++) indices[i] = static_cast<int32_t>(i);
    for (int64_t i = k_columns - 1; i > 0; i--) std::swap(indices[i], indices[b.integer(0, static_cast<int32_t>(i))]);
    std::vector<uint8_t> metas(static_cast<size_t>(4 * a->nbr * block_columns));
    for (size_t i = 0; i < metas.size(); i += 2) {
        const int32_t word = b.integer(0, 1023) | b.integer(10, 19) << 10 | b.integer(0, 1) << 15;
        metas[i] = static_cast<uint8_t>(word);
        metas[i + 1] = static_cast<uint8_t>(word >> 8);
    }
    a->y = b.output_floats(3 + a->n * 16 * a->nbr);
    a->x = b.floats(2 + a->n * k_columns);
    a->indices = b.int32s_from(indices);
    a->metas = b.bytes_from(metas);
    a->blocks = b.bytes(qmatmul_region(a->nbr, a->nbc, QMATMUL_MAX_BITS + 1).block_byte);
    a->y_offset = 12;
    a->x_offset = 8;
}

}  // namespace

KR_OP_CHECK(qmatmul_plain_widths) {
    op_case_t c = op_case<qmatmul_args_t>("qmatmul", OP_QMATMUL, build_plain_qmatmul);
    c.shapes = {
        {"one row, mixed", {1, 3, 1, 2, 1, 1}},
        {"two rows, mixed", {2, 3, 1, 2, 1, 1}},
        {"65 rows (two tile rows)", {65, 2, 2, 0, 1, 1}},
        {"block rows past a tile", {3, 17, 1, 1, 0, 1}},
        {"one width, past the clamp", {70, 2, 0, 0, 9, 0}, 1},
        {"wide rows", {2, 1, 65, 0, 0, 0}},  // 520 input columns
    };
    // Sums of K terms of size up to about 8, float atomics.
    c.absolute = 2e-4f;
    c.relative = 1e-5f;
    return c;
}
