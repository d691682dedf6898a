// The model file reader: a minimal file (a kind-0 tokenizer and a one-layer
// float32 type-0 network) loads; a table of header corruptions gives the
// right status and codes without a large allocation; a failing network
// section releases the tokenizer; the file cut at every byte, and with
// single bytes changed, fails cleanly (the sanitizer build checks for
// leaks and bad accesses).
#include "model/model_file.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "api/instance.h"
#include "core/error_stack.h"
#include "core/platform_files.h"
#include "model/weights.h"
#include "support/temp_files.h"
#include "tests/model/io_test_support.h"
#include "tools/network_writer.h"

namespace {

using io_test::byte_file;
using io_test::context_holder;

// Eight tokens: <unk>, <s>, </s>, then five letters.
model_bytes_t tokenizer_section() {
    // Eight token texts, each with its own score, in id order.
    scored_section_t s;
    s.texts = {"<unk>", "<s>", "</s>", "a", "b", "c", "ab", "abc"};
    s.scores = {0, 0, 0, -1, -1, -1, -2, -3};
    // The begin and end ids point at the second and third texts.
    s.bos_id = 1;
    s.eos_id = 2;
    return scored_section_bytes(s);
}

// Two query heads of 8 dims give 16 = hidden. One kv head shares them. The 8 vocabulary rows match
// the tokenizer's 8 texts.
model_bytes_t network_section() {
    network_shape_t shape;
    shape.type = NETWORK_DECODER;
    shape.hidden = 16;
    shape.layers = 1;
    shape.heads = 2;
    shape.kv_heads = 1;
    shape.head_dim = 8;
    shape.intermediate = 16;
    shape.vocab_rows = 8;
    shape.context_length = 16;
    return write_network_section(make_network(shape));
}

const model_bytes_t &fixture_tokenizer() {
    // A function-local static, so the section is built once and shared by every test in this file.
    static const model_bytes_t bytes = tokenizer_section();
    return bytes;
}

const model_bytes_t &fixture_network() {
    static const model_bytes_t bytes = network_section();
    return bytes;
}

model_header_fields_t fixture_header() {
    model_header_fields_t header;
    header.name = "fixture-model";
    return header;
}

// The same tokenizer and network bytes go under any header, so the header is the only part that
// varies.
model_bytes_t fixture_file(const model_header_fields_t &header) {
    return assemble_model_file(header, fixture_tokenizer(), fixture_network());
}

// Size of the header block (int32 H and the H bytes) of a file.
size_t header_block_size(const model_bytes_t &file) {
    int32_t h = 0;
    // H is read in host byte order from the first four bytes, the same order with_block_length
    // writes.
    memcpy(&h, file.data(), 4);
    // For example, H = 40 puts the body at byte 44.
    return 4 + static_cast<size_t>(h);
}

struct load_result {
    kr_status_t status;
    std::vector<std::string> lines;
    std::vector<int64_t> codes;
};

// Loads bytes through load_model and collects the error stack and its codes. On failure it checks
// that no instance was returned. On success it deletes the instance or hands it to kept.
load_result load(device_context_t *context, const model_bytes_t &bytes, kr_orrin_t **kept = nullptr) {
    byte_file file(bytes);
    // A non-null pointer that is not a real object: a failed load must overwrite it with nullptr.
    kr_orrin_t *instance = reinterpret_cast<kr_orrin_t *>(8);
    // Starts a fresh error stack, so the lines taken below belong to this load only.
    error_stack_begin();
    load_result result;
    result.status = load_model(context, false, file.file, &instance);
    result.lines = take_error_stack();
    for (const std::string &line : result.lines) {
        unsigned code = 0;
        // Each line's second field is read as hex up to the colon. Lines that don't match add no
        // code.
        if (sscanf(line.c_str(), "%*s %X:", &code) == 1) result.codes.push_back(code);
    }
    if (result.status != KR_STATUS_SUCCESS) {
        EXPECT_EQ(instance, nullptr);
    } else if (kept != nullptr) {
        *kept = instance;
    } else {
        kr_orrin_delete(instance);
    }
    return result;
}

TEST(ModelFile, MinimalFileLoads) {
    // A CPU context with argument "cpu:1", owned by holder for the test.
    context_holder holder("cpu:1");
    kr_orrin_t *instance = nullptr;
    const load_result result = load(holder.context, fixture_file(fixture_header()), &instance);
    ASSERT_EQ(result.status, KR_STATUS_SUCCESS) << io_test::join_codes(result.codes);
    ASSERT_NE(instance, nullptr);
    EXPECT_STREQ(instance->model_name, "fixture-model");
    EXPECT_NE(instance->tokenizer, nullptr);
    EXPECT_NE(instance->network, nullptr);
    // The instance stores no context pointer, so the holder's context outlives it without being
    // owned by it.
    EXPECT_EQ(instance->device_context, nullptr);  // the caller's, not stored here
    kr_orrin_delete(instance);
}

TEST(ModelFile, HeaderReaderLeavesTheFileAtTheBody) {
    const model_bytes_t file_bytes = fixture_file(fixture_header());
    byte_file file(file_bytes);
    model_header_t header;
    // Only the header block is read, leaving the file's position at the start of the body.
    ASSERT_EQ(read_model_header(file.file, &header), KR_STATUS_SUCCESS);
    EXPECT_STREQ(header.version, KR_ORRIN_VERSION);
    EXPECT_STREQ(header.name, "fixture-model");
    // Eight spot-check entries are taken from the default header fields.
    EXPECT_EQ(header.spot_check.count, 8);
    // The position must be exactly 4 + H, the first byte of the tokenizer section.
    EXPECT_EQ(static_cast<size_t>(file.position()), header_block_size(file_bytes));
    free_model_header(&header);
    // Freeing also sets the name pointer to null.
    EXPECT_EQ(header.name, nullptr);
}

// ---- Header corruptions -------------------------------------------------------------

// Replaces the int32 H at the start of a file.
model_bytes_t with_block_length(model_bytes_t file, int32_t h) {
    // Only the length word changes, so the header's bytes after it stay as written.
    memcpy(file.data(), &h, 4);
    return file;
}

struct header_case {
    const char *what;
    std::function<model_bytes_t()> file;
    kr_status_t status;
    std::vector<int64_t> codes;     // the whole stack, in order (empty: loads)
    const char *message = nullptr;  // a line of the stack must contain it
};

model_bytes_t with_header(const std::function<void(model_header_fields_t &)> &change) {
    model_header_fields_t header = fixture_header();
    change(header);
    return fixture_file(header);
}

std::vector<header_case> header_cases() {
    const model_bytes_t good = fixture_file(fixture_header());
    // The body starts at 4 + H and body_size counts every byte after the header block.
    const size_t body = header_block_size(good);
    const int64_t body_size = static_cast<int64_t>(good.size() - body);
    std::vector<header_case> cases;
    // The code stack expected for most refusals, listed innermost first.
    const std::vector<int64_t> refused = {210, 310};
    cases.push_back({"H = 0", [=] { return with_block_length(good, 0); }, 3, refused});
    cases.push_back({"H = -1", [=] { return with_block_length(good, -1); }, 3, refused});
    cases.push_back({"H = 4 (one word)", [=] { return with_block_length(good, 4); }, 3, refused});
    cases.push_back({"H = 6 (not whole words)", [=] { return with_block_length(good, 6); }, 3, refused});
    cases.push_back(
        {"H = 2^31 - 1 (no 2 GiB allocation)", [=] { return with_block_length(good, INT32_MAX); }, 3, refused});
    // An H just over 1 MiB is refused even where the file could hold it.
    cases.push_back({"H = 1 MiB + 4", [=] { return with_block_length(good, (1 << 20) + 4); }, 3, refused});
    cases.push_back({"H past the end of the file",
                     [=] { return with_block_length(good, static_cast<int32_t>(good.size())); }, 3, refused});
    // Two bytes cannot hold the four-byte H, so the load fails on the short read.
    cases.push_back({"file of 2 bytes", [] { return model_bytes_t{1, 2}; }, 2, {202, 310}});
    cases.push_back(
        {"pad count 4", [] { return with_header([](model_header_fields_t &h) { h.pad_count = 4; }); }, 3, {310, 310}});
    // The version mismatch must also produce the given message in one of the stack's lines.
    cases.push_back({"version 2.0.0",
                     [] { return with_header([](model_header_fields_t &h) { h.version = "2.0.0"; }); },
                     3,
                     {106, 310},
                     "Orrin model `.ornm` file belongs to a different version of the library. File is `2.0.0` while "
                     "library is `2.1.0`."});
    cases.push_back({"empty payload words",
                     [] { return with_header([](model_header_fields_t &h) { h.payload = model_bytes_t{}; }); },
                     3,
                     {106, 310}});
    cases.push_back({"version length -1",
                     [] { return with_header([](model_header_fields_t &h) { h.version_length = -1; }); }, 3, refused});
    cases.push_back({"version length past the payload",
                     [] { return with_header([](model_header_fields_t &h) { h.version_length = 100000; }); }, 3,
                     refused});
    cases.push_back(
        {"name length 0", [] { return with_header([](model_header_fields_t &h) { h.name_length = 0; }); }, 3, refused});
    cases.push_back({"name length past the payload",
                     [] { return with_header([](model_header_fields_t &h) { h.name_length = INT32_MAX; }); }, 3,
                     refused});
    cases.push_back({"name length negative",
                     [] { return with_header([](model_header_fields_t &h) { h.name_length = -5; }); }, 3, refused});
    cases.push_back(
        {"spot count 0", [] { return with_header([](model_header_fields_t &h) { h.spot_count = 0; }); }, 3, refused});
    cases.push_back({"spot count one too many",
                     [] { return with_header([](model_header_fields_t &h) { h.spot_count = 9; }); }, 3, refused});
    // Four spare bytes still load, but five are refused.
    cases.push_back({"four spare bytes",
                     [] { return with_header([](model_header_fields_t &h) {
                              h.spare = {1, 2, 3, 4};
                          }); },
                     0,
                     {}});
    cases.push_back({"five spare bytes",
                     [] { return with_header([](model_header_fields_t &h) {
                              h.spare = {1, 2, 3, 4, 5};
                          }); }, 3,
                     refused});
    cases.push_back({"offset 0x40000000 passes the range check and fails the read",
                     [] { return with_header([](model_header_fields_t &h) { h.spot_offsets = {0x40000000}; }); },
                     2,
                     {202, 310}});
    cases.push_back({"offset 0x40000001",
                     [] { return with_header([](model_header_fields_t &h) { h.spot_offsets = {0x40000001}; }); }, 3,
                     refused});
    cases.push_back(
        {"offset -1", [] { return with_header([](model_header_fields_t &h) { h.spot_offsets = {-1}; }); }, 3, refused});
    // The offset equals body_size, one past the last body byte. The read fails the same way as a
    // short file.
    cases.push_back({"offset just past the end of the file",
                     [=] {
                         return with_header([=](model_header_fields_t &h) {
                             h.spot_offsets = {static_cast<int32_t>(body_size)};
                             h.spot_bytes = {0};
                         });
                     },
                     2,
                     {202, 310}});
    // Spot-check offsets need no order: descending offsets still load.
    cases.push_back({"offsets in descending order",
                     [=] {
                         return with_header([=](model_header_fields_t &h) {
                             h.spot_offsets = {static_cast<int32_t>(body_size - 1), 100, 3, 0};
                         });
                     },
                     0,
                     {}});
    // The header is built for offsets 0 and 40. Flipping body byte 40 afterwards makes that stored
    // spot byte disagree, so the load is refused.
    cases.push_back({"one wrong spot byte",
                     [=] {
                         model_bytes_t file = with_header([](model_header_fields_t &h) { h.spot_offsets = {0, 40}; });
                         file[header_block_size(file) + 40] ^= 0x5A;
                         return file;
                     },
                     3, refused});
    // The flipped byte lies outside the checked offsets and inside a weight, so the load succeeds.
    cases.push_back({"a changed byte outside the table",
                     [=] {
                         model_bytes_t file = with_header([](model_header_fields_t &h) { h.spot_offsets = {0, 40}; });
                         file[file.size() - 2] ^= 0x01;  // inside the last float of the output matrix
                         return file;
                     },
                     0,
                     {}});
    return cases;
}

TEST(ModelFile, HeaderCorruptionsAreRefused) {
    context_holder holder("cpu:1");
    for (const header_case &c : header_cases()) {
        // Each case builds its file lazily, so a case only pays for its own bytes.
        const load_result result = load(holder.context, c.file());
        EXPECT_EQ(result.status, c.status) << c.what << ": " << io_test::join_codes(result.codes);
        EXPECT_EQ(result.codes, c.codes) << c.what << ": " << io_test::join_codes(result.codes);
        if (c.status != KR_STATUS_SUCCESS) {
            // Every refusal, whatever its codes, must carry this phase tag somewhere in the stack.
            EXPECT_TRUE(io_test::stack_has_tag(result.lines, "013c26f")) << c.what;
        }
        if (c.message != nullptr) {
            bool found = false;
            // The message may appear in any line of the stack, not just the first.
            for (const std::string &line : result.lines) found = found || line.find(c.message) != std::string::npos;
            EXPECT_TRUE(found) << c.what;
        }
    }
}

TEST(ModelFile, DecipherFailureCarriesItsTag) {
    context_holder holder("cpu:1");
    // The largest pad count produces exactly two stack lines, the inner tag first and the outer
    // one second.
    const load_result result =
        load(holder.context, with_header([](model_header_fields_t &h) { h.pad_count = 0xFFFFFFFFu; }));
    EXPECT_EQ(result.status, KR_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(result.lines.size(), 2u);
    EXPECT_NE(result.lines[0].find("28fcd9b"), std::string::npos);
    EXPECT_NE(result.lines[1].find("013c26f"), std::string::npos);
}

// ---- Body failures -------------------------------------------------------------------------

TEST(ModelFile, SectionFailuresCarryTheirPhaseTag) {
    context_holder holder("cpu:1");
    model_bytes_t bad_tokenizer = fixture_tokenizer();
    // The tokenizer's kind is its section's byte 0, and 9 is refused.
    bad_tokenizer[0] = 9;  // tokenizer kind 9
    model_bytes_t bad_network = fixture_network();
    bad_network[0] = 5;  // network type 5 is refused after the header
    model_header_fields_t header = fixture_header();
    // One spot offset, so only body byte 0 is checked.
    header.spot_offsets = {0};

    // The bad tokenizer with a good network: the failure must carry the tokenizer phase tag.
    load_result result = load(holder.context, assemble_model_file(header, bad_tokenizer, fixture_network()));
    EXPECT_NE(result.status, KR_STATUS_SUCCESS);
    EXPECT_TRUE(io_test::stack_has_tag(result.lines, "96dfe58"));

    // The tokenizer read before the failing network is released (the
    // sanitizer build reports it otherwise).
    result = load(holder.context, assemble_model_file(header, fixture_tokenizer(), bad_network));
    // The good tokenizer with the bad network: the failure must carry the network phase tag and
    // code 210.
    EXPECT_EQ(result.status, KR_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(io_test::contains_code(result.codes, 210));
    EXPECT_TRUE(io_test::stack_has_tag(result.lines, "a202d3a"));
}

// The file cut at every byte: the header block, the tokenizer and every
// field of the network. The spot check looks at byte 0 only, so each cut
// reaches the reader that owns the missing bytes.
TEST(ModelFile, EveryTruncationFailsCleanly) {
    context_holder holder("cpu:1");
    model_header_fields_t header = fixture_header();
    header.spot_offsets = {0};
    const model_bytes_t file = fixture_file(header);
    // Every prefix length from 0 to size - 1 is tried. No prefix may load.
    for (size_t cut = 0; cut < file.size(); cut++) {
        const model_bytes_t prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
        const load_result result = load(holder.context, prefix);
        ASSERT_NE(result.status, KR_STATUS_SUCCESS) << "cut at " << cut;
        // Every failure must leave at least one code, so no truncation fails silently.
        ASSERT_FALSE(result.codes.empty()) << "cut at " << cut;
    }
}

// Single changed bytes at pseudo-random offsets of the body: any outcome but
// a crash, a leak or a bad access (the sanitizer build checks those).
TEST(ModelFile, ChangedBytesNeverCrash) {
    context_holder holder("cpu:1");
    model_header_fields_t header = fixture_header();
    header.spot_offsets = {0};
    const model_bytes_t file = fixture_file(header);
    const size_t body = header_block_size(file);
    // A fixed seed gives the same 400 offsets and masks on every run.
    io_test::lcg random(99);
    int loaded = 0;
    for (int trial = 0; trial < 400; trial++) {
        model_bytes_t changed = file;
        // The offset lies in [body + 1, size - 1], so byte 0, the one spot-checked byte, is never
        // changed. For example, a remainder of 0 changes byte body + 1.
        const size_t offset = body + 1 + random.next() % (file.size() - body - 1);
        // XOR with 1 to 255 always changes the byte, never with 0.
        changed[offset] = static_cast<uint8_t>(changed[offset] ^ (1 + random.next() % 255));
        if (load(holder.context, changed).status == KR_STATUS_SUCCESS) loaded++;
    }
    // Most changes land in weight values, which load as they are.
    EXPECT_GT(loaded, 0);
}

}  // namespace

// Sizes and positions past 2 GB, where `long` and `off_t` are 32-bit
// (Windows): the file is sparse, one byte written at 3 GB.
TEST(ModelFile, BytesLeftPastTwoGigabytes) {
    const std::string path = temp_file_path("past_2gb", ".bin");
    // 3 << 30 = 3221225472 bytes, beyond INT32_MAX.
    const int64_t size = 3ll << 30;
    FILE *file = platform_open_file(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Seeking to size - 1 and writing one byte makes the file exactly size bytes long.
    ASSERT_TRUE(platform_file_seek(file, size - 1, SEEK_SET));
    ASSERT_EQ(fputc(0, file), 0);
    ASSERT_EQ(fclose(file), 0);
    file = platform_open_file(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(platform_file_size(file), size);
    // At position 0, the bytes left equal the whole size.
    EXPECT_EQ(model_file_bytes_left(file), size);
    ASSERT_TRUE(platform_file_seek(file, size - 8, SEEK_SET));
    EXPECT_EQ(platform_file_tell(file), size - 8);
    // After seeking to size - 8, exactly 8 bytes remain.
    EXPECT_EQ(model_file_bytes_left(file), 8);
    fclose(file);
    // The temporary file is removed whatever the checks above found, unless an ASSERT stopped the
    // test earlier.
    platform_remove_file(path.c_str());
}
