// Exports that serve one kind of network that this build does not read yet:
// OCR and embeddings. Each
// checks its arguments like the other exports and then refuses every loaded
// model with 211, so callers and bindings can already link against them.
#include <stdlib.h>

#include "api/instance.h"
#include "core/error_stack.h"

namespace {

kr_status_t refuse(const char *function) {
    error_stack_push(&ERROR_NOT_SUPPORTED, function);
    return KR_STATUS_INVALID_ARGUMENT;
}

}  // namespace

kr_status_t kr_orrin_generate_ocr(kr_orrin_t *object, int32_t image_width, int32_t image_height,
                                  const uint8_t *image, int32_t completion_token_limit,
                                  kr_orrin_stream_callback_t stream_callback, void *stream_callback_context,
                                  kr_orrin_progress_callback_t progress_callback, void *progress_callback_context,
                                  kr_orrin_endpoint_t *endpoint, char **completion) {
    (void)stream_callback;
    (void)stream_callback_context;
    (void)progress_callback;
    (void)progress_callback_context;
    error_stack_begin();
    if (!argument_given(object, "object")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (image_width < 1) {
        error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, "image_width", image_width, 1);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (image_height < 1) {
        error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, "image_height", image_height, 1);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!argument_given(image, "image")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (completion_token_limit != -1 && completion_token_limit < 1) {
        error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, "completion_token_limit", completion_token_limit, 1);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!argument_given(endpoint, "endpoint") || !argument_given(completion, "completion")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return refuse("This Orrin model doesn't support `kr_orrin_generate_ocr`");
}

kr_status_t kr_orrin_generate_embeddings(kr_orrin_t *object, const char *prompt, int32_t *num_embeddings,
                                         float **embeddings) {
    error_stack_begin();
    if (!argument_given(object, "object")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (prompt == nullptr || prompt[0] == '\0') {
        error_stack_push(&ERROR_ARGUMENT_NULL, "prompt");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!argument_given(num_embeddings, "num_embeddings") || !argument_given(embeddings, "embeddings")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return refuse("This Orrin model doesn't support `kr_orrin_generate_embeddings`");
}

void kr_orrin_delete_embeddings(float *embeddings) { free(embeddings); }
