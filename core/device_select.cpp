/*
 * Turns a device string into a device context. The string is parsed into a choice and a number,
 * and CPU requests go to select_cpu_device. GPU requests create a device through the global
 * gpu_backend_hooks table and wrap it in a context. The best choice tries the GPU before the CPU.
 */
#include "core/device_select.h"

#include <string.h>

#include "backends/cuda/cuda_backend.h"
#include "core/device_string.h"
#include "core/error_stack.h"

namespace {

// Adapts cuda_device_create to the hook's void-pointer signature; *out is written only on success.
kr_status_t cuda_create_hook(int32_t index, void **out) {
    cuda_device_t *device = nullptr;
    kr_status_t status = cuda_device_create(index, &device);
    if (status == KR_STATUS_SUCCESS) *out = device;
    return status;
}

kr_status_t select_gpu(int32_t index, device_context_t **out) {
    void *device = nullptr;
    kr_status_t status = gpu_backend_hooks.create(index, &device);
    if (status != KR_STATUS_SUCCESS) {
        error_stack_push(&ERROR_DEVICE_SELECTION);
        error_stack_push(&ERROR_DEVICE_SELECTION);
        return status;
    }
    status = device_context_create(gpu_backend_hooks.kind, device, out);
    if (status != KR_STATUS_SUCCESS) {
        // device_context_create takes ownership of the device only on success, so after a failed
        // context the device is destroyed here.
        gpu_backend_hooks.destroy(device);
        error_stack_push(&ERROR_DEVICE_SELECTION);
        return status;
    }
    return KR_STATUS_SUCCESS;
}

}  // namespace

gpu_backend_hooks_t gpu_backend_hooks = {BACKEND_CUDA, cuda_create_hook, cuda_device_destroy};

kr_status_t select_device(const char *device_string, device_context_t **out) {
    device_choice_t choice = DEVICE_CHOICE_INVALID;
    int32_t number = 0;
    if (!parse_device_string(device_string, &choice, &number)) return KR_STATUS_INVALID_ARGUMENT;

    if (choice == DEVICE_CHOICE_BEST) {
        // The GPU attempt's status is discarded; when both attempts fail, the CPU attempt's status
        // is returned.
        if (select_device("gpu", out) == KR_STATUS_SUCCESS) return KR_STATUS_SUCCESS;
        kr_status_t status = select_device("cpu", out);
        if (status == KR_STATUS_SUCCESS) return KR_STATUS_SUCCESS;
        error_stack_push(&ERROR_DEVICE_SELECTION);
        return status;
    }
    if (choice == DEVICE_CHOICE_CPU) return select_cpu_device(number, out);
    if (choice == DEVICE_CHOICE_GPU) return select_gpu(number, out);

    error_stack_push(&ERROR_INVALID_DEVICE_STRING, device_string);
    return KR_STATUS_INVALID_ARGUMENT;
}
