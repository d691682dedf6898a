// Encoding with the scored kind (BPE and unigram) and the remapped kind.
#include <math.h>

#include <gtest/gtest.h>

#include "tests/tokenizer/fixtures.h"
#include "support/memory_stream.h"

namespace {

using ids_t = std::vector<int32_t>;

// One row of an encoding table: the input text, whether to add the begin and end ids, the ids
// expected and a reason printed with any failed expectation.
struct encode_case_t {
    const char *text;
    bool add_bos, add_eos;
    ids_t expected;
    const char *why;
};

// Encodes each row with encode_text and checks status and ids; the reason and the text go into the
// failure message so a failing row can be found in a long table.
void check_cases(const tokenizer_t *tokenizer, const std::vector<encode_case_t> &cases) {
    for (const encode_case_t &c : cases) {
        encoded_t result = encode_text(tokenizer, c.text, c.add_bos, c.add_eos);
        EXPECT_EQ(result.status, KR_STATUS_SUCCESS) << c.why;
        EXPECT_EQ(result.ids, c.expected) << c.why << " (text \"" << c.text << "\")";
        // An empty expectation also requires that no id buffer was handed back, so empty output is
        // a null pointer rather than a zero-length allocation.
        if (c.expected.empty()) {
            EXPECT_TRUE(result.ids_null) << c.why;
        }
    }
}

TEST(ScoredBpe, FixtureTable) {
    tokenizer_ptr plain = load_ok(scored_section_bytes(scored_bpe_fixture()));
    check_cases(plain.get(), {
        {"", false, false, {}, "empty text: no ids, ids NULL"},
        {"", true, true, {1, 2}, "empty text with both flags"},
        {"ab", false, false, {13}, "a + b merge into ab"},
        {"aab", false, false, {12, 11}, "aa (-1) merges before ab (-2)"},
        {"aaaa", false, false, {12, 12}, "two pairs"},
        // Equal scores pop in heap order: the pair at the end is merged second,
        // before the middle pairs, which leaves the middle a alone.
        {"aaaaa", false, false, {12, 10, 12}, "heap-order tie"},
        {"\xC3\xA9", false, false, {4, 5}, "U+00E9 falls back to its two byte tokens"},
        {"\xE2\x82\xAC", false, false, {19}, "the euro sign is a token itself"},
        {"cc", false, false, {15, 15}, "a -inf merge is never taken"},
        {"ccab", false, false, {15, 15, 13}, "merging stops at the -inf candidate only"},
        {"\xFF", false, false, {20}, "invalid UTF-8: a one-byte character and its byte token"},
        {"a", true, true, {1, 10, 2}, "begin and end of sequence around the body"},
    });

    auto spaced = scored_bpe_fixture();
    spaced.flags = 1;  // add_leading_space
    tokenizer_ptr leading = load_ok(scored_section_bytes(spaced));
    check_cases(leading.get(), {
        {"", false, false, {}, "no leading space for empty text"},
        {"a", false, false, {14}, "the leading space merges with a"},
        {"b", true, false, {1, 9, 11}, "space, then b"},
    });

    // Flags 2 behave like flags 0.
    auto flags2 = scored_bpe_fixture();
    flags2.flags = 2;
    tokenizer_ptr two = load_ok(scored_section_bytes(flags2));
    // Flags 2 load, but they add no leading space: "aab" gives the same ids, 12 then 11, as with
    // flags 0.
    EXPECT_EQ(encode_ids(two.get(), "aab"), encode_ids(plain.get(), "aab"));
}

// The special lookup finds the greatest special text that is less than or equal to the remaining
// input and tries only that one entry, never a shorter special that would also match.
TEST(ScoredBpe, SpecialProbeTriesOneEntry) {
    scored_section_t s;
    s.texts = {
        "<unk>",  // 0
        "a",      // 1
        "b",      // 2
        "c",      // 3
        "ab",     // 4 special; never merged (-inf)
        "abd",    // 5 special
        "abb",    // 6 special
    };
    // The -inf score on "ab" keeps a + b from ever merging, so id 4 can only come from the special
    // lookup.
    s.scores = {0, -1, -1, -1, -INFINITY, -1, -1};
    s.special_ids = {4, 5};
    tokenizer_ptr ab_abd = load_ok(scored_section_bytes(s));
    // The greatest special <= "abc" is ab, a prefix: taken.
    EXPECT_EQ(encode_ids(ab_abd.get(), "abc"), (ids_t{4, 3}));
    s.special_ids = {4, 6};
    tokenizer_ptr ab_abb = load_ok(scored_section_bytes(s));
    // The greatest special <= "abc" is abb, not a prefix: ab is not tried.
    EXPECT_EQ(encode_ids(ab_abb.get(), "abc"), (ids_t{1, 2, 3}));
    // For "abbc" the greatest special not above it is "abb", a prefix, so it is taken and c
    // follows as id 3.
    EXPECT_EQ(encode_ids(ab_abb.get(), "abbc"), (ids_t{6, 3}));
}

TEST(ScoredBpe, MissingTokensBecomeTheUnknownId) {
    auto s = unigram_fixture();
    // Algorithm 2 runs BPE, but this vocabulary has no "<0xNN>" byte tokens, so a character
    // without its own token can only become the unknown id 0.
    s.algorithm = 2;  // no byte tokens in this vocabulary
    tokenizer_ptr tokenizer = load_ok(scored_section_bytes(s));
    // U+00E9 has neither a token nor byte tokens: -1 never reaches the caller.
    EXPECT_EQ(encode_ids(tokenizer.get(), "a\xC3\xA9"), (ids_t{3, 0, 0}));
}

// ---- Unigram ------------------------------------------------------------------

std::vector<std::string> segment(const scored_vocab_t *model, const std::string &text,
                                 kr_status_t *status = nullptr) {
    // unigram_segment returns its pieces in one malloc'd buffer of count NUL-terminated strings
    // placed back to back; the loop below walks them by stepping past each string and its NUL.
    int32_t count = 0;
    char *pieces = nullptr;
    // Starts a fresh error stack so that a later take_error_codes sees only the codes of this
    // call.
    error_stack_begin();
    kr_status_t result = unigram_segment(model, text.c_str(), &count, &pieces);
    if (status) *status = result;
    std::vector<std::string> out;
    const char *piece = pieces;
    for (int32_t i = 0; i < count; i++) {
        out.emplace_back(piece);
        piece += out.back().size() + 1;
    }
    // The caller owns the buffer; it is freed on failure too, where count stays 0.
    free(pieces);
    return out;
}

TEST(Unigram, SegmentationTable) {
    tokenizer_ptr tokenizer = load_ok(scored_section_bytes(unigram_fixture()));
    // A kind 0 tokenizer's impl is the scored vocabulary, which unigram_segment takes directly,
    // without any id mapping.
    const auto *model = (const scored_vocab_t *)tokenizer->impl;
    using pieces_t = std::vector<std::string>;
    struct segment_case_t {
        const char *text;
        pieces_t pieces;
        const char *why;
    } cases[] = {
        {"", {}, "empty text"},
        {"ab", {"ab"}, "one token (-1) beats a + b (-2)"},
        {"cd", {"cd"}, "exact tie with c + d: the smaller start wins"},
        {"azq", {"a", "z", "q"}, "the unknown step replaces the path score"},
        {"\xE2\x82\xAC\xE2\x82\xAC", {"\xE2\x82\xAC\xE2\x82\xAC"}, "unknown 3-byte characters join"},
        {"zz", {"z", "z"}, "unknown ASCII bytes stay apart"},
        {"\xEF\xBC\xA1", {"A"}, "fullwidth A is normalised"},
        {"\xEF\xAC\x81", {"fi"}, "the fi ligature is normalised"},
        {"\xED\x95\x9C", {"\xED\x95\x9C"}, "a Hangul syllable stays composed"},
    };
    for (const segment_case_t &c : cases) EXPECT_EQ(segment(model, c.text), c.pieces) << c.why;

    kr_status_t status = KR_STATUS_SUCCESS;
    // Invalid UTF-8 fails the whole segmentation: no pieces, status OUT_OF_MEMORY and the single
    // code 200.
    EXPECT_TRUE(segment(model, "a\xFF", &status).empty());
    EXPECT_EQ(status, KR_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{200}));

    auto spaced = unigram_fixture();
    spaced.flags = 1;
    tokenizer_ptr prefixed = load_ok(scored_section_bytes(spaced));
    const auto *prefixed_model = (const scored_vocab_t *)prefixed->impl;
    // With flags 1 a space piece is put in front even of empty text, unlike the BPE table above,
    // where empty text stays empty.
    EXPECT_EQ(segment(prefixed_model, ""), (pieces_t{" "})) << "empty text with the prefix";
    EXPECT_EQ(segment(prefixed_model, "ab"), (pieces_t{" ", "ab"}));
}

TEST(Unigram, ScoredKindMapsPieces) {
    tokenizer_ptr tokenizer = load_ok(scored_section_bytes(unigram_fixture()));
    // Traced: bos 1, a is 3, z is not in the vocabulary so 0, q is 13, then eos 2.
    check_cases(tokenizer.get(), {
        {"azq", true, true, {1, 3, 0, 13, 2}, "a missing piece maps to id 0"},
        {"", false, false, {}, "empty text"},
    });
    encoded_t invalid = encode_text(tokenizer.get(), "\xC3");
    EXPECT_EQ(invalid.status, KR_STATUS_OUT_OF_MEMORY);
    EXPECT_TRUE(invalid.ids_null);
    // The failure starts with segmentation's 200, as above; the scored encode path then leaves 310
    // and 311 on the stack after it.
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{200, 310, 311}));
}

TEST(Remapped, EncodesThroughItsOwnVocabulary) {
    tokenizer_ptr tokenizer = load_ok(remapped_section_bytes(remapped_fixture()));
    // Pieces come from the inner unigram model and are looked up by text in the outer table: for
    // "azq", a is 4, while z and q, which is only in the inner vocabulary, both become the unknown
    // id 3.
    check_cases(tokenizer.get(), {
        {"ab", true, true, {0, 6, 2}, "bos, ab, eos"},
        {"azq", true, true, {0, 4, 3, 3, 2}, "pieces missing from the own vocabulary are unknown"},
        {"", false, false, {}, "empty text"},
        {"a", false, true, {4, 2}, "eos only"},
    });
    encoded_t invalid = encode_text(tokenizer.get(), "\xFF");
    EXPECT_EQ(invalid.status, KR_STATUS_OUT_OF_MEMORY);
    // The remapped path leaves only 310 after segmentation's 200, one code fewer than the scored
    // kind.
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{200, 310}));
}

// ---- Allocation failures ------------------------------------------------------

int64_t allocation_calls = 0;
// The number of the allocation that failing_malloc refuses; allocation_calls counts the calls
// since the last reset.
int64_t failing_call = 0;

void *failing_malloc(size_t size) {
    // Exactly the failing_call-th call returns null; every other call goes on to malloc.
    if (++allocation_calls == failing_call) return nullptr;
    return malloc(size);
}

// Runs `operation` with the N-th tokenizer allocation failing, for every N
// until it succeeds; each failure must be status 1 and free everything (the
// sanitizer build checks the leaks). Returns the error codes of each failure.
template <typename F>
std::vector<std::vector<int64_t>> with_each_allocation_failing(F operation) {
    std::vector<std::vector<int64_t>> failures;
    // Fails allocation 1, then 2, and so on; once failing_call is greater than the number of
    // allocations the operation makes, nothing fails and the operation succeeds.
    for (failing_call = 1;; failing_call++) {
        allocation_calls = 0;
        error_stack_begin();
        // The hook is set only around the operation, so gtest and take_error_codes allocate
        // through plain malloc and do not shift the count.
        tokenizer_malloc_hook = failing_malloc;
        kr_status_t status = operation();
        tokenizer_malloc_hook = nullptr;
        // Success ends the sweep, so failures holds one entry for each allocation point of the
        // operation.
        if (status == KR_STATUS_SUCCESS) break;
        EXPECT_EQ(status, KR_STATUS_OUT_OF_MEMORY) << "allocation " << failing_call;
        failures.push_back(take_error_codes());
        // Bounds the loop for an operation that never succeeds.
        if (failing_call > 10000) break;
    }
    return failures;
}

TEST(TokenizerAllocation, EveryFailureIsReportedAndFreed) {
    const std::vector<section_bytes_t> sections = {
        scored_section_bytes(scored_bpe_fixture()),
        scored_section_bytes(unigram_fixture()),
        remapped_section_bytes(remapped_fixture()),
        byte_bpe_section_bytes(byte_bpe_fixture()),
    };
    for (const section_bytes_t &bytes : sections) {
        auto failures = with_each_allocation_failing([&] {
            FILE *file = open_bytes(bytes.data(), bytes.size());
            tokenizer_t *tokenizer = nullptr;
            kr_status_t status = read_tokenizer(file, &tokenizer);
            fclose(file);
            destroy_tokenizer(tokenizer);
            return status;
        });
        // Loading each kind allocates more than three times, so at least that many failure points
        // are exercised.
        EXPECT_GT(failures.size(), 3u);
        // Loaded without the hook; only encoding and decoding are counted below.
        tokenizer_ptr tokenizer = load_ok(bytes);
        for (bool add : {false, true}) {
            failures = with_each_allocation_failing([&] {
                int32_t count = 0, *ids = nullptr;
                // The text mixes repeated letters, spaces, U+00E9, "ab", "world" and "<s>x", so
                // merges, byte fallback and specials are reached by whichever kind is loaded; the
                // two flag settings also cover the begin and end ids.
                kr_status_t status = tokenizer_encode(tokenizer.get(), "aaaaa \xC3\xA9 ab world<s>x",
                                                      add, add, &count, &ids);
                free(ids);
                return status;
            });
            EXPECT_FALSE(failures.empty());
            // Only the scored kind is held to a fixed code pattern; for the other kinds the helper
            // checks just the status.
            if (tokenizer->kind == TOKENIZER_SCORED) {
                // 200, the place's tag, then 311; or 200 alone for the result.
                for (const auto &codes : failures) {
                    ASSERT_FALSE(codes.empty());
                    EXPECT_EQ(codes.front(), 200);
                    if (codes.size() > 1) {
                        EXPECT_EQ(codes.back(), 311);
                    }
                }
            }
        }
        // In the scored BPE fixture these ids are the byte token for A, the three byte tokens of
        // the euro sign, and a.
        const int32_t ids[] = {3, 6, 7, 8, 10};
        failures = with_each_allocation_failing([&] {
            bool invalid = false;
            char *text = nullptr;
            kr_status_t status = tokenizer_decode(tokenizer.get(), ids, 5, -1, &invalid, &text);
            free(text);
            // token_to_text runs only after decode succeeds, so one sweep counts the allocations
            // of both calls in order.
            if (status == KR_STATUS_SUCCESS) status = token_to_text(tokenizer.get(), 6, &text);
            free(text);
            return status;
        });
        EXPECT_FALSE(failures.empty());
    }
}

}  // namespace
