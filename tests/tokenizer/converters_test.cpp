// Conversions of public tokenizer data formats into sections, on small inputs
// written in those formats.
#include <gtest/gtest.h>

#include "tests/tokenizer/fixtures.h"

namespace {

using ids_t = std::vector<int32_t>;

// encoder.json text of a string, escaping as the published file does.
std::string json_string(const std::string &utf8) {
    std::string out = "\"";
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
            i++;
        } else if (c < 0x80) {
            out += (char)c;
            i++;
        } else {  // two-byte characters only in this vocabulary
            uint32_t cp = (uint32_t)(c & 0x1F) << 6 | ((unsigned char)utf8[i + 1] & 0x3F);
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", cp);
            out += escape;
            i += 2;
        }
    }
    return out + "\"";
}

TEST(Converters, Gpt2EncoderAndMerges) {
    std::vector<std::string> texts = byte_level_characters();
    // Each entry's id is its position in texts, so the four added texts take the last four ids and
    // <|endoftext|> gets the last one, 259, as the checks below expect.
    for (const char *text : {"\xC4\xA0w", "or", "\xC4\xA0wor", "<|endoftext|>"}) texts.push_back(text);
    std::string json = "{";
    for (size_t i = 0; i < texts.size(); i++)
        json += (i ? ", " : "") + json_string(texts[i]) + ": " + std::to_string(i);
    json += "}";
    // A version line comes before three merge rules, and the check below expects exactly three
    // merges.
    const std::string merges = "#version: 0.2\n\xC4\xA0 w\no r\n\xC4\xA0w or\n";

    byte_bpe_section_t section;
    std::string error;
    ASSERT_TRUE(gpt2_section(json, merges, &section, &error)) << error;
    EXPECT_EQ(section.merges.size(), 3u);
    EXPECT_EQ(section.eos_id, 259);
    tokenizer_ptr tokenizer = load_ok(byte_bpe_section_bytes(section));
    // In " work" the space-w pair and the o-r pair merge, then join into id 258. k stays a byte
    // token and the special becomes the single id 259.
    EXPECT_EQ(encode_ids(tokenizer.get(), " work<|endoftext|>"), (ids_t{258, 'k', 259}));
    EXPECT_EQ(tokenizer_vocab_size(tokenizer.get()), 260);

    // An id map that does not start at 0 must fail, and so must a merge whose parts are not in the
    // vocabulary.
    EXPECT_FALSE(gpt2_section("{\"a\": 1}", "", &section, &error)) << "ids must start at 0";
    EXPECT_FALSE(gpt2_section(json, "x zz\n", &section, &error)) << "merge outside the vocabulary";
}

TEST(Converters, JsonEscapes) {
    std::vector<std::pair<std::string, int64_t>> entries;
    std::string error;
    // Covers a surrogate-pair escape joined into one four-byte UTF-8 character, an escaped quote
    // and backslash, a negative value and \n.
    ASSERT_TRUE(parse_json_string_to_int(
        "{ \"\\ud83d\\ude00\": 1, \"a\\\"b\\\\\": -2, \"\\n\": 30 }", &entries, &error))
        << error;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first, "\xF0\x9F\x98\x80");
    EXPECT_EQ(entries[1].first, "a\"b\\");
    EXPECT_EQ(entries[1].second, -2);
    EXPECT_EQ(entries[2].first, "\n");
    // A missing colon is a parse error.
    EXPECT_FALSE(parse_json_string_to_int("{\"a\" 1}", &entries, &error));
}

// One piece per line as text, tab, score; a piece's id is its line index, as the numbered comments
// show.
const char *const spm_vocab =
    "<unk>\t0\n"
    "<s>\t0\n"
    "</s>\t0\n"
    "\xE2\x96\x81" "a\t-1\n"   // 3: " a"
    "b\t-2\n"                  // 4
    "\xE2\x96\x81\t-3\n"       // 5: " "
    "a\t-4\n";                 // 6

TEST(Converters, SentencePieceVocabularies) {
    std::string error;
    scored_section_t unigram;
    ASSERT_TRUE(spm_scored_section(spm_vocab, 0, &unigram, &error)) << error;
    EXPECT_EQ(unigram.texts[3], " a");
    EXPECT_EQ(unigram.bos_id, 1);
    EXPECT_EQ(unigram.eos_id, 2);
    // Control pieces get a score below -1e8, so the lattice never picks them over real pieces.
    EXPECT_LT(unigram.scores[0], -1e8f) << "control pieces never win the lattice";
    tokenizer_ptr tokenizer = load_ok(scored_section_bytes(unigram));
    // The text is encoded as " a", "b", " a", with bos 1 before and eos 2 after.
    EXPECT_EQ(encode_ids(tokenizer.get(), "ab a", true, true), (ids_t{1, 3, 4, 3, 2}));

    remapped_section_t remapped;
    ASSERT_TRUE(spm_remapped_section(spm_vocab, &remapped, &error)) << error;
    tokenizer = load_ok(remapped_section_bytes(remapped));
    // Inner pieces i >= 3 are outer ids i + 1.
    EXPECT_EQ(encode_ids(tokenizer.get(), "ab a", true, true), (ids_t{0, 4, 5, 4, 2}));
    // Outer ids 4 and 5 after bos 0 decode to "ab": the leading space of " a" is dropped after
    // bos.
    EXPECT_EQ(decode_ids(tokenizer.get(), {4, 5}, 0).text, "ab");
}

}  // namespace
