// Instance lifecycle and the single-call instance functions: create, delete,
// interrupt, tokenize, one forward step, reset, model name, context length.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "api/instance.h"
#include "core/device_select.h"
#include "core/error_stack.h"
#include "core/platform_files.h"
#include "model/model_file.h"
#include "model/network.h"
#include "tokenizer/tokenizer.h"

// Holds the allocators, the network driver table and the instance functions that each run in one
// call. kr_orrin_init selects a device, opens the model file, builds a zeroed instance through
// load_model, stores the device context and then allocates the buffers through
// allocate_instance_buffers. From the first step that can fail after the instance exists,
// kr_orrin_delete releases whatever has been set, so every field is either null or owned. The
// forward, position and rewind calls go through the mutable network_driver, so swapping that table
// changes how every export here drives the network.
void *(*api_calloc)(size_t count, size_t size) = calloc;
void *(*api_realloc)(void *pointer, size_t size) = realloc;

const network_driver_t library_network_driver = {
    /* .forward = */ network_forward,
    /* .position = */ network_position,
    /* .rewind = */ network_reset_position,
};
// A mutable copy of the library table: forward, reset and the generation code read this one, so
// installing another table redirects them all.
network_driver_t network_driver = library_network_driver;

int32_t network_type_of(const network_t *network) { return network->type; }
int32_t network_context_length(const network_t *network) { return network->context_length; }
const char *network_name(const network_t *network) { return network->name; }

bool argument_given(const void *pointer, const char *name) {
    if (pointer != nullptr) return true;
    error_stack_push(&ERROR_ARGUMENT_NULL, name);
    return false;
}

bool argument_finite(float value, const char *name) {
    if (isfinite(value)) return true;
    error_stack_push(&ERROR_ARGUMENT_NOT_FINITE, name, static_cast<double>(value));
    return false;
}

// Only embedding, OCR and vision-language types are excluded; every other type, including any
// added later, counts as text-generating unless it is listed here.
bool network_generates_text(const network_t *network) {
    switch (network->type) {
        case NETWORK_EMBEDDING:
        case NETWORK_OCR:
        case NETWORK_VISION_LANGUAGE: return false;
        default: return true;
    }
}

// The buffers are allocated in order, and each failure returns at once, leaving the earlier
// buffers set. The caller must delete the instance, and because it is zeroed, kr_orrin_delete
// frees the set buffers and skips the null ones.
kr_status_t allocate_instance_buffers(kr_orrin_t *instance) {
    const int32_t vocabulary = tokenizer_vocab_size(instance->tokenizer);
    const int32_t context_length = network_context_length(instance->network);
    instance->logits = static_cast<float *>(api_calloc(static_cast<size_t>(vocabulary), sizeof(float)));
    if (instance->logits == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    kr_status_t status = create_sampler(vocabulary, fresh_rng_state(), &instance->sampler);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("c1fdf6c");
        return status;
    }
    instance->token_history =
        static_cast<int32_t *>(api_calloc(static_cast<size_t>(context_length), sizeof(int32_t)));
    instance->token_counts = static_cast<int32_t *>(api_calloc(static_cast<size_t>(vocabulary), sizeof(int32_t)));
    instance->penalised_logits = static_cast<float *>(api_calloc(static_cast<size_t>(vocabulary), sizeof(float)));
    instance->log_probs =
        static_cast<log_prob_entry_t *>(api_calloc(static_cast<size_t>(vocabulary), sizeof(log_prob_entry_t)));
    // The four allocations are checked together: any null among them is one out-of-memory failure.
    if (instance->token_history == nullptr || instance->token_counts == nullptr ||
        instance->penalised_logits == nullptr || instance->log_probs == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    return KR_STATUS_SUCCESS;
}

kr_status_t kr_orrin_init(const char *model_path, const char *device_string, bool enable_context_caching,
                          kr_orrin_t **object) {
    error_stack_begin();
    if (!argument_given(model_path, "model_path") ||
        !argument_given(device_string, "device_string") ||
        !argument_given(object, "object")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }

    device_context_t *context = nullptr;
    kr_status_t status = select_device(device_string, &context);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("d539b48");
        return status;
    }
    // A successful selection that still hands back no context is refused here, so later code can
    // rely on a non-null context.
    if (context == nullptr) {
        error_stack_push(&ERROR_NO_DEVICE_CONTEXT);
        KR_TRACE("dcb76d5");
        return KR_STATUS_INVALID_ARGUMENT;
    }

    *object = nullptr;
    // The output is cleared only after device selection succeeds, so a device failure leaves
    // *object as the caller had it.
    FILE *file = platform_open_file(model_path, "rb");
    if (file == nullptr) {
        error_stack_push(&ERROR_OPEN_FILE, model_path);
        // Until the instance stores the context, this function owns it and must destroy it on each
        // early return.
        device_context_destroy(context);
        KR_TRACE("dcb76d5");
        return KR_STATUS_IO_ERROR;
    }
    kr_orrin_t *instance = nullptr;
    status = load_model(context, enable_context_caching, file, &instance);
    // The file is closed whatever load_model returned, because load_model leaves it open in both
    // cases.
    fclose(file);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("5c16c4e");
        device_context_destroy(context);
        KR_TRACE("dcb76d5");
        return status;
    }
    // The context is stored before the buffers are allocated, so a buffer failure below can
    // release it through kr_orrin_delete instead of a separate destroy.
    instance->device_context = context;

    status = allocate_instance_buffers(instance);
    if (status != KR_STATUS_SUCCESS) {
        kr_orrin_delete(instance);  // releases the device context too
        KR_TRACE("dcb76d5");
        return status;
    }
    // The flag is made false before the instance is handed out, so no interrupt is pending when
    // the first call starts.
    instance->interrupt_requested.store(false, std::memory_order_relaxed);
    *object = instance;
    return KR_STATUS_SUCCESS;
}

kr_status_t load_model(device_context_t *context, bool enable_context_caching, FILE *file, kr_orrin_t **out) {
    *out = nullptr;
    // Zeroed: every part of a partly built instance is null, and
    // kr_orrin_delete releases whatever is there. The device context is the
    // caller's and is not stored here.
    kr_orrin_t *instance = static_cast<kr_orrin_t *>(calloc(1, sizeof(kr_orrin_t)));
    if (instance == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    model_parts_t parts;
    const kr_status_t status = read_model_parts(context, enable_context_caching, file, &parts);
    if (status != KR_STATUS_SUCCESS) {
        free(instance);
        return status;
    }
    instance->model_name = parts.model_name;
    instance->tokenizer = parts.tokenizer;
    instance->network = parts.network;
    *out = instance;
    return KR_STATUS_SUCCESS;
}

void kr_orrin_delete(kr_orrin_t *object) {
    if (object == nullptr) return;
    free(object->log_probs);
    free(object->penalised_logits);
    free(object->token_counts);
    free(object->token_history);
    destroy_sampler(object->sampler);
    free(object->logits);
    destroy_tokenizer(object->tokenizer);
    destroy_network(object->network);
    // The context is destroyed only when its reference count drops to zero or below.
    if (object->device_context != nullptr) {
        object->device_context->reference_count--;
        if (object->device_context->reference_count <= 0) device_context_destroy(object->device_context);
    }
    free(object->model_name);
    free(object);
}

kr_status_t kr_orrin_interrupt(kr_orrin_t *object) {
    if (object == nullptr) return KR_STATUS_INVALID_ARGUMENT;
    object->interrupt_requested.store(true, std::memory_order_relaxed);
    return KR_STATUS_SUCCESS;
}

bool generation_interrupted(kr_orrin_t *instance) {
    // exchange reads and clears the request in one step, so each kr_orrin_interrupt ends at most
    // one check. The caller's flag is only loaded, so once set it keeps ending every later check.
    const bool requested = instance->interrupt_requested.exchange(false, std::memory_order_relaxed);
    const std::atomic<bool> *caller = instance->caller_interrupt;
    return requested || (caller != nullptr && caller->load(std::memory_order_relaxed));
}

kr_status_t kr_orrin_tokenize(kr_orrin_t *object, const char *text, bool bos, bool eos, int32_t *num_tokens,
                              int32_t **tokens) {
    error_stack_begin();
    if (!argument_given(object, "object") ||
        !argument_given(text, "text") ||
        !argument_given(num_tokens, "num_tokens") ||
        !argument_given(tokens, "tokens")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    int32_t count = 0;
    int32_t *ids = nullptr;
    kr_status_t status = tokenizer_encode(object->tokenizer, text, bos, eos, &count, &ids);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("3e3532c");
        return status;
    }
    *num_tokens = count;
    *tokens = ids;
    return KR_STATUS_SUCCESS;
}

void kr_orrin_delete_tokens(int32_t *tokens) { free(tokens); }

kr_status_t kr_orrin_forward(kr_orrin_t *object, int32_t token, int32_t *num_logits, float **logits) {
    error_stack_begin();
    if (!argument_given(object, "object")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const int32_t vocabulary = tokenizer_vocab_size(object->tokenizer);
    // The token is checked before the outputs, following the instance-then-parameters-then-outputs
    // order. With vocabulary 1000, token 1000 is refused with the range 0 to 999.
    if (token < 0 || token >= vocabulary) {
        error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "token", token, 0, vocabulary - 1);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!argument_given(num_logits, "num_logits") || !argument_given(logits, "logits")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const int32_t position = network_driver.position(object->network);
    // A negative position means the type has no position, so no context check is made. With
    // context length 4096, position 4095 still runs and position 4096 is refused.
    if (position >= 0 && position >= network_context_length(object->network)) {
        error_stack_push(&ERROR_NOT_SUPPORTED, "The model has reached it's context length");
        return KR_STATUS_INVALID_STATE;
    }
    // The output is allocated only after every check has passed, so a full context allocates
    // nothing.
    float *out = static_cast<float *>(api_calloc(static_cast<size_t>(vocabulary), sizeof(float)));
    if (out == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    // One token is run, and all vocabulary logits of that token are written into the caller's new
    // buffer.
    kr_status_t status = network_driver.forward(object->network, &token, 1, out, vocabulary);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("2105042");
        // The buffer is freed on failure, so nothing is handed out and the outputs stay unwritten.
        free(out);
        return status;
    }
    *num_logits = vocabulary;
    *logits = out;
    return KR_STATUS_SUCCESS;
}

void kr_orrin_delete_logits(float *logits) { free(logits); }

kr_status_t kr_orrin_reset(kr_orrin_t *object) {
    error_stack_begin();
    if (!argument_given(object, "object")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // Only the position is rewound; the instance's buffers are untouched, and the call succeeds
    // for any non-null instance.
    network_driver.rewind(object->network);
    return KR_STATUS_SUCCESS;
}

kr_status_t kr_orrin_model(kr_orrin_t *object, const char **model) {
    error_stack_begin();
    if (!argument_given(object, "object") || !argument_given(model, "model")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    *model = network_name(object->network);
    return KR_STATUS_SUCCESS;
}

kr_status_t kr_orrin_context_length(kr_orrin_t *object, int32_t *context_length) {
    error_stack_begin();
    if (!argument_given(object, "object") || !argument_given(context_length, "context_length")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    *context_length = network_context_length(object->network);
    return KR_STATUS_SUCCESS;
}
