// The Windows build's shader bytecode (backends/d3d12/bytecode, made by
// scripts/d3d12_bytecode.sh): every shader of the table is a shader-model
// 5.0 compute program in a well-formed DXBC container with the chunks the
// Direct3D 12 runtime reads. That the bytes were made from the HLSL sources
// as they stand is the test d3d12_bytecode_matches_sources.
#include <gtest/gtest.h>
#include <stdint.h>

#include <set>
#include <string>

#include "backends/d3d12/d3d12_backend.h"

namespace {

#include "backends/d3d12/bytecode/bytecode.inc"

struct shader_words_t {
    const char *name;
    const uint32_t *words;
    uint32_t count;
};

const shader_words_t kShaders[] = {
#define KR_SHADER_WORDS(name) {#name, name##_dxbc, static_cast<uint32_t>(sizeof(name##_dxbc) / 4)},
    KR_D3D12_SHADERS(KR_SHADER_WORDS)
#undef KR_SHADER_WORDS
};

std::string tag(uint32_t word) { return std::string(reinterpret_cast<const char *>(&word), 4); }

constexpr uint32_t OPCODE_CUSTOM_DATA = 53;  // its length is the next word
constexpr uint32_t OPCODE_DCL_THREAD_GROUP = 155;

// The program chunk: its version token, its length, and instructions whose
// lengths add up to it, one of them the thread-group declaration.
void check_program(const uint32_t *program, uint32_t words) {
    ASSERT_GE(words, 2u);
    EXPECT_EQ(program[0] >> 16, 5u) << "not a compute program";
    EXPECT_EQ((program[0] >> 4) & 0xF, 5u) << "major version";
    EXPECT_EQ(program[0] & 0xF, 0u) << "minor version";
    ASSERT_EQ(program[1], words);
    bool thread_group = false;
    for (uint32_t at = 2; at < words;) {
        const uint32_t opcode = program[at] & 0x7FF;
        const uint32_t length = opcode == OPCODE_CUSTOM_DATA ? (at + 1 < words ? program[at + 1] : 0)
                                                             : (program[at] >> 24) & 0x7F;
        ASSERT_GT(length, 0u) << "instruction at word " << at;
        if (opcode == OPCODE_DCL_THREAD_GROUP) thread_group = true;
        at += length;
        ASSERT_LE(at, words) << "an instruction runs past the program";
    }
    EXPECT_TRUE(thread_group) << "no thread-group size";
}

TEST(D3d12Bytecode, EveryShaderIsAShaderModel50ComputeContainer) {
    for (const shader_words_t &shader : kShaders) {
        SCOPED_TRACE(shader.name);
        const uint32_t *words = shader.words;
        ASSERT_GE(shader.count, 8u);
        EXPECT_EQ(tag(words[0]), "DXBC");
        EXPECT_EQ(words[5], 1u) << "container version";
        EXPECT_EQ(words[6], shader.count * 4) << "container size";
        const uint32_t chunks = words[7];
        ASSERT_LE(8 + chunks, shader.count);
        std::set<std::string> tags;
        for (uint32_t i = 0; i < chunks; i++) {
            const uint32_t offset = words[8 + i];
            ASSERT_EQ(offset % 4, 0u);
            ASSERT_LE(offset / 4 + 2, shader.count);
            const uint32_t size = words[offset / 4 + 1];
            ASSERT_EQ(size % 4, 0u);
            ASSERT_LE(offset / 4 + 2 + size / 4, shader.count) << "chunk " << i << " runs past the container";
            tags.insert(tag(words[offset / 4]));
            if (tag(words[offset / 4]) == "SHEX") check_program(&words[offset / 4 + 2], size / 4);
        }
        EXPECT_EQ(tags, (std::set<std::string>{"ISGN", "OSGN", "RDEF", "SHEX", "STAT"}));
    }
}

}  // namespace
