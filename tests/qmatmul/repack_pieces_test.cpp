// Op 52 on the CPU over pieces of a matrix (block rows of one width's
// region), as the loader runs it while reading: the pieces together give
// the bytes of one whole-matrix repack at every level and thread count.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "core/error_stack.h"
#include "core/op_impls.h"
#include "qmatmul_fixture.h"
#include "support/error_stack_helpers.h"

namespace {

// Repacks a copy of the matrix's blocks on `cpu`: the whole matrix at once
// (piece_rows 0), or each width's region in order in pieces of piece_rows
// block rows, with an empty piece before every region.
std::vector<uint8_t> repack_in_pieces(cpu_context_t &cpu, const quantised_matrix_t &matrix, int32_t piece_rows) {
    buffer_t *buffer = make_buffer(cpu.context, matrix.blocks);
    repack_args_t args = repack_record(buffer, matrix);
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

// A piece outside the matrix (a width out of 1-8, rows before the first or
// past the last block row) is refused through run_op: the CPU's op declines
// it and the host implementation reports it (101, status 3); every block is
// left as it was, so no later product reads stored blocks as repacked.
TEST(RepackPieces, OutsideTheMatrixIsRefused) {
    const quantised_matrix_t matrix = random_matrix(171, 7, {1, 2, 3, 2, 1, 3, 2, 4}, false);
    // The baseline level, which every machine has (its widths 3, 5, 6 and 7
    // are rewritten when repacked).
    cpu_context_t cpu(1, QMATMUL_ISA_SSE2);
    ASSERT_NE(cpu.context, nullptr);
    buffer_t *buffer = make_buffer(cpu.context, matrix.blocks);
    struct piece_case_t {
        int32_t width, first_row, row_count;
    };
    const piece_case_t cases[] = {{9, 0, 1}, {-1, 0, 1}, {3, -1, 1}, {3, 0, -1}, {3, 0, 8}, {3, 7, 1}, {3, 5, 3}};
    for (const piece_case_t &c : cases) {
        const repack_args_t args = repack_record(buffer, matrix, c.width, c.first_row, c.row_count);
        error_stack_begin();
        EXPECT_EQ(run_op(cpu.context, OP_REPACK_WEIGHTS, &args), KR_STATUS_INVALID_ARGUMENT)
            << "width " << c.width << ", rows " << c.first_row << " + " << c.row_count;
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{ERROR_CODE_INVALID_ARGUMENT});
    }
    EXPECT_EQ(read_buffer<uint8_t>(cpu.context, buffer, matrix.blocks.size()), matrix.blocks);
    memory_ops.buffer_free[BACKEND_CPU](cpu.context->backend, buffer);
}
