// What the compute core calls of the CUDA backend (backend kind 1).
#pragma once

#include <stdint.h>

#include "core/backend.h"

struct cuda_device_t;

enum : int64_t {
    ERROR_CODE_CUDA_COMMUNICATION = 820,
    ERROR_CODE_CUDA_INDEX = 821,
    ERROR_CODE_CUDA_DRIVER = 822,
    ERROR_CODE_CUDA_INCOMPATIBLE = 823,
    ERROR_CODE_CUDA_ALLOC = 825,
    ERROR_CODE_CUDA_COPY_TO_DEVICE = 826,
    ERROR_CODE_CUDA_COPY_FROM_DEVICE = 827,
    ERROR_CODE_CUDA_KERNEL = 828,
    ERROR_CODE_CUDA_STREAM = 829,
};

// The backend's entry points have C linkage: on Windows they are the exports
// of the separate module kr_qdev_impl_cuda_orrin, whose definition file and
// import library name them plainly.
extern "C" {

// Creates the device for GPU `index`. Returns 0 exactly when a handle was
// stored; on failure nothing is left allocated and the backend has pushed its
// messages (820 when the runtime cannot report or select the device).
kr_status_t cuda_device_create(int32_t index, cuda_device_t **out);
// Releases the handle and all it owns; null is ignored.
void cuda_device_destroy(void *device);
// One "gpu:%d - %s" string per device. A machine without a driver lists
// nothing and succeeds, after pushing 820.
kr_status_t cuda_list_devices(char ***names, int32_t *count);
void cuda_free_device_list(char **names, int32_t count);

// KR_CUDA_MODULE: compiled into the Windows module, which exports every
// function below through its definition file.
#if defined(KR_HAVE_CUDA) || defined(KR_CUDA_MODULE)
// The memory operations of slot BACKEND_CUDA (backends/cuda/cuda_device.cpp).
buffer_t *cuda_buffer_alloc(void *device, int32_t size, int32_t flags);
kr_status_t cuda_buffer_write(void *device, buffer_t *buffer, const void *source, int32_t offset, int32_t size);
void *cuda_buffer_map(void *device, buffer_t *buffer, bool read);
void cuda_buffer_unmap(void *device, buffer_t *buffer, bool dirty);
kr_status_t cuda_buffer_read(void *device, buffer_t *buffer, void *destination, int32_t offset, int32_t size);
void cuda_buffer_free(void *device, buffer_t *buffer);
void *cuda_host_alloc(void *device, int32_t size);
void cuda_host_free(void *device, void *memory);
int32_t cuda_buffer_size(void *device, buffer_t *buffer);

// The op implementations of slot BACKEND_CUDA: cuda_<stem> for the ops of
// core/op_list.inc. In the library they are weak references:
// core/op_tables.cpp fills slot 1 with those the build defines
// (backends/cuda/ops/), and an op without a launcher keeps a null slot, so
// run_op runs its host implementation. The Windows module defines and exports
// its 46 plainly (a weak definition is no export of a Windows DLL).
#ifdef KR_CUDA_MODULE
#define KR_CUDA_OP_LINKAGE
#else
#define KR_CUDA_OP_LINKAGE __attribute__((weak))
#endif
#define KR_OP(id, NAME, stem, host, cpu) \
    kr_status_t cuda_##stem(void *device, void *op_state, const void *args) KR_CUDA_OP_LINKAGE;
#include "core/op_list.inc"
#undef KR_OP
#undef KR_CUDA_OP_LINKAGE
#endif

}  // extern "C"
