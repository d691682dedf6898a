// Op 51 and op 52 on the CPU: each level's own repacked copy of a stored
// matrix, multiplied through run_op, against the host reference (bit for
// bit at the SSE2 level for one row), rows against the one-row result,
// thread counts, offsets, chunking and allocation failures.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "core/op_impls.h"
#include "qmatmul/qmatmul_ops.h"
#include "qmatmul_fixture.h"

namespace {

// A stored matrix repacked (op 52) on `context`, ready for op 51 there.
struct repacked_matrix_t {
    const quantised_matrix_t &matrix;
    matrix_buffers_t buffers;
    repacked_matrix_t(device_context_t *context, const quantised_matrix_t &m) : matrix(m), buffers(context, m) {
        repack_args_t repack = {buffers.blocks, m.nbr, {}};
        memcpy(repack.nbc, m.nbc, sizeof(repack.nbc));
        EXPECT_EQ(run_op(context, OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
    }
};

struct cpu_run_options_t {
    int32_t y_pad = 0;                      // floats before row 0 of y (4-byte offsets)
    int32_t x_pad = 0;                      // floats before row 0 of x
    int64_t work_limit = -1;                // cpu_qmatmul_limited instead of run_op when >= 0
    const std::vector<float> *y_start = nullptr;  // initial y (n * M), NaN otherwise
};
struct cpu_run_t {
    kr_status_t status;
    std::vector<float> y;
};

cpu_run_t run_cpu(cpu_context_t &cpu, repacked_matrix_t &repacked, const std::vector<float> &x, int32_t n,
                  const cpu_run_options_t &options = {}) {
    const int64_t m = repacked.matrix.rows();
    std::vector<float> x_padded(static_cast<size_t>(options.x_pad), 3.0f);
    x_padded.insert(x_padded.end(), x.begin(), x.begin() + n * repacked.matrix.columns());
    std::vector<float> y_init(static_cast<size_t>(options.y_pad + n * m + 5), NAN);
    if (options.y_start != nullptr) std::copy(options.y_start->begin(), options.y_start->end(), y_init.begin() + options.y_pad);
    buffer_t *x_buffer = make_buffer(cpu.context, x_padded);
    buffer_t *y_buffer = make_buffer(cpu.context, y_init);
    qmatmul_args_t args = {y_buffer, x_buffer, repacked.buffers.indices, repacked.buffers.metas,
                           repacked.buffers.blocks, n, repacked.matrix.nbr, {}, 4 * options.y_pad, 4 * options.x_pad};
    memcpy(args.nbc, repacked.matrix.nbc, sizeof(args.nbc));
    cpu_run_t run;
    run.status = options.work_limit >= 0 ? cpu_qmatmul_limited(cpu.dev, &args, options.work_limit)
                                         : run_op(cpu.context, OP_QMATMUL, &args);
    const std::vector<float> all = read_buffer<float>(cpu.context, y_buffer, y_init.size());
    run.y.assign(all.begin() + options.y_pad, all.begin() + options.y_pad + n * m);
    for (int32_t i = 0; i < options.y_pad; i++) EXPECT_TRUE(isnan(all[i])) << "written before y";
    for (size_t i = static_cast<size_t>(options.y_pad + n * m); i < all.size(); i++) EXPECT_TRUE(isnan(all[i])) << "after y";
    memory_ops.buffer_free[cpu.context->backend_kind](cpu.context->backend, y_buffer);
    memory_ops.buffer_free[cpu.context->backend_kind](cpu.context->backend, x_buffer);
    return run;
}

// The host reference's one-row result for row i of x.
std::vector<float> reference_row(cpu_context_t &cpu, const quantised_matrix_t &matrix, const float *x) {
    matrix_buffers_t buffers(cpu.context, matrix);
    const std::vector<float> row(x, x + matrix.columns());
    std::vector<float> y(static_cast<size_t>(matrix.rows()), NAN);
    buffer_t *x_buffer = make_buffer(cpu.context, row);
    buffer_t *y_buffer = make_buffer(cpu.context, y);
    qmatmul_args_t args = {y_buffer, x_buffer, buffers.indices, buffers.metas, buffers.blocks, 1, matrix.nbr, {}, 0, 0};
    memcpy(args.nbc, matrix.nbc, sizeof(args.nbc));
    EXPECT_EQ(generic_qmatmul(cpu.context, &args), KR_STATUS_SUCCESS);
    y = read_buffer<float>(cpu.context, y_buffer, y.size());
    memory_ops.buffer_free[cpu.context->backend_kind](cpu.context->backend, y_buffer);
    memory_ops.buffer_free[cpu.context->backend_kind](cpu.context->backend, x_buffer);
    return y;
}

void expect_same_bits(const std::vector<float> &got, const float *want, size_t count, const std::string &what) {
    for (size_t j = 0; j < count; j++) {
        ASSERT_TRUE(same_result(got[j], want[j])) << what << ": output " << j << " got " << got[j] << " want " << want[j];
    }
}

// Every level that runs here, with its own repacked copy: one row and
// several rows against the host reference. Levels served by the SSE2
// kernels (SSE2 itself and any level whose kernels this build lacks) must
// match it bit for bit; levels with their own kernels within a tolerance
// (activation quantisation and fused rounding; their own tests are exact).
class CpuQmatmulLevels : public ::testing::TestWithParam<int32_t> {};

TEST_P(CpuQmatmulLevels, MatchesHostReference) {
    const int32_t level = GetParam();
    cpu_context_t cpu(3, level);
    if (cpu.context == nullptr) GTEST_SKIP() << "this processor lacks isa_block " << level;
    const bool exact = qmatmul_levels[level].serving_isa_block == QMATMUL_ISA_SSE2;
    uint32_t seed = 40;
    for (const matrix_shape_t &shape : product_shapes()) {
        const quantised_matrix_t matrix = random_matrix(seed, shape.nbr, shape.nbc, true);
        const int64_t k = matrix.columns(), m = matrix.rows();
        const std::vector<float> x = random_inputs(seed + 7, static_cast<size_t>(5 * k));
        repacked_matrix_t repacked(cpu.context, matrix);
        for (int32_t n : {1, 5}) {
            const cpu_run_t run = run_cpu(cpu, repacked, x, n);
            ASSERT_EQ(run.status, KR_STATUS_SUCCESS);
            for (int32_t i = 0; i < n; i++) {
                const std::vector<float> want = reference_row(cpu, matrix, x.data() + i * k);
                const std::string what = std::string(shape.name) + ", level " + std::to_string(level) + ", n " +
                                         std::to_string(n) + ", row " + std::to_string(i) + ", seed " + std::to_string(seed);
                if (exact) {
                    expect_same_bits(std::vector<float>(run.y.begin() + i * m, run.y.begin() + (i + 1) * m), want.data(),
                                     static_cast<size_t>(m), what);
                } else {
                    std::vector<double> exact_y, magnitude;
                    oracle_double(matrix, x.data() + i * k, &exact_y, &magnitude);
                    for (int64_t j = 0; j < m; j++) {
                        ASSERT_LE(fabs(run.y[i * m + j] - exact_y[j]), 0x1p-6 * magnitude[j] + 1e-30) << what << " output " << j;
                    }
                }
            }
        }
        seed++;
    }
}

std::string level_name(const ::testing::TestParamInfo<int32_t> &info) {
    static const char *const names[] = {"avx512f", "avx2", "avx", "sse41", "sse2"};
    return names[info.param];
}
// The one-row results of the n rows of x at `level` on one thread, row
// after row (float[n][m]); empty when a product fails.
std::vector<float> one_row_results(int32_t level, const quantised_matrix_t &matrix, const std::vector<float> &x,
                                   int32_t n) {
    const int64_t k = matrix.columns(), m = matrix.rows();
    std::vector<float> single(static_cast<size_t>(n * m));
    cpu_context_t cpu(1, level);
    repacked_matrix_t repacked(cpu.context, matrix);
    for (int32_t i = 0; i < n; i++) {
        const std::vector<float> row(x.begin() + i * k, x.begin() + (i + 1) * k);
        const cpu_run_t run = run_cpu(cpu, repacked, row, 1);
        if (run.status != KR_STATUS_SUCCESS) return {};
        std::copy(run.y.begin(), run.y.end(), single.begin() + i * m);
    }
    return single;
}

// Many rows: rows 0-63 and 64-127 are full bands, 128-149 a short one;
// 9 block rows leave a short last group of block rows; the 4-bit region's
// 11 block columns span two passes over a band's inputs. Every row must be
// its one-row result bit for bit, whatever the thread count, with rows cut
// into chunks in the middle of a band, and after the kept work buffers
// have grown (a smaller product first) or shrunk in use (a larger one).
TEST_P(CpuQmatmulLevels, BandsOfRowsMatchOneRow) {
    const int32_t level = GetParam();
    const quantised_matrix_t matrix = random_matrix(131, 9, {1, 2, 1, 11, 1, 1, 2, 1}, true);
    const int64_t k = matrix.columns(), m = matrix.rows();
    const int32_t n = 150;
    const std::vector<float> x = random_inputs(132, static_cast<size_t>(n * k));
    if (!cpu_context_t(1, level).context) GTEST_SKIP() << "this processor lacks isa_block " << level;
    const std::vector<float> single = one_row_results(level, matrix, x, n);
    ASSERT_EQ(single.size(), static_cast<size_t>(n * m));
    for (int threads : {1, 4}) {
        cpu_context_t cpu(threads, level);
        repacked_matrix_t repacked(cpu.context, matrix);
        ASSERT_EQ(run_cpu(cpu, repacked, x, 3).status, KR_STATUS_SUCCESS);
        const cpu_run_t whole = run_cpu(cpu, repacked, x, n);
        ASSERT_EQ(whole.status, KR_STATUS_SUCCESS);
        for (int32_t i = 0; i < n; i++) {
            ASSERT_EQ(memcmp(whole.y.data() + i * m, single.data() + i * m, 4 * static_cast<size_t>(m)), 0)
                << "row " << i << ", threads " << threads;
        }
        cpu_run_options_t chunked;
        chunked.work_limit = 100 * 4 * std::max(k, m);  // chunks of 100 rows: the second band is cut
        const cpu_run_t cut = run_cpu(cpu, repacked, x, n, chunked);
        ASSERT_EQ(cut.status, KR_STATUS_SUCCESS);
        ASSERT_EQ(memcmp(cut.y.data(), single.data(), 4 * single.size()), 0) << "chunked, threads " << threads;
        const cpu_run_t again = run_cpu(cpu, repacked, x, 70);
        ASSERT_EQ(memcmp(again.y.data(), single.data(), 4 * again.y.size()), 0) << "70 rows, threads " << threads;
    }
}

// Long rows: the 4-bit region's 290 block columns span three tiles of the
// inputs and the 8-bit region starts inside the last one; 19 block rows
// make three groups in one item (one thread) or several items (three
// threads); 70 rows are a full band and a short one. Every row is its
// one-row result bit for bit.
TEST_P(CpuQmatmulLevels, ColumnTilesMatchOneRow) {
    const int32_t level = GetParam();
    const quantised_matrix_t matrix = random_matrix(141, 19, {0, 1, 0, 290, 0, 0, 0, 3}, true);
    const int64_t k = matrix.columns(), m = matrix.rows();
    const int32_t n = 70;
    const std::vector<float> x = random_inputs(142, static_cast<size_t>(n * k));
    if (!cpu_context_t(1, level).context) GTEST_SKIP() << "this processor lacks isa_block " << level;
    const std::vector<float> single = one_row_results(level, matrix, x, n);
    ASSERT_EQ(single.size(), static_cast<size_t>(n * m));
    for (int threads : {1, 3}) {
        cpu_context_t cpu(threads, level);
        repacked_matrix_t repacked(cpu.context, matrix);
        const cpu_run_t whole = run_cpu(cpu, repacked, x, n);
        ASSERT_EQ(whole.status, KR_STATUS_SUCCESS);
        for (int32_t i = 0; i < n; i++) {
            ASSERT_EQ(memcmp(whole.y.data() + i * m, single.data() + i * m, 4 * static_cast<size_t>(m)), 0)
                << "row " << i << ", threads " << threads;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, CpuQmatmulLevels,
                         ::testing::Values(QMATMUL_ISA_AVX512F, QMATMUL_ISA_AVX2, QMATMUL_ISA_AVX, QMATMUL_ISA_SSE41,
                                           QMATMUL_ISA_SSE2),
                         level_name);

// SSE2: every row of a several-row product is bit for bit the one-row
// result of that row alone, and 1, 2, 3, 8 and 17 threads give the same
// bits (17: more threads than block rows and 16 lane slices in the untile).
TEST(CpuQmatmulSse2, RowsAndThreadCounts) {
    const quantised_matrix_t matrix = random_matrix(61, 3, {1, 2, 3, 4, 1, 2, 3, 1}, true);
    const int64_t k = matrix.columns();
    const std::vector<float> x = random_inputs(62, static_cast<size_t>(17 * k));
    std::vector<float> single;  // one-row results of rows 0 .. 16, one thread
    {
        cpu_context_t cpu(1, QMATMUL_ISA_SSE2);
        repacked_matrix_t repacked(cpu.context, matrix);
        for (int32_t i = 0; i < 17; i++) {
            const std::vector<float> row(x.begin() + i * k, x.begin() + (i + 1) * k);
            const cpu_run_t run = run_cpu(cpu, repacked, row, 1);
            single.insert(single.end(), run.y.begin(), run.y.end());
        }
    }
    for (int threads : {1, 2, 3, 17}) {
        cpu_context_t cpu(threads, QMATMUL_ISA_SSE2);
        repacked_matrix_t repacked(cpu.context, matrix);
        for (int32_t n : {1, 2, 7, 17}) {
            const cpu_run_t run = run_cpu(cpu, repacked, x, n);
            ASSERT_EQ(run.status, KR_STATUS_SUCCESS);
            // memcmp: the same bits, signs of zeros included.
            ASSERT_EQ(memcmp(run.y.data(), single.data(), 4 * run.y.size()), 0) << "n " << n << ", threads " << threads;
        }
    }
}

// Unaligned byte offsets into x and y; nothing outside the output is
// written and a NaN-filled output never shows through.
TEST(CpuQmatmulSse2, Offsets) {
    cpu_context_t cpu(4, QMATMUL_ISA_SSE2);
    const quantised_matrix_t matrix = random_matrix(71, 2, {0, 0, 2, 0, 0, 3, 0, 0}, true);
    const int64_t k = matrix.columns(), m = matrix.rows();
    const std::vector<float> x = random_inputs(72, static_cast<size_t>(3 * k));
    repacked_matrix_t repacked(cpu.context, matrix);
    for (int32_t n : {1, 3}) {
        const cpu_run_t plain = run_cpu(cpu, repacked, x, n);
        cpu_run_options_t shifted;
        shifted.y_pad = 1;
        shifted.x_pad = 3;
        const cpu_run_t moved = run_cpu(cpu, repacked, x, n, shifted);
        ASSERT_EQ(moved.status, KR_STATUS_SUCCESS);
        ASSERT_EQ(memcmp(plain.y.data(), moved.y.data(), 4 * static_cast<size_t>(n * m)), 0) << "n " << n;
    }
}

// Work buffers over the size limit: the rows are cut into chunks with the
// same result; a limit below one row is status 1 with y untouched.
TEST(CpuQmatmulSse2, ChunkedRows) {
    cpu_context_t cpu(3, QMATMUL_ISA_SSE2);
    const quantised_matrix_t matrix = random_matrix(81, 4, {0, 2, 0, 3, 0, 0, 0, 1}, true);
    const int64_t k = matrix.columns(), row_bytes = 4 * std::max(k, matrix.rows());
    const std::vector<float> x = random_inputs(82, static_cast<size_t>(9 * k));
    repacked_matrix_t repacked(cpu.context, matrix);
    const cpu_run_t whole = run_cpu(cpu, repacked, x, 9);
    ASSERT_EQ(whole.status, KR_STATUS_SUCCESS);
    for (int64_t rows : {1, 2, 4}) {
        cpu_run_options_t options;
        options.work_limit = row_bytes * rows;  // x_gathered or the tile is the largest per-row buffer
        const cpu_run_t chunked = run_cpu(cpu, repacked, x, 9, options);
        ASSERT_EQ(chunked.status, KR_STATUS_SUCCESS);
        ASSERT_EQ(memcmp(whole.y.data(), chunked.y.data(), 4 * whole.y.size()), 0) << rows << " rows per chunk";
    }
    cpu_run_options_t too_small;
    too_small.work_limit = row_bytes - 1;
    const cpu_run_t refused = run_cpu(cpu, repacked, x, 9, too_small);
    EXPECT_EQ(refused.status, KR_STATUS_OUT_OF_MEMORY);
    for (float v : refused.y) ASSERT_TRUE(isnan(v));
}

// The k-th work-buffer allocation fails: status 1, output untouched, every
// buffer allocated before freed (LeakSanitizer checks the last part).
int allocations_left = -1;
void *failing_alloc(int64_t size, int64_t alignment) {
    if (allocations_left == 0) return nullptr;
    if (allocations_left > 0) allocations_left--;
    return qmatmul_default_work_alloc(size, alignment);
}

TEST(CpuQmatmulSse2, AllocationFailure) {
    for (int32_t level : {QMATMUL_ISA_SSE2, QMATMUL_ISA_AVX512F}) {
        cpu_context_t cpu(2, level);
        if (cpu.context == nullptr) continue;
        const quantised_matrix_t matrix = random_matrix(91, 2, {0, 0, 0, 2, 0, 0, 0, 1}, false);
        const std::vector<float> x = random_inputs(92, static_cast<size_t>(4 * matrix.columns()));
        repacked_matrix_t repacked(cpu.context, matrix);
        for (int32_t n : {1, 4}) {
            const int allocations = n == 1 ? 1 : (qmatmul_levels[level].scratch_alignment != 0 ? 4 : 3);
            for (int fail_at = 0; fail_at < allocations; fail_at++) {
                allocations_left = fail_at;
                qmatmul_work_alloc = failing_alloc;
                const cpu_run_t run = run_cpu(cpu, repacked, x, n);
                qmatmul_work_alloc = qmatmul_default_work_alloc;
                allocations_left = -1;
                EXPECT_EQ(run.status, KR_STATUS_OUT_OF_MEMORY) << "n " << n << ", allocation " << fail_at;
                for (float v : run.y) ASSERT_TRUE(isnan(v)) << "output written, allocation " << fail_at;
            }
        }
    }
}

// The sum of a group of eight in the stated order (order 0: x0 + x1, then
// + x2, ... + x7) or in an order the passes must not use: 1 pairs the first
// four ((x0 + x1) + (x2 + x3)), 2 is a pairwise tree, 3 runs from x7 down,
// 4 adds the two halves' sums.
float group_sum_in_order(const float *x, int order) {
    auto left_to_right = [](const float *from, int count) {
        float s = from[0];
        for (int c = 1; c < count; c++) s = s + from[c];
        return s;
    };
    switch (order) {
        case 0: return left_to_right(x, 8);
        case 1: {
            float s = (x[0] + x[1]) + (x[2] + x[3]);
            for (int c = 4; c < 8; c++) s = s + x[c];
            return s;
        }
        case 2: return ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7]));
        case 3: {
            float s = x[7];
            for (int c = 6; c >= 0; c--) s = s + x[c];
            return s;
        }
        default: return left_to_right(x, 4) + left_to_right(x + 4, 4);
    }
}

// A block whose codes and slope are 0 and whose intercept is 1 adds
// exactly the group sum of its block column. Block (h, q) has intercept 1
// only for q = h, so output row 16h + r is the sum of group h alone: the
// group sums show bit for bit, in the one-row members of every level that
// runs here (their group-sum passes) and in op 51 for one and two rows
// (the group data of its row and band paths). Every third group is a
// telling group, scaled by a power of two, whose sum changes in every other
// order tried (checked first), so each step of the passes (eight groups,
// four, single ones; 31 block columns take them all) meets one; the other
// groups mix magnitudes from 2^-12 to 2^12 with both signs.
TEST(CpuQmatmulGroupSums, FloatPathAddsEachGroupLeftToRight) {
    const int32_t columns = 31, rows = 2;
    const int64_t k = 8 * columns;
    const uint16_t one = (31 << 10) | 16;  // 16 * 2^-4
    std::vector<uint16_t> scale_words(static_cast<size_t>(2 * columns * columns), 0);
    for (int32_t h = 0; h < columns; h++) scale_words[2 * (h * columns + h)] = one;
    std::vector<int32_t> indices(static_cast<size_t>(k));
    for (int64_t p = 0; p < k; p++) indices[p] = static_cast<int32_t>(p);
    std::mt19937 rng(903);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    std::vector<float> x(static_cast<size_t>(rows * k));
    for (float &v : x) {
        const float magnitude = ldexpf(mantissa(rng), static_cast<int>(rng() % 25) - 12);
        v = (rng() & 1) != 0 ? -magnitude : magnitude;
    }
    const float telling[8] = {0x1p25f, 0.5f, -3.0f, 0.5f, -0x1p25f, -3.0f, 0.5f, 1.0f};  // -5.5 in order
    for (int32_t order = 1; order <= 4; order++) {
        ASSERT_NE(group_sum_in_order(telling, order), group_sum_in_order(telling, 0)) << "order " << order;
    }
    for (int64_t g = 1; g < rows * columns; g += 3) {
        for (int c = 0; c < 8; c++) x[8 * g + c] = ldexpf(telling[c], static_cast<int>(g % 7) - 3);
    }
    // Output row 16h + r of input row i must be group h of row i.
    auto expect_group_sums = [&](const float *y, int64_t i, const std::string &what) {
        for (int32_t h = 0; h < columns; h++) {
            const float sum = group_sum_in_order(x.data() + i * k + 8 * h, 0);
            for (int r = 0; r < 16; r++) {
                ASSERT_EQ(memcmp(&y[16 * h + r], &sum, 4), 0)
                    << what << ", row " << i << ", group " << h << ": got " << y[16 * h + r] << " want " << sum;
            }
        }
    };
    // Widths 5 and 8 take the float path at every level. The blocks are all
    // zero bytes, the same in every level's layout.
    for (int bits : {5, 8}) {
        int32_t nbc[8] = {};
        nbc[bits - 1] = columns;
        const quantised_matrix_t matrix = write_quantised_matrix(
            columns, nbc, std::vector<uint8_t>(static_cast<size_t>(16 * columns * k), 0), scale_words, indices);
        const int64_t m = matrix.rows();
        for (int32_t level :
             {QMATMUL_ISA_SSE2, QMATMUL_ISA_SSE41, QMATMUL_ISA_AVX, QMATMUL_ISA_AVX2, QMATMUL_ISA_AVX512F}) {
            cpu_context_t cpu(1, level);
            if (cpu.context == nullptr) continue;
            const std::string what = "level " + std::to_string(level) + ", " + std::to_string(bits) + " bits";
            std::vector<float> y(static_cast<size_t>(m), 0.0f);
            qmatmul_kernel_table.matvec[level][bits - 1](cpu.dev, x.data(), matrix.metas.data(), matrix.blocks.data(),
                                                         columns, matrix.nbr, y.data());
            expect_group_sums(y.data(), 0, what + ", one-row member");
            repacked_matrix_t repacked(cpu.context, matrix);
            for (int32_t n : {1, rows}) {
                const cpu_run_t run = run_cpu(cpu, repacked, x, n);
                ASSERT_EQ(run.status, KR_STATUS_SUCCESS);
                for (int32_t i = 0; i < n; i++) {
                    expect_group_sums(run.y.data() + i * m, i, what + ", op 51 of " + std::to_string(n) + " rows");
                }
            }
        }
    }
}

// A NaN input reaches every output of its row through the group sums;
// other rows stay finite.
TEST(CpuQmatmulSse2, NanInputFillsItsRow) {
    cpu_context_t cpu(2, QMATMUL_ISA_SSE2);
    const quantised_matrix_t matrix = random_matrix(101, 2, {0, 0, 1, 0, 0, 0, 0, 1}, true);
    const int64_t k = matrix.columns(), m = matrix.rows();
    std::vector<float> x = random_inputs(102, static_cast<size_t>(2 * k));
    x[5] = NAN;  // row 0
    repacked_matrix_t repacked(cpu.context, matrix);
    for (int32_t n : {1, 2}) {
        const cpu_run_t run = run_cpu(cpu, repacked, x, n);
        for (int64_t j = 0; j < m; j++) EXPECT_TRUE(isnan(run.y[j])) << "output " << j;
        for (int64_t j = m; j < n * m; j++) EXPECT_FALSE(isnan(run.y[j])) << "row 1 output " << j - m;
    }
}

// The members add to what their output holds (the op zeroes it first);
// inputs that catch a pairwise group sum: (1e8, 1, -1e8, 1, ...) sum to
// 1 left to right, not 0 (pairwise) or 4 (exactly). Region widths 1-8 with nbc 1, 2, 3 and 5.
TEST(CpuQmatmulSse2, MembersAddToTheirOutput) {
    cpu_context_t cpu(3, QMATMUL_ISA_SSE2);
    uint32_t seed = 111;
    for (int bits = 1; bits <= 8; bits++) {
        for (int32_t columns : {1, 2, 3, 5}) {
            std::vector<int32_t> nbc(8, 0);
            nbc[bits - 1] = columns;
            const quantised_matrix_t matrix = random_matrix(seed++, 2, nbc, false);
            const int64_t k = matrix.columns(), m = matrix.rows();
            std::vector<float> x(static_cast<size_t>(2 * k));
            for (size_t p = 0; p < x.size(); p++) x[p] = (p % 2 == 1) ? 1.0f : (p % 4 == 0 ? 1e8f : -1e8f);
            const std::vector<float> start = random_inputs(seed, static_cast<size_t>(2 * m));

            std::vector<uint8_t> blocks = matrix.blocks;
            for (int64_t i = 0; i < 2 * columns; i++) repack_table[QMATMUL_ISA_SSE2][bits - 1](blocks.data() + 16 * bits * i);
            const uint16_t *metas = matrix.metas.data();

            std::vector<float> y(start.begin(), start.begin() + m);
            qmatmul_kernel_table.matvec[QMATMUL_ISA_SSE2][bits - 1](cpu.dev, x.data(), metas, blocks.data(), columns,
                                                                    matrix.nbr, y.data());
            const std::vector<float> want = oracle_one_row(matrix, x.data(), start.data());
            expect_same_bits(y, want.data(), static_cast<size_t>(m), "matvec, " + std::to_string(bits) + " bits");

            // Several rows: x_gathered [nbc][2][8], tile [nbr][2][16].
            std::vector<float> gathered(static_cast<size_t>(2 * k)), tile(static_cast<size_t>(2 * m));
            for (int64_t q = 0; q < columns; q++) {
                for (int64_t i = 0; i < 2; i++) {
                    for (int c = 0; c < 8; c++) gathered[(q * 2 + i) * 8 + c] = x[i * k + 8 * q + c];
                }
            }
            for (int64_t h = 0; h < matrix.nbr; h++) {
                for (int64_t i = 0; i < 2; i++) {
                    for (int r = 0; r < 16; r++) tile[(h * 2 + i) * 16 + r] = start[i * m + 16 * h + r];
                }
            }
            std::vector<float> group_buffer(static_cast<size_t>(2 * columns + 3), NAN);
            qmatmul_kernel_table.matmul[QMATMUL_ISA_SSE2][bits - 1](cpu.dev, gathered.data(), metas, blocks.data(),
                                                                    columns, matrix.nbr, 2, group_buffer.data(),
                                                                    nullptr, tile.data());
            for (int i = 0; i < 3; i++) EXPECT_TRUE(isnan(group_buffer[2 * columns + i])) << "group buffer overrun";
            for (int64_t i = 0; i < 2; i++) {
                const std::vector<float> row_want = oracle_one_row(matrix, x.data() + i * k, start.data() + i * m);
                for (int64_t h = 0; h < matrix.nbr; h++) {
                    for (int r = 0; r < 16; r++) {
                        ASSERT_TRUE(same_result(tile[(h * 2 + i) * 16 + r], row_want[16 * h + r]))
                            << "matmul, " << bits << " bits, nbc " << columns << ", row " << i << ", output " << 16 * h + r;
                    }
                }
            }
        }
    }
}

}  // namespace
