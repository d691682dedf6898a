// The stored format: scale words, the bit packing of every width and the
// library's unpackers against the test-side writer and reader.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "qmatmul/qmatmul.h"
#include "support/weight_blocks.h"

namespace {

TEST(QmatmulFormat, ScaleWordValues) {
    struct case_t {
        uint16_t word;
        float value;
    };
    const case_t cases[] = {
        {0x0000, 0.0f},       {0x8000, -0.0f},        {0x7FFF, 63.9375f},           {0xFFFF, -63.9375f},
        {0x0001, 0x1p-35f},   {0x0400, 0.0f},         {0x5123, 0.008880615234375f}, {0xD123, -0.008880615234375f},
        {0x4E00, 0.0078125f}, {0x5100, 0.0078125f},
    };
    for (const case_t &c : cases) {
        const float value = scale_word_value(c.word);
        EXPECT_EQ(value, c.value) << std::hex << c.word;
        EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << std::hex << c.word;
        EXPECT_EQ(static_cast<double>(value), scale_word_double(c.word)) << std::hex << c.word;
    }
}

// A block of 16 identical rows.
std::vector<uint8_t> repeated_row(const std::vector<uint8_t> &row) {
    std::vector<uint8_t> codes(128);
    for (int i = 0; i < 128; i++) codes[i] = row[i % 8];
    return codes;
}

void (*const unpackers[9])(const uint8_t *, uint32_t *) = {
    nullptr, nullptr, nullptr, unpack_bits3, nullptr, unpack_bits5, unpack_bits6, unpack_bits7, nullptr};

TEST(QmatmulFormat, StoredRowBytes) {
    struct case_t {
        int bits;
        std::vector<uint8_t> bytes;
    };
    // The row 1, 2, 3, 4, 5, 6, 7, 0 at the widths whose rows straddle bytes.
    const case_t cases[] = {
        {3, {0xD1, 0x58, 0x1F}},
        {5, {0x41, 0x0C, 0x52, 0xCC, 0x01}},
        {6, {0x81, 0x30, 0x10, 0x85, 0x71, 0x00}},
        {7, {0x01, 0xC1, 0x80, 0x50, 0x30, 0x1C, 0x00}},
    };
    const std::vector<uint8_t> codes = repeated_row({1, 2, 3, 4, 5, 6, 7, 0});
    for (const case_t &c : cases) {
        std::vector<uint8_t> block(16 * c.bits);
        pack_weight_block(c.bits, codes.data(), block.data());
        for (int r = 0; r < 16; r++) {
            for (int i = 0; i < c.bits; i++) ASSERT_EQ(block[c.bits * r + i], c.bytes[i]) << c.bits << " bits, row " << r;
        }
        uint32_t unpacked[128], generic[128];
        unpackers[c.bits](block.data(), unpacked);
        unpack_block_codes(block.data(), c.bits, generic);
        for (int i = 0; i < 128; i++) {
            EXPECT_EQ(unpacked[i], codes[i]) << c.bits << " bits, code " << i;
            EXPECT_EQ(generic[i], codes[i]) << c.bits << " bits, code " << i;
        }
    }
}

// Random, all-zero and all-max blocks at every width: the test-side writer
// and reader, the generic bit reader and the width unpackers agree.
TEST(QmatmulFormat, RoundTripEveryWidth) {
    std::mt19937 rng(101);
    for (int bits = 1; bits <= 8; bits++) {
        for (int fill = 0; fill < 3; fill++) {
            uint8_t codes[128];
            for (int i = 0; i < 128; i++) {
                const uint8_t max = static_cast<uint8_t>((1u << bits) - 1);
                codes[i] = fill == 0 ? static_cast<uint8_t>(rng() & max) : fill == 1 ? 0 : max;
            }
            std::vector<uint8_t> block(16 * bits);
            pack_weight_block(bits, codes, block.data());
            uint8_t read_back[128];
            read_weight_block(bits, block.data(), read_back);
            uint32_t generic[128], unpacked[128];
            unpack_block_codes(block.data(), bits, generic);
            if (unpackers[bits] != nullptr) unpackers[bits](block.data(), unpacked);
            for (int i = 0; i < 128; i++) {
                ASSERT_EQ(read_back[i], codes[i]) << bits << " bits, fill " << fill << ", code " << i;
                ASSERT_EQ(generic[i], codes[i]) << bits << " bits, fill " << fill << ", code " << i;
                if (unpackers[bits] != nullptr) {
                    ASSERT_EQ(unpacked[i], codes[i]) << bits << " bits, code " << i;
                }
            }
        }
    }
}

// The writer puts blocks in regions by width, [block row][block column],
// and metas in the same order.
TEST(QmatmulFormat, WriterRegionOrder) {
    const int32_t nbc[8] = {1, 0, 2, 0, 0, 0, 0, 0};  // K = 24: one 1-bit column, two 3-bit columns
    const int32_t nbr = 2;
    std::vector<uint8_t> codes(32 * 24, 0);
    std::vector<uint16_t> scales(2 * nbr * 3);
    for (size_t i = 0; i < scales.size(); i++) scales[i] = static_cast<uint16_t>(i + 1);
    codes[16 * 24 + 8] = 5;  // block row 1, block column 1 (first 3-bit), row 0, column 0
    const quantised_matrix_t matrix = write_quantised_matrix(nbr, nbc, codes, scales, {});
    ASSERT_EQ(matrix.blocks.size(), 2u * 16 + 4u * 48);
    // 1-bit region: 2 blocks of 16 bytes; 3-bit region: h 0 (k 0, 1), h 1 (k 0, 1).
    EXPECT_EQ(matrix.blocks[32 + 2 * 48], 5);
    const std::vector<uint16_t> expected_metas = {1, 2, 7, 8, 3, 4, 5, 6, 9, 10, 11, 12};
    EXPECT_EQ(matrix.metas, expected_metas);
    const qmatmul_region_t region = qmatmul_region(nbr, nbc, 3);
    EXPECT_EQ(region.column, 1);
    EXPECT_EQ(region.meta_index, 2);
    EXPECT_EQ(region.block_byte, 32);
}

}  // namespace

namespace {

// The level rule and the tables built from the level list: every entry is
// filled, and a level without kernels of its own takes kernels, repack
// entries and buffer sizes of one and the same lower level, so a matrix is
// always multiplied in the layout it was repacked into.
TEST(QmatmulTables, LevelRuleAndFallback) {
    struct case_t {
        int32_t flags;
        int32_t isa_block;
    };
    const case_t cases[] = {
        {0, QMATMUL_ISA_SSE2},
        {ISA_SSE4_1, QMATMUL_ISA_SSE41},
        {ISA_SSE4_1 | ISA_AVX, QMATMUL_ISA_AVX},
        {ISA_SSE4_1 | ISA_AVX | ISA_AVX2, QMATMUL_ISA_AVX2},
        {ISA_SSE4_1 | ISA_AVX | ISA_AVX2 | ISA_AVX512F, QMATMUL_ISA_AVX512F},
        {ISA_AVX512F, QMATMUL_ISA_AVX512F},
        {ISA_AVX2, QMATMUL_ISA_AVX2},
    };
    for (const case_t &c : cases) EXPECT_EQ(qmatmul_isa_block(c.flags), c.isa_block) << "flags " << c.flags;

    EXPECT_EQ(qmatmul_levels[QMATMUL_ISA_SSE2].serving_isa_block, QMATMUL_ISA_SSE2);
    for (int32_t level = 0; level < QMATMUL_ISA_BLOCKS; level++) {
        const int32_t serving = qmatmul_levels[level].serving_isa_block;
        ASSERT_GE(serving, level);
        EXPECT_EQ(qmatmul_levels[serving].serving_isa_block, serving);
        EXPECT_STREQ(qmatmul_levels[level].name, qmatmul_levels[serving].name);
        EXPECT_EQ(qmatmul_levels[level].group_bytes_per_group, qmatmul_levels[serving].group_bytes_per_group);
        EXPECT_EQ(qmatmul_levels[level].scratch_alignment, qmatmul_levels[serving].scratch_alignment);
        for (int b = 0; b < QMATMUL_MAX_BITS; b++) {
            ASSERT_NE(qmatmul_kernel_table.matvec[level][b], nullptr);
            ASSERT_NE(qmatmul_kernel_table.matmul[level][b], nullptr);
            ASSERT_NE(qmatmul_kernel_table.band[level][b], nullptr);
            ASSERT_NE(qmatmul_kernel_table.row[level][b], nullptr);
            ASSERT_NE(repack_table[level][b], nullptr);
            EXPECT_EQ(qmatmul_kernel_table.matvec[level][b], qmatmul_kernel_table.matvec[serving][b]);
            EXPECT_EQ(qmatmul_kernel_table.matmul[level][b], qmatmul_kernel_table.matmul[serving][b]);
            EXPECT_EQ(qmatmul_kernel_table.band[level][b], qmatmul_kernel_table.band[serving][b]);
            EXPECT_EQ(qmatmul_kernel_table.row[level][b], qmatmul_kernel_table.row[serving][b]);
            EXPECT_EQ(repack_table[level][b], repack_table[serving][b]);
        }
    }
    // Path 1 follows path 0 in memory, then the block kernels of path 1 and
    // path 0: entry column * 40 + isa_block * 8 + (b - 1).
    EXPECT_EQ(sizeof(qmatmul_kernel_table_t), 160 * sizeof(void *));
}

}  // namespace
