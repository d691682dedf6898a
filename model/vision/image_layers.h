// Building blocks the two image networks share: the per-channel image
// normalisation carried by the model file, a convolution layer with an
// optional per-channel bias (patch embeddings, necks, downsampling), and the
// upload of a whole stored matrix into one device buffer (position tables,
// learned query tables).
//
// Image data on the device is float32 and channel-major per image: image i
// holds channels planes of a x b values, each plane row by row (the first
// extent a is the image height, the second b its width). A convolution over
// count images of extents (a, b) produces, per image, out_channels planes of
// oa x ob values, oa = (a + 2 padding - kernel height) / stride + 1 and
// ob = (b + 2 padding - kernel width) / stride + 1.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/device_context.h"
#include "core/status.h"

struct weight_matrix_t;

// How an image's 8-bit samples become network inputs: with `normalize` set,
// sample x of channel c becomes (x / 255 - mean[c]) / std[c], otherwise
// x / 255. Heap record (calloc), freed with free by the record that read it.
struct image_normalization_t {
    float mean[3];      // channel means R, G, B
    float std[3];       // channel standard deviations R, G, B (> 0 when normalize is set)
    uint8_t normalize;  // bit 0 of the stored int32; the other bits are dropped
};

// A convolution with an optional per-output-channel bias. Stride and padding
// are not stored in the file: the network reader gives them. Heap record.
struct linear_layer_t {
    device_context_t *context;  // the context the weight and bias live on
    weight_matrix_t *weight;    // convolution kernels [out_channels][in channels][kernel a][kernel b]
    buffer_t *bias;             // float32 [out_channels], or null when the file stores none
    int32_t out_channels;       // the weight's row count
    int32_t stride;             // step of the kernel in both extents, >= 1
    int32_t padding;            // zero border on every side, >= 0
};

// Reads 3 float32 means, 3 float32 standard deviations and an int32 whose
// bit 0 becomes `normalize` into a new record. `*out` is null on entry and
// on failure. A short read: 202, status 2. With `normalize` set, a mean that
// is not finite or a deviation that is not a finite positive number: 210,
// status 3 (it would turn every plane into infinities or NaN).
kr_status_t read_image_normalization(FILE *file, image_normalization_t **out);

// Reads a convolution weight and its optional bias (an int32 flag, then, when
// it is not 0, a host matrix of 1 x out_channels values) into a new layer.
// Refused with 210 and status 3: a weight that is not a convolution, a bias
// of another shape; stride < 1 or padding < 0 give status 3. `*out` is null
// on entry and on failure; everything built is freed.
kr_status_t read_linear_layer(FILE *file, device_context_t *context, int32_t stride, int32_t padding,
                              linear_layer_t **out);

// The output extents of the layer over an input of extents (a, b). Status 3
// (nothing pushed) when the kernel does not fit the bordered input or an
// extent is below 1.
kr_status_t linear_layer_output_extents(const linear_layer_t *layer, int32_t a, int32_t b, int32_t *oa,
                                        int32_t *ob);

// Convolves `count` images of extents (a, b) from `input` into `output`
// (both from byte 0, not overlapping) and adds the bias to every value of
// its channel.
// Refused with status 3 before anything runs: count < 0, extents the kernel
// does not fit, an input or output above INT32_MAX bytes. count 0 does
// nothing.
kr_status_t linear_layer_forward(linear_layer_t *layer, buffer_t *input, buffer_t *output, int32_t count,
                                 int32_t a, int32_t b);

// Frees the bias, the weight and the record; null is ignored.
void destroy_linear_layer(linear_layer_t *layer);

// Reads a host matrix and places all its rows, as float32 in their stored
// order (dequantised when stored quantised), in one new device buffer of
// rows x columns values (BUFFER_FLAG_WORK); `*rows` receives the row count.
// A matrix above INT32_MAX bytes is refused with 210 and status 3 before
// anything is allocated. `*out` is null and `*rows` 0 on failure.
kr_status_t read_matrix_to_device(FILE *file, device_context_t *context, buffer_t **out, int32_t *rows);

// read_matrix_to_device for a table whose rows must hold exactly `columns`
// values: another width is refused with 210 and status 3 before the upload.
kr_status_t read_matrix_to_device_columns(FILE *file, device_context_t *context, int32_t columns, buffer_t **out,
                                          int32_t *rows);
