// The quantised matrix product on the test device: weights repacked once by
// the device, then multiplied on both paths, against the host implementation
// (tests/d3d12/qmatmul_check.h); and a matrix of stored-layout widths only,
// which needs no repack.
#include "qmatmul/qmatmul.h"
#include "tests/d3d12/d3d12_fixture.h"
#include "tests/d3d12/qmatmul_check.h"

namespace {

int32_t list_resets() { return d3d12_test_call_count(TEST_CALL_LIST_RESET); }

class D3d12Qmatmul : public D3d12Test {};

TEST_F(D3d12Qmatmul, EveryWidthOnBothPaths) {
    ASSERT_NE(context(), nullptr);
    check_qmatmul_on_both_paths(context(), list_resets);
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

}  // namespace
