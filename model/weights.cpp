#include "model/weights.h"

// Placeholder bodies; the readers follow.
kr_status_t read_weight_matrix(device_context_t *, FILE *, weight_matrix_t **out) {
    *out = nullptr;
    return KR_STATUS_INVALID_STATE;
}
kr_status_t read_host_matrix(device_context_t *, FILE *, weight_matrix_t **out) {
    *out = nullptr;
    return KR_STATUS_INVALID_STATE;
}
void destroy_weight_matrix(device_context_t *context, weight_matrix_t *matrix) {
    if (matrix != nullptr) matrix->destroy(context, matrix);
}
kr_status_t read_vector_to_device(FILE *, int32_t, device_context_t *, buffer_t **out) {
    *out = nullptr;
    return KR_STATUS_INVALID_STATE;
}
void free_buffer_list(device_context_t *, buffer_t **, int32_t) {}
kr_status_t run_repack_op(device_context_t *, weight_matrix_t *) { return KR_STATUS_INVALID_STATE; }
kr_status_t read_into_buffer(device_context_t *, FILE *, buffer_t *, int32_t, int64_t) {
    return KR_STATUS_INVALID_STATE;
}
kr_status_t read_i32_field(FILE *, int32_t *) { return KR_STATUS_INVALID_STATE; }
kr_status_t read_f32_field(FILE *, float *) { return KR_STATUS_INVALID_STATE; }
kr_status_t skip_matrix_name(FILE *) { return KR_STATUS_INVALID_STATE; }
