// A stand-in for kr_qdev_impl_cuda_orrin.dll with the same exports, for
// running the Windows build under Wine: it behaves as the real module does
// on a machine without an NVIDIA driver (no device listed, creation fails).
#include <stdint.h>
#include <stdlib.h>

#include "platform/windows/cuda_module.h"

#define KR_STANDIN_EXPORT extern "C" __declspec(dllexport)


KR_STANDIN_EXPORT kr_status_t cuda_device_create(int32_t, cuda_device_t **out) {
    *out = nullptr;
    return 7;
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
    return 0;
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
