// Op 51 at the SSE4.1 and AVX levels: bit for bit against scalar models of
// their two paths (integer path for widths 1-4 with the activations
// rounded to 8 bits, float path for 5-8), within the quantisation bound of
// the exact product, the two levels against each other and against SSE2 at
// widths 5-8, rows against the one-row result, thread counts, and the
// members' edge cases.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "core/op_impls.h"
#include "qmatmul/sections.h"
#include "qmatmul_fixture.h"

namespace {

const int32_t section_levels[] = {QMATMUL_ISA_SSE41, QMATMUL_ISA_AVX};

// ---- Scalar models ---------------------------------------------------------------

// The activation quantiser, written from its definition.
struct group_model_t {
    uint8_t codes[8];
    float min, scale, sum;
};
group_model_t quantise_model(const float x[8]) {
    group_model_t g;
    g.min = x[0];
    float max = x[0];
    g.sum = x[0];
    for (int j = 1; j < 8; j++) {
        g.min = fminf(g.min, x[j]);
        max = fmaxf(max, x[j]);
        g.sum = g.sum + x[j];
    }
    g.scale = (max - g.min) / 255.0f;
    for (int j = 0; j < 8; j++) {
        const float q = (x[j] - g.min) / g.scale;
        g.codes[j] = isfinite(q) ? static_cast<uint8_t>(lroundf(q)) : 0;
    }
    return g;
}

// One row through both paths of the sectioned levels: widths 1-4
//   acc = acc + (((float(Z) * (B*s)) + (float(C) * (m*B))) + A*S)
// with exact integer Z and C; widths 5-8
//   acc = acc + ((dot * B) + A*S), dot = c0*x0 + c1*x1 + ... left to right.
// `start` (M entries or null) is what the outputs hold before.
std::vector<float> section_model(const quantised_matrix_t &matrix, const float *x, const float *start = nullptr) {
    std::vector<float> y(static_cast<size_t>(matrix.rows()), 0.0f);
    if (start != nullptr) y.assign(start, start + matrix.rows());
    for_each_stored_block(matrix, [&](int64_t h, int64_t q, int bits, uint16_t a_word, uint16_t b_word, const uint8_t *codes) {
        const float intercept = static_cast<float>(scale_word_double(a_word));
        const float slope = static_cast<float>(scale_word_double(b_word));
        float xs[8];
        for (int c = 0; c < 8; c++) xs[c] = x[matrix.indices[8 * q + c]];
        const group_model_t g = quantise_model(xs);
        for (int r = 0; r < 16; r++) {
            float &out = y[static_cast<size_t>(16 * h + r)];
            if (bits <= 4) {
                int32_t z = 0, sum_codes = 0;
                for (int c = 0; c < 8; c++) {
                    z += codes[8 * r + c] * g.codes[c];
                    sum_codes += codes[8 * r + c];
                }
                const float t = ((static_cast<float>(z) * (slope * g.scale)) + (static_cast<float>(sum_codes) * (g.min * slope))) +
                                intercept * g.sum;
                out = out + t;
            } else {
                float dot = static_cast<float>(codes[8 * r]) * xs[0];
                for (int c = 1; c < 8; c++) dot = dot + static_cast<float>(codes[8 * r + c]) * xs[c];
                out = out + ((dot * slope) + intercept * g.sum);
            }
        }
    });
    return y;
}

// ---- Running the op ----------------------------------------------------------------

// Repacks a stored matrix with op 52 on `cpu` and runs op 51 for n rows of x.
std::vector<float> run_product(cpu_context_t &cpu, const quantised_matrix_t &matrix, const std::vector<float> &x, int32_t n,
                               std::vector<uint8_t> *repacked_blocks = nullptr) {
    matrix_buffers_t buffers(cpu.context, matrix);
    repack_args_t repack = {buffers.blocks, matrix.nbr, {}};
    memcpy(repack.nbc, matrix.nbc, sizeof(repack.nbc));
    EXPECT_EQ(run_op(cpu.context, OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
    if (repacked_blocks != nullptr) *repacked_blocks = read_buffer<uint8_t>(cpu.context, buffers.blocks, matrix.blocks.size());
    const size_t outputs = static_cast<size_t>(n * matrix.rows());
    buffer_t *x_buffer = make_buffer(cpu.context, std::vector<float>(x.begin(), x.begin() + n * matrix.columns()));
    buffer_t *y_buffer = make_buffer(cpu.context, std::vector<float>(outputs, NAN));
    qmatmul_args_t args = {y_buffer, x_buffer, buffers.indices, buffers.metas, buffers.blocks, n, matrix.nbr, {}, 0, 0};
    memcpy(args.nbc, matrix.nbc, sizeof(args.nbc));
    EXPECT_EQ(run_op(cpu.context, OP_QMATMUL, &args), KR_STATUS_SUCCESS);
    std::vector<float> y = read_buffer<float>(cpu.context, y_buffer, outputs);
    memory_ops.buffer_free[BACKEND_CPU](cpu.context->backend, y_buffer);
    memory_ops.buffer_free[BACKEND_CPU](cpu.context->backend, x_buffer);
    return y;
}

std::string level_name(int32_t level) { return level == QMATMUL_ISA_AVX ? "avx" : level == QMATMUL_ISA_SSE41 ? "sse41" : "sse2"; }


// Inputs with the values that catch a wrong order of additions (1e8, 1,
// -1e8 pairs), negative zeros, constant groups and subnormal groups mixed
// into random ones.
std::vector<float> tricky_inputs(uint32_t seed, size_t count) {
    std::vector<float> x = random_inputs(seed, count);
    for (size_t p = 0; p < count; p++) {
        const size_t group = p / 8;
        if (group % 5 == 1) x[p] = (p % 2 == 1) ? 1.0f : (p % 4 == 0 ? 1e8f : -1e8f);
        if (group % 5 == 3) x[p] = 0.75f;  // constant group: scale 0
        if (group % 7 == 2 && p % 3 == 0) x[p] = -0.0f;
        if (group % 11 == 4) x[p] *= 0x1p-130f;  // subnormal values and spreads
    }
    return x;
}

// ---- Bit-exact against the models, rows and thread counts -------------------------------

// Every product shape (each width alone, mixed widths, gaps), one and
// several rows, 1 and 3 threads: bit for bit the scalar model, row by row.
// The same bits across thread counts and between one-row and several-row
// calls follow (17 threads: AvxEqualsSse41).
TEST(SectionProduct, MatchesScalarModelsExactly) {
    for (int32_t level : section_levels) {
        for (int threads : {1, 3}) {
            cpu_context_t cpu(threads, level);
            if (cpu.context == nullptr) GTEST_SKIP() << "this processor lacks isa_block " << level;
            uint32_t seed = 500;
            for (const matrix_shape_t &shape : product_shapes()) {
                const quantised_matrix_t matrix = random_matrix(seed, shape.nbr, shape.nbc, true);
                const int64_t k = matrix.columns(), m = matrix.rows();
                const std::vector<float> x = tricky_inputs(seed + 1, static_cast<size_t>(6 * k));
                for (int32_t n : {1, 2, 6}) {
                    const std::vector<float> y = run_product(cpu, matrix, x, n);
                    for (int32_t i = 0; i < n; i++) {
                        const std::vector<float> want = section_model(matrix, x.data() + i * k);
                        for (int64_t j = 0; j < m; j++) {
                            ASSERT_TRUE(same_result(y[i * m + j], want[j]))
                                << level_name(level) << ", " << shape.name << ", threads " << threads << ", n " << n
                                << ", row " << i << ", output " << j << ": got " << y[i * m + j] << " want " << want[j]
                                << ", seed " << seed;
                        }
                    }
                }
                seed++;
            }
        }
    }
}

// The two levels give the same bits (memcmp, signs of zeros and NaN
// payloads included) at every width and on both paths, and their repacked
// blocks are byte for byte the same; thread counts 1, 2, 3 and 17.
TEST(SectionProduct, AvxEqualsSse41) {
    cpu_context_t sse41(1, QMATMUL_ISA_SSE41);
    cpu_context_t avx[] = {{1, QMATMUL_ISA_AVX}, {2, QMATMUL_ISA_AVX}, {3, QMATMUL_ISA_AVX}, {17, QMATMUL_ISA_AVX}};
    if (avx[0].context == nullptr) GTEST_SKIP() << "this processor lacks AVX";
    uint32_t seed = 600;
    for (const matrix_shape_t &shape : product_shapes()) {
        const quantised_matrix_t matrix = random_matrix(seed, shape.nbr, shape.nbc, true);
        const bool mixed = std::count_if(shape.nbc.begin(), shape.nbc.end(), [](int32_t c) { return c > 0; }) > 1;
        std::vector<float> x = tricky_inputs(seed + 1, static_cast<size_t>(5 * matrix.columns()));
        x[3] = NAN;  // row 0 only
        for (int32_t n : {1, 5}) {
            std::vector<uint8_t> sse41_blocks, avx_blocks;
            const std::vector<float> want = run_product(sse41, matrix, x, n, &sse41_blocks);
            for (cpu_context_t &cpu : avx) {
                // 17 threads (more than block rows; oversubscribed, so slow on a busy
                // machine) on several rows of the mixed shapes only.
                if (cpu.dev->thread_count > 3 && (!mixed || n == 1)) continue;
                const std::vector<float> got = run_product(cpu, matrix, x, n, &avx_blocks);
                ASSERT_EQ(avx_blocks, sse41_blocks) << shape.name;
                ASSERT_EQ(memcmp(got.data(), want.data(), 4 * want.size()), 0)
                    << shape.name << ", n " << n << ", threads " << cpu.dev->thread_count << ", seed " << seed;
            }
        }
        seed++;
    }
}

// Widths 5-8 run the same float operations and group sums as the SSE2
// level: the same bits, one and several rows.
TEST(SectionProduct, FloatWidthsEqualSse2) {
    const std::vector<matrix_shape_t> shapes = {{"b5", 3, {0, 0, 0, 0, 13, 0, 0, 0}},
                                                {"b6", 2, {0, 0, 0, 0, 0, 9, 0, 0}},
                                                {"b7", 2, {0, 0, 0, 0, 0, 0, 4, 0}},
                                                {"b8", 2, {0, 0, 0, 0, 0, 0, 0, 17}},
                                                {"5-8", 5, {0, 0, 0, 0, 3, 1, 2, 7}}};
    uint32_t seed = 700;
    for (const matrix_shape_t &shape : shapes) {
        const quantised_matrix_t matrix = random_matrix(seed, shape.nbr, shape.nbc, true);
        const std::vector<float> x = tricky_inputs(seed + 1, static_cast<size_t>(4 * matrix.columns()));
        for (int32_t n : {1, 4}) {
            cpu_context_t sse2(2, QMATMUL_ISA_SSE2);
            const std::vector<float> want = run_product(sse2, matrix, x, n);
            for (int32_t level : section_levels) {
                cpu_context_t cpu(3, level);
                if (cpu.context == nullptr) continue;
                const std::vector<float> got = run_product(cpu, matrix, x, n);
                ASSERT_EQ(memcmp(got.data(), want.data(), 4 * want.size()), 0)
                    << level_name(level) << ", " << shape.name << ", n " << n << ", seed " << seed;
            }
        }
        seed++;
    }
}

// Widths 1-4 against the exact product: the activation rounding moves each
// input by at most s/2 (s the group's scale), so output j is off by at most
// sum over blocks of |B| * (s/2) * C_j (the intercept uses the exact sum)
// plus float rounding, bounded here by (NBC + 20) * 2^-23 * sum |w x|.
TEST(SectionProduct, IntegerWidthsWithinQuantisationBound) {
    for (int32_t level : section_levels) {
        cpu_context_t cpu(2, level);
        if (cpu.context == nullptr) GTEST_SKIP() << "this processor lacks isa_block " << level;
        uint32_t seed = 800;
        for (const matrix_shape_t &shape : product_shapes()) {
            const quantised_matrix_t matrix = random_matrix(seed, shape.nbr, shape.nbc, true);
            const int64_t k = matrix.columns(), m = matrix.rows();
            const std::vector<float> x = random_inputs(seed + 1, static_cast<size_t>(k));
            const std::vector<float> y = run_product(cpu, matrix, x, 1);
            std::vector<double> exact, magnitude, bound(static_cast<size_t>(m), 0.0);
            oracle_double(matrix, x.data(), &exact, &magnitude);
            for_each_stored_block(matrix, [&](int64_t h, int64_t q, int bits, uint16_t, uint16_t b_word, const uint8_t *codes) {
                if (bits > 4) return;
                float xs[8];
                for (int c = 0; c < 8; c++) xs[c] = x[matrix.indices[8 * q + c]];
                const double half_step = quantise_model(xs).scale / 2.0;
                for (int r = 0; r < 16; r++) {
                    int sum_codes = 0;
                    for (int c = 0; c < 8; c++) sum_codes += codes[8 * r + c];
                    bound[16 * h + r] += fabs(scale_word_double(b_word)) * half_step * sum_codes;
                }
            });
            const double rounding = (matrix.block_columns() + 20) * 0x1p-23;
            for (int64_t j = 0; j < m; j++) {
                const double allowed = 1.01 * bound[j] + rounding * magnitude[j];
                ASSERT_LE(fabs(y[j] - exact[j]), allowed)
                    << level_name(level) << ", " << shape.name << ", output " << j << ": got " << y[j] << " exact "
                    << exact[j] << ", seed " << seed;
            }
            seed++;
        }
    }
}

// ---- Members: known values, edge cases, adding to the output --------------------------

// Calls a level's members directly on one region of width `bits` (blocks
// already in the level's layout) for n rows; y_start/tile start values.
struct member_run_t {
    std::vector<float> one_row;    // matvec result for row 0
    std::vector<float> rows;       // matmul result, row-major [n][M]
};
member_run_t run_members(cpu_context_t &cpu, int32_t level, const quantised_matrix_t &matrix, int bits,
                         const std::vector<float> &x, int32_t n, const std::vector<float> &start) {
    const int32_t nbc = matrix.nbc[bits - 1];
    const int64_t k = matrix.columns(), m = matrix.rows();
    std::vector<uint8_t> blocks = matrix.blocks;
    for (size_t i = 0; i < blocks.size() / (16 * bits); i++) repack_table[level][bits - 1](blocks.data() + 16 * bits * i);
    member_run_t run;
    // One row: permuted input of row 0.
    std::vector<float> gathered_row(static_cast<size_t>(k));
    for (int64_t p = 0; p < k; p++) gathered_row[p] = x[matrix.indices[p]];
    run.one_row.assign(start.begin(), start.begin() + m);
    qmatmul_kernel_table.matvec[level][bits - 1](cpu.dev, gathered_row.data(), matrix.metas.data(), blocks.data(), nbc,
                                                 matrix.nbr, run.one_row.data());
    // Several rows: x_gathered [nbc][n][8], tile [nbr][n][16], a group
    // buffer with a canary tail.
    std::vector<float> gathered(static_cast<size_t>(n * k)), tile(static_cast<size_t>(n * m));
    for (int64_t q = 0; q < nbc; q++) {
        for (int64_t i = 0; i < n; i++) {
            for (int c = 0; c < 8; c++) gathered[(q * n + i) * 8 + c] = x[i * k + matrix.indices[8 * q + c]];
        }
    }
    for (int64_t h = 0; h < matrix.nbr; h++) {
        for (int64_t i = 0; i < n; i++) {
            for (int r = 0; r < 16; r++) tile[(h * n + i) * 16 + r] = start[i * m + 16 * h + r];
        }
    }
    const size_t group_bytes = static_cast<size_t>(QUANTIZED_GROUP_BYTES) * nbc * n;
    std::vector<uint8_t> group_buffer(group_bytes + 64, 0xC5);
    qmatmul_kernel_table.matmul[level][bits - 1](cpu.dev, gathered.data(), matrix.metas.data(), blocks.data(), nbc,
                                                 matrix.nbr, n, group_buffer.data(), nullptr, tile.data());
    for (size_t i = group_bytes; i < group_buffer.size(); i++) EXPECT_EQ(group_buffer[i], 0xC5) << "group buffer overrun";
    run.rows.resize(static_cast<size_t>(n * m));
    for (int64_t h = 0; h < matrix.nbr; h++) {
        for (int64_t i = 0; i < n; i++) {
            for (int r = 0; r < 16; r++) run.rows[i * m + 16 * h + r] = tile[(h * n + i) * 16 + r];
        }
    }
    return run;
}

// A one-block matrix of width `bits` whose every code is `code`, with the
// given scale words.
quantised_matrix_t uniform_block(int bits, uint8_t code, uint16_t intercept, uint16_t slope) {
    int32_t nbc[8] = {};
    nbc[bits - 1] = 1;
    std::vector<int32_t> indices(8);
    for (int p = 0; p < 8; p++) indices[p] = p;
    return write_quantised_matrix(1, nbc, std::vector<uint8_t>(128, code), {intercept, slope}, indices);
}

// Known values of single blocks (one row and two rows, both levels):
//   4-bit codes 15, group (0, 1, ..., 1): activation codes (0, 255 x 7),
//     Z = 15 * 255 * 7 = 26775, C = 120, m = 0, s = 1/255;
//   4-bit, constant group (scale 0): only (C * (m*B)) + A*S remains;
//   3-bit, slope mantissa 0: every row gets A*S whatever the codes;
//   8-bit codes 255, eight 1.0 inputs: dot = 2040 exactly.
TEST(SectionProduct, KnownBlocks) {
    const uint16_t a_word = 0x5123, b_word = 0x4E00;  // 0.008880615234375, 0.0078125
    const float a = 0.008880615234375f, b = 0.0078125f;
    struct case_t {
        const char *name;
        int bits;
        uint8_t code;
        uint16_t slope_word;
        float x[8];
        float expected;  // every output, from zero
    };
    const float s = 1.0f / 255.0f;
    const case_t cases[] = {
        {"Z 26775", 4, 15, b_word, {0, 1, 1, 1, 1, 1, 1, 1}, ((26775.0f * (b * s)) + (120.0f * (0.0f * b))) + a * 7.0f},
        {"constant group", 4, 9, b_word, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
         ((0.0f * (b * 0.0f)) + (72.0f * (0.5f * b))) + a * 4.0f},
        {"slope mantissa 0", 3, 5, 0x4C00, {1, 2, 3, 4, 5, 6, 7, 8}, a * 36.0f},
        {"dot 2040", 8, 255, b_word, {1, 1, 1, 1, 1, 1, 1, 1}, (2040.0f * b) + a * 8.0f},
    };
    for (int32_t level : section_levels) {
        cpu_context_t cpu(2, level);
        if (cpu.context == nullptr) continue;
        for (const case_t &c : cases) {
            const quantised_matrix_t matrix = uniform_block(c.bits, c.code, a_word, c.slope_word);
            std::vector<float> x(c.x, c.x + 8);
            x.insert(x.end(), c.x, c.x + 8);  // second row: the same group
            const member_run_t run = run_members(cpu, level, matrix, c.bits, x, 2, std::vector<float>(32, 0.0f));
            for (int j = 0; j < 16; j++) {
                EXPECT_EQ(run.one_row[j], c.expected) << level_name(level) << ", " << c.name << ", row " << j;
                EXPECT_EQ(run.rows[j], c.expected) << level_name(level) << ", " << c.name << ", n 2, row " << j;
                EXPECT_EQ(run.rows[16 + j], c.expected) << level_name(level) << ", " << c.name << ", n 2, row " << j;
            }
        }
    }
}

// The members add to what their output holds, per row continuing the
// float sum from the value found there; region widths 1-8 with nbc 1, 2,
// 3 and 9 (8 + 1: the eight-group step and its single tail at AVX).
TEST(SectionProduct, MembersAddToTheirOutput) {
    for (int32_t level : section_levels) {
        cpu_context_t cpu(3, level);
        if (cpu.context == nullptr) continue;
        uint32_t seed = 900;
        for (int bits = 1; bits <= 8; bits++) {
            for (int32_t columns : {1, 2, 3, 9}) {
                std::vector<int32_t> nbc(8, 0);
                nbc[bits - 1] = columns;
                const quantised_matrix_t matrix = random_matrix(seed++, 2, nbc, true);
                const int64_t k = matrix.columns(), m = matrix.rows();
                const std::vector<float> x = tricky_inputs(seed, static_cast<size_t>(3 * k));
                const std::vector<float> start = random_inputs(seed + 1, static_cast<size_t>(3 * m));
                const member_run_t run = run_members(cpu, level, matrix, bits, x, 3, start);
                for (int64_t i = 0; i < 3; i++) {
                    const std::vector<float> want = section_model(matrix, x.data() + i * k, start.data() + i * m);
                    for (int64_t j = 0; j < m; j++) {
                        if (i == 0) {
                            ASSERT_TRUE(same_result(run.one_row[j], want[j]))
                                << level_name(level) << ", matvec, " << bits << " bits, nbc " << columns << ", output " << j;
                        }
                        ASSERT_TRUE(same_result(run.rows[i * m + j], want[j]))
                            << level_name(level) << ", matmul, " << bits << " bits, nbc " << columns << ", row " << i
                            << ", output " << j;
                    }
                }
            }
        }
    }
}

// An infinity or NaN in a group makes every output of its own input row
// non-finite on both paths; the other rows stay finite.
TEST(SectionProduct, NonFiniteInputSpoilsOnlyItsRow) {
    for (int32_t level : section_levels) {
        cpu_context_t cpu(2, level);
        if (cpu.context == nullptr) continue;
        for (float bad : {INFINITY, NAN}) {
            const quantised_matrix_t matrix = random_matrix(1000, 2, {0, 2, 0, 1, 0, 1, 0, 1}, true);
            const int64_t k = matrix.columns(), m = matrix.rows();
            std::vector<float> x = random_inputs(1001, static_cast<size_t>(3 * k));
            x[k + 11] = bad;  // row 1
            for (int32_t n : {2, 3}) {
                const std::vector<float> y = run_product(cpu, matrix, x, n);
                for (int64_t i = 0; i < n; i++) {
                    for (int64_t j = 0; j < m; j++) {
                        EXPECT_EQ(isfinite(y[i * m + j]), i != 1) << level_name(level) << ", row " << i << ", output " << j;
                    }
                }
            }
        }
    }
}

// One-row members keep their group data on the stack a bounded chunk of
// block columns at a time: regions wider than one chunk (integer path
// 1024 groups, float path 2048) still match the model bit for bit.
TEST(SectionProduct, RegionsWiderThanOneStackChunk) {
    const std::vector<int32_t> nbc = {0, QUANTIZED_GROUPS_CHUNK + 3, 0, 0, 0, 0, 0, QMATMUL_MATVEC_SUMS_CHUNK + 5};
    const quantised_matrix_t matrix = random_matrix(1100, 1, nbc, true);
    const std::vector<float> x = tricky_inputs(1101, static_cast<size_t>(matrix.columns()));
    const std::vector<float> want = section_model(matrix, x.data());
    for (int32_t level : section_levels) {
        cpu_context_t cpu(2, level);
        if (cpu.context == nullptr) continue;
        const std::vector<float> y = run_product(cpu, matrix, x, 1);
        for (size_t j = 0; j < want.size(); j++) {
            ASSERT_TRUE(same_result(y[j], want[j])) << level_name(level) << ", output " << j << ": got " << y[j]
                                                    << " want " << want[j];
        }
    }
}

}  // namespace
