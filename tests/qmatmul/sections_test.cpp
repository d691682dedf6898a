// The sectioned block layout of the SSE4.1, AVX and AVX2 levels (known
// bytes, round trips at every width through an independent field table)
// and the activation quantiser of their integer path.
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <vector>

#include "qmatmul/sections.h"
#include "qmatmul_fixture.h"

namespace {

// One piece of a code in the sectioned layout: `bits` bits at `word_bit` of
// row r's word (word_bytes wide) of the section at `offset` hold bits
// [code_bit, code_bit + bits) of code (r, column).
struct field_t {
    int offset, word_bytes, word_bit, column, code_bit, bits;
};

std::vector<field_t> section_fields(int b) {
    std::vector<field_t> fields;
    auto whole = [&](int offset, int word_bytes, int first_column, int columns, int width) {
        for (int c = 0; c < columns; c++) fields.push_back({offset, word_bytes, width * c, first_column + c, 0, width});
    };
    switch (b) {
        case 1: whole(0, 1, 0, 8, 1); break;
        case 2: whole(0, 2, 0, 8, 2); break;
        case 3:
            whole(0, 2, 0, 5, 3);
            fields.push_back({0, 2, 15, 7, 2, 1});
            whole(32, 1, 5, 2, 3);
            fields.push_back({32, 1, 6, 7, 0, 2});
            break;
        case 4:
            whole(0, 2, 0, 4, 4);
            whole(32, 2, 4, 4, 4);
            break;
        case 5:
            whole(0, 4, 0, 6, 5);
            fields.push_back({0, 4, 30, 7, 0, 2});
            whole(64, 1, 6, 1, 5);
            fields.push_back({64, 1, 5, 7, 2, 3});
            break;
        case 6:
            whole(0, 4, 0, 5, 6);
            fields.push_back({0, 4, 30, 7, 0, 2});
            whole(64, 2, 5, 2, 6);
            fields.push_back({64, 2, 12, 7, 2, 4});
            break;
        case 7:
            whole(0, 4, 0, 4, 7);
            fields.push_back({0, 4, 28, 7, 0, 4});
            whole(64, 2, 4, 2, 7);
            fields.push_back({64, 2, 14, 7, 4, 2});
            whole(96, 1, 6, 1, 7);
            fields.push_back({96, 1, 7, 7, 6, 1});
            break;
        default:
            whole(0, 4, 0, 4, 8);
            whole(64, 4, 4, 4, 8);
            break;
    }
    return fields;
}

// The 128 codes of a sectioned block, read through the field table.
std::vector<uint8_t> read_sectioned(const uint8_t *block, int b) {
    std::vector<uint8_t> codes(128, 0);
    for (const field_t &f : section_fields(b)) {
        for (int r = 0; r < 16; r++) {
            uint32_t word = 0;
            for (int i = 0; i < f.word_bytes; i++) word |= static_cast<uint32_t>(block[f.offset + f.word_bytes * r + i]) << (8 * i);
            const uint32_t piece = (word >> f.word_bit) & ((1u << f.bits) - 1);
            codes[8 * r + f.column] = static_cast<uint8_t>(codes[8 * r + f.column] | (piece << f.code_bit));
        }
    }
    return codes;
}

void repack_sectioned(uint8_t *block, int b) {
    static void (*const entries[8])(uint8_t *) = {repack_stored,     repack_stored,     section_repack_b3,
                                                  section_repack_b4, section_repack_b5, section_repack_b6,
                                                  section_repack_b7, section_repack_b8};
    entries[b - 1](block);
}

std::vector<uint8_t> block_of_codes(int b, const std::vector<uint8_t> &codes) {
    std::vector<uint8_t> block(16 * static_cast<size_t>(b));
    pack_weight_block(b, codes.data(), block.data());
    return block;
}

// A repacked block whose every row has the same word in each section:
// each word repeated for the 16 rows, sections in order.
std::vector<uint8_t> sections_of(std::initializer_list<std::vector<uint8_t>> row_words) {
    std::vector<uint8_t> bytes;
    for (const std::vector<uint8_t> &word : row_words) {
        for (int r = 0; r < 16; r++) bytes.insert(bytes.end(), word.begin(), word.end());
    }
    return bytes;
}

// Blocks whose every row holds the same eight codes, with their known bytes.
TEST(SectionLayout, KnownBytes) {
    struct case_t {
        int bits;
        std::vector<uint8_t> row;
        std::vector<uint8_t> expected;
    };
    const case_t cases[] = {
        {3, {0, 1, 2, 3, 4, 5, 6, 7}, sections_of({{0x88, 0xC6}, {0xF5}})},
        {3, {0, 1, 2, 3, 4, 5, 6, 5}, sections_of({{0x88, 0xC6}, {0x75}})},
        {4, {1, 3, 5, 7, 9, 11, 13, 15}, sections_of({{0x31, 0x75}, {0xB9, 0xFD}})},
        {5, {1, 2, 3, 4, 5, 6, 7, 31}, sections_of({{0x41, 0x0C, 0x52, 0xCC}, {0xE7}})},
        {6, {1, 2, 3, 4, 5, 6, 7, 63}, sections_of({{0x81, 0x30, 0x10, 0xC5}, {0xC6, 0xF1}})},
        {7, {1, 2, 3, 4, 5, 6, 7, 127}, sections_of({{0x01, 0xC1, 0x80, 0xF0}, {0x05, 0xC3}, {0x87}})},
    };
    for (const case_t &c : cases) {
        std::vector<uint8_t> codes(128);
        for (int i = 0; i < 128; i++) codes[i] = c.row[i % 8];
        std::vector<uint8_t> block = block_of_codes(c.bits, codes);
        repack_sectioned(block.data(), c.bits);
        EXPECT_EQ(block, c.expected) << c.bits << " bits";
    }
    // 8 bits, code (r, c) = 16r + c: words of bytes 16r + 0..3, then 16r + 4..7.
    std::vector<uint8_t> codes(128), expected(128);
    for (int r = 0; r < 16; r++) {
        for (int c = 0; c < 8; c++) {
            codes[8 * r + c] = static_cast<uint8_t>(16 * r + c);
            expected[(c < 4 ? 0 : 64) + 4 * r + c % 4] = static_cast<uint8_t>(16 * r + c);
        }
    }
    std::vector<uint8_t> block = block_of_codes(8, codes);
    repack_sectioned(block.data(), 8);
    EXPECT_EQ(block, expected);
}

// Random, all-zero and all-maximum blocks of every width come back through
// the field table unchanged; widths 1 and 2 stay byte for byte as stored.
TEST(SectionLayout, RoundTripEveryWidth) {
    std::mt19937 rng(5);
    for (int b = 1; b <= 8; b++) {
        const uint8_t top = static_cast<uint8_t>((1u << b) - 1);
        for (int kind = 0; kind < 3; kind++) {
            std::vector<uint8_t> codes(128);
            for (uint8_t &code : codes) code = kind == 0 ? 0 : kind == 1 ? top : static_cast<uint8_t>(rng() & top);
            const std::vector<uint8_t> stored = block_of_codes(b, codes);
            std::vector<uint8_t> block = stored;
            repack_sectioned(block.data(), b);
            EXPECT_EQ(read_sectioned(block.data(), b), codes) << b << " bits, kind " << kind;
            if (b <= 2) {
                EXPECT_EQ(block, stored);
            }
        }
    }
}

// ---- Activation quantiser ---------------------------------------------------

struct quantised_group_t {
    uint8_t codes[8];
    float min, scale, sum;
};

quantised_group_t quantise_one(const float x[8]) {
    quantised_group_t out;
    quantize_activations_args_t args = {x, out.codes, &out.min, &out.scale, &out.sum, 1, 1};
    quantize_activations_task(&args, 0);
    return out;
}

bool same_float(float a, float b) { return memcmp(&a, &b, 4) == 0 || (isnan(a) && isnan(b)); }

TEST(ActivationQuantiser, CaseTable) {
    const float tiny = 0x1p-149f;  // smallest positive subnormal
    struct case_t {
        const char *name;
        float x[8];
        float min, scale, sum;
        uint8_t codes[8];
    };
    const case_t cases[] = {
        {"equal values", {3.5f, 3.5f, 3.5f, 3.5f, 3.5f, 3.5f, 3.5f, 3.5f}, 3.5f, 0.0f, 28.0f, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"subnormal spread, scale 0",
         {0, tiny, 2 * tiny, 3 * tiny, 4 * tiny, 5 * tiny, 6 * tiny, 7 * tiny}, 0.0f, 0.0f, 28 * tiny,
         {0, 0, 0, 0, 0, 0, 0, 0}},
        // Half-way quotients round away from zero (2.5 -> 3, not 2).
        {"spread 0..255", {0, 255, 2.5f, 253.5f, 1, 127.5f, 3, 4}, 0.0f, 1.0f, 646.5f, {0, 255, 3, 254, 1, 128, 3, 4}},
        {"negative spread", {-255, 0, -127.5f, -0.5f, -1, -2, -254.5f, -3}, -255.0f, 1.0f, -643.5f,
         {0, 255, 128, 255, 254, 253, 1, 252}},
        // A NaN is skipped by the min and max chains, gets code 0 and
        // spoils the sum.
        {"NaN inside", {1, NAN, 256, 1, 1, 1, 1, 1}, 1.0f, 1.0f, NAN, {0, 0, 255, 0, 0, 0, 0, 0}},
        {"NaN first", {NAN, 1, 256, 1, 1, 1, 1, 1}, 1.0f, 1.0f, NAN, {0, 0, 255, 0, 0, 0, 0, 0}},
        // Infinities make the scale infinite: finite values get 0, the
        // infinity a NaN quotient and code 0 as well.
        {"+inf", {1, INFINITY, 2, 3, 4, 5, 6, 7}, 1.0f, INFINITY, INFINITY, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"-inf", {1, -INFINITY, 2, 3, 4, 5, 6, 7}, -INFINITY, INFINITY, -INFINITY, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"all NaN", {NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN}, NAN, NAN, NAN, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const case_t &c : cases) {
        const quantised_group_t got = quantise_one(c.x);
        EXPECT_TRUE(same_float(got.min, c.min)) << c.name << ": min " << got.min;
        EXPECT_TRUE(same_float(got.scale, c.scale)) << c.name << ": scale " << got.scale;
        EXPECT_TRUE(same_float(got.sum, c.sum)) << c.name << ": sum " << got.sum;
        for (int j = 0; j < 8; j++) EXPECT_EQ(got.codes[j], c.codes[j]) << c.name << ": code " << j;
    }
}

// Random groups: the reconstruction min + scale * code is within half a
// step of every value, and the sum is the left-to-right float sum.
TEST(ActivationQuantiser, ReconstructionWithinHalfAStep) {
    const std::vector<float> x = random_inputs(9, 8 * 300);
    for (size_t g = 0; g < 300; g++) {
        const quantised_group_t q = quantise_one(x.data() + 8 * g);
        float sum = x[8 * g];
        for (int j = 1; j < 8; j++) sum = sum + x[8 * g + j];
        ASSERT_TRUE(same_float(q.sum, sum)) << "group " << g;
        for (int j = 0; j < 8; j++) {
            const double back = static_cast<double>(q.min) + static_cast<double>(q.scale) * q.codes[j];
            ASSERT_LE(fabs(back - x[8 * g + j]), 0.5001 * q.scale) << "group " << g << ", value " << j;
        }
    }
}

// Slices cover every group exactly once; an empty slice writes nothing.
TEST(ActivationQuantiser, SlicesCoverEveryGroupOnce) {
    const std::vector<float> x = random_inputs(10, 8 * 7);
    std::vector<uint8_t> whole_codes(56), codes(56 + 8, 0xAA);
    std::vector<float> whole(21), parts(21 + 3, -1.0f);
    quantize_activations_args_t all = {x.data(), whole_codes.data(), whole.data(), whole.data() + 7, whole.data() + 14, 7, 1};
    quantize_activations_task(&all, 0);
    for (int32_t slices : {2, 3, 7}) {
        std::fill(codes.begin(), codes.end(), 0xAA);
        std::fill(parts.begin(), parts.end(), -1.0f);
        quantize_activations_args_t sliced = {x.data(), codes.data(), parts.data(), parts.data() + 8, parts.data() + 16, 7, slices};
        for (int32_t s = 0; s < slices; s++) quantize_activations_task(&sliced, static_cast<size_t>(s));
        EXPECT_TRUE(std::equal(whole_codes.begin(), whole_codes.end(), codes.begin())) << slices;
        EXPECT_EQ(codes[56], 0xAA);
        for (int g = 0; g < 7; g++) {
            EXPECT_EQ(parts[g], whole[g]);
            EXPECT_EQ(parts[8 + g], whole[7 + g]);
            EXPECT_EQ(parts[16 + g], whole[14 + g]);
        }
        EXPECT_EQ(parts[7], -1.0f);
    }
    quantize_activations_args_t empty = {x.data(), codes.data(), parts.data(), parts.data(), parts.data(), 2, 3};
    std::fill(codes.begin(), codes.end(), 0xAA);
    quantize_activations_task(&empty, 0);  // groups [0, 0)
    EXPECT_EQ(codes[0], 0xAA);
}

}  // namespace
