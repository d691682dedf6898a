// The general exported functions: status names, memory release, the sample
// rate and the hardware-device list.
#include <stdlib.h>
#include <string.h>

#include "api/kr_orrin.h"
#include "core/backend.h"
#include "core/error_stack.h"

// Each known status maps to a fixed string of its own name; any other value falls to the default
// and returns null, so a caller printing the result must check it first.
const char *kr_status_to_string(kr_status_t status) {
    switch (status) {
        case KR_STATUS_SUCCESS: return "SUCCESS";
        case KR_STATUS_OUT_OF_MEMORY: return "OUT_OF_MEMORY";
        case KR_STATUS_IO_ERROR: return "IO_ERROR";
        case KR_STATUS_INVALID_ARGUMENT: return "INVALID_ARGUMENT";
        case KR_STATUS_STOP_ITERATION: return "STOP_ITERATION";
        case KR_STATUS_KEY_ERROR: return "KEY_ERROR";
        case KR_STATUS_INVALID_STATE: return "INVALID_STATE";
        case KR_STATUS_RUNTIME_ERROR: return "RUNTIME_ERROR";
        default: return nullptr;
    }
}

// Releases with the C library's free, so it takes only pointers from malloc, calloc, realloc or
// strdup; null is allowed, as free allows it.
void kr_free(void *pointer) { free(pointer); }

int32_t kr_sample_rate(void) { return 16000; }

// Frees the first `count` strings and then the array; a null array returns at once, and a null
// entry costs nothing since free ignores it.
void kr_orrin_free_hardware_devices(char **devices, int32_t count) {
    if (devices == nullptr) return;
    for (int32_t i = 0; i < count; i++) free(devices[i]);
    free(devices);
}

namespace {

// One backend kind's device names and how many there are, held from its list_devices call until
// free_backend_lists hands them back.
struct backend_list_t {
    char **names;
    int32_t count;
};

// Each kind's names go back through that kind's own free_device_list, never plain free; resetting
// the fields lets a second call skip them.
void free_backend_lists(backend_list_t lists[BACKEND_KIND_COUNT]) {
    for (uint32_t kind = 0; kind < BACKEND_KIND_COUNT; kind++) {
        if (lists[kind].names != nullptr) memory_ops.free_device_list[kind](lists[kind].names, lists[kind].count);
        lists[kind].names = nullptr;
        lists[kind].count = 0;
    }
}

}  // namespace

kr_status_t kr_orrin_list_hardware_devices(char ***devices, int32_t *count) {
    error_stack_begin();
    if (devices == nullptr) {
        error_stack_push(&ERROR_ARGUMENT_NULL, "hardware_devices");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (count == nullptr) {
        error_stack_push(&ERROR_ARGUMENT_NULL, "num_hardware_devices");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    *devices = nullptr;
    *count = 0;

    // Zeroed, so an early exit through free_backend_lists skips every kind not yet listed.
    backend_list_t lists[BACKEND_KIND_COUNT] = {};
    int64_t total = 0;
    for (uint32_t kind = 0; kind < BACKEND_KIND_COUNT; kind++) {
        if (memory_ops.list_devices[kind] == nullptr) continue;
        kr_status_t status = memory_ops.list_devices[kind](&lists[kind].names, &lists[kind].count);
        // A single failing backend fails the whole call, after the lists of the kinds before it
        // are released.
        if (status != KR_STATUS_SUCCESS) {
            error_stack_push(&ERROR_DEVICE_FAILED);
            free_backend_lists(lists);
            return status;
        }
        total += lists[kind].count;
    }
    // No devices at all is a success that returns a null array and a count of 0.
    if (total == 0) {
        free_backend_lists(lists);
        return KR_STATUS_SUCCESS;
    }

    // calloc leaves the slots past `copied` null; the caller releases the array with
    // kr_orrin_free_hardware_devices.
    char **out = static_cast<char **>(calloc(static_cast<size_t>(total), sizeof(char *)));
    int32_t copied = 0;
    bool failed = out == nullptr;
    for (uint32_t kind = 0; kind < BACKEND_KIND_COUNT && !failed; kind++) {
        for (int32_t i = 0; i < lists[kind].count && !failed; i++) {
            // Null names are skipped, so the count returned can be less than `total`: three names
            // with one null give a count of 2.
            if (lists[kind].names[i] == nullptr) continue;
            out[copied] = strdup(lists[kind].names[i]);
            if (out[copied] == nullptr) failed = true;
            else copied++;
        }
    }
    free_backend_lists(lists);
    if (failed) {
        // Only the `copied` strings are freed; a null `out` from a failed calloc returns at the
        // null check.
        kr_orrin_free_hardware_devices(out, copied);
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    *devices = out;
    *count = copied;
    return KR_STATUS_SUCCESS;
}

const char *kr_orrin_version(void) { return KR_ORRIN_VERSION; }

int32_t kr_orrin_max_top_choices(void) { return KR_ORRIN_MAX_TOP_CHOICES; }
