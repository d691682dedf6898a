#include "model/kv_cache.h"

// Placeholder bodies; the cache follows.
kr_status_t create_kv_cache(device_context_t *, int32_t, int32_t, int32_t, int32_t, kv_cache_t **out) {
    *out = nullptr;
    return KR_STATUS_INVALID_STATE;
}
kr_status_t grow_kv_cache(kv_cache_t *, int32_t) { return KR_STATUS_INVALID_STATE; }
void destroy_kv_cache(kv_cache_t *) {}
kr_status_t save_kv_cache(kv_cache_t *, FILE *, int32_t) { return KR_STATUS_INVALID_STATE; }
kr_status_t load_kv_cache(kv_cache_t *, FILE *, int32_t) { return KR_STATUS_INVALID_STATE; }
kr_status_t write_buffer_to_file(device_context_t *, FILE *, buffer_t *, int32_t, int32_t, int32_t, int32_t) {
    return KR_STATUS_INVALID_STATE;
}
kr_status_t read_buffer_from_file(device_context_t *, FILE *, buffer_t *, int32_t, int32_t, int32_t, int32_t) {
    return KR_STATUS_INVALID_STATE;
}
