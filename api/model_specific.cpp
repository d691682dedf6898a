// The export that serves the embedding network (type 11). It checks its
// arguments like the other exports and refuses a model of another type with
// 211. OCR (type 16) has its own file, api/generate_ocr.cpp.
#include <stdlib.h>

#include "api/instance.h"
#include "core/error_stack.h"
#include "model/embedding/embedding.h"
#include "model/network.h"
#include "tokenizer/tokenizer.h"

namespace {

// Pushes the not-supported error with the given text as its message and returns the
// invalid-argument status, so every refusal in this file reports the same way.
kr_status_t refuse(const char *function) {
    error_stack_push(&ERROR_NOT_SUPPORTED, function);
    return KR_STATUS_INVALID_ARGUMENT;
}

}  // namespace

kr_status_t kr_orrin_generate_embeddings(kr_orrin_t *object, const char *prompt, int32_t *num_embeddings,
                                         float **embeddings) {
    error_stack_begin();
    if (!argument_given(object, "object")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // An empty prompt is refused like a null one, with the same null-argument error.
    if (prompt == nullptr || prompt[0] == '\0') {
        error_stack_push(&ERROR_ARGUMENT_NULL, "prompt");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!argument_given(num_embeddings, "num_embeddings") || !argument_given(embeddings, "embeddings")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (network_type_of(object->network) != NETWORK_EMBEDDING) {
        return refuse("This Orrin model doesn't support `kr_orrin_generate_embeddings`");
    }
    int32_t count = 0;
    int32_t *ids = nullptr;
    // On success the tokenizer allocates `ids`, and every later exit frees it.
    kr_status_t status = tokenizer_encode(object->tokenizer, prompt, true, true, &count, &ids);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("3e3532c");
        return status;
    }
    // The prompt must be strictly shorter than the context: with a context of 512, 511 tokens pass
    // and 512 are refused.
    if (count >= network_context_length(object->network)) {
        free(ids);
        return refuse("Prompt length is not smaller than model's context length");
    }
    const int32_t hidden = object->network->hidden_size;
    // One zeroed vector of hidden_size floats, which the caller owns and releases with
    // kr_orrin_delete_embeddings.
    float *result = static_cast<float *>(api_calloc(static_cast<size_t>(hidden), sizeof(float)));
    if (result == nullptr) {
        free(ids);
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // The outputs are written only after the forward pass succeeds; on failure the vector is freed
    // here.
    status = embedding_forward(object->network, ids, count, result);
    free(ids);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("2105042");
        free(result);
        return status;
    }
    *num_embeddings = hidden;
    *embeddings = result;
    return KR_STATUS_SUCCESS;
}

void kr_orrin_delete_embeddings(float *embeddings) { free(embeddings); }
