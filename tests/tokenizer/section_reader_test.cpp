// Reading tokenizer sections: the checks of every field, truncation at every
// byte, values by kind and the Unicode data blob.
#ifdef __linux__
#include <dlfcn.h>
#include <link.h>
#endif
#include <unicode/regex.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/tokenizer/fixtures.h"

namespace {

// One reader case: make builds the section bytes when the case runs, status is the expected
// result, and codes is the exact list of error codes expected on the stack.
struct section_case_t {
    const char *name;
    std::function<section_bytes_t()> make;
    kr_status_t status;
    std::vector<int64_t> codes;
};

// Overwrites the leading 4-byte kind of a valid section and keeps the rest, so only the kind
// differs from a section that loads.
section_bytes_t with_kind(int32_t kind, section_bytes_t bytes) {
    section_bytes_t out;
    section_put_i32(out, kind);
    out.insert(out.end(), bytes.begin() + 4, bytes.end());
    return out;
}

TEST(TokenizerSection, ValidAndInvalidSections) {
    // Bounds are probed at their edges. The scored fixture has 21 texts, so bos 21 is one past the
    // end. "V beyond the file" sets bos and eos to 0 so that only the size can fail. Kind 1 has
    // 264 vocabulary texts and 4 specials, one in both tables, so eos 268 equals 264 + 4 and
    // special id 267 equals the 267 logits; both are rejected.
    const std::vector<section_case_t> cases = {
        {"kind 0 valid", [] { return scored_section_bytes(scored_bpe_fixture()); }, 0, {}},
        {"kind 1 valid", [] { return byte_bpe_section_bytes(byte_bpe_fixture()); }, 0, {}},
        {"kind 2 valid", [] { return remapped_section_bytes(remapped_fixture()); }, 0, {}},
        {"kind 3", [] { return with_kind(3, scored_section_bytes(scored_bpe_fixture())); }, 3, {}},
        {"kind -1", [] { return with_kind(-1, scored_section_bytes(scored_bpe_fixture())); }, 3, {}},
        {"flags 2 accepted", [] { auto s = scored_bpe_fixture(); s.flags = 2; return scored_section_bytes(s); }, 0, {}},
        {"flags 4", [] { auto s = scored_bpe_fixture(); s.flags = 4; return scored_section_bytes(s); }, 3, {210}},
        {"flags -1", [] { auto s = scored_bpe_fixture(); s.flags = -1; return scored_section_bytes(s); }, 3, {210}},
        {"bos = V", [] { auto s = scored_bpe_fixture(); s.bos_id = 21; return scored_section_bytes(s); }, 3, {210}},
        {"eos < 0", [] { auto s = scored_bpe_fixture(); s.eos_id = -1; return scored_section_bytes(s); }, 3, {210}},
        {"V = 0", [] { auto s = scored_bpe_fixture(); s.vocab_size = 0; return scored_section_bytes(s); }, 3, {210}},
        {"V beyond the file", [] { auto s = scored_bpe_fixture(); s.vocab_size = 1 << 28; s.bos_id = s.eos_id = 0; return scored_section_bytes(s); }, 3, {210}},
        {"special count beyond the file", [] { auto s = scored_bpe_fixture(); s.special_count = 0x7FFFFFFF; return scored_section_bytes(s); }, 3, {210}},
        {"block holds more texts", [] { auto s = scored_bpe_fixture(); s.vocab_size = 20; return scored_section_bytes(s); }, 3, {210}},
        {"block holds fewer texts", [] { auto s = scored_bpe_fixture(); s.vocab_size = 22; s.scores.push_back(0); return scored_section_bytes(s); }, 3, {210}},
        {"block without final NUL", [] { auto s = scored_bpe_fixture(); s.texts = {"a", "b"}; s.scores = {0, 0}; s.bos_id = s.eos_id = 0; s.raw_block = std::string("a\0b", 3); return scored_section_bytes(s); }, 3, {210}},
        {"block size 0", [] { auto s = scored_bpe_fixture(); s.raw_block = std::string(); return scored_section_bytes(s); }, 3, {210}},
        {"special id = V", [] { auto s = scored_bpe_fixture(); s.special_ids = {1, 21}; return scored_section_bytes(s); }, 3, {210}},
        {"special id < 0", [] { auto s = scored_bpe_fixture(); s.special_ids = {-1}; return scored_section_bytes(s); }, 3, {210}},
        {"kind 1 special block size == count", [] { auto s = byte_bpe_fixture(); s.raw_special_block = std::string("ab\0\0", 4); s.special_count = 4; s.special_ids = {1, 2, 3, 4}; return byte_bpe_section_bytes(s); }, 3, {210}},
        {"kind 1 last byte not NUL", [] { auto s = byte_bpe_fixture(); s.raw_special_block = std::string("<s>\0<t>x", 8); s.special_count = 2; s.special_ids = {BB_S, BB_T}; return byte_bpe_section_bytes(s); }, 3, {210}},
        {"kind 1 empty first text", [] { auto s = byte_bpe_fixture(); s.raw_special_block = std::string("\0<s>\0", 5); s.special_count = 2; s.special_ids = {BB_S, BB_T}; return byte_bpe_section_bytes(s); }, 3, {210}},
        {"kind 1 eos = Nv + Ns", [] { auto s = byte_bpe_fixture(); s.eos_id = 268; return byte_bpe_section_bytes(s); }, 3, {210}},
        {"kind 1 special id = logits length", [] { auto s = byte_bpe_fixture(); s.special_ids[3] = 267; return byte_bpe_section_bytes(s); }, 3, {210}},
        {"kind 1 merge count 0", [] { auto s = byte_bpe_fixture(); s.merges.clear(); s.ranks.clear(); return byte_bpe_section_bytes(s); }, 3, {210}},
        {"kind 1 merge id outside vocabulary", [] { auto s = byte_bpe_fixture(); s.merges[0].second = 264; return byte_bpe_section_bytes(s); }, 3, {210}},
        {"kind 1 merge result not a token", [] { auto s = byte_bpe_fixture(); s.merges[0] = {'x', 'y'}; return byte_bpe_section_bytes(s); }, 3, {210}},
        {"kind 1 vocabulary ids not 0..n-1", [] { auto s = byte_bpe_fixture(); s.vocab_ids.resize(s.vocab_texts.size()); for (size_t i = 0; i < s.vocab_ids.size(); i++) s.vocab_ids[i] = (int32_t)i; s.vocab_ids[5] = 4; return byte_bpe_section_bytes(s); }, 3, {210}},
        {"kind 1 byte character missing", [] { auto s = byte_bpe_fixture(); s.vocab_texts[65] = "AA"; return byte_bpe_section_bytes(s); }, 3, {210}},
        {"kind 1 pattern length negative", [] { auto s = byte_bpe_fixture(); s.pattern_length = -1; return byte_bpe_section_bytes(s); }, 3, {210}},
        {"kind 1 blob size negative", [] { auto s = byte_bpe_fixture(); s.blob_size = -1; return byte_bpe_section_bytes(s); }, 3, {210}},
        {"kind 1 garbage blob", [] { auto s = byte_bpe_fixture(); s.icu_blob = std::string(64, 'x'); return byte_bpe_section_bytes(s); }, 7, {560}},
        {"kind 1 empty blob", [] { auto s = byte_bpe_fixture(); s.icu_blob.clear(); return byte_bpe_section_bytes(s); }, 7, {560}},
        {"kind 1 bad pattern", [] { auto s = byte_bpe_fixture("(\\p{L}+"); return byte_bpe_section_bytes(s); }, 7, {561}},
        {"kind 2 failing inner model", [] { auto s = remapped_fixture(); s.inner.flags = 9; return remapped_section_bytes(s); }, 3, {210, 310}},
        {"kind 2 unknown id = V2", [] { auto s = remapped_fixture(); s.unknown_id = 9; return remapped_section_bytes(s); }, 3, {210}},
        {"kind 2 bos = V2", [] { auto s = remapped_fixture(); s.bos_id = 9; return remapped_section_bytes(s); }, 3, {210}},
        {"kind 2 n = 0", [] { auto s = remapped_fixture(); s.checked_values.clear(); return remapped_section_bytes(s); }, 3, {210}},
        {"kind 2 negative checked value", [] { auto s = remapped_fixture(); s.checked_values = {1, -1}; return remapped_section_bytes(s); }, 3, {210}},
        {"kind 2 reserved < 0", [] { auto s = remapped_fixture(); s.reserved = -1; return remapped_section_bytes(s); }, 3, {210}},
    };
    // Drops codes left by earlier tests so that each case sees only its own.
    take_error_stack();
    for (const section_case_t &c : cases) {
        tokenizer_ptr tokenizer;
        kr_status_t status = load_section(c.make(), &tokenizer);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(take_error_codes(), c.codes) << c.name;
        // A tokenizer is handed back exactly when loading succeeds; every failure leaves it null.
        EXPECT_EQ(tokenizer != nullptr, c.status == 0) << c.name;
    }
}

TEST(TokenizerSection, TextBlockRulesDifferByKind) {
    // a NUL b NUL: two texts for every kind.
    auto scored = scored_bpe_fixture();
    scored.texts = {"a", "b"};
    scored.scores = {0, 0};
    scored.bos_id = scored.eos_id = 0;
    tokenizer_ptr tokenizer = load_ok(scored_section_bytes(scored));
    auto *vocab = (const scored_vocab_t *)tokenizer->impl;
    EXPECT_STREQ(vocab->texts[0], "a");
    EXPECT_STREQ(vocab->texts[1], "b");
    // Both texts are one byte long, so the longest token length is 1.
    EXPECT_EQ(vocab->max_token_length, 1);

    // NUL a NUL: the empty text and a for kinds 0 and 2...
    scored.raw_block = std::string("\0a\0", 3);
    tokenizer = load_ok(scored_section_bytes(scored));
    vocab = (const scored_vocab_t *)tokenizer->impl;
    EXPECT_STREQ(vocab->texts[0], "");
    EXPECT_STREQ(vocab->texts[1], "a");
    auto remapped = remapped_fixture();
    remapped.texts = {"", "a"};
    // Every id is set to 0 so that all of them fit the two-text table.
    remapped.bos_id = remapped.eos_id = remapped.unknown_id = 0;
    tokenizer = load_ok(remapped_section_bytes(remapped));
    EXPECT_STREQ(((const remapped_vocab_t *)tokenizer->impl)->texts[0], "");

    // ...but one text fewer for kind 1, whose count then fails.
    auto bpe = byte_bpe_fixture();
    // Kind 1 does not count the empty leading text, so this block yields one special text against
    // a count of two, and the load is rejected.
    bpe.special_texts = {"", "<s>"};
    bpe.special_ids = {BB_S, BB_T};
    tokenizer_ptr failed;
    EXPECT_EQ(load_section(byte_bpe_section_bytes(bpe), &failed), KR_STATUS_INVALID_ARGUMENT);
    // Clears the codes of the rejected load.
    take_error_stack();

    // Without specials no special ids follow: the section ends after the scores.
    scored.raw_block.reset();
    section_bytes_t bytes = scored_section_bytes(scored);
    long consumed = 0;
    ASSERT_EQ(load_section(bytes, &tokenizer, &consumed), KR_STATUS_SUCCESS);
    // The reader consumed exactly the section and nothing beyond it, so no special-id array was
    // expected.
    EXPECT_EQ(consumed, (long)bytes.size());
}

// Cutting a valid section anywhere gives a short read (2) or a bound that the
// rest of the file cannot meet (3), never a crash or a leak.
TEST(TokenizerSection, TruncationAtEveryByte) {
    const std::vector<section_bytes_t> sections = {
        scored_section_bytes(scored_bpe_fixture()),
        byte_bpe_section_bytes(byte_bpe_fixture()),
        remapped_section_bytes(remapped_fixture()),
    };
    for (const section_bytes_t &full : sections) {
        for (size_t cut = 0; cut < full.size(); cut++) {
            // Every strict prefix, from zero bytes up to one byte short of the full section.
            section_bytes_t part(full.begin(), full.begin() + cut);
            tokenizer_ptr tokenizer;
            kr_status_t status = load_section(part, &tokenizer);
            ASSERT_TRUE(status == KR_STATUS_IO_ERROR || status == KR_STATUS_INVALID_ARGUMENT)
                << "kind " << full[0] << " cut at " << cut << " status " << status;
            // A failed load never leaves a partial tokenizer behind.
            ASSERT_EQ(tokenizer, nullptr);
            take_error_stack();
        }
    }
}

TEST(TokenizerSection, VocabularySizeAndEosByKind) {
    tokenizer_ptr scored = load_ok(scored_section_bytes(scored_bpe_fixture()));
    // The scored fixture's 21 texts, with eos at id 2.
    EXPECT_EQ(tokenizer_vocab_size(scored.get()), 21);
    EXPECT_EQ(tokenizer_eos_id(scored.get()), 2);
    tokenizer_ptr remapped = load_ok(remapped_section_bytes(remapped_fixture()));
    // The remapped kind reports its own 9 outer texts, not the 15 of its inner unigram model.
    EXPECT_EQ(tokenizer_vocab_size(remapped.get()), 9);
    EXPECT_EQ(tokenizer_eos_id(remapped.get()), 2);
    // 264 vocabulary texts and 4 specials (one in both tables): 267 logits.
    tokenizer_ptr bpe = load_ok(byte_bpe_section_bytes(byte_bpe_fixture()));
    // The size counts logits: 264 vocabulary texts plus 4 specials, minus the one text that is in
    // both tables.
    EXPECT_EQ(tokenizer_vocab_size(bpe.get()), 264 + 4 - 1);
    EXPECT_EQ(tokenizer_eos_id(bpe.get()), BB_EOT);

    // Kind 7 is not a known kind and impl is null; every entry point below refuses it with
    // INVALID_STATE and pushes no error code.
    tokenizer_t unknown = {7, nullptr};
    EXPECT_EQ(tokenizer_vocab_size(&unknown), -1);
    EXPECT_EQ(tokenizer_eos_id(&unknown), -1);
    int32_t count = 5, *ids = nullptr;
    EXPECT_EQ(tokenizer_encode(&unknown, "a", true, true, &count, &ids), KR_STATUS_INVALID_STATE);
    // Outputs are reset even on refusal: count goes from 5 to 0, and text stays null.
    EXPECT_EQ(count, 0);
    int32_t id = 0;
    bool invalid = true;
    char *text = nullptr;
    EXPECT_EQ(tokenizer_decode(&unknown, &id, 1, -1, &invalid, &text), KR_STATUS_INVALID_STATE);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(token_to_text(&unknown, 0, &text), KR_STATUS_INVALID_STATE);
    EXPECT_TRUE(take_error_codes().empty());
    // A null tokenizer is accepted by destroy_tokenizer.
    destroy_tokenizer(nullptr);
}

// ---- The Unicode data blob ----------------------------------------------------

// The package ICU itself is built with, and its size, from the dynamic symbol
// (of the shared data library, which the Windows build does not have: it
// links ICU statically).
bool system_icu_package(const uint8_t **data, size_t *size) {
#ifndef __linux__
    (void)data;
    (void)size;
    return false;
#else
    // With RTLD_NOLOAD, dlopen returns the library only if it is already loaded; otherwise the
    // next line loads it.
    void *handle = dlopen("libicudata.so.72", RTLD_NOW | RTLD_NOLOAD);
    if (!handle) handle = dlopen("libicudata.so.72", RTLD_NOW);
    if (!handle) return false;
    void *symbol = dlsym(handle, "icudt72_dat");
    Dl_info info;
    const ElfW(Sym) *entry = nullptr;
    // With RTLD_DL_SYMENT, dladdr1 also returns the ELF symbol entry, whose st_size gives the
    // length of the package data.
    if (!symbol || !dladdr1(symbol, &info, (void **)&entry, RTLD_DL_SYMENT) || !entry) return false;
    *data = (const uint8_t *)symbol;
    *size = entry->st_size;
    return true;
#endif
}

// Writes value as four little-endian bytes starting at offset, over characters that are already
// there.
void put_u32(std::string &blob, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; i++) blob[offset + i] = (char)(value >> (8 * i));
}

// A package with one item "a/b" whose data is a minimal data header.
std::string one_item_package() {
    std::string blob = inert_icu_data_blob();
    // The 32-bit value at offset 32 holds the item count, set to one here.
    put_u32(blob, 32, 1);
    // Keeps the 32-byte header, the count and one pair of 4-byte offsets, for the name and the
    // data.
    blob.resize(32 + 4 + 8);
    size_t name = blob.size();
    blob += std::string("a/b\0", 4);
    size_t data = blob.size();
    std::string header = inert_icu_data_blob().substr(0, 32);
    header[12] = 'X';  // not a package itself
    blob += header;
    // Offsets are stored relative to byte 32: the name starts at 44 and the data at 48, so 12 and
    // 16 are written.
    put_u32(blob, 36, (uint32_t)(name - 32));
    put_u32(blob, 40, (uint32_t)(data - 32));
    return blob;
}

TEST(TokenizerIcuData, ValidationOfThePackageLayout) {
    const std::string inert = inert_icu_data_blob();
    // Both the inert blob and the one-item package must pass before the damaged copies are tried.
    EXPECT_TRUE(icu_data_validate(inert.data(), inert.size()));
    const std::string one = one_item_package();
    EXPECT_TRUE(icu_data_validate(one.data(), one.size()));

    struct broken_t {
        const char *name;
        std::function<void(std::string &)> damage;
    };
    // Each damage is applied to a fresh copy of the one-item package. For "name not terminated",
    // the cut to 47 bytes ends after "a/b", before its NUL at byte 47. For "data item header cut",
    // the last byte of the item's 32-byte header is removed.
    const std::vector<broken_t> broken = {
        {"shorter than the header", [](std::string &b) { b.resize(20); }},
        {"no room for the count", [](std::string &b) { b.resize(33); }},
        {"magic", [](std::string &b) { b[2] = 0x00; }},
        {"big-endian", [](std::string &b) { b[8] = 1; }},
        {"charset", [](std::string &b) { b[9] = 1; }},
        {"UChar size", [](std::string &b) { b[10] = 4; }},
        {"format", [](std::string &b) { b[12] = 'X'; }},
        {"format version", [](std::string &b) { b[16] = 2; }},
        {"header size past the end", [](std::string &b) { b[0] = (char)0xF0; }},
        {"info size too small", [](std::string &b) { b[4] = 8; }},
        {"count past the end", [](std::string &b) { put_u32(b, 32, 100); }},
        {"name offset past the end", [](std::string &b) { put_u32(b, 36, 100000); }},
        {"data offset past the end", [](std::string &b) { put_u32(b, 40, 100000); }},
        {"data item header cut", [](std::string &b) { b.resize(b.size() - 1); }},
        {"name not terminated", [](std::string &b) { b.resize(48 - 1); }},
    };
    for (const broken_t &c : broken) {
        std::string blob = one;
        c.damage(blob);
        EXPECT_FALSE(icu_data_validate(blob.data(), blob.size())) << c.name;
    }
    // A null pointer with size 0 is rejected as well.
    EXPECT_FALSE(icu_data_validate(nullptr, 0));

    const uint8_t *system = nullptr;
    size_t system_size = 0;
    // Skipped when the system ICU data library cannot be found, which is always the case off
    // Linux.
    if (!system_icu_package(&system, &system_size)) GTEST_SKIP() << "no ICU 72 data library";
    EXPECT_TRUE(icu_data_validate(system, system_size));
    // The real package cut to half its size must fail the checks.
    EXPECT_FALSE(icu_data_validate(system, system_size / 2));
}

// Loading kind-1 models many times installs the blob once: ICU's few package
// slots stay free for its own data, and encoding never changes.
TEST(TokenizerIcuData, RepeatedLoadsKeepIcuWorking) {
    const section_bytes_t bytes = byte_bpe_section_bytes(byte_bpe_fixture());
    std::vector<int32_t> first;
    const void *installed = nullptr;
    // Twelve loads, each tokenizer destroyed at the end of its iteration.
    for (int i = 0; i < 12; i++) {
        tokenizer_ptr tokenizer = load_ok(bytes);
        const void *data = ((const byte_bpe_t *)tokenizer->impl)->icu_data;
        if (i == 0) installed = data;
        // Every load reports the same installed data pointer as the first one.
        EXPECT_EQ(data, installed) << "load " << i;
        std::vector<int32_t> ids = encode_ids(tokenizer.get(), "hello world, 12 ab<s>x");
        if (i == 0) first = ids;
        EXPECT_EQ(ids, first) << "load " << i;
    }
    // A different (valid) blob is not installed; the data in use stays.
    auto other = byte_bpe_fixture();
    other.icu_blob = one_item_package();
    tokenizer_ptr tokenizer = load_ok(byte_bpe_section_bytes(other));
    // A different valid blob still leaves the first installed data in use.
    EXPECT_EQ(((const byte_bpe_t *)tokenizer->impl)->icu_data, installed);

    UErrorCode status = U_ZERO_ERROR;
    UParseError parse;
    // Compiling a pattern with a named character needs ICU's own data, so success shows that the
    // repeated loads left it reachable.
    icu::RegexPattern *pattern = icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8("\\N{LATIN SMALL LETTER A}"), 0, parse, status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    delete pattern;
    // All the loads together left no error codes.
    EXPECT_TRUE(take_error_codes().empty());
}

}  // namespace
