// Tiny vocabularies of the three tokenizer kinds, shared by the tests.
#pragma once

#include <math.h>

#include <string>
#include <vector>

#include "tests/tokenizer/tokenizer_test_support.h"

// Kind 0, scored BPE with byte fallback.
inline scored_section_t scored_bpe_fixture() {
    scored_section_t s;
    s.texts = {
        "<unk>",   // 0
        "<s>",     // 1  begin of sequence
        "</s>",    // 2  end of sequence
        "<0x41>",  // 3  byte A
        "<0xC3>",  // 4  first byte of U+00E9
        "<0xA9>",  // 5  second byte of U+00E9
        "<0xE2>",  // 6  euro sign, byte 1
        "<0x82>",  // 7  euro sign, byte 2
        "<0xAC>",  // 8  euro sign, byte 3
        " ",       // 9
        "a",       // 10
        "b",       // 11
        "aa",      // 12
        "ab",      // 13
        " a",      // 14
        "c",       // 15
        "cc",      // 16 score -inf: never merged
        "<0xe2>",  // 17 lower case: not a byte token
        "  Hi",    // 18 two leading spaces
        "\xE2\x82\xAC",  // 19 the euro sign as one token
        "<0xFF>",  // 20 a byte that is never valid UTF-8
    };
    s.scores = {0, 0, 0, 0, 0, 0, 0, 0, 0, -10, -10, -10, -1, -2, -3, -10, -INFINITY, 0, 0, 0, 0};
    s.bos_id = 1;
    s.eos_id = 2;
    s.flags = 0;
    s.algorithm = 2;
    return s;
}

// Kind 0, unigram segmentation (algorithm 0).
inline scored_section_t unigram_fixture() {
    scored_section_t s;
    s.texts = {
        "<unk>",         // 0  also the id of pieces outside the vocabulary
        "<s>",           // 1
        "</s>",          // 2
        "a",             // 3
        "b",             // 4
        "ab",            // 5  same score as a and b: "ab" is one piece
        " ",             // 6
        "A",             // 7  target of fullwidth U+FF21
        "fi",            // 8  target of the ligature U+FB01
        "\xED\x95\x9C",  // 9  Hangul syllable U+D55C
        "c",             // 10
        "d",             // 11
        "cd",            // 12 ties with c + d: the smaller start wins
        "q",             // 13
        "azq",           // 14 loses to a + unknown z + q (the unknown step replaces)
    };
    s.scores = {-100, -100, -100, -1, -1, -1, -1, -1, -1, -1, -1, -1, -2, -1, -31.5f};
    s.bos_id = 1;
    s.eos_id = 2;
    s.algorithm = 0;
    return s;
}

// Kind 2 over the unigram fixture: own ids in the outer order.
inline remapped_section_t remapped_fixture() {
    remapped_section_t s;
    s.inner = unigram_fixture();
    s.texts = {
        "<s>",    // 0 begin of sequence
        "<pad>",  // 1
        "</s>",   // 2 end of sequence
        "<unk>",  // 3 unknown
        "a",      // 4
        "b",      // 5
        "ab",     // 6
        " ",      // 7
        "  Hi",   // 8 two leading spaces
    };
    s.bos_id = 0;
    s.eos_id = 2;
    s.reserved = 1;
    s.unknown_id = 3;
    s.checked_values = {7, 0, 3};
    return s;
}

// Kind 1: the 256 byte characters (ids 0-255, id = byte value), a few merges
// and four specials.
enum : int32_t {
    BB_G_W = 256,       // "Ġw" (space + w)
    BB_OR = 257,        // "or"
    BB_G_WOR = 258,     // "Ġwor"
    BB_LD = 259,        // "ld"
    BB_G_WORLD = 260,   // "Ġworld"
    BB_AB = 261,        // "ab"
    BB_BC = 262,        // "bc"
    BB_EOT = 263,       // "<|endoftext|>", in the vocabulary and a special
    BB_S = 264,         // special "<s>"
    BB_SX = 265,        // special "<s>x"
    BB_T = 266,         // special "<t>"
};

inline byte_bpe_section_t byte_bpe_fixture(const std::string &pattern = gpt2_pattern()) {
    byte_bpe_section_t s;
    s.eos_id = BB_EOT;
    s.vocab_texts = byte_level_characters();
    const std::string space = "\xC4\xA0";  // U+0120, the space byte's character
    for (const char *text : {"w", "or", "wor", "ld", "world"})
        s.vocab_texts.push_back((text[0] == 'w' ? space : std::string()) + text);
    s.vocab_texts.push_back("ab");
    s.vocab_texts.push_back("bc");
    s.vocab_texts.push_back("<|endoftext|>");
    s.special_texts = {"<|endoftext|>", "<s>x", "<s>", "<t>"};
    s.special_ids = {BB_EOT, BB_SX, BB_S, BB_T};
    const int32_t G = 0x20;  // the space byte's id
    s.merges = {{G, 'w'}, {'o', 'r'}, {BB_G_W, BB_OR}, {'l', 'd'}, {BB_G_WOR, BB_LD},
                {'a', 'b'}, {'b', 'c'}};
    s.ranks = {0, 1, 2, 3, 4, 5, 5};  // ab and bc share a rank
    s.pattern = pattern;
    s.icu_blob = inert_icu_data_blob();
    return s;
}
