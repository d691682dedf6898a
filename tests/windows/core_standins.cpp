// Stand-ins for the compute-core pieces the Windows test program cannot
// link (the CPU backend needs a thread-pool library that has no Windows
// build on this machine): a context records its kind and handle, a CPU
// device records its thread count.
#include <stdlib.h>

#include "core/device_context.h"

struct cpu_device_t {
    int32_t thread_count;
};

int32_t standin_last_cpu_threads = 0;

kr_status_t cpu_device_create(int32_t n, cpu_device_t **out) {
    *out = static_cast<cpu_device_t *>(calloc(1, sizeof(cpu_device_t)));
    if (*out == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    (*out)->thread_count = n;
    standin_last_cpu_threads = n;
    return KR_STATUS_SUCCESS;
}

void cpu_device_destroy(void *device) { free(device); }

kr_status_t device_context_create(backend_kind_t kind, void *backend, device_context_t **out) {
    *out = static_cast<device_context_t *>(calloc(1, sizeof(device_context_t)));
    if (*out == nullptr) return KR_STATUS_OUT_OF_MEMORY;
    (*out)->backend_kind = kind;
    (*out)->backend = backend;
    (*out)->reference_count = 1;
    return KR_STATUS_SUCCESS;
}

void d3d12_device_destroy(void *device);

void device_context_destroy(device_context_t *context) {
    if (context == nullptr) return;
    if (context->backend_kind == BACKEND_CPU) cpu_device_destroy(context->backend);
    if (context->backend_kind == BACKEND_D3D12) d3d12_device_destroy(context->backend);
    free(context);
}
