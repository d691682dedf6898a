// The quantised matrix product on the test device: weights repacked once by
// the device, then multiplied on both paths, against the host implementation
// (tests/d3d12/qmatmul_check.h); and a matrix of stored-layout widths only,
// which needs no repack.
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
#include "tests/d3d12/qmatmul_check.h"

namespace {

int32_t list_resets() { return d3d12_test_call_count(TEST_CALL_LIST_RESET); }

// The tests below need the weights in buffers of their own: the matrix's
// blocks repacked by the device, its scale words and column order.
class D3d12Qmatmul : public D3d12Test {
  protected:
    struct weights_t {
        buffer_t *blocks, *metas, *indices;
    };
    weights_t upload_repacked(const qmatmul_matrix_t &m) {
        const weights_t w = {d3d12_bytes_buffer(context(), m.blocks.data(), m.blocks.size()),
                             d3d12_bytes_buffer(context(), m.metas.data(), m.metas.size() * 4),
                             d3d12_bytes_buffer(context(), m.indices.data(), m.indices.size() * 4)};
        repack_args_t repack = {w.blocks, m.nbr, {}};
        memcpy(repack.nbc, m.nbc, sizeof(m.nbc));
        EXPECT_EQ(run_op(context(), OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
        return w;
    }
};

TEST_F(D3d12Qmatmul, EveryWidthOnBothPaths) {
    ASSERT_NE(context(), nullptr);
    check_qmatmul_on_both_paths(context(), list_resets);
}

// Past a group clamp lowered to 2: the repack shaders' loops over block rows
// and columns (16 of each a group) take a second round on 33 of each, and
// the matrix-vector product's over block rows (8 a group) a third; on the
// dense path the dequantising loop over 17 block rows (8 a group) and the
// product's over 3 x 3 tiles of 128 x 128 (272 outputs, 260 input rows)
// take a second. Each thread stays below the 65535 loop iterations Mesa's
// CPU driver runs an invocation for: one input row for the wide repacked
// matrix, 64 input columns for the dense product.
TEST_F(D3d12Qmatmul, RepackAndProductPastALoweredGroupClamp) {
    d3d12_set_group_clamp(2);
    ASSERT_NE(context(), nullptr);
    const int32_t repacked_widths[8] = {0, 0, 33, 0, 33, 33, 33, 0};
    check_qmatmul(context(), random_qmatrix(33, repacked_widths, 7), 1, list_resets);
    const int32_t every_width[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    check_qmatmul(context(), random_qmatrix(17, every_width, 8), 260, list_resets);
}

TEST_F(D3d12Qmatmul, OnlyStoredLayoutWidthsDispatchNoRepack) {
    ASSERT_NE(context(), nullptr);
    const int32_t nbc[8] = {0, 0, 0, 4, 0, 0, 0, 0};
    const qmatmul_matrix_t m = random_qmatrix(2, nbc, 32);
    buffer_t *blocks = d3d12_bytes_buffer(context(), m.blocks.data(), m.blocks.size());
    repack_args_t repack = {blocks, m.nbr, {0, 0, 0, 4, 0, 0, 0, 0}};
    const int32_t slots = device()->slots_used;
    EXPECT_EQ(run_op(context(), OP_REPACK_WEIGHTS, &repack), KR_STATUS_SUCCESS);
    EXPECT_EQ(device()->slots_used, slots);
    free_buffer(BACKEND_D3D12, device(), blocks);
}

// Once the device has repacked 3-, 5-, 6- and 7-bit blocks, only its shaders
// can read them: through run_op a Direct3D 12 call refused with
// E_INVALIDARG and a piece of a matrix to repack fail with a message and an
// error status instead of going to the host implementation, which would
// report success on the stored layout; so does a byte offset that is not a
// whole float. A record the host implementation refuses is still declined
// to it, and so is such an offset with a matrix of stored-layout widths
// only (the host refuses it too).
TEST_F(D3d12Qmatmul, RepackedBlocksNeverGoToTheHost) {
    ASSERT_NE(context(), nullptr);
    const int32_t nbc[8] = {0, 0, 1, 0, 1, 1, 1, 0};
    const qmatmul_matrix_t m = random_qmatrix(2, nbc, 33);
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
    const qmatmul_matrix_t m = random_qmatrix(1, nbc, 35);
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
    const qmatmul_matrix_t m = random_qmatrix(2, nbc, 34);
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
