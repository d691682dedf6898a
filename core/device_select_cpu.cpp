// The "cpu" choice of device selection, shared by every build's
// select_device (the builds differ only in their GPU routes).
#include "core/cpu/cpu_device.h"
#include "core/device_select.h"
#include "core/error_stack.h"

kr_status_t select_cpu_device(int32_t threads, device_context_t **out) {
    // More threads than processors run, oversubscribed (a configuration
    // written for a larger machine keeps working on a smaller one), their
    // pool's workers yielding while they wait (cpu_device_t). Only a
    // count no machine holds is refused: it would start that many threads
    // and size per-thread buffers by it.
    if (threads > KR_ORRIN_MAX_CPU_THREADS) {
        error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "device_string", threads, 0, KR_ORRIN_MAX_CPU_THREADS);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    cpu_device_t *device = nullptr;
    kr_status_t status = cpu_device_create(threads, &device);
    if (status != KR_STATUS_SUCCESS) {
        error_stack_push(&ERROR_DEVICE_SELECTION);
        error_stack_push(&ERROR_DEVICE_SELECTION);
        return status;
    }
    status = device_context_create(BACKEND_CPU, device, out);
    if (status != KR_STATUS_SUCCESS) {
        cpu_device_destroy(device);
        error_stack_push(&ERROR_DEVICE_SELECTION);
        return status;
    }
    return KR_STATUS_SUCCESS;
}
