// The fused instruction-set levels of op 51 and op 52 (AVX-512F, AVX2):
// their repacked layouts, bit-exact agreement with the scalar models of
// level_models.h at every thread count and row count, the members' own
// contract (adding to their output, scratch slots, unaligned data) and the
// levels against each other.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "core/op_impls.h"
#include "level_models.h"
#include "qmatmul/qmatmul_ops.h"
#include "qmatmul/sections.h"
#include "qmatmul_fixture.h"

namespace {

const char *level_label(int32_t level) {
    static const char *const names[] = {"avx512f", "avx2", "avx", "sse41", "sse2"};
    return names[level];
}

// Null (with the test skipped) when the processor or this build lacks the
// level's kernels.
#define REQUIRE_LEVEL(cpu, level)                                                                           \
    do {                                                                                                    \
        if ((cpu).context == nullptr) GTEST_SKIP() << "this processor lacks " << level_label(level);        \
        if (qmatmul_levels[level].serving_isa_block != (level)) GTEST_SKIP() << "not built: " << level_label(level); \
    } while (0)

// Repacks the stored blocks of `matrix` for `level` with op 52 on `cpu`.
std::vector<uint8_t> repack_at(cpu_context_t &cpu, const quantised_matrix_t &matrix) {
    buffer_t *buffer = make_buffer(cpu.context, matrix.blocks);
    repack_args_t args = {buffer, matrix.nbr, {}};
    memcpy(args.nbc, matrix.nbc, sizeof(args.nbc));
    EXPECT_EQ(run_op(cpu.context, OP_REPACK_WEIGHTS, &args), KR_STATUS_SUCCESS);
    std::vector<uint8_t> out = read_buffer<uint8_t>(cpu.context, buffer, matrix.blocks.size());
    memory_ops.buffer_free[BACKEND_CPU](cpu.context->backend, buffer);
    return out;
}

// Op 51 on `cpu` over `n` rows of x with the blocks already repacked.
std::vector<float> product_at(cpu_context_t &cpu, const quantised_matrix_t &matrix, const std::vector<uint8_t> &blocks,
                              const float *x, int32_t n) {
    quantised_matrix_t repacked = matrix;
    repacked.blocks = blocks;
    matrix_buffers_t buffers(cpu.context, repacked);
    const int64_t m = matrix.rows(), k = matrix.columns();
    buffer_t *x_buffer = make_buffer(cpu.context, std::vector<float>(x, x + n * k));
    buffer_t *y_buffer = make_buffer(cpu.context, std::vector<float>(static_cast<size_t>(n * m), NAN));
    qmatmul_args_t args = {y_buffer, x_buffer, buffers.indices, buffers.metas, buffers.blocks, n, matrix.nbr, {}, 0, 0};
    memcpy(args.nbc, matrix.nbc, sizeof(args.nbc));
    EXPECT_EQ(run_op(cpu.context, OP_QMATMUL, &args), KR_STATUS_SUCCESS);
    std::vector<float> y = read_buffer<float>(cpu.context, y_buffer, static_cast<size_t>(n * m));
    memory_ops.buffer_free[BACKEND_CPU](cpu.context->backend, y_buffer);
    memory_ops.buffer_free[BACKEND_CPU](cpu.context->backend, x_buffer);
    return y;
}

// Bit for bit (signs of zeros included; any NaN equals any NaN).
::testing::AssertionResult same_bits(const float *got, const float *want, size_t count) {
    for (size_t j = 0; j < count; j++) {
        if (isnan(got[j]) && isnan(want[j])) continue;
        if (memcmp(&got[j], &want[j], 4) != 0) {
            return ::testing::AssertionFailure() << "output " << j << " got " << got[j] << " want " << want[j];
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<uint8_t> repeat(std::initializer_list<std::pair<std::vector<uint8_t>, int>> parts) {
    std::vector<uint8_t> bytes;
    for (const auto &part : parts) {
        for (int i = 0; i < part.second; i++) bytes.insert(bytes.end(), part.first.begin(), part.first.end());
    }
    return bytes;
}

// A one-block matrix of width `bits` whose code (r, c) is code(r, c).
template <typename Code>
quantised_matrix_t one_block(int bits, Code code) {
    int32_t nbc[8] = {};
    nbc[bits - 1] = 1;
    std::vector<uint8_t> codes(16 * 8);
    for (int r = 0; r < 16; r++) {
        for (int c = 0; c < 8; c++) codes[8 * r + c] = static_cast<uint8_t>(code(r, c));
    }
    return write_quantised_matrix(1, nbc, codes, {0, 0}, {0, 1, 2, 3, 4, 5, 6, 7});
}

// ---- AVX-512F layout -------------------------------------------------------

TEST(Avx512fRepack, KnownBytes) {
    cpu_context_t cpu(2, QMATMUL_ISA_AVX512F);
    REQUIRE_LEVEL(cpu, QMATMUL_ISA_AVX512F);
    struct case_t {
        int bits;
        std::vector<uint8_t> row;  // codes of columns 0..7, the same in every row
        std::vector<uint8_t> expected;
    };
    const case_t cases[] = {
        {3, {0, 1, 2, 3, 4, 5, 6, 5}, repeat({{{0x88, 0xC6}, 16}, {{0x75}, 16}})},
        {3, {0, 1, 2, 3, 4, 5, 6, 7}, repeat({{{0x88, 0xC6}, 16}, {{0xF5}, 16}})},
        {4, {0, 1, 2, 3, 4, 5, 6, 7}, repeat({{{0x10, 0x32, 0x54, 0x76}, 16}})},
        {5, {1, 2, 3, 4, 5, 6, 7, 31}, repeat({{{0x41, 0x0C, 0x52, 0xCC}, 16}, {{0xE7}, 16}})},
        {6, {1, 2, 3, 4, 5, 6, 7, 63}, repeat({{{0x81, 0x30, 0x10, 0xC5}, 16}, {{0xC6, 0xF1}, 16}})},
        {7, {1, 2, 3, 4, 5, 6, 7, 127}, repeat({{{0x01, 0xC1, 0x80, 0xF0}, 16}, {{0x05, 0xC3}, 16}, {{0x87}, 16}})},
    };
    for (const case_t &c : cases) {
        const quantised_matrix_t block = one_block(c.bits, [&](int, int col) { return c.row[col]; });
        EXPECT_EQ(repack_at(cpu, block), c.expected) << c.bits << " bits";
    }
    // 8 bits, code (r, c) = 16r + c: word r of the first half holds columns
    // 0-3 (c0 + 256 c1 + ...), of the second half columns 4-7.
    const quantised_matrix_t block8 = one_block(8, [](int r, int c) { return 16 * r + c; });
    std::vector<uint8_t> expected8(128);
    for (int r = 0; r < 16; r++) {
        for (int c = 0; c < 8; c++) expected8[(c < 4 ? 0 : 64) + 4 * r + c % 4] = static_cast<uint8_t>(16 * r + c);
    }
    EXPECT_EQ(repack_at(cpu, block8), expected8);
}

// Widths 3, 5, 6, 7 and 8: the AVX-512F entries write the scalar sectioned
// layout, on random blocks (several per width, so every row position meets
// every code) and on blocks of all-one bits.
TEST(Avx512fRepack, SectionedWidthsMatchTheScalarLayout) {
    cpu_context_t cpu(1, QMATMUL_ISA_AVX512F);
    REQUIRE_LEVEL(cpu, QMATMUL_ISA_AVX512F);
    static void (*const sectioned[8])(uint8_t *) = {nullptr,           nullptr,           section_repack_b3,
                                                    nullptr,           section_repack_b5, section_repack_b6,
                                                    section_repack_b7, section_repack_b8};
    quantised_matrix_t matrix = random_matrix(181, 5, {0, 0, 3, 0, 2, 2, 3, 2}, false);
    for (bool ones : {false, true}) {
        if (ones) matrix.blocks.assign(matrix.blocks.size(), 0xFF);
        std::vector<uint8_t> expected = matrix.blocks;
        int64_t byte = 0;
        for (int b = 1; b <= 8; b++) {
            for (int64_t i = 0; i < static_cast<int64_t>(matrix.nbr) * matrix.nbc[b - 1]; i++, byte += 16 * b) {
                sectioned[b - 1](expected.data() + byte);
            }
        }
        EXPECT_EQ(repack_at(cpu, matrix), expected) << (ones ? "all ones" : "random");
    }
}

// Widths 1, 2 and 4 keep their stored bytes; a mixed matrix repacks the
// same with 1 and 8 threads.
TEST(Avx512fRepack, StoredWidthsAndThreadCounts) {
    const quantised_matrix_t matrix = random_matrix(301, 5, {2, 3, 1, 2, 1, 1, 2, 1}, false);
    cpu_context_t one(1, QMATMUL_ISA_AVX512F), eight(8, QMATMUL_ISA_AVX512F);
    REQUIRE_LEVEL(one, QMATMUL_ISA_AVX512F);
    EXPECT_EQ(repack_at(one, matrix), repack_at(eight, matrix));
    const quantised_matrix_t stored = random_matrix(302, 3, {2, 3, 0, 4, 0, 0, 0, 0}, false);
    EXPECT_EQ(repack_at(eight, stored), stored.blocks);
}

// ---- Products against the models --------------------------------------------

class FusedLevel : public ::testing::TestWithParam<int32_t> {};

// How the stored matrix of a case is altered before use.
enum alteration_t { ALTER_NONE, ALTER_MAX_CODES, ALTER_ZERO_CODES, ALTER_NEGATIVE_SCALES, ALTER_EXPONENT_0, ALTER_ZERO_SLOPES };

struct product_case_t {
    const char *name;
    int32_t nbr;
    std::vector<int32_t> nbc;
    alteration_t alteration;
};

std::vector<product_case_t> product_cases() {
    std::vector<product_case_t> cases;
    // Every width alone, with block-column counts that reach every group-sum
    // path (full sixteens, a masked tail, fewer than sixteen).
    static const int32_t columns[8] = {1, 7, 8, 15, 16, 17, 33, 5};
    static const int32_t rows[8] = {3, 17, 1, 3, 17, 2, 3, 5};
    static const char *const names[8] = {"b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8"};
    for (int b = 0; b < 8; b++) {
        std::vector<int32_t> nbc(8, 0);
        nbc[b] = columns[b];
        cases.push_back({names[b], rows[b], nbc, ALTER_NONE});
    }
    cases.push_back({"mixed", 3, {1, 2, 3, 4, 1, 2, 3, 1}, ALTER_NONE});
    cases.push_back({"gaps", 9, {0, 3, 0, 0, 6, 0, 17, 0}, ALTER_NONE});
    cases.push_back({"max codes", 2, {1, 1, 1, 1, 1, 1, 1, 1}, ALTER_MAX_CODES});
    cases.push_back({"zero codes", 2, {1, 0, 1, 0, 2, 0, 0, 1}, ALTER_ZERO_CODES});
    cases.push_back({"negative max scales", 2, {0, 1, 0, 2, 0, 1, 0, 1}, ALTER_NEGATIVE_SCALES});
    cases.push_back({"exponent 0", 2, {1, 0, 1, 0, 1, 0, 1, 0}, ALTER_EXPONENT_0});
    cases.push_back({"zero slopes", 2, {0, 0, 2, 1, 0, 0, 1, 1}, ALTER_ZERO_SLOPES});
    // Block rows of 4 KB and more at widths 1-4 (some one-row kernels read
    // more of them side by side than of shorter rows), in counts whose
    // slices at 1, 2 and 3 threads end in groups of every smaller size.
    cases.push_back({"long rows", 11, {256, 128, 86, 64, 0, 0, 0, 0}, ALTER_NONE});
    cases.push_back({"long 4-bit rows", 7, {0, 0, 0, 64, 0, 0, 0, 0}, ALTER_NONE});
    return cases;
}

quantised_matrix_t case_matrix(const product_case_t &c, uint32_t seed) {
    quantised_matrix_t matrix = random_matrix(seed, c.nbr, c.nbc, true);
    switch (c.alteration) {
        case ALTER_MAX_CODES: matrix.blocks.assign(matrix.blocks.size(), 0xFF); break;
        case ALTER_ZERO_CODES: matrix.blocks.assign(matrix.blocks.size(), 0); break;
        case ALTER_NEGATIVE_SCALES: matrix.metas.assign(matrix.metas.size(), 0xFFFF); break;  // -63.9375 * 2^-4
        case ALTER_EXPONENT_0:
            for (uint16_t &word : matrix.metas) word &= 0x83FF;  // 2^-35
            break;
        case ALTER_ZERO_SLOPES:
            for (size_t i = 1; i < matrix.metas.size(); i += 2) matrix.metas[i] &= 0xFC00;  // mantissa 0
            break;
        case ALTER_NONE: break;
    }
    return matrix;
}

// Rows of x: random, then one whose group sums depend on their order
// (1e8, 1, -1e8, 1, ...: 2 left to right), then random again.
std::vector<float> case_inputs(uint32_t seed, int64_t k, int32_t rows) {
    std::vector<float> x = random_inputs(seed, static_cast<size_t>(rows * k));
    if (rows > 1) {
        for (int64_t p = 0; p < k; p++) x[k + p] = (p % 2 == 1) ? 1.0f : (p % 4 == 0 ? 1e8f : -1e8f);
    }
    return x;
}

// Op 51 at the level, 1, 2, 3 and 8 threads, 1, 2, 3 and 17 rows: every
// row equals the model bit for bit. The inputs must also separate the fused
// model from the unfused one, so a missing or misplaced fusion fails.
TEST_P(FusedLevel, MatchesModelAtEveryThreadAndRowCount) {
    const int32_t level = GetParam();
    {
        cpu_context_t probe(1, level);
        REQUIRE_LEVEL(probe, level);
    }
    struct prepared_t {
        quantised_matrix_t matrix;
        std::vector<float> x, want;  // 17 rows of inputs and of model results
    };
    std::vector<prepared_t> prepared;
    uint32_t seed = 400;
    for (const product_case_t &c : product_cases()) {
        prepared_t p{case_matrix(c, seed), {}, {}};
        const int64_t k = p.matrix.columns(), m = p.matrix.rows();
        p.x = case_inputs(seed + 1, k, 17);
        int64_t fusion_visible = 0;
        for (int32_t i = 0; i < 17; i++) {
            const std::vector<float> row = model_level_row(level, p.matrix, p.x.data() + i * k, nullptr);
            const std::vector<float> unfused = model_level_row(level, p.matrix, p.x.data() + i * k, nullptr, false);
            for (int64_t j = 0; j < m; j++) fusion_visible += !same_result(row[j], unfused[j]);
            p.want.insert(p.want.end(), row.begin(), row.end());
        }
        if (c.alteration == ALTER_NONE) {
            EXPECT_GT(fusion_visible, 0) << c.name << ": no output tells the fused model from the unfused one";
        }
        prepared.push_back(std::move(p));
        seed += 2;
    }
    // Eight threads (more than this machine may have free, so each parallel
    // loop can wait for the scheduler) only on two cases: 17 block rows and
    // the mixed widths.
    for (int threads : {1, 2, 3, 8}) {
        cpu_context_t cpu(threads, level);
        for (size_t index = 0; index < prepared.size(); index++) {
            if (threads == 8 && index != 1 && index != 8) continue;
            const prepared_t &p = prepared[index];
            const std::vector<uint8_t> blocks = repack_at(cpu, p.matrix);
            for (int32_t n : {1, 2, 3, 17}) {
                if (threads == 8 && (n == 2 || n == 3)) continue;
                const std::vector<float> y = product_at(cpu, p.matrix, blocks, p.x.data(), n);
                ASSERT_TRUE(same_bits(y.data(), p.want.data(), static_cast<size_t>(n * p.matrix.rows())))
                    << product_cases()[index].name << ", " << level_label(level) << ", threads " << threads << ", n "
                    << n << ", seed " << 400 + 2 * index;
            }
        }
    }
}

// Widths 5-8 take the same float path at both fused levels: AVX2 and
// AVX-512F agree bit for bit. Widths 1-4 at AVX2 see the input through its
// 8-bit quantisation: within sum over blocks of |B| * C_r * s / 2 (each
// reconstructed input is off by at most half a step s) plus the rounding of
// a K-term sum, of the exact product.
TEST(FusedLevels, Avx2AgainstAvx512f) {
    cpu_context_t wide(3, QMATMUL_ISA_AVX512F), narrow(3, QMATMUL_ISA_AVX2);
    REQUIRE_LEVEL(wide, QMATMUL_ISA_AVX512F);
    REQUIRE_LEVEL(narrow, QMATMUL_ISA_AVX2);
    const quantised_matrix_t floats = random_matrix(901, 5, {0, 0, 0, 0, 3, 2, 17, 4}, true);
    const std::vector<float> x = case_inputs(902, floats.columns(), 3);
    for (int32_t n : {1, 3}) {
        const std::vector<float> a = product_at(wide, floats, repack_at(wide, floats), x.data(), n);
        const std::vector<float> b = product_at(narrow, floats, repack_at(narrow, floats), x.data(), n);
        EXPECT_TRUE(same_bits(b.data(), a.data(), a.size())) << "widths 5-8, n " << n;
    }
    const quantised_matrix_t ints = random_matrix(903, 4, {2, 5, 3, 9, 0, 0, 0, 0}, true);
    const int64_t k = ints.columns(), m = ints.rows();
    const std::vector<float> xi = random_inputs(904, static_cast<size_t>(2 * k));
    const std::vector<float> y = product_at(narrow, ints, repack_at(narrow, ints), xi.data(), 2);
    for (int64_t i = 0; i < 2; i++) {
        std::vector<double> exact, magnitude, bound(static_cast<size_t>(m), 0.0);
        oracle_double(ints, xi.data() + i * k, &exact, &magnitude);
        for_each_stored_block(ints, [&](int64_t h, int64_t q, int, uint16_t, uint16_t b_word, const uint8_t *codes) {
            float xs[8];
            for (int c = 0; c < 8; c++) xs[c] = xi[i * k + ints.indices[8 * q + c]];
            const double step = model_quantize(xs).scale;
            for (int r = 0; r < 16; r++) {
                double code_sum = 0;
                for (int c = 0; c < 8; c++) code_sum += codes[8 * r + c];
                bound[16 * h + r] += fabs(scale_word_double(b_word)) * code_sum * step / 2;
            }
        });
        for (int64_t j = 0; j < m; j++) {
            const double limit = bound[j] + (k + 16) * 0x1p-23 * magnitude[j] + 1e-30;
            ASSERT_LE(fabs(y[i * m + j] - exact[j]), limit) << "widths 1-4, row " << i << ", output " << j;
        }
    }
}

// The AVX2 integer path at its extremes: 4-bit codes all 15 against the
// group (0, then seven times 1) give Z = 15 * 255 * 7 = 26775 in every lane
// (no 16-bit wrap), and constant groups (scale 0) contribute
// (C * m*B) + A*S; both bit for bit the model and near the exact value.
TEST(FusedLevels, Avx2IntegerPathExtremes) {
    cpu_context_t cpu(2, QMATMUL_ISA_AVX2);
    REQUIRE_LEVEL(cpu, QMATMUL_ISA_AVX2);
    quantised_matrix_t matrix = random_matrix(911, 2, {0, 0, 0, 3, 0, 0, 0, 0}, false);
    matrix.blocks.assign(matrix.blocks.size(), 0xFF);
    const int64_t k = matrix.columns(), m = matrix.rows();
    std::vector<float> x(static_cast<size_t>(2 * k));
    for (int64_t p = 0; p < k; p++) {
        x[p] = p % 8 == 0 ? 0.0f : 1.0f;  // row 0: (0, 1 x 7) in every group
        x[k + p] = 0.75f + static_cast<float>(p / 8);  // row 1: constant groups
    }
    const std::vector<float> y = product_at(cpu, matrix, repack_at(cpu, matrix), x.data(), 2);
    for (int64_t i = 0; i < 2; i++) {
        const std::vector<float> want = model_level_row(QMATMUL_ISA_AVX2, matrix, x.data() + i * k, nullptr);
        EXPECT_TRUE(same_bits(y.data() + i * m, want.data(), static_cast<size_t>(m))) << "row " << i;
        std::vector<double> exact, magnitude;
        oracle_double(matrix, x.data() + i * k, &exact, &magnitude);
        for (int64_t j = 0; j < m; j++) {
            EXPECT_NEAR(y[i * m + j], exact[j], 1e-5 * magnitude[j] + 1e-30) << "row " << i << ", output " << j;
        }
    }
}

// The one-row AVX2 members decode the scale words of eight blocks at once:
// every one of the 65536 words, as intercept and as slope, on the integer
// path (4 bits) and the float path (8 bits), bit for bit the model.
TEST(FusedLevels, Avx2OneRowEveryScaleWord) {
    cpu_context_t cpu(1, QMATMUL_ISA_AVX2);
    REQUIRE_LEVEL(cpu, QMATMUL_ISA_AVX2);
    for (int bits : {4, 8}) {
        std::vector<int32_t> nbc(8, 0);
        nbc[bits - 1] = 2048;  // 16 x 2048 blocks: two words each
        for (int swap = 0; swap < 2; swap++) {
            quantised_matrix_t matrix = random_matrix(static_cast<uint32_t>(950 + 2 * bits + swap), 16, nbc, false);
            for (size_t e = 0; 2 * e < matrix.metas.size(); e++) {
                matrix.metas[2 * e + swap] = static_cast<uint16_t>(2 * e);
                matrix.metas[2 * e + 1 - swap] = static_cast<uint16_t>(2 * e + 1);
            }
            const std::vector<float> x = random_inputs(960 + bits + swap, static_cast<size_t>(matrix.columns()));
            const std::vector<float> y = product_at(cpu, matrix, repack_at(cpu, matrix), x.data(), 1);
            const std::vector<float> want = model_level_row(QMATMUL_ISA_AVX2, matrix, x.data(), nullptr);
            EXPECT_TRUE(same_bits(y.data(), want.data(), y.size())) << bits << " bits, words swapped " << swap;
        }
    }
}

// The one-row AVX2 integer path where a block's terms are all zero or its
// factors are very large, through the members (which add to y), bit for
// bit the model at widths 1-4:
// - zero codes, intercept -0 and negative slopes on positive inputs: every
//   term is -0, so outputs that start at -0 stay -0 and those at +0 stay +0;
// - inputs of 1e34 in some block columns (B*s beyond 2^100, up to 2^117)
//   (two block columns of the second eight) beside ordinary ones, random
//   codes and words, from random outputs.
TEST(FusedLevels, Avx2OneRowZeroTermsAndHugeFactors) {
    cpu_context_t cpu(1, QMATMUL_ISA_AVX2);
    REQUIRE_LEVEL(cpu, QMATMUL_ISA_AVX2);
    const int32_t nbr = 6, columns = 20;  // a group of four block rows and a pair; 2.5 chunks of eight
    for (int bits = 1; bits <= 4; bits++) {
        std::vector<int32_t> nbc(8, 0);
        nbc[bits - 1] = columns;
        const int64_t m = 16 * nbr, k = 8 * columns;
        std::vector<int32_t> identity(static_cast<size_t>(k));
        for (int64_t p = 0; p < k; p++) identity[p] = static_cast<int32_t>(p);
        int32_t nbc_array[8];
        std::copy(nbc.begin(), nbc.end(), nbc_array);
        std::mt19937 rng(static_cast<uint32_t>(1200 + bits));
        const qmatmul_matvec_fn member = qmatmul_kernel_table.matvec[QMATMUL_ISA_AVX2][bits - 1];
        const auto run = [&](const quantised_matrix_t &matrix, const std::vector<float> &x, std::vector<float> y) {
            const std::vector<uint8_t> blocks = repack_at(cpu, matrix);
            member(cpu.dev, x.data(), matrix.metas.data(), blocks.data(), columns, nbr, y.data());
            return y;
        };

        std::vector<uint16_t> words(static_cast<size_t>(2 * nbr * columns));
        for (size_t i = 0; i < words.size(); i += 2) {
            words[i] = 0x8000;                                                                // intercept -0
            words[i + 1] = static_cast<uint16_t>(0x8000 | (20 << 10) | (1 + rng() % 1023));  // slope < 0
        }
        const std::vector<uint8_t> zero_codes(static_cast<size_t>(m * k), 0);
        const quantised_matrix_t zeros = write_quantised_matrix(nbr, nbc_array, zero_codes, words, identity);
        std::vector<float> positive(static_cast<size_t>(k));
        for (float &v : positive) v = 1.0f + static_cast<float>(rng() % 1000) / 1000.0f;
        std::vector<float> signed_zeros(static_cast<size_t>(m));
        for (int64_t r = 0; r < m; r++) signed_zeros[r] = (r / 16) % 2 == 0 ? -0.0f : 0.0f;  // -0 in block rows 0, 2, 4
        const std::vector<float> want_zeros =
            model_level_row(QMATMUL_ISA_AVX2, zeros, positive.data(), signed_zeros.data());
        ASSERT_TRUE(std::signbit(want_zeros[0]) && !std::signbit(want_zeros[16])) << bits << " bits: the model's zeros";
        const std::vector<float> y_zeros = run(zeros, positive, signed_zeros);
        EXPECT_TRUE(same_bits(y_zeros.data(), want_zeros.data(), static_cast<size_t>(m))) << bits << " bits, zeros";

        const quantised_matrix_t matrix = random_matrix(static_cast<uint32_t>(1210 + bits), nbr, nbc, false);
        std::vector<float> x = random_inputs(static_cast<uint32_t>(1220 + bits), static_cast<size_t>(k));
        for (int64_t p = 0; p < k; p++) {
            if (p / 8 == 9 || p / 8 == 12) x[p] *= 1e34f;  // B*s far beyond 2^100 in two columns of the second eight
        }
        const std::vector<float> start = random_inputs(static_cast<uint32_t>(1230 + bits), static_cast<size_t>(m));
        const std::vector<float> want = model_level_row(QMATMUL_ISA_AVX2, matrix, x.data(), start.data());
        const std::vector<float> y = run(matrix, x, start);
        EXPECT_TRUE(same_bits(y.data(), want.data(), static_cast<size_t>(m))) << bits << " bits, huge factors";
    }
}

// Each of the n rows of x through the one-row members alone, and all n
// through the several-row members: both bit for bit the level's model.
void expect_rows_match_model(cpu_context_t &cpu, int32_t level, const quantised_matrix_t &matrix,
                             const std::vector<float> &x, int32_t n) {
    const int64_t k = matrix.columns(), m = matrix.rows();
    const std::vector<uint8_t> blocks = repack_at(cpu, matrix);
    const std::vector<float> several = product_at(cpu, matrix, blocks, x.data(), n);
    for (int32_t i = 0; i < n; i++) {
        const std::vector<float> want = model_level_row(level, matrix, x.data() + i * k, nullptr);
        const std::vector<float> one = product_at(cpu, matrix, blocks, x.data() + i * k, 1);
        EXPECT_TRUE(same_bits(one.data(), want.data(), static_cast<size_t>(m))) << "one row " << i;
        EXPECT_TRUE(same_bits(several.data() + i * m, want.data(), static_cast<size_t>(m))) << "row " << i << " of " << n;
    }
}

// One-row members keep their group data on the stack a bounded chunk of
// block columns at a time: regions wider than one chunk (1024 groups on the
// integer path, 2048 on the float path) match the model bit for bit, and
// so do the same rows through the several-row members.
TEST_P(FusedLevel, RegionsWiderThanOneStackChunk) {
    const int32_t level = GetParam();
    cpu_context_t cpu(3, level);
    REQUIRE_LEVEL(cpu, level);
    const std::vector<int32_t> nbc = {0, QUANTIZED_GROUPS_CHUNK + 3, 0, 0, 0, 0, 0, QMATMUL_MATVEC_SUMS_CHUNK + 5};
    const quantised_matrix_t matrix = random_matrix(1000, 1, nbc, true);
    expect_rows_match_model(cpu, level, matrix, case_inputs(1001, matrix.columns(), 2), 2);
}

// Many input rows (the AVX-512F tiled members walk them in bands of 64):
// every row of a 130-row product is its one-row model result.
TEST_P(FusedLevel, ManyRowsInBands) {
    const int32_t level = GetParam();
    cpu_context_t cpu(3, level);
    REQUIRE_LEVEL(cpu, level);
    const quantised_matrix_t matrix = random_matrix(1010, 2, {0, 2, 0, 3, 1, 0, 0, 2}, true);
    const int64_t k = matrix.columns(), m = matrix.rows();
    const int32_t n = 130;
    const std::vector<float> x = random_inputs(1011, static_cast<size_t>(n * k));
    const std::vector<float> y = product_at(cpu, matrix, repack_at(cpu, matrix), x.data(), n);
    for (int32_t i = 0; i < n; i++) {
        const std::vector<float> want = model_level_row(level, matrix, x.data() + i * k, nullptr);
        ASSERT_TRUE(same_bits(y.data() + i * m, want.data(), static_cast<size_t>(m))) << "row " << i;
    }
}

// Every one of the 65536 scale words as an intercept and as a slope: one
// block column of 65536 block rows, so each output is a single block's
// term and any word decoded wrongly shows in its own 16 outputs. Block row
// h has intercept word h and slope word 40503 * h + 12345 (mod 2^16, a
// permutation); one input row and several, against the model.
TEST_P(FusedLevel, EveryScaleWord) {
    const int32_t level = GetParam();
    cpu_context_t cpu(2, level);
    REQUIRE_LEVEL(cpu, level);
    quantised_matrix_t matrix = random_matrix(1200, 65536, {0, 0, 0, 1, 0, 0, 0, 0}, false);
    for (uint32_t h = 0; h < 65536; h++) {
        matrix.metas[2 * h] = static_cast<uint16_t>(h);
        matrix.metas[2 * h + 1] = static_cast<uint16_t>(40503u * h + 12345u);
    }
    expect_rows_match_model(cpu, level, matrix, case_inputs(1201, matrix.columns(), 3), 3);
}

// Code readback: intercept 0, slope 1 (word 0x7C10: 16 * 2^-4) and a
// one-hot input at column 8q + c give every output row its code (r, c);
// random and all-maximum codes prove every split column.
TEST_P(FusedLevel, CodeReadback) {
    const int32_t level = GetParam();
    cpu_context_t cpu(2, level);
    REQUIRE_LEVEL(cpu, level);
    for (int bits = 1; bits <= 8; bits++) {
        for (bool max_codes : {false, true}) {
            std::vector<int32_t> nbc(8, 0);
            nbc[bits - 1] = 2;
            quantised_matrix_t matrix = random_matrix(500 + bits, 2, nbc, false);
            if (max_codes) matrix.blocks.assign(matrix.blocks.size(), 0xFF);
            for (size_t i = 0; i < matrix.metas.size(); i += 2) {
                matrix.metas[i] = 0;
                matrix.metas[i + 1] = 0x7C10;
            }
            const int64_t k = matrix.columns(), m = matrix.rows();
            const std::vector<uint8_t> blocks = repack_at(cpu, matrix);
            std::vector<float> one_hot(static_cast<size_t>(k * k), 0.0f);  // row p: column p set
            for (int64_t p = 0; p < k; p++) one_hot[p * k + p] = 1.0f;
            const std::vector<float> all = product_at(cpu, matrix, blocks, one_hot.data(), static_cast<int32_t>(k));
            for (int64_t p = 0; p < k; p++) {
                const std::vector<float> single = product_at(cpu, matrix, blocks, one_hot.data() + p * k, 1);
                for (int64_t j = 0; j < m; j++) {
                    const int64_t h = j / 16, r = j % 16, q = p / 8;
                    uint8_t codes[128];
                    read_weight_block(bits, matrix.blocks.data() + 16 * bits * (h * 2 + q), codes);
                    const float code = codes[8 * r + p % 8];
                    // The integer path sees the input through its 8-bit
                    // quantisation: 1 becomes 255 * (1/255), a few ulp off.
                    const float slack = level == QMATMUL_ISA_AVX2 && bits <= 4 ? 0x1p-20f * code : 0.0f;
                    ASSERT_NEAR(single[j], code, slack) << bits << " bits, column " << p << ", output " << j;
                    ASSERT_NEAR(all[p * m + j], code, slack) << bits << " bits, several rows, column " << p << ", output " << j;
                }
            }
        }
    }
}

// A NaN input makes its row NaN through the group sums and leaves the other
// rows alone.
TEST_P(FusedLevel, NanInputStaysInItsRow) {
    const int32_t level = GetParam();
    cpu_context_t cpu(3, level);
    REQUIRE_LEVEL(cpu, level);
    const quantised_matrix_t matrix = random_matrix(601, 2, {1, 0, 1, 1, 1, 0, 0, 1}, true);
    const int64_t k = matrix.columns(), m = matrix.rows();
    std::vector<float> x = random_inputs(602, static_cast<size_t>(3 * k));
    x[k + 3] = NAN;
    const std::vector<uint8_t> blocks = repack_at(cpu, matrix);
    const std::vector<float> y = product_at(cpu, matrix, blocks, x.data(), 3);
    for (int64_t j = 0; j < 3 * m; j++) EXPECT_EQ(isnan(y[j]), j >= m && j < 2 * m) << "output " << j;
}

// ---- The members' own contract ---------------------------------------------

// A single-width matrix repacked for `level` at byte `misalign` of a
// 64-byte aligned buffer, with its inputs gathered for the members.
struct member_fixture_t {
    quantised_matrix_t matrix;
    int bits;
    std::vector<uint8_t> storage;
    const uint8_t *blocks;
    member_fixture_t(cpu_context_t &cpu, uint32_t seed, int b, int32_t nbr, int32_t columns, size_t misalign)
        : bits(b) {
        std::vector<int32_t> nbc(8, 0);
        nbc[b - 1] = columns;
        matrix = random_matrix(seed, nbr, nbc, false);
        const std::vector<uint8_t> repacked = repack_at(cpu, matrix);
        storage.assign(repacked.size() + 64 + misalign, 0);
        uint8_t *base = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64;
        // Room: the vector holds 64 + misalign spare bytes, the base moves by < 64.
        memcpy(base + misalign, repacked.data(), repacked.size());
        blocks = base + misalign;
    }
    int32_t nbc() const { return matrix.nbc[bits - 1]; }
};

// One-row members: they add to y (twice adds twice), read blocks at any
// byte offset (the multiples of 16 bytes into a line take another way to
// load) and y at any float, and leave y alone for nbr = 0.
TEST_P(FusedLevel, MatvecMembersAddAndTakeUnalignedData) {
    const int32_t level = GetParam();
    cpu_context_t cpu(3, level);
    REQUIRE_LEVEL(cpu, level);
    uint32_t seed = 700;
    const std::vector<std::vector<size_t>> offset_sets = {{1, 7, 15}, {16, 32, 48}};
    for (const std::vector<size_t> &offsets : offset_sets) {
        for (int bits = 1; bits <= 8; bits++) {
            for (size_t misalign : offsets) {
                member_fixture_t f(cpu, seed++, bits, 2, 17, misalign);
                const int64_t k = f.matrix.columns(), m = f.matrix.rows();
                const std::vector<float> x = random_inputs(seed++, static_cast<size_t>(k));
                const std::vector<float> start = random_inputs(seed++, static_cast<size_t>(m));
                std::vector<float> y(static_cast<size_t>(m + 2), NAN);
                std::copy(start.begin(), start.end(), y.begin() + 1);  // y at a 4-byte offset
                const qmatmul_matvec_fn member = qmatmul_kernel_table.matvec[level][bits - 1];
                member(cpu.dev, x.data(), f.matrix.metas.data(), f.blocks, f.nbc(), f.matrix.nbr, y.data() + 1);
                const std::vector<float> once = model_level_row(level, f.matrix, x.data(), start.data());
                ASSERT_TRUE(same_bits(y.data() + 1, once.data(), static_cast<size_t>(m))) << bits << " bits, once";
                member(cpu.dev, x.data(), f.matrix.metas.data(), f.blocks, f.nbc(), f.matrix.nbr, y.data() + 1);
                const std::vector<float> twice = model_level_row(level, f.matrix, x.data(), once.data());
                ASSERT_TRUE(same_bits(y.data() + 1, twice.data(), static_cast<size_t>(m))) << bits << " bits, twice";
                EXPECT_TRUE(isnan(y[0]) && isnan(y[static_cast<size_t>(m + 1)])) << "written outside y";
                const std::vector<float> before = y;
                member(cpu.dev, x.data(), f.matrix.metas.data(), f.blocks, f.nbc(), 0, y.data() + 1);
                EXPECT_TRUE(same_bits(y.data(), before.data(), y.size())) << "nbr 0 changed y";
            }
        }
    }
}

// Several-row members, called directly with more threads than block rows:
// they add to a non-zero tile, use only their threads' scratch slots (a
// canary follows the last) and the group sums' n * nbc floats, and change
// nothing for n = 0.
TEST_P(FusedLevel, MatmulMembersStayInTheirBuffers) {
    const int32_t level = GetParam();
    const int threads = 5;
    cpu_context_t cpu(threads, level);
    REQUIRE_LEVEL(cpu, level);
    const int32_t group_floats = qmatmul_levels[level].group_bytes_per_group / 4;
    uint32_t seed = 800;
    for (int bits = 1; bits <= 8; bits++) {
        member_fixture_t f(cpu, seed++, bits, 2, 9, 3);
        const int32_t n = 3, nbc = f.nbc(), nbr = f.matrix.nbr;
        const int64_t k = f.matrix.columns(), m = f.matrix.rows();
        const std::vector<float> x = random_inputs(seed++, static_cast<size_t>(n * k));
        const std::vector<float> start = random_inputs(seed++, static_cast<size_t>(n * m));
        std::vector<float> gathered(static_cast<size_t>(n * k)), tile(static_cast<size_t>(n * m));
        for (int64_t q = 0; q < nbc; q++) {
            for (int64_t i = 0; i < n; i++) {
                for (int c = 0; c < 8; c++) gathered[(q * n + i) * 8 + c] = x[i * k + 8 * q + c];
            }
        }
        for (int64_t h = 0; h < nbr; h++) {
            for (int64_t i = 0; i < n; i++) {
                for (int r = 0; r < 16; r++) tile[(h * n + i) * 16 + r] = start[i * m + 16 * h + r];
            }
        }
        const size_t group_count = static_cast<size_t>(group_floats) * n * nbc, canary = 16;
        std::vector<float> group(group_count + canary, NAN);
        const size_t scratch_floats = static_cast<size_t>(16 * threads * n);
        float *scratch = static_cast<float *>(qmatmul_default_work_alloc(4 * (scratch_floats + canary), 64));
        for (size_t i = 0; i < scratch_floats + canary; i++) scratch[i] = -7.0f;
        const qmatmul_matmul_fn member = qmatmul_kernel_table.matmul[level][bits - 1];
        member(cpu.dev, gathered.data(), f.matrix.metas.data(), f.blocks, nbc, nbr, n, group.data(), scratch, tile.data());
        for (size_t i = group_count; i < group.size(); i++) EXPECT_TRUE(isnan(group[i])) << "group buffer overrun";
        for (size_t i = scratch_floats; i < scratch_floats + canary; i++) EXPECT_EQ(scratch[i], -7.0f) << "scratch overrun";
        for (int64_t i = 0; i < n; i++) {
            const std::vector<float> want = model_level_row(level, f.matrix, x.data() + i * k, start.data() + i * m);
            for (int64_t j = 0; j < m; j++) {
                const float got = tile[(j / 16 * n + i) * 16 + j % 16];
                ASSERT_TRUE(same_bits(&got, &want[j], 1)) << bits << " bits, row " << i << ", output " << j;
            }
        }
        const std::vector<float> before = tile;
        member(cpu.dev, gathered.data(), f.matrix.metas.data(), f.blocks, nbc, nbr, 0, group.data(), scratch, tile.data());
        EXPECT_TRUE(same_bits(tile.data(), before.data(), tile.size())) << "n 0 changed the tile";
        qmatmul_work_free(scratch);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, FusedLevel, ::testing::Values(QMATMUL_ISA_AVX512F, QMATMUL_ISA_AVX2),
                         [](const ::testing::TestParamInfo<int32_t> &info) { return std::string(level_label(info.param)); });

}  // namespace
