// Op 52 on the CPU at the SSE2 level: the bit-plane layout of widths 3, 5, 6
// and 7, stored widths untouched, thread counts and empty matrices.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/op_impls.h"
#include "qmatmul_fixture.h"

namespace {

// Reads code (r, c) of a block in the SSE2 layout through the plane table:
// (offset, plane width, first code bit) per plane.
struct plane_t {
    // Per plane: the byte offset of the plane in the block, the bytes each 8-code row takes in it
    // (equal to its bits per code), and the code bit where its bits land.
    int offset, width, first_bit;
};
// Widths 3, 5, 6 and 7 are split into planes whose byte counts sum to 16 * bits; width 7, for
// example, takes 64 bytes of low 4 bits, then 32 bytes of bits 4-5 at offset 64, then 16 bytes of
// bit 6 at offset 96, 112 in all.
std::vector<plane_t> sse2_planes(int bits) {
    switch (bits) {
        case 3: return {{0, 2, 0}, {32, 1, 2}};
        case 5: return {{0, 4, 0}, {64, 1, 4}};
        case 6: return {{0, 4, 0}, {64, 2, 4}};
        case 7: return {{0, 4, 0}, {64, 2, 4}, {96, 1, 6}};
        default: return {{0, bits, 0}};
    }
}
// Rebuilds one code by taking its bits from each plane in turn and ORing them into place.
uint32_t sse2_code(const uint8_t *block, int bits, int r, int c) {
    uint32_t code = 0;
    for (const plane_t &plane : sse2_planes(bits)) {
        uint64_t word = 0;
        // Row r of a plane is plane.width bytes long, read little-endian into one word; for width
        // 3's first plane, row 2 is bytes 4 and 5.
        for (int i = 0; i < plane.width; i++) word |= static_cast<uint64_t>(block[plane.offset + plane.width * r + i]) << (8 * i);
        // Code c takes plane.width bits starting at bit plane.width * c of the row word, shifted
        // up to the plane's first code bit.
        code |= static_cast<uint32_t>((word >> (plane.width * c)) & ((1u << plane.width) - 1)) << plane.first_bit;
    }
    return code;
}

// Repacks a copy of `blocks` with op 52 on a `threads`-thread SSE2 context.
std::vector<uint8_t> repack_sse2(const std::vector<uint8_t> &blocks, int32_t nbr, const std::vector<int32_t> &nbc,
                                 int threads = 2) {
    cpu_context_t cpu(threads, QMATMUL_ISA_SSE2);
    buffer_t *buffer = make_buffer(cpu.context, blocks);
    // Fields after nbc start at zero, so width is 0 and the whole matrix is repacked.
    repack_args_t args = {buffer, nbr, {}};
    for (int b = 0; b < 8; b++) args.nbc[b] = nbc[b];
    EXPECT_EQ(run_op(cpu.context, OP_REPACK_WEIGHTS, &args), KR_STATUS_SUCCESS);
    // The op rewrites the buffer in place, so the result is read back at the input's size.
    std::vector<uint8_t> out = read_buffer<uint8_t>(cpu.context, buffer, blocks.size());
    memory_ops.buffer_free[BACKEND_CPU](cpu.context->backend, buffer);
    return out;
}

// i % 8 gives all 16 rows the same 8 codes, packed in the stored layout of 16 * bits bytes.
std::vector<uint8_t> block_of_rows(int bits, const std::vector<uint8_t> &row) {
    uint8_t codes[128];
    for (int i = 0; i < 128; i++) codes[i] = row[i % 8];
    std::vector<uint8_t> block(16 * bits);
    pack_weight_block(bits, codes, block.data());
    return block;
}

// Concatenates each byte pattern its count of times; {{0xE4, 0xE4}, 16} gives 32 bytes.
std::vector<uint8_t> repeat(std::initializer_list<std::pair<std::vector<uint8_t>, int>> parts) {
    std::vector<uint8_t> bytes;
    for (const auto &part : parts) {
        for (int i = 0; i < part.second; i++) bytes.insert(bytes.end(), part.first.begin(), part.first.end());
    }
    return bytes;
}

TEST(RepackSse2, KnownPlaneBytes) {
    struct case_t {
        int bits;
        std::vector<uint8_t> row;
        std::vector<uint8_t> expected;
    };
    // Expected sizes match the block: width 3 is 32 + 16 = 48 bytes and width 7 is 64 + 32 + 16 =
    // 112 bytes.
    const case_t cases[] = {
        {3, {0, 1, 2, 3, 4, 5, 6, 7}, repeat({{{0xE4, 0xE4}, 16}, {{0xF0}, 16}})},
        {3, {1, 2, 3, 4, 5, 6, 7, 0}, repeat({{{0x39, 0x39}, 16}, {{0x78}, 16}})},
        {7, {1, 2, 3, 4, 5, 6, 7, 127}, repeat({{{0x21, 0x43, 0x65, 0xF7}, 16}, {{0x00, 0xC0}, 16}, {{0x80}, 16}})},
    };
    for (const case_t &c : cases) {
        std::vector<int32_t> nbc(8, 0);
        nbc[c.bits - 1] = 1;
        EXPECT_EQ(repack_sse2(block_of_rows(c.bits, c.row), 1, nbc), c.expected) << c.bits << " bits";
    }
}

// Random, all-zero and all-max codes at every width come back through the
// plane table; widths 1, 2, 4 and 8 keep their bytes; 1 and 8 threads
// write the same bytes.
TEST(RepackSse2, RoundTripEveryWidth) {
    std::mt19937 rng(131);
    for (int bits = 1; bits <= 8; bits++) {
        // fill 0 draws random codes, 1 sets all to zero and 2 sets all to the width's maximum.
        for (int fill = 0; fill < 3; fill++) {
            std::vector<int32_t> nbc(8, 0);
            nbc[bits - 1] = 3;
            const int32_t nbr = 5;
            // 15 blocks, one for each of the 5 block rows times 3 block columns, with 128 codes
            // per block.
            std::vector<uint8_t> codes(static_cast<size_t>(15 * 128)), blocks;
            const uint32_t max = (1u << bits) - 1;
            for (uint8_t &code : codes) code = static_cast<uint8_t>(fill == 0 ? rng() & max : fill == 1 ? 0 : max);
            for (int i = 0; i < 15; i++) {
                std::vector<uint8_t> block(16 * bits);
                pack_weight_block(bits, codes.data() + 128 * i, block.data());
                blocks.insert(blocks.end(), block.begin(), block.end());
            }
            const std::vector<uint8_t> repacked = repack_sse2(blocks, nbr, nbc, 1);
            EXPECT_EQ(repack_sse2(blocks, nbr, nbc, 8), repacked) << bits << " bits: thread counts differ";
            // These widths have a single plane, so the bytes must come out unchanged.
            if (bits == 1 || bits == 2 || bits == 4 || bits == 8) {
                EXPECT_EQ(repacked, blocks) << bits << " bits changed";
            }
            for (int i = 0; i < 15; i++) {
                for (int j = 0; j < 128; j++) {
                    // Block i begins at 16 * bits * i; code j sits at row j / 8, column j % 8.
                    ASSERT_EQ(sse2_code(repacked.data() + 16 * bits * i, bits, j / 8, j % 8), codes[128 * i + j])
                        << bits << " bits, fill " << fill << ", block " << i << ", code " << j;
                }
            }
        }
    }
}

// Mixed widths: each region is converted with its own width; no block rows
// or no block columns change nothing.
TEST(RepackSse2, MixedRegionsAndEmptyMatrices) {
    const quantised_matrix_t matrix = random_matrix(141, 3, {1, 1, 2, 1, 1, 2, 1, 1}, false);
    const std::vector<int32_t> nbc(matrix.nbc, matrix.nbc + 8);
    const std::vector<uint8_t> repacked = repack_sse2(matrix.blocks, matrix.nbr, nbc);
    // byte moves through the regions in width order, each region holding nbr * nbc blocks of 16 *
    // b bytes.
    int64_t byte = 0;
    for (int b = 1; b <= 8; b++) {
        for (int64_t i = 0; i < matrix.nbr * matrix.nbc[b - 1]; i++, byte += 16 * b) {
            uint8_t codes[128];
            read_weight_block(b, matrix.blocks.data() + byte, codes);
            for (int j = 0; j < 128; j++) ASSERT_EQ(sse2_code(repacked.data() + byte, b, j / 8, j % 8), codes[j]) << b << " bits";
        }
    }
    // With no block rows, or no block columns, there are no blocks to convert.
    EXPECT_EQ(repack_sse2(matrix.blocks, 0, nbc), matrix.blocks);
    EXPECT_EQ(repack_sse2(matrix.blocks, matrix.nbr, std::vector<int32_t>(8, 0)), matrix.blocks);
}

}  // namespace
