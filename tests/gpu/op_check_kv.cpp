// The row quantisers in the GPU op-check table: the key-value appends with
// uint8 and uint16 codes and the general uint8 row quantiser. The minimum
// and maximum of a row do not depend on the order they are taken in, and
// each code is computed from them as on the host: bit for bit, codes
// included. Rows whose slope is 0 (constant, or a range that divides to 0)
// must store codes 0, and NaN elements code 0.
#include <math.h>

#include <vector>

#include "core/device_context.h"
#include "core/ops/kv.h"
#include "gpu/op_check.h"

namespace {

// `rows` rows of `length` floats; with `degenerate` set, every third row
// is constant, row 2 spans a range that divides to a zero slope, and row 4
// holds a NaN.
std::vector<float> row_values(op_builder_t &b, int64_t rows, int64_t length, bool degenerate) {
    std::vector<float> values(static_cast<size_t>(rows * length));
    for (float &value : values) value = b.uniform(-4.0f, 4.0f);
    if (!degenerate) return values;
    for (int64_t r = 0; r < rows; r++) {
        float *row = values.data() + r * length;
        if (r % 3 == 1) {
            for (int64_t k = 0; k < length; k++) row[k] = 0.75f;
        } else if (r == 2) {
            for (int64_t k = 0; k < length; k++) row[k] = k % 2 == 0 ? 0.0f : 1e-43f;
        } else if (r == 4) {
            row[length / 2] = NAN;
        }
    }
    return values;
}

// dims: num_kv_heads, n, head_dimension, position, window_length, and 1 for
// degenerate rows.
template <bool wide>
void build_append(op_builder_t &b, const op_shape_t &s, kv_append_args_t *a) {
    const int64_t heads = s.dims[0], n = s.dims[1], d = s.dims[2], window = s.dims[4];
    // The cache keeps its other slots: they start as garbage and must
    // compare equal afterwards.
    a->xq = wide ? b.output_u16s(heads * window * d) : b.output_bytes(heads * window * d);
    a->slope = b.output_floats(heads * window);
    a->intercept = b.output_floats(heads * window);
    a->xf = b.floats_from(row_values(b, n * heads, d, s.dims[5] != 0));
    a->num_kv_heads = static_cast<int32_t>(heads);
    a->n = static_cast<int32_t>(n);
    a->head_dimension = static_cast<int32_t>(d);
    a->position = static_cast<int32_t>(s.dims[3]);
    a->window_length = static_cast<int32_t>(window);
}

// A block of 32 x 8 threads (one warp per row) on one block per
// multiprocessor (4 on the emulated device).
std::vector<op_shape_t> append_shapes() {
    return {
        {"small", {2, 3, 8, 0, 16, 0}},
        {"odd width wrapping the ring", {3, 5, 37, 14, 16, 1}},  // two elements per lane, slots 14, 15, 0, 1, 2
        {"degenerate short rows", {1, 6, 5, 0, 8, 1}},           // lanes past the row idle
        {"more rows than slots", {2, 20, 8, 3, 6, 0}},           // only the last 6 rows stay
        {"past the grid", {4, 40, 16, 0, 64, 0}},                // 160 rows over 32 warps
        {"no rows", {2, 0, 8, 0, 4, 0}},
    };
}

}  // namespace

KR_OP_CHECK(kv_append_u8) {
    op_case_t c = op_case<kv_append_args_t>("kv_append_u8", OP_KV_APPEND_U8, build_append<false>);
    c.shapes = append_shapes();
    return c;
}

KR_OP_CHECK(kv_append_u16) {
    op_case_t c = op_case<kv_append_args_t>("kv_append_u16", OP_KV_APPEND_U16, build_append<true>);
    c.shapes = append_shapes();
    return c;
}

KR_OP_CHECK(quantize_rows_u8) {
    // dims: row_stride, row_start, outer_count, inner_count, n, input offset
    // in floats, and 1 for degenerate rows.
    op_case_t c = op_case<quantize_rows_args_t>(
        "quantize_rows_u8", OP_QUANTIZE_ROWS_U8, [](op_builder_t &b, const op_shape_t &s, quantize_rows_args_t *a) {
            const int64_t stride = s.dims[0], start = s.dims[1], outer = s.dims[2], inner = s.dims[3], n = s.dims[4];
            const int64_t at = s.dims[5];
            const int64_t rows = (outer - 1) * stride + start + inner + 1;  // one row past the last addressed
            a->codes = b.output_bytes(rows * n);
            a->params = b.output_floats(rows * 2);
            std::vector<float> input(static_cast<size_t>(at), 9.0f);
            const std::vector<float> values = row_values(b, outer * inner, n, s.dims[6] != 0);
            input.insert(input.end(), values.begin(), values.end());
            a->input = b.floats_from(input);
            a->row_stride = static_cast<int32_t>(stride);
            a->row_start = static_cast<int32_t>(start);
            a->outer_count = static_cast<int32_t>(outer);
            a->inner_count = static_cast<int32_t>(inner);
            a->n = static_cast<int32_t>(n);
            a->input_offset = static_cast<int32_t>(at * 4);
        });
    c.shapes = {
        {"small", {3, 0, 2, 3, 8, 0, 0}},
        {"degenerate rows with offset", {5, 1, 3, 4, 37, 3, 1}},  // rows 1-4 of each block of 5
        {"past the clamp", {4, 0, 5, 4, 20, 0, 0}, 2},            // both grid axes beyond 2
        {"overlapping rows", {1, 0, 3, 2, 8, 0, 0}, 0, true},     // the host's order decides which row stays
    };
    return c;
}
