// Decoding ids to text, token text, the UTF-8 checker and streaming.
#include <gtest/gtest.h>

#include "tests/tokenizer/fixtures.h"

namespace {

using ids_t = std::vector<int32_t>;

// One decode expectation: previous_id is the token taken as decoded just before ids, which decides
// whether leading spaces are dropped.
struct decode_case_t {
    ids_t ids;
    int32_t previous_id;
    std::string text;
    utf8_fault_t fault;
    const char *why;
};

// invalid must be set exactly when the expected fault is not UTF8_FAULT_NONE, and the fault kind
// must match as well.
void check_decode(const tokenizer_t *tokenizer, const std::vector<decode_case_t> &cases) {
    for (const decode_case_t &c : cases) {
        decoded_t result = decode_ids(tokenizer, c.ids, c.previous_id);
        EXPECT_EQ(result.status, KR_STATUS_SUCCESS) << c.why;
        EXPECT_EQ(result.text, c.text) << c.why;
        EXPECT_EQ(result.invalid, c.fault != UTF8_FAULT_NONE) << c.why;
        EXPECT_EQ(result.fault, c.fault) << c.why;
    }
}

TEST(Decode, ScoredKind) {
    tokenizer_ptr tokenizer = load_ok(scored_section_bytes(scored_bpe_fixture()));
    // In the scored kind, upper-case <0xNN> tokens become raw bytes, and an unfinished UTF-8 tail
    // gives empty text with INCOMPLETE. An invalid byte cuts the text there, and ids outside the
    // vocabulary are skipped. After bos (previous 1), only the first token loses its leading
    // spaces.
    check_decode(tokenizer.get(), {
        {{6, 7, 8}, -1, "\xE2\x82\xAC", UTF8_FAULT_NONE, "euro sign from three byte tokens"},
        {{6, 7}, -1, "", UTF8_FAULT_INCOMPLETE, "the first two bytes alone: held back"},
        {{3}, -1, "A", UTF8_FAULT_NONE, "<0x41>"},
        {{17}, -1, "<0xe2>", UTF8_FAULT_NONE, "lower case is not a byte token"},
        {{18}, 1, "Hi", UTF8_FAULT_NONE, "all leading spaces dropped after bos"},
        {{18}, 5, "  Hi", UTF8_FAULT_NONE, "kept after any other token"},
        {{10, 18}, 1, "a  Hi", UTF8_FAULT_NONE, "only the first token loses spaces"},
        {{10, 7, 10}, -1, "a", UTF8_FAULT_INVALID, "stray continuation byte cuts there"},
        {{10, 20}, -1, "a", UTF8_FAULT_INVALID, "0xFF can never be valid"},
        {{}, 1, "", UTF8_FAULT_NONE, "no ids"},
        {{10, 999, -4, 11}, -1, "ab", UTF8_FAULT_NONE, "ids outside the vocabulary add nothing"},
    });
    // token_text shows a lone byte token as an escaped \xNN, while a byte sequence that forms a
    // whole character comes back as its text.
    EXPECT_EQ(token_text(tokenizer.get(), 6), "\\xE2");
    EXPECT_EQ(token_text(tokenizer.get(), 20), "\\xFF");
    EXPECT_EQ(token_text(tokenizer.get(), 19), "\xE2\x82\xAC");
    EXPECT_EQ(token_text(tokenizer.get(), 18), "  Hi");
    EXPECT_EQ(token_text(tokenizer.get(), 17), "<0xe2>");
}

TEST(Decode, RemappedKind) {
    tokenizer_ptr tokenizer = load_ok(remapped_section_bytes(remapped_fixture()));
    // In this fixture the bos id is 0: after it the leading spaces of the first token go, and
    // after id 3 they stay.
    check_decode(tokenizer.get(), {
        {{8}, 0, "Hi", UTF8_FAULT_NONE, "leading spaces dropped after bos"},
        {{8}, 3, "  Hi", UTF8_FAULT_NONE, "kept otherwise"},
        {{4, 8}, 0, "a  Hi", UTF8_FAULT_NONE, "later tokens keep theirs"},
        {{}, 0, "", UTF8_FAULT_NONE, "no ids"},
    });
    EXPECT_EQ(token_text(tokenizer.get(), 6), "ab");
}

TEST(Decode, ByteLevelKind) {
    tokenizer_ptr tokenizer = load_ok(byte_bpe_section_bytes(byte_bpe_fixture()));
    // Specials decode verbatim even between ordinary tokens, and unknown or negative ids add
    // nothing.
    check_decode(tokenizer.get(), {
        {{'a', BB_EOT, BB_G_WORLD}, -1, "a<|endoftext|> world", UTF8_FAULT_NONE,
         "a special between ordinary tokens is verbatim"},
        {{0x20}, -1, " ", UTF8_FAULT_NONE, "U+0120 is the space"},
        {{0xE2, 0x82}, -1, "", UTF8_FAULT_INCOMPLETE, "incomplete tail"},
        {{'a', 0x80, 'b'}, -1, "a", UTF8_FAULT_INVALID, "stray continuation byte"},
        {{}, -1, "", UTF8_FAULT_NONE, "no ids"},
        {{'a', 5000, -1, 'b'}, -1, "ab", UTF8_FAULT_NONE, "unknown ids add nothing"},
    });
    EXPECT_EQ(token_text(tokenizer.get(), BB_G_WORLD), " world");
    EXPECT_EQ(token_text(tokenizer.get(), BB_S), "<s>");
    EXPECT_EQ(token_text(tokenizer.get(), 0xE2), "\\xE2");
}

TEST(Decode, ByteLevelTextOutsideTheTableIsSkipped) {
    // Gives BB_BC a text with a character outside the byte table, and drops the last merge along
    // with its rank.
    auto s = byte_bpe_fixture();
    s.vocab_texts[BB_BC] = "x\xE2\x82\xACy";  // the euro sign is no byte character
    s.merges.pop_back();                          // b + c no longer has a token
    s.ranks.pop_back();
    tokenizer_ptr tokenizer = load_ok(byte_bpe_section_bytes(s));
    // Decoding skips the character with no byte mapping and keeps the x and the y on either side.
    EXPECT_EQ(decode_ids(tokenizer.get(), {BB_BC}).text, "xy");
}

TEST(Decode, Utf8Checker) {
    // position is the byte offset of the first fault, -1 when there is none. Only the structure is
    // checked, so overlong forms, surrogates and values above U+10FFFF pass. A sequence cut by the
    // end of the text is INCOMPLETE, but one cut by another byte is INVALID.
    struct case_t {
        const char *text;
        int32_t position;
        utf8_fault_t fault;
    } cases[] = {
        {"", -1, UTF8_FAULT_NONE},
        {"plain", -1, UTF8_FAULT_NONE},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", -1, UTF8_FAULT_NONE},
        {"\xC0\x80", -1, UTF8_FAULT_NONE},          // overlong: not checked
        {"\xED\xA0\x80", -1, UTF8_FAULT_NONE},      // surrogate: not checked
        {"\xF5\x80\x80\x80", -1, UTF8_FAULT_NONE},  // above U+10FFFF: not checked
        {"ab\x80", 2, UTF8_FAULT_INVALID},
        {"\xF8\x80\x80\x80\x80", 0, UTF8_FAULT_INVALID},
        {"a\xE2\x82", 1, UTF8_FAULT_INCOMPLETE},
        {"a\xE2\x82z", 1, UTF8_FAULT_INVALID},
        {"\xF0\x9F\x98", 0, UTF8_FAULT_INCOMPLETE},
    };
    for (const case_t &c : cases) {
        utf8_fault_t fault;
        EXPECT_EQ(find_utf8_fault(c.text, &fault), c.position) << c.text;
        EXPECT_EQ(fault, c.fault) << c.text;
        // The plain checker must report the same position as the one that also returns the fault
        // kind.
        EXPECT_EQ(find_invalid_utf8(c.text), c.position) << c.text;
    }
}

// The streaming rule of a generation loop: decode the pending ids after the
// last emitted one; hold them while the text ends incomplete; on an invalid
// byte emit the lossy text (U+FFFD) so later text still streams.
std::string stream(const tokenizer_t *tokenizer, const ids_t &ids, int32_t first_previous) {
    // pending holds ids not yet emitted, and previous is the last emitted id, so each batch
    // decodes with the same leading-space rule as a full decode.
    std::string emitted;
    ids_t pending;
    int32_t previous = first_previous;
    for (int32_t id : ids) {
        pending.push_back(id);
        decoded_t decoded = decode_ids(tokenizer, pending, previous);
        std::string piece;
        if (!decoded.invalid) {
            piece = decoded.text;
        } else if (decoded.fault == UTF8_FAULT_INVALID) {
            bool incomplete = false;
            char *text = nullptr;
            EXPECT_EQ(tokenizer_decode_lossy(tokenizer, pending.data(), (int32_t)pending.size(),
                                             previous, &incomplete, &text),
                      KR_STATUS_SUCCESS);
            piece = text;
            free(text);
            if (incomplete) continue;
        } else {
            // An incomplete tail alone: wait for further ids.
            continue;
        }
        emitted += piece;
        // The next batch decodes as following the last emitted id.
        previous = pending.back();
        pending.clear();
    }
    return emitted;
}

TEST(Decode, StreamingEqualsFullDecode) {
    tokenizer_ptr bpe = load_ok(byte_bpe_section_bytes(byte_bpe_fixture()));
    const std::string text =
        "na\xC3\xAFve \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80 <s> world \xE2\x82\xAC!";
    ids_t ids = encode_ids(bpe.get(), text);
    EXPECT_EQ(stream(bpe.get(), ids, -1), text);

    // A stray byte no longer holds back everything after it.
    ids_t broken = {'a', 0x80, 'b', 0xE2, 0x82, 0xAC, 'c'};
    // 'a' is emitted, 0x80 alone is invalid and is emitted as U+FFFD, then 'b'. 0xE2 and 0x82 are
    // held until 0xAC completes the euro sign, then 'c' follows.
    EXPECT_EQ(stream(bpe.get(), broken, -1), "a\xEF\xBF\xBD" "b\xE2\x82\xAC" "c");

    tokenizer_ptr scored = load_ok(scored_section_bytes(scored_bpe_fixture()));
    ids_t scored_ids = {18, 6, 7, 8, 20, 10, 6};
    // 18 after bos gives "Hi", 6 and 7 are held until 8 completes the euro sign, 20 becomes U+FFFD
    // and 10 gives "a". The final 6 stays pending and is never emitted.
    EXPECT_EQ(stream(scored.get(), scored_ids, 1), "Hi\xE2\x82\xAC\xEF\xBF\xBD" "a");
}

TEST(Decode, ScoredRoundTrip) {
    tokenizer_ptr tokenizer = load_ok(scored_section_bytes(scored_bpe_fixture()));
    for (const char *text : {"aab", "ab\xE2\x82\xAC\xC3\xA9 a", "cc ab"}) {
        // The bos flag makes ids[0] the bos id. It is split off and passed as previous, so the
        // body decodes under the after-bos rule and must give back the exact text.
        ids_t ids = encode_ids(tokenizer.get(), text, true, false);
        ids_t body(ids.begin() + 1, ids.end());
        EXPECT_EQ(decode_ids(tokenizer.get(), body, ids[0]).text, text);
    }
}

}  // namespace
