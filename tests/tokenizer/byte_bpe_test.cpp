// Encoding with the byte-level kind.
#include <thread>

#include <gtest/gtest.h>

#include "tests/tokenizer/fixtures.h"

namespace {

using ids_t = std::vector<int32_t>;

// The fixture's single-byte tokens have ids equal to their byte values, so 'a' is the id of the
// token for a. Every case is encoded twice, plain and with both sequence flags set, and the two
// results must match.
TEST(ByteBpe, FixtureTable) {
    tokenizer_ptr tokenizer = load_ok(byte_bpe_section_bytes(byte_bpe_fixture()));
    struct case_t {
        const char *text;
        ids_t expected;
        const char *why;
    } cases[] = {
        {"a<s>xb", {'a', BB_S, 'x', 'b'}, "the shorter special <s> wins over <s>x"},
        {"<s>hi", {BB_S, 'h', 'i'}, "leading special"},
        {"hi<s><t>", {'h', 'i', BB_S, BB_T}, "trailing specials side by side"},
        {"<t>", {BB_T}, "only a special"},
        {"<|endoftext|>", {BB_EOT}, "the special that is also a vocabulary text"},
        {" world", {BB_G_WORLD}, "the space byte is U+0120 and merges with world"},
        {"hello world", {'h', 'e', 'l', 'l', 'o', BB_G_WORLD}, "two pre-split pieces"},
        {"abc", {BB_AB, 'c'}, "equal ranks: the left pair first"},
        {"bcab", {BB_BC, BB_AB}, "equal ranks, both merge"},
        {"<s", {'<', 's'}, "a partial special is text"},
    };
    for (const case_t &c : cases) {
        encoded_t plain = encode_text(tokenizer.get(), c.text);
        EXPECT_EQ(plain.status, KR_STATUS_SUCCESS) << c.why;
        EXPECT_EQ(plain.ids, c.expected) << c.why;
        // The begin- and end-of-sequence flags change nothing.
        EXPECT_EQ(encode_ids(tokenizer.get(), c.text, true, true), c.expected) << c.why;
    }
    // Empty text with both flags gives success, no ids and a null id array, so the flags add no
    // tokens here either.
    encoded_t empty = encode_text(tokenizer.get(), "", true, true);
    EXPECT_EQ(empty.status, KR_STATUS_SUCCESS);
    EXPECT_TRUE(empty.ids.empty());
    EXPECT_TRUE(empty.ids_null);
}

TEST(ByteBpe, TextOutsideThePatternIsDropped) {
    // With the pre-split pattern \p{L}+ only runs of letters become pieces: "ab12cd" gives the
    // pieces ab and cd, and the digits are never encoded.
    tokenizer_ptr tokenizer = load_ok(byte_bpe_section_bytes(byte_bpe_fixture("\\p{L}+")));
    EXPECT_EQ(encode_ids(tokenizer.get(), "ab12cd"), (ids_t{BB_AB, 'c', 'd'}));
    encoded_t digits = encode_text(tokenizer.get(), "12");
    // Text that yields no piece at all is a success with a null id array, not an error.
    EXPECT_EQ(digits.status, KR_STATUS_SUCCESS);
    EXPECT_TRUE(digits.ids_null);
}

TEST(ByteBpe, InvalidUtf8BecomesTheReplacementCharacter) {
    tokenizer_ptr tokenizer = load_ok(byte_bpe_section_bytes(byte_bpe_fixture()));
    // The byte 0xFF is not valid UTF-8, so it is encoded as the three bytes of U+FFFD, each one a
    // byte token.
    EXPECT_EQ(encode_ids(tokenizer.get(), "a\xFF"), (ids_t{'a', 0xEF, 0xBF, 0xBD}));
}

// Long whitespace runs exceed ICU's default backtracking stack with this
// pattern (about 400k spaces); the limit grows with the run, so they encode.
TEST(ByteBpe, LongWhitespaceRunEncodes) {
    tokenizer_ptr tokenizer = load_ok(byte_bpe_section_bytes(byte_bpe_fixture()));
    // 450000 spaces is above the roughly 400k that overflow the default stack. Each space must
    // come out as its own byte token 0x20.
    const std::string spaces(450000, ' ');
    encoded_t result = encode_text(tokenizer.get(), spaces);
    ASSERT_EQ(result.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(result.ids, ids_t(spaces.size(), 0x20));
}

// A failing find is reported (562, status 7), never success with text left
// out: a pattern whose every repetition saves many groups still overflows.
TEST(ByteBpe, RegexFailureIsReported) {
    tokenizer_ptr tokenizer = load_ok(byte_bpe_section_bytes(byte_bpe_fixture(
        "(?:(a)(b)?(c)?(d)?(e)?(f)?(g)?(h)?(i)?(j)?(k)?(l)?(m)?(n)?(o)?(p)?)+(?!\\S)")));
    // On short input the pattern works: the run "aa" before the space is one piece, and b, which
    // the pattern cannot match, is dropped.
    EXPECT_EQ(encode_ids(tokenizer.get(), "aa b"), (ids_t{'a', 'a'}));
    // 300000 letters mean one repetition per letter, each saving many groups, so the match
    // overflows. Encoding must fail as a runtime error with no ids, leaving exactly the code 562
    // on the error stack.
    encoded_t result = encode_text(tokenizer.get(), std::string(300000, 'a'));
    EXPECT_EQ(result.status, KR_STATUS_RUNTIME_ERROR);
    EXPECT_TRUE(result.ids_null);
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{562}));
}

// One pre-split piece of 200k letters: the merge queue keeps this near-linear.
TEST(ByteBpe, LongPieceMerges) {
    tokenizer_ptr tokenizer = load_ok(byte_bpe_section_bytes(byte_bpe_fixture()));
    std::string word;
    // This builds a single piece of 200000 letters. Encoding must give exactly 100000 ids, every
    // one BB_AB.
    for (int i = 0; i < 100000; i++) word += "ab";
    ids_t ids = encode_ids(tokenizer.get(), word);
    ASSERT_EQ(ids.size(), 100000u);
    // ASSERT stops at the first wrong id and prints its index, instead of reporting up to 100000
    // failures.
    for (size_t i = 0; i < ids.size(); i++) ASSERT_EQ(ids[i], BB_AB) << i;
}

// A corpus of punctuation, code, numbers, several scripts, emoji, whitespace runs, specials and a
// soft hyphen, used for round trips and for the shared input of the threads.
const char *const mixed_corpus[] = {
    "Hello, world! It's a test: we'll see what they've done, isn't it?",
    "def f(x):\n    return x ** 2  # square\n\n\tprint(f(12))\n",
    "3.14159 + 2,718 = 5.85959; 1e-9; 0x1F; 1,000,000",
    "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C",  // Chinese
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80",  // Russian
    "emoji \xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD and \xE2\x9C\x93",
    "   leading, trailing   \n\n\n  runs of   whitespace\t\t  ",
    "caf\xC3\xA9 na\xC3\xAFve <s>special<t> \xC2\xAD soft hyphen",
    "<|endoftext|>next document",
};

TEST(ByteBpe, RoundTripOnMixedText) {
    tokenizer_ptr tokenizer = load_ok(byte_bpe_section_bytes(byte_bpe_fixture()));
    for (const char *text : mixed_corpus) {
        // Encoding and then decoding must return the input byte for byte and flag no invalid
        // UTF-8.
        decoded_t decoded = decode_ids(tokenizer.get(), encode_ids(tokenizer.get(), text));
        EXPECT_EQ(decoded.text, text);
        EXPECT_FALSE(decoded.invalid);
    }
}

// Encoding keeps no state in the tokenizer: several threads may share it.
TEST(ByteBpe, ConcurrentEncodingMatches) {
    tokenizer_ptr tokenizer = load_ok(byte_bpe_section_bytes(byte_bpe_fixture()));
    std::string text;
    for (const char *line : mixed_corpus) text += line;
    // The reference ids come from a single encode on this thread, before any worker starts.
    const ids_t expected = encode_ids(tokenizer.get(), text);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; t++) {
        // Each thread writes only its own slot of mismatches, so no element is shared between
        // threads; t is captured by value.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; i++) {
                int32_t count = 0, *ids = nullptr;
                // A failing status and ids that differ from the reference both count as
                // mismatches. ids is freed every round.
                if (tokenizer_encode(tokenizer.get(), text.c_str(), false, false, &count, &ids) != 0 ||
                    ids_t(ids, ids + count) != expected)
                    mismatches[t]++;
                free(ids);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    // Four zeros means all 80 encodes across the threads matched.
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
