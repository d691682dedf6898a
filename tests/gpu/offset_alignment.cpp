// The table of offset fields and its check (see offset_alignment.h).
#include "gpu/offset_alignment.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>

#include "core/error_stack.h"
#include "core/ops/attention.h"
#include "core/ops/elementwise.h"
#include "core/ops/kv.h"
#include "core/ops/matmul.h"
#include "core/ops/norm.h"
#include "core/ops/rope.h"
#include "core/ops/softmax.h"
#include "qmatmul/qmatmul_format.h"
#include "support/error_stack_helpers.h"

namespace {

// Every record is built over five buffers of this many bytes, zero-filled
// (zero column indices and code ranges address nothing out of place).
constexpr int32_t BUFFER_BYTES = 4096;
// Each row's argument record is built in a stack buffer of this size; add_rows rejects at compile
// time any Args larger than it, and the check writes the four offset bytes at `field`, which
// therefore lies inside it.
constexpr size_t RECORD_BYTES = 128;
// The whole-word offset each row's field gets first; 1, 2 and 3 more follow.
constexpr int32_t WHOLE_WORD = 4;

// One row per (op, offset field) pair: rows of the same op share a build function and differ only
// in which field the check moves, so every other offset stays as build left it.
struct offset_row_t {
    std::string name;  // "add, rhs"
    uint32_t op;
    // Taken from offsetof, so copying an int32 to record + field replaces that one offset and
    // nothing else.
    size_t field;  // byte position of the int32 offset field in the record
    // Fills the record (RECORD_BYTES, zeroed) with every offset 0.
    std::function<void(buffer_t *const *buffers, void *record)> build;
};

// A printed stem paired with the byte position of its offset field, as OFFSET_FIELD makes it.
struct field_t {
    const char *name;
    size_t position;
};
// The stem is used twice: stringized for the row name and pasted onto _offset for offsetof, so
// OFFSET_FIELD(elementwise_args_t, rhs) gives {"rhs", offsetof(elementwise_args_t, rhs_offset)},
// and a stem without a matching member fails to compile.
#define OFFSET_FIELD(Args, stem) field_t{#stem, offsetof(Args, stem##_offset)}

// Pushes one row per listed field; each row's build captures the same `make` function pointer by
// value, so the rows outlive this call.
template <class Args>
void add_rows(std::vector<offset_row_t> &rows, const char *op_name, uint32_t op, Args (*make)(buffer_t *const *),
              std::initializer_list<field_t> fields) {
    // The check copies sizeof(Args) bytes into a RECORD_BYTES buffer, so a larger record would
    // overrun it.
    static_assert(sizeof(Args) <= RECORD_BYTES, "the record fits");
    for (const field_t &field : fields) {
        rows.push_back({std::string(op_name) + ", " + field.name, op, field.position,
                        [make](buffer_t *const *buffers, void *record) {
                            // The record is rebuilt from `make` each time, then copied byte for
                            // byte over the zeroed buffer, padding included.
                            const Args args = make(buffers);
                            memcpy(record, &args, sizeof(Args));
                        }});
    }
}

// Small shapes every backend runs in a single launch or dispatch where it
// can; the kernels read and write well inside the buffers at every offset.
std::vector<offset_row_t> make_rows() {
    std::vector<offset_row_t> rows;
    // add and mul share one record type and one builder; only the op number and the row names
    // differ.
    for (const auto &[name, op] : {std::pair<const char *, uint32_t>{"add", OP_ADD}, {"mul", OP_MUL}}) {
        add_rows<elementwise_args_t>(
            rows, name, op,
            [](buffer_t *const *b) { return elementwise_args_t{b[0], b[1], b[2], 16, 0, 0, 0}; },
            {OFFSET_FIELD(elementwise_args_t, output), OFFSET_FIELD(elementwise_args_t, lhs),
             OFFSET_FIELD(elementwise_args_t, rhs)});
    }
    // The three row-broadcast ops share row_broadcast_args_t, so each contributes the same three
    // rows (y, lhs, rhs).
    for (const auto &[name, op] : {std::pair<const char *, uint32_t>{"add_row", OP_ADD_ROW},
                                   {"add_row_scalar", OP_ADD_ROW_SCALAR},
                                   {"mul_add_row", OP_MUL_ADD_ROW}}) {
        add_rows<row_broadcast_args_t>(
            rows, name, op, [](buffer_t *const *b) { return row_broadcast_args_t{b[0], b[1], b[2], 4, 8, 0, 0, 0}; },
            {OFFSET_FIELD(row_broadcast_args_t, y), OFFSET_FIELD(row_broadcast_args_t, lhs),
             OFFSET_FIELD(row_broadcast_args_t, rhs)});
    }
    add_rows<scalar_args_t>(
        rows, "add_scalar", OP_ADD_SCALAR, [](buffer_t *const *b) { return scalar_args_t{b[0], b[1], 1.0f, 16, 0, 0}; },
        {OFFSET_FIELD(scalar_args_t, output), OFFSET_FIELD(scalar_args_t, input)});
    add_rows<mean_rows_args_t>(
        rows, "mean_rows", OP_MEAN_ROWS, [](buffer_t *const *b) { return mean_rows_args_t{b[0], b[1], 4, 8, 0, 0}; },
        {OFFSET_FIELD(mean_rows_args_t, output), OFFSET_FIELD(mean_rows_args_t, input)});
    for (const auto &[name, op] : {std::pair<const char *, uint32_t>{"gelu_tanh", OP_GELU_TANH},
                                   {"gelu_erf", OP_GELU_ERF},
                                   {"silu", OP_SILU}}) {
        // The three activations take unary_args_t with an element count; copy below reuses the
        // same type with a byte count.
        add_rows<unary_args_t>(rows, name, op, [](buffer_t *const *b) { return unary_args_t{b[0], b[1], 16, 0, 0}; },
                               {OFFSET_FIELD(unary_args_t, output), OFFSET_FIELD(unary_args_t, input)});
    }
    // Byte counts: 64 bytes copied or cleared, elements of 4 bytes swapped.
    add_rows<unary_args_t>(rows, "copy", OP_COPY, [](buffer_t *const *b) { return unary_args_t{b[0], b[1], 64, 0, 0}; },
                           {OFFSET_FIELD(unary_args_t, output), OFFSET_FIELD(unary_args_t, input)});
    // A fill has one buffer, so it contributes a single row.
    add_rows<fill_args_t>(rows, "zero", OP_ZERO, [](buffer_t *const *b) { return fill_args_t{b[0], 64, 0}; },
                          {OFFSET_FIELD(fill_args_t, y)});
    // swap_axes is one of the three byte-counting ops; whether its offsets must be whole words
    // depends on the backend's word_byte_ops.
    add_rows<swap_axes_args_t>(
        rows, "swap_axes", OP_SWAP_AXES,
        [](buffer_t *const *b) { return swap_axes_args_t{b[0], b[1], 1, 2, 3, 4, 0, 0}; },
        {OFFSET_FIELD(swap_axes_args_t, output), OFFSET_FIELD(swap_axes_args_t, input)});
    // layer_norm takes four buffers and so contributes four rows; only the fifth buffer goes
    // unused here.
    add_rows<layer_norm_args_t>(
        rows, "layer_norm", OP_LAYER_NORM,
        [](buffer_t *const *b) { return layer_norm_args_t{b[0], b[1], b[2], b[3], 1e-5f, 2, 8, 0, 0, 0, 0}; },
        {OFFSET_FIELD(layer_norm_args_t, output), OFFSET_FIELD(layer_norm_args_t, input),
         OFFSET_FIELD(layer_norm_args_t, weight), OFFSET_FIELD(layer_norm_args_t, bias)});
    add_rows<layer_norm_strided_args_t>(
        rows, "layer_norm_strided", OP_LAYER_NORM_STRIDED,
        [](buffer_t *const *b) {
            return layer_norm_strided_args_t{b[0], b[1], b[2], b[3], 1e-5f, 2, 8, 3, 0, 0, 0, 0};
        },
        {OFFSET_FIELD(layer_norm_strided_args_t, output), OFFSET_FIELD(layer_norm_strided_args_t, input),
         OFFSET_FIELD(layer_norm_strided_args_t, weight), OFFSET_FIELD(layer_norm_strided_args_t, bias)});
    add_rows<rms_norm_args_t>(
        rows, "rms_norm", OP_RMS_NORM,
        [](buffer_t *const *b) { return rms_norm_args_t{b[0], b[1], b[2], 1e-5f, 2, 8, 0, 0, 0}; },
        {OFFSET_FIELD(rms_norm_args_t, output), OFFSET_FIELD(rms_norm_args_t, input),
         OFFSET_FIELD(rms_norm_args_t, weight)});
    add_rows<softmax_args_t>(rows, "softmax", OP_SOFTMAX,
                             [](buffer_t *const *b) { return softmax_args_t{b[0], b[1], 2, 8, 0, 0}; },
                             {OFFSET_FIELD(softmax_args_t, output), OFFSET_FIELD(softmax_args_t, input)});
    add_rows<matmul_args_t>(
        rows, "matmul", OP_MATMUL, [](buffer_t *const *b) { return matmul_args_t{b[0], b[1], b[2], 2, 3, 4, 0, 0, 0}; },
        {OFFSET_FIELD(matmul_args_t, output), OFFSET_FIELD(matmul_args_t, x), OFFSET_FIELD(matmul_args_t, w)});
    add_rows<attention_scores_args_t>(
        rows, "attention_scores", OP_ATTENTION_SCORES,
        [](buffer_t *const *b) { return attention_scores_args_t{b[0], b[1], b[2], 1, 2, 3, 2, 1, 4, 0, 0, 0}; },
        {OFFSET_FIELD(attention_scores_args_t, output), OFFSET_FIELD(attention_scores_args_t, query),
         OFFSET_FIELD(attention_scores_args_t, keys)});
    add_rows<attention_values_args_t>(
        rows, "attention_values", OP_ATTENTION_VALUES,
        [](buffer_t *const *b) { return attention_values_args_t{b[0], b[1], b[2], 1, 2, 3, 2, 1, 4, 0, 0, 0}; },
        {OFFSET_FIELD(attention_values_args_t, output), OFFSET_FIELD(attention_values_args_t, probs),
         OFFSET_FIELD(attention_values_args_t, values)});
    // The key ranges are int32 pairs.
    add_rows<attention_mask_args_t>(
        rows, "attention_mask", OP_ATTENTION_MASK,
        [](buffer_t *const *b) { return attention_mask_args_t{b[0], b[1], 2, 3, 5, 0, 0}; },
        {OFFSET_FIELD(attention_mask_args_t, scores), OFFSET_FIELD(attention_mask_args_t, ranges)});
    add_rows<rope_table_args_t>(
        rows, "rope_table_scaled", OP_ROPE_TABLE_SCALED,
        [](buffer_t *const *b) { return rope_table_args_t{b[0], b[1], 10000.0f, 1.0f, 4, 8, 0, 0}; },
        {OFFSET_FIELD(rope_table_args_t, encoding), OFFSET_FIELD(rope_table_args_t, rope_scales)});
    add_rows<rope_sections_args_t>(
        rows, "rope_table_sections", OP_ROPE_TABLE_SECTIONS,
        [](buffer_t *const *b) { return rope_sections_args_t{b[0], b[1], 1, 2, 10000.0f, 4, 8, 0}; },
        {OFFSET_FIELD(rope_sections_args_t, encoding)});
    // Only the input offset of quantize_rows_u8 gets a row; its record's other buffers keep the
    // offsets that make gave them.
    add_rows<quantize_rows_args_t>(
        rows, "quantize_rows_u8", OP_QUANTIZE_ROWS_U8,
        [](buffer_t *const *b) { return quantize_rows_args_t{b[0], b[1], b[2], 0, 0, 1, 2, 8, 0}; },
        {OFFSET_FIELD(quantize_rows_args_t, input)});
    // One block of 4-bit codes: a width every backend keeps in the stored
    // layout, so the host implementation can still run the product (after a
    // repack of 3, 5, 6 or 7 bits the backends fail such offsets instead).
    add_rows<qmatmul_args_t>(
        rows, "qmatmul", OP_QMATMUL,
        [](buffer_t *const *b) {
            // Value-initialisation zeroes every member the lines below do not set, offsets
            // included.
            qmatmul_args_t a = {};
            a.y = b[0];
            a.x = b[1];
            a.indices = b[2];
            a.metas = b[3];
            a.blocks = b[4];
            a.n = 1;
            a.nbr = 1;
            a.nbc[3] = 1;
            return a;
        },
        {OFFSET_FIELD(qmatmul_args_t, y), OFFSET_FIELD(qmatmul_args_t, x)});
    return rows;
}

}  // namespace

// Allocates five zeroed buffers, then for each row whose op has a slot in this backend moves that
// row's field through offsets 4 to 7 and calls the slot directly, checking status, queued work and
// the error stack at each offset.
void expect_offsets_not_whole_words_decline(const offset_alignment_backend_t &backend) {
    device_context_t *context = backend.context;
    ASSERT_NE(context, nullptr);
    const uint32_t kind = context->backend_kind;
    // Starts as five null pointers; ASSERT_NE returns from this function on the first failed
    // allocation.
    buffer_t *buffers[5] = {};
    const std::vector<uint8_t> zeros(BUFFER_BYTES, 0);
    for (buffer_t *&buffer : buffers) {
        buffer = alloc_buffer(kind, context->backend, BUFFER_BYTES);
        ASSERT_NE(buffer, nullptr);
        // Writing zeros gives the kernels known contents: zero indices and ranges keep every run
        // inside the buffers.
        ASSERT_EQ(memory_ops.buffer_write[kind](context->backend, buffer, zeros.data(), 0, BUFFER_BYTES),
                  KR_STATUS_SUCCESS);
    }
    // Drains codes left by the allocations above, so the first per-offset check sees only what the
    // run itself pushed.
    take_error_codes();
    error_stack_begin();
    int32_t rows_run = 0;
    for (const offset_row_t &row : make_rows()) {
        // The outer table entry is null for ops that no backend implements; otherwise the slot for
        // this backend kind may still be null.
        backend_op_fn implementation =
            backend_op_table[row.op] != nullptr ? (*backend_op_table[row.op])[kind] : nullptr;
        if (implementation == nullptr) continue;  // run_op runs the host implementation
        rows_run++;
        // Every op but the three byte-counting ones works in 4-byte words and must decline offsets
        // of 5, 6 and 7.
        const bool in_words = row.op != OP_COPY && row.op != OP_ZERO && row.op != OP_SWAP_AXES;
        // A byte-counting op declines too when the backend lists it among the ops it moves in
        // words.
        const bool declines =
            in_words || std::count(backend.word_byte_ops.begin(), backend.word_byte_ops.end(), row.op) > 0;
        // Zeroed per row, so fields copied from a previous row never leak into this one.
        unsigned char record[RECORD_BYTES] = {};
        row.build(buffers, record);
        // Offset 4 must run for every row; 5, 6 and 7 must decline exactly when `declines` holds.
        for (int32_t offset = WHOLE_WORD; offset < WHOLE_WORD + 4; offset++) {
            SCOPED_TRACE(row.name + " at byte offset " + std::to_string(offset));
            // Only the row's field changes between iterations, overwriting the previous offset;
            // build runs once per row.
            memcpy(record + row.field, &offset, sizeof(offset));
            // Sampled before the call so a decline can be shown to queue nothing and a run to
            // queue something.
            const int64_t work = backend.work(context);
            // The slot is called directly rather than through run_op, whose host fallback would
            // hide whether the backend declined.
            const kr_status_t status = implementation(context->backend, context->op_state[row.op], record);
            // For example add at offset 6: 6 % 4 is 2 and declines is true, so the status must be
            // invalid-argument and the work count unchanged; copy at offset 6 on a backend that
            // does not list it must run.
            if (offset % 4 == 0 || !declines) {
                EXPECT_EQ(status, KR_STATUS_SUCCESS) << "the record must run";
                EXPECT_GT(backend.work(context), work) << "nothing was queued";
            } else {
                EXPECT_EQ(status, KR_STATUS_INVALID_ARGUMENT) << "an offset that is not a whole word must decline";
                EXPECT_EQ(backend.work(context), work) << "a decline queues nothing";
            }
            // Neither a run nor a decline may push an error code; the stack is restarted so each
            // offset is judged alone.
            EXPECT_EQ(take_error_codes(), std::vector<int64_t>{});
            error_stack_begin();
        }
    }
    // Fails a backend whose kind fills no slot of the table, which would otherwise pass without
    // running anything.
    EXPECT_GT(rows_run, 0);
    // Buffers are freed only after every row has run, since all rows share them.
    for (buffer_t *buffer : buffers) free_buffer(kind, context->backend, buffer);
}
