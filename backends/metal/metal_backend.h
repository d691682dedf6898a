// The Metal backend (backend kind 4): the device, its shader library, shared
// buffers, command encoding, and the op implementations with their pipeline
// states.
//
// The device handle owns one command queue, one command buffer being encoded
// and the last committed, unwaited one. Every kernel launch or blit is one
// encoder; every fourth ended encoder commits the command buffer, and
// metal_finish (run before every host access to a buffer) commits what is
// left and waits.
#pragma once

#include <stdint.h>

#include "backends/metal/objc_calls.h"
#include "core/device_context.h"

enum : int64_t {
    ERROR_CODE_METAL_DEVICE = 830,
    ERROR_CODE_METAL_QUEUE = 831,
    ERROR_CODE_METAL_LIBRARY = 832,
    ERROR_CODE_METAL_PIPELINE = 833,
    ERROR_CODE_METAL_EXECUTION = 834,
    ERROR_CODE_METAL_ENCODER = 835,
    ERROR_CODE_METAL_THREADGROUP = 836,
};

#define METAL_ENCODERS_PER_COMMIT 4

struct metal_device_t {
    id device;
    id queue;
    id library;
    id in_flight;        // last committed command buffer not yet waited for (retained)
    id command_buffer;   // being encoded (retained)
    id compute_encoder;  // open compute encoder (retained)
    id blit_encoder;     // open blit encoder (retained)
    int32_t encoder_count;  // encoders ended since the last automatic commit
    NSUInteger threadgroup_memory_limit;  // the device's maxThreadgroupMemoryLength
    // Command buffers committed before `in_flight` and not yet waited for
    // (retained): metal_finish checks the status of each, so an execution
    // error in any of them is reported.
    id *earlier;
    int32_t earlier_count;
    int32_t earlier_capacity;
};

struct metal_buffer_t {
    id buffer;      // MTLBuffer, shared storage
    int32_t size;   // bytes as asked (the MTLBuffer holds at least 4)
    int32_t flags;  // as given at allocation; never acted on
};

struct metal_pipeline_t {
    char *kernel_name;
    id function;
    id pipeline_state;
};

// The embedded library image (built by Apple's compiler in the macOS build;
// the test build links a stand-in image).
extern const unsigned char metal_library_image[];
extern const size_t metal_library_image_size;

// The allocator of the backend's host records (device, pipelines, op
// states, device list). Tests replace it to inject allocation failures; it is
// calloc otherwise.
extern void *(*metal_record_alloc)(size_t count, size_t size);

// ---- Device and memory ----
kr_status_t metal_device_create(int32_t index, metal_device_t **out);
void metal_device_destroy(void *device);
kr_status_t metal_list_devices(char ***names, int32_t *count);
void metal_free_device_list(char **names, int32_t count);
void *metal_host_alloc(void *backend, int32_t size);
void metal_host_free(void *backend, void *pointer);
buffer_t *metal_buffer_alloc(void *backend, int32_t size, int32_t flags);
void metal_buffer_free(void *backend, buffer_t *buffer);
kr_status_t metal_buffer_write(void *backend, buffer_t *buffer, const void *source, int32_t offset, int32_t size);
kr_status_t metal_buffer_read(void *backend, buffer_t *buffer, void *destination, int32_t offset, int32_t size);
void *metal_buffer_map(void *backend, buffer_t *buffer, bool read);
void metal_buffer_unmap(void *backend, buffer_t *buffer, bool dirty);
int32_t metal_buffer_size(void *backend, buffer_t *buffer);

// ---- Encoding ----
kr_status_t metal_pipeline_create(metal_device_t *device, const char *kernel_name, metal_pipeline_t **out);
void metal_pipeline_destroy(metal_device_t *device, metal_pipeline_t *pipeline);
void metal_compute_begin(metal_device_t *device, metal_pipeline_t *pipeline);
void metal_set_buffer(metal_device_t *device, buffer_t *buffer, int32_t offset, int32_t index);
void metal_set_bytes(metal_device_t *device, const void *bytes, int32_t length, int32_t index);
void metal_set_threadgroup_memory(metal_device_t *device, int32_t length, int32_t index);
int32_t metal_thread_execution_width(metal_device_t *device, metal_pipeline_t *pipeline);
int32_t metal_max_threads_per_threadgroup(metal_device_t *device, metal_pipeline_t *pipeline);
kr_status_t metal_dispatch_threads(metal_device_t *device, metal_pipeline_t *pipeline, int32_t x, int32_t y, int32_t z);
kr_status_t metal_dispatch_threadgroups(metal_device_t *device, metal_pipeline_t *pipeline, int32_t tx, int32_t ty,
                                        int32_t tz, int32_t gx, int32_t gy, int32_t gz);
void metal_blit_begin(metal_device_t *device);
id metal_blit_encoder(metal_device_t *device);
id metal_buffer_handle(buffer_t *buffer);
kr_status_t metal_blit_end(metal_device_t *device);
// Commits the command buffer being encoded, waits for the GPU and checks the
// status of what it waited for: 7 after pushing 834 when the GPU reported an
// execution error.
kr_status_t metal_finish(metal_device_t *device);

// ---- Ops ----
// The ops that run kernels: X(OP name, stem) gives metal_<stem> and its
// state hooks metal_<stem>_state_create / metal_<stem>_state_destroy, which
// make and free the op's pipelines.
#define METAL_PIPELINE_OPS(X) \
    X(ADD, add) \
    X(MUL, mul) \
    X(ADD_ROW, add_row) \
    X(ADD_ROW_SCALAR, add_row_scalar) \
    X(MUL_ADD_ROW, mul_add_row) \
    X(ADD_SCALAR, add_scalar) \
    X(MEAN_ROWS, mean_rows) \
    X(SWAP_AXES, swap_axes) \
    X(GELU_TANH, gelu_tanh) \
    X(GELU_ERF, gelu_erf) \
    X(SILU, silu) \
    X(MATMUL, matmul) \
    X(SOFTMAX, softmax) \
    X(RMS_NORM, rms_norm) \
    X(LAYER_NORM, layer_norm) \
    X(KV_APPEND_U8, kv_append_u8) \
    X(KV_APPEND_U16, kv_append_u16) \
    X(ATTENTION_KV_U8, attention_kv_u8) \
    X(ATTENTION_KV_U16, attention_kv_u16) \
    X(ROPE_APPLY, rope_apply) \
    X(LAYER_NORM_STRIDED, layer_norm_strided) \
    X(RESIZE_BICUBIC, resize_bicubic) \
    X(RESIZE_BILINEAR, resize_bilinear) \
    X(RESIZE_LINEAR, resize_linear) \
    X(CONV2D, conv2d) \
    X(TOPK_SOFTMAX, topk_softmax) \
    X(TOPK, topk) \
    X(QMATMUL, qmatmul) \
    X(QUANTIZE_ROWS_U8, quantize_rows_u8) \
    X(ROPE_TABLE_SECTIONS, rope_table_sections) \
    X(ROPE_TABLE_SCALED, rope_table_scaled) \
    X(BATCH_MATMUL, batch_matmul) \
    X(ATTENTION_SCORES, attention_scores) \
    X(ATTENTION_SCORES_U8, attention_scores_u8) \
    X(ATTENTION_VALUES, attention_values) \
    X(ATTENTION_VALUES_U8, attention_values_u8) \
    X(ATTENTION_MASK, attention_mask) \
    X(ATTENTION_FUSED, attention_fused) \
    X(ROPE_2D, rope_2d) \
    X(REL_POS_GATHER, rel_pos_gather) \
    X(ADD_REL_POS_BIAS, add_rel_pos_bias)

#define METAL_DECLARE_OP(NAME, stem)                                            \
    kr_status_t metal_##stem(void *backend, void *state, const void *args);     \
    kr_status_t metal_##stem##_state_create(void *backend, void **state);       \
    void metal_##stem##_state_destroy(void *backend, void *state);
METAL_PIPELINE_OPS(METAL_DECLARE_OP)
#undef METAL_DECLARE_OP

// The ops made of blit commands (no state), and the repack, which keeps the
// stored block layout.
kr_status_t metal_copy(void *backend, void *state, const void *args);
kr_status_t metal_zero(void *backend, void *state, const void *args);
kr_status_t metal_pad_copy(void *backend, void *state, const void *args);
kr_status_t metal_strided_copy(void *backend, void *state, const void *args);
kr_status_t metal_repack_weights(void *backend, void *state, const void *args);

// Fills kind 4 of the memory-op rows and the op tables, and points the "gpu"
// device string at this backend.
void metal_backend_install(void);
