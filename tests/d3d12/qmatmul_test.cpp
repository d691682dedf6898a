// The quantised matrix product on the test device: weights repacked once by
// the device, then multiplied on both paths (gather and matrix-vector below
// 128 input rows, dequantise and dense product from 128), against the host
// implementation on the stored layout.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "qmatmul/qmatmul.h"
#include "support/error_stack_helpers.h"
#include "tests/d3d12/d3d12_fixture.h"

namespace {

struct matrix_t {
    int32_t nbr;
    int32_t nbc[8];
    std::vector<uint8_t> blocks;
    std::vector<uint32_t> metas;
    std::vector<int32_t> indices;
    int64_t cols() const { return 8 * qmatmul_block_columns(nbc); }
};

matrix_t random_matrix(int32_t nbr, const int32_t (&nbc)[8], uint32_t seed) {
    matrix_t m;
    m.nbr = nbr;
    memcpy(m.nbc, nbc, sizeof(m.nbc));
    std::mt19937 generator(seed);
    int64_t bytes = 0;
    for (int b = 1; b <= 8; b++) bytes += 16 * b * nbc[b - 1] * nbr;
    m.blocks.resize(bytes);
    for (uint8_t &byte : m.blocks) byte = static_cast<uint8_t>(generator());
    m.metas.resize(nbr * qmatmul_block_columns(nbc));
    // Exponents 20..27 keep the values near 1/64 .. 16.
    for (uint32_t &meta : m.metas) {
        auto word = [&]() { return (generator() & 0x83FFu) | ((20u + generator() % 8u) << 10); };
        meta = word() | (word() << 16);
    }
    m.indices.resize(m.cols());
    for (size_t i = 0; i < m.indices.size(); i++) m.indices[i] = static_cast<int32_t>(i);
    std::shuffle(m.indices.begin(), m.indices.end(), generator);
    return m;
}

class D3d12Qmatmul : public D3d12Test {
  protected:
    buffer_t *bytes_buffer(const void *data, size_t size) {
        buffer_t *buffer = alloc_buffer(BACKEND_D3D12, device(), static_cast<int32_t>(size));
        EXPECT_EQ(d3d12_buffer_write(device(), buffer, data, 0, static_cast<int32_t>(size)), KR_STATUS_SUCCESS);
        return buffer;
    }

    // The matrix's blocks (repacked, by the device unless the context runs
    // host implementations only), scale words and column order.
    struct weights_t {
        buffer_t *blocks, *metas, *indices;
    };
    weights_t upload_repacked(const matrix_t &m) {
        const weights_t w = {bytes_buffer(m.blocks.data(), m.blocks.size()),
                             bytes_buffer(m.metas.data(), m.metas.size() * 4),
                             bytes_buffer(m.indices.data(), m.indices.size() * 4)};
        repack_args_t repack = {w.blocks, m.nbr, {}};
        memcpy(repack.nbc, m.nbc, sizeof(m.nbc));
        EXPECT_EQ(run_op(context(), OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
        return w;
    }

    // y for n input rows, on the device (repacked first) or on the host.
    std::vector<float> product(const matrix_t &m, const std::vector<float> &x, int32_t n, bool host) {
        context()->flags = host ? DEVICE_FLAG_GENERIC_ONLY : 0;
        const auto [blocks, metas, indices] = upload_repacked(m);
        buffer_t *input = upload(x);
        const size_t outputs = 16 * static_cast<size_t>(m.nbr);
        buffer_t *y = upload(std::vector<float>(n * outputs + 2, -7.0f));
        qmatmul_args_t args = {y, input, indices, metas, blocks, n, m.nbr, {}, 8, 0};
        memcpy(args.nbc, m.nbc, sizeof(m.nbc));
        const int32_t recorded = d3d12_test_call_count(TEST_CALL_LIST_RESET);
        EXPECT_EQ(run_op(context(), OP_QMATMUL, &args), KR_STATUS_SUCCESS);
        if (!host) {
            EXPECT_GT(d3d12_test_call_count(TEST_CALL_LIST_RESET), recorded) << "the product did not run on the device";
        }
        context()->flags = 0;
        std::vector<float> result = download(y, n * outputs + 2);
        for (buffer_t *buffer : {blocks, metas, indices, input, y}) free_buffer(BACKEND_D3D12, device(), buffer);
        return result;
    }
};

TEST_F(D3d12Qmatmul, EveryWidthOnBothPaths) {
    ASSERT_NE(context(), nullptr);
    const int32_t nbc[8] = {1, 1, 2, 1, 1, 1, 1, 1};
    const matrix_t m = random_matrix(3, nbc, 31);
    for (int32_t n : {1, 5, 127, 128, 130}) {
        const std::vector<float> x = [&] {
            std::mt19937 generator(static_cast<uint32_t>(n));
            std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
            std::vector<float> values(n * m.cols());
            for (float &value : values) value = distribution(generator);
            return values;
        }();
        const std::vector<float> gpu = product(m, x, n, false);
        const std::vector<float> host = product(m, x, n, true);
        ASSERT_EQ(gpu.size(), host.size());
        for (size_t i = 0; i < gpu.size(); i++) {
            ASSERT_NEAR(gpu[i], host[i], 2e-4f * (1.0f + fabsf(host[i]))) << "n " << n << " element " << i;
        }
    }
}

TEST_F(D3d12Qmatmul, OnlyStoredLayoutWidthsDispatchNoRepack) {
    ASSERT_NE(context(), nullptr);
    const int32_t nbc[8] = {0, 0, 0, 4, 0, 0, 0, 0};
    const matrix_t m = random_matrix(2, nbc, 32);
    buffer_t *blocks = bytes_buffer(m.blocks.data(), m.blocks.size());
    repack_args_t repack = {blocks, m.nbr, {0, 0, 0, 4, 0, 0, 0, 0}};
    const int32_t slots = device()->slots_used;
    EXPECT_EQ(run_op(context(), OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
    EXPECT_EQ(device()->slots_used, slots);
    free_buffer(BACKEND_D3D12, device(), blocks);
}

// Once the device has repacked 3-, 5-, 6- and 7-bit blocks, only its shaders
// can read them: through run_op a product the shaders cannot take (a byte
// offset that is not a whole float, a Direct3D 12 call refused with
// E_INVALIDARG) and a piece of a matrix to repack fail with a message and
// an error status instead of going to the host implementation, which would
// report success on the stored layout. A record the host implementation
// refuses is still declined to it, and a matrix of stored-layout widths
// only still takes such offsets on the host.
TEST_F(D3d12Qmatmul, RepackedBlocksNeverGoToTheHost) {
    ASSERT_NE(context(), nullptr);
    const int32_t nbc[8] = {0, 0, 1, 0, 1, 1, 1, 0};
    const matrix_t m = random_matrix(2, nbc, 33);
    const auto [blocks, metas, indices] = upload_repacked(m);
    buffer_t *x = upload(std::vector<float>(m.cols() + 1, 0.5f));
    const size_t outputs = 16 * static_cast<size_t>(m.nbr);
    buffer_t *y = upload(std::vector<float>(outputs + 1, -7.0f));
    const std::vector<float> repacked = [&] {
        std::vector<float> bytes(m.blocks.size() / 4);
        EXPECT_EQ(d3d12_buffer_read(device(), blocks, bytes.data(), 0, static_cast<int32_t>(m.blocks.size())),
                  KR_STATUS_SUCCESS);
        return bytes;
    }();

    const struct {
        const char *what;
        int32_t y_offset, x_offset;
        bool refused_call;    // the second dispatch's list reset fails with E_INVALIDARG
        kr_status_t status;
        std::vector<int64_t> codes;
    } cases[] = {
        {"x offset of 2 bytes", 0, 2, false, KR_STATUS_RUNTIME_ERROR, {ERROR_CODE_INVALID_ARGUMENT}},
        {"y offset of 2 bytes", 2, 0, false, KR_STATUS_RUNTIME_ERROR, {ERROR_CODE_INVALID_ARGUMENT}},
        {"a refused call", 0, 0, true, KR_STATUS_RUNTIME_ERROR, {ERROR_CODE_D3D12_COMMUNICATION}},
        // y holds one float after M outputs: from byte 8 one is missing.
        {"y one float short (the host refuses)", 8, 0, false, KR_STATUS_INVALID_ARGUMENT,
         {ERROR_CODE_INVALID_ARGUMENT}},
    };
    for (const auto &c : cases) {
        qmatmul_args_t args = {y, x, indices, metas, blocks, 1, m.nbr, {}, c.y_offset, c.x_offset};
        memcpy(args.nbc, m.nbc, sizeof(m.nbc));
        error_stack_begin();
        if (c.refused_call) d3d12_test_fail_call(TEST_CALL_LIST_RESET, 1, static_cast<int32_t>(E_INVALIDARG));
        EXPECT_EQ(run_op(context(), OP_QMATMUL, &args), c.status) << c.what;
        EXPECT_EQ(take_error_codes(), c.codes) << c.what;
        if (!c.refused_call) {
            EXPECT_EQ(download(y, outputs + 1), std::vector<float>(outputs + 1, -7.0f)) << c.what;
        }
    }

    // A piece inside the matrix fails the same way; one outside it is the
    // host implementation's to refuse. The blocks stay as repacked.
    for (const auto &[first_row, row_count, status] :
         {std::tuple<int32_t, int32_t, kr_status_t>{0, 1, KR_STATUS_RUNTIME_ERROR}, {1, 2, KR_STATUS_INVALID_ARGUMENT}}) {
        repack_args_t piece = {blocks, m.nbr, {}};
        memcpy(piece.nbc, m.nbc, sizeof(m.nbc));
        piece.width = 3;
        piece.first_row = first_row;
        piece.row_count = row_count;
        error_stack_begin();
        EXPECT_EQ(run_op(context(), OP_REPACK_WEIGHTS, &piece), status) << "rows " << first_row << " + " << row_count;
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_INVALID_ARGUMENT});
    }
    std::vector<float> after(repacked.size());
    ASSERT_EQ(d3d12_buffer_read(device(), blocks, after.data(), 0, static_cast<int32_t>(m.blocks.size())),
              KR_STATUS_SUCCESS);
    EXPECT_EQ(memcmp(after.data(), repacked.data(), m.blocks.size()), 0);
    for (buffer_t *buffer : {blocks, metas, indices, x, y}) free_buffer(BACKEND_D3D12, device(), buffer);
}

// A missing buffer in either op's record is the host implementation's to
// report (100, status 3); the device never reaches into it.
TEST_F(D3d12Qmatmul, MissingBuffersAreReportedByTheHost) {
    ASSERT_NE(context(), nullptr);
    const int32_t nbc[8] = {0, 0, 1, 0, 0, 0, 0, 0};
    const matrix_t m = random_matrix(1, nbc, 35);
    const auto [blocks, metas, indices] = upload_repacked(m);
    buffer_t *x = upload(std::vector<float>(m.cols(), 0.5f));
    buffer_t *y = upload(std::vector<float>(16 * m.nbr, -7.0f));
    for (int missing = 0; missing < 5; missing++) {
        buffer_t *buffers[5] = {y, x, indices, metas, blocks};
        buffers[missing] = nullptr;
        qmatmul_args_t args = {buffers[0], buffers[1], buffers[2], buffers[3], buffers[4], 1, m.nbr, {}, 0, 0};
        memcpy(args.nbc, m.nbc, sizeof(m.nbc));
        error_stack_begin();
        EXPECT_EQ(run_op(context(), OP_QMATMUL, &args), KR_STATUS_INVALID_ARGUMENT) << "buffer " << missing;
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_NULL_ARGUMENT}) << "buffer " << missing;
    }
    repack_args_t repack = {nullptr, m.nbr, {}};
    memcpy(repack.nbc, m.nbc, sizeof(m.nbc));
    error_stack_begin();
    EXPECT_EQ(run_op(context(), OP_REPACK_WEIGHTS, &repack), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_NULL_ARGUMENT});
    for (buffer_t *buffer : {blocks, metas, indices, x, y}) free_buffer(BACKEND_D3D12, device(), buffer);
}

// Widths 1, 2, 4 and 8 keep the stored layout, so the product still
// declines an offset that is not a whole float, without a message: the
// host implementation reads those blocks as they are.
TEST_F(D3d12Qmatmul, StoredLayoutWidthsStillDeclineSuchOffsets) {
    ASSERT_NE(context(), nullptr);
    const int32_t nbc[8] = {1, 1, 0, 1, 0, 0, 0, 1};
    const matrix_t m = random_matrix(2, nbc, 34);
    const auto [blocks, metas, indices] = upload_repacked(m);
    buffer_t *x = upload(std::vector<float>(m.cols() + 1, 0.5f));
    buffer_t *y = upload(std::vector<float>(16 * m.nbr + 1, -7.0f));
    const backend_op_fn product = (*backend_op_table[OP_QMATMUL])[BACKEND_D3D12];
    for (const auto &[y_offset, x_offset] : {std::pair<int32_t, int32_t>{0, 2}, {2, 0}}) {
        qmatmul_args_t args = {y, x, indices, metas, blocks, 1, m.nbr, {}, y_offset, x_offset};
        memcpy(args.nbc, m.nbc, sizeof(m.nbc));
        error_stack_begin();
        EXPECT_EQ(product(device(), context()->op_state[OP_QMATMUL], &args), KR_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(take_error_codes().empty());
    }
    for (buffer_t *buffer : {blocks, metas, indices, x, y}) free_buffer(BACKEND_D3D12, device(), buffer);
}

}  // namespace
