// The Direct3D 12 ops: per-op states with their compute pipelines, the
// constant blocks of the shaders and the thread-group counts of each
// dispatch. Byte offsets become 4-byte element offsets; a record whose
// offsets or sizes are not whole elements, or whose ranges leave the
// buffers, is declined with status 3 so that the host implementation runs.
// The quantised product and the repack are the exception: the host
// implementation cannot read blocks this backend repacked, so they decline
// only what the host refuses too.
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "backends/d3d12/d3d12_backend.h"
#include "core/error_stack.h"
#include "core/op_impls.h"
#include "core/ops/elementwise.h"
#include "core/ops/kv.h"
#include "core/ops/norm.h"
#include "core/ops/rope.h"
#include "core/ops/topk.h"
#include "qmatmul/qmatmul_format.h"

// The upper bound clamped() applies to each group count. It is read on every call rather than
// fixed at build time, and it starts at D3D12_GROUP_LIMIT.
uint32_t d3d12_group_clamp = D3D12_GROUP_LIMIT;

namespace {

// Largest expert count of the one-thread-per-row top-k shader.
constexpr int32_t TOPK_MAX_EXPERTS = 256;

// Every buffer reaching these ops is treated as this backend's record.
d3d12_buffer_t *as_d3d12(buffer_t *buffer) { return reinterpret_cast<d3d12_buffer_t *>(buffer); }

// Rounds up: ceil_div(2500, 1024) is 3523 / 1024 = 3. b must be positive and a non-negative; the
// result is truncated to 32 bits.
uint32_t ceil_div(int64_t a, int64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }
// Caps a group count: with the clamp at 1000, a request for 2500 groups becomes 1000. The
// comparison promotes the clamp to 64 bits.
uint32_t clamped(int64_t groups) {
    return static_cast<uint32_t>(groups < d3d12_group_clamp ? groups : d3d12_group_clamp);
}

// Zero passes; negative values and values that are not a multiple of 4 fail.
bool whole_elements(int32_t value) { return value >= 0 && value % 4 == 0; }

// `count` 4-byte elements from element `offset` lie inside the buffer.
bool elements_fit(buffer_t *buffer, int32_t byte_offset, int64_t count) {
    // Counts whole elements on both sides, so a buffer's trailing 1 to 3 bytes never count.
    // Example: a 42-byte buffer has 10 elements; byte offset 8 (element 2) with count 8 fits, and
    // count 9 does not. Callers check the offset with whole_elements first, since the division
    // floors.
    return byte_offset >= 0 && count >= 0 && byte_offset / 4 + count <= as_d3d12(buffer)->size / 4;
}

// [offset, offset + bytes) lies inside the buffer, as the host
// implementations check it (bytes -1: a count that does not fit).
// A missing buffer never fits: the record goes to the host implementation,
// which reports it.
bool bytes_fit(buffer_t *buffer, int64_t offset, int64_t bytes) {
    // Compares bytes, not elements; a count of -1 from the range helpers fails the bytes >= 0
    // test.
    return buffer != nullptr && bytes >= 0 && offset >= 0 && offset + bytes <= as_d3d12(buffer)->size;
}

// Two byte ranges of `bytes` bytes share a byte of one buffer. Threads of a
// dispatch run in no set order, so an op whose output overlaps its input
// would read elements already overwritten: such records go to the host.
bool ranges_overlap(buffer_t *output, int64_t output_offset, buffer_t *input, int64_t input_offset, int64_t bytes) {
    // Example: one buffer, output at 0, input at 8, 16 bytes: 0 < 24 and 8 < 16, so the ranges
    // overlap. Different buffers, or zero bytes, never overlap.
    return output == input && bytes > 0 && output_offset < input_offset + bytes && input_offset < output_offset + bytes;
}

// ---- Shader descriptions ----

struct shader_layout_t {
    // The first uav_count buffers of a dispatch become UAVs.
    int32_t uav_count;
    // The next srv_count buffers become SRVs.
    int32_t srv_count;
    // Bytes that d3d12_dispatch copies from the op's constant struct.
    int32_t constants_size;
};

// Indexed by d3d12_shader_id_t, so the rows follow that enumeration. Each row must match its op:
// uav + srv equals the number of buffers the op passes, and constants_size equals its struct's
// size. Example: rms_norm passes output as the UAV and input and weight as SRVs, and
// rms_norm_constants_t is five int32 plus a float, 24 bytes.
constexpr shader_layout_t SHADER_LAYOUTS[D3D12_SHADER_COUNT] = {
    {3, 0, 16},  // add_kernel
    {3, 0, 16},  // mul_kernel
    {1, 2, 20},  // add_row_kernel
    {1, 2, 20},  // add_row_scalar_kernel
    {1, 2, 20},  // mul_add_row_kernel
    {2, 0, 12},  // gelu_tanh_kernel
    {2, 0, 12},  // gelu_erf_kernel
    {2, 0, 12},  // silu_kernel
    {2, 0, 12},  // copy_kernel
    {1, 0, 12},  // zero_kernel
    {1, 3, 28},  // layer_norm_kernel
    {1, 2, 24},  // rms_norm_kernel
    {1, 1, 32},  // rope_apply_halves_kernel
    {1, 1, 28},  // rope_apply_interleaved_kernel
    {1, 1, 24},  // rope_table_scaled_kernel
    {1, 1, 24},  // swap_axes_kernel
    {2, 1, 12},  // topk_softmax_kernel
    {3, 1, 20},  // kv_append_u8_kernel
    {1, 4, 28},  // attention_kv_u8_scores_kernel
    {1, 0, 20},  // attention_kv_softmax_kernel
    {2, 3, 28},  // attention_kv_u8_values_kernel
    {1, 2, 20},  // qmatmul_gather_input_columns_kernel
    {1, 3, 56},  // qmatmul_matvec_kernel
    {1, 3, 52},  // qmatmul_dequantize_kernel
    {1, 2, 24},  // qmatmul_dense_kernel
    {1, 0, 12},  // repack_weights_b3_kernel
    {1, 0, 12},  // repack_weights_b5_kernel
    {1, 0, 12},  // repack_weights_b6_kernel
    {1, 0, 12},  // repack_weights_b7_kernel
};

// Every pipeline gets one constant view; the other counts and the bytecode come from the tables by
// shader id. The descriptor is filled positionally, so the order follows d3d12_pipeline_desc_t's
// fields.
kr_status_t make_pipeline(d3d12_device_t *device, d3d12_shader_id_t shader, d3d12_pipeline_t **out) {
    const shader_layout_t &layout = SHADER_LAYOUTS[shader];
    d3d12_pipeline_desc_t desc = {1, layout.uav_count, layout.srv_count, layout.constants_size,
                                  d3d12_shader_codes[shader].bytecode, d3d12_shader_codes[shader].size};
    return d3d12_pipeline_create(device, &desc, out);
}

// ---- Op states ----

// Where a state record keeps its pipelines (made in this order from the
// shaders) and its scratch buffers (released by the destroy hook).
struct state_layout_t {
    // Byte offsets taken with offsetof, so create_state and destroy_state serve every state type
    // without knowing its fields.
    size_t size;
    int32_t pipeline_count;
    size_t pipeline_offsets[4];
    int32_t scratch_count;
    size_t scratch_offsets[2];
};

// Returns a reference so that make_pipeline writes the new pipeline straight into the record.
d3d12_pipeline_t *&pipeline_at(void *state, size_t offset) {
    return *reinterpret_cast<d3d12_pipeline_t **>(static_cast<char *>(state) + offset);
}

d3d12_buffer_t *&scratch_at(void *state, size_t offset) {
    return *reinterpret_cast<d3d12_buffer_t **>(static_cast<char *>(state) + offset);
}

// calloc zeroes the record, so scratch pointers start null for ensure_scratch to fill on first
// use. If pipeline i fails, pipelines 0 to i-1 are destroyed in reverse and the record is freed,
// leaving *out null.
kr_status_t create_state(d3d12_device_t *device, const state_layout_t &layout, const d3d12_shader_id_t *shaders,
                         void **out) {
    *out = nullptr;
    void *state = calloc(1, layout.size);
    if (state == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    for (int32_t i = 0; i < layout.pipeline_count; i++) {
        // shaders[i] fills pipeline_offsets[i]: QMATMUL_LAYOUT's first offset is dense_pipeline,
        // and SHADERS_QMATMUL begins with the dense kernel.
        kr_status_t status = make_pipeline(device, shaders[i], &pipeline_at(state, layout.pipeline_offsets[i]));
        if (status != KR_STATUS_SUCCESS) {
            for (int32_t j = i - 1; j >= 0; j--) d3d12_pipeline_destroy(device, pipeline_at(state, layout.pipeline_offsets[j]));
            free(state);
            return status;
        }
    }
    *out = state;
    return KR_STATUS_SUCCESS;
}

// Null fields are skipped, so a record whose scratch buffers were never made is destroyed the same
// way. Each pipeline destroy flushes the device.
void destroy_state(void *backend, const state_layout_t &layout, void *state) {
    d3d12_device_t *device = static_cast<d3d12_device_t *>(backend);
    if (state == nullptr) return;
    for (int32_t i = 0; i < layout.pipeline_count; i++) {
        d3d12_pipeline_t *pipeline = pipeline_at(state, layout.pipeline_offsets[i]);
        if (pipeline != nullptr) d3d12_pipeline_destroy(device, pipeline);
    }
    for (int32_t i = 0; i < layout.scratch_count; i++) {
        d3d12_buffer_t *buffer = scratch_at(state, layout.scratch_offsets[i]);
        if (buffer != nullptr) d3d12_buffer_free(device, reinterpret_cast<buffer_t *>(buffer));
    }
    free(state);
}

// One pipeline and no scratch, the layout most ops use.
const state_layout_t ONE_PIPELINE_LAYOUT = {sizeof(d3d12_one_pipeline_state_t), 1,
                                            {offsetof(d3d12_one_pipeline_state_t, pipeline)}, 0, {}};
// Pipelines in the order scores, softmax, values, as in SHADERS_ATTENTION_KV_U8; the scores buffer
// is its one scratch.
const state_layout_t ATTENTION_LAYOUT = {sizeof(d3d12_attention_state_t),
                                         3,
                                         {offsetof(d3d12_attention_state_t, scores_pipeline),
                                          offsetof(d3d12_attention_state_t, softmax_pipeline),
                                          offsetof(d3d12_attention_state_t, values_pipeline)},
                                         1,
                                         {offsetof(d3d12_attention_state_t, scores)}};
// Halves pipeline first and interleaved second, as in SHADERS_ROPE_APPLY.
const state_layout_t ROPE_LAYOUT = {sizeof(d3d12_rope_state_t),
                                    2,
                                    {offsetof(d3d12_rope_state_t, halves_pipeline),
                                     offsetof(d3d12_rope_state_t, interleaved_pipeline)},
                                    0,
                                    {}};
// Pipelines in the order dense, dequantize, matvec, gather, as in SHADERS_QMATMUL, with scratch
// for the dense weights and the gathered input.
const state_layout_t QMATMUL_LAYOUT = {sizeof(d3d12_qmatmul_state_t),
                                       4,
                                       {offsetof(d3d12_qmatmul_state_t, dense_pipeline),
                                        offsetof(d3d12_qmatmul_state_t, dequantize_pipeline),
                                        offsetof(d3d12_qmatmul_state_t, matvec_pipeline),
                                        offsetof(d3d12_qmatmul_state_t, gather_pipeline)},
                                       2,
                                       {offsetof(d3d12_qmatmul_state_t, dense_weights),
                                        offsetof(d3d12_qmatmul_state_t, gathered_input)}};
// pipelines[0..3] hold the width 3, 5, 6 and 7 repack kernels, which repack_weights_op takes in
// that order.
const state_layout_t REPACK_LAYOUT = {sizeof(d3d12_repack_state_t),
                                      4,
                                      {offsetof(d3d12_repack_state_t, pipelines[0]),
                                       offsetof(d3d12_repack_state_t, pipelines[1]),
                                       offsetof(d3d12_repack_state_t, pipelines[2]),
                                       offsetof(d3d12_repack_state_t, pipelines[3])},
                                      0,
                                      {}};

// A scratch buffer of at least `size` bytes. A smaller one is replaced
// after a flush, so no submitted dispatch still uses it. Sizes past what one
// buffer holds fail as an allocation would: a decline would hand repacked
// weights to the host implementation, which reads the stored layout.
kr_status_t ensure_scratch(d3d12_device_t *device, d3d12_buffer_t *&scratch, int64_t size) {
    // d3d12_buffer_alloc takes a 32-bit size.
    if (size > INT32_MAX) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // Grows and never shrinks: with 4096 bytes held, a request of 1024 keeps the buffer and a
    // request of 8192 replaces it.
    if (scratch != nullptr && scratch->size >= size) return KR_STATUS_SUCCESS;
    if (scratch != nullptr) {
        d3d12_buffer_free(device, reinterpret_cast<buffer_t *>(scratch));
        // Cleared before the allocation, so a failed one leaves null and the next call tries
        // again.
        scratch = nullptr;
    }
    scratch = as_d3d12(d3d12_buffer_alloc(device, static_cast<int32_t>(size), 0));
    return scratch != nullptr ? KR_STATUS_SUCCESS : KR_STATUS_OUT_OF_MEMORY;
}

// ---- Ops over one pipeline ----

d3d12_pipeline_t *first_pipeline(void *state) { return static_cast<d3d12_one_pipeline_state_t *>(state)->pipeline; }

// Copies the buffers in the order given, UAVs first as SHADER_LAYOUTS counts them. The array takes
// at most 8; the longest list here has five.
kr_status_t dispatch(void *backend, d3d12_pipeline_t *pipeline, std::initializer_list<buffer_t *> buffers,
                     const void *constants, uint32_t x, uint32_t y, uint32_t z) {
    d3d12_buffer_t *list[8];
    int32_t count = 0;
    for (buffer_t *buffer : buffers) list[count++] = as_d3d12(buffer);
    return d3d12_dispatch(static_cast<d3d12_device_t *>(backend), pipeline, list, constants, x, y, z);
}

// Element offsets, not bytes.
struct elementwise_constants_t {
    int32_t n, output_offset, lhs_offset, rhs_offset;
};

// Offsets are checked before the empty case, so a misaligned record declines even with n <= 0. n
// counts elements and each group covers 1024, so n 3000 takes 3 groups.
kr_status_t elementwise(void *backend, void *state, const void *record) {
    const elementwise_args_t *args = static_cast<const elementwise_args_t *>(record);
    if (!whole_elements(args->output_offset) || !whole_elements(args->lhs_offset) ||
        !whole_elements(args->rhs_offset)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->n <= 0) return KR_STATUS_SUCCESS;
    if (!elements_fit(args->output, args->output_offset, args->n) || !elements_fit(args->lhs, args->lhs_offset, args->n) ||
        !elements_fit(args->rhs, args->rhs_offset, args->n)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Byte offsets become element offsets: byte 64 is element 16.
    const elementwise_constants_t constants = {args->n, args->output_offset / 4, args->lhs_offset / 4,
                                               args->rhs_offset / 4};
    return dispatch(backend, first_pipeline(state), {args->output, args->lhs, args->rhs}, &constants,
                    clamped(ceil_div(args->n, 1024)), 1, 1);
}

// m rows by n columns.
struct row_constants_t {
    int32_t m, n, y_offset, lhs_offset, rhs_offset;
};

// OP_ADD_ROW_SCALAR adds one value per row (per_row), the others one per
// column.
kr_status_t row_broadcast_with(void *backend, void *state, const row_broadcast_args_t *args, bool per_row) {
    // y and lhs hold m * n elements; rhs holds m values when per_row and n otherwise. Groups are
    // 16 by 16 tiles: m 100 and n 40 give 7 by 3 groups.
    if (!whole_elements(args->y_offset) || !whole_elements(args->lhs_offset) || !whole_elements(args->rhs_offset)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->m <= 0 || args->n <= 0) return KR_STATUS_SUCCESS;
    // 64-bit, so m * n cannot wrap.
    const int64_t cells = static_cast<int64_t>(args->m) * args->n;
    if (!elements_fit(args->y, args->y_offset, cells) || !elements_fit(args->lhs, args->lhs_offset, cells) ||
        !elements_fit(args->rhs, args->rhs_offset, per_row ? args->m : args->n)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const row_constants_t constants = {args->m, args->n, args->y_offset / 4, args->lhs_offset / 4,
                                       args->rhs_offset / 4};
    return dispatch(backend, first_pipeline(state), {args->y, args->lhs, args->rhs}, &constants,
                    clamped(ceil_div(args->m, 16)), clamped(ceil_div(args->n, 16)), 1);
}

kr_status_t row_broadcast(void *backend, void *state, const void *record) {
    return row_broadcast_with(backend, state, static_cast<const row_broadcast_args_t *>(record), false);
}

kr_status_t row_scalar_broadcast(void *backend, void *state, const void *record) {
    return row_broadcast_with(backend, state, static_cast<const row_broadcast_args_t *>(record), true);
}

struct unary_constants_t {
    int32_t n, output_offset, input_offset;
};

// Like elementwise with one input: n elements, 1024 per group.
kr_status_t activation(void *backend, void *state, const void *record) {
    const unary_args_t *args = static_cast<const unary_args_t *>(record);
    if (!whole_elements(args->output_offset) || !whole_elements(args->input_offset)) return KR_STATUS_INVALID_ARGUMENT;
    if (args->n <= 0) return KR_STATUS_SUCCESS;
    if (!elements_fit(args->output, args->output_offset, args->n) || !elements_fit(args->input, args->input_offset, args->n)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const unary_constants_t constants = {args->n, args->output_offset / 4, args->input_offset / 4};
    return dispatch(backend, first_pipeline(state), {args->output, args->input}, &constants,
                    clamped(ceil_div(args->n, 1024)), 1, 1);
}

// Here n is a byte count, unlike elementwise; a 4096-byte copy moves 1024 words in one group.
// Misaligned or out-of-range records decline even when n is 0.
kr_status_t copy_op(void *backend, void *state, const void *record) {
    const unary_args_t *args = static_cast<const unary_args_t *>(record);
    // Whole words only, inside both buffers: the shader moves 4-byte
    // elements and would otherwise drop bytes silently.
    if (!whole_elements(args->n) || !whole_elements(args->output_offset) || !whole_elements(args->input_offset) ||
        !elements_fit(args->output, args->output_offset, args->n / 4) ||
        !elements_fit(args->input, args->input_offset, args->n / 4)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->n == 0) return KR_STATUS_SUCCESS;
    // Equal ranges need no move; other overlapping ones go to the host.
    if (ranges_overlap(args->output, args->output_offset, args->input, args->input_offset, args->n)) {
        // Same buffer and same offset make the copy a no-op.
        return args->output_offset == args->input_offset ? KR_STATUS_SUCCESS : KR_STATUS_INVALID_ARGUMENT;
    }
    const unary_constants_t constants = {args->n / 4, args->output_offset / 4, args->input_offset / 4};
    return dispatch(backend, first_pipeline(state), {args->output, args->input}, &constants,
                    clamped(ceil_div(args->n / 4, 1024)), 1, 1);
}

struct zero_constants_t {
    int32_t n, fill, y_offset;
};

// n is a byte count, as in copy_op, and the fill value is always 0 here. The checks come before
// the empty case.
kr_status_t zero_op(void *backend, void *state, const void *record) {
    const fill_args_t *args = static_cast<const fill_args_t *>(record);
    if (!whole_elements(args->n) || !whole_elements(args->y_offset) || !elements_fit(args->y, args->y_offset, args->n / 4)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->n == 0) return KR_STATUS_SUCCESS;
    const zero_constants_t constants = {args->n / 4, 0, args->y_offset / 4};
    return dispatch(backend, first_pipeline(state), {args->y}, &constants, clamped(ceil_div(args->n / 4, 1024)), 1, 1);
}

struct layer_norm_constants_t {
    int32_t m, n, output_offset, input_offset, weight_offset, bias_offset;
    float eps;
};

// m rows of n values; weight and bias hold n each. Each group covers 1024 rows, so m 2048 gives 2
// groups.
kr_status_t layer_norm_op(void *backend, void *state, const void *record) {
    const layer_norm_args_t *args = static_cast<const layer_norm_args_t *>(record);
    if (!whole_elements(args->output_offset) || !whole_elements(args->input_offset) ||
        !whole_elements(args->weight_offset) || !whole_elements(args->bias_offset)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->m <= 0 || args->n <= 0) return KR_STATUS_SUCCESS;
    const int64_t cells = static_cast<int64_t>(args->m) * args->n;
    if (!elements_fit(args->output, args->output_offset, cells) || !elements_fit(args->input, args->input_offset, cells) ||
        !elements_fit(args->weight, args->weight_offset, args->n) || !elements_fit(args->bias, args->bias_offset, args->n)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const layer_norm_constants_t constants = {args->m, args->n, args->output_offset / 4, args->input_offset / 4,
                                              args->weight_offset / 4, args->bias_offset / 4, args->eps};
    return dispatch(backend, first_pipeline(state), {args->output, args->input, args->weight, args->bias},
                    &constants, clamped(ceil_div(args->m, 1024)), 1, 1);
}

struct rms_norm_constants_t {
    int32_t m, n, output_offset, input_offset, weight_offset;
    float eps;
};

// Same checks as layer_norm_op without a bias. One group per row, so m 300 gives 300 groups before
// clamping.
kr_status_t rms_norm_op(void *backend, void *state, const void *record) {
    const rms_norm_args_t *args = static_cast<const rms_norm_args_t *>(record);
    if (!whole_elements(args->output_offset) || !whole_elements(args->input_offset) ||
        !whole_elements(args->weight_offset)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->m <= 0 || args->n <= 0) return KR_STATUS_SUCCESS;
    const int64_t cells = static_cast<int64_t>(args->m) * args->n;
    if (!elements_fit(args->output, args->output_offset, cells) || !elements_fit(args->input, args->input_offset, cells) ||
        !elements_fit(args->weight, args->weight_offset, args->n)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const rms_norm_constants_t constants = {args->m, args->n, args->output_offset / 4, args->input_offset / 4,
                                            args->weight_offset / 4, args->eps};
    return dispatch(backend, first_pipeline(state), {args->output, args->input, args->weight}, &constants,
                    clamped(args->m), 1, 1);
}

// rope_apply_op always passes zero offsets and checks x and encoding from their start.
struct rope_constants_t {
    int32_t batch_size, n, num_heads, head_dimension, rope_dimension, position, x_offset, encoding_offset;
};

// An empty batch succeeds before any check. x holds batch_size * n * num_heads rows of
// head_dimension floats, and encoding holds position + n rows of rope_dimension. Example: batch 2,
// n 3, 4 heads, head_dimension 64 give 24 rows, so x needs 1536 elements; position 10 and
// rope_dimension 64 need 832 elements of encoding.
kr_status_t rope_apply_op(void *backend, void *state, const void *record) {
    const rope_args_t *args = static_cast<const rope_args_t *>(record);
    if (args->batch_size <= 0 || args->n <= 0 || args->num_heads <= 0) return KR_STATUS_SUCCESS;
    // Records the host implementation refuses (odd or mismatched
    // dimensions, negative positions, short buffers) go to it for its
    // messages.
    const int64_t rows = static_cast<int64_t>(args->batch_size) * args->n * args->num_heads;
    if (args->head_dimension <= 0 || args->head_dimension % 2 != 0 || args->rope_dimension < 0 ||
        args->rope_dimension > args->head_dimension ||
        (args->interleaved != 0 && args->rope_dimension != args->head_dimension) || args->position < 0 ||
        !elements_fit(args->x, 0, rows * args->head_dimension) ||
        !elements_fit(args->encoding, 0, (static_cast<int64_t>(args->position) + args->n) * args->rope_dimension)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const rope_constants_t constants = {args->batch_size,     args->n,        args->num_heads, args->head_dimension,
                                        args->rope_dimension, args->position, 0,               0};
    // Each dimension is clamped; the shaders step by the clamped counts.
    d3d12_rope_state_t *rope = static_cast<d3d12_rope_state_t *>(state);
    // Interleaved records take the second pipeline and others the halves pipeline; the grid is
    // batch by row by head.
    return dispatch(backend, args->interleaved != 0 ? rope->interleaved_pipeline : rope->halves_pipeline,
                    {args->x, args->encoding}, &constants, clamped(args->batch_size), clamped(args->n),
                    clamped(args->num_heads));
}

struct rope_table_constants_t {
    int32_t steps, dimension;
    float theta, rope_scale;
    int32_t encoding_offset, rope_scales_offset;
};

// encoding holds steps rows of dimension values and rope_scales holds dimension / 2 values. One
// group per step.
kr_status_t rope_table_scaled_op(void *backend, void *state, const void *record) {
    const rope_table_args_t *args = static_cast<const rope_table_args_t *>(record);
    if (!whole_elements(args->encoding_offset) || !whole_elements(args->rope_scales_offset)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->steps <= 0 || args->dimension <= 0) return KR_STATUS_SUCCESS;
    // Odd dimensions decline.
    if (args->dimension % 2 != 0 ||
        !elements_fit(args->encoding, args->encoding_offset, static_cast<int64_t>(args->steps) * args->dimension) ||
        !elements_fit(args->rope_scales, args->rope_scales_offset, args->dimension / 2)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const rope_table_constants_t constants = {args->steps,          args->dimension,
                                              args->theta,          args->rope_scale,
                                              args->encoding_offset / 4, args->rope_scales_offset / 4};
    return dispatch(backend, first_pipeline(state), {args->encoding, args->rope_scales}, &constants,
                    clamped(args->steps), 1, 1);
}

// k is bytes per item in the record and words per item in the constants.
struct swap_axes_constants_t {
    int32_t b, m, n, k, output_offset, input_offset;
};

// Swaps the m and n axes over b batches of items of k bytes, bytes = b * m * n * k: b 1, m 2, n 3,
// k 8 give 48 bytes or 12 words, with k 2 in the constants. k is checked only after the empty
// case, and overlapping output and input decline. The grid is b by m by n.
kr_status_t swap_axes_op(void *backend, void *state, const void *record) {
    const swap_axes_args_t *args = static_cast<const swap_axes_args_t *>(record);
    if (args->b <= 0 || args->m <= 0 || args->n <= 0) return KR_STATUS_SUCCESS;
    const int64_t bytes = static_cast<int64_t>(args->b) * args->m * args->n * args->k;
    if (args->k <= 0 || !whole_elements(args->k) || !whole_elements(args->output_offset) ||
        !whole_elements(args->input_offset) || !elements_fit(args->output, args->output_offset, bytes / 4) ||
        !elements_fit(args->input, args->input_offset, bytes / 4) ||
        ranges_overlap(args->output, args->output_offset, args->input, args->input_offset, bytes)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const swap_axes_constants_t constants = {args->b, args->m, args->n, args->k / 4, args->output_offset / 4,
                                             args->input_offset / 4};
    return dispatch(backend, first_pipeline(state), {args->output, args->input}, &constants, clamped(args->b),
                    clamped(args->m), clamped(args->n));
}

struct topk_constants_t {
    int32_t n, k, num_experts;
};

// indices and weights hold n * k entries, and y holds n * num_experts. num_experts below 1 also
// declines, since k >= 1 would exceed it. One group per row.
kr_status_t topk_softmax_op(void *backend, void *state, const void *record) {
    const topk_args_t *args = static_cast<const topk_args_t *>(record);
    if (args->n <= 0) return KR_STATUS_SUCCESS;
    // The shader keeps one row's selection in registers of fixed size.
    if (args->num_experts > TOPK_MAX_EXPERTS || args->k < 1 || args->k > args->num_experts ||
        !elements_fit(args->indices, 0, static_cast<int64_t>(args->n) * args->k) ||
        !elements_fit(args->weights, 0, static_cast<int64_t>(args->n) * args->k) ||
        !elements_fit(args->y, 0, static_cast<int64_t>(args->n) * args->num_experts)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const topk_constants_t constants = {args->n, args->k, args->num_experts};
    return dispatch(backend, first_pipeline(state), {args->indices, args->weights, args->y}, &constants,
                    clamped(args->n), 1, 1);
}

struct kv_append_constants_t {
    int32_t n, num_kv_heads, window_length, head_dimension, position;
};

// Appends n new rows per KV head into a ring of window_length slots. xq holds heads * window *
// head_dimension codes, four to a word; slope and intercept hold one value per head and slot; xf
// holds n * heads * head_dimension floats. Example: 2 heads, window 16, head_dimension 64 need 512
// words of xq. The grid is heads by n.
kr_status_t kv_append_u8_op(void *backend, void *state, const void *record) {
    const kv_append_args_t *args = static_cast<const kv_append_args_t *>(record);
    if (args->n <= 0 || args->num_kv_heads <= 0) return KR_STATUS_SUCCESS;
    // One thread writes a whole row of codes, four to a word: rows must be
    // whole words, and two new rows must not share a ring slot.
    if (args->head_dimension <= 0 || args->head_dimension % 4 != 0 || args->window_length <= 0 ||
        args->n > args->window_length || args->position < 0 ||
        !elements_fit(args->xq, 0, static_cast<int64_t>(args->num_kv_heads) * args->window_length * args->head_dimension / 4) ||
        !elements_fit(args->slope, 0, static_cast<int64_t>(args->num_kv_heads) * args->window_length) ||
        !elements_fit(args->intercept, 0, static_cast<int64_t>(args->num_kv_heads) * args->window_length) ||
        !elements_fit(args->xf, 0, static_cast<int64_t>(args->n) * args->num_kv_heads * args->head_dimension)) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const kv_append_constants_t constants = {args->n, args->num_kv_heads, args->window_length, args->head_dimension,
                                             args->position};
    // The shader binds intercept before slope.
    return dispatch(backend, first_pipeline(state), {args->xq, args->intercept, args->slope, args->xf}, &constants,
                    clamped(args->num_kv_heads), clamped(args->n), 1);
}

// ---- Attention over the 8-bit cache ----

struct attention_constants_t {
    // b_tq receives the first query row of the current block.
    int32_t n, head_dimension, num_heads, num_kv_heads, window_length, position, b_tq;
};

struct attention_softmax_constants_t {
    int32_t num_heads;
    // 1 / sqrt(head_dimension): 0.125 for 64.
    float norm;
    int32_t window_length, position, b_tq;
};

// Runs scores, softmax and values for each block of query rows through the scores scratch. The UAV
// barrier that d3d12_dispatch ends each list with keeps the three passes in order.
kr_status_t attention_kv_u8_op(void *backend, void *handle, const void *record) {
    d3d12_device_t *device = static_cast<d3d12_device_t *>(backend);
    d3d12_attention_state_t *state = static_cast<d3d12_attention_state_t *>(handle);
    const kv_attention_args_t *args = static_cast<const kv_attention_args_t *>(record);
    // Records the host implementation refuses are left to it, for its
    // messages.
    int64_t bytes[8];
    // bytes[i] receives the byte count buffers[i] must hold, in the order kv_attention_buffers
    // fills them.
    if (kv_attention_check(args, 1, bytes, false) != KR_STATUS_SUCCESS) return KR_STATUS_INVALID_ARGUMENT;
    buffer_t *buffers[8];
    kv_attention_buffers(args, buffers);
    for (int i = 0; i < 8; i++) {
        // Shaders see whole 4-byte words only.
        if (bytes[i] < 0 || bytes[i] > as_d3d12(buffers[i])->size / 4 * 4) return KR_STATUS_INVALID_ARGUMENT;
    }
    if (args->n < 1) return KR_STATUS_SUCCESS;
    // The head count is a grid dimension passed unclamped, so past the limit the record declines.
    if (args->num_heads > static_cast<int32_t>(D3D12_GROUP_LIMIT)) return KR_STATUS_INVALID_ARGUMENT;
    const int64_t window = args->window_length;
    // 32 bytes per head and ring slot, room for eight float scores, one per row of a block: 8
    // heads and a window of 512 need 131072 bytes. Every block and call reuses the scratch.
    kr_status_t status = ensure_scratch(device, state->scores, static_cast<int64_t>(args->num_heads) * window * 32);
    if (status != KR_STATUS_SUCCESS) return status;
    buffer_t *scores = reinterpret_cast<buffer_t *>(state->scores);
    const float norm = 1.0f / sqrtf(static_cast<float>(args->head_dimension));
    // A single row runs alone; more rows run in blocks of 8, the last possibly partial, and n and
    // b tell the shaders where the rows end.
    const int32_t q = args->n == 1 ? 1 : 8;
    for (int32_t b = 0; b < args->n; b += q) {
        // visible = min(window, b + position + 1) slots for the block's first row; the last row
        // sees up to q - 1 more, capped at window. Example: window 512, position 100, b 0, q 8
        // give visible 101 and l 108, so 4 groups of 32 slots.
        const int64_t visible = window < b + static_cast<int64_t>(args->position) + 1 ? window : b + args->position + 1;
        const int64_t last = q - 1 + visible;
        const int64_t l = window < last ? window : last;
        const attention_constants_t constants = {args->n,          args->head_dimension, args->num_heads,
                                                 args->num_kv_heads, args->window_length, args->position, b};
        // The grid is q rows by heads by 32-slot chunks.
        status = dispatch(backend, state->scores_pipeline,
                          {scores, args->query, args->keys, args->key_intercepts, args->key_slopes}, &constants,
                          static_cast<uint32_t>(q), static_cast<uint32_t>(args->num_heads), clamped(ceil_div(l, 32)));
        if (status != KR_STATUS_SUCCESS) return status;
        // The grid is q rows by heads.
        const attention_softmax_constants_t softmax = {args->num_heads, norm, args->window_length, args->position, b};
        status = dispatch(backend, state->softmax_pipeline, {scores}, &softmax, static_cast<uint32_t>(q),
                          static_cast<uint32_t>(args->num_heads), 1);
        if (status != KR_STATUS_SUCCESS) return status;
        // The grid is head_dimension / 8 chunks by heads by rows: head_dimension 64 gives 8
        // chunks.
        status = dispatch(backend, state->values_pipeline,
                          {scores, args->output, args->values, args->value_intercepts, args->value_slopes}, &constants,
                          clamped(ceil_div(args->head_dimension, 8)), static_cast<uint32_t>(args->num_heads),
                          static_cast<uint32_t>(q));
        if (status != KR_STATUS_SUCCESS) return status;
    }
    return KR_STATUS_SUCCESS;
}

// ---- Quantised matrix product and repacking ----

struct gather_constants_t {
    int32_t n, m, y_offset, x_offset, indices_offset;
};

struct matvec_constants_t {
    // nbc holds the block columns of each width from 1 to 8; the offsets after it stay 0.
    int32_t n, nbr, nbc[8], y_offset, x_offset, metas_offset, blocks_offset;
};

struct dequantize_constants_t {
    int32_t m, k[8], weights_offset, metas_offset, blocks_offset, indices_offset;
};

struct dense_constants_t {
    int32_t n, m, k, y_offset, weights_offset, x_offset;
};

// n at or above this takes the dense path.
constexpr int32_t QMATMUL_DENSE_ROWS = 128;

// Whether the matrix has blocks of the widths the repack op rewrites (3, 5,
// 6 and 7 bits): once repacked, only this backend's shaders read them.
bool has_repacked_widths(const int32_t nbc[QMATMUL_MAX_BITS]) {
    // nbc[b - 1] counts blocks of width b, so indices 2, 4, 5 and 6 are widths 3, 5, 6 and 7.
    return nbc[2] > 0 || nbc[4] > 0 || nbc[5] > 0 || nbc[6] > 0;
}

// For small n, the input columns are gathered by indices into a scratch and the per-row product
// reads the quantised blocks. For large n, the weights are expanded once into a dense scratch and
// a tiled product runs. Each block row gives 16 outputs and each block column 8 inputs. Example:
// nbr 4, 10 block columns, n 200 give 64 outputs, 80 columns, a 20480-byte dense scratch and a
// product grid of 1 by 2.
kr_status_t qmatmul_dispatches(void *backend, d3d12_qmatmul_state_t *state, const qmatmul_args_t *args) {
    d3d12_device_t *device = static_cast<d3d12_device_t *>(backend);
    const int64_t columns = qmatmul_block_columns(args->nbc);
    const int64_t cols = 8 * columns;
    const int64_t outputs = 16 * static_cast<int64_t>(args->nbr);
    if (args->n < QMATMUL_DENSE_ROWS) {
        // n * cols floats, computed in 64 bits since cols is 64-bit.
        kr_status_t status = ensure_scratch(device, state->gathered_input, args->n * cols * 4);
        if (status != KR_STATUS_SUCCESS) return status;
        buffer_t *gathered = reinterpret_cast<buffer_t *>(state->gathered_input);
        // The gathered rows start at the scratch's start; indices are read from 0.
        const gather_constants_t gather = {args->n, static_cast<int32_t>(cols), 0, args->x_offset / 4, 0};
        status = dispatch(backend, state->gather_pipeline, {gathered, args->x, args->indices}, &gather,
                          clamped(ceil_div(cols, 256)), clamped(args->n), 1);
        if (status != KR_STATUS_SUCCESS) return status;
        // Zeroed, so the gathered input, metas and blocks are read from their starts.
        matvec_constants_t matvec = {};
        matvec.n = args->n;
        matvec.nbr = args->nbr;
        for (int b = 0; b < 8; b++) matvec.nbc[b] = args->nbc[b];
        matvec.y_offset = args->y_offset / 4;
        // The grid is 8 block rows per group by n.
        return dispatch(backend, state->matvec_pipeline, {args->y, gathered, args->metas, args->blocks}, &matvec,
                        clamped(ceil_div(args->nbr, 8)), clamped(args->n), 1);
    }
    // Large inputs: expand the weights to a dense matrix once per call and
    // run the tiled product. The size is computed in 64 bits; past what one
    // buffer holds the op fails as an allocation would.
    kr_status_t status = ensure_scratch(device, state->dense_weights, outputs * cols * 4);
    if (status != KR_STATUS_SUCCESS) return status;
    buffer_t *dense = reinterpret_cast<buffer_t *>(state->dense_weights);
    dequantize_constants_t dequantize = {};
    dequantize.m = args->nbr;
    for (int b = 0; b < 8; b++) dequantize.k[b] = args->nbc[b];
    // One group per 8 block rows; metas, blocks and indices are read from their starts.
    status = dispatch(backend, state->dequantize_pipeline, {dense, args->metas, args->blocks, args->indices}, &dequantize,
                      clamped(ceil_div(args->nbr, 8)), 1, 1);
    if (status != KR_STATUS_SUCCESS) return status;
    const dense_constants_t product = {args->n, static_cast<int32_t>(outputs), static_cast<int32_t>(cols),
                                       args->y_offset / 4, 0, args->x_offset / 4};
    // 128 by 128 tiles of outputs by input rows.
    return dispatch(backend, state->dense_pipeline, {args->y, dense, args->x}, &product,
                    clamped(ceil_div(outputs, 128)), clamped(ceil_div(args->n, 128)), 1);
}

// The order of the checks decides who reports a bad record: empty records succeed, ranges that
// leave the buffers decline, misaligned offsets decline or fail depending on the widths present,
// and the dispatches run last.
kr_status_t qmatmul_op(void *backend, void *handle, const void *record) {
    d3d12_qmatmul_state_t *state = static_cast<d3d12_qmatmul_state_t *>(handle);
    const qmatmul_args_t *args = static_cast<const qmatmul_args_t *>(record);
    if (args->n <= 0 || args->nbr <= 0) return KR_STATUS_SUCCESS;
    const int64_t columns = qmatmul_block_columns(args->nbc);
    // 64-bit copies, so the range products cannot wrap.
    const int64_t n = args->n, nbr = args->nbr;
    // A record whose ranges leave the buffers goes to the host
    // implementation, which refuses it with its message before reading any
    // block (the ranges are counted as it counts them).
    if (!bytes_fit(args->y, args->y_offset, op_range_bytes({n, 16, nbr, 4})) ||
        !bytes_fit(args->x, args->x_offset, op_range_bytes({n, 8, columns, 4})) ||
        !bytes_fit(args->indices, 0, op_range_bytes({8, columns, 4})) ||
        !bytes_fit(args->metas, 0, op_range_bytes({nbr, columns, 4})) ||
        !bytes_fit(args->blocks, 0, qmatmul_block_bytes(args->nbr, args->nbc))) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const bool repacked = has_repacked_widths(args->nbc);
    if (!whole_elements(args->y_offset) || !whole_elements(args->x_offset)) {
        // The shaders address whole floats. A matrix of stored-layout
        // widths goes to the host implementation, which refuses such
        // offsets with its message; one with repacked blocks fails here,
        // since the host reads the stored layout.
        if (!repacked) return KR_STATUS_INVALID_ARGUMENT;
        // Names x_offset when y_offset is whole and y_offset otherwise, also when both are
        // misaligned.
        error_stack_push(&ERROR_ARGUMENT_INVALID, whole_elements(args->y_offset) ? "x_offset" : "y_offset");
        return KR_STATUS_RUNTIME_ERROR;
    }
    const kr_status_t status = qmatmul_dispatches(backend, state, args);
    // A Direct3D 12 call refused with E_INVALIDARG gives status 3 (after
    // its 840): with repacked blocks that must not reach the host either.
    return status == KR_STATUS_INVALID_ARGUMENT && repacked ? KR_STATUS_RUNTIME_ERROR : status;
}

struct repack_constants_t {
    // blocks_offset is the element offset of one width's blocks.
    int32_t nbr, nbc, blocks_offset;
};

// A whole-matrix record (width 0) rewrites in place the blocks of widths 3, 5, 6 and 7, one
// dispatch per width; other widths are stepped over. Blocks are stored width by width from 1 to 8,
// each width taking nbr * columns * 16 * b bytes.
kr_status_t repack_weights_op(void *backend, void *handle, const void *record) {
    d3d12_repack_state_t *state = static_cast<d3d12_repack_state_t *>(handle);
    const repack_args_t *args = static_cast<const repack_args_t *>(record);
    // A piece of a matrix is a CPU loader's record; this backend repacks
    // whole matrices only. A piece inside the matrix fails: the host
    // implementation would accept it and leave blocks stored that the
    // product reads as repacked.
    if (args->width != 0) {
        // Pieces outside the matrix, or with no rows, go to the host, which refuses them.
        if (args->nbr <= 0 || repack_piece_outside(args) != nullptr) return KR_STATUS_INVALID_ARGUMENT;
        error_stack_push(&ERROR_ARGUMENT_INVALID, "width");
        return KR_STATUS_RUNTIME_ERROR;
    }
    // Blocks past the end of the buffer: the host implementation refuses them.
    if (args->nbr > 0 && !bytes_fit(args->blocks, 0, qmatmul_block_bytes(args->nbr, args->nbc))) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Byte offset of width b's blocks. Example: nbr 2 and counts 0, 3, 1 for widths 1 to 3: width
    // 2 adds 2 * 3 * 16 * 2 = 192, so width 3 starts at byte 192, element 48, then adds 96. The
    // offset is always a multiple of 16, so offset / 4 is exact.
    int64_t offset = 0;
    int pipeline = 0;
    for (int b = 1; b <= 8; b++) {
        // Negative counts count as zero.
        const int32_t columns = args->nbc[b - 1] > 0 ? args->nbc[b - 1] : 0;
        const bool repacked = b == 3 || b == 5 || b == 6 || b == 7;
        if (repacked) {
            // Advances for every repacked width, skipped or not, so pipelines[k] stays paired with
            // its width.
            d3d12_pipeline_t *shader = state->pipelines[pipeline++];
            // Skipped when the pipeline is missing or when there are no rows or no columns of this
            // width.
            if (shader != nullptr && args->nbr > 0 && columns > 0) {
                const repack_constants_t constants = {args->nbr, columns, static_cast<int32_t>(offset / 4)};
                // 16 by 16 tiles of block rows by block columns.
                kr_status_t status = dispatch(backend, shader, {args->blocks}, &constants, clamped(ceil_div(args->nbr, 16)),
                                              clamped(ceil_div(columns, 16)), 1);
                // A call refused with E_INVALIDARG (840 pushed) must not
                // decline: the host implementation would report success.
                if (status != KR_STATUS_SUCCESS) {
                    return status == KR_STATUS_INVALID_ARGUMENT ? KR_STATUS_RUNTIME_ERROR : status;
                }
            }
        }
        offset += static_cast<int64_t>(args->nbr > 0 ? args->nbr : 0) * columns * 16 * b;
    }
    return KR_STATUS_SUCCESS;
}

// ---- Registration ----

const d3d12_shader_id_t SHADERS_ADD[] = {SHADER_add_kernel};
// Each list follows the pipeline offsets of its op's state layout.
const d3d12_shader_id_t SHADERS_MUL[] = {SHADER_mul_kernel};
const d3d12_shader_id_t SHADERS_ADD_ROW[] = {SHADER_add_row_kernel};
const d3d12_shader_id_t SHADERS_ADD_ROW_SCALAR[] = {SHADER_add_row_scalar_kernel};
const d3d12_shader_id_t SHADERS_MUL_ADD_ROW[] = {SHADER_mul_add_row_kernel};
const d3d12_shader_id_t SHADERS_GELU_TANH[] = {SHADER_gelu_tanh_kernel};
const d3d12_shader_id_t SHADERS_GELU_ERF[] = {SHADER_gelu_erf_kernel};
const d3d12_shader_id_t SHADERS_SILU[] = {SHADER_silu_kernel};
const d3d12_shader_id_t SHADERS_COPY[] = {SHADER_copy_kernel};
const d3d12_shader_id_t SHADERS_ZERO[] = {SHADER_zero_kernel};
const d3d12_shader_id_t SHADERS_LAYER_NORM[] = {SHADER_layer_norm_kernel};
const d3d12_shader_id_t SHADERS_RMS_NORM[] = {SHADER_rms_norm_kernel};
const d3d12_shader_id_t SHADERS_ROPE_APPLY[] = {SHADER_rope_apply_halves_kernel, SHADER_rope_apply_interleaved_kernel};
const d3d12_shader_id_t SHADERS_ROPE_TABLE_SCALED[] = {SHADER_rope_table_scaled_kernel};
const d3d12_shader_id_t SHADERS_SWAP_AXES[] = {SHADER_swap_axes_kernel};
const d3d12_shader_id_t SHADERS_TOPK_SOFTMAX[] = {SHADER_topk_softmax_kernel};
const d3d12_shader_id_t SHADERS_KV_APPEND_U8[] = {SHADER_kv_append_u8_kernel};
const d3d12_shader_id_t SHADERS_ATTENTION_KV_U8[] = {SHADER_attention_kv_u8_scores_kernel,
                                                     SHADER_attention_kv_softmax_kernel,
                                                     SHADER_attention_kv_u8_values_kernel};
const d3d12_shader_id_t SHADERS_QMATMUL[] = {SHADER_qmatmul_dense_kernel, SHADER_qmatmul_dequantize_kernel,
                                             SHADER_qmatmul_matvec_kernel, SHADER_qmatmul_gather_input_columns_kernel};
const d3d12_shader_id_t SHADERS_REPACK_WEIGHTS[] = {SHADER_repack_weights_b3_kernel, SHADER_repack_weights_b5_kernel,
                                                    SHADER_repack_weights_b6_kernel, SHADER_repack_weights_b7_kernel};

}  // namespace

// The named entry points of each op: the implementation and its state hooks.
#define KR_D3D12_OP(stem, NAME, runner, LAYOUT)                                                   \
    kr_status_t d3d12_##stem(void *backend, void *state, const void *args) {                     \
        return runner(backend, state, args);                                                       \
    }                                                                                              \
    kr_status_t d3d12_##stem##_state_create(void *backend, void **state) {                       \
        return create_state(static_cast<d3d12_device_t *>(backend), LAYOUT, SHADERS_##NAME, state); \
    }                                                                                              \
    void d3d12_##stem##_state_destroy(void *backend, void *state) { destroy_state(backend, LAYOUT, state); }
// Each entry gives the function stem, the NAME that selects the SHADERS_ and OP_ identifiers, the
// runner and the state layout. The list expands once to define the entry points and once to
// install them.
#define KR_D3D12_OP_LIST(X)                                  \
    X(add, ADD, elementwise, ONE_PIPELINE_LAYOUT)                                 \
    X(mul, MUL, elementwise, ONE_PIPELINE_LAYOUT)                                 \
    X(add_row, ADD_ROW, row_broadcast, ONE_PIPELINE_LAYOUT)                       \
    X(add_row_scalar, ADD_ROW_SCALAR, row_scalar_broadcast, ONE_PIPELINE_LAYOUT)         \
    X(mul_add_row, MUL_ADD_ROW, row_broadcast, ONE_PIPELINE_LAYOUT)               \
    X(gelu_tanh, GELU_TANH, activation, ONE_PIPELINE_LAYOUT)                      \
    X(gelu_erf, GELU_ERF, activation, ONE_PIPELINE_LAYOUT)                        \
    X(silu, SILU, activation, ONE_PIPELINE_LAYOUT)                                \
    X(copy, COPY, copy_op, ONE_PIPELINE_LAYOUT)                                   \
    X(zero, ZERO, zero_op, ONE_PIPELINE_LAYOUT)                                   \
    X(layer_norm, LAYER_NORM, layer_norm_op, ONE_PIPELINE_LAYOUT)                 \
    X(rms_norm, RMS_NORM, rms_norm_op, ONE_PIPELINE_LAYOUT)                       \
    X(rope_apply, ROPE_APPLY, rope_apply_op, ROPE_LAYOUT)                 \
    X(rope_table_scaled, ROPE_TABLE_SCALED, rope_table_scaled_op, ONE_PIPELINE_LAYOUT) \
    X(swap_axes, SWAP_AXES, swap_axes_op, ONE_PIPELINE_LAYOUT)                    \
    X(topk_softmax, TOPK_SOFTMAX, topk_softmax_op, ONE_PIPELINE_LAYOUT)           \
    X(kv_append_u8, KV_APPEND_U8, kv_append_u8_op, ONE_PIPELINE_LAYOUT)           \
    X(attention_kv_u8, ATTENTION_KV_U8, attention_kv_u8_op, ATTENTION_LAYOUT)  \
    X(qmatmul, QMATMUL, qmatmul_op, QMATMUL_LAYOUT)                          \
    X(repack_weights, REPACK_WEIGHTS, repack_weights_op, REPACK_LAYOUT)
// Defines three functions per op: the op, its state create and its state destroy.
KR_D3D12_OP_LIST(KR_D3D12_OP)
#undef KR_D3D12_OP

namespace {

// An op installs only when every one of its shaders has bytecode; attention needs all three.
bool has_bytecode(const d3d12_shader_id_t *shaders, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (d3d12_shader_codes[shaders[i]].bytecode == nullptr) return false;
    }
    return true;
}

}  // namespace

// Fills the memory function table and the op slots for BACKEND_D3D12.
void d3d12_register_backend(void) {
    memory_ops.free_device_list[BACKEND_D3D12] = d3d12_free_device_list;
    memory_ops.list_devices[BACKEND_D3D12] = d3d12_list_devices;
    memory_ops.buffer_alloc[BACKEND_D3D12] = d3d12_buffer_alloc;
    memory_ops.buffer_write[BACKEND_D3D12] = d3d12_buffer_write;
    memory_ops.buffer_map[BACKEND_D3D12] = d3d12_buffer_map;
    memory_ops.buffer_unmap[BACKEND_D3D12] = d3d12_buffer_unmap;
    memory_ops.buffer_read[BACKEND_D3D12] = d3d12_buffer_read;
    memory_ops.buffer_free[BACKEND_D3D12] = d3d12_buffer_free;
    memory_ops.host_alloc[BACKEND_D3D12] = d3d12_host_alloc;
    memory_ops.host_free[BACKEND_D3D12] = d3d12_host_free;
    memory_ops.backend_destroy[BACKEND_D3D12] = d3d12_device_destroy;
    memory_ops.buffer_size[BACKEND_D3D12] = d3d12_buffer_size;

    // Zeroed, so ops left out keep null entries.
    backend_op_fn ops[OP_COUNT] = {};
    op_state_create_fn state_creates[OP_COUNT] = {};
    op_state_destroy_fn state_destroys[OP_COUNT] = {};
    // An op whose shaders this build does not carry keeps its host
    // implementation.
#define KR_D3D12_INSTALL(stem, NAME, runner, LAYOUT)                                               \
    if (has_bytecode(SHADERS_##NAME, sizeof(SHADERS_##NAME) / sizeof(SHADERS_##NAME[0]))) { \
        ops[OP_##NAME] = d3d12_##stem;                                                       \
        state_creates[OP_##NAME] = d3d12_##stem##_state_create;                              \
        state_destroys[OP_##NAME] = d3d12_##stem##_state_destroy;                            \
    }
    // Installs each op of the list whose shaders are all present.
    KR_D3D12_OP_LIST(KR_D3D12_INSTALL)
#undef KR_D3D12_INSTALL
    backend_install_op_slots(BACKEND_D3D12, ops, state_creates, state_destroys);
}
