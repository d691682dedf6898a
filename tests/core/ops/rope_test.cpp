// Rotary embedding ops: tables and rotations against plain loops, the
// refusals of records that would address past a head, a row or a buffer,
// and the CPU 2-D rotation against the host one.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "core/error_stack.h"
#include "core/op_impls.h"
#include "core/ops/rope.h"
#include "support/error_stack_helpers.h"
#include "tests/core/ops/ops_test_support.h"

namespace {

// ---- op 28 and op 16 ---------------------------------------------------------------

std::vector<float> reference_table(int steps, int dimension, float theta, float rope_scale,
                                   const std::vector<float> &scales) {
    // Each row s holds one (cos, sin) pair per even index i, both multiplied by rope_scale; the
    // divisor is theta^(i/dimension) times scales[i/2], so the angle is s divided by it and row 0
    // is always (rope_scale, 0), e.g. 1.25 and 0 for the test below.
    std::vector<float> table(static_cast<size_t>(steps) * dimension);
    for (int s = 0; s < steps; s++) {
        for (int i = 0; i < dimension; i += 2) {
            const float f = powf(theta, static_cast<float>(i) / static_cast<float>(dimension)) * scales[i / 2];
            const float angle = static_cast<float>(s) / f;
            table[s * dimension + i] = rope_scale * cosf(angle);
            table[s * dimension + i + 1] = sinf(angle) * rope_scale;
        }
    }
    return table;
}

TEST(RopeOps, ScaledTableMatchesPlainLoop) {
    op_device_t device(1);
    const int steps = 37, dimension = 64;
    // One scale per pair, 32 for dimension 64, drawn from [0.5, 8) with seed 3.
    std::vector<float> scales = random_floats(dimension / 2, 3, 0.5f, 8.0f);
    scales.insert(scales.begin(), 99.0f);  // read from byte offset 4
    // The reference is given the scales without the leading 99, so a result that used the 99 would
    // not match it.
    const std::vector<float> expected =
        reference_table(steps, dimension, 10000.0f, 1.25f, std::vector<float>(scales.begin() + 1, scales.end()));
    // Eight spare floats in front take the 32-byte table offset passed in the args; they stay
    // SENTINEL unless the op writes before its offset.
    buffer_t *encoding = device.from(std::vector<float>(steps * dimension + 8, SENTINEL));
    // The last two fields are the table's byte offset (32, which is 8 floats, matching the +8
    // reads below) and the scales' byte offset (4, which skips the 99).
    const rope_table_args_t args = {encoding, device.from(scales), 10000.0f, 1.25f, steps, dimension, 32, 4};
    ASSERT_EQ(run_op(device.context(), OP_ROPE_TABLE_SCALED, &args), KR_STATUS_SUCCESS);
    const float *table = device.floats(encoding) + 8;
    // Compared bit for bit, not within a tolerance.
    EXPECT_BITS_EQUAL(table, expected.data(), steps * dimension, "table");
    for (int i = 0; i < dimension; i += 2) {
        EXPECT_EQ(table[i], 1.25f);  // row 0 is (rope_scale, 0)
        EXPECT_EQ(table[i + 1], 0.0f);
    }
    // The 32 bytes before the table offset must be untouched.
    for (int i = 0; i < 8; i++) EXPECT_EQ(device.floats(encoding)[i], SENTINEL);
}

TEST(RopeOps, SectionsTableMatchesPlainLoopAndPlainTable) {
    op_device_t device(1);
    const int steps = 9, dimension = 24;
    // Three position streams per step: s, 100 + 2s, and -7s. Because they differ at every step
    // past 0, a pair that reads the wrong stream gets a different angle. Stream 2 also covers
    // negative positions.
    std::vector<int32_t> positions(steps * 3);
    for (int s = 0; s < steps; s++) {
        positions[3 * s] = s;
        positions[3 * s + 1] = 100 + 2 * s;
        positions[3 * s + 2] = -7 * s;
    }
    buffer_t *positions_buffer = device.from(positions);
    // Limits 0: every pair takes stream 0 and the table is op 28's with unit scales.
    buffer_t *plain = device.from(std::vector<float>(steps * dimension + 2, SENTINEL));
    // Byte offset 8 here, so the table starts at float 2. Theta is 500 and both limits are 0.
    const rope_sections_args_t unsectioned = {plain, positions_buffer, 0, 0, 500.0f, steps, dimension, 8};
    ASSERT_EQ(run_op(device.context(), OP_ROPE_TABLE_SECTIONS, &unsectioned), KR_STATUS_SUCCESS);
    const std::vector<float> expected_plain =
        reference_table(steps, dimension, 500.0f, 1.0f, std::vector<float>(dimension / 2, 1.0f));
    EXPECT_BITS_EQUAL(device.floats(plain) + 2, expected_plain.data(), steps * dimension, "plain table");
    EXPECT_EQ(device.floats(plain)[0], SENTINEL);
    // Limits 7 and 9 (pairs 1 and 4 take stream 1; pairs 2, 5, 8 stream 2).
    buffer_t *sectioned = device.bytes(steps * dimension * 4);
    const rope_sections_args_t args = {sectioned, positions_buffer, 7, 9, 500.0f, steps, dimension, 0};
    ASSERT_EQ(run_op(device.context(), OP_ROPE_TABLE_SECTIONS, &args), KR_STATUS_SUCCESS);
    for (int s = 0; s < steps; s++) {
        for (int p = 0; p < dimension / 2; p++) {
            // The expected stream for each pair under limits 7 and 9. Pairs 0, 3, 6, 7, 9, 10 and
            // 11 read stream 0.
            const int stream = p == 1 || p == 4 ? 1 : p == 2 || p == 5 || p == 8 ? 2 : 0;
            const float angle = static_cast<float>(positions[3 * s + stream]) /
                                powf(500.0f, static_cast<float>(2 * p) / static_cast<float>(dimension));
            // The angle uses unit scales and no rope_scale, so the entries are plain cos and sin.
            EXPECT_EQ(device.floats(sectioned)[s * dimension + 2 * p], cosf(angle)) << "s " << s << " p " << p;
            EXPECT_EQ(device.floats(sectioned)[s * dimension + 2 * p + 1], sinf(angle)) << "s " << s << " p " << p;
        }
    }
}

TEST(RopeOps, TablesRefuseOddRowsAndShortBuffers) {
    op_device_t device(1);
    buffer_t *scales = device.from(std::vector<float>(8, 1.0f));
    // 64 floats: the size limit that the refusals below go past.
    buffer_t *encoding = device.from(std::vector<float>(64, SENTINEL));
    struct refusal_t {
        const char *what;
        rope_table_args_t args;
    };
    // Rows past: 5 * 16 = 80 floats, above 64. Scales past: 2 * 32 = 64 floats fits, but dimension
    // 32 needs 16 scales and the buffer holds 8.
    const refusal_t refusals[] = {
        {"odd dimension", {encoding, scales, 10000.0f, 1.0f, 4, 7, 0, 0}},
        // A table of more rows than the buffer holds (a rotary dimension above
        // the head dimension the buffer was sized for).
        {"rows past the buffer", {encoding, scales, 10000.0f, 1.0f, 5, 16, 0, 0}},
        {"scales past the buffer", {encoding, scales, 10000.0f, 1.0f, 2, 32, 0, 0}},
    };
    for (const refusal_t &refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        error_stack_begin();
        EXPECT_EQ(run_op(device.context(), OP_ROPE_TABLE_SCALED, &refusal.args), KR_STATUS_INVALID_ARGUMENT);
        // The first code on the error stack must be 101.
        EXPECT_EQ(take_error_codes().front(), 101);
        // A refused call must leave the whole buffer at SENTINEL, so none of the cases writes a
        // partial table.
        for (int i = 0; i < 64; i++) ASSERT_EQ(device.floats(encoding)[i], SENTINEL);
    }
    // Nothing to write: success without touching the buffer.
    const rope_table_args_t empty = {encoding, scales, 10000.0f, 1.0f, 0, 7, 0, 0};
    EXPECT_EQ(run_op(device.context(), OP_ROPE_TABLE_SCALED, &empty), KR_STATUS_SUCCESS);
}

// ---- op 6 --------------------------------------------------------------------------

struct apply_case_t {
    // One op 6 call: batch by n rows of heads, each head_dimension floats. rope_dimension floats
    // of the table are used per row. The table row read is position + row, and interleaved picks
    // the pair layout.
    int batch, n, heads, head_dimension, rope_dimension, position, interleaved;
};

// Takes x by value and rotates the copy. Split halves pair element q with q + rope_dimension/2,
// for q < rope_dimension/2. Interleaved pairs 2q with 2q+1 across the whole head. Each pair (x0,
// x1) becomes (c*x0 - s*x1, x0*s + x1*c), with (c, s) at row[2q], row[2q+1]. Example: hd 8, rd 4
// split rotates (0,2) and (1,3) and leaves 4..7 as they are.
std::vector<float> reference_apply(const apply_case_t &c, std::vector<float> x, const std::vector<float> &table) {
    for (int b = 0; b < c.batch; b++) {
        for (int j = 0; j < c.n; j++) {
            const float *row = &table[(c.position + j) * c.rope_dimension];
            for (int h = 0; h < c.heads; h++) {
                float *head = &x[((b * c.n + j) * c.heads + h) * c.head_dimension];
                // Interleaved reads head_dimension/2 pairs from a row of rope_dimension floats.
                // The refusal test below rejects interleaved with rope_dimension below
                // head_dimension.
                const int pairs = c.interleaved ? c.head_dimension / 2 : c.rope_dimension / 2;
                for (int q = 0; q < pairs; q++) {
                    float &a = c.interleaved ? head[2 * q] : head[q];
                    float &bb = c.interleaved ? head[2 * q + 1] : head[q + c.rope_dimension / 2];
                    // Both inputs are copied before either is overwritten, because each new value
                    // needs the old pair.
                    const float x0 = a, x1 = bb;
                    a = row[2 * q] * x0 - row[2 * q + 1] * x1;
                    bb = x0 * row[2 * q + 1] + x1 * row[2 * q];
                }
            }
        }
    }
    return x;
}

TEST(RopeOps, ApplyMatchesPlainLoop) {
    op_device_t device(1);
    const apply_case_t cases[] = {
        {1, 1, 2, 8, 4, 0, 0},    // split halves, partial: elements 4..7 of each head unchanged
        {2, 3, 4, 16, 16, 5, 0},  // split halves, whole head, from position 5
        {2, 3, 4, 16, 16, 2, 1},  // interleaved
        {1, 4, 3, 64, 32, 0, 0},
        {1, 2, 2, 8, 1, 0, 0},    // rotary dimension below 2: nothing rotates
        {1, 0, 2, 8, 8, 0, 1},    // no rows
    };
    // Incremented per buffer, so every table and x differs.
    uint32_t seed = 40;
    for (const apply_case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << "batch " << c.batch << " n " << c.n << " heads " << c.heads << " hd "
                                        << c.head_dimension << " rd " << c.rope_dimension << " pos " << c.position
                                        << " interleaved " << c.interleaved);
        // Exactly enough rows for the last position used, so a read past position + n - 1 would
        // leave the table.
        const int table_rows = c.position + c.n;
        const std::vector<float> table = random_floats(static_cast<int64_t>(table_rows) * c.rope_dimension, seed++);
        const std::vector<float> x =
            random_floats(static_cast<int64_t>(c.batch) * c.n * c.heads * c.head_dimension, seed++);
        const std::vector<float> expected = reference_apply(c, x, table);
        // A fresh buffer each case, because op 6 rotates x in place.
        buffer_t *x_buffer = device.from(x);
        const rope_args_t args = {x_buffer, device.from(table), c.batch, c.n, c.heads, c.head_dimension,
                                  c.rope_dimension, c.position, c.interleaved};
        ASSERT_EQ(run_op(device.context(), OP_ROPE_APPLY, &args), KR_STATUS_SUCCESS);
        EXPECT_BITS_EQUAL(device.floats(x_buffer), expected.data(), static_cast<int64_t>(x.size()), "x");
        // Split-halves cases with a partial rotary dimension also check that the tail of every
        // head kept its input bits.
        if (c.rope_dimension < c.head_dimension && !c.interleaved) {
            for (size_t i = 0; i < x.size(); i++) {
                if (static_cast<int>(i % c.head_dimension) >= c.rope_dimension) {
                    EXPECT_EQ(device.floats(x_buffer)[i], x[i]);
                }
            }
        }
    }
}

TEST(RopeOps, ApplyWithUnitRotationIsIdentity) {
    op_device_t device(1);
    std::vector<float> table;
    // Twelve (1, 0) pairs: 3 rows of rotary dimension 8.
    for (int i = 0; i < 3 * 8 / 2; i++) table.insert(table.end(), {1.0f, 0.0f});
    const std::vector<float> x = random_floats(3 * 2 * 8, 9);
    for (int interleaved : {0, 1}) {
        // Rebuilt per layout, because the previous pass rotated its buffer in place.
        buffer_t *x_buffer = device.from(x);
        const rope_args_t args = {x_buffer, device.from(table), 1, 3, 2, 8, 8, 0, interleaved};
        ASSERT_EQ(run_op(device.context(), OP_ROPE_APPLY, &args), KR_STATUS_SUCCESS);
        EXPECT_BITS_EQUAL(device.floats(x_buffer), x.data(), static_cast<int64_t>(x.size()), "x");
    }
}

TEST(RopeOps, ApplyRefusesRecordsThatAddressPastAHeadRowOrTable) {
    op_device_t device(1);
    // x: 2 rows of 2 heads of 8; table: 3 rows of 8.
    const std::vector<float> x = random_floats(64, 1);
    buffer_t *x_buffer = device.from(x);
    buffer_t *table = device.from(random_floats(24, 2));
    struct refusal_t {
        const char *what;
        rope_args_t args;
    };
    // Table rows past: position 2 plus 2 rows needs 4 rows, 32 floats, of a 24-float table. Odd
    // head dimensions are refused in both layouts, even with an even rotary dimension of 6.
    const refusal_t refusals[] = {
        {"odd head dimension, interleaved", {x_buffer, table, 1, 2, 2, 7, 7, 0, 1}},
        {"odd head dimension, split halves", {x_buffer, table, 1, 2, 2, 7, 6, 0, 0}},
        {"rotary dimension above head dimension", {x_buffer, table, 1, 2, 2, 8, 12, 0, 0}},
        {"interleaved with a partial row", {x_buffer, table, 1, 2, 2, 8, 4, 0, 1}},
        {"table rows past the buffer", {x_buffer, table, 1, 2, 2, 8, 8, 2, 0}},
        {"negative position", {x_buffer, table, 1, 2, 2, 8, 8, -1, 0}},
        {"rows past x", {x_buffer, table, 3, 2, 2, 8, 8, 0, 0}},
    };
    for (const refusal_t &refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        error_stack_begin();
        EXPECT_EQ(run_op(device.context(), OP_ROPE_APPLY, &refusal.args), KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(take_error_codes().front(), 101);
        // Each refusal must leave x bit for bit as built, so the next case starts from the same
        // data.
        EXPECT_BITS_EQUAL(device.floats(x_buffer), x.data(), 64, "x unchanged");
    }
    // The last table row is usable.
    const rope_args_t last_rows = {x_buffer, table, 1, 2, 2, 8, 8, 1, 0};
    EXPECT_EQ(run_op(device.context(), OP_ROPE_APPLY, &last_rows), KR_STATUS_SUCCESS);
}

// ---- op 50 -------------------------------------------------------------------------

TEST(RopeOps, TwoDimensionalCoordinatesFollowMergeBlocks) {
    // Head dimension 4: pair 0 turns by cy, pair 1 by cx (both frequencies 1),
    // so a head (1, 1, 0, 0) becomes (cos cy, cos cx, sin cy, sin cx).
    // Merge 2 over a grid of 2 x 3 blocks: rows go block by block, each 2 x 2
    // block row-major.
    const int coordinates[24][2] = {
        {0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {0, 4}, {0, 5}, {1, 4}, {1, 5},
        {2, 0}, {2, 1}, {3, 0}, {3, 1}, {2, 2}, {2, 3}, {3, 2}, {3, 3}, {2, 4}, {2, 5}, {3, 4}, {3, 5},
    };
    op_device_t device(1);
    std::vector<float> x;
    // Each of the 24 rows is one head (1, 1, 0, 0).
    for (int r = 0; r < 24; r++) x.insert(x.end(), {1.0f, 1.0f, 0.0f, 0.0f});
    // 24 rows of 4 floats of 4 bytes each.
    buffer_t *output = device.bytes(24 * 16);
    const rope_2d_args_t args = {output, device.from(x), 24, 1, 4, 10000.0f, 2, 2, 3};
    // Calls the host implementation directly rather than through run_op.
    ASSERT_EQ(generic_rope_2d(device.context(), &args), KR_STATUS_SUCCESS);
    for (int r = 0; r < 24; r++) {
        SCOPED_TRACE(testing::Message() << "row " << r);
        const float *y = device.floats(output) + r * 4;
        // Pair 0 is elements 0 and 2 and pair 1 is elements 1 and 3. Example: row 5 sits at (0,
        // 3), so y is (1, cos 3, 0, sin 3).
        EXPECT_EQ(y[0], cosf(static_cast<float>(coordinates[r][0])));
        EXPECT_EQ(y[2], sinf(static_cast<float>(coordinates[r][0])));
        EXPECT_EQ(y[1], cosf(static_cast<float>(coordinates[r][1])));
        EXPECT_EQ(y[3], sinf(static_cast<float>(coordinates[r][1])));
    }
}

TEST(RopeOps, TwoDimensionalCpuEqualsHost) {
    struct case_t {
        int rows, heads, head_dimension, merge, merge_rows, merge_cols;
        bool in_place;
    };
    const case_t cases[] = {
        {64, 4, 64, 2, 4, 2, false},
        {96, 3, 80, 2, 3, 4, true},
        {9, 2, 7, 1, 3, 3, false},  // odd head dimension: the last element of each head is copied
        {1, 2, 16, 2, 1, 1, false},
    };
    for (const case_t &c : cases) {
        const int64_t count = static_cast<int64_t>(c.rows) * c.heads * c.head_dimension;
        // Seeded by the element count, so each case draws different data.
        const std::vector<float> x = random_floats(count, static_cast<uint32_t>(count));
        op_device_t host_device(1);
        buffer_t *host_output = host_device.bytes(count * 4);
        const rope_2d_args_t host_args = {host_output, host_device.from(x), c.rows, c.heads, c.head_dimension,
                                          10000.0f, c.merge, c.merge_rows, c.merge_cols};
        // The host result is the reference that every CPU run must match bit for bit.
        ASSERT_EQ(generic_rope_2d(host_device.context(), &host_args), KR_STATUS_SUCCESS);
        // Row 0 sits at (0, 0): unchanged.
        EXPECT_BITS_EQUAL(host_device.floats(host_output), x.data(), c.heads * c.head_dimension, "row 0");
        // One and eight threads must both give the host's bits, however the rows are divided among
        // the threads.
        for (int threads : {1, 8}) {
            SCOPED_TRACE(testing::Message() << "rows " << c.rows << " hd " << c.head_dimension << " threads "
                                            << threads << " in place " << c.in_place);
            op_device_t device(threads);
            buffer_t *input = device.from(x);
            // In place passes the same buffer as input and output. Otherwise the output starts at
            // SENTINEL, so any element the op skips shows up.
            buffer_t *output = c.in_place ? input : device.from(std::vector<float>(count, SENTINEL));
            const rope_2d_args_t args = {output, input, c.rows, c.heads, c.head_dimension, 10000.0f,
                                         c.merge, c.merge_rows, c.merge_cols};
            ASSERT_EQ(run_op(device.context(), OP_ROPE_2D, &args), KR_STATUS_SUCCESS);
            EXPECT_BITS_EQUAL(device.floats(output), host_device.floats(host_output), count, "output");
        }
    }
}

TEST(RopeOps, TwoDimensionalRefusesEmptyMergeBlocks) {
    op_device_t device(4);
    buffer_t *data = device.from(std::vector<float>(32, 1.0f));
    for (int field = 0; field < 3; field++) {
        // A valid base record: 4 rows * 1 head * 8 = 32 floats. Each pass zeroes one merge field:
        // merge_size, merge_rows, then merge_cols.
        rope_2d_args_t args = {data, data, 4, 1, 8, 10000.0f, 2, 1, 1};
        (field == 0 ? args.merge_size : field == 1 ? args.merge_rows : args.merge_cols) = 0;
        error_stack_begin();
        EXPECT_EQ(run_op(device.context(), OP_ROPE_2D, &args), KR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(take_error_codes().front(), 101);
    }
}

// rows * num_heads * head_dimension * 4 = 2^64 wraps to 0 in 64-bit
// arithmetic: the count must be refused, not taken as an empty range.
TEST(RopeOps, TwoDimensionalRefusesAByteCountPastSixtyFourBits) {
    op_device_t device(2);
    buffer_t *data = device.from(std::vector<float>(32, 1.0f));
    // 2^20 * 2^21 * 2^21 elements of 4 bytes.
    const rope_2d_args_t args = {data, data, 1 << 20, 1 << 21, 1 << 21, 10000.0f, 2, 1, 1};
    error_stack_begin();
    EXPECT_EQ(run_op(device.context(), OP_ROPE_2D, &args), KR_STATUS_INVALID_ARGUMENT);
    const std::vector<int64_t> codes = take_error_codes();
    // An empty error stack reads as 0 here, so it fails the check without calling front() on an
    // empty vector.
    EXPECT_EQ(codes.empty() ? 0 : codes.front(), 101);
    // The 32 ones must survive as they were.
    EXPECT_EQ(std::vector<float>(device.floats(data), device.floats(data) + 32), std::vector<float>(32, 1.0f));
}

}  // namespace
