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
};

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
