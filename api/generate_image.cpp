// The image request of the vision-language network: the target size, the
// patch order, the chat template and the passes the generation loop runs.
#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "api/image_prompt.h"
#include "api/instance.h"
#include "core/error_stack.h"
#include "model/vision/image_layers.h"
#include "model/vision/image_preprocess.h"
#include "model/network.h"
#include "model/prefill_progress.h"
#include "model/vision/vision_language.h"
#include "model/weights.h"

namespace {

// Pushed when the network passed in is not the vision-language type or has no body.
constexpr error_descriptor_t ERROR_NOT_VISION_LANGUAGE = MODEL_ERROR_OUT_OF_RANGE;

// Side lengths are multiples of f and at least f; a value past INT32_MAX
// cannot be an image side.
bool side_from(double value, int64_t f, int32_t *side) {
    // A tiny image rounds to 0: a width of 10 with f 28 gives round(10 / 28) * 28 = 0, clamped
    // here to 28.
    const double clamped = std::max(value, static_cast<double>(f));
    // Written as a negated <= so that NaN is refused as well.
    if (!(clamped <= static_cast<double>(INT32_MAX))) return false;
    *side = static_cast<int32_t>(clamped);
    return true;
}

vision_language_network_t *vision_body(network_t *network) {
    if (network == nullptr || network->type != NETWORK_VISION_LANGUAGE || network->body == nullptr) {
        error_stack_push(&ERROR_NOT_VISION_LANGUAGE);
        return nullptr;
    }
    return static_cast<vision_language_network_t *>(network->body);
}

// The resized image as patches in merge-block order; `*patches` is malloc'd.
kr_status_t prepare_patches(const vision_language_network_t *body, const image_prompt_t *prompt, float **patches) {
    *patches = nullptr;
    const vision_resize_params_t *params = body->image_params;
    const int32_t width = prompt->target_width, height = prompt->target_height;
    uint8_t *resized = nullptr;
    // The target size comes from image_prompt_prepare, which must run on this prompt before any
    // pass.
    kr_status_t status = image_resize(prompt->width, prompt->height, prompt->image, width, height, &resized);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("ca7a85b");
        KR_TRACE("5d7c651");
        return status;
    }
    float *planes = nullptr;
    // The result is three planes of width x height floats, one per channel, which is how
    // image_patches_in_merge_order indexes it.
    status = image_to_planar(params->normalization, width, height, resized, &planes);
    free(resized);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("8807b30");
        KR_TRACE("5d7c651");
        return status;
    }
    *patches = static_cast<float *>(malloc(static_cast<size_t>(width) * height * 3 * sizeof(float)));
    if (*patches == nullptr) {
        free(planes);
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        KR_TRACE("5d7c651");
        return KR_STATUS_OUT_OF_MEMORY;
    }
    image_patches_in_merge_order(planes, width, height, params->patch_size, params->merge_size, *patches);
    free(planes);
    return KR_STATUS_SUCCESS;
}

// The first pass: the image, the template and the prompt in one prefill.
kr_status_t run_image_pass(vision_language_network_t *body, const image_prompt_t *prompt, const int32_t *ids,
                           int32_t n, float *logits, int32_t logits_count) {
    // Progress is optional: without its record the request still runs.
    prefill_progress_t *progress = static_cast<prefill_progress_t *>(api_calloc(1, sizeof(prefill_progress_t)));
    // A failed allocation pushes its error but leaves the status alone, so the prefill gets a null
    // progress record.
    if (progress == nullptr) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        KR_TRACE("40e8355");
    } else {
        progress->progress_callback = prompt->progress_callback;
        progress->progress_callback_context = prompt->progress_callback_context;
    }
    float *patches = nullptr;
    kr_status_t status = prepare_patches(body, prompt, &patches);
    int32_t *wrapped = nullptr;
    if (status == KR_STATUS_SUCCESS) {
        // Holds the n prompt ids plus IMAGE_CHAT_IDS template ids, the span image_chat_ids writes
        // as prefix, ids and suffix.
        wrapped = static_cast<int32_t *>(malloc((static_cast<size_t>(n) + IMAGE_CHAT_IDS) * sizeof(int32_t)));
        if (wrapped == nullptr) {
            error_stack_push(&ERROR_OUT_OF_MEMORY);
            status = KR_STATUS_OUT_OF_MEMORY;
        }
    }
    if (status == KR_STATUS_SUCCESS) {
        image_chat_ids(ids, n, wrapped);
        // The prefill gets the patch grid: a 448 x 448 target with patch_size 14 is 32 rows by 32
        // columns.
        const int32_t patch = body->image_params->patch_size;
        status = vision_language_prefill(body, progress, wrapped, n + IMAGE_CHAT_IDS, prompt->target_height / patch,
                                         prompt->target_width / patch, patches, logits, logits_count);
    }
    // Runs on every path; each pointer is either allocated or still null.
    free(wrapped);
    free(patches);
    free(progress);
    return status;
}

}  // namespace

// Width, then height, then the pointer, then the byte count, each pushing its own error.
kr_status_t check_image_arguments(int32_t width, int32_t height, const uint8_t *image) {
    if (width < 1) {
        error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, "image_width", width, 1);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (height < 1) {
        error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, "image_height", height, 1);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!argument_given(image, "image")) return KR_STATUS_INVALID_ARGUMENT;
    // The buffer holds width x height x 3 bytes: refused before any size
    // derived from it could overflow.
    int64_t bytes = 0;
    return image_rgb8_bytes(width, height, "image", &bytes);
}

// Each side is rounded to the nearest multiple of f = patch_size x merge_size, then scaled down or
// up when the area leaves [min_pixels, max_pixels]. With f 28, 1000 x 500 rounds to 1008 x 504; a
// max_pixels of 200000 gives beta = sqrt(500000 / 200000) ≈ 1.58 and floors to 616 x 308.
kr_status_t image_target_size(int32_t width, int32_t height, const vision_resize_params_t *params,
                              int32_t *new_width, int32_t *new_height) {
    const int64_t f = static_cast<int64_t>(params->patch_size) * params->merge_size;
    const double fd = static_cast<double>(f), w = width, h = height;
    double tw = std::round(w / fd) * fd, th = std::round(h / fd) * fd;
    if (static_cast<int64_t>(th) * static_cast<int64_t>(tw) > params->max_pixels) {
        const double beta = std::sqrt(h * w / params->max_pixels);
        // Floor keeps the area at or under max_pixels; the max keeps at least one block per side.
        th = std::max(fd, std::floor(h / beta / fd) * fd);
        tw = std::max(fd, std::floor(w / beta / fd) * fd);
    } else if (static_cast<int64_t>(th) * static_cast<int64_t>(tw) < params->min_pixels) {
        const double beta = std::sqrt(params->min_pixels / (h * w));
        // Ceil brings the area to at least min_pixels.
        th = std::ceil(h * beta / fd) * fd;
        tw = std::ceil(w * beta / fd) * fd;
    }
    // The error names image_width whichever side failed.
    if (!side_from(tw, f, new_width) || !side_from(th, f, new_height)) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "image_width");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return KR_STATUS_SUCCESS;
}

// Merge blocks go row by row; within a block, its merge x merge patches go row by row; each patch
// is written channel by channel as patch rows of patch floats. A grid not divisible by merge would
// drop its edge patches.
void image_patches_in_merge_order(const float *planes, int32_t width, int32_t height, int32_t patch,
                                  int32_t merge, float *patches) {
    const int64_t grid_width = width / patch, grid_height = height / patch;
    const int64_t plane = static_cast<int64_t>(width) * height;
    float *out = patches;
    for (int64_t by = 0; by < grid_height / merge; by++) {
        for (int64_t bx = 0; bx < grid_width / merge; bx++) {
            for (int64_t my = 0; my < merge; my++) {
                for (int64_t mx = 0; mx < merge; mx++) {
                    const int64_t top = (by * merge + my) * patch, left = (bx * merge + mx) * patch;
                    for (int64_t c = 0; c < 3; c++) {
                        for (int64_t py = 0; py < patch; py++) {
                            const float *row = planes + c * plane + (top + py) * width + left;
                            out = std::copy(row, row + patch, out);
                        }
                    }
                }
            }
        }
    }
}

void image_warn_if_large(int32_t width, int32_t height) {
    // Multiplied in 64 bits, so large sides cannot overflow the comparison.
    if (static_cast<int64_t>(width) * height <= LARGE_IMAGE_PIXELS) return;
#ifdef _WIN32
    log_printf(" [WARN] Large image detected - input processing will take additional time. To improve "
               "performance, consider downscaling the image.\n");
#else
    // Terminal colour escape codes are added except on Windows, which gets the plain text.
    log_printf("\x1b[33m [WARN] Large image detected - input processing will take additional time. To improve "
               "performance, consider downscaling the image.\x1b[0m\n");
#endif
}

// `out` must hold the prefix, n ids and the suffix.
void image_chat_ids(const int32_t *ids, int32_t n, int32_t *out) {
    out = std::copy(std::begin(IMAGE_CHAT_PREFIX), std::end(IMAGE_CHAT_PREFIX), out);
    out = std::copy(ids, ids + n, out);
    std::copy(std::begin(IMAGE_CHAT_SUFFIX), std::end(IMAGE_CHAT_SUFFIX), out);
}

kr_status_t image_prompt_prepare(network_t *network, image_prompt_t *prompt, int32_t n) {
    vision_language_network_t *body = vision_body(network);
    if (body == nullptr) return KR_STATUS_INVALID_ARGUMENT;
    const vision_resize_params_t *params = body->image_params;
    kr_status_t status =
        image_target_size(prompt->width, prompt->height, params, &prompt->target_width, &prompt->target_height);
    if (status != KR_STATUS_SUCCESS) return status;
    image_warn_if_large(prompt->target_width, prompt->target_height);
    // The rows the network runs: the n ids, the template without its
    // placeholder, the image's tokens.
    const int64_t grid_height = prompt->target_height / params->patch_size;
    const int64_t grid_width = prompt->target_width / params->patch_size;
    // One image token per merge x merge patches: a 32 x 32 grid with merge_size 2 gives 256
    // tokens.
    const int64_t tokens = (grid_height / params->merge_size) * (grid_width / params->merge_size);
    const int64_t rows = static_cast<int64_t>(n) + IMAGE_CHAT_IDS - 1 + tokens;
    // Equal to the context length is refused too, so at least one position stays for a generated
    // token.
    if (rows >= network->context_length) {
        error_stack_push(&ERROR_NOT_SUPPORTED, "Prompt length is not smaller than model's context length");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // The generation loop subtracts this from the context length, so the n ids, the extra rows and
    // the generated tokens together stay below it.
    prompt->extra_positions = static_cast<int32_t>(rows - n);
    return KR_STATUS_SUCCESS;
}

kr_status_t image_prompt_pass(network_t *network, const image_prompt_t *prompt, const int32_t *ids, int32_t n,
                              float *logits, int32_t logits_count) {
    // The body is checked again here, so a pass on a network without a vision-language body fails
    // with the pushed error.
    vision_language_network_t *body = vision_body(network);
    const kr_status_t status =
        body != nullptr ? run_image_pass(body, prompt, ids, n, logits, logits_count) : KR_STATUS_INVALID_ARGUMENT;
    if (status != KR_STATUS_SUCCESS) KR_TRACE("0bc987e");
    return status;
}
