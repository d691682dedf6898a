// Image-network layers: the normalisation record, convolution layers with
// bias against hand values and a double-precision reference, whole matrices
// uploaded to the device, and the refused files and arguments.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <limits>
#include <string>
#include <vector>

#include "core/error_stack.h"
#include "model/vision/image_layers.h"
#include "model/weights.h"
#include "tests/core/ops/op_test_buffers.h"
#include "tests/model/io_test_support.h"
#include "tools/model_writer.h"

namespace {

using io_test::byte_file;
using io_test::context_holder;
using io_test::contains_code;
using io_test::fake_context;
using io_test::join_codes;
using io_test::stack_has_tag;

// The contexts every layer runs on: the CPU backend with one and several
// threads, and the CPU restricted to the host implementations.
struct device_case_t {
    const char *device;
    bool generic_only;
};
// A single-threaded CPU context appears twice, once plain and once with generic_only set, so each
// layer test that loops over this array must get the same values with and without that
// restriction, and again with three threads.
const device_case_t DEVICES[] = {{"cpu:1", false}, {"cpu:3", false}, {"cpu:1", true}};

// Lays the record out in the order the reader takes it: three float means, three float deviations,
// then the int32 flags. That is seven four-byte values, 28 bytes, which FlagsKeepBitZero checks as
// the file position after a read.
model_bytes_t normalization_bytes(const float mean[3], const float std[3], int32_t flags) {
    model_bytes_t bytes;
    for (int c = 0; c < 3; c++) put_f32(bytes, mean[c]);
    for (int c = 0; c < 3; c++) put_f32(bytes, std[c]);
    put_i32(bytes, flags);
    return bytes;
}

// A convolution layer's bytes: the kernels, then the bias flag and the bias.
model_bytes_t linear_layer_bytes(const writer_matrix_t &weight, const writer_matrix_t *bias) {
    model_bytes_t bytes;
    put_matrix(bytes, weight);
    // The flag is written as 1 or 0 and the bias follows only when it is 1. RefusedFiles builds
    // its damaged files from the same pieces: a flag with no bias, a flag followed by the wrong
    // matrix, or no flag at all.
    put_i32(bytes, bias != nullptr ? 1 : 0);
    if (bias != nullptr) put_matrix(bytes, *bias);
    return bytes;
}

// The codes of error-stack lines, in stack order.
std::vector<int64_t> codes_of(const std::vector<std::string> &lines) {
    std::vector<int64_t> codes;
    for (const std::string &line : lines) {
        unsigned code = 0;
        // %*s skips the line's leading word and %X reads the code as hexadecimal up to the colon.
        // A line of any other shape adds nothing, so the result can be shorter than the stack.
        if (sscanf(line.c_str(), "%*s %X:", &code) == 1) codes.push_back(code);
    }
    return codes;
}

// Owns one layer for a test body, so an ASSERT that returns early still runs destroy_linear_layer.
// The destructor is also reached with layer still null when the read failed or never ran.
struct layer_holder_t {
    linear_layer_t *layer = nullptr;
    ~layer_holder_t() { destroy_linear_layer(layer); }
};

// ---- Normalisation ---------------------------------------------------------------

TEST(ImageNormalization, FlagsKeepBitZero) {
    const float mean[3] = {0.48f, 0.46f, 0.41f}, std[3] = {0.27f, 0.26f, 0.28f};
    // Only bit zero of the flags decides normalize. 2 has it clear; 3 and -1 (all bits set) have
    // it set; INT32_MIN has only the sign bit. In every case the means and deviations must come
    // back unchanged.
    struct {
        int32_t flags;
        uint8_t normalize;
    } cases[] = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {-1, 1}, {INT32_MIN, 0}};
    for (const auto &c : cases) {
        byte_file file(normalization_bytes(mean, std, c.flags));
        image_normalization_t *record = nullptr;
        ASSERT_EQ(read_image_normalization(file.file, &record), KR_STATUS_SUCCESS) << c.flags;
        EXPECT_EQ(record->normalize, c.normalize) << c.flags;
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(record->mean[k], mean[k]);
            EXPECT_EQ(record->std[k], std[k]);
        }
        // 28 is 7 values times 4 bytes: the reader consumes exactly the record and leaves the file
        // at its end.
        EXPECT_EQ(file.position(), 28);
        free(record);
    }
}

TEST(ImageNormalization, ShortReadsAndBadDeviations) {
    const float mean[3] = {0.5f, 0.5f, 0.5f}, std[3] = {0.25f, 0.25f, 0.25f};
    const model_bytes_t whole = normalization_bytes(mean, std, 1);
    // A read that stops inside any of the seven values.
    for (size_t length = 0; length < whole.size(); length += 3) {
        // The lengths step by 3 through 0, 3, ..., 27. Some of them (0, 12, 24) stop exactly
        // between two values and the rest stop inside one, and each must give the same I/O error.
        byte_file file(model_bytes_t(whole.begin(), whole.begin() + static_cast<long>(length)));
        // The output starts as a non-null junk pointer (its own address), so the null check below
        // proves that the reader writes null on failure rather than leaving the pointer untouched.
        image_normalization_t *record = reinterpret_cast<image_normalization_t *>(&record);
        // Called before each read, so the codes taken afterwards come from that read alone.
        error_stack_begin();
        EXPECT_EQ(read_image_normalization(file.file, &record), KR_STATUS_IO_ERROR) << length;
        EXPECT_EQ(record, nullptr);
        // Exactly one code, 202, whatever the cut length.
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{202}) << length;
    }
    // A normalising record divides by its deviations: zero, negative and NaN
    // deviations and an infinite mean are refused; a record that does not
    // normalise is taken as it is.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct {
        float mean, std;
    } bad[] = {{0.5f, 0.0f}, {0.5f, -0.25f}, {0.5f, nan}, {inf, 0.25f}, {0.5f, inf}};
    for (const auto &b : bad) {
        // The bad mean goes into channel 1 and the bad deviation into channel 2, while channel 0
        // stays valid. The reader therefore has to check every channel, not only the first.
        const float m[3] = {0.5f, b.mean, 0.5f}, s[3] = {0.25f, 0.25f, b.std};
        // With flags 1 the record normalises and must be refused with code 210 and a null record.
        // With flags 0 bit zero is clear, so the same values load and the record is freed.
        for (int32_t flags : {1, 0}) {
            byte_file file(normalization_bytes(m, s, flags));
            image_normalization_t *record = nullptr;
            error_stack_begin();
            const kr_status_t status = read_image_normalization(file.file, &record);
            if (flags == 1) {
                EXPECT_EQ(status, KR_STATUS_INVALID_ARGUMENT) << b.mean << " " << b.std;
                EXPECT_EQ(record, nullptr);
                EXPECT_EQ(take_error_codes(), std::vector<int64_t>{210});
            } else {
                EXPECT_EQ(status, KR_STATUS_SUCCESS) << b.mean << " " << b.std;
                free(record);
            }
        }
    }
}

// ---- Convolution layers ------------------------------------------------------------

// Patch embedding of whole images: kernel and stride equal to the image's
// extents give one value per output channel and image, and the bias is added
// once per image over one column.
TEST(LinearLayer, PatchEmbeddingHandValues) {
    // 3 output channels over 2 input channels of 2 x 2 kernels:
    //   channel 0 sums every input value,
    //   channel 1 takes input channel 0 at (0, 0),
    //   channel 2 takes twice input channel 1 at (1, 1).
    const std::vector<float> kernels = {1, 1, 1, 1, 1, 1, 1, 1,  //
                                        1, 0, 0, 0, 0, 0, 0, 0,  //
                                        0, 0, 0, 0, 0, 0, 0, 2};
    // The arguments are 3 output channels, 2 input channels and a 2 x 2 kernel. The kernel values
    // are ordered [output][input][row][column], so the trailing 2 is input channel 1 at (1, 1).
    const writer_matrix_t weight = writer_conv_matrix("patch_embed", 3, 2, 2, 2, kernels);
    // A 1 x 3 row, one bias per output channel, which is the only bias shape RefusedFiles shows
    // being accepted.
    const writer_matrix_t bias = writer_f32_matrix(1, 3, {0.5f, -1.0f, 2.0f});
    // Two images of 2 channels of 2 x 2 values.
    const std::vector<float> images = {1, 2, 3, 4, 5, 6, 7, 8,  //
                                       -1, -2, -3, -4, 0.5f, 0.25f, 0.125f, 1};
    // The output is ordered by image, then channel, with one value each because the output extents
    // are 1 x 1. For image 1, channel 0 sums -1 - 2 - 3 - 4 + 0.5 + 0.25 + 0.125 + 1 = -8.125.
    const std::vector<float> expected = {36.5f, 0.0f, 18.0f,  // 36 + 0.5, 1 - 1, 2 * 8 + 2
                                         -7.625f, -2.0f, 4.0f};  // -8.125 + 0.5, -1 - 1, 2 * 1 + 2
    for (const device_case_t &device : DEVICES) {
        context_holder holder(device.device, device.generic_only);
        ASSERT_NE(holder.context, nullptr);
        byte_file file(linear_layer_bytes(weight, &bias));
        layer_holder_t layer;
        // Stride and padding come from the caller, not from the file; the layer only records them,
        // as the checks below show.
        ASSERT_EQ(read_linear_layer(file.file, holder.context, 2, 0, &layer.layer), KR_STATUS_SUCCESS);
        EXPECT_EQ(layer.layer->out_channels, 3);
        EXPECT_EQ(layer.layer->stride, 2);
        EXPECT_EQ(layer.layer->padding, 0);
        EXPECT_NE(layer.layer->bias, nullptr);
        int32_t oa = 0, ob = 0;
        // (2 + 2 x 0 - 2) / 2 + 1 = 1 on each axis.
        ASSERT_EQ(linear_layer_output_extents(layer.layer, 2, 2, &oa, &ob), KR_STATUS_SUCCESS);
        EXPECT_EQ(oa, 1);
        EXPECT_EQ(ob, 1);

        buffer_list_t buffers(holder.context);
        buffer_t *input = buffers.add(images);
        // Filled with -99 so that any output the layer never writes shows up as a wrong value.
        buffer_t *output = buffers.add(std::vector<float>(expected.size(), -99.0f));
        ASSERT_EQ(linear_layer_forward(layer.layer, input, output, 2, 2, 2), KR_STATUS_SUCCESS);
        // Exact equality holds because every input, kernel and bias value here is a small integer
        // or a power-of-two fraction, so float32 sums them with no rounding.
        EXPECT_EQ(read_buffer<float>(holder.context, output, expected.size()), expected) << device.device;
    }
}

struct conv_case_t {
    // a and b are the image's two extents, indexed in the reference as [row a][column b]. kernel_a
    // and kernel_b are the kernel's extents along the same axes.
    int32_t count, in_channels, out_channels, a, b, kernel_a, kernel_b, stride, padding;
    bool bias;
    // The usual output size, with integer division flooring. For the first case: (5 + 2 - 3) / 2 +
    // 1 = 3 along a, and (7 + 2 - 3) / 2 + 1 = 4 along b.
    int64_t oa() const { return (a + 2 * padding - kernel_a) / stride + 1; }
    int64_t ob() const { return (b + 2 * padding - kernel_b) / stride + 1; }
};

// Lets a failing EXPECT print the whole case in a readable form.
std::ostream &operator<<(std::ostream &os, const conv_case_t &c) {
    return os << c.count << " images of " << c.in_channels << " x " << c.a << " x " << c.b << " -> "
              << c.out_channels << ", kernel " << c.kernel_a << " x " << c.kernel_b << " stride " << c.stride
              << " padding " << c.padding << (c.bias ? " with bias" : " without bias");
}

// The layer against a double-precision convolution with bias.
TEST(LinearLayer, ConvolutionMatchesReference) {
    const conv_case_t cases[] = {
        // A downsampling convolution: 3 x 3, stride 2, a zero border of 1.
        {2, 3, 4, 5, 7, 3, 3, 2, 1, true},
        // A 1 x 1 neck convolution without bias.
        {1, 5, 3, 4, 6, 1, 1, 1, 0, false},
        // Patches of 2 x 2 over a grid of 3 x 2 patches.
        {3, 3, 6, 6, 4, 2, 2, 2, 0, true},
        // A 3 x 3 neck convolution keeping the extents.
        {1, 2, 5, 4, 4, 3, 3, 1, 1, true},
    };
    // Each random array takes the next seed, so kernels, biases and images differ from one another
    // and from case to case, while every run stays repeatable.
    uint64_t seed = 11;
    for (const conv_case_t &c : cases) {
        const std::vector<float> kernels =
            io_test::random_floats(static_cast<size_t>(c.out_channels) * c.in_channels * c.kernel_a * c.kernel_b,
                                   seed++);
        const std::vector<float> bias_values = io_test::random_floats(static_cast<size_t>(c.out_channels), seed++);
        const std::vector<float> images =
            io_test::random_floats(static_cast<size_t>(c.count) * c.in_channels * c.a * c.b, seed++, -2.0f, 2.0f);
        const writer_matrix_t weight =
            writer_conv_matrix("conv", c.out_channels, c.in_channels, c.kernel_a, c.kernel_b, kernels);
        const writer_matrix_t bias = writer_named_f32_matrix("bias", 1, c.out_channels, bias_values);

        // Reference: [image][output channel][oa][ob], and the sum of the
        // products' magnitudes for the tolerance.
        const int64_t oa = c.oa(), ob = c.ob();
        // The first case gives 2 images x 4 channels x 3 x 4 = 96 outputs.
        std::vector<double> expected(static_cast<size_t>(c.count * c.out_channels * oa * ob));
        std::vector<double> magnitude(expected.size());
        for (int64_t i = 0; i < c.count; i++)
            for (int64_t o = 0; o < c.out_channels; o++)
                for (int64_t y = 0; y < oa; y++)
                    for (int64_t x = 0; x < ob; x++) {
                        // The sum starts from the bias when there is one, and the magnitude from
                        // its absolute value, so the bias counts as one of the rounded terms in
                        // the tolerance.
                        double sum = c.bias ? bias_values[o] : 0.0, size = fabs(sum);
                        for (int64_t ch = 0; ch < c.in_channels; ch++)
                            for (int64_t ky = 0; ky < c.kernel_a; ky++)
                                for (int64_t kx = 0; kx < c.kernel_b; kx++) {
                                    // Input position for output y and kernel row ky. Positions
                                    // that fall in the padding border are skipped below, which is
                                    // the same as multiplying by zeros.
                                    const int64_t iy = y * c.stride - c.padding + ky;
                                    const int64_t ix = x * c.stride - c.padding + kx;
                                    if (iy < 0 || iy >= c.a || ix < 0 || ix >= c.b) continue;
                                    // Kernels are indexed [output][input][ky][kx] and images
                                    // [image][input][row][column], matching the order the writer
                                    // and the device input buffer are given.
                                    const double p =
                                        double(kernels[((o * c.in_channels + ch) * c.kernel_a + ky) * c.kernel_b + kx]) *
                                        images[((i * c.in_channels + ch) * c.a + iy) * c.b + ix];
                                    sum += p;
                                    size += fabs(p);
                                }
                        // The output is [image][output channel][oa][ob], the order
                        // linear_layer_forward writes.
                        const size_t at = static_cast<size_t>(((i * c.out_channels + o) * oa + y) * ob + x);
                        expected[at] = sum;
                        magnitude[at] = size;
                    }

        for (const device_case_t &device : DEVICES) {
            context_holder holder(device.device, device.generic_only);
            ASSERT_NE(holder.context, nullptr);
            // Without a bias the file carries flag 0, and the check below expects the layer to
            // hold no bias.
            byte_file file(linear_layer_bytes(weight, c.bias ? &bias : nullptr));
            layer_holder_t layer;
            ASSERT_EQ(read_linear_layer(file.file, holder.context, c.stride, c.padding, &layer.layer),
                      KR_STATUS_SUCCESS)
                << c;
            EXPECT_EQ(layer.layer->bias == nullptr, !c.bias);
            buffer_list_t buffers(holder.context);
            buffer_t *input = buffers.add(images);
            // The -99 fill exposes any output position that is left unwritten.
            buffer_t *output = buffers.add(std::vector<float>(expected.size(), -99.0f));
            ASSERT_EQ(linear_layer_forward(layer.layer, input, output, c.count, c.a, c.b), KR_STATUS_SUCCESS) << c;
            const std::vector<float> actual = read_buffer<float>(holder.context, output, expected.size());
            // One term per kernel product, plus one for the bias. For the first case that is 3 x 3
            // x 3 + 1 = 28 terms.
            const double terms = double(c.in_channels) * c.kernel_a * c.kernel_b + 1;
            for (size_t k = 0; k < expected.size(); k++) {
                // A float32 sum of `terms` products: error within
                // terms x 2^-24 x the sum of their magnitudes, doubled.
                EXPECT_NEAR(actual[k], expected[k], 2.0 * terms * ldexp(magnitude[k], -24) + 1e-30)
                    << c << " on " << device.device << (device.generic_only ? " (host)" : "") << " at " << k;
            }
        }
    }
}

// Refused at load: a weight that is not a convolution, a bias of any shape
// but 1 x out_channels (a longer row would overrun the per-channel array),
// a stride or padding out of range, short reads. Nothing survives a failed
// read (the fake backend counts device buffers and host blocks).
TEST(LinearLayer, RefusedFiles) {
    // 4 output channels, 2 input channels and 3 x 3 kernels: 72 values. The dense matrix below has
    // the same 72 values but is not stored as a convolution.
    const writer_matrix_t conv = writer_conv_matrix("conv", 4, 2, 3, 3, io_test::random_floats(72, 5));
    const writer_matrix_t dense = writer_f32_matrix(4, 18, io_test::random_floats(72, 6));
    // Only a 1 x 4 bias would fit this convolution. These four cover a row one longer, far longer
    // and one shorter than that, and a second row.
    const writer_matrix_t long_bias = writer_f32_matrix(1, 5, io_test::random_floats(5, 7));
    const writer_matrix_t short_bias = writer_f32_matrix(1, 3, io_test::random_floats(3, 8));
    const writer_matrix_t tall_bias = writer_f32_matrix(2, 4, io_test::random_floats(8, 9));
    const writer_matrix_t wide_bias = writer_f32_matrix(1, 4096, io_test::random_floats(4096, 10));
    model_bytes_t no_flag;
    put_matrix(no_flag, conv);
    // The bias flag is the last value written, so changing its last byte sets the flag without
    // adding a bias; a whole convolution is then appended where the bias should be.
    model_bytes_t conv_bias_tag = linear_layer_bytes(conv, nullptr);
    conv_bias_tag.back() = 1;  // flag set, then a convolution where the bias belongs
    put_matrix(conv_bias_tag, conv);
    // Cuts 8 bytes off the end of the convolution's own bytes, so the kernel values run short and
    // no flag follows.
    const model_bytes_t short_conv(conv.bytes.begin(), conv.bytes.end() - 8);

    struct {
        const char *what;
        model_bytes_t bytes;
        int32_t stride, padding;
        kr_status_t status;
        // -1 means the first code is not checked; the case then relies on its tag.
        int64_t code;      // the first code on the stack
        const char *tag;   // a trace tag the stack must hold, or null
    } cases[] = {
        {"dense weight", linear_layer_bytes(dense, nullptr), 1, 0, KR_STATUS_INVALID_ARGUMENT, 210, nullptr},
        {"bias longer than the channels", linear_layer_bytes(conv, &long_bias), 1, 0, KR_STATUS_INVALID_ARGUMENT,
         210, nullptr},
        {"bias much longer than the channels", linear_layer_bytes(conv, &wide_bias), 1, 0,
         KR_STATUS_INVALID_ARGUMENT, 210, nullptr},
        {"bias shorter than the channels", linear_layer_bytes(conv, &short_bias), 1, 0, KR_STATUS_INVALID_ARGUMENT,
         210, nullptr},
        {"bias of two rows", linear_layer_bytes(conv, &tall_bias), 1, 0, KR_STATUS_INVALID_ARGUMENT, 210, nullptr},
        {"bias stored as a convolution", conv_bias_tag, 1, 0, KR_STATUS_INVALID_ARGUMENT, 210, "bf3018f"},
        {"missing bias flag", no_flag, 1, 0, KR_STATUS_IO_ERROR, 202, nullptr},
        {"short kernels", short_conv, 1, 0, KR_STATUS_IO_ERROR, -1, "a7d897f"},
        {"stride 0", linear_layer_bytes(conv, nullptr), 0, 0, KR_STATUS_INVALID_ARGUMENT, 101, nullptr},
        {"negative padding", linear_layer_bytes(conv, nullptr), 1, -1, KR_STATUS_INVALID_ARGUMENT, 101, nullptr},
    };
    for (const auto &c : cases) {
        // A fresh fake context for each case, so its buffer and block counts start from that case
        // alone.
        fake_context fake;
        // The baseline is taken after the context is made, so blocks the context holds itself are
        // not counted as leaks.
        const int host_blocks_before = fake.host_blocks_alive();
        byte_file file(c.bytes);
        // A non-null junk pointer, so the null check below proves that a failed read writes null.
        linear_layer_t *layer = reinterpret_cast<linear_layer_t *>(&layer);
        error_stack_begin();
        EXPECT_EQ(read_linear_layer(file.file, fake.context, c.stride, c.padding, &layer), c.status) << c.what;
        EXPECT_EQ(layer, nullptr) << c.what;
        const std::vector<std::string> lines = take_error_stack();
        const std::vector<int64_t> codes = codes_of(lines);
        // Each refusal must leave at least one parseable code, even where the first code is not
        // compared.
        ASSERT_FALSE(codes.empty()) << c.what;
        if (c.code != -1) {
            EXPECT_EQ(codes.front(), c.code) << c.what << ": " << join_codes(codes);
        }
        if (c.tag != nullptr) {
            EXPECT_TRUE(stack_has_tag(lines, c.tag)) << c.what << ": " << join_codes(codes);
        }
        // No device buffer may remain and the host block count must be back at its baseline,
        // whichever step failed.
        EXPECT_EQ(fake.backend.buffers_alive, 0) << c.what;
        EXPECT_EQ(fake.host_blocks_alive(), host_blocks_before) << c.what;
    }
}

TEST(LinearLayer, RefusedForwardArguments) {
    context_holder holder("cpu:1");
    ASSERT_NE(holder.context, nullptr);
    const writer_matrix_t conv = writer_conv_matrix("conv", 4, 2, 3, 3, io_test::random_floats(72, 5));
    const writer_matrix_t bias = writer_f32_matrix(1, 4, {1, 2, 3, 4});
    byte_file file(linear_layer_bytes(conv, &bias));
    layer_holder_t layer;
    // Stride 2 and padding 1 with a 3 x 3 kernel.
    ASSERT_EQ(read_linear_layer(file.file, holder.context, 2, 1, &layer.layer), KR_STATUS_SUCCESS);
    buffer_list_t buffers(holder.context);
    // One 16-float buffer serves as both input and output. Each case below is refused from its
    // arguments alone and must leave the single code 101.
    buffer_t *small = buffers.add(std::vector<float>(16, 0.0f));
    struct {
        const char *what;
        int32_t count, a, b;
    } cases[] = {
        {"negative count", -1, 4, 4},
        {"zero extent", 1, 0, 4},
        {"negative extent", 1, 4, -1},
        // 2^16 images of 2 channels of 128 x 128 floats: 2^33 input bytes.
        {"input above 2^31 bytes", 65536, 128, 128},
    };
    for (const auto &c : cases) {
        error_stack_begin();
        EXPECT_EQ(linear_layer_forward(layer.layer, small, small, c.count, c.a, c.b), KR_STATUS_INVALID_ARGUMENT)
            << c.what;
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{101}) << c.what;
    }
    // No images: nothing runs and nothing is refused.
    EXPECT_EQ(linear_layer_forward(layer.layer, small, small, 0, 4, 4), KR_STATUS_SUCCESS);
    int32_t oa = 0, ob = 0;
    // An image smaller than the kernel still gives one output on each axis when the padding covers
    // the difference.
    EXPECT_EQ(linear_layer_output_extents(layer.layer, 1, 1, &oa, &ob), KR_STATUS_SUCCESS);  // 1 + 2 - 3 = 0 -> 1
    EXPECT_EQ(oa, 1);
    EXPECT_EQ(ob, 1);
}

// A failing convolution or bias op is passed up with its messages.
kr_status_t fail_one_op(void *, void *, const void *) { return KR_STATUS_RUNTIME_ERROR; }
// fail_one_op stands in for the op under test and returns a runtime error. decline_op fills every
// other slot and returns invalid argument, so only the chosen op can produce the runtime error the
// test expects.
kr_status_t decline_op(void *, void *, const void *) { return KR_STATUS_INVALID_ARGUMENT; }

TEST(LinearLayer, FailingOpsArePassedUp) {
    // 3 output channels, 2 input channels and 2 x 2 kernels: 24 values.
    const writer_matrix_t conv = writer_conv_matrix("conv", 3, 2, 2, 2, io_test::random_floats(24, 5));
    const writer_matrix_t bias = writer_f32_matrix(1, 3, {1, 2, 3});
    const model_bytes_t bytes = linear_layer_bytes(conv, &bias);
    struct {
        op_id_t op;
        const char *tag;
    } cases[] = {{OP_CONV2D, "32e2245"}, {OP_ADD_ROW_SCALAR, nullptr}};
    for (const auto &c : cases) {
        backend_op_fn ops[OP_COUNT];
        for (uint32_t op = 0; op < OP_COUNT; op++) ops[op] = op == c.op ? fail_one_op : decline_op;
        // The slots are installed before the fake context is made inside the braces below.
        backend_install_op_slots(BACKEND_TEST, ops, nullptr, nullptr);
        {
            fake_context fake;
            byte_file file(bytes);
            layer_holder_t layer;
            // With stride 2 and no padding, each 2 x 2 image gives a single output. The buffers
            // match that: 2 images x 2 channels x 4 = 16 inputs, and 2 images x 3 channels = 6
            // outputs.
            ASSERT_EQ(read_linear_layer(file.file, fake.context, 2, 0, &layer.layer), KR_STATUS_SUCCESS);
            buffer_list_t buffers(fake.context);
            buffer_t *input = buffers.add(io_test::random_floats(16, 3));
            buffer_t *output = buffers.add(std::vector<float>(6, 0.0f));
            error_stack_begin();
            // The runtime error must come back unchanged whichever of the two ops failed.
            EXPECT_EQ(linear_layer_forward(layer.layer, input, output, 2, 2, 2), KR_STATUS_RUNTIME_ERROR);
            const std::vector<std::string> lines = take_error_stack();
            ASSERT_FALSE(lines.empty());
            // The top line of the stack must be the operator-failure message, whatever the failing
            // op pushed beneath it.
            EXPECT_NE(lines.front().find(" 00000321: Failed to execute operator"), std::string::npos)
                << lines.front();
            if (c.tag != nullptr) {
                EXPECT_TRUE(stack_has_tag(lines, c.tag));
            }
        }
        // The closing brace has already destroyed the fake context and its layer. Clearing every
        // slot afterwards keeps the failing ops out of later cases and tests.
        backend_op_fn none[OP_COUNT] = {};
        backend_install_op_slots(BACKEND_TEST, none, nullptr, nullptr);
    }
}

// ---- Whole matrices on the device -----------------------------------------------

// A host quantised matrix of 2 x 4 blocks with 3-bit codes, its scale words
// (intercept, slope per block) of exponent 25: values m x 2^-10.
writer_matrix_t quantised_table(int32_t rows, int32_t cols, uint64_t seed, std::vector<double> *dense) {
    io_test::lcg random(seed);
    // 3-bit codes take the values 0 to 7, matching the % 8 below.
    const int32_t block_height = 2, block_width = 4, bits = 3;
    std::vector<uint8_t> codes(static_cast<size_t>(rows) * cols);
    for (uint8_t &code : codes) code = static_cast<uint8_t>(random.next() % 8);
    // Assumes rows is a multiple of 2 and cols a multiple of 4. For 6 x 8 that is 3 x 2 = 6
    // blocks, and so 12 scale words.
    const int32_t blocks = (rows / block_height) * (cols / block_width);
    std::vector<uint16_t> words;
    for (int32_t k = 0; k < 2 * blocks; k++) {
        // Each word is a random sign bit, exponent 25 in bits 10 to 14, and a random 10-bit field
        // below. The two words of a block are its intercept and slope.
        const uint16_t sign = (random.next() & 1) ? 0x8000 : 0;
        words.push_back(static_cast<uint16_t>(sign | (25 << 10) | (random.next() % 1024)));
    }
    // The double-precision values the writer's matrix stands for, row-major, against which the
    // upload is compared.
    dense->assign(codes.size(), 0.0);
    for (int32_t r = 0; r < rows; r++)
        for (int32_t c = 0; c < cols; c++) {
            // Blocks are numbered row-major over the block grid. For example r = 3, c = 5 gives (3
            // / 2) x 2 + 5 / 4 = 3.
            const int32_t block = (r / block_height) * (cols / block_width) + c / block_width;
            (*dense)[r * cols + c] = scale_word_double(words[2 * block]) +
                                     scale_word_double(words[2 * block + 1]) * codes[r * cols + c];
        }
    return writer_host_quant_matrix("table", rows, cols, block_height, block_width, bits, codes, words);
}

TEST(ReadMatrixToDevice, RowsInStoredOrder) {
    std::vector<double> dense;
    // 6 x 8, so 48 values and 6 blocks.
    const writer_matrix_t quantised = quantised_table(6, 8, 21, &dense);
    const std::vector<float> values = io_test::random_floats(15, 22);
    const writer_matrix_t plain = writer_named_f32_matrix("position_table", 5, 3, values);

    for (const device_case_t &device : DEVICES) {
        context_holder holder(device.device, device.generic_only);
        ASSERT_NE(holder.context, nullptr);
        // Float32: the stored values as they are, and the file positioned
        // after the matrix.
        {
            // An int32 written after the matrix shows that the reader stops exactly at the
            // matrix's end: it is read back below.
            model_bytes_t bytes = plain.bytes;
            put_i32(bytes, 12345);
            byte_file file(bytes);
            buffer_t *buffer = nullptr;
            int32_t rows = 0;
            ASSERT_EQ(read_matrix_to_device(file.file, holder.context, &buffer, &rows), KR_STATUS_SUCCESS);
            EXPECT_EQ(rows, 5);
            EXPECT_EQ(read_buffer<float>(holder.context, buffer, values.size()), values);
            int32_t next = 0;
            EXPECT_EQ(read_i32_field(file.file, &next), KR_STATUS_SUCCESS);
            EXPECT_EQ(next, 12345);
            // The buffer belongs to the caller and is freed through the context's backend.
            free_buffer(holder.context->backend_kind, holder.context->backend, buffer);
        }
        // Quantised: every row equals the host matrix's own row fetch, and
        // the dequantised values of the writer.
        {
            byte_file host_file(quantised.bytes);
            weight_matrix_t *host = nullptr;
            // The host matrix's own fetch_row gives the reference rows, each 8 floats wide.
            ASSERT_EQ(read_host_matrix(holder.context, host_file.file, &host), KR_STATUS_SUCCESS);
            std::vector<float> fetched(48);
            for (int32_t row = 0; row < 6; row++) host->fetch_row(holder.context, host, fetched.data() + 8 * row, row);
            destroy_weight_matrix(holder.context, host);

            byte_file file(quantised.bytes);
            buffer_t *buffer = nullptr;
            int32_t rows = 0;
            // The expected width is 8, matching the table, so this read is accepted.
            ASSERT_EQ(read_matrix_to_device_columns(file.file, holder.context, 8, &buffer, &rows), KR_STATUS_SUCCESS);
            EXPECT_EQ(rows, 6);
            const std::vector<float> uploaded = read_buffer<float>(holder.context, buffer, 48);
            // The upload must equal the host fetch exactly, and also lie within 1e-6 of the
            // writer's double values.
            EXPECT_EQ(uploaded, fetched);
            for (size_t k = 0; k < uploaded.size(); k++) EXPECT_NEAR(uploaded[k], dense[k], 1e-6) << k;
            free_buffer(holder.context->backend_kind, holder.context->backend, buffer);
        }
    }
}

TEST(ReadMatrixToDevice, RefusedMatrices) {
    const writer_matrix_t table = writer_f32_matrix(4, 3, io_test::random_floats(12, 3));
    const writer_matrix_t conv = writer_conv_matrix("conv", 2, 2, 1, 1, {1, 2, 3, 4});
    // 65536 x 65536 floats: rows x columns x 4 overflows 32 bits.
    const writer_matrix_t huge = writer_f32_matrix(65536, 65536, {1, 2, 3});
    // The shape is 4 x 3 but only 3 values are stored, so the read runs out and gives an I/O
    // error.
    const writer_matrix_t short_values = writer_f32_matrix(4, 3, {1, 2, 3});
    // An empty table would give a zero-sized buffer and grid.
    const writer_matrix_t no_rows = writer_f32_matrix(0, 3, {});
    const writer_matrix_t no_columns = writer_f32_matrix(3, 0, {});
    struct {
        const char *what;
        // A reference member binds to the matrices above, which outlive the loop.
        const writer_matrix_t &matrix;
        int32_t columns;  // -1: any width
        kr_status_t status;
        int64_t code;
    } cases[] = {
        {"width other than expected", table, 4, KR_STATUS_INVALID_ARGUMENT, 210},
        {"convolution tag", conv, -1, KR_STATUS_INVALID_ARGUMENT, 210},
        {"overflowing rows x columns", huge, -1, KR_STATUS_INVALID_ARGUMENT, 210},
        {"short values", short_values, -1, KR_STATUS_IO_ERROR, 202},
        {"no rows", no_rows, -1, KR_STATUS_INVALID_ARGUMENT, 210},
        {"no columns", no_columns, -1, KR_STATUS_INVALID_ARGUMENT, 210},
    };
    for (const auto &c : cases) {
        fake_context fake;
        const int host_blocks_before = fake.host_blocks_alive();
        byte_file file(c.matrix.bytes);
        // The outputs start as junk, a pointer to itself and rows of -5. The checks below prove
        // that a failed read resets them to null and 0.
        buffer_t *buffer = reinterpret_cast<buffer_t *>(&buffer);
        int32_t rows = -5;
        error_stack_begin();
        const kr_status_t status = c.columns == -1
                                       ? read_matrix_to_device(file.file, fake.context, &buffer, &rows)
                                       : read_matrix_to_device_columns(file.file, fake.context, c.columns, &buffer,
                                                                       &rows);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(buffer, nullptr) << c.what;
        EXPECT_EQ(rows, 0) << c.what;
        const std::vector<std::string> lines = take_error_stack();
        const std::vector<int64_t> codes = codes_of(lines);
        // Unlike RefusedFiles, the expected code may appear anywhere on the stack, not only first.
        EXPECT_TRUE(contains_code(codes, c.code)) << c.what << ": " << join_codes(codes);
        EXPECT_EQ(fake.backend.buffers_alive, 0) << c.what;
        EXPECT_EQ(fake.host_blocks_alive(), host_blocks_before) << c.what;
    }
}

}  // namespace
