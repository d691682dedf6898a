#include "model/layers.h"

kr_status_t read_rms_norm(FILE *, device_context_t *, int32_t, bool, float, rms_norm_t **out) {
    *out = nullptr;
    return KR_STATUS_INVALID_ARGUMENT;
}
kr_status_t rms_norm_forward(const rms_norm_t *, int32_t, buffer_t *, buffer_t *, int32_t, int32_t) {
    return KR_STATUS_INVALID_ARGUMENT;
}
void destroy_rms_norm(rms_norm_t *) {}
kr_status_t read_layer_norm(FILE *, device_context_t *, int32_t, int32_t, float, layer_norm_t **out) {
    *out = nullptr;
    return KR_STATUS_INVALID_ARGUMENT;
}
kr_status_t layer_norm_forward(const layer_norm_t *, int32_t, int32_t, buffer_t *, buffer_t *, int32_t, int32_t) {
    return KR_STATUS_INVALID_ARGUMENT;
}
void destroy_layer_norm(layer_norm_t *) {}
kr_status_t create_rope(device_context_t *, int32_t, int32_t, int32_t, uint8_t, float, rope_t **out) {
    *out = nullptr;
    return KR_STATUS_INVALID_ARGUMENT;
}
kr_status_t fill_rope_table(rope_t *, const float *, float) { return KR_STATUS_INVALID_ARGUMENT; }
kr_status_t apply_rope(const rope_t *, buffer_t *, int32_t, int32_t, int32_t, int32_t) {
    return KR_STATUS_INVALID_ARGUMENT;
}
void destroy_rope(rope_t *) {}
kr_status_t read_gated_mlp(FILE *, device_context_t *, int32_t, gated_mlp_t **out) {
    *out = nullptr;
    return KR_STATUS_INVALID_ARGUMENT;
}
kr_status_t gated_mlp_forward(const gated_mlp_t *, int32_t, buffer_t *, buffer_t *, int32_t) {
    return KR_STATUS_INVALID_ARGUMENT;
}
void destroy_gated_mlp(gated_mlp_t *) {}
kr_status_t read_mlp(FILE *, device_context_t *, int32_t, mlp_t **out) {
    *out = nullptr;
    return KR_STATUS_INVALID_ARGUMENT;
}
kr_status_t mlp_forward(const mlp_t *, int32_t, buffer_t *, buffer_t *) { return KR_STATUS_INVALID_ARGUMENT; }
void destroy_mlp(mlp_t *) {}
