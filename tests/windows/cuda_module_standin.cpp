// A stand-in for kr_qdev_impl_cuda_orrin.dll with the same exports, for
// running the Windows build under Wine. By default it behaves as the real
// module does on a machine without an NVIDIA driver (no device listed,
// creation fails). Built with KR_STANDIN_REFUSES_DEVICE it behaves as the
// real module does beside a GPU the kernels cannot run on: it lists one
// device and refuses to create it, pushing onto its own error stack what the
// module pushes there (822 from the failed probe for index 0, 821 for an
// index beyond the list, 820 for a negative one), with the status the
// module returns.
#include <stdint.h>
#include <stdlib.h>

#include "platform/windows/cuda_module.h"

#ifdef KR_STANDIN_REFUSES_DEVICE
#include "backends/cuda/cuda_device.h"
#include "core/error_stack.h"
#endif

#define KR_STANDIN_EXPORT extern "C" __declspec(dllexport)

#ifdef KR_STANDIN_REFUSES_DEVICE
// The device's name in the list, and the runtime's text for a fat binary
// without an image for the device.
#define KR_STANDIN_DEVICE_NAME "gpu:0 - Refused GPU"
#define KR_STANDIN_PROBE_ERROR "no kernel image is available for execution on the device"
#endif

KR_STANDIN_EXPORT kr_status_t cuda_device_create(int32_t index, cuda_device_t **out) {
    *out = nullptr;
#ifdef KR_STANDIN_REFUSES_DEVICE
    if (index < 0) {
        error_stack_push(&ERROR_CUDA_COMMUNICATION);
        return KR_STATUS_RUNTIME_ERROR;
    }
    if (index >= 1) {
        error_stack_push(&ERROR_CUDA_INDEX, index, 1);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    error_stack_push(&ERROR_CUDA_DRIVER, KR_STANDIN_PROBE_ERROR);
#else
    (void)index;
#endif
    return KR_STATUS_RUNTIME_ERROR;
}
KR_STANDIN_EXPORT void cuda_device_destroy(void *) {}
KR_STANDIN_EXPORT void cuda_free_device_list(char **names, int32_t count) {
    if (names == nullptr) return;
    for (int32_t i = 0; i < count; i++) free(names[i]);
    free(names);
}
KR_STANDIN_EXPORT kr_status_t cuda_list_devices(char ***names, int32_t *count) {
    *names = nullptr;
    *count = 0;
#ifdef KR_STANDIN_REFUSES_DEVICE
    char **list = static_cast<char **>(calloc(1, sizeof(char *)));
    char *name = string_format("%s", KR_STANDIN_DEVICE_NAME);
    if (list == nullptr || name == nullptr) {
        free(list);
        free(name);
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    list[0] = name;
    *names = list;
    *count = 1;
#endif
    return KR_STATUS_SUCCESS;
}
// Without a device no buffer exists; these are never reached.
KR_STANDIN_EXPORT buffer_t *cuda_buffer_alloc(void *, int32_t, int32_t) { return nullptr; }
KR_STANDIN_EXPORT kr_status_t cuda_buffer_write(void *, buffer_t *, const void *, int32_t, int32_t) { return 7; }
KR_STANDIN_EXPORT void *cuda_buffer_map(void *, buffer_t *, bool) { return nullptr; }
KR_STANDIN_EXPORT void cuda_buffer_unmap(void *, buffer_t *, bool) {}
KR_STANDIN_EXPORT kr_status_t cuda_buffer_read(void *, buffer_t *, void *, int32_t, int32_t) { return 7; }
KR_STANDIN_EXPORT void cuda_buffer_free(void *, buffer_t *) {}
KR_STANDIN_EXPORT void *cuda_host_alloc(void *, int32_t size) { return malloc(size > 0 ? size : 1); }
KR_STANDIN_EXPORT void cuda_host_free(void *, void *pointer) { free(pointer); }
KR_STANDIN_EXPORT int32_t cuda_buffer_size(void *, buffer_t *) { return 0; }

// No device means no op ever runs here; each declines.
#define KR_STANDIN_OP(stem, NAME) \
    KR_STANDIN_EXPORT kr_status_t cuda_##stem(void *, void *, const void *) { return 3; }
KR_CUDA_MODULE_OPS(KR_STANDIN_OP)
#undef KR_STANDIN_OP
