// The CUDA backend of a build made without the CUDA toolkit. It behaves as
// the real backend does on a machine whose driver cannot be reached: device
// creation fails with 820 and the device list is empty.
#include <stdlib.h>

#include "backends/cuda/cuda_backend.h"
#include "core/error_stack.h"

namespace {
constexpr error_descriptor_t ERROR_CUDA_COMMUNICATION = {ERROR_CODE_CUDA_COMMUNICATION,
                                                         "Failed to communicate with device."};
}

kr_status_t cuda_device_create(int32_t, cuda_device_t **) {
    error_stack_push(&ERROR_CUDA_COMMUNICATION);
    return KR_STATUS_RUNTIME_ERROR;
}

void cuda_device_destroy(void *) {}

kr_status_t cuda_list_devices(char ***names, int32_t *count) {
    *names = nullptr;
    *count = 0;
    error_stack_push(&ERROR_CUDA_COMMUNICATION);
    return KR_STATUS_SUCCESS;
}

void cuda_free_device_list(char **names, int32_t count) {
    if (names == nullptr) return;
    for (int32_t i = 0; i < count; i++) free(names[i]);
    free(names);
}
