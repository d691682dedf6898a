// The generation loop behind kr_orrin_generate and
// kr_orrin_generate_with_image: encode the prompt, run it through the network
// in one pass (for an image request: the image pass of api/image_prompt.h),
// then per token choose, score, decode, stream and test the end conditions.
#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "api/generation_common.h"
#include "api/image_prompt.h"
#include "api/instance.h"
#include "core/error_stack.h"
#include "model/network.h"
#include "tokenizer/tokenizer.h"

namespace {

// What a caller asks of one generation.
struct generation_request_t {
    const char *prompt;
    int32_t completion_token_limit;  // -1: up to the context length
    const char **stop_phrases;
    int32_t num_stop_phrases;
    int32_t seed;  // -1: continue the instance's random stream
    float presence_penalty;
    float frequency_penalty;
    float temperature;
    float top_p;
    int32_t num_top_choices;
    kr_orrin_stream_callback_t stream_callback;
    void *stream_callback_context;
    image_prompt_t *image;  // an image request of the vision-language network, or null
};

// Where the results go; every pointer is checked non-NULL before the loop.
struct generation_outputs_t {
    kr_orrin_usage_t *usage;
    kr_orrin_endpoint_t *endpoint;
    kr_orrin_completion_token_t **completion_tokens;
    int32_t *num_completion_tokens;
    char **completion;
};

// Per-call state, released by finish_generation on every path after the
// prompt was encoded.
struct generation_state_t {
    network_t *network;
    int32_t num_top_choices;
    int32_t *prompt_ids;                   // [prompt length], from tokenizer_encode
    int32_t capacity;                      // records allocated, zeroed past those written
    kr_orrin_completion_token_t *records;  // [capacity]; one per generated token
    completion_text_t completion;          // the streamed text
};

void release_records(kr_orrin_completion_token_t *records, int32_t count) {
    if (records == nullptr) return;
    for (int32_t i = 0; i < count; i++) {
        free(records[i].token.token);
        for (int32_t j = 0; j < records[i].num_top_choices; j++) free(records[i].top_choices[j].token);
        free(records[i].top_choices);
    }
    free(records);
}

// The records start at RECORDS_INITIAL_COUNT entries (or `most`, when
// fewer) and double as tokens are generated, up to `most`: a long context
// or a generation without a token limit costs memory only for the tokens
// that exist. Makes record `index` (< most) available, zeroed; status 1
// when memory runs out (the old records stay the state's).
constexpr int64_t RECORDS_INITIAL_COUNT = 256;

kr_status_t reserve_record(generation_state_t *state, int32_t index, int32_t most) {
    if (index < state->capacity) return KR_STATUS_SUCCESS;
    const int64_t capacity = std::min<int64_t>(
        std::max<int64_t>({int64_t{2} * state->capacity, RECORDS_INITIAL_COUNT, int64_t{index} + 1}), most);
    kr_orrin_completion_token_t *grown = static_cast<kr_orrin_completion_token_t *>(
        api_realloc(state->records, static_cast<size_t>(capacity) * sizeof(kr_orrin_completion_token_t)));
    if (grown == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    memset(grown + state->capacity, 0,
           static_cast<size_t>(capacity - state->capacity) * sizeof(kr_orrin_completion_token_t));
    state->records = grown;
    state->capacity = static_cast<int32_t>(capacity);
    return KR_STATUS_SUCCESS;
}

// Rewinds the network to position 0 and frees what the state still owns.
void finish_generation(generation_state_t *state) {
    network_driver.rewind(state->network);
    free(state->prompt_ids);
    release_records(state->records, state->capacity);
    free(state->completion.text);
    *state = generation_state_t{};
}

// The argument checks of the generate functions after the instance; status
// 0 when every argument is acceptable.
kr_status_t check_generation_arguments(const generation_request_t &request, const generation_outputs_t &outputs) {
    if (request.prompt == nullptr || request.prompt[0] == '\0') {
        error_stack_push(&ERROR_ARGUMENT_NULL, "prompt");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (request.completion_token_limit != -1 && request.completion_token_limit < 1) {
        error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, "completion_token_limit", request.completion_token_limit, 1);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (request.num_stop_phrases < 0) {
        error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, "num_stop_phrases", request.num_stop_phrases, 0);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (request.num_stop_phrases > 0) {
        if (!argument_given(request.stop_phrases, "stop_phrases")) return KR_STATUS_INVALID_ARGUMENT;
        for (int32_t i = 0; i < request.num_stop_phrases; i++) {
            if (request.stop_phrases[i] == nullptr || request.stop_phrases[i][0] == '\0') {
                error_stack_push(&ERROR_ARGUMENT_ELEMENT_NULL, "stop_phrases", i);
                return KR_STATUS_INVALID_ARGUMENT;
            }
        }
    } else if (request.stop_phrases != nullptr) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "num_stop_phrases");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (request.seed < -1) {
        error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, "seed", request.seed, -1);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // NaN and the infinities are refused as not finite before the range
    // checks: an infinite temperature or penalty would turn every logit into
    // the same value or into NaN and sample noise.
    const struct {
        const char *name;
        float value;
    } non_negative[] = {{"presence_penalty", request.presence_penalty},
                        {"frequency_penalty", request.frequency_penalty},
                        {"temperature", request.temperature}};
    for (const auto &parameter : non_negative) {
        if (!argument_finite(parameter.value, parameter.name)) return KR_STATUS_INVALID_ARGUMENT;
        if (parameter.value < 0.0f) {
            error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM_F, parameter.name, static_cast<double>(parameter.value),
                             0.0);
            return KR_STATUS_INVALID_ARGUMENT;
        }
    }
    if (!argument_finite(request.top_p, "top_p")) return KR_STATUS_INVALID_ARGUMENT;
    if (!(request.top_p > 0.0f && request.top_p <= 1.0f)) {
        error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE_F, "top_p", static_cast<double>(request.top_p),
                         static_cast<double>(FLT_MIN), 1.0);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (static_cast<uint32_t>(request.num_top_choices) > KR_ORRIN_MAX_TOP_CHOICES) {
        error_stack_push(&ERROR_ARGUMENT_OUT_OF_RANGE, "num_top_choices", request.num_top_choices, 0,
                         KR_ORRIN_MAX_TOP_CHOICES);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const struct {
        const char *name;
        const void *pointer;
    } outs[] = {{"usage", outputs.usage},
                {"endpoint", outputs.endpoint},
                {"completion_tokens", outputs.completion_tokens},
                {"num_completion_tokens", outputs.num_completion_tokens},
                {"completion", outputs.completion}};
    for (const auto &out : outs) {
        if (!argument_given(out.pointer, out.name)) return KR_STATUS_INVALID_ARGUMENT;
    }
    return KR_STATUS_SUCCESS;
}

// Whether a stop phrase occurs in the completion text that the newest piece
// (appended at byte `piece_start`) can have completed: a phrase found now
// must end inside the piece, so it starts at most its length - 1 bytes before.
bool stop_phrase_completed(const generation_state_t &state, const generation_request_t &request,
                           size_t piece_start) {
    for (int32_t i = 0; i < request.num_stop_phrases; i++) {
        const char *phrase = request.stop_phrases[i];
        const size_t reach = strlen(phrase) - 1;
        const size_t from = piece_start > reach ? piece_start - reach : 0;
        if (strstr(state.completion.text + from, phrase) != nullptr) return true;
    }
    return false;
}

kr_status_t generate_completion(kr_orrin_t *instance, const generation_request_t &request,
                                const generation_outputs_t &outputs) {
    instance->interrupt_requested.store(false, std::memory_order_relaxed);
    kr_status_t status = check_generation_arguments(request, outputs);
    if (status != KR_STATUS_SUCCESS) return status;

    const tokenizer_t *tokenizer = instance->tokenizer;
    const int32_t vocabulary = tokenizer_vocab_size(tokenizer);
    const int32_t eos = tokenizer_eos_id(tokenizer);
    const int32_t context_length = network_context_length(instance->network);
    if (request.seed != -1) instance->sampler->rng_state = static_cast<uint64_t>(request.seed);
    memset(instance->token_counts, 0, static_cast<size_t>(vocabulary) * sizeof(int32_t));

    generation_state_t state = {};
    state.network = instance->network;
    state.num_top_choices = request.num_top_choices;
    int32_t n = 0;
    status = tokenizer_encode(tokenizer, request.prompt, true, false, &n, &state.prompt_ids);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("3e3532c");
        return status;
    }
    if (n < 1) {
        // Text that encodes to nothing leaves nothing to continue from.
        error_stack_push(&ERROR_ARGUMENT_INVALID, "prompt");
        finish_generation(&state);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (n >= context_length) {
        error_stack_push(&ERROR_NOT_SUPPORTED, "Prompt length is not smaller than model's context length");
        finish_generation(&state);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // An image request runs more rows than its n prompt ids (the template
    // and the image): the limit keeps the network's position below the
    // context length all the same.
    if (request.image != nullptr && (status = image_prompt_prepare(instance->network, request.image, n)) !=
                                        KR_STATUS_SUCCESS) {
        finish_generation(&state);
        return status;
    }
    const int32_t last_position = context_length - (request.image != nullptr ? request.image->extra_positions : 0);
    // n < last_position here, so neither sum overflows and capacity >= 1.
    const int32_t position_limit = request.completion_token_limit == -1
                                       ? last_position
                                       : static_cast<int32_t>(std::min<int64_t>(
                                             static_cast<int64_t>(n) + request.completion_token_limit, last_position));
    memcpy(instance->token_history, state.prompt_ids, static_cast<size_t>(n) * sizeof(int32_t));
    const int32_t most_records = position_limit - n;
    if (reserve_record(&state, 0, most_records) != KR_STATUS_SUCCESS) {
        finish_generation(&state);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    if (start_completion(&state.completion, most_records) != KR_STATUS_SUCCESS) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        finish_generation(&state);
        return KR_STATUS_OUT_OF_MEMORY;
    }

    int32_t position = 0;       // tokens already run through the network
    pending_text_t pending = {n, 0};  // from the first generated position
    int32_t step = n;           // tokens the next pass runs
    kr_orrin_endpoint_t endpoint = ENDPOINT_END_OF_SEQUENCE;
    bool finished = false;
    while (!finished) {
        const int32_t *ids = instance->token_history + position;
        if (request.image != nullptr && position == 0) {
            status = image_prompt_pass(instance->network, request.image, ids, step, instance->logits, vocabulary);
        } else if ((status = network_driver.forward(instance->network, ids, step, instance->logits, vocabulary)) !=
                   KR_STATUS_SUCCESS) {
            KR_TRACE("2105042");
        }
        if (status != KR_STATUS_SUCCESS) break;
        position += step;

        memcpy(instance->penalised_logits, instance->logits, static_cast<size_t>(vocabulary) * sizeof(float));
        apply_penalties(instance->penalised_logits, instance->token_counts, vocabulary, request.presence_penalty,
                        request.frequency_penalty);
        // The prompt pass leaves large buffers in the scratch cache that the
        // one-token steps never reuse.
        if (step > 1 && instance->device_context != nullptr) scratch_clear(instance->device_context);

        const int32_t token =
            sample_next_token(instance->sampler, instance->penalised_logits, request.temperature, request.top_p);
        instance->token_history[position] = token;
        instance->token_counts[token]++;
        if ((status = reserve_record(&state, position - n, most_records)) != KR_STATUS_SUCCESS) break;
        status = compute_log_probs(tokenizer, instance->logits, vocabulary, instance->log_probs, token,
                                   request.num_top_choices, &state.records[position - n]);
        if (status != KR_STATUS_SUCCESS) break;

        const size_t piece_start = state.completion.length;
        status = stream_pending_text(tokenizer, instance->token_history, position,
                                     instance->token_history[pending.first - 1], &pending, &state.completion,
                                     request.stream_callback, request.stream_callback_context);
        if (status != KR_STATUS_SUCCESS) break;
        if (state.completion.length > piece_start && stop_phrase_completed(state, request, piece_start)) {
            endpoint = ENDPOINT_STOP_PHRASE;
            finished = true;
        }

        if (position + 1 == position_limit) {
            endpoint = ENDPOINT_COMPLETION_TOKEN_LIMIT;
            finished = true;
        }
        if (token == eos) {
            endpoint = ENDPOINT_END_OF_SEQUENCE;
            finished = true;
        }
        if (generation_interrupted(instance)) {
            endpoint = ENDPOINT_INTERRUPTED;
            finished = true;
        }
        step = 1;
    }
    if (!finished) {
        finish_generation(&state);
        return status;
    }

    const int32_t generated = position + 1 - n;
    *outputs.usage = kr_orrin_usage_t{n, generated};
    *outputs.endpoint = endpoint;
    *outputs.completion_tokens = state.records;
    *outputs.num_completion_tokens = generated;
    *outputs.completion = state.completion.text;
    state.records = nullptr;
    state.completion.text = nullptr;
    finish_generation(&state);
    return KR_STATUS_SUCCESS;
}

}  // namespace

kr_status_t kr_orrin_generate(kr_orrin_t *object, const char *prompt, int32_t completion_token_limit,
                              const char **stop_phrases, int32_t num_stop_phrases, int32_t seed,
                              float presence_penalty, float frequency_penalty, float temperature, float top_p,
                              int32_t num_top_choices, kr_orrin_stream_callback_t stream_callback,
                              void *stream_callback_context, kr_orrin_usage_t *usage, kr_orrin_endpoint_t *endpoint,
                              kr_orrin_completion_token_t **completion_tokens, int32_t *num_completion_tokens,
                              char **completion) {
    error_stack_begin();
    if (!argument_given(object, "object")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!network_generates_text(object->network)) {
        error_stack_push(&ERROR_NOT_SUPPORTED, "This Orrin model doesn't support `kr_orrin_generate`");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const generation_request_t request = {prompt,           completion_token_limit, stop_phrases,
                                          num_stop_phrases, seed,                   presence_penalty,
                                          frequency_penalty, temperature,           top_p,
                                          num_top_choices,  stream_callback,        stream_callback_context,
                                          nullptr};
    const generation_outputs_t outputs = {usage, endpoint, completion_tokens, num_completion_tokens, completion};
    return generate_completion(object, request, outputs);
}

kr_status_t kr_orrin_generate_with_image(kr_orrin_t *object, const char *prompt, int32_t image_width,
                                         int32_t image_height, const uint8_t *image, int32_t completion_token_limit,
                                         const char **stop_phrases, int32_t num_stop_phrases, int32_t seed,
                                         float presence_penalty, float frequency_penalty, float temperature,
                                         float top_p, int32_t num_top_choices,
                                         kr_orrin_stream_callback_t stream_callback, void *stream_callback_context,
                                         kr_orrin_progress_callback_t progress_callback,
                                         void *progress_callback_context, kr_orrin_usage_t *usage,
                                         kr_orrin_endpoint_t *endpoint,
                                         kr_orrin_completion_token_t **completion_tokens,
                                         int32_t *num_completion_tokens, char **completion) {
    error_stack_begin();
    if (!argument_given(object, "object")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (network_type_of(object->network) != NETWORK_VISION_LANGUAGE) {
        error_stack_push(&ERROR_NOT_SUPPORTED, "This Orrin model doesn't support `kr_orrin_generate_with_image`");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const kr_status_t status = check_image_arguments(image_width, image_height, image);
    if (status != KR_STATUS_SUCCESS) return status;
    image_prompt_t image_prompt = {image, image_width, image_height, progress_callback, progress_callback_context,
                                   0,     0,           0};
    const generation_request_t request = {prompt,           completion_token_limit, stop_phrases,
                                          num_stop_phrases, seed,                   presence_penalty,
                                          frequency_penalty, temperature,           top_p,
                                          num_top_choices,  stream_callback,        stream_callback_context,
                                          &image_prompt};
    const generation_outputs_t outputs = {usage, endpoint, completion_tokens, num_completion_tokens, completion};
    return generate_completion(object, request, outputs);
}

void kr_orrin_delete_completion_tokens(kr_orrin_completion_token_t *tokens, int32_t count) {
    release_records(tokens, count);
}

void kr_orrin_delete_completion(char *completion) { free(completion); }
