// Context files through the public interface: a conversation saved by one
// instance and loaded by a fresh one resumes with identical logits, the file
// has exactly the documented size, and every malformed file is refused with
// the network left without a history it does not hold.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/instance.h"
#include "model/context_file.h"
#include "model/kv_cache.h"
#include "model/network.h"
#include "support/error_stack_helpers.h"
#include "tests/tokenizer/fixtures.h"
#include "tools/model_writer.h"
#include "tools/network_writer.h"
#include "tests/support/temp_files.h"

namespace {

constexpr int32_t VOCAB = 21;  // the fixture tokenizer

// The small random network of the fixture models.
network_shape_t fixture_shape(int32_t type, int32_t context_length = 16) {
    network_shape_t shape;
    shape.type = type;
    shape.hidden = 32;
    shape.layers = 2;
    shape.vocab_rows = 32;
    shape.context_length = context_length;
    shape.seed = 5 + static_cast<uint32_t>(type);
    return shape;
}

// A folder of its own under the test's temporary folder, emptied at the start
// (a previous run may have left it) and removed with everything in it at the
// end, whichever assertion ends the test.
struct scratch_folder_t {
    std::filesystem::path path;
    explicit scratch_folder_t(const std::string &name)
        : path(std::filesystem::path(testing::TempDir()) / (name + "_" + std::to_string(getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~scratch_folder_t() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    scratch_folder_t(const scratch_folder_t &) = delete;
    scratch_folder_t &operator=(const scratch_folder_t &) = delete;
};

// A model file with the fixture tokenizer and a network of `shape`; `tag`
// tells apart files of the same type, name and context length.
std::string model_path(const network_shape_t &shape, const std::string &name, const std::string &tag = "") {
    network_desc_t network = make_network(shape);
    network.name = name;
    const model_bytes_t file = assemble_model_file(model_header_fields_t{}, scored_section_bytes(scored_bpe_fixture()),
                                                   write_network_section(network));
    const std::string path = temp_file_path(
        "context_model_" + std::to_string(shape.type) + "_" + name + "_" + std::to_string(shape.context_length) + tag,
        ".ornm");
    EXPECT_TRUE(write_bytes_to_path(path, file));
    return path;
}

std::string model_path(int32_t type, const std::string &name, int32_t context_length = 16) {
    return model_path(fixture_shape(type, context_length), name);
}

std::string temp_path(const std::string &name) {
    return temp_file_path("context_" + name, ".ctx");
}

std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct instance_t {
    kr_orrin_t *object = nullptr;
    instance_t(const std::string &path, bool caching) {
        EXPECT_EQ(kr_orrin_init(path.c_str(), "cpu:1", caching, &object), KR_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
    }
    ~instance_t() { kr_orrin_delete(object); }
    context_state_t state() const {
        context_state_t s;
        EXPECT_TRUE(network_context_state(object->network, &s));
        return s;
    }
    // Runs the tokens from position 0 and returns the last token's logits.
    std::vector<float> run(const std::vector<int32_t> &tokens) {
        network_reset_position(object->network);
        std::vector<float> logits(VOCAB);
        EXPECT_EQ(network_forward(object->network, tokens.data(), static_cast<int32_t>(tokens.size()), logits.data(),
                                  VOCAB),
                  KR_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
        return logits;
    }
};

const std::vector<int32_t> PROMPT = {1, 7, 3, 12, 9, 4, 15, 2, 8};

// File size: type, name, version, count, tokens, and per layer two arrays of
// codes and four of floats for every key-value head and position.
int64_t expected_size(const instance_t &instance, int32_t count) {
    const context_state_t s = instance.state();
    int64_t size = 4 + static_cast<int64_t>(strlen(instance.object->network->name)) + 5 + 4 + 4 * count;
    for (int32_t i = 0; i < s.layer_count; i++) {
        const kv_cache_t *c = s.caches[i];
        size += 2 * static_cast<int64_t>(c->num_kv_heads) * count * (c->head_dim * kv_element_size(c->element_kind) + 8);
    }
    return size;
}

// Save after a prompt; a fresh instance loads the file and the same prompt
// then runs only its last tokens and gives the bits the saving instance
// gives when it reuses its own cache.
void expect_round_trip(int32_t type, int32_t context_length) {
    const std::string model = model_path(type, "fixture", context_length);
    const std::string path = temp_path("roundtrip_" + std::to_string(type));
    instance_t first(model, true);
    first.run(PROMPT);
    ASSERT_EQ(kr_orrin_context_save(first.object, path.c_str()), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    EXPECT_EQ(static_cast<int64_t>(file_bytes(path).size()), expected_size(first, static_cast<int32_t>(PROMPT.size())));
    const std::vector<float> resumed_first = first.run(PROMPT);

    instance_t second(model, true);
    ASSERT_EQ(kr_orrin_context_load(second.object, path.c_str()), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    EXPECT_EQ(*second.state().cached_length, static_cast<int32_t>(PROMPT.size()));
    EXPECT_EQ(*second.state().position, 0);
    const std::vector<float> resumed_second = second.run(PROMPT);
    EXPECT_EQ(memcmp(resumed_first.data(), resumed_second.data(), VOCAB * sizeof(float)), 0);
    EXPECT_EQ(*second.state().position, static_cast<int32_t>(PROMPT.size()));
    unlink(path.c_str());
}

class ContextRoundTrip : public testing::TestWithParam<int32_t> {};

TEST_P(ContextRoundTrip, FreshInstanceResumesWithIdenticalLogits) { expect_round_trip(GetParam(), 16); }

// Instances of a model declaring 2^24 positions: the rotary table and the
// caches follow the positions used, so two of them fit beside each other
// with no allocation near the size of the whole context (this suite also
// runs with the sanitizer allocator refusing anything above 256 MB).
TEST(HeaderSizedAllocation, LongDeclaredContextRoundTrip) { expect_round_trip(NETWORK_DECODER, 1 << 24); }

INSTANTIATE_TEST_SUITE_P(Types, ContextRoundTrip,
                         testing::Values(NETWORK_DECODER, NETWORK_DECODER_KV16, NETWORK_DECODER_PARALLEL,
                                         NETWORK_DECODER_MOE),
                         [](const testing::TestParamInfo<int32_t> &info) { return "type" + std::to_string(info.param); });

// Each refusal with its status, its first message, and what the network
// holds afterwards (a refusal before the version check changes nothing; a
// later one leaves no history).
TEST(ContextFiles, RefusesMalformedFiles) {
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const std::string good_path = temp_path("good");
    std::vector<uint8_t> good;
    {
        instance_t saver(model, true);
        saver.run(PROMPT);
        ASSERT_EQ(kr_orrin_context_save(saver.object, good_path.c_str()), KR_STATUS_SUCCESS);
        good = file_bytes(good_path);
    }
    std::vector<uint8_t> kv16;
    {
        instance_t other(model_path(NETWORK_DECODER_KV16, "fixture"), true);
        other.run(PROMPT);
        const std::string p = temp_path("kv16");
        ASSERT_EQ(kr_orrin_context_save(other.object, p.c_str()), KR_STATUS_SUCCESS);
        kv16 = file_bytes(p);
        unlink(p.c_str());
    }
    std::vector<uint8_t> longer_name;
    {
        instance_t other(model_path(NETWORK_DECODER, "fixture2"), true);
        other.run(PROMPT);
        const std::string p = temp_path("longer");
        ASSERT_EQ(kr_orrin_context_save(other.object, p.c_str()), KR_STATUS_SUCCESS);
        longer_name = file_bytes(p);
        unlink(p.c_str());
    }
    // Saved by networks of the same type and name but another shape: more
    // layers, more key-value heads, longer heads (longer files), fewer
    // layers (a shorter one).
    auto saved_by = [&](void (*reshape)(network_shape_t &), const std::string &tag) {
        network_shape_t shape = fixture_shape(NETWORK_DECODER);
        reshape(shape);
        instance_t other(model_path(shape, "fixture", tag), true);
        other.run(PROMPT);
        const std::string p = temp_path("shape" + tag);
        EXPECT_EQ(kr_orrin_context_save(other.object, p.c_str()), KR_STATUS_SUCCESS);
        std::vector<uint8_t> bytes = file_bytes(p);
        unlink(p.c_str());
        return bytes;
    };
    const std::vector<uint8_t> more_layers = saved_by([](network_shape_t &s) { s.layers = 3; }, "layers3");
    const std::vector<uint8_t> more_kv_heads = saved_by([](network_shape_t &s) { s.kv_heads = 4; }, "kv4");
    const std::vector<uint8_t> longer_heads = saved_by([](network_shape_t &s) { s.head_dim = 16; }, "head16");
    const std::vector<uint8_t> fewer_layers = saved_by([](network_shape_t &s) { s.layers = 1; }, "layers1");
    const size_t count_at = 4 + strlen("fixture") + 5;
    auto with_count = [&](int32_t count) {
        std::vector<uint8_t> bytes = good;
        memcpy(&bytes[count_at], &count, 4);
        return bytes;
    };
    auto with_tail = [&](size_t extra) {
        std::vector<uint8_t> bytes = good;
        bytes.resize(bytes.size() + extra, 0);
        return bytes;
    };
    auto truncated = [&](size_t length) { return std::vector<uint8_t>(good.begin(), good.begin() + length); };
    std::vector<uint8_t> renamed = good;
    renamed[4] = 'F';
    std::vector<uint8_t> other_version = good;
    other_version[4 + strlen("fixture") + 2] = '2';

    struct refusal_case {
        const char *what;
        std::vector<uint8_t> bytes;
        kr_status_t status;
        const char *first_message;  // substring of the first message
        bool history_kept;
    };
    const refusal_case cases[] = {
        {"another network type", kv16, KR_STATUS_INVALID_ARGUMENT, "context->type", true},
        {"another name", renamed, KR_STATUS_INVALID_ARGUMENT, "context->name", true},
        {"a longer name with the same start", longer_name, KR_STATUS_INVALID_ARGUMENT, "context->version", true},
        {"another version", other_version, KR_STATUS_INVALID_ARGUMENT, "context->version", true},
        {"negative count", with_count(-1), KR_STATUS_INVALID_ARGUMENT, "context->count", false},
        {"count 0", with_count(0), KR_STATUS_INVALID_ARGUMENT, "context->count", false},
        {"count past the context length", with_count(17), KR_STATUS_INVALID_ARGUMENT, "context->count", false},
        {"count past what the file holds", with_count(12), KR_STATUS_IO_ERROR, "Failed to read", false},
        {"count below what the file holds", with_count(8), KR_STATUS_INVALID_ARGUMENT, "context->count", false},
        {"a byte after the caches", with_tail(1), KR_STATUS_INVALID_ARGUMENT, "context->count", false},
        {"saved with more layers", more_layers, KR_STATUS_INVALID_ARGUMENT, "context->count", false},
        {"saved with more key-value heads", more_kv_heads, KR_STATUS_INVALID_ARGUMENT, "context->count", false},
        {"saved with longer heads", longer_heads, KR_STATUS_INVALID_ARGUMENT, "context->count", false},
        {"saved with fewer layers", fewer_layers, KR_STATUS_IO_ERROR, "Failed to read", false},
        {"cut inside the tokens", truncated(count_at + 4 + 8), KR_STATUS_IO_ERROR, "Failed to read", false},
        {"cut inside the caches", truncated(good.size() - 7), KR_STATUS_IO_ERROR, "Failed to read", false},
        {"cut inside the name", truncated(6), KR_STATUS_IO_ERROR, "Failed to read", true},
        {"empty file", {}, KR_STATUS_IO_ERROR, "Failed to read", true},
    };
    instance_t loader(model, true);
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.what);
        loader.run(PROMPT);  // a history of PROMPT.size() positions
        const std::string path = temp_path("bad");
        write_file(path, c.bytes);
        EXPECT_EQ(kr_orrin_context_load(loader.object, path.c_str()), c.status);
        const std::vector<std::string> stack = take_error_stack();
        ASSERT_FALSE(stack.empty());
        EXPECT_NE(stack.front().find(c.first_message), std::string::npos) << stack.front();
        EXPECT_NE(stack.back().find("The context file is not a valid context for this model"), std::string::npos);
        EXPECT_EQ(*loader.state().cached_length, c.history_kept ? static_cast<int32_t>(PROMPT.size()) : 0);
        unlink(path.c_str());
    }
    // The instance stays usable: the good file still loads.
    EXPECT_EQ(kr_orrin_context_load(loader.object, good_path.c_str()), KR_STATUS_SUCCESS);
    unlink(good_path.c_str());
}

TEST(ContextFiles, RequestChecks) {
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const std::string path = temp_path("checks");
    instance_t caching(model, true), plain(model, false);
    instance_t windowed(model_path(NETWORK_DECODER_WINDOWED, "fixture"), true);
    struct check_case {
        const char *what;
        kr_orrin_t *object;
        const char *path;
        kr_status_t status;
        const char *message;
    };
    const check_case cases[] = {
        {"no instance", nullptr, path.c_str(), KR_STATUS_INVALID_ARGUMENT, "Argument `object` is NULL."},
        {"no path", caching.object, nullptr, KR_STATUS_INVALID_ARGUMENT, "Argument `context_path` is NULL."},
        {"unsupported type", windowed.object, path.c_str(), KR_STATUS_INVALID_ARGUMENT,
         "This Orrin model doesn't support `kr_orrin_context_save`"},
        {"caching off", plain.object, path.c_str(), KR_STATUS_INVALID_ARGUMENT,
         "This Orrin model doesn't have context caching enabled"},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kr_orrin_context_save(c.object, c.path), c.status);
        const std::vector<std::string> stack = take_error_stack();
        ASSERT_FALSE(stack.empty());
        EXPECT_NE(stack.front().find(c.message), std::string::npos) << stack.front();
        EXPECT_EQ(kr_orrin_context_load(c.object, c.path), c.status);
        take_error_stack();
    }
    EXPECT_EQ(kr_orrin_context_load(caching.object, (path + ".missing").c_str()), KR_STATUS_IO_ERROR);
    EXPECT_NE(take_error_stack().front().find("Failed to open file"), std::string::npos);
}

// A save that cannot complete never touches an earlier file at the path:
// right after init there is no history to save (status 3), and a save into
// a folder that does not exist fails to open.
TEST(ContextFiles, FailedSaveKeepsThePreviousFile) {
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const std::string path = temp_path("keep");
    instance_t saver(model, true);
    saver.run(PROMPT);
    ASSERT_EQ(kr_orrin_context_save(saver.object, path.c_str()), KR_STATUS_SUCCESS);
    const std::vector<uint8_t> before = file_bytes(path);

    instance_t fresh(model, true);
    EXPECT_EQ(kr_orrin_context_save(fresh.object, path.c_str()), KR_STATUS_INVALID_ARGUMENT);
    take_error_stack();
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_EQ(kr_orrin_context_save(saver.object, (testing::TempDir() + "no/such/folder/x.ctx").c_str()),
              KR_STATUS_IO_ERROR);
    take_error_stack();

    // After a reset the whole history held is saved again, and only the
    // target file remains in its folder.
    kr_orrin_reset(saver.object);
    ASSERT_EQ(kr_orrin_context_save(saver.object, path.c_str()), KR_STATUS_SUCCESS);
    EXPECT_EQ(file_bytes(path), before);
    unlink(path.c_str());
}

// The name of a saved file is the caller's: a base name of 250 bytes (the
// file systems take 255) saves and loads like any other.
TEST(ContextFiles, LongFileNameSavesAndLoads) {
#ifdef _WIN32
    // A whole path there is limited to 260 characters unless the system
    // opts in to long paths; the Windows test program checks the temporary
    // beside a 250-byte name in a short folder.
    GTEST_SKIP() << "a 250-byte name in the temporary folder exceeds Windows' path limit";
#endif
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const std::string suffix = "_" + std::to_string(getpid()) + ".ctx";
    const std::string path = temp_file_path("context_" + std::string(250 - 8 - suffix.size(), 'n'), ".ctx");
    ASSERT_EQ(path.size() - path.rfind('/') - 1, 250u);
    instance_t saver(model, true);
    saver.run(PROMPT);
    ASSERT_EQ(kr_orrin_context_save(saver.object, path.c_str()), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    EXPECT_EQ(static_cast<int64_t>(file_bytes(path).size()), expected_size(saver, static_cast<int32_t>(PROMPT.size())));
    instance_t loader(model, true);
    ASSERT_EQ(kr_orrin_context_load(loader.object, path.c_str()), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    EXPECT_EQ(*loader.state().cached_length, static_cast<int32_t>(PROMPT.size()));
}

// A save through a symbolic link writes the file the link names and leaves
// the link as it was: a relative link into another folder, a link to that
// link, and a dangling link, whose missing target the save creates. Nothing
// else is left in either folder.
TEST(ContextFiles, SaveThroughSymbolicLinksWritesTheirTarget) {
#ifdef _WIN32
    // Making a link needs a privilege on Windows, and Wine's
    // CreateSymbolicLinkW reports success without making one.
    GTEST_SKIP() << "symbolic links cannot be made here on Windows";
#endif
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const scratch_folder_t scratch("context_links");
    const fs::path &root = scratch.path;
    ASSERT_TRUE(fs::create_directories(root / "data"));
    instance_t saver(model, true);
    saver.run(PROMPT);
    const std::string plain = (root / "plain.ctx").string();
    ASSERT_EQ(kr_orrin_context_save(saver.object, plain.c_str()), KR_STATUS_SUCCESS);
    const std::vector<uint8_t> saved = file_bytes(plain);
    fs::remove(plain);

    write_file((root / "data" / "kept.ctx").string(), {'o', 'l', 'd'});
    fs::create_symlink("data/kept.ctx", root / "link.ctx");
    fs::create_symlink("link.ctx", root / "link_to_link.ctx");
    fs::create_symlink("data/created.ctx", root / "dangling.ctx");
    const struct {
        const char *link;
        const char *points_at;  // the link's own text, unchanged by the save
        const char *written;    // the file that receives the context
    } cases[] = {
        {"link.ctx", "data/kept.ctx", "data/kept.ctx"},
        {"link_to_link.ctx", "link.ctx", "data/kept.ctx"},
        {"dangling.ctx", "data/created.ctx", "data/created.ctx"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        fs::remove(root / c.written);
        if (std::string(c.written) == "data/kept.ctx") write_file((root / c.written).string(), {'o', 'l', 'd'});
        const std::string link = (root / c.link).string();
        ASSERT_EQ(kr_orrin_context_save(saver.object, link.c_str()), KR_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
        ASSERT_TRUE(fs::is_symlink(root / c.link));
        EXPECT_EQ(fs::read_symlink(root / c.link), fs::path(c.points_at));
        EXPECT_EQ(file_bytes((root / c.written).string()), saved);
        instance_t loader(model, true);
        EXPECT_EQ(kr_orrin_context_load(loader.object, link.c_str()), KR_STATUS_SUCCESS);
        EXPECT_EQ(*loader.state().cached_length, static_cast<int32_t>(PROMPT.size()));
    }
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
        names.push_back(entry.path().lexically_relative(root).string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling.ctx", "data", "data/created.ctx", "data/kept.ctx",
                                               "link.ctx", "link_to_link.ctx"}));
}

#ifndef _WIN32
// A save keeps the permission bits of the file it replaces (a private
// conversation stays private) and gives a new file the bits fopen would:
// 0666 less the umask. Run as root, it also keeps another user's owner and
// group. Each case loads back, and nothing else is left in the folder.
TEST(ContextFiles, SaveKeepsTheModeOfTheFileItReplaces) {
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const scratch_folder_t scratch("context_modes");
    const fs::path &root = scratch.path;
    const std::string path = (root / "saved.ctx").string();
    instance_t saver(model, true);
    saver.run(PROMPT);
    const struct {
        mode_t existing;  // the target's bits; 0: no file at the path
        mode_t mask;      // the process's umask during the save
        bool given_away;  // the target belongs to another user and group
        mode_t expected;
    } cases[] = {
        {0600, 022, false, 0600}, {0640, 077, false, 0640}, {0604, 077, false, 0604}, {0755, 0, false, 0755},
        {0, 022, false, 0644},    {0, 077, false, 0600},    {0, 0, false, 0666},      {0640, 022, true, 0640},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "existing " << c.existing << ", umask " << c.mask
                                        << (c.given_away ? ", another owner" : ""));
        if (c.given_away && geteuid() != 0) continue;  // only root can give a file away
        fs::remove(path);
        if (c.existing != 0) {
            write_file(path, {'o', 'l', 'd'});
            ASSERT_EQ(chmod(path.c_str(), c.existing), 0);
            if (c.given_away) {
                ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            }
        }
        const mode_t previous = umask(c.mask);
        const kr_status_t status = kr_orrin_context_save(saver.object, path.c_str());
        umask(previous);
        ASSERT_EQ(status, KR_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.expected) << std::oct << (info.st_mode & 07777);
        if (c.given_away) {
            EXPECT_EQ(info.st_uid, 65534u);
            EXPECT_EQ(info.st_gid, 65534u);
        }
        instance_t loader(model, true);
        EXPECT_EQ(kr_orrin_context_load(loader.object, path.c_str()), KR_STATUS_SUCCESS);
        EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
    }
}

// A file the caller may not write is refused, as fopen refuses it, and keeps
// its bytes: writing a new file beside it and renaming it over the path
// would bypass its read-only bits. Root may write any file, so as root the
// save runs in a child process that has become an ordinary user (65534).
TEST(ContextFiles, SaveRefusesAFileTheCallerMayNotWrite) {
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const scratch_folder_t scratch("context_read_only");
    const fs::path &root = scratch.path;
    const std::string path = (root / "kept.ctx").string();
    write_file(path, {'o', 'l', 'd'});
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const uid_t user = geteuid() == 0 ? 65534 : geteuid();
    const gid_t group = geteuid() == 0 ? 65534 : getegid();
    if (geteuid() == 0) {
        // The folder is the user's, so only the file's bits stand in the way.
        ASSERT_EQ(chown(root.c_str(), user, group), 0);
        ASSERT_EQ(chown(path.c_str(), user, group), 0);
    }
    instance_t saver(model, true);
    saver.run(PROMPT);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(group) != 0 || setuid(user) != 0)) _exit(100);
        const kr_status_t status = kr_orrin_context_save(saver.object, path.c_str());
        _exit(static_cast<int>(status));
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), KR_STATUS_IO_ERROR);
    EXPECT_EQ(file_bytes(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

// Every path fopen accepts saves: a path of 4,090 bytes through nested
// folders, just short of the system's limit of 4,096 with the terminator.
// The temporary file is named within the folder, so the longer name it has
// never adds to the path.
TEST(ContextFiles, PathNearTheSystemLimitSavesAndLoads) {
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const scratch_folder_t scratch("context_deep");
    const fs::path &root = scratch.path;
    const std::string leaf = "/a.ctx";
    const size_t total = 4090;
    std::string folder = root.string();
    while (folder.size() + leaf.size() < total) {
        size_t length = std::min<size_t>(200, total - leaf.size() - folder.size() - 1);
        // One byte left over would make a last folder without a name.
        if (total - leaf.size() - folder.size() - 1 - length == 1) length--;
        folder += "/" + std::string(length, 'd');
    }
    ASSERT_TRUE(fs::create_directories(folder));
    const std::string path = folder + leaf;
    ASSERT_EQ(path.size(), total);
    FILE *plain = fopen(path.c_str(), "wb");  // the system takes the path
    ASSERT_NE(plain, nullptr);
    fclose(plain);

    instance_t saver(model, true);
    saver.run(PROMPT);
    ASSERT_EQ(kr_orrin_context_save(saver.object, path.c_str()), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    EXPECT_EQ(static_cast<int64_t>(file_bytes(path).size()), expected_size(saver, static_cast<int32_t>(PROMPT.size())));
    instance_t loader(model, true);
    ASSERT_EQ(kr_orrin_context_load(loader.object, path.c_str()), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    EXPECT_EQ(*loader.state().cached_length, static_cast<int32_t>(PROMPT.size()));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// A path naming no regular file (a pipe, a device) is written through, as
// fopen writes it, and never replaced: a save to a named pipe reaches its
// reader and the pipe stays.
TEST(ContextFiles, SaveToANamedPipeWritesThroughIt) {
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    instance_t saver(model, true);
    saver.run(PROMPT);
    const std::string plain = temp_path("pipe_plain");
    ASSERT_EQ(kr_orrin_context_save(saver.object, plain.c_str()), KR_STATUS_SUCCESS);
    const std::vector<uint8_t> saved = file_bytes(plain);
    ASSERT_LT(saved.size(), 4096u);  // within the pipe's buffer: the save needs no reader running alongside

    const std::string path = temp_path("pipe");
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(kr_orrin_context_save(saver.object, path.c_str()), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    EXPECT_TRUE(fs::is_fifo(path));
    std::vector<uint8_t> received(saved.size() + 1);
    const ssize_t length = read(reader, received.data(), received.size());
    received.resize(length > 0 ? static_cast<size_t>(length) : 0);
    EXPECT_EQ(received, saved);
    close(reader);
}
#endif

}  // namespace
