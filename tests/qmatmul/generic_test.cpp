// The host reference of op 51 (generic_qmatmul) against scalar models
// written from the stored format, on a CPU context (op 20 on the CPU) and on
// the fake backend (mappings as host copies, op 20 on the host).
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "core/error_stack.h"
#include "core/op_impls.h"
#include "qmatmul/qmatmul_ops.h"
#include "qmatmul_fixture.h"
#include "support/error_stack_helpers.h"
#include "support/fake_backend.h"

namespace {

// Runs generic_qmatmul over a stored matrix with n rows of x; the output
// buffer is pre-filled with NaN and `y_pad` floats sit before row 0.
struct generic_run_t {
    kr_status_t status;
    std::vector<float> y;  // n * M outputs (the padding stripped)
};
generic_run_t run_generic(device_context_t *context, const quantised_matrix_t &matrix, const std::vector<float> &x,
                          int32_t n, int64_t dense_limit = QMATMUL_WORK_LIMIT, int32_t y_pad = 0, int32_t x_pad = 0) {
    const int64_t m = matrix.rows();
    matrix_buffers_t buffers(context, matrix);
    std::vector<float> x_padded(static_cast<size_t>(x_pad), 7.0f);
    x_padded.insert(x_padded.end(), x.begin(), x.end());
    std::vector<float> y_init(static_cast<size_t>(y_pad + n * m + 3), NAN);
    buffer_t *x_buffer = make_buffer(context, x_padded);
    buffer_t *y_buffer = make_buffer(context, y_init);
    qmatmul_args_t args = {y_buffer, x_buffer, buffers.indices, buffers.metas, buffers.blocks, n, matrix.nbr, {},
                           4 * y_pad, 4 * x_pad};
    memcpy(args.nbc, matrix.nbc, sizeof(args.nbc));
    generic_run_t run;
    run.status = generic_qmatmul_limited(context, &args, dense_limit);
    std::vector<float> all = read_buffer<float>(context, y_buffer, y_init.size());
    run.y.assign(all.begin() + y_pad, all.begin() + y_pad + n * m);
    for (int32_t i = 0; i < y_pad; i++) EXPECT_TRUE(isnan(all[i])) << "padding before y written at " << i;
    for (size_t i = static_cast<size_t>(y_pad + n * m); i < all.size(); i++) EXPECT_TRUE(isnan(all[i])) << "after y";
    memory_ops.buffer_free[context->backend_kind](context->backend, y_buffer);
    memory_ops.buffer_free[context->backend_kind](context->backend, x_buffer);
    return run;
}

// |y - exact| within (K + 16) * 2^-23 * sum |w x|: the dense path's k-term dot
// products and the one-row path's per-block sums both stay inside it.
void expect_near_exact(const quantised_matrix_t &matrix, const float *x, const float *y, const char *what) {
    std::vector<double> exact, magnitude;
    oracle_double(matrix, x, &exact, &magnitude);
    const double k = static_cast<double>(matrix.columns());
    for (size_t j = 0; j < exact.size(); j++) {
        const double bound = (k + 16) * 0x1p-23 * magnitude[j] + 1e-30;
        ASSERT_LE(fabs(y[j] - exact[j]), bound) << what << ": output " << j << " got " << y[j] << " exact " << exact[j];
    }
}

class GenericQmatmul : public ::testing::Test {
protected:
    cpu_context_t cpu{2, QMATMUL_ISA_SSE2};
};

// One row: bit for bit the float model that follows the stated order, and
// near the exact product; every width, mixed widths with a permutation.
TEST_F(GenericQmatmul, OneRowMatchesScalarModel) {
    fake_backend_t fake;
    fake.copy_mapping = true;
    device_context_t *host = fake_backend_context(&fake);
    uint32_t seed = 1;
    for (const matrix_shape_t &shape : product_shapes()) {
        const quantised_matrix_t matrix = random_matrix(seed, shape.nbr, shape.nbc, true);
        const std::vector<float> x = random_inputs(seed + 1000, static_cast<size_t>(matrix.columns()));
        // On the host copies of the fake backend every mapping must carry
        // the read flag, or the copies' NaN pattern shows through.
        const generic_run_t on_host = run_generic(host, matrix, x, 1, QMATMUL_WORK_LIMIT, 1, 3);
        const generic_run_t run = run_generic(cpu.context, matrix, x, 1, QMATMUL_WORK_LIMIT, 1, 3);
        ASSERT_EQ(on_host.status, KR_STATUS_SUCCESS);
        ASSERT_EQ(memcmp(on_host.y.data(), run.y.data(), 4 * run.y.size()), 0) << shape.name;
        ASSERT_EQ(run.status, KR_STATUS_SUCCESS) << shape.name;
        const std::vector<float> model = oracle_one_row(matrix, x.data());
        for (size_t j = 0; j < model.size(); j++) {
            ASSERT_TRUE(same_result(run.y[j], model[j]))
                << shape.name << " seed " << seed << " output " << j << ": " << run.y[j] << " vs " << model[j];
        }
        expect_near_exact(matrix, x.data(), run.y.data(), shape.name);
        seed++;
    }
    device_context_destroy(host);
}

// Several rows (the dense path, op 20 on the CPU or on the host) stay near
// the exact product, with the identity and a random permutation; n = 0
// writes nothing.
TEST_F(GenericQmatmul, SeveralRowsNearExact) {
    fake_backend_t fake;
    fake.copy_mapping = true;
    device_context_t *host = fake_backend_context(&fake);
    for (bool permute : {false, true}) {
        const quantised_matrix_t matrix = random_matrix(permute ? 7 : 8, 3, {1, 2, 3, 4, 1, 2, 3, 1}, permute);
        const int64_t k = matrix.columns(), m = matrix.rows();
        const std::vector<float> x = random_inputs(99, static_cast<size_t>(3 * k));
        for (device_context_t *context : {cpu.context, host}) {
            const generic_run_t run = run_generic(context, matrix, x, 3, QMATMUL_WORK_LIMIT, 2, 1);
            ASSERT_EQ(run.status, KR_STATUS_SUCCESS);
            for (int i = 0; i < 3; i++) expect_near_exact(matrix, x.data() + i * k, run.y.data() + i * m, "several rows");
        }
        const generic_run_t none = run_generic(cpu.context, matrix, x, 0);
        EXPECT_EQ(none.status, KR_STATUS_SUCCESS);
    }
    device_context_destroy(host);
}

// A dense matrix over the size limit is dequantised a band of block rows at
// a time: the same bits as the whole matrix at once; a limit below one
// block row is status 1 with the output untouched.
TEST_F(GenericQmatmul, BandsGiveTheWholeMatrixResult) {
    const quantised_matrix_t matrix = random_matrix(21, 20, {0, 3, 0, 0, 6, 0, 1, 0}, true);
    const int64_t k = matrix.columns();
    const std::vector<float> x = random_inputs(22, static_cast<size_t>(4 * k));
    const generic_run_t whole = run_generic(cpu.context, matrix, x, 4);
    ASSERT_EQ(whole.status, KR_STATUS_SUCCESS);
    for (int64_t rows_per_band : {1, 3, 7}) {
        const generic_run_t banded = run_generic(cpu.context, matrix, x, 4, 64 * k * rows_per_band);
        ASSERT_EQ(banded.status, KR_STATUS_SUCCESS);
        ASSERT_EQ(memcmp(banded.y.data(), whole.y.data(), 4 * whole.y.size()), 0) << rows_per_band << " block rows";
    }
    const generic_run_t refused = run_generic(cpu.context, matrix, x, 4, 64 * k - 1);
    EXPECT_EQ(refused.status, KR_STATUS_OUT_OF_MEMORY);
    for (float v : refused.y) ASSERT_TRUE(isnan(v));
}

// No block rows: status 0 and nothing written.
TEST_F(GenericQmatmul, NoBlockRows) {
    const quantised_matrix_t matrix = random_matrix(3, 0, {0, 0, 0, 2, 0, 0, 0, 0}, false);
    const std::vector<float> x = random_inputs(4, static_cast<size_t>(matrix.columns()) * 2);
    EXPECT_EQ(run_generic(cpu.context, matrix, x, 1, QMATMUL_WORK_LIMIT, 2).status, KR_STATUS_SUCCESS);
    EXPECT_EQ(run_generic(cpu.context, matrix, x, 2, QMATMUL_WORK_LIMIT, 2).status, KR_STATUS_SUCCESS);
}

// A mapping that fails is status 1 with 803 on the error stack, never a
// crash, on every map of both paths and of the dense product behind them.
int map_calls_left = -1;
buffer_map_fn real_map = nullptr;
void *failing_map(void *backend, buffer_t *buffer, bool read) {
    if (map_calls_left == 0) return nullptr;
    if (map_calls_left > 0) map_calls_left--;
    return real_map(backend, buffer, read);
}

TEST(GenericQmatmulMapping, NullMappingIsOutOfMemory) {
    fake_backend_t fake;
    fake.copy_mapping = true;
    device_context_t *host = fake_backend_context(&fake);
    real_map = memory_ops.buffer_map[BACKEND_TEST];
    memory_ops.buffer_map[BACKEND_TEST] = failing_map;
    const quantised_matrix_t matrix = random_matrix(5, 2, {0, 1, 1, 0, 0, 0, 0, 0}, true);
    const std::vector<float> x = random_inputs(6, static_cast<size_t>(matrix.columns()) * 2);
    for (int32_t n : {1, 2}) {
        bool succeeded = false;
        for (int fail_at = 0; fail_at < 40 && !succeeded; fail_at++) {
            map_calls_left = fail_at;
            error_stack_begin();
            const generic_run_t run = run_generic(host, matrix, x, n);
            map_calls_left = -1;
            if (run.status == KR_STATUS_SUCCESS) {
                succeeded = true;
                break;
            }
            EXPECT_EQ(run.status, KR_STATUS_OUT_OF_MEMORY) << "n " << n << ", map " << fail_at;
            EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_HOST_OBJECT_ALLOC}) << "map " << fail_at;
        }
        EXPECT_TRUE(succeeded) << "n " << n;
    }
    memory_ops.buffer_map[BACKEND_TEST] = real_map;
    device_context_destroy(host);
    EXPECT_EQ(fake.buffers_alive, 0);
}

}  // namespace
