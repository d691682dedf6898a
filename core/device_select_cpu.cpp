// The "cpu" choice of device selection, shared by every build's
// select_device (the builds differ only in their GPU routes).
#include "core/cpu/cpu_device.h"
#include "core/device_select.h"
#include "core/error_stack.h"
#include "core/platform.h"

kr_status_t select_cpu_device(int32_t threads, device_context_t **out) {
    const int32_t processors = platform_processor_count();
    // A thread count beyond the processors would start that many threads
    // (a hang or a huge allocation for large values); the device list
    // advertises the valid range.
    if (threads > processors) {
        error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "device_string", threads, 0, processors);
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
