// Dense products (ops 20 and 11): the CPU implementation against the host
// implementation, bit for bit on the sequential kernel, within the k-term
// rounding bound on the AVX2 kernel; thread counts; empty shapes; mappings
// that fail.
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <vector>

#include "core/cpu/cpu_device.h"
#include "core/error_stack.h"
#include "core/ops/matmul.h"
#include "core/op_impls.h"
#include "support/error_stack_helpers.h"
#include "support/fake_backend.h"
#include "ops_test_support.h"

namespace {

struct dense_context_t {
    device_context_t *context = nullptr;
    cpu_device_t *dev = nullptr;
    explicit dense_context_t(int threads, bool avx2) {
        EXPECT_EQ(cpu_device_create(threads, &dev), KR_STATUS_SUCCESS);
        EXPECT_EQ(device_context_create(BACKEND_CPU, dev, &context), KR_STATUS_SUCCESS);
        if (!avx2) dev->isa_flags &= ~ISA_AVX2;
    }
    ~dense_context_t() { device_context_destroy(context); }
};

buffer_t *make(device_context_t *context, const std::vector<float> &values) {
    const int32_t bytes = static_cast<int32_t>(4 * values.size());
    buffer_t *buffer = memory_ops.buffer_alloc[context->backend_kind](context->backend, bytes, 0);
    if (bytes > 0) memory_ops.buffer_write[context->backend_kind](context->backend, buffer, values.data(), 0, bytes);
    return buffer;
}
std::vector<float> take(device_context_t *context, buffer_t *buffer, size_t count) {
    std::vector<float> values(count);
    if (count > 0) {
        memory_ops.buffer_read[context->backend_kind](context->backend, buffer, values.data(), 0,
                                                      static_cast<int32_t>(4 * count));
    }
    memory_ops.buffer_free[context->backend_kind](context->backend, buffer);
    return values;
}

// Op 20 with `pad` floats before each operand; returns the m x n outputs
// (the output buffer starts NaN-filled; its padding must stay NaN).
std::vector<float> run_matmul(device_context_t *context, bool host, int32_t m, int32_t n, int32_t k,
                              const std::vector<float> &x, const std::vector<float> &w, int32_t pad = 0) {
    std::vector<float> xp(static_cast<size_t>(pad), 5.0f), wp(static_cast<size_t>(pad), 5.0f);
    xp.insert(xp.end(), x.begin(), x.end());
    wp.insert(wp.end(), w.begin(), w.end());
    buffer_t *x_buffer = make(context, xp), *w_buffer = make(context, wp);
    buffer_t *y_buffer = make(context, std::vector<float>(static_cast<size_t>(pad + m * n), NAN));
    matmul_args_t args = {y_buffer, x_buffer, w_buffer, m, n, k, 4 * pad, 4 * pad, 4 * pad};
    EXPECT_EQ(host ? generic_matmul(context, &args) : run_op(context, OP_MATMUL, &args), KR_STATUS_SUCCESS);
    take(context, x_buffer, 0);
    take(context, w_buffer, 0);
    std::vector<float> y = take(context, y_buffer, static_cast<size_t>(pad + m * n));
    for (int32_t i = 0; i < pad; i++) EXPECT_TRUE(isnan(y[i]));
    return std::vector<float>(y.begin() + pad, y.end());
}

// k = 65 takes the sequential kernel (bit-equal to the host), k = 64 and
// k = 0 the AVX2 kernel where the processor has it (k-term bound); one
// thread and several give the same bits.
TEST(DenseMatmul, CpuAgainstHost) {
    struct shape_t {
        int32_t m, n, k;
    };
    const shape_t shapes[] = {{3, 5, 65}, {4, 7, 64}, {1, 33, 96}, {5, 3, 0}, {2, 1, 1}};
    for (bool avx2 : {false, true}) {
        dense_context_t one(1, avx2), many(5, avx2);
        const bool fused = avx2 && (one.dev->isa_flags & ISA_AVX2) != 0;
        for (const shape_t &s : shapes) {
            const std::vector<float> x = random_floats(s.m * s.k, 1 + s.k, -1.0f, 1.0f);
            const std::vector<float> w = random_floats(s.n * s.k, 2 + s.k, -1.0f, 1.0f);
            const std::vector<float> host = run_matmul(one.context, true, s.m, s.n, s.k, x, w, 1);
            const std::vector<float> cpu1 = run_matmul(one.context, false, s.m, s.n, s.k, x, w, 1);
            const std::vector<float> cpu5 = run_matmul(many.context, false, s.m, s.n, s.k, x, w);
            ASSERT_EQ(memcmp(cpu1.data(), cpu5.data(), 4 * cpu1.size()), 0) << "k " << s.k;
            for (int32_t i = 0; i < s.m; i++) {
                for (int32_t j = 0; j < s.n; j++) {
                    const float got = cpu1[i * s.n + j], want = host[i * s.n + j];
                    if (!fused || s.k % 32 != 0) {
                        ASSERT_EQ(got, want) << "k " << s.k << " element " << i << "," << j;
                    } else {
                        double magnitude = 0;
                        for (int32_t t = 0; t < s.k; t++) magnitude += fabs(double(x[i * s.k + t]) * w[j * s.k + t]);
                        ASSERT_LE(fabs(got - want), 2 * s.k * 0x1p-24 * magnitude) << "k " << s.k;
                    }
                }
            }
        }
    }
}

// The fused order of the blocked kernels, element by element: 32 running
// sums (sum e takes t = e, e + 32, ... by fused multiply-adds from +0), then
// S = (A2 + A3) + (A0 + A1) on 8-lane groups, V[l] = S[l + 4] + S[l], and
// (V0 + V1) + (V2 + V3).
float fused_order_element(const float *x, const float *w, int32_t k) {
    float sums[32] = {};
    for (int32_t t = 0; t < k; t++) sums[t % 32] = fmaf(x[t], w[t], sums[t % 32]);
    float s[8], v[4];
    for (int l = 0; l < 8; l++) s[l] = (sums[16 + l] + sums[24 + l]) + (sums[l] + sums[8 + l]);
    for (int l = 0; l < 4; l++) v[l] = s[l + 4] + s[l];
    return (v[0] + v[1]) + (v[2] + v[3]);
}

// The blocked kernels (k a multiple of 32) give exactly the fused order at
// the AVX2 level and, where the processor has it, the AVX-512F level, with
// 1 and 5 threads. The shapes cut register tiles (6 x 2 and 3 x 1), blocks
// of 48 x 48 elements and chunks of 512 of k short; a NaN-filled output's
// padding stays NaN.
TEST(DenseMatmul, BlockedKernelsKeepTheFusedOrder) {
    struct shape_t {
        int32_t m, n, k;
    };
    const shape_t shapes[] = {{1, 1, 32}, {7, 5, 64}, {50, 97, 1056}, {13, 49, 512}, {96, 3, 32}};
    for (int32_t extra : {0, ISA_AVX512F}) {
        dense_context_t one(1, true), many(5, true);
        if (extra != 0 && (one.dev->isa_flags & ISA_AVX512F) == 0) continue;
        if ((one.dev->isa_flags & ISA_AVX2) == 0) GTEST_SKIP() << "this processor lacks AVX2";
        for (dense_context_t *cpu : {&one, &many}) cpu->dev->isa_flags = (cpu->dev->isa_flags & ~ISA_AVX512F) | extra;
        for (const shape_t &s : shapes) {
            const std::vector<float> x = random_floats(s.m * s.k, 3 + s.k, -1.0f, 1.0f);
            const std::vector<float> w = random_floats(s.n * s.k, 4 + s.k, -1.0f, 1.0f);
            const std::vector<float> got1 = run_matmul(one.context, false, s.m, s.n, s.k, x, w, 3);
            const std::vector<float> got5 = run_matmul(many.context, false, s.m, s.n, s.k, x, w);
            for (int32_t i = 0; i < s.m; i++) {
                for (int32_t j = 0; j < s.n; j++) {
                    const float want = fused_order_element(x.data() + i * s.k, w.data() + j * s.k, s.k);
                    ASSERT_EQ(memcmp(&got1[i * s.n + j], &want, 4), 0)
                        << "avx512f " << (extra != 0) << ", shape " << s.m << "x" << s.n << "x" << s.k << ", element "
                        << i << "," << j << ": " << got1[i * s.n + j] << " want " << want;
                }
            }
            ASSERT_EQ(memcmp(got1.data(), got5.data(), 4 * got1.size()), 0) << "threads, k " << s.k;
        }
    }
}

// m or n = 0 writes nothing; k = 0 gives zeros.
TEST(DenseMatmul, EmptyShapes) {
    dense_context_t cpu(3, true);
    EXPECT_TRUE(run_matmul(cpu.context, false, 0, 4, 8, {}, random_floats(32, 1, -1.0f, 1.0f), 2).empty());
    EXPECT_TRUE(run_matmul(cpu.context, false, 3, 0, 8, random_floats(24, 1, -1.0f, 1.0f), {}, 2).empty());
    for (float v : run_matmul(cpu.context, false, 2, 3, 0, {}, {}, 1)) EXPECT_EQ(v, 0.0f);
    for (float v : run_matmul(cpu.context, true, 2, 3, 0, {}, {}, 1)) EXPECT_EQ(v, 0.0f);
}

// Op 11 with either selector: the w matrix of d1 index b or d2 index c.
TEST(DenseMatmul, BatchSelectors) {
    dense_context_t one(1, true), many(4, true);
    const int32_t batch = 2, d1 = 3, d2 = 2, rows = 5, k = 7;
    const std::vector<float> x = random_floats(batch * d1 * d2 * k, 11, -1.0f, 1.0f);
    for (int32_t per_d1 : {1, 0}) {
        const std::vector<float> w = random_floats((per_d1 ? d1 : d2) * rows * k, 12, -1.0f, 1.0f);
        std::vector<std::vector<float>> results;
        for (device_context_t *context : {one.context, many.context}) {
            for (bool host : {true, false}) {
                buffer_t *xb = make(context, x), *wb = make(context, w);
                buffer_t *ob = make(context, std::vector<float>(batch * d1 * d2 * rows, NAN));
                batch_matmul_args_t args = {ob, xb, wb, per_d1, batch, d1, d2, rows, k};
                EXPECT_EQ(host ? generic_batch_matmul(context, &args) : run_op(context, OP_BATCH_MATMUL, &args),
                          KR_STATUS_SUCCESS);
                take(context, xb, 0);
                take(context, wb, 0);
                results.push_back(take(context, ob, batch * d1 * d2 * rows));
            }
        }
        for (const std::vector<float> &r : results) ASSERT_EQ(memcmp(r.data(), results[0].data(), 4 * r.size()), 0);
        // Spot check one element against its definition.
        const int32_t a = 1, b = 2, c = 1, l = 3, s = per_d1 ? b : c;
        const int64_t item = (a * d1 + b) * d2 + c;
        float want = 0.0f;
        for (int32_t t = 0; t < k; t++) want = want + x[item * k + t] * w[(s * rows + l) * k + t];
        EXPECT_EQ(results[0][item * rows + l], want) << "w_per_d1 " << per_d1;
    }
    // batch <= 0 writes nothing.
    buffer_t *ob = make(one.context, {NAN});
    batch_matmul_args_t none = {ob, ob, ob, 1, 0, 1, 1, 1, 1};
    EXPECT_EQ(run_op(one.context, OP_BATCH_MATMUL, &none), KR_STATUS_SUCCESS);
    EXPECT_TRUE(isnan(take(one.context, ob, 1)[0]));
}

// The host implementations check every byte range before mapping: a range
// past its buffer or a count past 32 bits is status 3 with 101, a missing
// buffer 100, and nothing is written. A product with no outputs touches no
// buffer, so nothing is checked; one with k = 0 reads no input. The CPU
// implementations decline such records, so a CPU context reports the same.
void expect_range_checks(device_context_t *context) {
    buffer_t *y = make(context, std::vector<float>(6, NAN));
    buffer_t *x = make(context, random_floats(6, 3, -1.0f, 1.0f));
    buffer_t *w = make(context, random_floats(9, 4, -1.0f, 1.0f));
    struct matmul_case_t {
        const char *what;
        matmul_args_t args;
        kr_status_t status;
        int64_t code;  // 0: none pushed
    } cases[] = {
        {"fits", {y, x, w, 2, 3, 3, 0, 0, 0}, KR_STATUS_SUCCESS, 0},
        {"output offset past the end", {y, x, w, 2, 3, 3, 4, 0, 0}, KR_STATUS_INVALID_ARGUMENT, 101},
        {"negative x offset", {y, x, w, 2, 3, 3, 0, -4, 0}, KR_STATUS_INVALID_ARGUMENT, 101},
        {"w too short for k", {y, x, w, 1, 3, 4, 0, 0, 0}, KR_STATUS_INVALID_ARGUMENT, 101},
        {"output count past 32 bits", {y, x, w, 65536, 65536, 1, 0, 0, 0}, KR_STATUS_INVALID_ARGUMENT, 101},
        {"missing x", {y, nullptr, w, 2, 3, 3, 0, 0, 0}, KR_STATUS_INVALID_ARGUMENT, 100},
        {"missing output", {nullptr, x, w, 2, 3, 3, 0, 0, 0}, KR_STATUS_INVALID_ARGUMENT, 100},
        {"no rows", {y, x, w, 0, 3, 1000, 0, 1 << 30, -8}, KR_STATUS_SUCCESS, 0},
        {"negative columns", {nullptr, nullptr, nullptr, 5, -1, 3, 0, 0, 0}, KR_STATUS_SUCCESS, 0},
        {"k = 0 reads no input", {y, nullptr, nullptr, 2, 3, 0, 0, 0, 0}, KR_STATUS_SUCCESS, 0},
    };
    const uint32_t kind = context->backend_kind;
    for (const matmul_case_t &c : cases) {
        const std::vector<float> nan(6, NAN);
        memory_ops.buffer_write[kind](context->backend, y, nan.data(), 0, 24);
        error_stack_begin();
        EXPECT_EQ(run_op(context, OP_MATMUL, &c.args), c.status) << c.what;
        const std::vector<int64_t> codes = take_error_codes();
        EXPECT_EQ(codes, c.code != 0 ? std::vector<int64_t>{c.code} : std::vector<int64_t>{}) << c.what;
        std::vector<float> out(6);
        memory_ops.buffer_read[kind](context->backend, y, out.data(), 0, 24);
        const bool written = c.status == KR_STATUS_SUCCESS && c.args.m > 0 && c.args.n > 0;
        for (float v : out) EXPECT_EQ(isnan(v), !written) << c.what;
    }
    // Op 11: w holds one matrix of 3 rows of k = 3; choosing by d1 (2 values)
    // needs two. x holds 6 floats: 2 items of k = 3, not 3.
    struct batch_case_t {
        const char *what;
        batch_matmul_args_t args;
        kr_status_t status;
        int64_t code;
    } batch_cases[] = {
        {"one w matrix by d2", {y, x, w, 0, 1, 2, 1, 3, 3}, KR_STATUS_SUCCESS, 0},
        {"two w matrices by d1", {y, x, w, 1, 1, 2, 1, 3, 3}, KR_STATUS_INVALID_ARGUMENT, 101},
        {"x too short", {y, x, w, 0, 3, 1, 1, 2, 3}, KR_STATUS_INVALID_ARGUMENT, 101},
        {"output too short", {y, x, w, 0, 2, 1, 1, 4, 1}, KR_STATUS_INVALID_ARGUMENT, 101},
        {"missing w", {y, x, nullptr, 0, 1, 2, 1, 3, 3}, KR_STATUS_INVALID_ARGUMENT, 100},
        {"no w rows", {nullptr, nullptr, nullptr, 0, 1, 2, 1, 0, 3}, KR_STATUS_SUCCESS, 0},
    };
    for (const batch_case_t &c : batch_cases) {
        error_stack_begin();
        EXPECT_EQ(run_op(context, OP_BATCH_MATMUL, &c.args), c.status) << c.what;
        EXPECT_EQ(take_error_codes(), c.code != 0 ? std::vector<int64_t>{c.code} : std::vector<int64_t>{}) << c.what;
    }
    take(context, w, 0);
    take(context, x, 0);
    take(context, y, 0);
}

TEST(DenseMatmul, HostRangeChecks) {
    fake_backend_t fake;
    fake.copy_mapping = true;
    device_context_t *context = fake_backend_context(&fake);
    expect_range_checks(context);
    device_context_destroy(context);
    EXPECT_EQ(fake.buffers_alive, 0);
}

TEST(DenseMatmul, CpuRangeChecks) {
    for (bool avx2 : {false, true}) {
        SCOPED_TRACE(avx2 ? "blocked kernel allowed" : "sequential kernel");
        dense_context_t cpu(3, avx2);
        expect_range_checks(cpu.context);
    }
}

// The host implementations never compute through a missing mapping:
// status 1 with 803.
void *null_map(void *, buffer_t *, bool) { return nullptr; }
TEST(DenseMatmul, NullMapping) {
    fake_backend_t fake;
    device_context_t *context = fake_backend_context(&fake);
    const buffer_map_fn real = memory_ops.buffer_map[BACKEND_TEST];
    memory_ops.buffer_map[BACKEND_TEST] = null_map;
    buffer_t *buffer = make(context, std::vector<float>(4, 1.0f));
    matmul_args_t args = {buffer, buffer, buffer, 1, 1, 1, 0, 0, 0};
    batch_matmul_args_t batch = {buffer, buffer, buffer, 1, 1, 1, 1, 1, 1};
    error_stack_begin();
    EXPECT_EQ(run_op(context, OP_MATMUL, &args), KR_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(run_op(context, OP_BATCH_MATMUL, &batch), KR_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{ERROR_CODE_HOST_OBJECT_ALLOC, ERROR_CODE_HOST_OBJECT_ALLOC}));
    memory_ops.buffer_map[BACKEND_TEST] = real;
    take(context, buffer, 0);
    device_context_destroy(context);
}

}  // namespace
