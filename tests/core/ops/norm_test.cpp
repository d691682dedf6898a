// Normalisation ops: host implementations against plain loops that follow
// the documented order of operations, compared bit for bit.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "core/op_impls.h"
#include "core/ops/norm.h"
#include "tests/core/ops/ops_test_support.h"

namespace {

// Layer norm of n values spaced `step` apart, written independently of the
// library: mean, two-pass variance, one reciprocal square root, three roundings.
void reference_layer_norm(std::vector<float> &y, const std::vector<float> &x, int64_t start, int64_t n,
                          int64_t step, const std::vector<float> &weight, const std::vector<float> &bias,
                          float eps) {
    // Every step is held in a named float, so each addition, division and product rounds to float
    // on its own, in index order.
    float sum = 0.0f;
    for (int64_t l = 0; l < n; l++) sum = sum + x[start + l * step];
    // n is at least 1 here: the callers' loops run only when m > 0, and every case has n >= 1.
    const float mean = sum / static_cast<float>(n);
    float variance = 0.0f;
    for (int64_t l = 0; l < n; l++) {
        const float d = x[start + l * step] - mean;
        const float square = d * d;
        variance = variance + square;
    }
    // eps goes in after the division by n and before the square root, as in the library's order.
    variance = variance / static_cast<float>(n);
    variance = variance + eps;
    const float root = sqrtf(variance);
    // One reciprocal is taken and then multiplied in. Dividing each centred value by root instead
    // would round differently.
    const float inv = 1.0f / root;
    // weight and bias are indexed by position along the row, not by the step-spaced position in x.
    for (int64_t l = 0; l < n; l++) {
        const float centred = x[start + l * step] - mean;
        const float normalised = centred * inv;
        const float scaled = normalised * weight[l];
        y[start + l * step] = scaled + bias[l];
    }
}

// stride is used only by the strided op; the plain op always runs with stride 1.
struct norm_case_t {
    int32_t m, n, stride;
    float eps;
    bool in_place;
};

const norm_case_t norm_cases[] = {
    {0, 4, 1, 1e-5f, false},   // no rows: nothing written
    {1, 1, 1, 1e-5f, false},   // n = 1: y = bias
    {3, 17, 1, 1e-5f, false},  // odd length
    {4, 64, 3, 1e-6f, true},   // in place
    {2, 5, 7, 0.0f, false},    // eps = 0 on ordinary rows
    {5, 33, 2, 1e-5f, true},
};

TEST(NormOps, LayerNormsMatchPlainLoops) {
    op_device_t device(1);
    uint32_t seed = 10;
    for (const norm_case_t &c : norm_cases) {
        for (uint32_t op : {OP_LAYER_NORM, OP_LAYER_NORM_STRIDED}) {
            // The plain op has no stride field, so its cases treat the data as contiguous rows of
            // n.
            const int32_t stride = op == OP_LAYER_NORM ? 1 : c.stride;
            SCOPED_TRACE(testing::Message() << "op " << op << " m " << c.m << " n " << c.n << " stride " << stride
                                            << " eps " << c.eps << " in place " << c.in_place << " seed " << seed);
            // Example: the case {4, 64, 3} gives 768 values for the strided op and 256 for the
            // plain one.
            const int64_t count = static_cast<int64_t>(c.m) * c.n * stride;
            // Inputs start 8 bytes into their buffers; outputs have a sentinel tail.
            std::vector<float> x = random_floats(count + 2, seed++, -3.0f, 5.0f);
            // weight and bias carry 1 and 3 unused leading floats, matching their byte offsets 4
            // and 12 in the args below.
            const std::vector<float> weight = random_floats(c.n + 1, seed++);
            const std::vector<float> bias = random_floats(c.n + 3, seed++);
            buffer_t *input = device.from(x);
            // In place, the output is the input buffer itself, and its byte offset 8 lines it up
            // with the input's. Out of place, it has a 4-float sentinel tail.
            buffer_t *output = c.in_place ? input : device.from(std::vector<float>(count + 4, SENTINEL));
            // expected is the image of the whole output buffer, padding included.
            std::vector<float> expected = c.in_place ? x : std::vector<float>(count + 4, SENTINEL);
            const int64_t out_start = c.in_place ? 2 : 0;
            // shifted drops the 2 floats skipped by the input's byte offset of 8.
            std::vector<float> shifted(x.begin() + 2, x.end());
            std::vector<float> result(count, 0.0f);
            // Each row o holds stride interleaved lanes. Example: with stride 3, lane 1 of row 0
            // normalises indices 1, 4, 7 and so on.
            for (int64_t o = 0; o < c.m; o++) {
                for (int64_t s = 0; s < stride; s++) {
                    reference_layer_norm(result, shifted, o * c.n * stride + s, c.n, stride,
                                         std::vector<float>(weight.begin() + 1, weight.end()),
                                         std::vector<float>(bias.begin() + 3, bias.end()), c.eps);
                }
            }
            // Only the computed span is overwritten. The sentinel tail, or the input's leading 2
            // floats when in place, must stay as they were.
            std::copy(result.begin(), result.end(), expected.begin() + out_start);
            const int32_t output_offset = static_cast<int32_t>(out_start * 4);
            kr_status_t status;
            if (op == OP_LAYER_NORM) {
                // The trailing byte offsets 8, 4 and 12 match the leading floats skipped in x,
                // weight and bias.
                const layer_norm_args_t args = {output, input, device.from(weight), device.from(bias), c.eps,
                                                c.m, c.n, output_offset, 8, 4, 12};
                status = run_op(device.context(), op, &args);
            } else {
                const layer_norm_strided_args_t args = {output, input, device.from(weight), device.from(bias),
                                                        c.eps, c.m, c.n, stride, output_offset, 8, 4, 12};
                status = run_op(device.context(), op, &args);
            }
            ASSERT_EQ(status, KR_STATUS_SUCCESS);
            // The whole buffer is compared bit for bit, so stray writes into padding fail too.
            EXPECT_BITS_EQUAL(device.floats(output), expected.data(), static_cast<int64_t>(expected.size()),
                              "output buffer");
            // With n = 1 the centred value is 0, so the output is 0 times weight plus bias, which
            // equals bias[3], the first bias past the offset.
            if (c.n == 1 && c.m > 0) {
                EXPECT_EQ(device.floats(output)[out_start], bias[3]);
            }
        }
    }
}

TEST(NormOps, StridedLayerNormIsLayerNormOfTheTransposedRows) {
    // [m][n][stride] normalised along n equals op 17 on the [m][stride][n] transpose.
    op_device_t device(1);
    const int32_t m = 3, n = 19, stride = 5;
    const std::vector<float> x = random_floats(m * n * stride, 77);
    std::vector<float> transposed(x.size());
    for (int o = 0; o < m; o++) {
        for (int l = 0; l < n; l++) {
            // Element (o, l, s) of the [m][n][stride] layout moves to row o * stride + s, column
            // l, of the transpose.
            for (int s = 0; s < stride; s++) transposed[(o * stride + s) * n + l] = x[(o * n + l) * stride + s];
        }
    }
    buffer_t *weight = device.from(random_floats(n, 78));
    buffer_t *bias = device.from(random_floats(n, 79));
    buffer_t *strided_out = device.bytes(x.size() * 4);
    buffer_t *rows_out = device.bytes(x.size() * 4);
    const layer_norm_strided_args_t strided = {strided_out, device.from(x), weight, bias, 1e-5f, m, n, stride,
                                               0, 0, 0, 0};
    // The plain op sees m * stride contiguous rows of n values each, one row per strided lane.
    const layer_norm_args_t rows = {rows_out, device.from(transposed), weight, bias, 1e-5f, m * stride, n,
                                    0, 0, 0, 0};
    ASSERT_EQ(run_op(device.context(), OP_LAYER_NORM_STRIDED, &strided), KR_STATUS_SUCCESS);
    ASSERT_EQ(run_op(device.context(), OP_LAYER_NORM, &rows), KR_STATUS_SUCCESS);
    for (int o = 0; o < m; o++) {
        for (int l = 0; l < n; l++) {
            for (int s = 0; s < stride; s++) {
                // Bit patterns are compared rather than values, so a difference in the sign of
                // zero also fails.
                EXPECT_EQ(float_bits(device.floats(strided_out)[(o * n + l) * stride + s]),
                          float_bits(device.floats(rows_out)[(o * stride + s) * n + l]));
            }
        }
    }
}

TEST(NormOps, RmsNormMatchesPlainLoop) {
    op_device_t device(1);
    uint32_t seed = 500;
    for (const norm_case_t &c : norm_cases) {
        SCOPED_TRACE(testing::Message() << "m " << c.m << " n " << c.n << " in place " << c.in_place << " seed "
                                        << seed);
        const int64_t count = static_cast<int64_t>(c.m) * c.n;
        std::vector<float> x = random_floats(count + 1, seed++, -4.0f, 4.0f);
        const std::vector<float> weight = random_floats(c.n, seed++);
        buffer_t *input = device.from(x);
        buffer_t *output = c.in_place ? input : device.from(std::vector<float>(count + 3, SENTINEL));
        std::vector<float> expected = c.in_place ? x : std::vector<float>(count + 3, SENTINEL);
        // In place, the output offset is 1 float, the same as the input's 4 bytes. Out of place,
        // it is 2 floats, leaving 2 leading sentinels and 1 trailing.
        const int64_t out_start = c.in_place ? 1 : 2;
        for (int64_t r = 0; r < c.m; r++) {
            float squares = 0.0f;
            for (int64_t j = 0; j < c.n; j++) {
                const float v = x[1 + r * c.n + j];
                const float square = v * v;
                squares = squares + square;
            }
            // Example: a row with squares summing to 8 and n = 4 gives ms = 2 + eps, and inv is
            // 1/sqrtf of that.
            const float ms = squares / static_cast<float>(c.n) + c.eps;
            const float inv = 1.0f / sqrtf(ms);
            for (int64_t j = 0; j < c.n; j++) {
                const float scaled = x[1 + r * c.n + j] * inv;
                expected[out_start + r * c.n + j] = scaled * weight[j];
            }
        }
        // The byte offsets are 4 for the input, 0 for the weight and out_start * 4 for the output.
        const rms_norm_args_t args = {output, input, device.from(weight), c.eps, c.m, c.n,
                                      static_cast<int32_t>(out_start * 4), 4, 0};
        ASSERT_EQ(run_op(device.context(), OP_RMS_NORM, &args), KR_STATUS_SUCCESS);
        EXPECT_BITS_EQUAL(device.floats(output), expected.data(), static_cast<int64_t>(expected.size()),
                          "output buffer");
    }
}

// With eps > 0, ms equals eps, inv is finite and 0 times inv is 0. With eps = 0, inv is 1/0,
// infinity, and 0 times infinity is NaN.
TEST(NormOps, ZeroRows) {
    // A zero row: RMS norm gives zeros with eps > 0 and NaN with eps = 0;
    // layer norm with n = 1 and eps = 0 gives NaN (0 times infinity).
    op_device_t device(1);
    buffer_t *zeros = device.from(std::vector<float>(4, 0.0f));
    buffer_t *ones = device.from(std::vector<float>(4, 1.0f));
    buffer_t *output = device.bytes(16);
    for (float eps : {1e-6f, 0.0f}) {
        const rms_norm_args_t rms = {output, zeros, ones, eps, 1, 4, 0, 0, 0};
        ASSERT_EQ(run_op(device.context(), OP_RMS_NORM, &rms), KR_STATUS_SUCCESS);
        for (int j = 0; j < 4; j++) {
            if (eps > 0) {
                EXPECT_EQ(device.floats(output)[j], 0.0f);
            } else {
                EXPECT_TRUE(isnan(device.floats(output)[j]));
            }
        }
    }
    // Four rows of a single 1: mean 1, centred 0, variance 0 plus eps 0, so inv is infinite and 0
    // times inv gives NaN.
    const layer_norm_args_t layer = {output, ones, ones, zeros, 0.0f, 4, 1, 0, 0, 0, 0};
    ASSERT_EQ(run_op(device.context(), OP_LAYER_NORM, &layer), KR_STATUS_SUCCESS);
    for (int j = 0; j < 4; j++) EXPECT_TRUE(isnan(device.floats(output)[j]));
}

// The layer-norm and RMS-norm records write 2 rows of 3 and the strided record 1 row of 3 in 2
// lanes, so each writes 6 floats at output byte offset 8: floats 2 through 7. Floats 0, 1, 8 and 9
// must come back unchanged.
TEST(NormOps, PartialOutputsKeepTheRestOnCopyMappingBackends) {
    fake_backend_t fake;
    fake.copy_mapping = true;
    op_device_t device(&fake);
    const std::vector<float> x = random_floats(6, 3);
    buffer_t *input = device.from(x);
    buffer_t *weight = device.from(std::vector<float>(3, 1.0f));
    buffer_t *bias = device.from(std::vector<float>(3, 0.0f));
    buffer_t *output = device.from(std::vector<float>(10, SENTINEL));
    const layer_norm_args_t layer = {output, input, weight, bias, 1e-5f, 2, 3, 8, 0, 0, 0};
    const layer_norm_strided_args_t strided = {output, input, weight, bias, 1e-5f, 1, 3, 2, 8, 0, 0, 0};
    const rms_norm_args_t rms = {output, input, weight, 1e-5f, 2, 3, 8, 0, 0};
    const std::pair<uint32_t, const void *> runs[] = {
        {OP_LAYER_NORM, &layer}, {OP_LAYER_NORM_STRIDED, &strided}, {OP_RMS_NORM, &rms}};
    for (const auto &[op, args] : runs) {
        SCOPED_TRACE(testing::Message() << "op " << op);
        // The sentinels are restored before each op, because the previous op wrote floats 2
        // through 7.
        for (int i = 0; i < 10; i++) device.floats(output)[i] = SENTINEL;
        ASSERT_EQ(run_op(device.context(), op, args), KR_STATUS_SUCCESS);
        EXPECT_EQ(device.floats(output)[0], SENTINEL);
        EXPECT_EQ(device.floats(output)[1], SENTINEL);
        // Only the first written float is checked, and only for not being NaN; its exact value is
        // not tested here.
        EXPECT_FALSE(isnan(device.floats(output)[2]));
        EXPECT_EQ(device.floats(output)[8], SENTINEL);
        EXPECT_EQ(device.floats(output)[9], SENTINEL);
    }
}

}  // namespace
