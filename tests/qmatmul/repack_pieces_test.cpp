// Op 52 on the CPU over pieces of a matrix (block rows of one width's
// region), as the loader runs it while reading: the pieces together give
// the bytes of one whole-matrix repack at every level and thread count.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "core/op_impls.h"
#include "qmatmul_fixture.h"

namespace {

// Repacks a copy of the matrix's blocks on `cpu`: the whole matrix at once
// (piece_rows 0), or each width's region in order in pieces of piece_rows
// block rows, with an empty piece before every region.
std::vector<uint8_t> repack_in_pieces(cpu_context_t &cpu, const quantised_matrix_t &matrix, int32_t piece_rows) {
    buffer_t *buffer = make_buffer(cpu.context, matrix.blocks);
    repack_args_t args = {};
    args.blocks = buffer;
    args.nbr = matrix.nbr;
    memcpy(args.nbc, matrix.nbc, sizeof(args.nbc));
    if (piece_rows == 0) {
        EXPECT_EQ(run_op(cpu.context, OP_REPACK_WEIGHTS, &args), KR_STATUS_SUCCESS);
    }
    for (int w = 1; piece_rows > 0 && w <= QMATMUL_MAX_BITS; w++) {
        if (matrix.nbc[w - 1] == 0) continue;
        args.width = w;
        args.first_row = 0;
        args.row_count = 0;
        EXPECT_EQ(run_op(cpu.context, OP_REPACK_WEIGHTS, &args), KR_STATUS_SUCCESS);
        for (int32_t h = 0; h < matrix.nbr; h += piece_rows) {
            args.first_row = h;
            args.row_count = std::min(piece_rows, matrix.nbr - h);
            EXPECT_EQ(run_op(cpu.context, OP_REPACK_WEIGHTS, &args), KR_STATUS_SUCCESS);
        }
    }
    std::vector<uint8_t> out = read_buffer<uint8_t>(cpu.context, buffer, matrix.blocks.size());
    memory_ops.buffer_free[BACKEND_CPU](cpu.context->backend, buffer);
    return out;
}

}  // namespace

// Every width, one block column to several; pieces of one block row, of
// three (a short last piece) and of the whole region.
TEST(RepackPieces, EqualTheWholeMatrixAtEveryLevel) {
    const quantised_matrix_t matrix = random_matrix(171, 7, {1, 2, 3, 2, 1, 3, 2, 4}, false);
    for (int32_t level = QMATMUL_ISA_AVX512F; level <= QMATMUL_ISA_SSE2; level++) {
        for (int threads : {1, 4}) {
            cpu_context_t cpu(threads, level);
            if (cpu.context == nullptr || qmatmul_levels[level].serving_isa_block != level) continue;
            const std::vector<uint8_t> whole = repack_in_pieces(cpu, matrix, 0);
            for (int32_t piece_rows : {1, 3, 7}) {
                EXPECT_EQ(repack_in_pieces(cpu, matrix, piece_rows), whole)
                    << "level " << level << ", " << threads << " threads, pieces of " << piece_rows;
            }
        }
    }
}

// The CPU's op refuses a piece outside the matrix (a width out of 1-8, rows
// before the first or past the last block row) and leaves every block as
// it was. Through run_op the refusal falls back to the host implementation,
// which keeps the stored layout, so the op is called directly.
TEST(RepackPieces, OutsideTheMatrixIsRefused) {
    const quantised_matrix_t matrix = random_matrix(171, 7, {1, 2, 3, 2, 1, 3, 2, 4}, false);
    cpu_context_t cpu(1, QMATMUL_ISA_AVX512F);
    if (cpu.context == nullptr) GTEST_SKIP() << "no CPU context";
    buffer_t *buffer = make_buffer(cpu.context, matrix.blocks);
    const backend_op_fn repack = (*backend_op_table[OP_REPACK_WEIGHTS])[BACKEND_CPU];
    struct piece_case_t {
        int32_t width, first_row, row_count;
    };
    const piece_case_t cases[] = {{9, 0, 1}, {-1, 0, 1}, {3, -1, 1}, {3, 0, -1}, {3, 0, 8}, {3, 7, 1}, {3, 5, 3}};
    for (const piece_case_t &c : cases) {
        repack_args_t args = {};
        args.blocks = buffer;
        args.nbr = matrix.nbr;
        memcpy(args.nbc, matrix.nbc, sizeof(args.nbc));
        args.width = c.width;
        args.first_row = c.first_row;
        args.row_count = c.row_count;
        EXPECT_EQ(repack(cpu.context->backend, nullptr, &args), KR_STATUS_INVALID_ARGUMENT)
            << "width " << c.width << ", rows " << c.first_row << " + " << c.row_count;
    }
    EXPECT_EQ(read_buffer<uint8_t>(cpu.context, buffer, matrix.blocks.size()), matrix.blocks);
    memory_ops.buffer_free[BACKEND_CPU](cpu.context->backend, buffer);
}
