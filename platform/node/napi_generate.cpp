// The promise-returning generation functions of the Node.js add-on.
//
// One request per call, through these stages:
// - start (JavaScript thread): read the arguments into the request, claim
//   the handle, create the promise, a thread-safe function per callback
//   given, queue the async work;
// - execute (worker thread): the C call; its stream and progress callbacks
//   post each piece or value to the thread-safe functions;
// - call-JS routines (JavaScript thread): hand each piece or value to the
//   JavaScript callback; a failed delivery stops this request's deliveries
//   and interrupts the C generation;
// - complete (JavaScript thread): release the thread-safe functions;
// - settle (JavaScript thread): once the complete routine has run and every
//   thread-safe function has been finalised, build the result and resolve
//   (or reject after a failed delivery), release the C results and the
//   handle, free the request.
// A thread-safe function is finalised only after its queue has drained, so
// every piece reaches the stream callback before the promise settles.
#include "platform/node/napi_generate.h"

#include <stdlib.h>
#include <string.h>

#include "api/instance.h"
#include "platform/node/napi_common.h"

namespace {

enum request_kind_t { REQUEST_GENERATE, REQUEST_GENERATE_WITH_IMAGE, REQUEST_GENERATE_OCR };

// Options of a text generation, read on the JavaScript thread.
struct generation_params_t {
    int32_t completion_token_limit;
    char **stop_phrases;  // num_stop_phrases owned copies; nullptr when num_stop_phrases <= 0
    int32_t num_stop_phrases;
    int32_t seed;
    float presence_penalty;
    float frequency_penalty;
    float temperature;
    float top_p;
    int32_t num_top_choices;
};

// One per generate, generate_with_image or generate_ocr call; OCR uses the
// image, completion_token_limit, endpoint and completion only.
struct js_generate_request_t {
    request_kind_t kind;
    js_instance_t *handle;  // claimed from the start until the promise settles
    char *prompt;           // owned copy
    int32_t image_width;
    int32_t image_height;
    uint8_t *image;  // owned copy of the image Buffer's bytes: the Buffer may be
                     // collected, detached or changed while the worker runs
    generation_params_t params;
    napi_threadsafe_function stream_function;    // or nullptr
    napi_threadsafe_function progress_function;  // or nullptr

    // Outputs of the C call (worker thread; read after the complete routine).
    kr_orrin_usage_t usage;
    kr_orrin_endpoint_t endpoint;
    kr_orrin_completion_token_t *completion_tokens;
    int32_t num_completion_tokens;
    char *completion;
    kr_status_t status;
    int32_t message_stack_depth;
    char **message_stack;  // the worker thread's messages after a failed call

    // Delivery state of this request (JavaScript thread only).
    kr_status_t async_status;   // 0, or the status of the first failed delivery
    const char *async_message;  // its message (a static text)
    napi_ref callback_error;    // what a JavaScript callback threw (the rejection's cause), or nullptr
    bool delivery_stopped;      // set at the first failed delivery
    // Events still awaited before the promise settles: the complete routine
    // (once queued) and the finalisation of each thread-safe function.
    int32_t pending;
    bool queued;  // the work is queued and the promise went to JavaScript

    napi_deferred deferred;
    napi_async_work work;
};

// Posted from the worker to a thread-safe function; freed on the JavaScript
// thread. A message that could not be allocated is posted as nullptr.
struct js_token_message_t {
    char *token;  // owned copy of the piece; nullptr when the copy failed
};

struct js_progress_message_t {
    float progress;
};

// Context of a C callback, on the worker's stack for the C call.
struct js_callback_context_t {
    napi_threadsafe_function function;
    // Set when Node answered napi_closing (the environment is shutting
    // down): the function may be gone and must not be called again.
    bool closing;
};

// ---- Freeing and settling ---------------------------------------------------------

void free_request(js_generate_request_t *request) {
    kr_orrin_delete_completion_tokens(request->completion_tokens, request->num_completion_tokens);
    kr_orrin_delete_completion(request->completion);
    kr_free_error_stack(request->message_stack);
    for (int32_t i = 0; i < request->params.num_stop_phrases && request->params.stop_phrases != nullptr; i++) {
        free(request->params.stop_phrases[i]);
    }
    free(request->params.stop_phrases);
    free(request->prompt);
    free(request->image);
    free(request);
}

// {token, log_prob}
bool new_token_object(napi_env env, const kr_orrin_top_choice_t &choice, napi_value *out) {
    return napi_create_object(env, out) == napi_ok &&
           js_set_string(env, *out, "token", choice.token != nullptr ? choice.token : "") &&
           js_set_double(env, *out, "log_prob", choice.log_prob);
}

// {token: {token, log_prob}, top_choices: [{token, log_prob}, ...]}
bool new_completion_token(napi_env env, const kr_orrin_completion_token_t &record, napi_value *out) {
    napi_value token = nullptr, choices = nullptr;
    if (napi_create_object(env, out) != napi_ok || !new_token_object(env, record.token, &token) ||
        napi_set_named_property(env, *out, "token", token) != napi_ok) {
        return false;
    }
    int32_t count = record.top_choices != nullptr ? record.num_top_choices : 0;
    if (napi_create_array_with_length(env, static_cast<size_t>(count), &choices) != napi_ok) return false;
    for (int32_t i = 0; i < count; i++) {
        napi_value choice = nullptr;
        if (!new_token_object(env, record.top_choices[i], &choice) ||
            napi_set_element(env, choices, static_cast<uint32_t>(i), choice) != napi_ok) {
            return false;
        }
    }
    return napi_set_named_property(env, *out, "top_choices", choices) == napi_ok;
}

// The completion object of a text generation: {usage, endpoint,
// completion_tokens, completion, status}; of OCR: {endpoint, completion,
// status}.
bool new_completion(napi_env env, const js_generate_request_t *request, napi_value *out) {
    if (napi_create_object(env, out) != napi_ok) return false;
    if (request->kind != REQUEST_GENERATE_OCR) {
        napi_value usage = nullptr, tokens = nullptr;
        if (napi_create_object(env, &usage) != napi_ok ||
            !js_set_int32(env, usage, "prompt_tokens", request->usage.prompt_tokens) ||
            !js_set_int32(env, usage, "completion_tokens", request->usage.completion_tokens) ||
            napi_set_named_property(env, *out, "usage", usage) != napi_ok) {
            return false;
        }
        if (!js_set_int32(env, *out, "endpoint", request->endpoint)) return false;
        int32_t count = request->completion_tokens != nullptr ? request->num_completion_tokens : 0;
        if (napi_create_array_with_length(env, static_cast<size_t>(count), &tokens) != napi_ok) return false;
        for (int32_t i = 0; i < count; i++) {
            napi_value token = nullptr;
            if (!new_completion_token(env, request->completion_tokens[i], &token) ||
                napi_set_element(env, tokens, static_cast<uint32_t>(i), token) != napi_ok) {
                return false;
            }
        }
        if (napi_set_named_property(env, *out, "completion_tokens", tokens) != napi_ok) return false;
    } else if (!js_set_int32(env, *out, "endpoint", request->endpoint)) {
        return false;
    }
    return js_set_string(env, *out, "completion", request->completion != nullptr ? request->completion : "") &&
           js_set_int32(env, *out, "status", request->status);
}

// {completion, errorStack, status}, or nullptr when a step failed.
napi_value new_result(napi_env env, const js_generate_request_t *request) {
    napi_value result = nullptr, completion = nullptr, messages = nullptr;
    int32_t depth = request->message_stack != nullptr ? request->message_stack_depth : 0;
    if (!new_completion(env, request, &completion) ||
        !js_new_string_array(env, request->message_stack, depth, &messages) ||
        napi_create_object(env, &result) != napi_ok ||
        napi_set_named_property(env, result, "completion", completion) != napi_ok ||
        napi_set_named_property(env, result, "errorStack", messages) != napi_ok ||
        !js_set_int32(env, result, "status", request->status)) {
        return nullptr;
    }
    return result;
}

void release_callback_error(napi_env env, js_generate_request_t *request) {
    if (request->callback_error != nullptr) napi_delete_reference(env, request->callback_error);
    request->callback_error = nullptr;
}

// Every piece has been delivered and the C call is over: resolve with the
// result, or reject after a failed delivery or a result that could not be
// built. Frees the request.
void settle(napi_env env, js_generate_request_t *request) {
    js_release_instance(request->handle);
    napi_value outcome = nullptr;
    bool resolve = false;
    if (request->async_status != KR_STATUS_SUCCESS) {
        outcome = js_create_status_error(env, request->async_status, request->async_message);
        // The error a callback threw rides along as the rejection's cause.
        napi_value cause = nullptr;
        if (outcome != nullptr && request->callback_error != nullptr &&
            napi_get_reference_value(env, request->callback_error, &cause) == napi_ok && cause != nullptr) {
            napi_set_named_property(env, outcome, "cause", cause);
        }
    } else {
        outcome = new_result(env, request);
        resolve = outcome != nullptr;
        if (!resolve) {
            js_clear_exception(env);
            outcome = js_create_status_error(env, KR_STATUS_RUNTIME_ERROR, JS_MESSAGE_RETURN_VALUE);
        }
    }
    if (outcome == nullptr) napi_get_undefined(env, &outcome);
    if (resolve) {
        napi_resolve_deferred(env, request->deferred, outcome);
    } else {
        napi_reject_deferred(env, request->deferred, outcome);
    }
    js_clear_exception(env);
    release_callback_error(env, request);
    free_request(request);
}

// One awaited event has happened (see `pending`).
void finish_event(napi_env env, js_generate_request_t *request) {
    if (--request->pending > 0) return;
    if (request->queued) {
        settle(env, request);
    } else {
        release_callback_error(env, request);
        free_request(request);
    }
}

// Finalisers of the thread-safe functions: run on the JavaScript thread
// after the function's queue has drained (or when the environment shuts
// down); the request is their context.
void finalize_stream_function(napi_env env, void *, void *context) {
    js_generate_request_t *request = static_cast<js_generate_request_t *>(context);
    request->stream_function = nullptr;
    finish_event(env, request);
}

void finalize_progress_function(napi_env env, void *, void *context) {
    js_generate_request_t *request = static_cast<js_generate_request_t *>(context);
    request->progress_function = nullptr;
    finish_event(env, request);
}

// ---- Worker thread -----------------------------------------------------------------

// Posts a message (nullptr when it could not be allocated); false when the
// function refused it and the caller still owns the message.
bool post(js_callback_context_t *context, void *message) {
    if (context->closing) return false;
    napi_status status = napi_call_threadsafe_function(context->function, message, napi_tsfn_blocking);
    if (status == napi_closing) context->closing = true;
    return status == napi_ok;
}

// C stream callback: posts a copy of the piece (without text when the copy
// failed: the JavaScript thread then records the failure).
void js_send_token(const char *piece, void *context) {
    js_token_message_t *message = static_cast<js_token_message_t *>(calloc(1, sizeof(js_token_message_t)));
    if (message != nullptr) message->token = strdup(piece);
    if (!post(static_cast<js_callback_context_t *>(context), message) && message != nullptr) {
        free(message->token);
        free(message);
    }
}

// C progress callback: posts the value.
void js_send_progress(float progress, void *context) {
    js_progress_message_t *message = static_cast<js_progress_message_t *>(calloc(1, sizeof(js_progress_message_t)));
    if (message != nullptr) message->progress = progress;
    if (!post(static_cast<js_callback_context_t *>(context), message)) free(message);
}

// Takes a reference for the worker; a function that is already closing is
// not used.
void acquire(js_callback_context_t *context) {
    if (context->function != nullptr && napi_acquire_threadsafe_function(context->function) != napi_ok) {
        context->closing = true;
    }
}

void release(js_callback_context_t *context) {
    if (context->function != nullptr && !context->closing) {
        napi_release_threadsafe_function(context->function, napi_tsfn_release);
    }
}

void js_generate_execute(napi_env, void *data) {
    js_generate_request_t *request = static_cast<js_generate_request_t *>(data);
    js_callback_context_t stream = {request->stream_function, false};
    js_callback_context_t progress = {request->progress_function, false};
    acquire(&stream);
    acquire(&progress);
    kr_orrin_stream_callback_t stream_callback = stream.function != nullptr ? js_send_token : nullptr;
    kr_orrin_progress_callback_t progress_callback = progress.function != nullptr ? js_send_progress : nullptr;
    void *stream_context = stream.function != nullptr ? &stream : nullptr;
    void *progress_context = progress.function != nullptr ? &progress : nullptr;
    kr_orrin_t *instance = request->handle->instance;
    // An interrupt accepted since the request was started ends it, even one
    // that came before this call.
    instance->caller_interrupt = &request->handle->interrupt_requested;
    const generation_params_t &p = request->params;
    const char **stop_phrases = const_cast<const char **>(p.stop_phrases);
    switch (request->kind) {
        case REQUEST_GENERATE:
            request->status = kr_orrin_generate(
                instance, request->prompt, p.completion_token_limit, stop_phrases, p.num_stop_phrases, p.seed,
                p.presence_penalty, p.frequency_penalty, p.temperature, p.top_p, p.num_top_choices, stream_callback,
                stream_context, &request->usage, &request->endpoint, &request->completion_tokens,
                &request->num_completion_tokens, &request->completion);
            break;
        case REQUEST_GENERATE_WITH_IMAGE:
            request->status = kr_orrin_generate_with_image(
                instance, request->prompt, request->image_width, request->image_height, request->image,
                p.completion_token_limit, stop_phrases, p.num_stop_phrases, p.seed, p.presence_penalty,
                p.frequency_penalty, p.temperature, p.top_p, p.num_top_choices, stream_callback, stream_context,
                progress_callback, progress_context, &request->usage, &request->endpoint, &request->completion_tokens,
                &request->num_completion_tokens, &request->completion);
            break;
        case REQUEST_GENERATE_OCR:
            request->status =
                kr_orrin_generate_ocr(instance, request->image_width, request->image_height, request->image,
                                      p.completion_token_limit, stream_callback, stream_context, progress_callback,
                                      progress_context, &request->endpoint, &request->completion);
            break;
    }
    instance->caller_interrupt = nullptr;
    request->message_stack_depth = 0;
    if (request->status != KR_STATUS_SUCCESS) {
        // Nothing is handed out on failure; the messages are this thread's.
        request->usage = {};
        request->endpoint = 0;
        request->completion_tokens = nullptr;
        request->num_completion_tokens = 0;
        request->completion = nullptr;
        // Status 1 hands the messages out too (only the library's next
        // hand-out buffer is missing); without messages both stay empty.
        kr_get_error_stack(&request->message_stack, &request->message_stack_depth);
    }
    release(&stream);
    release(&progress);
}

// ---- JavaScript thread: deliveries ---------------------------------------------------

// Stops this request's deliveries after a failed one, records the first
// failure for the rejection and makes the C generation end after its
// current token.
void delivery_failed(napi_env env, js_generate_request_t *request, kr_status_t status, const char *message) {
    js_clear_exception(env);
    if (!request->delivery_stopped) {
        request->delivery_stopped = true;
        request->async_status = status;
        request->async_message = message;
    }
    kr_orrin_interrupt(request->handle->instance);
}

// Calls the JavaScript callback with one argument. When it throws, keeps
// what it threw (the first time) as the rejection's cause and leaves no
// exception pending.
bool call_callback(napi_env env, js_generate_request_t *request, napi_value callback, napi_value argument) {
    napi_value receiver = nullptr;
    if (napi_get_undefined(env, &receiver) != napi_ok) return false;
    if (napi_call_function(env, receiver, callback, 1, &argument, nullptr) == napi_ok) return true;
    bool pending = false;
    napi_value thrown = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending &&
        napi_get_and_clear_last_exception(env, &thrown) == napi_ok && thrown != nullptr &&
        request->callback_error == nullptr && !request->delivery_stopped) {
        napi_create_reference(env, thrown, 1, &request->callback_error);
    }
    return false;
}

void js_call_token_callback(napi_env env, napi_value callback, void *context, void *data) {
    js_token_message_t *message = static_cast<js_token_message_t *>(data);
    js_generate_request_t *request = static_cast<js_generate_request_t *>(context);
    bool received = message != nullptr;
    char *token = received ? message->token : nullptr;
    free(message);
    if (env == nullptr || callback == nullptr || request == nullptr) {
        free(token);  // the environment is shutting down
        return;
    }
    if (request->delivery_stopped) {
        free(token);
        return;
    }
    if (!received) {
        delivery_failed(env, request, KR_STATUS_RUNTIME_ERROR, "Unable to allocate ts data callback context");
        return;
    }
    if (token == nullptr) {
        delivery_failed(env, request, KR_STATUS_OUT_OF_MEMORY, "Unable to allocate token memory");
        return;
    }
    napi_value string = nullptr;
    bool created = napi_create_string_utf8(env, token, NAPI_AUTO_LENGTH, &string) == napi_ok;
    free(token);
    if (!created) {
        delivery_failed(env, request, KR_STATUS_RUNTIME_ERROR, "Unable to create token string object");
    } else if (!call_callback(env, request, callback, string)) {
        delivery_failed(env, request, KR_STATUS_RUNTIME_ERROR, "Unable to call JS callback");
    }
}

void js_call_progress_callback(napi_env env, napi_value callback, void *context, void *data) {
    js_progress_message_t *message = static_cast<js_progress_message_t *>(data);
    js_generate_request_t *request = static_cast<js_generate_request_t *>(context);
    bool received = message != nullptr;
    float progress = received ? message->progress : 0.0f;
    free(message);
    if (env == nullptr || callback == nullptr || request == nullptr || request->delivery_stopped) return;
    if (!received) {
        delivery_failed(env, request, KR_STATUS_RUNTIME_ERROR, "Unable to allocate ts data callback context");
        return;
    }
    napi_value number = nullptr;
    if (napi_create_double(env, progress, &number) != napi_ok) {
        delivery_failed(env, request, KR_STATUS_RUNTIME_ERROR, "Unable to create progress object");
    } else if (!call_callback(env, request, callback, number)) {
        delivery_failed(env, request, KR_STATUS_RUNTIME_ERROR, "Unable to call JS callback");
    }
}

// Complete routine: the C call is over. Releases the JavaScript thread's
// references on the thread-safe functions; they are finalised once their
// queues have drained.
void js_generate_complete(napi_env env, napi_status, void *data) {
    js_generate_request_t *request = static_cast<js_generate_request_t *>(data);
    napi_delete_async_work(env, request->work);
    request->work = nullptr;
    if (request->stream_function != nullptr) {
        napi_release_threadsafe_function(request->stream_function, napi_tsfn_release);
    }
    if (request->progress_function != nullptr) {
        napi_release_threadsafe_function(request->progress_function, napi_tsfn_release);
    }
    finish_event(env, request);
}

// ---- JavaScript thread: start ----------------------------------------------------------

// Reads the nine options from args[k .. k + 8]. Throws and returns false
// when one cannot be read; copies made so far stay in `params` for
// free_request.
bool js_read_generate_options(napi_env env, const napi_value *args, size_t k, generation_params_t *params) {
    if (!js_read_int32(env, args[k], "Unable to get completionTokenLimit", &params->completion_token_limit)) {
        return false;
    }
    int32_t count = 0;
    if (!js_read_int32(env, args[k + 2], "Unable to get numStopPhrases", &count)) return false;
    if (count <= 0) {
        params->num_stop_phrases = count;
    } else {
        // The array grows with the phrases read, so a count far beyond the
        // array fails at its end instead of reserving memory for the count.
        int32_t capacity = 0;
        for (int32_t i = 0; i < count; i++) {
            if (i == capacity) {
                capacity = capacity == 0 ? 4 : (capacity > count / 2 ? count : capacity * 2);
                void *grown = realloc(params->stop_phrases, static_cast<size_t>(capacity) * sizeof(char *));
                if (grown == nullptr) {
                    js_throw(env, KR_STATUS_OUT_OF_MEMORY, "Unable to allocate memory for stopPhrases");
                    return false;
                }
                params->stop_phrases = static_cast<char **>(grown);
            }
            napi_value element = nullptr;
            if (napi_get_element(env, args[k + 1], static_cast<uint32_t>(i), &element) != napi_ok) {
                js_throw(env, KR_STATUS_INVALID_ARGUMENT, "Unable to get stopPhrases element");
                return false;
            }
            char *phrase = js_read_string(env, element, "Unable to get stopPhrase");
            if (phrase == nullptr) return false;
            params->stop_phrases[i] = phrase;
            params->num_stop_phrases = i + 1;
        }
    }
    double presence = 0, frequency = 0, temperature = 0, top_p = 0;
    if (!js_read_int32(env, args[k + 3], "Unable to get seed", &params->seed) ||
        !js_read_double(env, args[k + 4], "Unable to get presencePenalty", &presence) ||
        !js_read_double(env, args[k + 5], "Unable to get frequencyPenalty", &frequency) ||
        !js_read_double(env, args[k + 6], "Unable to get temperature", &temperature) ||
        !js_read_double(env, args[k + 7], "Unable to get topP", &top_p) ||
        !js_read_int32(env, args[k + 8], "Unable to get numTopChoices", &params->num_top_choices)) {
        return false;
    }
    params->presence_penalty = static_cast<float>(presence);
    params->frequency_penalty = static_cast<float>(frequency);
    params->temperature = static_cast<float>(temperature);
    params->top_p = static_cast<float>(top_p);
    return true;
}

// Reads imageWidth, imageHeight and the image Buffer at args[k .. k + 2]
// and copies the image's width × height × 3 bytes. A Buffer shorter than
// that is refused: the C call would read past its end.
bool read_image(napi_env env, const napi_value *args, size_t k, js_generate_request_t *request) {
    if (!js_read_int32(env, args[k], "Unable to get the imageWidth", &request->image_width) ||
        !js_read_int32(env, args[k + 1], "Unable to get the imageHeight", &request->image_height)) {
        return false;
    }
    void *data = nullptr;
    size_t length = 0;
    if (napi_get_buffer_info(env, args[k + 2], &data, &length) != napi_ok) {
        js_throw(env, KR_STATUS_INVALID_ARGUMENT, "Unable to get the image");
        return false;
    }
    // Widths and heights below 1 go to the C call, which refuses them.
    uint64_t needed = 0;
    if (request->image_width > 0 && request->image_height > 0) {
        needed = static_cast<uint64_t>(request->image_width) * static_cast<uint64_t>(request->image_height) * 3;
    }
    if (needed > length) {
        js_throw(env, KR_STATUS_INVALID_ARGUMENT, "Unable to get the image");
        return false;
    }
    request->image = static_cast<uint8_t *>(malloc(needed > 0 ? needed : 1));
    if (request->image == nullptr) {
        js_throw(env, KR_STATUS_OUT_OF_MEMORY, "Unable to get the image");
        return false;
    }
    if (needed > 0) memcpy(request->image, data, needed);
    return true;
}

// Creates a thread-safe function for `callback` with the request as its
// context. Throws RUNTIME_ERROR with `message` on failure.
bool create_function(napi_env env, napi_value callback, napi_value name, napi_finalize finalize,
                     napi_threadsafe_function_call_js call_js, js_generate_request_t *request,
                     napi_threadsafe_function *out, const char *message) {
    if (napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, nullptr, finalize, request, call_js, out) ==
        napi_ok) {
        return true;
    }
    *out = nullptr;
    js_throw(env, KR_STATUS_RUNTIME_ERROR, message);
    return false;
}

// Undoes a start that failed after the request was allocated (an exception
// is pending). The promise never reached JavaScript: it is resolved so that
// Node frees it. Thread-safe functions already created are aborted; their
// finalisers free the request.
void abandon(napi_env env, js_generate_request_t *request) {
    if (request->work != nullptr) napi_delete_async_work(env, request->work);
    request->work = nullptr;
    if (request->deferred != nullptr) {
        napi_value undefined = nullptr;
        napi_get_undefined(env, &undefined);
        napi_resolve_deferred(env, request->deferred, undefined);
        request->deferred = nullptr;
    }
    if (request->handle != nullptr) js_release_instance(request->handle);
    request->pending = (request->stream_function != nullptr) + (request->progress_function != nullptr);
    if (request->pending == 0) {
        free_request(request);
        return;
    }
    if (request->stream_function != nullptr)
        napi_release_threadsafe_function(request->stream_function, napi_tsfn_abort);
    if (request->progress_function != nullptr) {
        napi_release_threadsafe_function(request->progress_function, napi_tsfn_abort);
    }
}

// Argument positions of the three functions.
struct request_layout_t {
    size_t argument_room;  // arguments read by napi_get_cb_info
    int prompt;            // -1: none
    int image;             // position of imageWidth, -1: none
    int options;           // position of the nine options; -1: only completionTokenLimit
    size_t stream_callback;
    int progress_callback;  // -1: none
    const char *resource_name;
    const char *work_message;
};

const request_layout_t k_layouts[] = {
    /* REQUEST_GENERATE */ {12, 1, -1, 2, 11, -1, "orrin_generate", "Unable to create async generate work"},
    /* REQUEST_GENERATE_WITH_IMAGE */
    {17, 1, 2, 5, 14, 15, "orrin_generate_with_image", "Unable to create async generateWithImage work"},
    /* REQUEST_GENERATE_OCR */
    {7, -1, 1, -1, 5, 6, "orrin_generate_ocr", "Unable to create async generateWithImage work"},
};

napi_value start_request(napi_env env, napi_callback_info info, request_kind_t kind) {
    const request_layout_t &layout = k_layouts[kind];
    napi_value args[17];
    if (!js_get_arguments(env, info, layout.argument_room, args)) return nullptr;
    js_generate_request_t *request = static_cast<js_generate_request_t *>(calloc(1, sizeof(js_generate_request_t)));
    if (request == nullptr) {
        js_throw(env, KR_STATUS_OUT_OF_MEMORY, "Unable to allocate generate data");
        return nullptr;
    }
    request->kind = kind;
    request->handle = js_claim_instance(env, args[0]);
    if (request->handle == nullptr) {
        free_request(request);
        return nullptr;
    }
    bool read = true;
    if (layout.prompt >= 0) {
        request->prompt = js_read_string(env, args[layout.prompt], "Unable to get the prompt");
        read = request->prompt != nullptr;
    }
    if (read && layout.image >= 0) read = read_image(env, args, static_cast<size_t>(layout.image), request);
    if (read && layout.options >= 0) {
        read = js_read_generate_options(env, args, static_cast<size_t>(layout.options), &request->params);
    } else if (read) {
        // generate_ocr: only completionTokenLimit, after the image.
        read = js_read_int32(env, args[layout.image + 3], "Unable to get completionTokenLimit",
                             &request->params.completion_token_limit);
    }
    if (!read) {
        abandon(env, request);
        return nullptr;
    }

    napi_value promise = nullptr, name = nullptr;
    if (napi_create_promise(env, &request->deferred, &promise) != napi_ok) {
        request->deferred = nullptr;
        js_throw(env, KR_STATUS_RUNTIME_ERROR, "Unable to create Promise object");
        abandon(env, request);
        return nullptr;
    }
    if (napi_create_string_utf8(env, layout.resource_name, NAPI_AUTO_LENGTH, &name) != napi_ok) {
        js_throw(env, KR_STATUS_OUT_OF_MEMORY, "Unable to create resource name");
        abandon(env, request);
        return nullptr;
    }
    if (js_is_function(env, args[layout.stream_callback]) &&
        !create_function(env, args[layout.stream_callback], name, finalize_stream_function, js_call_token_callback,
                         request, &request->stream_function, "Unable to create stream callback ts_function")) {
        abandon(env, request);
        return nullptr;
    }
    if (layout.progress_callback >= 0 && js_is_function(env, args[layout.progress_callback]) &&
        !create_function(env, args[layout.progress_callback], name, finalize_progress_function,
                         js_call_progress_callback, request, &request->progress_function,
                         "Unable to create progress callback ts_function")) {
        abandon(env, request);
        return nullptr;
    }
    if (napi_create_async_work(env, nullptr, name, js_generate_execute, js_generate_complete, request,
                               &request->work) != napi_ok) {
        request->work = nullptr;
        js_throw(env, KR_STATUS_RUNTIME_ERROR, layout.work_message);
        abandon(env, request);
        return nullptr;
    }
    request->pending = 1 + (request->stream_function != nullptr) + (request->progress_function != nullptr);
    request->queued = true;
    if (napi_queue_async_work(env, request->work) != napi_ok) {
        request->queued = false;
        js_throw(env, KR_STATUS_RUNTIME_ERROR, layout.work_message);
        abandon(env, request);
        return nullptr;
    }
    return promise;
}

}  // namespace

napi_value js_generate(napi_env env, napi_callback_info info) { return start_request(env, info, REQUEST_GENERATE); }

napi_value js_generate_with_image(napi_env env, napi_callback_info info) {
    return start_request(env, info, REQUEST_GENERATE_WITH_IMAGE);
}

napi_value js_generate_ocr(napi_env env, napi_callback_info info) {
    return start_request(env, info, REQUEST_GENERATE_OCR);
}
