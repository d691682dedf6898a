// The exports of kr_qdev_impl_cuda_orrin, the module that carries the CUDA
// backend on Windows (linked at load time through its import library, made
// from kr_qdev_impl_cuda_orrin.def).
#pragma once

#include <stdint.h>

#include "core/backend.h"

// Callers only hold this type by pointer: cuda_device_create makes one, and the memory functions
// and the ops get it back as an untyped void pointer.
struct cuda_device_t;

extern "C" {
// If this returns anything other than success, device selection falls back from "gpu:N" to a
// Direct3D 12 adapter. If the device is made but cannot be wrapped in a device context, the
// selector destroys it with cuda_device_destroy.
kr_status_t cuda_device_create(int32_t index, cuda_device_t **out);
// It takes void* so it can fill the CUDA backend_destroy slot of memory_ops directly.
void cuda_device_destroy(void *device);
// windows_cuda_device_count calls this even when listing failed, with a count of zero and whatever
// names pointer the list left.
void cuda_free_device_list(char **names, int32_t count);
// The count reported here is c, the size of the CUDA index space. The Direct3D 12 adapters are
// listed after it as "gpu:c" and up.
kr_status_t cuda_list_devices(char ***names, int32_t *count);
// These functions fill the BACKEND_CUDA rows of memory_ops, one row each, when the library loads.
buffer_t *cuda_buffer_alloc(void *backend, int32_t size, int32_t flags);
kr_status_t cuda_buffer_write(void *backend, buffer_t *buffer, const void *source, int32_t offset, int32_t size);
void *cuda_buffer_map(void *backend, buffer_t *buffer, bool read);
void cuda_buffer_unmap(void *backend, buffer_t *buffer, bool dirty);
kr_status_t cuda_buffer_read(void *backend, buffer_t *buffer, void *destination, int32_t offset, int32_t size);
void cuda_buffer_free(void *backend, buffer_t *buffer);
void *cuda_host_alloc(void *backend, int32_t size);
void cuda_host_free(void *backend, void *pointer);
int32_t cuda_buffer_size(void *backend, buffer_t *buffer);
}

// The module's 46 op implementations, one per op-table row it fills (stem,
// op name); every row but op 33's.
#define KR_CUDA_MODULE_OPS(X) \
    X(add, ADD) \
    X(add_rel_pos_bias, ADD_REL_POS_BIAS) \
    X(add_row, ADD_ROW) \
    X(add_row_scalar, ADD_ROW_SCALAR) \
    X(add_scalar, ADD_SCALAR) \
    X(attention_fused, ATTENTION_FUSED) \
    X(attention_kv_u16, ATTENTION_KV_U16) \
    X(attention_kv_u8, ATTENTION_KV_U8) \
    X(attention_mask, ATTENTION_MASK) \
    X(attention_scores, ATTENTION_SCORES) \
    X(attention_scores_u8, ATTENTION_SCORES_U8) \
    X(attention_values, ATTENTION_VALUES) \
    X(attention_values_u8, ATTENTION_VALUES_U8) \
    X(batch_matmul, BATCH_MATMUL) \
    X(conv2d, CONV2D) \
    X(copy, COPY) \
    X(gelu_erf, GELU_ERF) \
    X(gelu_tanh, GELU_TANH) \
    X(kv_append_u16, KV_APPEND_U16) \
    X(kv_append_u8, KV_APPEND_U8) \
    X(layer_norm, LAYER_NORM) \
    X(layer_norm_strided, LAYER_NORM_STRIDED) \
    X(matmul, MATMUL) \
    X(mean_rows, MEAN_ROWS) \
    X(mul, MUL) \
    X(mul_add_row, MUL_ADD_ROW) \
    X(pad_copy, PAD_COPY) \
    X(qmatmul, QMATMUL) \
    X(quantize_rows_u8, QUANTIZE_ROWS_U8) \
    X(rel_pos_gather, REL_POS_GATHER) \
    X(repack_weights, REPACK_WEIGHTS) \
    X(resize_bicubic, RESIZE_BICUBIC) \
    X(resize_bilinear, RESIZE_BILINEAR) \
    X(resize_linear, RESIZE_LINEAR) \
    X(rms_norm, RMS_NORM) \
    X(rope_2d, ROPE_2D) \
    X(rope_apply, ROPE_APPLY) \
    X(rope_table_scaled, ROPE_TABLE_SCALED) \
    X(rope_table_sections, ROPE_TABLE_SECTIONS) \
    X(silu, SILU) \
    X(softmax, SOFTMAX) \
    X(strided_copy, STRIDED_COPY) \
    X(swap_axes, SWAP_AXES) \
    X(topk, TOPK) \
    X(topk_softmax, TOPK_SOFTMAX) \
    X(zero, ZERO)

// X(silu, SILU), for example, declares cuda_silu with C linkage. KR_CUDA_MODULE_SLOT then stores
// that same name in cuda_ops[OP_SILU].
#define KR_CUDA_MODULE_OP_DECLARATION(stem, NAME) \
    extern "C" kr_status_t cuda_##stem(void *device, void *op_state, const void *args);
// A row added to KR_CUDA_MODULE_OPS gets both its declaration here and its slot in the op table.
KR_CUDA_MODULE_OPS(KR_CUDA_MODULE_OP_DECLARATION)
#undef KR_CUDA_MODULE_OP_DECLARATION
