// kr_orrin_generate_ocr: reads the text of an image with an OCR network.
//
// One call: the image becomes a global view (and, when it is larger than a
// tile, 2 to 6 tiles); the image step runs the first prompt id, the image
// tokens and the four prompt ids after them through the text layers from
// position 0; then greedy decoding runs one token per step, streaming every
// complete UTF-8 piece, until the end-of-sequence token, the token limit
// or an interrupt. The limit keeps the network's position below the
// context length.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "api/generation_common.h"
#include "api/image_prompt.h"
#include "api/instance.h"
#include "core/backend.h"
#include "core/device_context.h"
#include "core/error_stack.h"
#include "core/ops/elementwise.h"
#include "model/attention.h"
#include "model/layers.h"
#include "model/moe/moe.h"
#include "model/network.h"
#include "model/ocr/ocr_network.h"
#include "model/prefill_progress.h"
#include "model/weights.h"
#include "tokenizer/tokenizer.h"

#define TAG_STEP "2105042"
#define TAG_PREPROCESS "eae81eb"
#define TAG_PROGRESS_RECORD "40e8355"
#define TAG_EMBEDDING_ROW "d134232"
#define TAG_EMBED "b13b7b9"
#define TAG_UPLOAD "aba5af0"
#define TAG_ENCODE "dc5cdbd"
#define TAG_IMAGE_ROWS "8c4b818"
#define TAG_LAST_CONCAT "a22a211"
#define TAG_UNTILED_COPY "5cd3358"
#define TAG_FIRST_BLOCK "b11e936"
#define TAG_MOE_BLOCK "5ad5b59"
#define TAG_FINAL_NORM "98942bb"
#define TAG_ZERO "d48b2f2"
#define TAG_OUTPUT "bbd9c19"
#define TAG_READ_BACK "d8cd1c6"

#ifdef _WIN32
#define OCR_LARGE_IMAGE_WARNING                                                                                    \
    " [WARN] Large image detected - input processing will take additional time. To improve performance, consider " \
    "downscaling the image.\n"
#else
#define OCR_LARGE_IMAGE_WARNING                                                                                   \
    "\33[33m [WARN] Large image detected - input processing will take additional time. To improve performance, " \
    "consider downscaling the image.\33[0m\n"
#endif

namespace {

// What a caller asks of one OCR call.
struct ocr_request_t {
    int32_t width;
    int32_t height;
    const uint8_t *image;  // width x height RGB8 pixels
    int32_t completion_token_limit;
    kr_orrin_stream_callback_t stream_callback;
    void *stream_callback_context;
    kr_orrin_progress_callback_t progress_callback;
    void *progress_callback_context;
};

// The image's layout in tokens and its preprocessed planes.
struct ocr_image_t {
    int32_t columns, rows;        // tile grid; 0 x 0 when the image is not tiled
    int32_t global_height_tokens;  // the global view's token grid
    int32_t global_width_tokens;
    int32_t tile_height_tokens;  // one tile's token grid (tiled images)
    int32_t tile_width_tokens;
    int64_t image_rows;  // tile tokens + global tokens + the separator
    float *global;       // 3 planes of global_height x global_width
    float *tiles;        // columns x rows tiles of 3 planes of tile_size^2, or null
};

int32_t tile_count(const ocr_image_t &image) { return image.columns * image.rows; }
int32_t global_tokens(const ocr_image_t &image) { return image.global_height_tokens * image.global_width_tokens; }
int32_t tile_tokens(const ocr_image_t &image) { return image.tile_height_tokens * image.tile_width_tokens; }

// The token grids of the global view and of a tile, the tile grid, and the
// rows the image takes in the sequence. Status 3 (210) when the model's
// encoder cannot encode its own view or tile sizes.
kr_status_t plan_image(const ocr_network_t *body, int32_t width, int32_t height, ocr_image_t *plan) {
    const ocr_image_params_t *params = body->image_params;
    int32_t channels = 0;
    if (ocr_encoder_output_size(body->window_encoder, params->global_height, params->global_width, &channels,
                                &plan->global_height_tokens, &plan->global_width_tokens) != KR_STATUS_SUCCESS) {
        return layer_value_refused();
    }
    plan->image_rows = static_cast<int64_t>(global_tokens(*plan)) + 1;
    if (!ocr_choose_tile_grid(width, height, params->tile_size, &plan->columns, &plan->rows)) {
        plan->columns = plan->rows = 0;
        return KR_STATUS_SUCCESS;
    }
    if (ocr_encoder_output_size(body->window_encoder, params->tile_size, params->tile_size, &channels,
                                &plan->tile_height_tokens, &plan->tile_width_tokens) != KR_STATUS_SUCCESS) {
        return layer_value_refused();
    }
    plan->image_rows += static_cast<int64_t>(tile_count(*plan)) * tile_tokens(*plan);
    return KR_STATUS_SUCCESS;
}

// The global view and the tiles as float planes.
kr_status_t preprocess(const ocr_network_t *body, const ocr_request_t &request, ocr_image_t *image) {
    const ocr_image_params_t *params = body->image_params;
    if (tile_count(*image) > 0) {
        log_printf("%s", OCR_LARGE_IMAGE_WARNING);
        KR_RETURN_IF_ERROR(ocr_tile_planes(params, request.width, request.height, request.image, image->columns,
                                           image->rows, &image->tiles),
                           TAG_PREPROCESS);
    }
    KR_RETURN_IF_ERROR(
        ocr_global_view_planes(params, request.width, request.height, request.image, &image->global),
        TAG_PREPROCESS);
    return KR_STATUS_SUCCESS;
}

// A scratch buffer of `floats` values, pushing 804 when there is none.
kr_status_t take_scratch(device_context_t *context, int64_t floats, buffer_t **out) {
    *out = layer_scratch(context, floats);
    return *out != nullptr ? KR_STATUS_SUCCESS : layer_allocation_failed(&ERROR_BUFFER_ALLOC);
}

// A new scratch buffer holding `floats` host values.
kr_status_t upload(device_context_t *context, const float *values, int64_t floats, buffer_t **out) {
    KR_RETURN_IF_ERROR(take_scratch(context, floats, out), TAG_UPLOAD);
    const kr_status_t status = memory_ops.buffer_write[context->backend_kind](context->backend, *out, values, 0,
                                                                              static_cast<int32_t>(floats * 4));
    if (status != KR_STATUS_SUCCESS) KR_TRACE(TAG_UPLOAD);
    return status;
}

// Rows `ids` of the embedding table into the first rows of x.
kr_status_t embed(const ocr_network_t *body, const int32_t *ids, int32_t count, buffer_t *x) {
    device_context_t *context = body->context;
    float *rows = static_cast<float *>(memory_ops.buffer_map[context->backend_kind](context->backend, x, false));
    if (rows == nullptr) return layer_allocation_failed(&ERROR_OUT_OF_MEMORY);
    kr_status_t status = KR_STATUS_SUCCESS;
    for (int32_t i = 0; i < count && status == KR_STATUS_SUCCESS; i++) {
        status = body->embedding->fetch_row(context, body->embedding,
                                            rows + static_cast<int64_t>(i) * body->hidden_size, ids[i]);
    }
    memory_ops.buffer_unmap[context->backend_kind](context->backend, x, status == KR_STATUS_SUCCESS);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_EMBEDDING_ROW);
        KR_TRACE(TAG_EMBED);
    }
    return status;
}

}  // namespace

// Copies a_rows rows of hidden_size from the start of a, then b_rows rows
// from the start of b, then c_rows rows of c from byte c_byte_offset, into
// output one after another. Parts of 0 rows are skipped.
kr_status_t concat_three_buffers(const ocr_network_t *body, buffer_t *a, buffer_t *b, buffer_t *c, int32_t a_rows,
                                 int32_t b_rows, int32_t c_rows, int32_t c_byte_offset, buffer_t *output) {
    const int32_t row_bytes = body->hidden_size * 4;
    const struct {
        buffer_t *input;
        int32_t rows;
        int32_t offset;
    } parts[] = {{a, a_rows, 0}, {b, b_rows, 0}, {c, c_rows, c_byte_offset}};
    int32_t written = 0;
    for (const auto &part : parts) {
        if (part.rows == 0) continue;
        const unary_args_t copy = {output, part.input, part.rows * row_bytes, written, part.offset};
        KR_RETURN_IF_ERROR(layer_run_op(body->context, OP_COPY, &copy), TAG_IMAGE_ROWS);
        written += part.rows * row_bytes;
    }
    return KR_STATUS_SUCCESS;
}

namespace {

// The image tokens in sequence order (tiles, global view, separator) in a
// new scratch buffer `*rows` of image_rows x hidden_size.
kr_status_t encode_image(ocr_network_t *body, prefill_progress_t *progress, const ocr_image_t &image,
                         buffer_t **rows) {
    device_context_t *context = body->context;
    const ocr_image_params_t *params = body->image_params;
    const int64_t hidden = body->hidden_size;
    const int32_t tiles = tile_count(image);
    buffer_t *planes = nullptr, *global = nullptr, *tile_rows = nullptr;
    kr_status_t status = KR_STATUS_SUCCESS;
    do {
        const int64_t view_floats = 3 * static_cast<int64_t>(params->global_height) * params->global_width;
        if ((status = upload(context, image.global, view_floats, &planes)) != KR_STATUS_SUCCESS ||
            (status = take_scratch(context, global_tokens(image) * hidden, &global)) != KR_STATUS_SUCCESS) {
            break;
        }
        if (progress != nullptr) prefill_progress_begin(progress, tiles > 0 ? 30.0f : 90.0f);
        if ((status = ocr_encode_images(body, progress, params->global_height, params->global_width, 1, planes,
                                        image.global_height_tokens, image.global_width_tokens, global_tokens(image),
                                        global)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_ENCODE);
            break;
        }
        scratch_release(context, planes);
        planes = nullptr;
        if ((status = take_scratch(context, image.image_rows * hidden, rows)) != KR_STATUS_SUCCESS) break;
        if (tiles == 0) {
            // The global tokens, then the separator.
            status = concat_three_buffers(body, global, body->separator, global, global_tokens(image), 1, 0, 0, *rows);
            if (status != KR_STATUS_SUCCESS) KR_TRACE(TAG_UNTILED_COPY);
            break;
        }
        const int64_t m = params->tile_size;
        if ((status = upload(context, image.tiles, tiles * 3 * m * m, &planes)) != KR_STATUS_SUCCESS ||
            (status = take_scratch(context, static_cast<int64_t>(tiles) * tile_tokens(image) * hidden, &tile_rows)) !=
                KR_STATUS_SUCCESS) {
            break;
        }
        if (progress != nullptr) prefill_progress_begin(progress, 60.0f);
        if ((status = ocr_encode_images(body, progress, params->tile_size, params->tile_size, tiles, planes,
                                        image.tile_height_tokens, image.tile_width_tokens, tile_tokens(image),
                                        tile_rows)) != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_ENCODE);
            break;
        }
        status = concat_three_buffers(body, tile_rows, global, body->separator, tiles * tile_tokens(image),
                                      global_tokens(image), 1, 0, *rows);
    } while (false);
    scratch_release(context, tile_rows);
    scratch_release(context, global);
    scratch_release(context, planes);
    return status;
}

// The text layers over n rows of x from the network's position, then the
// logits of the last row into the instance's logits. Advances the position.
kr_status_t text_layers(kr_orrin_t *instance, ocr_network_t *body, prefill_progress_t *progress, buffer_t *x,
                        int32_t n) {
    device_context_t *context = body->context;
    KR_RETURN_IF_ERROR(decoder_block_forward(body->first_block, body->first_rope, body->caches[0], x, n,
                                             body->position),
                       TAG_FIRST_BLOCK);
    if (progress != nullptr) prefill_progress_begin(progress, 10.0f);
    for (int32_t k = 1; k < body->layer_count; k++) {
        KR_RETURN_IF_ERROR(moe_block_forward(body->moe_blocks[k - 1], body->moe_rope, body->caches[k], x, n,
                                             body->position),
                           TAG_MOE_BLOCK);
        if (progress != nullptr) prefill_progress_step(progress, k, body->layer_count - 1);
    }
    body->position += n;
    const int32_t last = (n - 1) * body->hidden_size * 4;
    KR_RETURN_IF_ERROR(rms_norm_forward(body->final_norm, 1, x, x, last, last), TAG_FINAL_NORM);

    const int32_t rows = static_cast<int32_t>(body->output->rows);
    buffer_t *logits = nullptr;
    KR_RETURN_IF_ERROR(take_scratch(context, rows, &logits), TAG_OUTPUT);
    kr_status_t status = KR_STATUS_SUCCESS;
    const fill_args_t zero = {logits, rows * 4, 0};
    if ((status = layer_run_op(context, OP_ZERO, &zero)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_ZERO);
    } else if ((status = layer_multiply(context, body->output, logits, x, 1, 0, last)) != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_OUTPUT);
    } else {
        // The output has a row for every token (checked at load).
        const int32_t vocabulary = tokenizer_vocab_size(instance->tokenizer);
        status = memory_ops.buffer_read[context->backend_kind](context->backend, logits, instance->logits, 0,
                                                               vocabulary * 4);
        if (status != KR_STATUS_SUCCESS) KR_TRACE(TAG_READ_BACK);
    }
    scratch_release(context, logits);
    return status;
}

// The image step: the first prompt id, the image rows and the four prompt
// ids after the image, from position 0.
kr_status_t image_step(kr_orrin_t *instance, ocr_network_t *body, prefill_progress_t *progress,
                       const ocr_image_t &image) {
    device_context_t *context = body->context;
    const int64_t n = image.image_rows + OCR_PROMPT_ROWS;
    buffer_t *prompt = nullptr, *rows = nullptr, *x = nullptr;
    kr_status_t status = KR_STATUS_SUCCESS;
    do {
        if ((status = take_scratch(context, OCR_PROMPT_ID_COUNT * static_cast<int64_t>(body->hidden_size),
                                   &prompt)) != KR_STATUS_SUCCESS ||
            (status = embed(body, OCR_PROMPT_IDS, OCR_PROMPT_ID_COUNT, prompt)) != KR_STATUS_SUCCESS ||
            (status = encode_image(body, progress, image, &rows)) != KR_STATUS_SUCCESS ||
            (status = take_scratch(context, n * body->hidden_size, &x)) != KR_STATUS_SUCCESS) {
            break;
        }
        // Prompt id 0, the image rows, prompt ids 2 to 5 (id 1 marks the
        // image's place and is not run).
        status = concat_three_buffers(body, prompt, rows, prompt, 1, static_cast<int32_t>(image.image_rows), 4,
                                      2 * body->hidden_size * 4, x);
        if (status != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_LAST_CONCAT);
            break;
        }
        scratch_release(context, rows);
        rows = nullptr;
        status = text_layers(instance, body, progress, x, static_cast<int32_t>(n));
    } while (false);
    scratch_release(context, x);
    scratch_release(context, rows);
    scratch_release(context, prompt);
    return status;
}

// One later step: the previous token at the network's position.
kr_status_t token_step(kr_orrin_t *instance, ocr_network_t *body, int32_t token) {
    buffer_t *x = nullptr;
    KR_RETURN_IF_ERROR(take_scratch(body->context, body->hidden_size, &x), TAG_EMBED);
    kr_status_t status = embed(body, &token, 1, x);
    if (status == KR_STATUS_SUCCESS) status = text_layers(instance, body, nullptr, x, 1);
    scratch_release(body->context, x);
    return status;
}

// The first index of the largest logit; a NaN never wins.
int32_t greedy_token(const float *logits, int32_t count) {
    int32_t best = 0;
    float best_value = -INFINITY;
    for (int32_t i = 0; i < count; i++) {
        if (logits[i] > best_value) {
            best_value = logits[i];
            best = i;
        }
    }
    return best;
}

// Per-call resources, released by release_call on every path.
struct ocr_call_t {
    ocr_image_t image;
    prefill_progress_t *progress;
    completion_text_t completion;
};

void release_call(ocr_call_t *call) {
    free(call->image.tiles);
    free(call->image.global);
    free(call->progress);
    free(call->completion.text);
    *call = ocr_call_t{};
}

// The decoding loop after the set-up: steps, greedy choice, streaming of
// complete text, end tests. Writes the endpoint on success.
kr_status_t decode(kr_orrin_t *instance, ocr_network_t *body, const ocr_request_t &request, int64_t limit,
                   ocr_call_t *call, kr_orrin_endpoint_t *endpoint) {
    const tokenizer_t *tokenizer = instance->tokenizer;
    const int32_t vocabulary = tokenizer_vocab_size(tokenizer);
    const int32_t eos = tokenizer_eos_id(tokenizer);
    pending_text_t pending = {0, 0};  // from the first generated token
    for (int32_t i = 0;; i++) {
        kr_status_t status = i == 0 ? image_step(instance, body, call->progress, call->image)
                                    : token_step(instance, body, instance->token_history[i - 1]);
        if (i == 0) {
            // The image step's large buffers are not reused by later steps.
            free(call->progress);
            call->progress = nullptr;
            scratch_clear(body->context);
        }
        if (status != KR_STATUS_SUCCESS) {
            KR_TRACE(TAG_STEP);
            return status;
        }
        const int32_t token = greedy_token(instance->logits, vocabulary);
        instance->token_history[i] = token;
        instance->token_counts[token]++;

        // Only complete characters are streamed; an incomplete one at the
        // end stays pending until later tokens complete it.
        status = stream_pending_text(tokenizer, instance->token_history, i, -1, &pending, &call->completion,
                                     request.stream_callback, request.stream_callback_context);
        if (status != KR_STATUS_SUCCESS) return status;

        bool finished = false;
        if (i + 1 == limit) {
            *endpoint = ENDPOINT_COMPLETION_TOKEN_LIMIT;
            finished = true;
        }
        if (token == eos) {
            *endpoint = ENDPOINT_END_OF_SEQUENCE;
            finished = true;
        }
        if (generation_interrupted(instance)) {
            *endpoint = ENDPOINT_INTERRUPTED;
            finished = true;
        }
        if (finished) return KR_STATUS_SUCCESS;
    }
}

kr_status_t generate_ocr(kr_orrin_t *instance, const ocr_request_t &request, kr_orrin_endpoint_t *endpoint,
                         char **completion) {
    network_t *network = instance->network;
    ocr_network_t *body = static_cast<ocr_network_t *>(network->body);
    instance->interrupt_requested.store(false, std::memory_order_relaxed);
    // Every call reads its image from an empty sequence.
    network_reset_position(network);

    ocr_call_t call = {};
    kr_status_t status = plan_image(body, request.width, request.height, &call.image);
    if (status != KR_STATUS_SUCCESS) return status;
    const int64_t limit =
        ocr_generation_limit(call.image.image_rows, request.completion_token_limit, network->context_length);
    if (limit < 1) {
        error_stack_push(&ERROR_NOT_SUPPORTED, "Prompt length is not smaller than model's context length");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (start_completion(&call.completion, limit) != KR_STATUS_SUCCESS) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    if (request.progress_callback != nullptr) {
        call.progress = static_cast<prefill_progress_t *>(calloc(1, sizeof(prefill_progress_t)));
        if (call.progress == nullptr) {
            // Not fatal: the call goes on without progress reports.
            error_stack_push(&ERROR_OUT_OF_MEMORY);
            KR_TRACE(TAG_PROGRESS_RECORD);
        } else {
            call.progress->progress_callback = request.progress_callback;
            call.progress->progress_callback_context = request.progress_callback_context;
        }
    }
    memset(instance->token_counts, 0, static_cast<size_t>(tokenizer_vocab_size(instance->tokenizer)) * 4);

    kr_orrin_endpoint_t end = ENDPOINT_END_OF_SEQUENCE;
    status = preprocess(body, request, &call.image);
    if (status == KR_STATUS_SUCCESS) status = decode(instance, body, request, limit, &call, &end);
    if (status == KR_STATUS_SUCCESS) {
        *endpoint = end;
        *completion = call.completion.text;
        call.completion.text = nullptr;
    }
    release_call(&call);
    return status;
}

}  // namespace

kr_status_t kr_orrin_generate_ocr(kr_orrin_t *object, int32_t image_width, int32_t image_height,
                                  const uint8_t *image, int32_t completion_token_limit,
                                  kr_orrin_stream_callback_t stream_callback, void *stream_callback_context,
                                  kr_orrin_progress_callback_t progress_callback, void *progress_callback_context,
                                  kr_orrin_endpoint_t *endpoint, char **completion) {
    error_stack_begin();
    if (!argument_given(object, "object")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    kr_status_t checked = check_image_arguments(image_width, image_height, image);
    if (checked != KR_STATUS_SUCCESS) return checked;
    if (completion_token_limit != -1 && completion_token_limit < 1) {
        error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, "completion_token_limit", completion_token_limit, 1);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!argument_given(endpoint, "endpoint") || !argument_given(completion, "completion")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (network_type_of(object->network) != NETWORK_OCR) {
        error_stack_push(&ERROR_NOT_SUPPORTED, "This Orrin model doesn't support `kr_orrin_generate_ocr`");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    const ocr_request_t request = {image_width,     image_height,           image,
                                   completion_token_limit, stream_callback, stream_callback_context,
                                   progress_callback,      progress_callback_context};
    return generate_ocr(object, request, endpoint, completion);
}
