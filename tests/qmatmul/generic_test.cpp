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
// buffer is pre-filled with NaN, `y_pad` floats sit before row 0 and
// `y_tail` after the last row.
struct generic_run_t {
    kr_status_t status;
    std::vector<float> y;  // n * M outputs (the padding stripped)
};
generic_run_t run_generic(device_context_t *context, const quantised_matrix_t &matrix, const std::vector<float> &x,
                          int32_t n, int64_t dense_limit = QMATMUL_WORK_LIMIT, int32_t y_pad = 0, int32_t x_pad = 0,
                          int32_t y_tail = 3) {
    const int64_t m = matrix.rows();
    matrix_buffers_t buffers(context, matrix);
    std::vector<float> x_padded(static_cast<size_t>(x_pad), 7.0f);
    x_padded.insert(x_padded.end(), x.begin(), x.end());
    std::vector<float> y_init(static_cast<size_t>(y_pad + n * m + y_tail), NAN);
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
    // On host copies each band copy must read y, even when y fills its
    // buffer, or it clobbers the columns of the other bands.
    fake_backend_t fake;
    fake.copy_mapping = true;
    device_context_t *host = fake_backend_context(&fake);
    const generic_run_t whole_host = run_generic(host, matrix, x, 4, QMATMUL_WORK_LIMIT, 0, 1, 0);
    const generic_run_t banded_host = run_generic(host, matrix, x, 4, 64 * k * 3, 0, 1, 0);
    ASSERT_EQ(banded_host.status, KR_STATUS_SUCCESS);
    ASSERT_EQ(memcmp(banded_host.y.data(), whole_host.y.data(), 4 * whole_host.y.size()), 0);
    device_context_destroy(host);
}

// Every argument range is checked before anything is mapped: a buffer too
// short for the shape, an offset past its buffer, an offset that is not
// whole floats (with room for the rows after it) or a missing buffer is
// status 3 (101, or 100 for the missing buffer) with y untouched, on both
// paths.
TEST(GenericQmatmulRanges, ShortBuffersAreRefused) {
    fake_backend_t fake;
    device_context_t *host = fake_backend_context(&fake);
    const quantised_matrix_t matrix = random_matrix(31, 2, {0, 1, 1, 0, 0, 0, 0, 0}, true);
    const size_t k = static_cast<size_t>(matrix.columns()), m = static_cast<size_t>(matrix.rows());
    enum fault_t { FAULT_NONE, FAULT_Y_OFFSET, FAULT_X_SHORT, FAULT_INDICES_SHORT, FAULT_METAS_SHORT,
                   FAULT_BLOCKS_SHORT, FAULT_NO_BLOCKS, FAULT_Y_PART_FLOAT, FAULT_X_PART_FLOAT };
    const struct {
        const char *what;
        fault_t fault;
        int64_t code;
    } cases[] = {
        {"fits", FAULT_NONE, 0},
        {"y offset", FAULT_Y_OFFSET, ERROR_CODE_INVALID_ARGUMENT},
        {"x one float short", FAULT_X_SHORT, ERROR_CODE_INVALID_ARGUMENT},
        {"indices one short", FAULT_INDICES_SHORT, ERROR_CODE_INVALID_ARGUMENT},
        {"metas one short", FAULT_METAS_SHORT, ERROR_CODE_INVALID_ARGUMENT},
        {"blocks one byte short", FAULT_BLOCKS_SHORT, ERROR_CODE_INVALID_ARGUMENT},
        {"no blocks buffer", FAULT_NO_BLOCKS, ERROR_CODE_NULL_ARGUMENT},
        {"y offset 2", FAULT_Y_PART_FLOAT, ERROR_CODE_INVALID_ARGUMENT},
        {"x offset 2", FAULT_X_PART_FLOAT, ERROR_CODE_INVALID_ARGUMENT},
    };
    for (int32_t n : {1, 3}) {
        for (const auto &c : cases) {
            std::vector<float> x = random_inputs(32, n * k);
            std::vector<int32_t> indices = matrix.indices;
            std::vector<uint16_t> metas = matrix.metas;
            std::vector<uint8_t> blocks = matrix.blocks;
            if (c.fault == FAULT_X_SHORT) x.pop_back();
            if (c.fault == FAULT_X_PART_FLOAT) x.push_back(0.0f);
            if (c.fault == FAULT_INDICES_SHORT) indices.pop_back();
            if (c.fault == FAULT_METAS_SHORT) metas.resize(metas.size() - 2);
            if (c.fault == FAULT_BLOCKS_SHORT) blocks.pop_back();
            buffer_list_t buffers(host);
            buffer_t *y = buffers.add(std::vector<float>(n * m + (c.fault == FAULT_Y_PART_FLOAT), NAN));
            qmatmul_args_t args = {y,
                                   buffers.add(x),
                                   buffers.add(indices),
                                   buffers.add(metas),
                                   c.fault == FAULT_NO_BLOCKS ? nullptr : buffers.add(blocks),
                                   n,
                                   matrix.nbr,
                                   {},
                                   c.fault == FAULT_Y_OFFSET ? 4 : (c.fault == FAULT_Y_PART_FLOAT ? 2 : 0),
                                   c.fault == FAULT_X_PART_FLOAT ? 2 : 0};
            memcpy(args.nbc, matrix.nbc, sizeof(args.nbc));
            error_stack_begin();
            const kr_status_t status = generic_qmatmul(host, &args);
            const std::vector<int64_t> codes = take_error_codes();
            if (c.code == 0) {
                EXPECT_EQ(status, KR_STATUS_SUCCESS) << c.what << ", n " << n;
                continue;
            }
            EXPECT_EQ(status, KR_STATUS_INVALID_ARGUMENT) << c.what << ", n " << n;
            EXPECT_EQ(codes, std::vector<int64_t>{c.code}) << c.what << ", n " << n;
            for (float v : read_buffer<float>(host, y, n * m)) ASSERT_TRUE(isnan(v)) << c.what << ", n " << n;
        }
    }
    device_context_destroy(host);
    EXPECT_EQ(fake.buffers_alive, 0);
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

// The host side of op 52 leaves the blocks as stored, and refuses (status 3)
// what a backend's implementation declines: a piece outside the matrix
// (101) and blocks past the end of their buffer (101, 100 without one). A
// whole matrix, a piece inside it and a matrix of no block rows pass.
TEST(GenericRepack, RefusesWhatTheBackendsDecline) {
    fake_backend_t fake;
    device_context_t *host = fake_backend_context(&fake);
    const quantised_matrix_t matrix = random_matrix(41, 7, {1, 0, 2, 0, 1, 0, 0, 1}, false);
    const struct {
        const char *what;
        int32_t nbr, width, first_row, row_count;
        int32_t blocks_bytes;  // -1: no buffer
        int64_t code;          // 0: accepted
    } cases[] = {
        {"whole matrix", 7, 0, 0, 0, 0, 0},
        {"piece inside", 7, 3, 2, 5, 0, 0},
        {"empty piece at the end", 7, 5, 7, 0, 0, 0},
        {"no block rows, a piece outside", 0, 9, 0, 1, 0, 0},
        {"width 9", 7, 9, 0, 1, 0, ERROR_CODE_INVALID_ARGUMENT},
        {"width -1", 7, -1, 0, 1, 0, ERROR_CODE_INVALID_ARGUMENT},
        {"rows before the first", 7, 3, -1, 1, 0, ERROR_CODE_INVALID_ARGUMENT},
        {"negative row count", 7, 3, 0, -1, 0, ERROR_CODE_INVALID_ARGUMENT},
        {"rows past the last", 7, 3, 5, 3, 0, ERROR_CODE_INVALID_ARGUMENT},
        {"blocks one byte short", 7, 0, 0, 0, -1 + static_cast<int32_t>(matrix.blocks.size()),
         ERROR_CODE_INVALID_ARGUMENT},
        {"no blocks buffer", 7, 0, 0, 0, -1, ERROR_CODE_NULL_ARGUMENT},
    };
    for (const auto &c : cases) {
        buffer_list_t buffers(host);
        std::vector<uint8_t> blocks = matrix.blocks;
        if (c.blocks_bytes > 0) blocks.resize(static_cast<size_t>(c.blocks_bytes));
        repack_args_t args =
            repack_record(c.blocks_bytes < 0 ? nullptr : buffers.add(blocks), matrix, c.width, c.first_row, c.row_count);
        args.nbr = c.nbr;
        error_stack_begin();
        const kr_status_t status = generic_repack_weights(host, &args);
        const std::vector<int64_t> codes = take_error_codes();
        if (c.code == 0) {
            EXPECT_EQ(status, KR_STATUS_SUCCESS) << c.what;
            EXPECT_TRUE(codes.empty()) << c.what;
        } else {
            EXPECT_EQ(status, KR_STATUS_INVALID_ARGUMENT) << c.what;
            EXPECT_EQ(codes, std::vector<int64_t>{c.code}) << c.what;
        }
        if (args.blocks != nullptr) {
            EXPECT_EQ(read_buffer<uint8_t>(host, args.blocks, blocks.size()), blocks) << c.what;
        }
    }
    device_context_destroy(host);
    EXPECT_EQ(fake.buffers_alive, 0);
}

}  // namespace
