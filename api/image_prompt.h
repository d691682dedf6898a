// Image prompts for the vision-language network: the size an image is
// resized to, its patches in merge-block order, the chat template around
// the prompt ids, and the first forward pass of an image request.
#pragma once

#include <stdint.h>

#include "api/kr_orrin.h"
#include "core/status.h"

struct network_t;
struct vision_resize_params_t;

// The chat template around the prompt ids; 151655 stands for the image.
inline constexpr int32_t IMAGE_CHAT_PREFIX[6] = {151644, 872, 198, 151652, 151655, 151653};
inline constexpr int32_t IMAGE_CHAT_SUFFIX[5] = {151645, 198, 151644, 77091, 198};
inline constexpr int32_t IMAGE_CHAT_IDS = 11;
// Resized areas above this print a warning: their encoding takes long.
inline constexpr int64_t LARGE_IMAGE_PIXELS = 1482752;

// The size a width x height image is resized to: both sides rounded to
// multiples of f = patch x merge (halves away from zero); an area above
// max pixels scales both sides down by one factor (rounding down, never
// below f), an area below min pixels scales them up (rounding up). Every
// side is at least f. Status 3 (101) when a side would pass INT32_MAX;
// nothing is pushed on success.
kr_status_t image_target_size(int32_t width, int32_t height, const vision_resize_params_t *params,
                              int32_t *new_width, int32_t *new_height);

// Cuts three float planes (R, G, B, each height rows of width values) into
// patches in merge-block order: blocks of merge x merge patches row-major,
// the patches of a block row-major, each patch 3 planes of patch x patch
// values. width and height are multiples of patch x merge; `patches` holds
// width x height x 3 floats.
void image_patches_in_merge_order(const float *planes, int32_t width, int32_t height, int32_t patch,
                                  int32_t merge, float *patches);

// Prints the large-image warning (through log_printf) when width x height
// passes LARGE_IMAGE_PIXELS.
void image_warn_if_large(int32_t width, int32_t height);

// Writes IMAGE_CHAT_PREFIX, the n ids, IMAGE_CHAT_SUFFIX into `out` (n + 11
// entries).
void image_chat_ids(const int32_t *ids, int32_t n, int32_t *out);

// The checks of a caller's image, in order: width, then height below 1
// (101), a null image (100), width x height x 3 above INT32_MAX bytes (status
// 3). Status 0 when the image is acceptable.
kr_status_t check_image_arguments(int32_t width, int32_t height, const uint8_t *image);

// One image request of the generation loop.
struct image_prompt_t {
    const uint8_t *image;  // width x height RGB8, read during the first pass only
    int32_t width;
    int32_t height;
    kr_orrin_progress_callback_t progress_callback;
    void *progress_callback_context;
    int32_t target_width;     // set by image_prompt_prepare
    int32_t target_height;
    int32_t extra_positions;  // template ids and image rows beyond the n prompt ids
};

// Chooses the target size (printing the large-image warning once), and
// counts the sequence: with n prompt ids the network runs n + 10 + I rows
// for I image tokens. Refuses with 211 and status 3 when that reaches the
// context length, before anything is written; 210 and status 3 for a
// network that is not vision-language.
kr_status_t image_prompt_prepare(network_t *network, image_prompt_t *prompt, int32_t n);

// The first pass of an image request: resizes, normalises and cuts the
// image, wraps the n ids in the chat template and prefills everything with
// progress, writing logits_count logits. The passes after it run one token
// through network_forward.
kr_status_t image_prompt_pass(network_t *network, const image_prompt_t *prompt, const int32_t *ids, int32_t n,
                              float *logits, int32_t logits_count);
