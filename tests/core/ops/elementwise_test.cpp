// Elementwise, copy and layout ops: host implementations against naive
// loops, the CPU addition against the host one at every level and thread
// count, and the buffer-mapping contract on a backend whose mapping is a copy.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <vector>

#include "core/error_stack.h"
#include "core/host_mapping.h"
#include "core/op_impls.h"
#include "core/ops/elementwise.h"
#include "support/error_stack_helpers.h"
#include "tests/core/ops/ops_test_support.h"

namespace {

// With 4-byte floats the sentinel padding is PAD * 4 = 20 bytes on each side, so an op that strays
// up to five floats past either end of its range changes a checked value.
constexpr int32_t PAD = 5;  // floats of sentinel before and after every range

// A float range inside a buffer with PAD sentinels on each side (or random
// values for an input), placed at byte offset PAD * 4.
struct range_t {
    // The buffer holds count + 2 * PAD floats: the range itself plus the sentinels on both sides.
    buffer_t *buffer;
    // Byte offset, not float index: always PAD * 4 = 20, so the range starts at float 5 of its
    // buffer.
    int32_t offset;
    int64_t count;
};

// Input ranges get random values from the seed in their middle; output ranges (input false) are
// sentinel throughout, and the seed is then not used.
range_t make_range(op_device_t &device, int64_t count, uint32_t seed, bool input) {
    // Starting from all SENTINEL means both paddings and any output range begin with the sentinel
    // value.
    std::vector<float> values(static_cast<size_t>(count + 2 * PAD), SENTINEL);
    if (input) {
        const std::vector<float> random = random_floats(count, seed);
        std::copy(random.begin(), random.end(), values.begin() + PAD);
    }
    // With PAD = 5 the offset is 20 bytes, the first float after the leading padding.
    return {device.from(values), PAD * 4, count};
}

// The whole buffer of a range (sentinels included).
std::vector<float> whole(op_device_t &device, const range_t &range) {
    // Reads the sentinels too, so comparisons against it check that nothing outside the range was
    // written.
    return device.read(range.buffer, range.count + 2 * PAD);
}

// Calls the host implementation straight from generic_op_table by op number, so these tests check
// the host code itself rather than whatever run_op would dispatch to.
kr_status_t run_host(op_device_t &device, uint32_t op, const void *args) {
    return generic_op_table[op](device.context(), args);
}

// ---- ops 0 and 24 ------------------------------------------------------------

struct binary_case_t {
    // The op number indexes generic_op_table in run_host.
    uint32_t op;
    int32_t n;
    bool in_place;  // output = lhs
};

// Covers 2 ops × 4 lengths × 2 aliasings = 16 cases, including n = 0, where only the sentinels are
// checked.
TEST(ElementwiseOps, BinaryHostMatchesNaive) {
    op_device_t device(1);
    std::vector<binary_case_t> cases;
    for (uint32_t op : {OP_ADD, OP_MUL}) {
        for (int32_t n : {0, 1, 3, 17}) {
            for (bool in_place : {false, true}) cases.push_back({op, n, in_place});
        }
    }
    // Incremented after every input range, so each lhs and rhs gets its own random values.
    uint32_t seed = 1;
    for (const binary_case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " n " << c.n << " in place " << c.in_place);
        const range_t lhs = make_range(device, c.n, seed++, true);
        const range_t rhs = make_range(device, c.n, seed++, true);
        // In place, the output is the lhs range itself, so the op reads and writes the same
        // floats.
        const range_t output = c.in_place ? lhs : make_range(device, c.n, 0, false);
        // The expectation starts as the output's current contents, so the padding must come back
        // as sentinels.
        std::vector<float> expected = whole(device, output);
        // Inputs are read before the op runs; in the in-place case the lhs buffer is overwritten
        // afterwards.
        const std::vector<float> a = whole(device, lhs), b = whole(device, rhs);
        for (int32_t i = 0; i < c.n; i++) {
            expected[PAD + i] = c.op == OP_ADD ? a[PAD + i] + b[PAD + i] : a[PAD + i] * b[PAD + i];
        }
        // Field order is output, lhs, rhs, count, then the three byte offsets in the same order.
        const elementwise_args_t args = {output.buffer, lhs.buffer, rhs.buffer, c.n, output.offset, lhs.offset,
                                         rhs.offset};
        ASSERT_EQ(run_host(device, c.op, &args), KR_STATUS_SUCCESS);
        // A bitwise comparison over the count plus both paddings, so a NaN or a signed zero must
        // match exactly and stray writes are caught.
        EXPECT_BITS_EQUAL(whole(device, output).data(), expected.data(), c.n + 2 * PAD, "output buffer");
    }
}

// ---- ops 1, 2, 25 ------------------------------------------------------------

TEST(ElementwiseOps, RowBroadcastHostMatchesNaive) {
    op_device_t device(1);
    uint32_t seed = 100;
    // Covers op 1 (row added to every row), op 2 (one scalar per row) and op 25 (multiply by a
    // row, then accumulate into y).
    for (uint32_t op : {OP_ADD_ROW, OP_ADD_ROW_SCALAR, OP_MUL_ADD_ROW}) {
        for (int32_t m : {0, 1, 3, 17}) {
            for (int32_t n : {0, 1, 3, 17}) {
                SCOPED_TRACE(testing::Message() << "op " << op << " m " << m << " n " << n);
                // Widened before the product so m * n is computed in 64 bits.
                const int64_t count = static_cast<int64_t>(m) * n;
                const range_t lhs = make_range(device, count, seed++, true);
                // Op 2 needs one value per row and the others one per column: for m = 3 and n = 17
                // the rhs holds 3 floats for op 2 and 17 for ops 1 and 25.
                const range_t rhs = make_range(device, op == OP_ADD_ROW_SCALAR ? m : n, seed++, true);
                // Op 25 reads y: give it values.
                const range_t y = make_range(device, count, seed++, op == OP_MUL_ADD_ROW);
                // Seeded from y's contents because op 25 adds into what y already holds; the other
                // ops overwrite it.
                std::vector<float> expected = whole(device, y);
                const std::vector<float> a = whole(device, lhs), b = whole(device, rhs);
                for (int32_t r = 0; r < m; r++) {
                    for (int32_t j = 0; j < n; j++) {
                        // Row-major: element (r, j) sits at r * n + j after the padding.
                        float &out = expected[PAD + r * n + j];
                        const float x = a[PAD + r * n + j];
                        if (op == OP_ADD_ROW) out = x + b[PAD + j];
                        if (op == OP_ADD_ROW_SCALAR) out = x + b[PAD + r];
                        if (op == OP_MUL_ADD_ROW) {
                            // The product and the sum are kept as two separately rounded float
                            // steps, product first, because the result is compared bit for bit.
                            const float product = b[PAD + j] * x;
                            out = product + out;
                        }
                    }
                }
                // Output y comes first, then the matrix and the row, the extents m and n, and the
                // byte offsets in the same order.
                const row_broadcast_args_t args = {y.buffer, lhs.buffer, rhs.buffer, m, n,
                                                   y.offset, lhs.offset, rhs.offset};
                ASSERT_EQ(run_host(device, op, &args), KR_STATUS_SUCCESS);
                EXPECT_BITS_EQUAL(whole(device, y).data(), expected.data(), count + 2 * PAD, "y buffer");
            }
        }
    }
}

// ---- ops 3 and 21 ------------------------------------------------------------

TEST(ElementwiseOps, AddScalarAndMeanRowsHostMatchNaive) {
    op_device_t device(1);
    uint32_t seed = 200;
    // Op 3 is checked at each length, both separately and in place.
    for (int32_t n : {0, 1, 3, 17}) {
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(testing::Message() << "add scalar n " << n << " in place " << in_place);
            const range_t input = make_range(device, n, seed++, true);
            const range_t output = in_place ? input : make_range(device, n, 0, false);
            std::vector<float> expected = whole(device, output);
            const std::vector<float> x = whole(device, input);
            // The constant 0.375f matches the scalar passed in args.
            for (int32_t i = 0; i < n; i++) expected[PAD + i] = x[PAD + i] + 0.375f;
            const scalar_args_t args = {output.buffer, input.buffer, 0.375f, n, output.offset, input.offset};
            ASSERT_EQ(run_host(device, OP_ADD_SCALAR, &args), KR_STATUS_SUCCESS);
            EXPECT_BITS_EQUAL(whole(device, output).data(), expected.data(), n + 2 * PAD, "output buffer");
        }
    }
    // For op 21, m includes 0 to reach the division by zero, while n starts at 1 so at least one
    // output float is written.
    for (int32_t m : {0, 1, 3, 17}) {
        for (int32_t n : {1, 3, 17}) {
            SCOPED_TRACE(testing::Message() << "mean rows m " << m << " n " << n);
            const range_t input = make_range(device, static_cast<int64_t>(m) * n, seed++, true);
            const range_t output = make_range(device, n, 0, false);
            std::vector<float> expected = whole(device, output);
            const std::vector<float> x = whole(device, input);
            for (int32_t j = 0; j < n; j++) {
                float sum = 0.0f;
                // Summed in row order, matching the accumulation the bitwise comparison requires.
                for (int32_t r = 0; r < m; r++) sum += x[PAD + r * n + j];
                expected[PAD + j] = sum / static_cast<float>(m);  // m = 0: NaN
            }
            const mean_rows_args_t args = {output.buffer, input.buffer, m, n, output.offset, input.offset};
            ASSERT_EQ(run_host(device, OP_MEAN_ROWS, &args), KR_STATUS_SUCCESS);
            EXPECT_BITS_EQUAL(whole(device, output).data(), expected.data(), n + 2 * PAD, "output buffer");
            // NaN is the only float unequal to itself, so this confirms the m = 0 result really is
            // NaN and not just matching bits.
            if (m == 0) {
                EXPECT_TRUE(device.floats(output.buffer)[PAD] != device.floats(output.buffer)[PAD]);
            }
        }
    }
}

// ---- ops 22 and 23 count bytes -----------------------------------------------

TEST(ElementwiseOps, CopyAndZeroCountBytes) {
    op_device_t device(1);
    // The source bytes are 1 to 16 and the target is all 0xAB, so copied bytes stand out from
    // untouched ones.
    std::vector<uint8_t> source(16), target(16, 0xAB);
    for (int i = 0; i < 16; i++) source[i] = static_cast<uint8_t>(i + 1);
    buffer_t *input = device.from(source);
    buffer_t *output = device.from(target);
    // Three bytes from byte 1 of the input to byte 5 of the output.
    const unary_args_t copy = {output, input, 3, 5, 1};
    ASSERT_EQ(run_host(device, OP_COPY, &copy), KR_STATUS_SUCCESS);
    // Source bytes 1, 2 and 3 hold 2, 3 and 4, which land at output bytes 5, 6 and 7; every other
    // byte stays 0xAB.
    const uint8_t expected_copy[16] = {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 2,    3,    4,
                                       0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB};
    EXPECT_EQ(memcmp(device.data(output), expected_copy, 16), 0);
    // Fields are output, byte count 3 and byte offset 6, so the zeros go into bytes 6 to 8.
    const fill_args_t zero = {output, 3, 6};
    ASSERT_EQ(run_host(device, OP_ZERO, &zero), KR_STATUS_SUCCESS);
    // The zeroing overwrites the copied 3 and 4 and one 0xAB, and leaves byte 5 (value 2) as the
    // copy wrote it.
    const uint8_t expected_zero[16] = {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 2,    0,    0,
                                       0,    0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB};
    EXPECT_EQ(memcmp(device.data(output), expected_zero, 16), 0);
}

// ---- op 27 pads and crops, op 47 crops ---------------------------------------

struct layout_case_t {
    uint32_t op;
    // The shape is outer blocks × rows × columns × inner elements, with separate row and column
    // extents for the output and the input.
    int32_t outer, output_rows, output_cols, input_rows, input_cols, inner;
};

TEST(ElementwiseOps, PadAndStridedCopiesMatchNaive) {
    op_device_t device(1);
    // Both ops are driven with the same pad_copy_args_t layout; the strided cases keep the output
    // extents within the input's.
    const layout_case_t cases[] = {
        {OP_PAD_COPY, 2, 3, 4, 3, 4, 2},      // same extents: a plain copy
        {OP_PAD_COPY, 2, 4, 5, 3, 2, 3},      // padded in both dimensions
        {OP_PAD_COPY, 3, 2, 1, 4, 3, 1},      // cropped in both
        {OP_PAD_COPY, 1, 2, 5, 3, 2, 2},      // cropped rows, padded columns
        {OP_PAD_COPY, 2, 3, 3, 0, 2, 1},      // empty input: all zeros
        {OP_PAD_COPY, 0, 3, 3, 3, 3, 1},      // no outer blocks: nothing written
        {OP_STRIDED_COPY, 2, 3, 4, 3, 4, 2},  // whole input
        {OP_STRIDED_COPY, 3, 2, 2, 4, 5, 1},  // first 2 rows and 2 columns of each block
        {OP_STRIDED_COPY, 1, 1, 3, 2, 3, 4},  // one row
    };
    uint32_t seed = 300;
    for (const layout_case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " outer " << c.outer << " output " << c.output_rows
                                        << "x" << c.output_cols << " input " << c.input_rows << "x" << c.input_cols
                                        << " inner " << c.inner);
        // The counts are computed in 64 bits; with outer 0 or input rows 0 they are 0.
        const int64_t in_count = static_cast<int64_t>(c.outer) * c.input_rows * c.input_cols * c.inner;
        const int64_t out_count = static_cast<int64_t>(c.outer) * c.output_rows * c.output_cols * c.inner;
        const std::vector<float> x = random_floats(in_count, seed++);
        buffer_t *input = device.from(x);
        // These args have no byte offsets, so output starts at byte 0 and only a trailing padding
        // of PAD sentinels is checked.
        buffer_t *output = device.from(std::vector<float>(static_cast<size_t>(out_count + PAD), SENTINEL));
        std::vector<float> expected(static_cast<size_t>(out_count + PAD), SENTINEL);
        for (int32_t o = 0; o < c.outer; o++) {
            for (int32_t r = 0; r < c.output_rows; r++) {
                for (int32_t col = 0; col < c.output_cols; col++) {
                    for (int32_t e = 0; e < c.inner; e++) {
                        // The strided copy reads whole rows: columns never exceed the input's.
                        const bool inside = r < c.input_rows && col < c.input_cols;
                        // The same coordinates index both tensors, each with its own row and
                        // column extents, so cropping drops input cells and padding adds zeros.
                        expected[((o * c.output_rows + r) * c.output_cols + col) * c.inner + e] =
                            inside ? x[((o * c.input_rows + r) * c.input_cols + col) * c.inner + e] : 0.0f;
                    }
                }
            }
        }
        const pad_copy_args_t args = {output, input, c.outer, c.output_rows, c.output_cols,
                                      c.input_rows, c.input_cols, c.inner};
        ASSERT_EQ(run_host(device, c.op, &args), KR_STATUS_SUCCESS);
        // The comparison includes the PAD floats after the output, which must remain sentinels.
        EXPECT_BITS_EQUAL(device.floats(output), expected.data(), out_count + PAD, "output buffer");
    }
}

// ---- op 46 -------------------------------------------------------------------

TEST(ElementwiseOps, SwapAxesTransposesElementsOfAnySize) {
    op_device_t device(1);
    // k is the element size in bytes; the op moves elements as opaque byte groups.
    for (int32_t k : {1, 2, 4, 8}) {
        // The shapes include m = 1 and n = 1, where the transpose leaves the byte order unchanged.
        for (auto [b, m, n] : {std::tuple{2, 3, 5}, std::tuple{1, 1, 7}, std::tuple{3, 4, 1}}) {
            SCOPED_TRACE(testing::Message() << "k " << k << " b " << b << " m " << m << " n " << n);
            const int64_t bytes = static_cast<int64_t>(b) * m * n * k;
            // The three extra bytes make room for the input's byte offset 3; the output gets eight
            // extra, four before and four after.
            std::vector<uint8_t> x(static_cast<size_t>(bytes + 3));
            // A byte pattern depending on position, so misplaced bytes differ from the expected
            // ones.
            for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<uint8_t>(i * 7 + 1);
            buffer_t *input = device.from(x);
            buffer_t *output = device.from(std::vector<uint8_t>(static_cast<size_t>(bytes + 8), 0xEE));
            std::vector<uint8_t> expected(static_cast<size_t>(bytes + 8), 0xEE);
            // Output bytes start at offset 4, input bytes at offset 3.
            for (int32_t i = 0; i < b; i++) {
                for (int32_t j = 0; j < m; j++) {
                    for (int32_t l = 0; l < n; l++) {
                        // Input is laid out b × n × m and output b × m × n: output element (i, j,
                        // l) takes input element (i, l, j), k bytes each.
                        memcpy(&expected[4 + ((i * m + j) * n + l) * k], &x[3 + ((i * n + l) * m + j) * k], k);
                    }
                }
            }
            // The last two fields are the output byte offset 4 and the input byte offset 3, both
            // deliberately unaligned relative to each other.
            const swap_axes_args_t args = {output, input, b, m, n, k, 4, 3};
            ASSERT_EQ(run_host(device, OP_SWAP_AXES, &args), KR_STATUS_SUCCESS);
            EXPECT_EQ(memcmp(device.data(output), expected.data(), expected.size()), 0);
            // With a unit axis the transpose is the identity, so the output bytes equal the input
            // bytes as one block.
            if (m == 1 || n == 1) {
                EXPECT_EQ(memcmp(device.data(output) + 4, x.data() + 3, bytes), 0);
            }
        }
    }
}

// ---- cpu_add -------------------------------------------------------------------

TEST(ElementwiseOps, CpuAddMatchesHostAtEveryLevelAndThreadCount) {
    // 131071: one slice below the minimum; 262143 and 262147: two slices of
    // odd lengths (plain loop); 1048576: 8 slices of 131072 (vector kernels);
    // 1048579: slices whose lengths the widths do not all divide.
    const int32_t lengths[] = {5, 131071, 262143, 262147, 1048576, 1048579};
    for (int32_t n : lengths) {
        // Seeds come from n, so each length gets its own inputs but the same ones at every thread
        // count and level.
        const std::vector<float> a = random_floats(n, static_cast<uint32_t>(n));
        const std::vector<float> b = random_floats(n, static_cast<uint32_t>(n) + 1);
        std::vector<float> expected(a.size());
        {
            // The reference sum is computed once per length by generic_add on a single-threaded
            // device, with zero offsets.
            op_device_t host(1);
            buffer_t *output = host.bytes(static_cast<int64_t>(n) * 4);
            const elementwise_args_t args = {output, host.from(a), host.from(b), n, 0, 0, 0};
            ASSERT_EQ(generic_add(host.context(), &args), KR_STATUS_SUCCESS);
            expected = host.read(output, n);
        }
        for (int threads : {1, 2, 4, 8}) {
            op_device_t device(threads);
            // Inputs and output start 4 bytes into their buffers.
            buffer_t *lhs = device.bytes(static_cast<int64_t>(n) * 4 + 4);
            buffer_t *rhs = device.bytes(static_cast<int64_t>(n) * 4 + 4);
            buffer_t *output = device.bytes(static_cast<int64_t>(n) * 4 + 8);
            // floats + 1 is byte 4, matching the offsets of 4 passed in args.
            memcpy(device.floats(lhs) + 1, a.data(), a.size() * 4);
            memcpy(device.floats(rhs) + 1, b.data(), b.size() * 4);
            // Levels the machine lacks are skipped, so only present instruction sets are compared.
            for (const isa_level_t &level : isa_levels()) {
                if (!isa_level_present(level)) continue;
                SCOPED_TRACE(testing::Message() << "threads " << threads << " n " << n << " " << level.name);
                device.set_isa(level.flags);
                float *out = device.floats(output);
                // Sentinels go just before and just after the output range to catch writes outside
                // it.
                out[0] = SENTINEL;
                out[n + 1] = SENTINEL;
                // The range is refilled before each level so that a level writing nothing, or too
                // little, cannot pass on an earlier level's results.
                memset(out + 1, 0xFF, static_cast<size_t>(n) * 4);
                const elementwise_args_t args = {output, lhs, rhs, n, 4, 4, 4};
                // run_op, unlike run_host, dispatches to the CPU implementation under the chosen
                // level and thread count.
                ASSERT_EQ(run_op(device.context(), OP_ADD, &args), KR_STATUS_SUCCESS);
                // Byte equality with the host reference: each level must give exactly the host's
                // sums.
                EXPECT_EQ(memcmp(out + 1, expected.data(), static_cast<size_t>(n) * 4), 0);
                EXPECT_EQ(out[0], SENTINEL);
                EXPECT_EQ(out[n + 1], SENTINEL);
            }
        }
    }
}

TEST(ElementwiseOps, CpuAddInPlace) {
    // Four threads over 1048579 floats, a length the slice widths do not all divide, with output
    // aliasing lhs.
    op_device_t device(4);
    const int32_t n = 1048579;
    const range_t lhs = make_range(device, n, 7, true);
    const range_t rhs = make_range(device, n, 8, true);
    // The expected values are taken before the op overwrites lhs.
    std::vector<float> expected = whole(device, lhs);
    const std::vector<float> b = whole(device, rhs);
    for (int32_t i = 0; i < n; i++) expected[PAD + i] += b[PAD + i];
    // Output and lhs share buffer and offset, so each element is read and then written in place.
    const elementwise_args_t args = {lhs.buffer, lhs.buffer, rhs.buffer, n, lhs.offset, lhs.offset, rhs.offset};
    ASSERT_EQ(run_op(device.context(), OP_ADD, &args), KR_STATUS_SUCCESS);
    EXPECT_BITS_EQUAL(whole(device, lhs).data(), expected.data(), n + 2 * PAD, "in place");
}

// ---- buffer ranges and mapping -------------------------------------------------

// Each op writes part of a buffer whose other bytes hold sentinels; on a
// backend whose mapping is a copy (made NaN without read), the sentinels
// survive only if the output was mapped with read.
TEST(ElementwiseOps, PartialWritesKeepTheRestOnCopyMappingBackends) {
    // With copy mapping, an output mapped without read loses its sentinels, which is what this
    // test detects.
    fake_backend_t fake;
    fake.copy_mapping = true;
    op_device_t device(&fake);
    const range_t lhs = make_range(device, 6, 1, true);
    const range_t rhs = make_range(device, 6, 2, true);
    // Every op below writes into this one six-float output range.
    const range_t output = make_range(device, 6, 0, false);
    const elementwise_args_t binary = {output.buffer, lhs.buffer, rhs.buffer, 6, output.offset, lhs.offset,
                                       rhs.offset};
    // 2 rows × 3 columns covers the same six floats as the elementwise ops.
    const row_broadcast_args_t rows = {output.buffer, lhs.buffer, rhs.buffer, 2, 3,
                                       output.offset, lhs.offset, rhs.offset};
    const scalar_args_t scalar = {output.buffer, lhs.buffer, 1.0f, 6, output.offset, lhs.offset};
    // Op 21 writes only 3 floats (one per column), so floats 8 to 10 of the range must also stay
    // intact.
    const mean_rows_args_t mean = {output.buffer, lhs.buffer, 2, 3, output.offset, lhs.offset};
    // 8 bytes is two floats, a partial write of the six-float range.
    const unary_args_t copy = {output.buffer, lhs.buffer, 8, output.offset, lhs.offset};
    const fill_args_t zero = {output.buffer, 8, output.offset};
    // Output 2×2 from a 1×1 input: four floats starting at byte 0, because these args carry no
    // offsets.
    const pad_copy_args_t pad = {output.buffer, lhs.buffer, 1, 2, 2, 1, 1, 1};
    const strided_copy_args_t strided = {output.buffer, lhs.buffer, 1, 1, 2, 3, 2, 1};
    // 1 × 2 × 3 elements of 4 bytes is 24 bytes, the whole six-float range.
    const swap_axes_args_t swap = {output.buffer, lhs.buffer, 1, 2, 3, 4, output.offset, lhs.offset};
    const std::pair<uint32_t, const void *> runs[] = {
        {OP_ADD, &binary},   {OP_MUL, &binary},         {OP_ADD_ROW, &rows}, {OP_ADD_ROW_SCALAR, &rows},
        {OP_MUL_ADD_ROW, &rows}, {OP_ADD_SCALAR, &scalar}, {OP_MEAN_ROWS, &mean}, {OP_COPY, &copy},
        {OP_ZERO, &zero},    {OP_PAD_COPY, &pad},       {OP_STRIDED_COPY, &strided}, {OP_SWAP_AXES, &swap},
    };
    for (const auto &[op, args] : runs) {
        SCOPED_TRACE(testing::Message() << "op " << op);
        // Sentinels are restored before each op, since the previous op wrote into the range.
        float *bytes = device.floats(output.buffer);
        for (int i = 0; i < 6 + 2 * PAD; i++) bytes[i] = SENTINEL;
        ASSERT_EQ(run_op(device.context(), op, args), KR_STATUS_SUCCESS);
        // Ops with offsets write floats 5 to 10, so checking starts at 11; pad and strided copy
        // write from byte 0 and touch at most floats 0 to 3, so checking starts at 4.
        const int64_t first = op == OP_PAD_COPY || op == OP_STRIDED_COPY ? 4 : PAD + 6;
        for (int64_t i = first; i < 6 + 2 * PAD; i++) EXPECT_EQ(bytes[i], SENTINEL) << "float " << i;
        if (op != OP_PAD_COPY && op != OP_STRIDED_COPY) {
            // The leading padding is only checked for ops that write at an offset; the two layout
            // ops write into it.
            for (int64_t i = 0; i < PAD; i++) EXPECT_EQ(bytes[i], SENTINEL) << "float " << i;
        }
    }
}

// An output written whole, not aliasing an input, is mapped without read: on
// the copy backend the op's own values arrive.
TEST(ElementwiseOps, WholeOutputOnCopyMappingBackend) {
    fake_backend_t fake;
    fake.copy_mapping = true;
    op_device_t device(&fake);
    buffer_t *lhs = device.from(std::vector<float>{1, 2, 3});
    buffer_t *rhs = device.from(std::vector<float>{4, 5, 6});
    buffer_t *output = device.from(std::vector<float>{0, 0, 0});
    const elementwise_args_t args = {output, lhs, rhs, 3, 0, 0, 0};
    ASSERT_EQ(run_op(device.context(), OP_ADD, &args), KR_STATUS_SUCCESS);
    // 1+4, 2+5, 3+6.
    EXPECT_EQ(device.read(output, 3), (std::vector<float>{5, 7, 9}));
    // In place on the copy backend: the input values must survive the output map.
    const elementwise_args_t in_place = {lhs, lhs, rhs, 3, 0, 0, 0};
    ASSERT_EQ(run_op(device.context(), OP_ADD, &in_place), KR_STATUS_SUCCESS);
    // lhs still held 1, 2, 3 after the first call, so the in-place sum is again 5, 7, 9.
    EXPECT_EQ(device.read(lhs, 3), (std::vector<float>{5, 7, 9}));
}

TEST(ElementwiseOps, RangesOutsideTheBufferAreRefused) {
    op_device_t device(2);
    // small is 16 bytes and large 32, so byte ranges past 16 are out of range only for small.
    buffer_t *small = device.from(std::vector<float>(4, 1.0f));
    buffer_t *large = device.from(std::vector<float>(8, 1.0f));
    error_stack_begin();
    // Clears any earlier entries, so the codes read in the loop come from these calls.
    take_error_stack();
    struct refusal_t {
        const char *what;
        elementwise_args_t args;
    };
    // Two floats at byte 12 of small end at byte 20 > 16; -4 lies before byte 0; INT32_MAX - 3
    // plus 8 bytes no longer fits in 32 bits and must not wrap to a valid offset.
    const refusal_t refusals[] = {
        {"lhs too short", {large, small, large, 5, 0, 0, 0}},
        {"offset past the end", {large, large, small, 2, 0, 0, 12}},
        {"negative offset", {large, large, large, 2, -4, 0, 0}},
        {"offset near INT32_MAX", {large, large, large, 2, 0, INT32_MAX - 3, 0}},
    };
    for (const refusal_t &refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        // The CPU op declines; the host implementation reports the range.
        EXPECT_EQ(run_op(device.context(), OP_ADD, &refusal.args), KR_STATUS_INVALID_ARGUMENT);
        // generic_mul takes the same args layout as addition, so the host path checks ranges
        // independently of the CPU op.
        EXPECT_EQ(generic_mul(device.context(), &refusal.args), KR_STATUS_INVALID_ARGUMENT);
        error_stack_begin();
        const std::vector<int64_t> codes = take_error_codes();
        // At least two codes are expected, and the first must be 101.
        ASSERT_GE(codes.size(), 2u);
        EXPECT_EQ(codes[0], 101);
    }
    // A missing buffer is refused when the op would address it, ignored when not.
    const elementwise_args_t missing = {large, nullptr, large, 2, 0, 0, 0};
    error_stack_begin();
    EXPECT_EQ(run_op(device.context(), OP_ADD, &missing), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_codes().front(), 100);
    // With n = 0 nothing is addressed, so all-null buffers succeed on both the CPU and the host
    // path.
    const elementwise_args_t empty = {nullptr, nullptr, nullptr, 0, 0, 0, 0};
    EXPECT_EQ(run_op(device.context(), OP_ADD, &empty), KR_STATUS_SUCCESS);
    EXPECT_EQ(generic_add(device.context(), &empty), KR_STATUS_SUCCESS);
    // The error-stack lines are collected in a lambda, so they come only from this one refused
    // call.
    const std::vector<std::string> lines = [&] {
        const elementwise_args_t args = {large, small, large, 5, 0, 0, 0};
        error_stack_begin();
        generic_add(device.context(), &args);
        return take_error_stack();
    }();
    ASSERT_FALSE(lines.empty());
    // The message gives the half-open byte range: 5 floats × 4 = 20 bytes, against small's 16.
    EXPECT_NE(lines[0].find("Argument `lhs` bytes [0, 20) lie outside its buffer of 16 bytes."), std::string::npos)
        << lines[0];
}

// Extents whose byte counts are 2^64 wrap to 0 in 64-bit arithmetic: they
// must be refused, not taken as empty ranges.
TEST(ElementwiseOps, ByteCountsPastSixtyFourBitsAreRefused) {
    op_device_t device(1);
    buffer_t *data = device.from(std::vector<float>(8, 1.0f));
    // 2^16 × 2^16 × 2^16 elements × 2^16 bytes is exactly 2^64 bytes, which wraps to 0 in 64 bits.
    const swap_axes_args_t swap = {data, data, 1 << 16, 1 << 16, 1 << 16, 1 << 16, 0, 0};
    // Output extents 2^14 × 2^16 × 2^16 × 2^16 floats × 4 bytes is also exactly 2^64 bytes.
    const pad_copy_args_t pad = {data, data, 1 << 14, 1 << 16, 1 << 16, 1, 1, 1 << 16};
    const std::pair<uint32_t, const void *> runs[] = {{OP_SWAP_AXES, &swap}, {OP_PAD_COPY, &pad}};
    for (const auto &[op, args] : runs) {
        SCOPED_TRACE(testing::Message() << "op " << op);
        error_stack_begin();
        EXPECT_EQ(run_op(device.context(), op, args), KR_STATUS_INVALID_ARGUMENT);
        const std::vector<int64_t> codes = take_error_codes();
        // Guards front() against an empty list, so a missing code fails the expectation instead of
        // crashing.
        EXPECT_EQ(codes.empty() ? 0 : codes.front(), 101);
        // Refusal must come before any write: data keeps its eight ones.
        EXPECT_EQ(std::vector<float>(device.floats(data), device.floats(data) + 8), std::vector<float>(8, 1.0f));
    }
}

// A failed map releases what was mapped before it, clean, and gives status 1.
int map_calls = 0;
int unmap_calls = 0;
// The backend's own functions are saved so the wrappers can forward to them and the table can be
// restored.
buffer_map_fn real_map = nullptr;
buffer_unmap_fn real_unmap = nullptr;
// Counts map calls across the test and fails only the third, so the first two buffers are already
// mapped when it fails.
void *map_failing_third(void *backend, buffer_t *buffer, bool read) {
    return ++map_calls == 3 ? nullptr : real_map(backend, buffer, read);
}
void unmap_counting(void *backend, buffer_t *buffer, bool dirty) {
    // Buffers released after a failed map must not be reported as changed.
    EXPECT_FALSE(dirty);
    unmap_calls++;
    real_unmap(backend, buffer, dirty);
}

TEST(ElementwiseOps, FailedMapGivesStatusOneAndUnmapsTheOthers) {
    fake_backend_t fake;
    op_device_t device(&fake);
    buffer_t *a = device.from(std::vector<float>{1, 2});
    buffer_t *b = device.from(std::vector<float>{1, 2});
    buffer_t *c = device.from(std::vector<float>{1, 2});
    // The table entries for BACKEND_TEST are replaced in place, which affects every op on that
    // backend until they are restored.
    real_map = memory_ops.buffer_map[BACKEND_TEST];
    real_unmap = memory_ops.buffer_unmap[BACKEND_TEST];
    memory_ops.buffer_map[BACKEND_TEST] = map_failing_third;
    memory_ops.buffer_unmap[BACKEND_TEST] = unmap_counting;
    error_stack_begin();
    // Three distinct buffers give three map calls; c is mapped third and fails, so a and b, mapped
    // before it, must each be unmapped.
    const elementwise_args_t args = {a, b, c, 2, 0, 0, 0};
    const kr_status_t status = run_op(device.context(), OP_ADD, &args);
    // The originals are restored before any check, so a failing assertion cannot leave the
    // wrappers installed.
    memory_ops.buffer_map[BACKEND_TEST] = real_map;
    memory_ops.buffer_unmap[BACKEND_TEST] = real_unmap;
    EXPECT_EQ(status, KR_STATUS_OUT_OF_MEMORY);
    // Exactly two unmaps: the two buffers that mapped successfully, and not the one that failed.
    EXPECT_EQ(unmap_calls, 2);
    const std::vector<int64_t> codes = take_error_codes();
    ASSERT_FALSE(codes.empty());
    // The first error code recorded must be 803.
    EXPECT_EQ(codes[0], 803);
}

}  // namespace
