// Row quantiser, ring appends (ops 48/49) and the general row quantiser
// (op 29).
#include <gtest/gtest.h>
#include <math.h>

#include <limits>
#include <random>
#include <vector>

#include "core/op_impls.h"
#include "core/ops/kv.h"
#include "support/error_stack_helpers.h"
#include "support/fake_backend.h"
#include "tests/core/ops/kv_test_support.h"

namespace {

template <typename code_t>
void quantize(const std::vector<float> &x, std::vector<code_t> *codes, float *slope, float *intercept) {
    codes->assign(x.size(), 0xAB);
    if constexpr (sizeof(code_t) == 1) {
        kv_quantize_row_u8(x.data(), static_cast<int32_t>(x.size()), codes->data(), slope, intercept);
    } else {
        kv_quantize_row_u16(x.data(), static_cast<int32_t>(x.size()), codes->data(), slope, intercept);
    }
}

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// Edge rows of the code scheme; `codes` lists the expected codes (255: the
// top code of the width; -1: any code in range).
struct quantize_case_t {
    const char *name;
    std::vector<float> row;
    float slope;  // NaN: not checked
    float intercept;
    std::vector<int> codes;
};

template <typename code_t>
void check_quantize_cases() {
    const float top = sizeof(code_t) == 1 ? 255.0f : 65535.0f;
    const std::vector<quantize_case_t> cases = {
        // A constant row stores slope 0 and codes 0, and reads back exactly.
        {"constant", {2.5f, 2.5f, 2.5f}, 0.0f, 2.5f, {0, 0, 0}},
        {"single element", {-7.0f}, 0.0f, -7.0f, {0}},
        // Minimum and maximum take the end codes.
        {"minus one to one", {-1.0f, 1.0f, -1.0f}, 2.0f / top, -1.0f, {0, 255, 0}},
        // The range divides to a zero slope: codes 0, not infinite quotients.
        {"subnormal range", {0.0f, 1e-45f}, 0.0f, 0.0f, {0, 0}},
        // The range overflows to an infinite slope: codes stay in range.
        {"infinite range", {-3e38f, 3e38f, 0.0f}, INF, -3e38f, {0, -1, -1}},
        // NaN elements are skipped by the minimum and maximum and get code 0.
        {"nan element", {1.0f, NAN_F, 3.0f}, 2.0f / top, 1.0f, {0, 0, 255}},
    };
    for (const quantize_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<code_t> codes;
        float slope = 0, intercept = 0;
        quantize(c.row, &codes, &slope, &intercept);
        EXPECT_EQ(slope, c.slope);
        EXPECT_EQ(intercept, c.intercept);
        for (size_t k = 0; k < c.codes.size(); k++) {
            if (c.codes[k] < 0) {
                EXPECT_LE(codes[k], static_cast<code_t>(top)) << "index " << k;
            } else {
                EXPECT_EQ(codes[k], c.codes[k] == 255 ? static_cast<code_t>(top) : c.codes[k]) << "index " << k;
            }
        }
        // A constant row reads back exactly.
        bool constant = true;
        for (float x : c.row) constant = constant && x == c.row[0];
        if (constant) {
            for (size_t k = 0; k < c.row.size(); k++) EXPECT_EQ(intercept + slope * codes[k], c.row[k]);
        }
    }
}

TEST(KvQuantizeRow, EdgeRowsU8) { check_quantize_cases<uint8_t>(); }
TEST(KvQuantizeRow, EdgeRowsU16) { check_quantize_cases<uint16_t>(); }

// Random rows read back within half a code step of the input (plus the
// rounding of the quotient and the dequantisation), and codes are the
// nearest integers of the exact quotient up to that rounding.
template <typename code_t>
void check_random_rows() {
    const uint32_t seed = 1234;
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-50.0f, 50.0f);
    const double u = ldexp(1.0, -24);
    // The float quotient (x - lo) / slope carries the roundings of the
    // subtraction and the division: up to about 2 u * top code.
    const double quotient_error = 4 * u * (sizeof(code_t) == 1 ? 255 : 65535);
    for (int trial = 0; trial < 200; trial++) {
        std::vector<float> row(1 + trial % 37);
        const float stretch = 1.0f + static_cast<float>(trial % 5) * 10.0f;
        for (float &x : row) x = uniform(random) * stretch;
        std::vector<code_t> codes;
        float slope = 0, intercept = 0;
        quantize(row, &codes, &slope, &intercept);
        for (size_t k = 0; k < row.size(); k++) {
            const double exact = (static_cast<double>(row[k]) - intercept) / slope;
            const double value = static_cast<double>(intercept) + static_cast<double>(slope) * codes[k];
            const double bound = slope * (0.5 + quotient_error) + 4 * u * (fabs(row[k]) + fabs(intercept));
            if (slope == 0.0f) continue;
            ASSERT_LE(fabs(exact - codes[k]), 0.5 + quotient_error)
                << "seed " << seed << " trial " << trial << " k " << k;
            ASSERT_LE(fabs(value - row[k]), bound) << "seed " << seed << " trial " << trial << " k " << k;
        }
    }
}

TEST(KvQuantizeRow, RandomRowsReadBackWithinHalfAStep) {
    check_random_rows<uint8_t>();
    check_random_rows<uint16_t>();
}

// Ring placement of ops 48/49: every slot holds the quantised form of the
// latest new row whose position maps to it; slots no new row maps to keep
// their bytes. Run on a copy-mapping backend, which replaces whatever an op
// maps without reading, so it also shows that the cache is mapped with its
// contents.
struct append_case_t {
    int32_t kv_heads, d, window, position, n;
};

template <typename code_t>
void check_append(const append_case_t &c) {
    SCOPED_TRACE(testing::Message() << "kv_heads " << c.kv_heads << " d " << c.d << " window " << c.window
                                    << " position " << c.position << " n " << c.n);
    fake_backend_t fake;
    fake.copy_mapping = true;
    device_context_t *context = fake_backend_context(&fake);
    ASSERT_NE(context, nullptr);
    const size_t rows = static_cast<size_t>(c.kv_heads) * c.window;
    const code_t code_sentinel = static_cast<code_t>(0x7B7B);
    const float float_sentinel = -123.0f;
    const std::vector<float> input = kv_random_floats(static_cast<size_t>(c.n) * c.kv_heads * c.d, 77);
    kv_append_args_t args = {};
    args.xq = kv_make_buffer(context, std::vector<code_t>(rows * c.d, code_sentinel));
    args.slope = kv_make_buffer(context, std::vector<float>(rows, float_sentinel));
    args.intercept = kv_make_buffer(context, std::vector<float>(rows, float_sentinel));
    args.xf = kv_make_buffer(context, input);
    args.num_kv_heads = c.kv_heads;
    args.n = c.n;
    args.head_dimension = c.d;
    args.position = c.position;
    args.window_length = c.window;
    const uint32_t op = sizeof(code_t) == 1 ? OP_KV_APPEND_U8 : OP_KV_APPEND_U16;
    ASSERT_EQ(run_op(context, op, &args), KR_STATUS_SUCCESS);

    const std::vector<code_t> codes = kv_read_buffer<code_t>(context, args.xq, rows * c.d);
    const std::vector<float> slopes = kv_read_buffer<float>(context, args.slope, rows);
    const std::vector<float> intercepts = kv_read_buffer<float>(context, args.intercept, rows);
    for (int32_t h = 0; h < c.kv_heads; h++) {
        for (int32_t slot = 0; slot < c.window; slot++) {
            const size_t r = static_cast<size_t>(h) * c.window + slot;
            int32_t source = -1;
            for (int32_t j = 0; j < c.n; j++) {
                if ((c.position + j) % c.window == slot) source = j;
            }
            if (source < 0) {
                EXPECT_EQ(slopes[r], float_sentinel) << "untouched slot " << slot << " head " << h;
                EXPECT_EQ(intercepts[r], float_sentinel) << "untouched slot " << slot << " head " << h;
                for (int32_t m = 0; m < c.d; m++) EXPECT_EQ(codes[r * c.d + m], code_sentinel);
                continue;
            }
            const float *x = input.data() + (static_cast<size_t>(source) * c.kv_heads + h) * c.d;
            std::vector<code_t> expected;
            float slope = 0, intercept = 0;
            quantize(std::vector<float>(x, x + c.d), &expected, &slope, &intercept);
            EXPECT_EQ(slopes[r], slope) << "slot " << slot << " head " << h;
            EXPECT_EQ(intercepts[r], intercept) << "slot " << slot << " head " << h;
            for (int32_t m = 0; m < c.d; m++) EXPECT_EQ(codes[r * c.d + m], expected[m]) << "slot " << slot;
        }
    }
    for (buffer_t *buffer : {args.xq, args.slope, args.intercept, args.xf}) kv_free_buffer(context, buffer);
    device_context_destroy(context);
}

const append_case_t APPEND_CASES[] = {
    {2, 5, 8, 6, 3},    // slots 6, 7, 0; the others untouched
    {1, 4, 4, 3, 6},    // more rows than slots: the later row sharing a slot is kept
    {3, 16, 32, 0, 1},  // one row into a fresh cache
    {2, 3, 5, 1000000, 2},
};

TEST(KvAppend, RingPlacementU8) {
    for (const append_case_t &c : APPEND_CASES) check_append<uint8_t>(c);
}

TEST(KvAppend, RingPlacementU16) {
    for (const append_case_t &c : APPEND_CASES) check_append<uint16_t>(c);
}

// Through run_op on a CPU context (no CPU slot: the host implementation).
TEST(KvAppend, RunsOnCpuContextAndRefusesBadArguments) {
    device_context_t *context = nullptr;
    ASSERT_EQ(select_device("cpu:2", &context), KR_STATUS_SUCCESS);
    kv_append_args_t args = {};
    args.xq = kv_make_buffer(context, std::vector<uint8_t>(2 * 4 * 8));
    args.slope = kv_make_buffer(context, std::vector<float>(2 * 4));
    args.intercept = kv_make_buffer(context, std::vector<float>(2 * 4));
    args.xf = kv_make_buffer(context, kv_random_floats(2 * 8, 5));
    args.num_kv_heads = 2;
    args.n = 1;
    args.head_dimension = 8;
    args.position = 5;
    args.window_length = 4;
    kv_reset_errors();
    EXPECT_EQ(run_op(context, OP_KV_APPEND_U8, &args), KR_STATUS_SUCCESS);
    EXPECT_TRUE(take_error_codes().empty());

    struct bad_case_t {
        const char *name;
        void (*spoil)(kv_append_args_t *);
        int64_t code;
    };
    const bad_case_t bad[] = {
        {"null xf", [](kv_append_args_t *a) { a->xf = nullptr; }, 100},
        {"zero window", [](kv_append_args_t *a) { a->window_length = 0; }, 101},
        {"negative position", [](kv_append_args_t *a) { a->position = -1; }, 101},
        {"cache too small", [](kv_append_args_t *a) { a->window_length = 5; }, 101},
        {"rows too short", [](kv_append_args_t *a) { a->n = 2; }, 101},
        {"u16 codes in a u8-sized cache", nullptr, 101},
    };
    for (const bad_case_t &c : bad) {
        SCOPED_TRACE(c.name);
        kv_append_args_t spoiled = args;
        uint32_t op = OP_KV_APPEND_U8;
        if (c.spoil != nullptr) {
            c.spoil(&spoiled);
        } else {
            op = OP_KV_APPEND_U16;
        }
        EXPECT_EQ(run_op(context, op, &spoiled), KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{c.code});
    }
    for (buffer_t *buffer : {args.xq, args.slope, args.intercept, args.xf}) kv_free_buffer(context, buffer);
    device_context_destroy(context);
}

// Op 29 with row_stride 10, row_start 3, outer_count 2, inner_count 4
// writes output rows 3-6 and 13-16 with (slope, intercept) interleaved, and
// leaves every other row alone, also on a copy-mapping backend (the params
// buffer must be mapped with its contents).
TEST(KvQuantizeRows, WritesAddressedRowsOnly) {
    fake_backend_t fake;
    fake.copy_mapping = true;
    device_context_t *context = fake_backend_context(&fake);
    ASSERT_NE(context, nullptr);
    const int32_t n = 5, rows = 20, offset_floats = 3;
    std::vector<float> input = kv_random_floats(offset_floats + 2 * 4 * n, 9);
    quantize_rows_args_t args = {};
    args.codes = kv_make_buffer(context, std::vector<uint8_t>(rows * n, 0xEE));
    args.params = kv_make_buffer(context, std::vector<float>(2 * rows, -5.0f));
    args.input = kv_make_buffer(context, input);
    args.row_stride = 10;
    args.row_start = 3;
    args.outer_count = 2;
    args.inner_count = 4;
    args.n = n;
    args.input_offset = offset_floats * sizeof(float);
    ASSERT_EQ(run_op(context, OP_QUANTIZE_ROWS_U8, &args), KR_STATUS_SUCCESS);

    const std::vector<uint8_t> codes = kv_read_buffer<uint8_t>(context, args.codes, rows * n);
    const std::vector<float> params = kv_read_buffer<float>(context, args.params, 2 * rows);
    for (int32_t r = 0; r < rows; r++) {
        const bool written = (r >= 3 && r <= 6) || (r >= 13 && r <= 16);
        if (!written) {
            EXPECT_EQ(params[2 * r], -5.0f) << "row " << r;
            EXPECT_EQ(params[2 * r + 1], -5.0f) << "row " << r;
            for (int32_t k = 0; k < n; k++) EXPECT_EQ(codes[r * n + k], 0xEE) << "row " << r;
            continue;
        }
        const int32_t source = (r / 10) * 4 + (r % 10 - 3);
        const float *x = input.data() + offset_floats + source * n;
        std::vector<uint8_t> expected;
        float slope = 0, intercept = 0;
        quantize(std::vector<float>(x, x + n), &expected, &slope, &intercept);
        EXPECT_EQ(params[2 * r], slope) << "row " << r;
        EXPECT_EQ(params[2 * r + 1], intercept) << "row " << r;
        for (int32_t k = 0; k < n; k++) EXPECT_EQ(codes[r * n + k], expected[k]) << "row " << r;
    }

    // The last addressed row (16) needs 17 rows of params: a 16-row buffer
    // is refused before anything is mapped.
    quantize_rows_args_t short_params = args;
    short_params.params = kv_make_buffer(context, std::vector<float>(2 * 16));
    kv_reset_errors();
    EXPECT_EQ(run_op(context, OP_QUANTIZE_ROWS_U8, &short_params), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{101});
    for (buffer_t *buffer : {args.codes, args.params, args.input, short_params.params}) {
        kv_free_buffer(context, buffer);
    }
    device_context_destroy(context);
}

}  // namespace
