// Host-side preparation of a caller's image for the image networks.
//
// Images arrive as interleaved RGB8: width x height pixels, row by row from
// the top, three bytes R, G, B per pixel, no row padding. The networks want
// them at a size their encoder accepts (`image_resize`) and as three float32
// planes R, G, B with the network's per-channel normalisation
// (`image_to_planar`).
//
// `image_resize` is a separable bicubic resampler (cubic convolution with
// a = -0.5) in 22-bit fixed point: the horizontal pass runs first, over only
// the source rows the vertical pass reads, and every pass rounds and clips
// to bytes. Its coefficients, rounding and clipping are those of the common
// public bicubic resize of 8-bit images, so that routine's output is a
// reference for this one.
//
// Sizes come from callers and from model files. Every size is checked before
// anything is allocated: a side below 1 and an image, coefficient table or
// plane set above INT32_MAX bytes are refused with status 3. Byte counts are
// computed in 64 bits.
//
// All functions are pure functions of their inputs, run on the calling
// thread and are safe on any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/status.h"

struct image_normalization_t;

// Resampling weights are fixed point with this many fraction bits.
#define IMAGE_WEIGHT_BITS 22
// 1.0 in the weights' fixed point.
#define IMAGE_WEIGHT_ONE (1 << IMAGE_WEIGHT_BITS)

// The input positions one output position reads: `first` .. `first` +
// `count` - 1.
struct image_tap_range_t {
    int32_t first;
    int32_t count;
};

// The byte count of a width x height RGB8 image. Refuses (status 3, message
// naming `what`) a side below 1 and a count above INT32_MAX; pushes nothing
// on success.
kr_status_t image_rgb8_bytes(int32_t width, int32_t height, const char *what, int64_t *bytes);

// One weight in fixed point: w x 2^22 rounded to the nearest integer, halves
// away from zero (-0.5 / 2^22 gives -1, +0.5 / 2^22 gives 1).
int32_t image_fixed_weight(double weight);

// Builds the resampling coefficients of one axis from `input_length` to
// `output_length` positions. `*taps` is the number of weights stored per
// output position; `*bounds` holds `output_length` tap ranges; `*weights`
// holds `output_length` rows of `*taps` fixed-point weights, row i holding
// the weights of output i for its `count` inputs, then zeros. Both arrays are
// malloc'ed and belong to the caller (free). Lengths below 1 and a weight
// table above INT32_MAX bytes give status 3; an allocation failure 200 and
// status 1. Outputs are null on failure.
kr_status_t image_resample_weights(int32_t input_length, int32_t output_length, int32_t *taps,
                                   image_tap_range_t **bounds, int32_t **weights);

// Resizes a width x height RGB8 image to new_width x new_height. `*resized`
// receives a new calloc'ed image (the caller frees it) of new_width x
// new_height x 3 bytes. `image` must hold width x height x 3 bytes. Resizing
// to the same size returns a copy of the input bytes. Refused with status 3:
// a null image, a side below 1, an input, output or intermediate image above
// INT32_MAX bytes; an allocation failure gives 200 and status 1. Nothing is
// handed out on failure.
kr_status_t image_resize(int32_t width, int32_t height, const uint8_t *image, int32_t new_width,
                         int32_t new_height, uint8_t **resized);

// Turns a width x height RGB8 image into three float32 planes R, G, B (each
// height rows of width values), v = byte / 255, or (v - mean[c]) / std[c]
// when the normalisation's `normalize` is set. `*planes` receives a new
// malloc'ed array of 3 x width x height floats (the caller frees it). Refused
// with status 3: a null normalisation or image, a side below 1, planes above
// INT32_MAX bytes; an allocation failure gives 200 and status 1.
kr_status_t image_to_planar(const image_normalization_t *normalization, int32_t width, int32_t height,
                            const uint8_t *image, float **planes);

// The allocator of every array these functions hand out or use (calloc
// semantics; memory from it is released with free). Tests replace it to make
// an allocation fail.
extern void *(*image_calloc)(size_t count, size_t size);
