// Image preprocessing: the resampling coefficients, bicubic resizes against
// golden bytes of the public routine, clipping of the kernel's overshoot,
// the planar conversion, and the refused sizes and failed allocations.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "core/error_stack.h"
#include "model/vision/image_layers.h"
#include "model/vision/image_preprocess.h"
#include "support/error_stack_helpers.h"

namespace {

// The coefficient arrays of one axis, freed at the end of the test.
struct resample_table_t {
    int32_t taps = 0;
    image_tap_range_t *bounds = nullptr;
    int32_t *weights = nullptr;
    ~resample_table_t() {
        free(bounds);
        free(weights);
    }
    kr_status_t build(int32_t input_length, int32_t output_length) {
        return image_resample_weights(input_length, output_length, &taps, &bounds, &weights);
    }
    std::vector<int32_t> row(int32_t i) const { return {weights + i * taps, weights + (i + 1) * taps}; }
};

// Cubic convolution kernel with a = -0.5, as written in textbooks.
double cubic(double x) {
    x = fabs(x);
    if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
    if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
    return 0.0;
}

std::vector<uint8_t> resize(int32_t width, int32_t height, const std::vector<uint8_t> &image, int32_t new_width,
                            int32_t new_height) {
    uint8_t *resized = nullptr;
    EXPECT_EQ(image_resize(width, height, image.data(), new_width, new_height, &resized), KR_STATUS_SUCCESS);
    if (resized == nullptr) return {};
    std::vector<uint8_t> bytes(resized, resized + static_cast<size_t>(new_width) * new_height * 3);
    free(resized);
    return bytes;
}

std::vector<uint8_t> random_image(int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> image(static_cast<size_t>(width) * height * 3);
    for (uint8_t &byte : image) byte = static_cast<uint8_t>(generator() & 0xff);
    return image;
}

// Fails the allocation numbered `fail_at` (from 0) and counts them all.
int allocation_count = 0;
int fail_at = -1;
void *failing_calloc(size_t count, size_t size) {
    return allocation_count++ == fail_at ? nullptr : calloc(count, size);
}

struct failing_allocator_t {
    explicit failing_allocator_t(int at) {
        allocation_count = 0;
        fail_at = at;
        image_calloc = failing_calloc;
    }
    ~failing_allocator_t() { image_calloc = calloc; }
};

// ---- Coefficients --------------------------------------------------------------

TEST(ImageResampleWeights, ShrinkByTwo) {
    resample_table_t table;
    ASSERT_EQ(table.build(1000, 500), KR_STATUS_SUCCESS);
    EXPECT_EQ(table.taps, 9);  // support 4
    // Output 0 (center 1.0) reads inputs 0 .. 4: its window is cut at 0.
    EXPECT_EQ(table.bounds[0].first, 0);
    EXPECT_EQ(table.bounds[0].count, 5);
    // Output 250 (center 501.0) reads inputs 497 .. 504.
    EXPECT_EQ(table.bounds[250].first, 497);
    EXPECT_EQ(table.bounds[250].count, 8);
    // The last output's window is cut at the input's end.
    EXPECT_EQ(table.bounds[499].first + table.bounds[499].count, 1000);

    // Weights: the kernel stretched by 2 at (j - center + 0.5), normalised;
    // entries past the count are 0.
    for (int32_t i : {0, 1, 250, 499}) {
        const image_tap_range_t range = table.bounds[i];
        const double center = (i + 0.5) * 2.0;
        double sum = 0.0;
        for (int32_t k = 0; k < range.count; k++) sum += cubic((range.first + k - center + 0.5) / 2.0);
        const std::vector<int32_t> row = table.row(i);
        for (int32_t k = 0; k < table.taps; k++) {
            const double expected =
                k < range.count ? cubic((range.first + k - center + 0.5) / 2.0) / sum * IMAGE_WEIGHT_ONE : 0.0;
            EXPECT_NEAR(row[k], expected, 1.0) << "output " << i << " tap " << k;
        }
    }
}

TEST(ImageResampleWeights, EnlargeTwoToFour) {
    resample_table_t table;
    ASSERT_EQ(table.build(2, 4), KR_STATUS_SUCCESS);
    EXPECT_EQ(table.taps, 5);
    // Output 0 (center 0.25) reads inputs 0 and 1 only: the window is cut at
    // 0 and at the input's end. Weights K(0.25) and K(1.25) over their sum.
    EXPECT_EQ(table.bounds[0].first, 0);
    EXPECT_EQ(table.bounds[0].count, 2);
    const double k0 = cubic(0.25), k1 = cubic(1.25);
    EXPECT_EQ(table.row(0), (std::vector<int32_t>{image_fixed_weight(k0 / (k0 + k1)),
                                                  image_fixed_weight(k1 / (k0 + k1)), 0, 0, 0}));
    EXPECT_NEAR(table.row(0)[0] / double(IMAGE_WEIGHT_ONE), 1.088, 0.001);
    EXPECT_NEAR(table.row(0)[1] / double(IMAGE_WEIGHT_ONE), -0.088, 0.001);
    // By symmetry the last output mirrors the first.
    EXPECT_EQ(table.bounds[3].first, 0);
    EXPECT_EQ(table.row(3), (std::vector<int32_t>{table.row(0)[1], table.row(0)[0], 0, 0, 0}));
}

TEST(ImageResampleWeights, SameLengthPassesSamplesThrough) {
    resample_table_t table;
    ASSERT_EQ(table.build(7, 7), KR_STATUS_SUCCESS);
    EXPECT_EQ(table.taps, 5);
    for (int32_t i = 0; i < 7; i++) {
        // One tap of weight 1.0 on the same position, 0 on its neighbours.
        const image_tap_range_t range = table.bounds[i];
        const std::vector<int32_t> row = table.row(i);
        for (int32_t k = 0; k < table.taps; k++) {
            const bool same = k < range.count && range.first + k == i;
            EXPECT_EQ(row[k], same ? IMAGE_WEIGHT_ONE : 0) << "output " << i << " tap " << k;
        }
    }
    // An inner position reads its left neighbour first: 0, 1.0, 0, 0.
    EXPECT_EQ(table.bounds[3].first, 2);
    EXPECT_EQ(table.bounds[3].count, 4);
}

TEST(ImageResampleWeights, FixedPointRoundsHalvesAwayFromZero) {
    const double unit = 1.0 / IMAGE_WEIGHT_ONE;
    struct {
        double weight;
        int32_t fixed;
    } cases[] = {
        {0.5 * unit, 1},   {-0.5 * unit, -1},  {0.49 * unit, 0}, {-0.49 * unit, 0},
        {1.5 * unit, 2},   {-1.5 * unit, -2},  {1.0, IMAGE_WEIGHT_ONE},
        {-1.0, -IMAGE_WEIGHT_ONE}, {0.0, 0},
        // Far outside int32: clamped rather than converted.
        {1e6, INT32_MAX}, {-1e6, INT32_MIN},
    };
    for (const auto &c : cases) EXPECT_EQ(image_fixed_weight(c.weight), c.fixed) << c.weight / unit;
}

TEST(ImageResampleWeights, RefusedLengths) {
    struct {
        int32_t input_length, output_length;
    } cases[] = {
        {0, 4}, {4, 0}, {-3, 4}, {4, -1},
        // A shrink of 2^31 - 1 to 1 would need 2^33 taps per row.
        {INT32_MAX, 1},
        // 2^20 rows of 4097 taps do not fit 2^31 bytes.
        {1 << 30, 1 << 20},
    };
    for (const auto &c : cases) {
        resample_table_t table;
        table.taps = -7;
        error_stack_begin();
        EXPECT_EQ(table.build(c.input_length, c.output_length), KR_STATUS_INVALID_ARGUMENT)
            << c.input_length << " -> " << c.output_length;
        EXPECT_EQ(table.taps, 0);
        EXPECT_EQ(table.bounds, nullptr);
        EXPECT_EQ(table.weights, nullptr);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{101});
    }
}

// ---- Resizing --------------------------------------------------------------------

struct golden_case_t {
    const char *name;
    int32_t width, height, new_width, new_height;
    std::vector<uint8_t> source, expected;
};

// Made once with Pillow's bicubic resize (tests/model/vision/fixtures/
// image_resize_golden.py). Its coefficients, fixed point, rounding and
// clipping are the ones image_resize uses, so the bytes agree exactly.
const golden_case_t GOLDEN_CASES[] = {
#include "tests/model/vision/fixtures/image_resize_golden.inc"
};

TEST(ImageResize, GoldenBytes) {
    for (const golden_case_t &c : GOLDEN_CASES) {
        ASSERT_EQ(c.source.size(), static_cast<size_t>(c.width) * c.height * 3) << c.name;
        ASSERT_EQ(c.expected.size(), static_cast<size_t>(c.new_width) * c.new_height * 3) << c.name;
        const std::vector<uint8_t> resized = resize(c.width, c.height, c.source, c.new_width, c.new_height);
        EXPECT_EQ(resized, c.expected) << c.name << ": " << c.width << "x" << c.height << " -> " << c.new_width
                                       << "x" << c.new_height;
    }
}

TEST(ImageResize, SameSizeReturnsTheInput) {
    for (auto [width, height] : {std::pair{1, 1}, std::pair{17, 11}, std::pair{64, 3}}) {
        const std::vector<uint8_t> image = random_image(width, height, 7u + width);
        EXPECT_EQ(resize(width, height, image, width, height), image) << width << "x" << height;
    }
}

TEST(ImageResize, OneAxisUnchangedKeepsItsSamples) {
    // Resizing only the height of a picture whose columns are constant
    // leaves every row equal to the source rows; only the width likewise.
    const int32_t width = 9, height = 6;
    std::vector<uint8_t> columns(width * height * 3), rows(width * height * 3);
    for (int32_t y = 0; y < height; y++)
        for (int32_t x = 0; x < width; x++)
            for (int32_t c = 0; c < 3; c++) {
                columns[(y * width + x) * 3 + c] = static_cast<uint8_t>(x * 25 + c);
                rows[(y * width + x) * 3 + c] = static_cast<uint8_t>(y * 40 + c);
            }
    const std::vector<uint8_t> taller = resize(width, height, columns, width, 13);
    for (int32_t y = 0; y < 13; y++) {
        EXPECT_TRUE(std::equal(taller.begin() + y * width * 3, taller.begin() + (y + 1) * width * 3,
                               columns.begin()))
            << "row " << y;
    }
    const std::vector<uint8_t> narrower = resize(width, height, rows, 4, height);
    for (int32_t y = 0; y < height; y++)
        for (int32_t x = 0; x < 4; x++)
            for (int32_t c = 0; c < 3; c++) EXPECT_EQ(narrower[(y * 4 + x) * 3 + c], rows[(y * width) * 3 + c]);
}

// A step from 0 to 255 makes the cubic kernel undershoot below 0 and
// overshoot above 255 next to the edge; both passes clip to the byte range
// instead of wrapping, so every row stays monotone from 0 to 255.
TEST(ImageResize, OvershootIsClipped) {
    struct {
        int32_t length, new_length;
    } cases[] = {{8, 21}, {40, 7}, {2, 5}, {30, 29}};
    for (const auto &c : cases) {
        // The raw sums of the step really leave the byte range.
        resample_table_t table;
        ASSERT_EQ(table.build(c.length, c.new_length), KR_STATUS_SUCCESS);
        int64_t lowest = 0, highest = 0;
        for (int32_t i = 0; i < c.new_length; i++) {
            int64_t sum = 1 << (IMAGE_WEIGHT_BITS - 1);
            for (int32_t k = 0; k < table.bounds[i].count; k++) {
                sum += (table.bounds[i].first + k >= c.length / 2 ? 255 : 0) * int64_t{table.row(i)[k]};
            }
            lowest = std::min(lowest, sum);
            highest = std::max(highest, sum);
        }
        EXPECT_LT(lowest, 0) << c.length << " -> " << c.new_length;
        EXPECT_GE(highest, int64_t{256} << IMAGE_WEIGHT_BITS) << c.length << " -> " << c.new_length;

        // Horizontal step (first pass) and vertical step (second pass).
        for (bool vertical : {false, true}) {
            const int32_t width = vertical ? 3 : c.length, height = vertical ? c.length : 3;
            std::vector<uint8_t> image(static_cast<size_t>(width) * height * 3);
            for (int32_t y = 0; y < height; y++)
                for (int32_t x = 0; x < width; x++)
                    for (int32_t ch = 0; ch < 3; ch++)
                        image[(y * width + x) * 3 + ch] = (vertical ? y : x) >= c.length / 2 ? 255 : 0;
            const int32_t new_width = vertical ? 3 : c.new_length, new_height = vertical ? c.new_length : 3;
            const std::vector<uint8_t> resized = resize(width, height, image, new_width, new_height);
            ASSERT_EQ(resized.size(), static_cast<size_t>(new_width) * new_height * 3);
            for (int32_t line = 0; line < 3; line++) {
                std::vector<int> values;
                for (int32_t i = 0; i < c.new_length; i++) {
                    const int32_t x = vertical ? line : i, y = vertical ? i : line;
                    values.push_back(resized[(y * new_width + x) * 3 + 1]);
                }
                EXPECT_EQ(values.front(), 0);
                EXPECT_EQ(values.back(), 255);
                EXPECT_TRUE(std::is_sorted(values.begin(), values.end()))
                    << (vertical ? "vertical " : "horizontal ") << c.length << " -> " << c.new_length;
            }
        }
    }
}

// Sizes are checked before the buffer is read or anything is allocated: the
// buffers below are far smaller than the sizes claim, so a missed check
// reads past them (AddressSanitizer).
TEST(ImageResize, RefusedSizes) {
    const std::vector<uint8_t> tiny(12, 0);
    struct {
        const char *what;
        int32_t width, height, new_width, new_height;
    } cases[] = {
        {"zero width", 0, 2, 4, 4},
        {"negative height", 2, -1, 4, 4},
        {"zero new width", 2, 2, 0, 4},
        {"zero new height", 2, 2, 4, 0},
        {"negative new sizes", 2, 2, -5, -5},
        {"input above 2^31 bytes", 30000, 30000, 4, 4},
        {"output above 2^31 bytes", 2, 2, 50000, 50000},
        {"overflowing input product", INT32_MAX, INT32_MAX, 1, 1},
        // 40000 x 20000 intermediate rows of the new width (2.4e9 bytes).
        {"intermediate above 2^31 bytes", 1, 20000, 40000, 1},
        // A 2.1e9-byte column shrunk to one pixel: 2.8e9 taps.
        {"vertical coefficients above 2^31 bytes", 1, 700000000, 1, 1},
        {"horizontal coefficients above 2^31 bytes", 700000000, 1, 1, 1},
    };
    for (const auto &c : cases) {
        uint8_t *resized = reinterpret_cast<uint8_t *>(&resized);
        failing_allocator_t counting(-1);  // counts, and nothing may be allocated
        error_stack_begin();
        EXPECT_EQ(image_resize(c.width, c.height, tiny.data(), c.new_width, c.new_height, &resized),
                  KR_STATUS_INVALID_ARGUMENT)
            << c.what;
        EXPECT_EQ(resized, nullptr) << c.what;
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{101}) << c.what;
        EXPECT_EQ(allocation_count, 0) << c.what;
    }
    uint8_t *resized = nullptr;
    error_stack_begin();
    EXPECT_EQ(image_resize(2, 2, nullptr, 4, 4, &resized), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{100});
}

// ---- Planar conversion -------------------------------------------------------------

TEST(ImageToPlanar, PlanesWithAndWithoutNormalisation) {
    const int32_t width = 3, height = 2;
    const std::vector<uint8_t> image = {0,   255, 51, 128, 1,  254, 255, 0,  7,     // row 0
                                        200, 99,  13, 12,  34, 56,  78,  90, 123};  // row 1
    image_normalization_t plain = {{0.5f, 0.25f, 0.125f}, {0.2f, 0.3f, 0.4f}, 0};
    image_normalization_t normalised = plain;
    normalised.normalize = 1;
    for (const image_normalization_t *n : {&plain, &normalised}) {
        float *planes = nullptr;
        ASSERT_EQ(image_to_planar(n, width, height, image.data(), &planes), KR_STATUS_SUCCESS);
        for (int32_t c = 0; c < 3; c++)
            for (int32_t y = 0; y < height; y++)
                for (int32_t x = 0; x < width; x++) {
                    const float v = static_cast<float>(image[(y * width + x) * 3 + c]) / 255.0f;
                    const float expected = n->normalize ? (v - n->mean[c]) / n->std[c] : v;
                    EXPECT_EQ(planes[(c * height + y) * width + x], expected) << c << " " << y << " " << x;
                }
        if (!n->normalize) {
            EXPECT_EQ(planes[0], 0.0f);                   // R of pixel 0 is 0
            EXPECT_EQ(planes[width * height], 1.0f);      // G of pixel 0 is 255
            EXPECT_EQ(planes[2], 1.0f);                   // R of pixel 2 is 255
            EXPECT_EQ(planes[width * height + 2], 0.0f);  // G of pixel 2 is 0
        }
        free(planes);
    }
}

TEST(ImageToPlanar, RefusedArguments) {
    const image_normalization_t normalization = {{0, 0, 0}, {1, 1, 1}, 0};
    const std::vector<uint8_t> tiny(12, 0);
    struct {
        const char *what;
        const image_normalization_t *normalization;
        const uint8_t *image;
        int32_t width, height;
        int64_t code;
    } cases[] = {
        {"null normalisation", nullptr, tiny.data(), 2, 2, 100},
        {"null image", &normalization, nullptr, 2, 2, 100},
        {"zero width", &normalization, tiny.data(), 0, 2, 101},
        {"negative height", &normalization, tiny.data(), 2, -2, 101},
        // 3 planes of 20000 x 10000 floats need 2.4e9 bytes.
        {"planes above 2^31 bytes", &normalization, tiny.data(), 20000, 10000, 101},
    };
    for (const auto &c : cases) {
        float *planes = reinterpret_cast<float *>(&planes);
        error_stack_begin();
        EXPECT_EQ(image_to_planar(c.normalization, c.width, c.height, c.image, &planes), KR_STATUS_INVALID_ARGUMENT)
            << c.what;
        EXPECT_EQ(planes, nullptr) << c.what;
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{c.code}) << c.what;
    }
}

// ---- Allocation failures -----------------------------------------------------------

// Every allocation of a call fails in turn: the call reports 200 and status
// 1, hands nothing out and frees what it had (LeakSanitizer).
TEST(ImagePreprocessing, EveryFailedAllocationIsReported) {
    const std::vector<uint8_t> image = random_image(5, 4, 3);
    const image_normalization_t normalization = {{0, 0, 0}, {1, 1, 1}, 1};
    int total = 0;
    {
        failing_allocator_t counting(-1);
        uint8_t *resized = nullptr;
        ASSERT_EQ(image_resize(5, 4, image.data(), 9, 2, &resized), KR_STATUS_SUCCESS);
        free(resized);
        total = allocation_count;
    }
    ASSERT_EQ(total, 6);  // two coefficient tables of two arrays each, the intermediate and the output
    for (int at = 0; at < total; at++) {
        failing_allocator_t failing(at);
        uint8_t *resized = reinterpret_cast<uint8_t *>(&resized);
        error_stack_begin();
        EXPECT_EQ(image_resize(5, 4, image.data(), 9, 2, &resized), KR_STATUS_OUT_OF_MEMORY) << at;
        EXPECT_EQ(resized, nullptr);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{200}) << at;
    }
    {
        failing_allocator_t failing(0);
        float *planes = reinterpret_cast<float *>(&planes);
        error_stack_begin();
        EXPECT_EQ(image_to_planar(&normalization, 5, 4, image.data(), &planes), KR_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(planes, nullptr);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{200});
    }
}

}  // namespace
