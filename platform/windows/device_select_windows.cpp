// Device selection of the Windows build. "gpu:N" tries the CUDA module's
// device N first and otherwise a Direct3D 12 adapter. The hardware list
// numbers the CUDA module's c devices "gpu:0" .. "gpu:c-1" and the kept
// Direct3D 12 adapters after them ("gpu:c" ...), so every listed string
// selects the device it shows, and "gpu" (N = 0) and "best" still reach the
// first adapter when the CUDA device cannot be used:
// - no CUDA device (no driver, c = 0): "gpu:N" is adapter N;
// - CUDA devices that work: "gpu:N" below c is CUDA device N; from c on the
//   module refuses the index and "gpu:N" is adapter N - c, the adapter
//   listed as "gpu:N";
// - CUDA devices listed but refused (a driver or device the kernels cannot
//   run on) or not wrapped: "gpu:N" below c falls to adapter N, so "gpu",
//   "gpu:0" and "best" take the first adapter; from c on it is adapter
//   N - c as before.
#include <stdint.h>

#include "backends/d3d12/d3d12_backend.h"
#include "core/device_select.h"
#include "core/device_string.h"
#include "core/error_stack.h"
#include "platform/windows/cuda_module.h"
#include "platform/windows/windows_platform.h"

namespace {

// The adapter that "gpu:N" falls back to once CUDA device N failed: an index
// the CUDA module lists names a device of its own (refused here), whose
// place the adapter of the same index takes; a higher one names the adapter
// listed under it. A negative index stays negative (out of range).
int32_t fallback_adapter(int32_t index, int32_t cuda_count) {
    return index >= cuda_count ? index - cuda_count : index;
}

kr_status_t select_gpu(int32_t index, device_context_t **out) {
    cuda_device_t *cuda = nullptr;
    if (cuda_device_create(index, &cuda) != KR_STATUS_SUCCESS) {
        error_stack_push(&ERROR_DEVICE_SELECTION);
    } else if (device_context_create(BACKEND_CUDA, cuda, out) == KR_STATUS_SUCCESS) {
        return KR_STATUS_SUCCESS;
    } else {
        cuda_device_destroy(cuda);
    }
    d3d12_device_t *device = nullptr;
    kr_status_t status = d3d12_device_create(fallback_adapter(index, windows_cuda_device_count()), &device);
    if (status == KR_STATUS_SUCCESS) {
        status = device_context_create(BACKEND_D3D12, device, out);
        if (status != KR_STATUS_SUCCESS) d3d12_device_destroy(device);
    }
    if (status != KR_STATUS_SUCCESS) error_stack_push(&ERROR_DEVICE_SELECTION);
    return status;
}

}  // namespace

int32_t windows_cuda_device_count(void) {
    char **names = nullptr;
    int32_t count = 0;
    if (cuda_list_devices(&names, &count) != KR_STATUS_SUCCESS) count = 0;
    cuda_free_device_list(names, count);
    return count;
}

kr_status_t windows_d3d12_list_devices(char ***names, int32_t *count) {
    return d3d12_list_devices_from(windows_cuda_device_count(), names, count);
}

kr_status_t select_device(const char *device_string, device_context_t **out) {
    device_choice_t choice = DEVICE_CHOICE_INVALID;
    int32_t number = 0;
    if (!parse_device_string(device_string, &choice, &number)) return KR_STATUS_INVALID_ARGUMENT;
    if (choice == DEVICE_CHOICE_BEST) {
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
