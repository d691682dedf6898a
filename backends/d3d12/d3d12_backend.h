// The Direct3D 12 backend (backend kind 2): a device on an integrated Intel
// or AMD adapter with memory unified with the host, buffers the CPU maps
// directly, compute pipelines, the batched dispatch core and the ops.
#pragma once

#include <stdint.h>

#include "backends/d3d12/d3d12_api.h"
#include "core/device_context.h"
#include "core/status.h"

#define PENDING_LIST_LIMIT 32
#define DISPATCH_SLOT_COUNT 1024
#define SLOT_DESCRIPTOR_COUNT 6
#define D3D12_CONSTANTS_SIZE 256

enum : int64_t {
    ERROR_CODE_D3D12_COMMUNICATION = 840,
    ERROR_CODE_D3D12_ALLOC = 841,
};
inline constexpr error_descriptor_t ERROR_D3D12_COMMUNICATION = {ERROR_CODE_D3D12_COMMUNICATION,
                                                                 "Failed to communicate with device."};
inline constexpr error_descriptor_t ERROR_D3D12_ALLOC = {ERROR_CODE_D3D12_ALLOC, "Failed to alloc memory."};

struct d3d12_dispatch_slot_t {
    ID3D12DescriptorHeap *descriptor_heap;  // SLOT_DESCRIPTOR_COUNT shader-visible descriptors
    ID3D12Resource *constants;              // 256-byte constant block of the slot's dispatch
    ID3D12GraphicsCommandList *command_list;
};

struct d3d12_device_t {
    int32_t adapter_index;  // index among the kept adapters
    IDXGIFactory4 *factory;
    IDXGIAdapter1 *adapter;
    ID3D12Device *device;
    ID3D12CommandQueue *queue;
    ID3D12CommandAllocator *allocator;  // shared by every dispatch slot
    ID3D12GraphicsCommandList *pending_lists[PENDING_LIST_LIMIT];  // closed, not yet submitted
    int32_t pending_count;
    d3d12_dispatch_slot_t slots[DISPATCH_SLOT_COUNT];
    int32_t slots_used;  // slots recorded since the last allocator reset
    ID3D12Fence *fence;
    HANDLE fence_event;
    uint64_t fence_value;  // value of the next signal
    uint8_t ready;         // creation completed
};

struct d3d12_buffer_t {
    ID3D12Resource *resource;
    int32_t size;
    int32_t flags;
    uint8_t gpu_bound;  // a dispatch has bound it; host writes must flush first
};

struct d3d12_adapter_entry_t {
    IDXGIAdapter1 *adapter;
    ID3D12Device *device;
    DXGI_ADAPTER_DESC1 desc;
    D3D12_FEATURE_DATA_ARCHITECTURE1 architecture;
};

kr_status_t hresult_to_status(HRESULT result);

// Walks adapters 0 .. adapter_count - 1 and keeps the Intel or AMD ones with
// unified memory, in DXGI order. An adapter that fails (enumeration, device
// creation, description, feature query) is released and skipped.
kr_status_t d3d12_enumerate_adapters(IDXGIFactory4 *factory, int32_t adapter_count, int32_t *kept_count,
                                     d3d12_adapter_entry_t ***kept);
void d3d12_release_adapter_entry(d3d12_adapter_entry_t *entry);
// Which adapters are kept: Intel or AMD descriptions (case-sensitive
// prefixes) with unified memory. Test programs replace it to run on the
// software adapters of Wine.
extern bool (*d3d12_adapter_filter)(const d3d12_adapter_entry_t *entry);
// The feature level devices are created at (12_0). Wine's Direct3D 12 on a
// CPU Vulkan driver offers 11_0 only; its test program lowers it.
extern D3D_FEATURE_LEVEL d3d12_feature_level;
// Number of adapters the factory reports.
int32_t d3d12_count_adapters(IDXGIFactory4 *factory);

// Creates the device on kept adapter `index`: 101 "device_index" and status 3
// when there is no such adapter.
kr_status_t d3d12_device_create(int32_t index, d3d12_device_t **out);
void d3d12_device_destroy(void *device);
kr_status_t d3d12_fence_wait(d3d12_device_t *device);
kr_status_t d3d12_flush(d3d12_device_t *device);

// The twelve memory operations (slot BACKEND_D3D12 of memory_ops).
void d3d12_free_device_list(char **names, int32_t count);
kr_status_t d3d12_list_devices(char ***names, int32_t *count);
// The listing numbered from `first_index` (the Windows build lists the CUDA
// module's devices first).
kr_status_t d3d12_list_devices_from(int32_t first_index, char ***names, int32_t *count);
buffer_t *d3d12_buffer_alloc(void *backend, int32_t size, int32_t flags);
kr_status_t d3d12_buffer_write(void *backend, buffer_t *buffer, const void *source, int32_t offset, int32_t size);
void *d3d12_buffer_map(void *backend, buffer_t *buffer, bool read);
void d3d12_buffer_unmap(void *backend, buffer_t *buffer, bool dirty);
kr_status_t d3d12_buffer_read(void *backend, buffer_t *buffer, void *destination, int32_t offset, int32_t size);
void d3d12_buffer_free(void *backend, buffer_t *buffer);
void *d3d12_host_alloc(void *backend, int32_t size);
void d3d12_host_free(void *backend, void *pointer);
int32_t d3d12_buffer_size(void *backend, buffer_t *buffer);

// ---- Pipelines and dispatch ----

struct d3d12_pipeline_desc_t {
    int32_t cbv_count;
    int32_t uav_count;
    int32_t srv_count;
    int32_t constants_size;  // bytes of the "args" block, at most 56
    const void *bytecode;
    int32_t bytecode_size;
};

struct d3d12_pipeline_t {
    d3d12_pipeline_desc_t desc;
    ID3D12RootSignature *root_signature;
    ID3D12PipelineState *pipeline_state;
};

kr_status_t d3d12_pipeline_create(d3d12_device_t *device, const d3d12_pipeline_desc_t *desc,
                                  d3d12_pipeline_t **out);
void d3d12_pipeline_destroy(d3d12_device_t *device, d3d12_pipeline_t *pipeline);
// Records one dispatch; `buffers` holds the UAV buffers, then the SRV buffers.
kr_status_t d3d12_dispatch(d3d12_device_t *device, d3d12_pipeline_t *pipeline, d3d12_buffer_t **buffers,
                           const void *constants, uint32_t groups_x, uint32_t groups_y, uint32_t groups_z);

// ---- Shaders and ops ----

// The compiled shaders, in this order; the build embeds one bytecode per
// entry (shader-model 5.0 containers on Windows, SPIR-V in the Linux tests).
#define KR_D3D12_SHADERS(X)                 \
    X(add_kernel)                            \
    X(mul_kernel)                            \
    X(add_row_kernel)                        \
    X(add_row_scalar_kernel)                 \
    X(mul_add_row_kernel)                    \
    X(gelu_tanh_kernel)                      \
    X(gelu_erf_kernel)                       \
    X(silu_kernel)                           \
    X(copy_kernel)                           \
    X(zero_kernel)                           \
    X(layer_norm_kernel)                     \
    X(rms_norm_kernel)                       \
    X(rope_apply_halves_kernel)              \
    X(rope_apply_interleaved_kernel)         \
    X(rope_table_scaled_kernel)              \
    X(swap_axes_kernel)                      \
    X(topk_softmax_kernel)                   \
    X(kv_append_u8_kernel)                   \
    X(attention_kv_u8_scores_kernel)         \
    X(attention_kv_softmax_kernel)           \
    X(attention_kv_u8_values_kernel)         \
    X(qmatmul_gather_input_columns_kernel)   \
    X(qmatmul_matvec_kernel)                 \
    X(qmatmul_dequantize_kernel)             \
    X(qmatmul_dense_kernel)                  \
    X(repack_weights_b3_kernel)              \
    X(repack_weights_b5_kernel)              \
    X(repack_weights_b6_kernel)              \
    X(repack_weights_b7_kernel)

enum d3d12_shader_id_t : int32_t {
#define KR_D3D12_SHADER_ID(name) SHADER_##name,
    KR_D3D12_SHADERS(KR_D3D12_SHADER_ID)
#undef KR_D3D12_SHADER_ID
        D3D12_SHADER_COUNT
};

struct d3d12_shader_code_t {
    const void *bytecode;  // null when the build carries no bytecode for it
    int32_t size;
};
// Defined by the build's shader embedding (generated).
extern const d3d12_shader_code_t d3d12_shader_codes[D3D12_SHADER_COUNT];

// Largest thread-group count per dimension. Shaders of clamped dispatches
// step their index by this many groups.
#define D3D12_GROUP_LIMIT 65535u
// The group count the ops clamp a stepped dispatch axis to:
// D3D12_GROUP_LIMIT. The tests lower it together with the steps of the
// shaders (the test device rewrites them), so the grid-stride loops run
// several rounds on small shapes; axes the shaders do not step along (the
// attention's queries and heads) are never clamped.
extern uint32_t d3d12_group_clamp;

// ---- Op states (made by the state-create hooks, one per op) ----

// One-pipeline ops.
struct d3d12_one_pipeline_state_t {
    d3d12_pipeline_t *pipeline;
};

// OP_ATTENTION_KV_U8; `scores` is scratch, null until first use.
struct d3d12_attention_state_t {
    d3d12_pipeline_t *scores_pipeline;
    d3d12_pipeline_t *softmax_pipeline;
    d3d12_pipeline_t *values_pipeline;
    d3d12_buffer_t *scores;
};

// OP_ROPE_APPLY.
struct d3d12_rope_state_t {
    d3d12_pipeline_t *halves_pipeline;
    d3d12_pipeline_t *interleaved_pipeline;
};

// OP_QMATMUL; the two buffers are scratch shared by every matrix.
struct d3d12_qmatmul_state_t {
    d3d12_pipeline_t *dense_pipeline;
    d3d12_pipeline_t *dequantize_pipeline;
    d3d12_pipeline_t *matvec_pipeline;
    d3d12_pipeline_t *gather_pipeline;
    d3d12_buffer_t *dense_weights;
    d3d12_buffer_t *gathered_input;
};

// OP_REPACK_WEIGHTS: the pipelines of 3, 5, 6 and 7 bits, in that order.
struct d3d12_repack_state_t {
    d3d12_pipeline_t *pipelines[4];
};

// Fills slot BACKEND_D3D12 of the memory-op rows and of the op tables.
void d3d12_register_backend(void);
