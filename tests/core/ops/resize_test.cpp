// Resize ops 8, 9 and 19: fixtures computed independently, exact identities
// and the rejected sizes.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>

#include "core/error_stack.h"
#include "core/ops/image.h"
#include "tests/core/ops/op_test_buffers.h"
#include "support/error_stack_helpers.h"

namespace {

// Runs op 8 or 9 on an image and returns the output.
std::vector<float> run_resize(device_context_t *context, uint32_t op, const std::vector<float> &input, int32_t in_h,
                              int32_t in_w, int32_t out_h, int32_t out_w, int32_t channels,
                              kr_status_t *status = nullptr) {
    buffer_list_t buffers(context);
    const size_t out_count = static_cast<size_t>(out_h) * out_w * channels;
    resize_args_t args = {};
    args.output = buffers.add(std::vector<float>(out_count, -7.0f));
    args.input = buffers.add(input);
    args.output_height = out_h;
    args.output_width = out_w;
    args.input_height = in_h;
    args.input_width = in_w;
    args.channels = channels;
    const kr_status_t result = run_op(context, op, &args);
    if (status != nullptr) *status = result;
    EXPECT_EQ(result, KR_STATUS_SUCCESS);
    return read_buffer<float>(context, args.output, out_count);
}

std::vector<float> random_values(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    std::vector<float> values(count);
    for (float &v : values) v = value(rng);
    return values;
}

// Cubic convolution with a = -0.75, half-pixel centres, clamped taps and no
// renormalisation, evaluated in double precision by a separate script from
// the textbook form of the kernel ((a+2)|x|^3 - (a+3)|x|^2 + 1 and
// a|x|^3 - 5a|x|^2 + 8a|x| - 4a). The corners show the missing
// renormalisation: the 2x2 image's top-left output is 0.68359375, not 1.
struct bicubic_fixture_t {
    int32_t in_h, in_w, out_h, out_w;
    std::vector<float> input;
    std::vector<double> expected;
};

TEST(ResizeTest, BicubicMatchesIndependentFixtures) {
    const bicubic_fixture_t fixtures[] = {
        {2, 2, 4, 4, {1, 2, 3, 4},
         {0.68359375, 1.015625, 1.5625, 1.89453125, 1.34765625, 1.6796875, 2.2265625, 2.55859375,
          2.44140625, 2.7734375, 3.3203125, 3.65234375, 3.10546875, 3.4375, 3.984375, 4.31640625}},
        {2, 3, 4, 5, {0, 1, 4, 2, -1, 3},
         {-0.3474375, 0.13234375, 1.2109375, 3.08476563, 4.38334375, 0.444125, 0.2571875, 0.546875, 2.52828125,
          4.0831875, 1.747875, 0.4628125, -0.546875, 1.61171875, 3.5888125, 2.5394375, 0.58765625, -1.2109375,
          1.05523438, 3.28865625}},
        {4, 4, 3, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         {0.630787037, 2.00462963, 3.37847222, 6.12615741, 7.5, 8.87384259, 11.6215278, 12.9953704, 14.369213}},
    };
    context_ptr context = make_cpu_context(1);
    ASSERT_NE(context, nullptr);
    for (const bicubic_fixture_t &f : fixtures) {
        SCOPED_TRACE(testing::Message() << f.in_h << "x" << f.in_w << " -> " << f.out_h << "x" << f.out_w);
        // Two channels: the second is the first negated, so channel
        // interleaving is covered too.
        std::vector<float> input;
        for (float v : f.input) {
            input.push_back(v);
            input.push_back(-v);
        }
        const std::vector<float> output =
            run_resize(context.get(), OP_RESIZE_BICUBIC, input, f.in_h, f.in_w, f.out_h, f.out_w, 2);
        const float max_input = *std::max_element(f.input.begin(), f.input.end());
        // Float sample positions are off by a few ulps (the 4/3 ratio is not
        // exact), the kernel's slope is below 2.25, and 16 rounded products
        // are summed: 16 * (2.25 * 4 + 2) * 2^-24 * max|input| bounds the gap.
        const double tolerance = 16 * 11 * 0x1p-24 * max_input;
        for (size_t i = 0; i < f.expected.size(); i++) {
            EXPECT_NEAR(output[2 * i], f.expected[i], tolerance) << "pixel " << i;
            EXPECT_NEAR(output[2 * i + 1], -f.expected[i], tolerance) << "pixel " << i;
        }
    }
}

TEST(ResizeTest, EqualSizesReturnTheInput) {
    const uint32_t seed = 11;
    const std::vector<float> input = random_values(5 * 7 * 3, seed);
    context_ptr context = make_cpu_context(1);
    ASSERT_NE(context, nullptr);
    // Bicubic: sample positions fall on pixels, weights (0, 1, 0, 0).
    EXPECT_EQ(run_resize(context.get(), OP_RESIZE_BICUBIC, input, 5, 7, 5, 7, 3), input) << "seed " << seed;
    // Bilinear: fractions 0, so the blend adds zero terms to the pixel.
    EXPECT_EQ(run_resize(context.get(), OP_RESIZE_BILINEAR, input, 5, 7, 5, 7, 3), input) << "seed " << seed;
}

TEST(ResizeTest, BilinearCornersCentreAndSingleSample) {
    context_ptr context = make_cpu_context(1);
    ASSERT_NE(context, nullptr);
    const uint32_t seed = 12;
    const std::vector<float> input = random_values(3 * 4 * 2, seed);  // 3x4, two channels
    const std::vector<float> up = run_resize(context.get(), OP_RESIZE_BILINEAR, input, 3, 4, 7, 9, 2);
    auto pixel = [](const std::vector<float> &image, int width, int y, int x, int c) {
        return image[(y * width + x) * 2 + c];
    };
    for (int c = 0; c < 2; c++) {
        EXPECT_EQ(pixel(up, 9, 0, 0, c), pixel(input, 4, 0, 0, c));
        EXPECT_EQ(pixel(up, 9, 0, 8, c), pixel(input, 4, 0, 3, c));
        EXPECT_EQ(pixel(up, 9, 6, 0, c), pixel(input, 4, 2, 0, c));
        EXPECT_EQ(pixel(up, 9, 6, 8, c), pixel(input, 4, 2, 3, c));
    }
    // The centre of a 2x2 image blends all four pixels by a quarter each.
    EXPECT_EQ(run_resize(context.get(), OP_RESIZE_BILINEAR, {0, 1, 2, 3}, 2, 2, 3, 3, 1)[4], 1.5f);
    // An output size of 1 samples index 0 of that axis.
    EXPECT_EQ(run_resize(context.get(), OP_RESIZE_BILINEAR, input, 3, 4, 1, 1, 2),
              (std::vector<float>{input[0], input[1]}));
    const std::vector<float> first_row = run_resize(context.get(), OP_RESIZE_BILINEAR, input, 3, 4, 1, 4, 2);
    EXPECT_EQ(first_row, std::vector<float>(input.begin(), input.begin() + 8));
}

// The bilinear blend of one output value from its four weighted pixels,
// each term rounded; `order` 0 is the op's ((t00 + t01) + t10) + t11, the
// others are orders the op must not use.
float bilinear_blend(int order, float t00, float t01, float t10, float t11) {
    switch (order) {
        case 0: return ((t00 + t01) + t10) + t11;
        case 1: return (t00 + t01) + (t10 + t11);
        case 2: return ((t00 + t10) + t01) + t11;
        default: return ((t11 + t10) + t01) + t00;
    }
}

// The op's sample positions and weights (aligned corners), then the blend
// in `order`: output [out_h][out_w][channels].
std::vector<float> bilinear_model(const std::vector<float> &input, int32_t in_h, int32_t in_w, int32_t out_h,
                                  int32_t out_w, int32_t channels, int order) {
    std::vector<float> out;
    for (int32_t i = 0; i < out_h; i++) {
        const float sy = out_h == 1 ? 0.0f : (static_cast<float>(i) * static_cast<float>(in_h - 1)) / static_cast<float>(out_h - 1);
        const int32_t y0 = static_cast<int32_t>(floorf(sy)), y1 = std::min(y0 + 1, in_h - 1);
        const float fy = sy - static_cast<float>(y0);
        for (int32_t j = 0; j < out_w; j++) {
            const float sx = out_w == 1 ? 0.0f : (static_cast<float>(j) * static_cast<float>(in_w - 1)) / static_cast<float>(out_w - 1);
            const int32_t x0 = static_cast<int32_t>(floorf(sx)), x1 = std::min(x0 + 1, in_w - 1);
            const float fx = sx - static_cast<float>(x0);
            const float w00 = (1.0f - fy) * (1.0f - fx), w01 = (1.0f - fy) * fx, w10 = fy * (1.0f - fx), w11 = fy * fx;
            auto p = [&](int32_t y, int32_t x, int32_t c) { return input[(static_cast<size_t>(y) * in_w + x) * channels + c]; };
            for (int32_t c = 0; c < channels; c++) {
                out.push_back(bilinear_blend(order, w00 * p(y0, x0, c), w01 * p(y0, x1, c), w10 * p(y1, x0, c),
                                             w11 * p(y1, x1, c)));
            }
        }
    }
    return out;
}

// Op 9 adds its four terms in one fixed order, bit for bit, on the host
// implementation of a fake backend and on the CPU device. The pixels span
// 2^-20 to 2^20 with both signs, so that every other order of the
// additions changes some output (checked on the model first).
TEST(ResizeTest, BilinearAddsItsTermsInOrder) {
    const int32_t in_h = 3, in_w = 4, out_h = 7, out_w = 9, channels = 3;
    std::mt19937 rng(14);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    std::vector<float> input(static_cast<size_t>(in_h * in_w * channels));
    for (float &v : input) v = ldexpf(mantissa(rng), static_cast<int>(rng() % 41) - 20) * ((rng() & 1) ? -1.0f : 1.0f);
    const std::vector<float> want = bilinear_model(input, in_h, in_w, out_h, out_w, channels, 0);
    for (int order = 1; order < 4; order++) {
        EXPECT_NE(bilinear_model(input, in_h, in_w, out_h, out_w, channels, order), want) << "order " << order;
    }
    on_host_and_cpu([&](device_context_t *context) {
        const std::vector<float> got = run_resize(context, OP_RESIZE_BILINEAR, input, in_h, in_w, out_h, out_w, channels);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            ASSERT_EQ(memcmp(&got[i], &want[i], 4), 0) << "value " << i << ": " << got[i] << " want " << want[i];
        }
    });
}

TEST(ResizeTest, LinearRowsAtTwiceTheCount) {
    context_ptr context = make_cpu_context(1);
    ASSERT_NE(context, nullptr);
    const uint32_t seed = 13;
    const int32_t rows = 5, length = 3;
    const std::vector<float> input = random_values(rows * length, seed);
    buffer_list_t buffers(context.get());
    resize_linear_args_t args = {buffers.add(std::vector<float>(2 * rows * length, -7.0f)), buffers.add(input),
                                 2 * rows, rows, length};
    ASSERT_EQ(run_op(context.get(), OP_RESIZE_LINEAR, &args), KR_STATUS_SUCCESS);
    const std::vector<float> out = read_buffer<float>(context.get(), args.output, 2 * rows * length);
    for (int32_t j = 0; j < length; j++) {
        const float *in = input.data() + j;
        // Sample -0.25 has both neighbours clamped to row 0; 0.25 blends rows 0 and 1;
        // the last sample, rows - 0.25, clamps its upper neighbour to the last row.
        EXPECT_EQ(out[j], in[0] * 0.25f + in[0] * 0.75f) << "seed " << seed;
        EXPECT_EQ(out[length + j], in[length] * 0.25f + in[0] * 0.75f) << "seed " << seed;
        const float *last = in + (rows - 1) * length;
        EXPECT_EQ(out[(2 * rows - 1) * length + j], last[0] * 0.75f + last[0] * 0.25f) << "seed " << seed;
    }
}

// Sizes that cannot be resized: status 3 with an argument message, nothing
// read or written. Empty outputs are not an error: nothing is written.
TEST(ResizeTest, RejectedSizesLeaveTheOutputUntouched) {
    struct bad_case_t {
        const char *name;
        int32_t out_h, out_w, in_h, in_w, channels;
        size_t input_count;
        kr_status_t status;
    } cases[] = {
        {"empty input rows, rows wanted", 2, 2, 0, 3, 1, 4, KR_STATUS_INVALID_ARGUMENT},
        {"empty input columns, columns wanted", 2, 2, 3, 0, 1, 4, KR_STATUS_INVALID_ARGUMENT},
        {"negative output size", -1, 2, 2, 2, 1, 4, KR_STATUS_INVALID_ARGUMENT},
        {"negative channels", 2, 2, 2, 2, -1, 4, KR_STATUS_INVALID_ARGUMENT},
        {"input byte count past 32 bits", 1, 1, 1 << 16, 1 << 14, 2, 4, KR_STATUS_INVALID_ARGUMENT},
        {"output byte count past 32 bits", 1 << 16, 1 << 14, 1, 1, 1, 4, KR_STATUS_INVALID_ARGUMENT},
        {"input buffer too small", 2, 2, 3, 3, 1, 4, KR_STATUS_INVALID_ARGUMENT},
        {"empty output from an empty input", 0, 2, 0, 0, 1, 4, KR_STATUS_SUCCESS},
        {"no channels", 2, 2, 0, 0, 0, 4, KR_STATUS_SUCCESS},
    };
    context_ptr context = make_cpu_context(1);
    ASSERT_NE(context, nullptr);
    error_stack_begin();
    for (const bad_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        buffer_list_t buffers(context.get());
        buffer_t *output = buffers.add(std::vector<float>(4, -7.0f));
        buffer_t *input = buffers.add(std::vector<float>(c.input_count, 1.0f));
        resize_args_t args = {output, input, c.out_h, c.out_w, c.in_h, c.in_w, c.channels};
        for (uint32_t op : {OP_RESIZE_BICUBIC, OP_RESIZE_BILINEAR}) {
            EXPECT_EQ(run_op(context.get(), op, &args), c.status) << "op " << op;
            const std::vector<int64_t> codes = take_error_codes();
            if (c.status != KR_STATUS_SUCCESS) {
                ASSERT_FALSE(codes.empty());
                EXPECT_EQ(codes[0], ERROR_CODE_INVALID_ARGUMENT);
            }
            EXPECT_EQ(read_buffer<float>(context.get(), output, 4), std::vector<float>(4, -7.0f)) << "op " << op;
        }
    }
    struct linear_case_t {
        int32_t out_rows, in_rows, length;
        kr_status_t status;
    } linear_cases[] = {
        {2, 0, 2, KR_STATUS_INVALID_ARGUMENT},        // empty input, rows wanted
        {-1, 2, 2, KR_STATUS_INVALID_ARGUMENT},       // negative output rows
        {1 << 20, 1, 1 << 10, KR_STATUS_INVALID_ARGUMENT},  // byte count past 32 bits
        {2, 3, 2, KR_STATUS_INVALID_ARGUMENT},        // input buffer too small
        {0, 0, 2, KR_STATUS_SUCCESS},                 // nothing to write
        {2, 0, 0, KR_STATUS_SUCCESS},                 // empty rows
    };
    for (const linear_case_t &c : linear_cases) {
        SCOPED_TRACE(testing::Message() << "linear " << c.out_rows << " <- " << c.in_rows << " x " << c.length);
        buffer_list_t buffers(context.get());
        resize_linear_args_t args = {buffers.add(std::vector<float>(4, -7.0f)), buffers.add(std::vector<float>(4, 1.0f)),
                                     c.out_rows, c.in_rows, c.length};
        EXPECT_EQ(run_op(context.get(), OP_RESIZE_LINEAR, &args), c.status);
        const std::vector<int64_t> codes = take_error_codes();
        if (c.status != KR_STATUS_SUCCESS) {
            ASSERT_FALSE(codes.empty());
            EXPECT_EQ(codes[0], ERROR_CODE_INVALID_ARGUMENT);
        }
        EXPECT_EQ(read_buffer<float>(context.get(), args.output, 4), std::vector<float>(4, -7.0f));
    }
}

}  // namespace
