#include "model/attention.h"

kr_status_t read_attention(FILE *, device_context_t *, int32_t, int32_t, int32_t, bool, float, bool,
                           attention_t **out) {
    *out = nullptr;
    return KR_STATUS_INVALID_ARGUMENT;
}
kr_status_t attention_forward(attention_t *, const rope_t *, kv_cache_t *, buffer_t *, buffer_t *, int32_t,
                              int32_t) {
    return KR_STATUS_INVALID_ARGUMENT;
}
kr_status_t attention_forward_masked(attention_t *, const rope_t *, buffer_t *, buffer_t *, buffer_t *, int32_t,
                                     int32_t) {
    return KR_STATUS_INVALID_ARGUMENT;
}
void destroy_attention(attention_t *) {}
kr_status_t read_decoder_block(FILE *, device_context_t *, int32_t, int32_t, int32_t, int32_t, float, int32_t,
                               bool, bool, bool, int32_t, decoder_block_t **out) {
    *out = nullptr;
    return KR_STATUS_INVALID_ARGUMENT;
}
kr_status_t decoder_block_forward(decoder_block_t *, const rope_t *, kv_cache_t *, buffer_t *, int32_t, int32_t) {
    return KR_STATUS_INVALID_ARGUMENT;
}
void destroy_decoder_block(decoder_block_t *) {}
