// The Direct3D 12 backend's tolerance and declines in the op-check table.
#include "gpu/d3d12_op_check_rules.h"

#include "core/ops/elementwise.h"
#include "core/ops/kv.h"
#include "core/ops/topk.h"

// The shaders run on the driver's maths: exp, tanh, sin and cos round a few
// units in the last place away from the host's library, 1 + tanh cancels
// near the negative end of GELU (an absolute error), erf is a polynomial of
// absolute error near 1e-7 scaled by x, and a softmax or a rotation table
// sums those roundings. Every other op is as strict as the case says.
op_tolerance_t d3d12_tolerance(const op_case_t &c, const op_shape_t &) {
    op_tolerance_t extra;
    switch (c.op) {
        case OP_GELU_TANH:
            extra.ulps = 4;
            extra.absolute = 1e-6f;
            break;
        case OP_GELU_ERF:
            extra.ulps = 4;
            extra.absolute = 2e-6f;
            break;
        case OP_SILU:
        case OP_ROPE_TABLE_SCALED:
        case OP_TOPK_SOFTMAX:
            extra.relative = 1e-6f;
            break;
        case OP_KV_APPEND_U8:  // the rows' scale and offset
            extra.ulps = 2;
            break;
        default:
            break;
    }
    return extra;
}

namespace {
bool whole_words(int32_t bytes) { return bytes % 4 == 0; }
}  // namespace

// The shaders address 4-byte elements: a byte count or offset that is not a
// whole number of them is declined (and the host runs), as are the shapes
// past a shader's fixed limits.
bool d3d12_declines(const op_case_t &c, const op_shape_t &, const op_builder_t &, const void *record) {
    switch (c.op) {
        case OP_COPY: {
            // Also a copy between overlapping ranges of one buffer (the
            // threads would read words already overwritten).
            const auto *a = static_cast<const unary_args_t *>(record);
            const bool overlapping = a->output == a->input && a->output_offset != a->input_offset &&
                                     a->output_offset < a->input_offset + a->n &&
                                     a->input_offset < a->output_offset + a->n;
            return !whole_words(a->n) || !whole_words(a->output_offset) || !whole_words(a->input_offset) ||
                   overlapping;
        }
        case OP_ZERO: {
            const auto *a = static_cast<const fill_args_t *>(record);
            return !whole_words(a->n) || !whole_words(a->y_offset);
        }
        case OP_SWAP_AXES: {
            const auto *a = static_cast<const swap_axes_args_t *>(record);
            const bool empty = a->b <= 0 || a->m <= 0 || a->n <= 0;
            // Also any overlap of the two ranges in one buffer, equal ranges
            // included (an element moves to another place).
            const int64_t bytes = static_cast<int64_t>(a->b) * a->m * a->n * a->k;
            const bool overlapping = a->output == a->input && a->output_offset < a->input_offset + bytes &&
                                     a->input_offset < a->output_offset + bytes;
            return !empty && (!whole_words(a->k) || !whole_words(a->output_offset) ||
                              !whole_words(a->input_offset) || overlapping);
        }
        case OP_KV_APPEND_U8: {
            // A thread writes a whole row of codes, four to a word, and two
            // new rows may not share a ring slot.
            const auto *a = static_cast<const kv_append_args_t *>(record);
            const bool empty = a->n <= 0 || a->num_kv_heads <= 0;
            return !empty && (!whole_words(a->head_dimension) || a->n > a->window_length);
        }
        case OP_TOPK_SOFTMAX: {
            // One thread keeps a row's selection in registers for at most
            // 256 experts.
            const auto *a = static_cast<const topk_args_t *>(record);
            return a->n > 0 && a->num_experts > 256;
        }
        default:
            return false;
    }
}

std::vector<uint32_t> d3d12_unimplemented_ops() {
    return {OP_ADD_SCALAR, OP_ATTENTION_KV_U16, OP_RESIZE_BICUBIC, OP_RESIZE_BILINEAR, OP_CONV2D,
            OP_BATCH_MATMUL, OP_TOPK, OP_ROPE_TABLE_SECTIONS, OP_LAYER_NORM_STRIDED,
            OP_RESIZE_LINEAR, OP_MATMUL, OP_MEAN_ROWS, OP_PAD_COPY, OP_QUANTIZE_ROWS_U8,
            OP_REL_POS_GATHER, OP_ADD_REL_POS_BIAS, OP_ATTENTION_REL_POS, OP_ATTENTION_FUSED,
            OP_ATTENTION_MASK, OP_ATTENTION_VALUES, OP_ATTENTION_VALUES_U8, OP_ATTENTION_SCORES,
            OP_ATTENTION_SCORES_U8, OP_SOFTMAX, OP_STRIDED_COPY, OP_KV_APPEND_U16, OP_ROPE_2D};
}
