#include "model/model_file.h"

#include <string.h>

// Placeholder bodies; the reader follows.
kr_status_t read_model_header(FILE *, model_header_t *header) {
    memset(header, 0, sizeof(*header));
    return KR_STATUS_INVALID_STATE;
}
void free_model_header(model_header_t *header) { memset(header, 0, sizeof(*header)); }
kr_status_t load_model(device_context_t *, bool, FILE *, kr_orrin_t **out) {
    *out = nullptr;
    return KR_STATUS_INVALID_STATE;
}
