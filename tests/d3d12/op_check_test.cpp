// The Direct3D 12 ops are checked against their host implementations in the
// shared GPU op-check table (tests/gpu, backend "d3d12"), which fails an op
// whose slot is empty unless the backend lists it as not implemented. Here,
// in the backend's own program: every op of the backend has its slot and
// its state hook, so none of them falls back to the host unnoticed because
// its shaders are missing from the build.
#include "tests/d3d12/d3d12_fixture.h"

namespace {

TEST_F(D3d12Test, EveryOpIsInstalled) {
    const uint32_t ops[] = {
        OP_ADD,          OP_MUL,          OP_ADD_ROW,         OP_ADD_ROW_SCALAR, OP_MUL_ADD_ROW,
        OP_GELU_TANH,    OP_GELU_ERF,     OP_SILU,            OP_COPY,           OP_ZERO,
        OP_LAYER_NORM,   OP_RMS_NORM,     OP_ROPE_APPLY,      OP_ROPE_TABLE_SCALED, OP_SWAP_AXES,
        OP_TOPK_SOFTMAX, OP_KV_APPEND_U8, OP_ATTENTION_KV_U8, OP_QMATMUL,        OP_REPACK_WEIGHTS,
    };
    for (uint32_t op : ops) {
        ASSERT_NE(backend_op_table[op], nullptr) << "op " << op;
        EXPECT_NE((*backend_op_table[op])[BACKEND_D3D12], nullptr) << "op " << op;
        EXPECT_NE((*op_state_create_table[op])[BACKEND_D3D12], nullptr) << "op " << op;
    }
}

}  // namespace
