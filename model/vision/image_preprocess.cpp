// Bicubic resizing of RGB8 images in fixed point, and the conversion to
// normalised float32 planes.
#include "model/vision/image_preprocess.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "core/byte_count.h"
#include "core/error_stack.h"
#include "model/vision/image_layers.h"

void *(*image_calloc)(size_t count, size_t size) = calloc;

namespace {

// An image, coefficient table or plane set that does not fit a 32-bit byte
// count (status 3).
constexpr error_descriptor_t IMAGE_ERROR_TOO_LARGE = {ERROR_CODE_INVALID_ARGUMENT,
                                                      "Image `%s` of %d x %d pixels is too large."};
constexpr error_descriptor_t IMAGE_ERROR_RESAMPLE_TOO_LARGE = {
    ERROR_CODE_INVALID_ARGUMENT, "Resampling from %d to %d positions needs too many weights."};

// Half of one in the weights' fixed point: the rounding term of every sum.
constexpr int64_t ROUNDING = int64_t{1} << (IMAGE_WEIGHT_BITS - 1);
// A sum at or above this is 256.0 or more: the byte saturates at 255.
constexpr int64_t SATURATION = int64_t{1} << (IMAGE_WEIGHT_BITS + 8);

kr_status_t out_of_memory(void) {
    error_stack_push(&ERROR_OUT_OF_MEMORY);
    return KR_STATUS_OUT_OF_MEMORY;
}

kr_status_t below_one(const char *what, int32_t value) {
    error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, what, value, 1);
    return KR_STATUS_INVALID_ARGUMENT;
}

// Cubic convolution kernel with a = -0.5, in the Horner form of the public
// routine (the expanded polynomial can round the last bit differently, and
// that bit can flip a fixed-point weight).
inline double bicubic_kernel(double x) {
    constexpr double a = -0.5;
    if (x < 0.0) x = -x;
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

// A fixed-point sum as a byte: negative sums give 0, sums of 256.0 or more
// 255, the rest their integer part (the rounding term is already in).
template <typename sum_t>
inline uint8_t clip_to_byte(sum_t sum) {
    if (sum < 0) return 0;
    if (sum >= static_cast<sum_t>(SATURATION)) return 255;
    return static_cast<uint8_t>(sum >> IMAGE_WEIGHT_BITS);
}

// The largest sum of |weight| over one output position of a table, in fixed
// point: 255 times it, plus the rounding term, bounds every sum of a pass.
int64_t largest_weight_mass(int32_t length, int32_t taps, const image_tap_range_t *bounds, const int32_t *weights) {
    int64_t largest = 0;
    for (int32_t i = 0; i < length; i++) {
        int64_t mass = 0;
        for (int32_t k = 0; k < bounds[i].count; k++) mass += llabs(weights[static_cast<int64_t>(i) * taps + k]);
        if (mass > largest) largest = mass;
    }
    return largest;
}

// Whether every sum of a pass with this weight mass fits in int32: the
// rounding term plus 255 times the mass (the bound below it is looser).
inline bool sums_fit_int32(int64_t mass) { return mass <= (INT32_MAX - ROUNDING) / 255; }

// Horizontal pass: `rows` source rows (from row `first_row`) of `width`
// pixels into rows of `new_width` pixels. `sum_t` holds every sum.
template <typename sum_t>
void resample_rows(const uint8_t *image, int64_t width, int64_t first_row, int64_t rows, int64_t new_width,
                   int32_t taps, const image_tap_range_t *bounds, const int32_t *weights, uint8_t *output) {
    for (int64_t y = 0; y < rows; y++) {
        const uint8_t *source = image + (first_row + y) * width * 3;
        uint8_t *target = output + y * new_width * 3;
        for (int64_t x = 0; x < new_width; x++) {
            const int32_t *w = weights + x * taps;
            const uint8_t *pixel = source + static_cast<int64_t>(bounds[x].first) * 3;
            sum_t r = ROUNDING, g = ROUNDING, b = ROUNDING;
            for (int32_t k = 0; k < bounds[x].count; k++) {
                r += static_cast<sum_t>(pixel[3 * k + 0]) * w[k];
                g += static_cast<sum_t>(pixel[3 * k + 1]) * w[k];
                b += static_cast<sum_t>(pixel[3 * k + 2]) * w[k];
            }
            target[3 * x + 0] = clip_to_byte(r);
            target[3 * x + 1] = clip_to_byte(g);
            target[3 * x + 2] = clip_to_byte(b);
        }
    }
}

// Vertical pass: each output row blends the rows its tap range names (the
// ranges are relative to the first row of `image`). A row has `row_bytes`
// bytes. The sums of a stretch of the row are accumulated tap by tap, so
// every tap's row is read in order.
template <typename sum_t>
void resample_columns(const uint8_t *image, int64_t row_bytes, int64_t new_height, int32_t taps,
                      const image_tap_range_t *bounds, const int32_t *weights, uint8_t *output) {
    constexpr int64_t STRETCH = 2048;
    sum_t sums[STRETCH];
    for (int64_t y = 0; y < new_height; y++) {
        const int32_t *w = weights + y * taps;
        const uint8_t *source = image + static_cast<int64_t>(bounds[y].first) * row_bytes;
        uint8_t *target = output + y * row_bytes;
        for (int64_t start = 0; start < row_bytes; start += STRETCH) {
            const int64_t length = row_bytes - start < STRETCH ? row_bytes - start : STRETCH;
            for (int64_t i = 0; i < length; i++) sums[i] = ROUNDING;
            for (int32_t k = 0; k < bounds[y].count; k++) {
                const uint8_t *row = source + k * row_bytes + start;
                const sum_t weight = w[k];
                for (int64_t i = 0; i < length; i++) sums[i] += static_cast<sum_t>(row[i]) * weight;
            }
            for (int64_t i = 0; i < length; i++) target[start + i] = clip_to_byte(sums[i]);
        }
    }
}

// The taps per output position and the weight table's byte count of a
// resampling from `input_length` to `output_length` positions, checked
// before anything is allocated (status 3 with a message).
kr_status_t resample_shape(int32_t input_length, int32_t output_length, int32_t *taps, int64_t *weight_bytes) {
    if (input_length < 1) return below_one("input_length", input_length);
    if (output_length < 1) return below_one("output_length", output_length);
    // Enlarging keeps the kernel's own width (support 2, 5 taps); shrinking
    // stretches it by the scale so that every input contributes.
    const double scale = static_cast<double>(input_length) / output_length;
    const double support = 2.0 * (scale < 1.0 ? 1.0 : scale);
    // support <= 2 x INT32_MAX, so the tap count is exact in a double.
    const double tap_count = 2.0 * ceil(support) + 1.0;
    if (tap_count > INT32_MAX ||
        !op_byte_count({output_length, static_cast<int64_t>(tap_count), 4}, weight_bytes)) {
        error_stack_push(&IMAGE_ERROR_RESAMPLE_TOO_LARGE, input_length, output_length);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    *taps = static_cast<int32_t>(tap_count);
    return KR_STATUS_SUCCESS;
}

}  // namespace

kr_status_t image_rgb8_bytes(int32_t width, int32_t height, const char *what, int64_t *bytes) {
    *bytes = 0;
    if (width < 1 || height < 1) {
        error_stack_push(&ERROR_ARGUMENT_BELOW_MINIMUM, what, width < 1 ? width : height, 1);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!op_byte_count({width, height, 3}, bytes)) {
        error_stack_push(&IMAGE_ERROR_TOO_LARGE, what, width, height);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return KR_STATUS_SUCCESS;
}

int32_t image_fixed_weight(double weight) {
    const double scaled = weight * IMAGE_WEIGHT_ONE;
    // Conversion truncates toward zero, so adding one half away from zero
    // rounds halves away from zero. Normalised weights stay far inside int32;
    // the clamp only keeps the conversion defined.
    const double rounded = weight < 0.0 ? -0.5 + scaled : 0.5 + scaled;
    if (rounded >= 2147483647.0) return INT32_MAX;
    if (rounded <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(rounded);
}

kr_status_t image_resample_weights(int32_t input_length, int32_t output_length, int32_t *taps,
                                   image_tap_range_t **bounds, int32_t **weights) {
    *taps = 0;
    *bounds = nullptr;
    *weights = nullptr;
    int32_t row_taps = 0;
    int64_t weight_bytes = 0;
    kr_status_t status = resample_shape(input_length, output_length, &row_taps, &weight_bytes);
    if (status != KR_STATUS_SUCCESS) return status;
    const double scale = static_cast<double>(input_length) / output_length;
    const double filter_scale = scale < 1.0 ? 1.0 : scale;
    const double support = 2.0 * filter_scale;

    image_tap_range_t *ranges =
        static_cast<image_tap_range_t *>(image_calloc(static_cast<size_t>(output_length), sizeof(image_tap_range_t)));
    int32_t *fixed = static_cast<int32_t *>(image_calloc(static_cast<size_t>(weight_bytes / 4), sizeof(int32_t)));
    if (ranges == nullptr || fixed == nullptr) {
        free(ranges);
        free(fixed);
        return out_of_memory();
    }

    // The argument of the kernel is multiplied by the reciprocal of the
    // filter scale, as the public routine does; a division can differ in the
    // last bit.
    const double inverse_scale = 1.0 / filter_scale;
    for (int32_t i = 0; i < output_length; i++) {
        const double center = (i + 0.5) * scale;
        // Truncation toward zero, then clamping to the input (a negative
        // position is clamped before the conversion, which it could overflow).
        const double first_position = center - support + 0.5;
        const int32_t first = first_position < 0.0 ? 0 : static_cast<int32_t>(first_position);
        const double end_position = center + support + 0.5;
        const int32_t end = end_position > input_length ? input_length : static_cast<int32_t>(end_position);
        // end - first <= 2 x ceil(support) + 1 = row_taps.
        const int32_t count = end - first;

        // The kernel is evaluated twice (for the sum, then for each weight)
        // rather than kept: the same expression gives the same bits, and a
        // strong shrink would need a row of taps doubles.
        auto kernel = [&](int32_t k) {
            return bicubic_kernel((static_cast<double>(first + k) - center + 0.5) * inverse_scale);
        };
        double sum = 0.0;
        for (int32_t k = 0; k < count; k++) sum += kernel(k);
        int32_t *row = fixed + static_cast<int64_t>(i) * row_taps;
        for (int32_t k = 0; k < count; k++) {
            const double w = sum != 0.0 ? kernel(k) / sum : kernel(k);
            row[k] = image_fixed_weight(w);
        }
        // Entries count .. row_taps - 1 stay 0 (calloc).
        ranges[i] = {first, count};
    }
    *taps = row_taps;
    *bounds = ranges;
    *weights = fixed;
    return KR_STATUS_SUCCESS;
}

kr_status_t image_resize(int32_t width, int32_t height, const uint8_t *image, int32_t new_width,
                         int32_t new_height, uint8_t **resized) {
    *resized = nullptr;
    if (image == nullptr) {
        error_stack_push(&ERROR_ARGUMENT_NULL, "image");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    int64_t input_bytes = 0, output_bytes = 0, intermediate_bytes = 0;
    kr_status_t status = image_rgb8_bytes(width, height, "image", &input_bytes);
    if (status != KR_STATUS_SUCCESS) return status;
    if ((status = image_rgb8_bytes(new_width, new_height, "resized image", &output_bytes)) != KR_STATUS_SUCCESS) {
        return status;
    }
    // The intermediate image holds at most `height` rows of the new width.
    if ((status = image_rgb8_bytes(new_width, height, "intermediate image", &intermediate_bytes)) !=
        KR_STATUS_SUCCESS) {
        return status;
    }
    // Both coefficient tables must fit before either is built.
    {
        int32_t taps = 0;
        int64_t table_bytes = 0;
        if ((status = resample_shape(width, new_width, &taps, &table_bytes)) != KR_STATUS_SUCCESS ||
            (status = resample_shape(height, new_height, &taps, &table_bytes)) != KR_STATUS_SUCCESS) {
            return status;
        }
    }

    int32_t taps_h = 0, taps_v = 0;
    image_tap_range_t *bounds_h = nullptr, *bounds_v = nullptr;
    int32_t *weights_h = nullptr, *weights_v = nullptr;
    uint8_t *intermediate = nullptr;
    uint8_t *output = nullptr;
    if ((status = image_resample_weights(width, new_width, &taps_h, &bounds_h, &weights_h)) != KR_STATUS_SUCCESS ||
        (status = image_resample_weights(height, new_height, &taps_v, &bounds_v, &weights_v)) != KR_STATUS_SUCCESS) {
        goto done;
    }

    {
        // Only source rows y0 .. y1 - 1 feed an output row; the vertical ranges
        // become relative to y0.
        const int32_t y0 = bounds_v[0].first;
        const int32_t y1 = bounds_v[new_height - 1].first + bounds_v[new_height - 1].count;
        for (int32_t y = 0; y < new_height; y++) bounds_v[y].first -= y0;
        const int64_t rows = y1 - y0;
        const int64_t row_bytes = static_cast<int64_t>(new_width) * 3;

        // An axis whose length does not change has weight 1.0 on the same
        // position and 0 elsewhere: its pass would copy the bytes, so it is
        // skipped (a same-size resize is a copy).
        const bool horizontal = new_width != width, vertical = new_height != height;
        output = static_cast<uint8_t *>(image_calloc(static_cast<size_t>(output_bytes), 1));
        if (horizontal && vertical) {
            intermediate = static_cast<uint8_t *>(image_calloc(static_cast<size_t>(rows * row_bytes), 1));
        }
        if (output == nullptr || (horizontal && vertical && intermediate == nullptr)) {
            status = out_of_memory();
            goto done;
        }
        if (!horizontal && !vertical) memcpy(output, image, static_cast<size_t>(output_bytes));

        // Sums stay in int32 unless a table's weights could carry one past it.
        if (horizontal) {
            // Without a vertical pass y0 is 0 and every row is needed.
            uint8_t *target = vertical ? intermediate : output;
            if (sums_fit_int32(largest_weight_mass(new_width, taps_h, bounds_h, weights_h))) {
                resample_rows<int32_t>(image, width, y0, rows, new_width, taps_h, bounds_h, weights_h, target);
            } else {
                resample_rows<int64_t>(image, width, y0, rows, new_width, taps_h, bounds_h, weights_h, target);
            }
        }
        if (vertical) {
            const uint8_t *source = horizontal ? intermediate : image + static_cast<int64_t>(y0) * row_bytes;
            if (sums_fit_int32(largest_weight_mass(new_height, taps_v, bounds_v, weights_v))) {
                resample_columns<int32_t>(source, row_bytes, new_height, taps_v, bounds_v, weights_v, output);
            } else {
                resample_columns<int64_t>(source, row_bytes, new_height, taps_v, bounds_v, weights_v, output);
            }
        }
        *resized = output;
        output = nullptr;
    }

done:
    free(output);
    free(intermediate);
    free(bounds_h);
    free(weights_h);
    free(bounds_v);
    free(weights_v);
    return status;
}

kr_status_t image_to_planar(const image_normalization_t *normalization, int32_t width, int32_t height,
                            const uint8_t *image, float **planes) {
    *planes = nullptr;
    if (normalization == nullptr || image == nullptr) {
        error_stack_push(&ERROR_ARGUMENT_NULL, normalization == nullptr ? "normalization" : "image");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    int64_t plane_bytes = 0;
    if (width < 1 || height < 1) return below_one(width < 1 ? "width" : "height", width < 1 ? width : height);
    if (!op_byte_count({3, width, height, 4}, &plane_bytes)) {
        error_stack_push(&IMAGE_ERROR_TOO_LARGE, "planes", width, height);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    float *output = static_cast<float *>(image_calloc(static_cast<size_t>(plane_bytes / 4), sizeof(float)));
    if (output == nullptr) return out_of_memory();

    const int64_t pixels = static_cast<int64_t>(width) * height;
    for (int c = 0; c < 3; c++) {
        float *plane = output + c * pixels;
        const float mean = normalization->mean[c];
        const float std = normalization->std[c];
        for (int64_t p = 0; p < pixels; p++) {
            const float v = static_cast<float>(image[3 * p + c]) / 255.0f;
            plane[p] = normalization->normalize ? (v - mean) / std : v;
        }
    }
    *planes = output;
    return KR_STATUS_SUCCESS;
}
