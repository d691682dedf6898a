// The Direct3D 12 backend in the op-check table: a context on the Direct3D
// 12 test device, whose shaders run on Mesa's CPU Vulkan driver.
#include <gtest/gtest.h>

#include "backends/d3d12/d3d12_backend.h"
#include "core/ops/elementwise.h"
#include "core/ops/kv.h"
#include "core/ops/topk.h"
#include "gpu/op_check.h"
#include "tests/d3d12/device/test_device.h"

namespace {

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

bool whole_words(int32_t bytes) { return bytes % 4 == 0; }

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

// The device has one schedule, so both runs of a case are the same
// dispatches. Its group clamp stays at 65535: a lowered clamp cuts every
// axis of a dispatch, and the attention shaders do not step along all of
// theirs (tests/d3d12 runs the elementwise shaders past a lowered clamp).
device_context_t *create_d3d12_context(bool, int32_t) {
    d3d12_test_reset();
    d3d12_device_t *device = nullptr;
    if (d3d12_device_create(0, &device) != KR_STATUS_SUCCESS) return nullptr;
    device_context_t *context = nullptr;
    if (device_context_create(BACKEND_D3D12, device, &context) != KR_STATUS_SUCCESS) {
        d3d12_device_destroy(device);
        return nullptr;
    }
    return context;
}

void destroy_d3d12_context(device_context_t *context) {
    device_context_destroy(context);
    EXPECT_EQ(d3d12_test_hazard_count(), 0) << d3d12_test_last_hazard();
    EXPECT_EQ(d3d12_test_unimplemented_calls(), 0);
    EXPECT_EQ(d3d12_test_empty_views(), 0);
    EXPECT_EQ(d3d12_test_live_objects(), 0) << "device objects left alive";
}

// The backend's op slots are installed before the first test runs (the
// table checks which slots are empty), not during static initialisation.
class D3d12Slots : public testing::Environment {
   public:
    void SetUp() override { d3d12_register_backend(); }
};

gpu_backend_entry_t d3d12_entry() {
    // The ops without a shader; run_op runs their host implementations.
    gpu_backend_entry_t entry = {"d3d12",
                                 BACKEND_D3D12,
                                 create_d3d12_context,
                                 destroy_d3d12_context,
                                 {OP_ADD_SCALAR, OP_ATTENTION_KV_U16, OP_RESIZE_BICUBIC, OP_RESIZE_BILINEAR, OP_CONV2D,
                                  OP_BATCH_MATMUL, OP_TOPK, OP_ROPE_TABLE_SECTIONS, OP_LAYER_NORM_STRIDED,
                                  OP_RESIZE_LINEAR, OP_MATMUL, OP_MEAN_ROWS, OP_PAD_COPY, OP_QUANTIZE_ROWS_U8,
                                  OP_REL_POS_GATHER, OP_ADD_REL_POS_BIAS, OP_ATTENTION_REL_POS, OP_ATTENTION_FUSED,
                                  OP_ATTENTION_MASK, OP_ATTENTION_VALUES, OP_ATTENTION_VALUES_U8, OP_ATTENTION_SCORES,
                                  OP_ATTENTION_SCORES_U8, OP_SOFTMAX, OP_STRIDED_COPY, OP_KV_APPEND_U16, OP_ROPE_2D}};
    entry.extra_tolerance = d3d12_tolerance;
    entry.declines = d3d12_declines;
    return entry;
}

const bool registered = (op_check_register_backend(d3d12_entry()), testing::AddGlobalTestEnvironment(new D3d12Slots),
                         true);

}  // namespace
