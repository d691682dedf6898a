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
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#endif
#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "api/instance.h"
#include "core/platform_files.h"
#include "model/context_file.h"
#include "model/kv_cache.h"
#include "model/network.h"
#include "support/error_stack_helpers.h"
#include "tests/tokenizer/fixtures.h"
#include "tools/model_writer.h"
#include "tools/network_writer.h"
#include "tests/support/syscall_filter.h"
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
// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

ino_t inode_of(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The ordinary user (and group) a root test hands files to and runs saves
// as, and another user that owns files the saving one does not.
constexpr uid_t USER = 65534;
constexpr uid_t OTHER_USER = 1234;

// Runs `body` in a child process and returns its wait status. With
// `as_user` a child of root first becomes USER, in group USER alone (no
// supplementary groups: root's would let it keep groups a user could not);
// otherwise it stays the caller.
template <typename Body>
int in_child(bool as_user, Body body) {
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (as_user && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(USER) != 0 || setuid(USER) != 0)) {
            _exit(100);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

// The status a child's save returned, or -1 when it did not exit normally.
int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// A symbolic link that another user planted in a sticky, world-writable
// folder is never followed, whatever the machine's setting of the kernel's
// own rule for such links (this machine may have it off): a save through it
// is refused with "Failed to open file" and status 2, and the root-owned
// file it points at keeps its bytes. Nothing is created in either folder.
// The same link given to the folder's owner is followed, as the kernel
// follows it.
TEST(ContextFiles, SaveRefusesAnotherUsersLinkInASharedFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link owned by another user";
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const scratch_folder_t scratch("context_planted_link");
    const fs::path &root = scratch.path;
    ASSERT_TRUE(fs::create_directories(root / "shared"));
    ASSERT_TRUE(fs::create_directories(root / "private"));
    ASSERT_EQ(chmod((root / "shared").c_str(), 01777), 0);
    const std::string kept = (root / "private" / "kept.ctx").string();
    write_file(kept, {'o', 'l', 'd'});
    ASSERT_EQ(chmod(kept.c_str(), 0600), 0);
    const ino_t kept_inode = inode_of(kept);
    const std::string link = (root / "shared" / "planted.ctx").string();
    fs::create_symlink(kept, link);
    ASSERT_EQ(lchown(link.c_str(), USER, USER), 0);

    instance_t saver(model, true);
    saver.run(PROMPT);
    EXPECT_EQ(kr_orrin_context_save(saver.object, link.c_str()), KR_STATUS_IO_ERROR);
    const std::vector<std::string> stack = take_error_stack();
    ASSERT_FALSE(stack.empty());
    EXPECT_NE(stack.front().find("Failed to open file `" + link + "`."), std::string::npos) << stack.front();
    EXPECT_EQ(file_bytes(kept), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(inode_of(kept), kept_inode);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(names_in(root / "shared"), std::vector<std::string>{"planted.ctx"});
    EXPECT_EQ(names_in(root / "private"), std::vector<std::string>{"kept.ctx"});

    ASSERT_EQ(lchown(link.c_str(), 0, 0), 0);  // now the folder owner's
    EXPECT_EQ(kr_orrin_context_save(saver.object, link.c_str()), KR_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    EXPECT_EQ(static_cast<int64_t>(file_bytes(kept).size()), expected_size(saver, static_cast<int32_t>(PROMPT.size())));
}

// The rule for links in shared folders holds for every link a save or a load
// follows, not only for the last name's: another user's link in a sticky,
// world-writable folder that stands for a folder (here one only root may
// use) is refused as a folder part by both with "Failed to open file"
// (status 2), and so is a path that reaches that link through a link of the
// caller's own, and a name whose link's target leads through it. The file in
// that folder is neither replaced nor read, and nothing is created beside
// it. The same link given to the folder's owner is followed by both.
TEST(ContextFiles, SaveAndLoadRefuseAnotherUsersLinkInAFolderPart) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link owned by another user";
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const scratch_folder_t scratch("context_planted_folder");
    const fs::path &root = scratch.path;
    for (const char *folder : {"shared", "private", "own"}) ASSERT_TRUE(fs::create_directories(root / folder));
    ASSERT_EQ(chmod((root / "shared").c_str(), 01777), 0);
    ASSERT_EQ(chmod((root / "private").c_str(), 0700), 0);
    instance_t saver(model, true);
    saver.run(PROMPT);
    const std::string kept = (root / "private" / "kept.ctx").string();
    ASSERT_EQ(kr_orrin_context_save(saver.object, kept.c_str()), KR_STATUS_SUCCESS);
    const ino_t kept_inode = inode_of(kept);
    const fs::path planted = root / "shared" / "planted";
    fs::create_symlink(root / "private", planted);
    ASSERT_EQ(lchown(planted.c_str(), USER, USER), 0);
    fs::create_symlink("../shared/planted", root / "own" / "to_planted");
    fs::create_symlink("../shared/planted/kept.ctx", root / "own" / "through.ctx");
    const std::string paths[] = {
        (planted / "kept.ctx").string(),
        (planted / "new.ctx").string(),
        (root / "own" / "to_planted" / "kept.ctx").string(),
        (root / "own" / "through.ctx").string(),
    };
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(kr_orrin_context_save(saver.object, path.c_str()), KR_STATUS_IO_ERROR);
        std::vector<std::string> stack = take_error_stack();
        ASSERT_FALSE(stack.empty());
        EXPECT_NE(stack.front().find("Failed to open file `" + path + "`."), std::string::npos) << stack.front();
        instance_t loader(model, true);
        EXPECT_EQ(kr_orrin_context_load(loader.object, path.c_str()), KR_STATUS_IO_ERROR);
        stack = take_error_stack();
        ASSERT_FALSE(stack.empty());
        EXPECT_NE(stack.front().find("Failed to open file `" + path + "`."), std::string::npos) << stack.front();
        EXPECT_EQ(*loader.state().cached_length, 0);
        EXPECT_EQ(inode_of(kept), kept_inode);
        EXPECT_EQ(names_in(root / "private"), std::vector<std::string>{"kept.ctx"});
    }

    ASSERT_EQ(lchown(planted.c_str(), 0, 0), 0);  // now the folder owner's
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(kr_orrin_context_save(saver.object, path.c_str()), KR_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
        instance_t loader(model, true);
        EXPECT_EQ(kr_orrin_context_load(loader.object, path.c_str()), KR_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
        EXPECT_EQ(*loader.state().cached_length, static_cast<int32_t>(PROMPT.size()));
    }
    EXPECT_NE(inode_of(kept), kept_inode);
    EXPECT_EQ(names_in(root / "private"), (std::vector<std::string>{"kept.ctx", "new.ctx"}));
}

// A save by a user who may not keep the replaced file's group (or owner)
// gives no one access the old file did not give them: where the group is
// not kept, the new group's members keep only the bits all other users had;
// where the owner is not kept, the caller (now the owner) keeps the bits it
// used, and the old owner, now among the group or the others, gains nothing
// there. Run as root: the saving child is USER, in group USER only.
TEST(ContextFiles, SaveNarrowsTheBitsOfAGroupOrOwnerItCannotKeep) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to other users and groups";
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const scratch_folder_t scratch("context_group_kept");
    const fs::path &root = scratch.path;
    ASSERT_EQ(chown(root.c_str(), USER, USER), 0);
    const std::string path = (root / "saved.ctx").string();
    instance_t saver(model, true);
    saver.run(PROMPT);
    const struct {
        const char *what;
        uid_t owner;
        gid_t group;
        mode_t existing, expected;  // always of USER and group USER afterwards
    } cases[] = {
        {"group 0 could read, others not", USER, 0, 0640, 0600},
        {"group 0 could write, others read", USER, 0, 0664, 0644},
        {"group 0 could do nothing, others read and write", USER, 0, 0606, 0606},
        {"another owner, the caller's group kept", OTHER_USER, USER, 0664, 0664},
        {"another owner who had no access", OTHER_USER, USER, 0064, 0600},
        {"neither owner nor group kept, everyone could read and write", OTHER_USER, 0, 0666, 0666},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        write_file(path, {'o', 'l', 'd'});
        ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(path.c_str(), c.existing), 0);
        const int status = in_child(true, [&] { return kr_orrin_context_save(saver.object, path.c_str()); });
        ASSERT_EQ(exit_status(status), KR_STATUS_SUCCESS);
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, USER);
        EXPECT_EQ(info.st_gid, USER);
        EXPECT_EQ(info.st_mode & 07777, c.expected) << std::oct << (info.st_mode & 07777);
        EXPECT_EQ(static_cast<int64_t>(info.st_size), expected_size(saver, static_cast<int32_t>(PROMPT.size())));
        EXPECT_EQ(names_in(root), std::vector<std::string>{"saved.ctx"});
    }
}

// A file the caller may write, in a folder that takes no temporary, is
// written in place as fopen(path, "wb") writes it: the same file (inode,
// owner, bits) with the new contents, and nothing else in the folder. The
// folders: one the caller may not write, and (as root) a sticky folder
// where the caller owns neither the folder nor the file, which refuses a
// rename over the file.
TEST(ContextFiles, SaveWritesInPlaceWhereTheFolderTakesNoTemporary) {
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    instance_t saver(model, true);
    saver.run(PROMPT);
    const std::string plain = temp_path("in_place_plain");
    ASSERT_EQ(kr_orrin_context_save(saver.object, plain.c_str()), KR_STATUS_SUCCESS);
    const std::vector<uint8_t> saved = file_bytes(plain);
    const bool root = geteuid() == 0;
    const uid_t user = root ? USER : geteuid();
    const struct {
        const char *what;
        mode_t folder_mode, file_mode;
        uid_t folder_owner, file_owner;
        bool needs_root;
    } cases[] = {
        {"a folder the caller may not write", 0555, 0644, user, user, false},
        {"a sticky folder of another user", 01777, 0666, OTHER_USER, OTHER_USER, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) continue;
        const scratch_folder_t scratch("context_in_place");
        const fs::path folder = scratch.path / "folder";
        ASSERT_TRUE(fs::create_directories(folder));
        const std::string path = (folder / "kept.ctx").string();
        write_file(path, {'o', 'l', 'd'});
        ASSERT_EQ(chmod(path.c_str(), c.file_mode), 0);
        if (root) {
            ASSERT_EQ(chown(path.c_str(), c.file_owner, c.file_owner), 0);
            ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
        }
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        const ino_t inode = inode_of(path);
        const int status = in_child(true, [&] { return kr_orrin_context_save(saver.object, path.c_str()); });
        EXPECT_EQ(exit_status(status), KR_STATUS_SUCCESS);
        EXPECT_EQ(file_bytes(path), saved);
        EXPECT_EQ(inode_of(path), inode);
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.file_mode);
        EXPECT_EQ(info.st_uid, root ? c.file_owner : geteuid());
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"kept.ctx"});
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);  // so that the scratch folder can go
    }
}

// An existing file is saved over only where the kernel's rule for files in
// shared folders lets fopen(path, "wb") open it, whatever the machine's
// setting of that rule (this one may have it off): a regular file or a pipe
// in a sticky, world-writable folder that belongs neither to the caller nor
// to the folder's owner is refused with "Failed to open file" (status 2) and
// receives nothing; another user may have put it there to read what the
// save writes. The folder is root's; the file belongs to another user and is
// saved by USER (who may not rename over it, so it would be written in
// place) or by root (whose replacement would keep that user as the owner),
// or it is a pipe saved by root.
TEST(ContextFiles, SaveRefusesAnotherUsersFileInASharedFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    instance_t saver(model, true);
    saver.run(PROMPT);
    // Root may rename over the file, but the new file would keep the other
    // user's ownership and hand that user the context: refused as well.
    const struct {
        bool pipe, as_user;
        const char *what;
    } cases[] = {{false, true, "a regular file, saved by an ordinary user"},
                 {false, false, "a regular file, saved by root"},
                 {true, false, "a pipe, saved by root"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bool pipe = c.pipe;
        const scratch_folder_t scratch("context_shared_in_place");
        const fs::path folder = scratch.path / "shared";
        ASSERT_TRUE(fs::create_directories(folder));
        ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
        const std::string path = (folder / "kept.ctx").string();
        if (pipe) {
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        } else {
            write_file(path, {'o', 'l', 'd'});
        }
        ASSERT_EQ(chown(path.c_str(), OTHER_USER, OTHER_USER), 0);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        // A reader, so that a save that opens the pipe does not wait for one.
        const int reader = pipe ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const int status = in_child(c.as_user, [&] {
            const kr_status_t saved = kr_orrin_context_save(saver.object, path.c_str());
            const std::vector<std::string> stack = take_error_stack();
            const bool refused =
                !stack.empty() && stack.front().find("Failed to open file `" + path + "`.") != std::string::npos;
            return static_cast<int>(saved) | (refused ? 8 : 0);
        });
        EXPECT_EQ(exit_status(status), KR_STATUS_IO_ERROR | 8) << "8: the message";
        if (pipe) {
            char byte = 0;
            EXPECT_LE(read(reader, &byte, 1), 0);
            close(reader);
        } else {
            EXPECT_EQ(file_bytes(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
        }
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"kept.ctx"});
    }
}

#if defined(__linux__)
// POSIX ACLs as Linux keeps them, in the extended attributes
// "system.posix_acl_access" (a file's own) and "system.posix_acl_default"
// (what a folder hands down to the files created in it): a version (2),
// then per entry its tag, permission bits and id, little-endian, ordered by
// tag and then id. The entries of the owner, the owning group, the mask and
// the others carry no id (all ones).
constexpr char ACCESS_ACL[] = "system.posix_acl_access";
constexpr char DEFAULT_ACL[] = "system.posix_acl_default";
enum acl_tag_t : uint16_t {
    TAG_OWNER = 0x01,
    TAG_USER = 0x02,
    TAG_OWNING_GROUP = 0x04,
    TAG_GROUP = 0x08,
    TAG_MASK = 0x10,
    TAG_OTHERS = 0x20,
};
constexpr uint32_t NO_ID = 0xffffffffu;
constexpr uint32_t NAMED_GROUP = 4321;
constexpr uint32_t HANDED_DOWN_USER = 2345;

struct acl_entry_t {
    acl_tag_t tag;
    uint16_t permissions;  // 4 read, 2 write, 1 execute
    uint32_t id;
};

std::vector<uint8_t> acl_bytes(std::initializer_list<acl_entry_t> entries) {
    std::vector<uint8_t> bytes;
    auto put = [&](uint32_t value, int size) {
        for (int i = 0; i < size; i++) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    put(2, 4);
    for (const acl_entry_t &entry : entries) {
        put(entry.tag, 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return bytes;
}

// A file's own ACL: besides its owner (read and write), a named user who
// may read and write, a named group and the owning group that may only
// read, under a mask that allows reading and writing. The group bits show
// the mask (0660 in all): a file given these bits without the ACL lets its
// group write, and the named user loses access.
const std::vector<uint8_t> FILE_ACL =
    acl_bytes({{TAG_OWNER, 6, NO_ID}, {TAG_USER, 6, OTHER_USER}, {TAG_OWNING_GROUP, 4, NO_ID},
               {TAG_GROUP, 4, NAMED_GROUP}, {TAG_MASK, 6, NO_ID}, {TAG_OTHERS, 0, NO_ID}});
constexpr mode_t FILE_ACL_MODE = 0660;
// The same for a file of another owner that lets the saving user (USER)
// read and write it as a named user.
const std::vector<uint8_t> SAVER_ACL = acl_bytes(
    {{TAG_OWNER, 6, NO_ID}, {TAG_USER, 6, USER}, {TAG_OWNING_GROUP, 4, NO_ID}, {TAG_MASK, 6, NO_ID}, {TAG_OTHERS, 0, NO_ID}});
// What a folder hands down: everything to its owner, its group and another
// named user, reading to the others.
const std::vector<uint8_t> FOLDER_DEFAULT_ACL =
    acl_bytes({{TAG_OWNER, 7, NO_ID}, {TAG_USER, 7, HANDED_DOWN_USER}, {TAG_OWNING_GROUP, 7, NO_ID},
               {TAG_MASK, 7, NO_ID}, {TAG_OTHERS, 5, NO_ID}});

// The ACL `which` of `path` as the kernel gives it; empty where it has none.
std::vector<uint8_t> acl_of(const std::string &path, const char *which) {
    std::vector<uint8_t> bytes(4096);
    const ssize_t size = getxattr(path.c_str(), which, bytes.data(), bytes.size());
    bytes.resize(size > 0 ? static_cast<size_t>(size) : 0);
    return bytes;
}

bool set_acl(const std::string &path, const char *which, const std::vector<uint8_t> &bytes) {
    return setxattr(path.c_str(), which, bytes.data(), bytes.size(), 0) == 0;
}

mode_t mode_of(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Whether the file system holding `folder` keeps POSIX ACLs (one mounted
// without them, or a tmpfs built without them, keeps none): a file made
// there takes one with a named user.
bool keeps_acls(const std::filesystem::path &folder) {
    const std::string probe = (folder / "acl_probe").string();
    write_file(probe, {});
    const bool kept = set_acl(probe, ACCESS_ACL, FILE_ACL) && acl_of(probe, ACCESS_ACL) == FILE_ACL;
    unlink(probe.c_str());
    return kept;
}

// A file with an access ACL and its folder, each with an ACL or none, made
// in `folder` afresh: the file "kept.ctx" holds three bytes, has the owner
// and group given and the ACL `file_acl` (or none and the bits `mode`), and
// the folder belongs to `folder_owner` and hands down FOLDER_DEFAULT_ACL
// where `handed_down` says. The file is made before the folder's default
// ACL, which it therefore does not take. Returns the file's path.
std::string file_with_acl(const std::filesystem::path &folder, const std::vector<uint8_t> &file_acl, mode_t mode,
                          uid_t owner, gid_t group, uid_t folder_owner, bool handed_down) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "kept.ctx").string();
    write_file(path, {'o', 'l', 'd'});
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    if (!file_acl.empty()) {
        EXPECT_TRUE(set_acl(path, ACCESS_ACL, file_acl));
    }
    if (geteuid() == 0) {
        EXPECT_EQ(chown(path.c_str(), owner, group), 0);
        EXPECT_EQ(chown(folder.c_str(), folder_owner, folder_owner), 0);
    }
    if (handed_down) {
        EXPECT_TRUE(set_acl(folder.string(), DEFAULT_ACL, FOLDER_DEFAULT_ACL));
    }
    EXPECT_EQ(acl_of(path, ACCESS_ACL), file_acl);
    EXPECT_EQ(mode_of(path), mode);
    return path;
}

// A save keeps the access ACL of the file it replaces exactly (the file's
// named users keep their access, and its group keeps its own narrow entry,
// not the mask's wider bits), and a file without one keeps none where its
// folder hands one down to new files (the named user of the folder's
// default ACL gains nothing). Each file is replaced (a new inode), by the
// caller and, run as root, by an ordinary user who owns the file and the
// folder, with unnamed and named temporaries. A file system that keeps no
// extended attributes (every call answering ENOTSUP) holds no ACL to carry,
// and its files are replaced as on any other. A new file gets what fopen
// gives it there: the folder's default ACL.
TEST(ContextFiles, SaveKeepsTheAccessAclOfTheFileItReplaces) {
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const scratch_folder_t scratch("context_acl");
    if (!keeps_acls(scratch.path)) GTEST_SKIP() << "the file system of " << scratch.path << " keeps no POSIX ACLs";
    instance_t saver(model, true);
    saver.run(PROMPT);
    const int64_t size = expected_size(saver, static_cast<int32_t>(PROMPT.size()));
    const fs::path folder = scratch.path / "folder";
    struct acl_case {
        const char *what;
        bool file_acl;  // FILE_ACL, else none and the bits 0640
        bool handed_down;
        bool no_extended_attributes;  // every extended-attribute call on an open file fails with ENOTSUP
    };
    std::vector<acl_case> cases = {
        {"a named user and a narrow group under a wider mask", true, false, false},
        {"the same in a folder that hands down another ACL", true, true, false},
        {"no ACL in a folder that hands one down", false, true, false},
        {"no ACL anywhere", false, false, false},
    };
#ifdef KR_HAVE_SYSCALL_FILTER
    cases.push_back({"no ACL on a file system without extended attributes", false, false, true});
#endif
    const bool root = geteuid() == 0;
    for (const bool as_user : {false, true}) {
        if (as_user && !root) continue;
        const uid_t owner = as_user ? USER : geteuid();
        const gid_t group = as_user ? USER : getegid();
        for (const bool unnamed : {true, false}) {
            for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << c.what << (unnamed ? ", unnamed" : ", named") << " temporary"
                                                << (as_user ? ", saved by an ordinary user" : ""));
                const mode_t mode = c.file_acl ? FILE_ACL_MODE : 0640;
                const std::vector<uint8_t> acl = c.file_acl ? FILE_ACL : std::vector<uint8_t>{};
                const std::string path = file_with_acl(folder, acl, mode, owner, group, owner, c.handed_down);
                const ino_t inode = inode_of(path);
                const int status = in_child(as_user, [&] {
                    platform_unnamed_temporaries = unnamed;
#ifdef KR_HAVE_SYSCALL_FILTER
                    if (c.no_extended_attributes &&
                        !install_syscall_filter({SYS_fgetxattr, SYS_fsetxattr, SYS_fremovexattr, SYS_flistxattr},
                                                SECCOMP_RET_ERRNO | EOPNOTSUPP)) {
                        return 100;
                    }
#endif
                    return static_cast<int>(kr_orrin_context_save(saver.object, path.c_str()));
                });
                ASSERT_EQ(exit_status(status), KR_STATUS_SUCCESS);
                EXPECT_NE(inode_of(path), inode) << "written in place, not replaced";
                EXPECT_EQ(acl_of(path, ACCESS_ACL), acl);
                EXPECT_EQ(mode_of(path), mode) << std::oct << mode_of(path);
                struct stat info;
                ASSERT_EQ(stat(path.c_str(), &info), 0);
                EXPECT_EQ(info.st_uid, owner);
                EXPECT_EQ(info.st_gid, group);
                EXPECT_EQ(static_cast<int64_t>(info.st_size), size);
                EXPECT_EQ(names_in(folder), std::vector<std::string>{"kept.ctx"});
            }
        }
    }
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "a new file, unnamed temporary" : "a new file, named temporary");
        file_with_acl(folder, {}, 0600, geteuid(), getegid(), geteuid(), true);
        const std::string created = (folder / "created.ctx").string();
        const std::string opened = (folder / "opened.ctx").string();
        const int status = in_child(false, [&] {
            platform_unnamed_temporaries = unnamed;
            umask(022);
            FILE *file = fopen(opened.c_str(), "wb");
            if (file == nullptr) return 100;
            fclose(file);
            return static_cast<int>(kr_orrin_context_save(saver.object, created.c_str()));
        });
        ASSERT_EQ(exit_status(status), KR_STATUS_SUCCESS);
        EXPECT_FALSE(acl_of(opened, ACCESS_ACL).empty());
        EXPECT_EQ(acl_of(created, ACCESS_ACL), acl_of(opened, ACCESS_ACL));
        EXPECT_EQ(mode_of(created), mode_of(opened)) << std::oct << mode_of(created) << " " << mode_of(opened);
    }
}

// A file whose rights no new file can take whole is written in place
// (opened as fopen(path, "wb") opens it): the same file (inode, owner,
// group, bits, ACL) with the new contents, and nothing else in the folder.
// That is a file with an ACL whose group or owner the saving user (run as
// root: USER, in group USER alone) cannot keep, since the ACL's entries for
// them would then apply to other users; and (with calls failing in a
// filtered child) a file whose ACL the temporary does not take, one whose
// ACL cannot be read, and a file without one whose temporary keeps the ACL
// the folder handed down to it.
TEST(ContextFiles, SaveWritesInPlaceAFileWhoseRightsANewFileCannotTake) {
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const scratch_folder_t scratch("context_acl_in_place");
    if (!keeps_acls(scratch.path)) GTEST_SKIP() << "the file system of " << scratch.path << " keeps no POSIX ACLs";
    instance_t saver(model, true);
    saver.run(PROMPT);
    const int64_t size = expected_size(saver, static_cast<int32_t>(PROMPT.size()));
    const bool root = geteuid() == 0;
    const uid_t self = geteuid();
    const gid_t own_group = getegid();
    struct in_place_case {
        const char *what;
        bool as_user;  // needs root
        uid_t owner;
        gid_t group;
        const std::vector<uint8_t> *acl;  // null: none, and the bits 0640
        bool handed_down;
        long failing_call;  // -1: none
        int error;
    };
    std::vector<in_place_case> cases = {
        {"an ACL whose group cannot be kept", true, USER, 0, &FILE_ACL, false, -1, 0},
        {"an ACL whose owner cannot be kept", true, OTHER_USER, USER, &SAVER_ACL, false, -1, 0},
    };
#ifdef KR_HAVE_SYSCALL_FILTER
    cases.push_back({"an ACL the temporary does not take", false, self, own_group, &FILE_ACL, false, SYS_fsetxattr,
                     EOPNOTSUPP});
    cases.push_back({"an ACL that cannot be read", false, self, own_group, &FILE_ACL, false, SYS_fgetxattr, EIO});
    cases.push_back({"an ACL handed down to the temporary that cannot be removed", false, self, own_group, nullptr,
                     true, SYS_fremovexattr, EPERM});
#endif
    for (const bool unnamed : {true, false}) {
        for (const in_place_case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (unnamed ? ", unnamed" : ", named") << " temporary");
            if (c.as_user && !root) continue;
            const mode_t mode = c.acl != nullptr ? FILE_ACL_MODE : 0640;
            const std::vector<uint8_t> acl = c.acl != nullptr ? *c.acl : std::vector<uint8_t>{};
            const fs::path folder = scratch.path / "folder";
            const std::string path =
                file_with_acl(folder, acl, mode, c.owner, c.group, c.as_user ? USER : self, c.handed_down);
            const ino_t inode = inode_of(path);
            const int status = in_child(c.as_user, [&] {
                platform_unnamed_temporaries = unnamed;
                if (c.failing_call >= 0 &&
                    !install_syscall_filter({c.failing_call}, SECCOMP_RET_ERRNO | static_cast<uint32_t>(c.error))) {
                    return 100;
                }
                return static_cast<int>(kr_orrin_context_save(saver.object, path.c_str()));
            });
            ASSERT_EQ(exit_status(status), KR_STATUS_SUCCESS);
            EXPECT_EQ(inode_of(path), inode) << "replaced, not written in place";
            EXPECT_EQ(acl_of(path, ACCESS_ACL), acl);
            EXPECT_EQ(mode_of(path), mode) << std::oct << mode_of(path);
            struct stat info;
            ASSERT_EQ(stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, c.owner);
            EXPECT_EQ(info.st_gid, c.group);
            EXPECT_EQ(static_cast<int64_t>(info.st_size), size);
            EXPECT_EQ(names_in(folder), std::vector<std::string>{"kept.ctx"});
        }
    }
}
#endif

// Saves killed (SIGKILL) at points spread over the file leave the previous
// file whole and no partial temporary behind. A child saves with its file
// size limited to the kill point: the write that would pass it raises
// SIGXFSZ, whose handler kills the child on the spot, so each save dies at
// a byte of its choosing without any timing. Where the file system allows
// it (this machine's), the temporary has no name and the folder holds the
// target alone right after the kill; with named temporaries the next save in
// the folder removes the dead one's, and so does a save after an unnamed
// one.
void die_at_once(int) { kill(getpid(), SIGKILL); }

TEST(ContextFiles, KilledSavesLeaveNoPartialTemporary) {
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    instance_t saver(model, true);
    saver.run(PROMPT);
    const int64_t size = expected_size(saver, static_cast<int32_t>(PROMPT.size()));
    std::vector<int64_t> points = {0, 1, size / 2, size - 1};
    std::mt19937 random(7);
    for (int i = 0; i < 8; i++) points.push_back(std::uniform_int_distribution<int64_t>(0, size - 1)(random));
    const bool saved_setting = platform_unnamed_temporaries;
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporaries (the default)" : "named temporaries");
        if (!unnamed) platform_unnamed_temporaries = false;
        const scratch_folder_t scratch("context_killed");
        const std::string path = (scratch.path / "kept.ctx").string();
        ASSERT_EQ(kr_orrin_context_save(saver.object, path.c_str()), KR_STATUS_SUCCESS);
        const std::vector<uint8_t> whole = file_bytes(path);
        for (const int64_t point : points) {
            SCOPED_TRACE(testing::Message() << "killed at byte " << point << " of " << size);
            const int status = in_child(false, [&] {
                signal(SIGXFSZ, die_at_once);
                const struct rlimit limit = {static_cast<rlim_t>(point), static_cast<rlim_t>(point)};
                setrlimit(RLIMIT_FSIZE, &limit);
                return kr_orrin_context_save(saver.object, path.c_str());
            });
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
            EXPECT_EQ(file_bytes(path), whole);
            if (unnamed) {
                EXPECT_EQ(names_in(scratch.path), std::vector<std::string>{"kept.ctx"});
            } else {
                // The one partial temporary, of the dead child.
                const std::vector<std::string> names = names_in(scratch.path);
                ASSERT_EQ(names.size(), 2u);
                EXPECT_EQ(fs::file_size(scratch.path / names[0]), static_cast<uintmax_t>(point));
            }
            ASSERT_EQ(kr_orrin_context_save(saver.object, path.c_str()), KR_STATUS_SUCCESS);
            EXPECT_EQ(names_in(scratch.path), std::vector<std::string>{"kept.ctx"});
            EXPECT_EQ(file_bytes(path), whole);
        }
    }
    platform_unnamed_temporaries = saved_setting;
}

#ifdef KR_HAVE_SYSCALL_FILTER
// What the SIGSYS handler saw of each trapped flush: whether it flushed a
// folder, and which file had the saved path at that moment.
struct flush_seen_t {
    bool folder;
    ino_t target;
};
flush_seen_t g_flushes[16];
int g_flush_count = 0;
const char *g_flush_target = nullptr;

// Answers a trapped fsync with success after noting what it flushed.
void note_flush(int, siginfo_t *, void *context) {
    ucontext_t *registers = static_cast<ucontext_t *>(context);
    const int fd = static_cast<int>(registers->uc_mcontext.gregs[REG_RDI]);
    struct stat flushed, target;
    if (g_flush_count < 16 && fstat(fd, &flushed) == 0) {
        g_flushes[g_flush_count++] = {S_ISDIR(flushed.st_mode), stat(g_flush_target, &target) == 0 ? target.st_ino : 0};
    }
    registers->uc_mcontext.gregs[REG_RAX] = 0;
}

// A save writes its file through to the device before the file takes the
// path, and the folder after, so that after a power loss the path holds the
// old file or the complete new one: with fsync trapped, the child sees a
// file flushed while the path still named the old file and the folder
// flushed once it named the new one. A flush that fails (fsync answering
// EIO) fails the save with status 2 and leaves the old file in place, and
// nothing else.
TEST(ContextFiles, SaveWritesTheFileThroughBeforeItTakesThePath) {
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const scratch_folder_t scratch("context_flushed");
    const std::string path = (scratch.path / "kept.ctx").string();
    instance_t saver(model, true);
    saver.run(PROMPT);
    write_file(path, {'o', 'l', 'd'});
    const ino_t old_inode = inode_of(path);

    const int status = in_child(false, [&] {
        g_flush_target = path.c_str();
        struct sigaction action = {};
        action.sa_sigaction = note_flush;
        action.sa_flags = SA_SIGINFO;
        if (sigaction(SIGSYS, &action, nullptr) != 0 ||
            !install_syscall_filter({SYS_fsync, SYS_fdatasync}, SECCOMP_RET_TRAP)) {
            return 100;
        }
        if (kr_orrin_context_save(saver.object, path.c_str()) != KR_STATUS_SUCCESS) return 101;
        const ino_t new_inode = inode_of(path);
        bool file_before = false, folder_after = false;
        for (int i = 0; i < g_flush_count; i++) {
            file_before = file_before || (!g_flushes[i].folder && g_flushes[i].target == old_inode);
            folder_after = folder_after || (g_flushes[i].folder && g_flushes[i].target == new_inode);
        }
        return (file_before ? 1 : 0) | (folder_after ? 2 : 0);
    });
    EXPECT_EQ(exit_status(status), 3) << "1: the file flushed before the rename, 2: the folder after it";

    write_file(path, {'o', 'l', 'd'});
    const int failed = in_child(false, [&] {
        if (!install_syscall_filter({SYS_fsync, SYS_fdatasync}, SECCOMP_RET_ERRNO | EIO)) return 100;
        return static_cast<int>(kr_orrin_context_save(saver.object, path.c_str()));
    });
    EXPECT_EQ(exit_status(failed), KR_STATUS_IO_ERROR);
    EXPECT_EQ(file_bytes(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(names_in(scratch.path), std::vector<std::string>{"kept.ctx"});
}

// The temporary is created owner-only, not given the file's bits only
// afterwards: on a file system that takes no permission bits, owners or
// groups (here every call that sets them fails), a save over a private file
// leaves it no more open than it was, for named and unnamed temporaries. A
// new file gets fopen's bits, which need no call.
TEST(ContextFiles, TemporaryIsCreatedOwnerOnly) {
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const scratch_folder_t scratch("context_owner_only");
    const std::string path = (scratch.path / "kept.ctx").string();
    instance_t saver(model, true);
    saver.run(PROMPT);
    for (const bool unnamed : {true, false}) {
        for (const mode_t existing : {0600, 0640, 0}) {
            SCOPED_TRACE(testing::Message() << (unnamed ? "unnamed" : "named") << " temporary, existing " << std::oct
                                            << existing);
            fs::remove(path);
            if (existing != 0) {
                write_file(path, {'o', 'l', 'd'});
                ASSERT_EQ(chmod(path.c_str(), existing), 0);
            }
            const int status = in_child(false, [&] {
                platform_unnamed_temporaries = unnamed;
                umask(022);
                if (!install_syscall_filter(mode_and_owner_calls(), SECCOMP_RET_ERRNO | EPERM)) return 100;
                return static_cast<int>(kr_orrin_context_save(saver.object, path.c_str()));
            });
            ASSERT_EQ(exit_status(status), KR_STATUS_SUCCESS);
            struct stat info;
            ASSERT_EQ(stat(path.c_str(), &info), 0);
            const mode_t mode = info.st_mode & 07777;
            if (existing != 0) {
                EXPECT_EQ(mode & ~existing, 0u) << std::oct << mode;
                EXPECT_EQ(mode & 077, 0u) << std::oct << mode;
            } else {
                EXPECT_EQ(mode, 0644u) << std::oct << mode;
            }
        }
    }
}
// What the SIGSYS handler of a trapped openat needs to swap the saved file
// for another at one chosen open: the name the save opens within its folder,
// the access mode (O_RDONLY, O_WRONLY; -1 for none) of the open at which the
// name is made to stand for `secret` (a hard link, or a symbolic link, to
// it) or for nothing, and what it saw.
enum swap_t { SWAP_NONE, SWAP_HARD_LINK, SWAP_SYMBOLIC_LINK, SWAP_REMOVED };
struct swap_at_open_t {
    char name[64];
    int access;
    swap_t swap;
    char target[1024], spare[1024], secret[1024];  // whole paths
    bool swapped;
    bool opened_through_link;  // the name, a symbolic link by then, opened without O_NOFOLLOW
};
swap_at_open_t g_swap;

// Carries out a trapped openat through the open call, which the filter lets
// pass (a name within a folder goes by the folder's entry in /proc), after
// swapping the file when this is the open chosen.
void swap_at_open(int, siginfo_t *, void *context) {
    const int saved_errno = errno;
    greg_t *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    const int folder = static_cast<int>(registers[REG_RDI]);
    const char *path = reinterpret_cast<const char *>(registers[REG_RSI]);
    const int flags = static_cast<int>(registers[REG_RDX]);
    const long mode = registers[REG_R10];
    const bool saved_name = strcmp(path, g_swap.name) == 0;
    if (saved_name && !g_swap.swapped && g_swap.swap != SWAP_NONE && (flags & O_ACCMODE) == g_swap.access) {
        g_swap.swapped = g_swap.swap == SWAP_REMOVED
                             ? unlink(g_swap.target) == 0
                             : (g_swap.swap == SWAP_HARD_LINK ? link(g_swap.secret, g_swap.spare)
                                                              : symlink(g_swap.secret, g_swap.spare)) == 0 &&
                                   rename(g_swap.spare, g_swap.target) == 0;
    }
    struct stat named;
    if (saved_name && (flags & O_NOFOLLOW) == 0 && lstat(g_swap.target, &named) == 0 && S_ISLNK(named.st_mode)) {
        g_swap.opened_through_link = true;
    }
    char within[1200];
    if (path[0] != '/' && folder != AT_FDCWD) {
        snprintf(within, sizeof(within), "/proc/self/fd/%d/%s", folder, path);
        path = within;
    }
    const long result = syscall(SYS_open, path, flags, mode);
    registers[REG_RAX] = result < 0 ? -errno : result;
    errno = saved_errno;
}

// A save writes only into the file it looked at. Each save below has its
// opens trapped, and at one of them the saved name is made to stand for
// another file: a private file elsewhere (through a hard link, as another
// user may place one where the system does not protect hard links, or a
// symbolic link), or nothing. At the open that reads the file's ACL, at the
// open of a file written in place (here one whose ACL cannot be read), and
// at the open of a pipe, the save then fails with "File `...` changed during
// the save." (status 2): the private file keeps its bytes, nothing is
// created, and no open goes through the link. Without a swap the same
// trapped save writes the file in place. Run by the caller and, as root, by
// an ordinary user.
TEST(ContextFiles, SaveWritesOnlyIntoTheFileItChecked) {
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    instance_t saver(model, true);
    saver.run(PROMPT);
    const int64_t size = expected_size(saver, static_cast<int32_t>(PROMPT.size()));
    const std::vector<uint8_t> secret_bytes = {'s', 'e', 'c', 'r', 'e', 't'};
    const struct {
        const char *what;
        bool pipe;              // the saved name is a pipe, else a regular file
        bool unreadable_acl;    // fgetxattr fails with EIO: the file is written in place
        int access;             // the open at which the name is swapped
        swap_t swap;
        kr_status_t status;
    } cases[] = {
        {"the ACL read, a hard link", false, false, O_RDONLY, SWAP_HARD_LINK, KR_STATUS_IO_ERROR},
        {"the ACL read, a symbolic link", false, false, O_RDONLY, SWAP_SYMBOLIC_LINK, KR_STATUS_IO_ERROR},
        {"the in-place open, a hard link", false, true, O_WRONLY, SWAP_HARD_LINK, KR_STATUS_IO_ERROR},
        {"the in-place open, a symbolic link", false, true, O_WRONLY, SWAP_SYMBOLIC_LINK, KR_STATUS_IO_ERROR},
        {"the in-place open, the name removed", false, true, O_WRONLY, SWAP_REMOVED, KR_STATUS_IO_ERROR},
        {"a pipe's open, a hard link", true, false, O_WRONLY, SWAP_HARD_LINK, KR_STATUS_IO_ERROR},
        {"nothing swapped, written in place", false, true, -1, SWAP_NONE, KR_STATUS_SUCCESS},
    };
    const bool root = geteuid() == 0;
    for (const bool as_user : {false, true}) {
        if (as_user && !root) continue;
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (as_user ? ", saved by an ordinary user" : ""));
            const scratch_folder_t scratch("context_swapped");
            const fs::path folder = scratch.path / "folder", elsewhere = scratch.path / "elsewhere";
            ASSERT_TRUE(fs::create_directories(folder));
            ASSERT_TRUE(fs::create_directories(elsewhere));
            const std::string path = (folder / "kept.ctx").string(), secret = (elsewhere / "secret").string();
            if (c.pipe) {
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            } else {
                write_file(path, {'o', 'l', 'd'});
                ASSERT_EQ(chmod(path.c_str(), 0600), 0);
            }
            write_file(secret, secret_bytes);
            ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
            if (as_user) {
                for (const fs::path &owned : {scratch.path, folder, elsewhere, fs::path(path), fs::path(secret)}) {
                    ASSERT_EQ(chown(owned.c_str(), USER, USER), 0);
                }
            }
            const ino_t kept_inode = inode_of(path), secret_inode = inode_of(secret);
            g_swap = {};
            snprintf(g_swap.name, sizeof(g_swap.name), "kept.ctx");
            snprintf(g_swap.target, sizeof(g_swap.target), "%s", path.c_str());
            snprintf(g_swap.spare, sizeof(g_swap.spare), "%s", (folder / "spare").c_str());
            snprintf(g_swap.secret, sizeof(g_swap.secret), "%s", secret.c_str());
            g_swap.access = c.access;
            g_swap.swap = c.swap;
            const int status = in_child(as_user, [&] {
                struct sigaction action = {};
                action.sa_sigaction = swap_at_open;
                action.sa_flags = SA_SIGINFO;
                if (sigaction(SIGSYS, &action, nullptr) != 0 ||
                    (c.unreadable_acl && !install_syscall_filter({SYS_fgetxattr}, SECCOMP_RET_ERRNO | EIO)) ||
                    !install_syscall_filter({SYS_openat}, SECCOMP_RET_TRAP)) {
                    return 100;
                }
                const kr_status_t saved = kr_orrin_context_save(saver.object, path.c_str());
                const std::vector<std::string> stack = take_error_stack();
                const std::string message = "File `" + path + "` changed during the save.";
                const bool changed = !stack.empty() && stack.front().find(message) != std::string::npos;
                // The status, then what was seen: 8 the message, 16 the swap
                // done, 32 an open through the link.
                return static_cast<int>(saved) | (changed ? 8 : 0) | (g_swap.swapped ? 16 : 0) |
                       (g_swap.opened_through_link ? 32 : 0);
            });
            const bool swapped = c.swap != SWAP_NONE;
            EXPECT_EQ(exit_status(status), static_cast<int>(c.status) | (swapped ? 8 | 16 : 0))
                << "status " << (exit_status(status) & 7) << ", 8: the changed file's message, 16: swapped, "
                << "32: opened through the link";
            EXPECT_EQ(file_bytes(secret), secret_bytes);
            EXPECT_EQ(inode_of(secret), secret_inode);
            if (c.swap == SWAP_REMOVED) {
                EXPECT_TRUE(names_in(folder).empty());
            } else {
                EXPECT_EQ(names_in(folder), std::vector<std::string>{"kept.ctx"});
            }
            if (!swapped) {
                EXPECT_EQ(inode_of(path), kept_inode);
                EXPECT_EQ(static_cast<int64_t>(file_bytes(path).size()), size);
            }
        }
    }
}

#if defined(__linux__)
// What the SIGSYS handler saw of the trapped calls that set a file's bits:
// how many there were, and whether the file had an access ACL at any.
int g_chmod_count = 0;
bool g_chmod_with_acl = false;

// Answers a trapped fchmod with success, without changing the bits, after
// noting whether the file has an access ACL.
void note_chmod(int, siginfo_t *, void *context) {
    ucontext_t *registers = static_cast<ucontext_t *>(context);
    const int fd = static_cast<int>(registers->uc_mcontext.gregs[REG_RDI]);
    g_chmod_count++;
    if (fgetxattr(fd, ACCESS_ACL, nullptr, 0) >= 0) g_chmod_with_acl = true;
    registers->uc_mcontext.gregs[REG_RAX] = 0;
}

// A temporary that inherited the folder's default ACL (created owner-only,
// under a mask of nothing) loses it before it takes the bits of a file
// without one: with the ACL still there, the group bits set would become
// its mask and open the temporary to the users the ACL names until it was
// removed. Each fchmod is trapped and sees the temporary without an ACL.
TEST(ContextFiles, TemporaryLosesAHandedDownAclBeforeItTakesTheBits) {
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const scratch_folder_t scratch("context_acl_order");
    if (!keeps_acls(scratch.path)) GTEST_SKIP() << "the file system of " << scratch.path << " keeps no POSIX ACLs";
    instance_t saver(model, true);
    saver.run(PROMPT);
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary" : "named temporary");
        const std::string path =
            file_with_acl(scratch.path / "folder", {}, 0640, geteuid(), getegid(), geteuid(), true);
        const int status = in_child(false, [&] {
            platform_unnamed_temporaries = unnamed;
            struct sigaction action = {};
            action.sa_sigaction = note_chmod;
            action.sa_flags = SA_SIGINFO;
            if (sigaction(SIGSYS, &action, nullptr) != 0 || !install_syscall_filter({SYS_fchmod}, SECCOMP_RET_TRAP)) {
                return 100;
            }
            if (kr_orrin_context_save(saver.object, path.c_str()) != KR_STATUS_SUCCESS) return 101;
            return (g_chmod_count > 0 ? 1 : 0) | (g_chmod_with_acl ? 2 : 0);
        });
        EXPECT_EQ(exit_status(status), 1) << "1: the bits were set, 2: while the temporary had an ACL";
    }
}
#endif
#endif

// Folders below `root` whose path is `length` bytes long, made one level at
// a time through the folder above, so that no call sees a path longer than
// the system takes. Returns the path.
std::string deep_folder(const std::filesystem::path &root, size_t length, std::vector<std::string> *levels) {
    std::string folder = root.string();
    int above = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    while (folder.size() < length && above >= 0) {
        size_t part = std::min<size_t>(200, length - folder.size() - 1);
        // One byte left over would make a last folder without a name.
        if (length - folder.size() - 1 - part == 1) part--;
        const std::string name(part, 'd');
        mkdirat(above, name.c_str(), 0755);
        const int next = openat(above, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(above);
        above = next;
        folder += "/" + name;
        levels->push_back(name);
    }
    if (above >= 0) close(above);
    return folder;
}

// Removes what deep_folder made (and one file `leaf` in its last folder),
// one level at a time from the bottom.
void remove_deep_folder(const std::filesystem::path &root, const std::vector<std::string> &levels,
                        const std::string &leaf) {
    std::vector<int> folders = {open(root.c_str(), O_RDONLY | O_DIRECTORY)};
    for (const std::string &name : levels) folders.push_back(openat(folders.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
    unlinkat(folders.back(), leaf.c_str(), 0);
    for (size_t i = levels.size(); i > 0; i--) unlinkat(folders[i - 1], levels[i - 1].c_str(), AT_REMOVEDIR);
    for (const int fd : folders) close(fd);
}

// What saves, loads: a path of 4,202 bytes, longer than the system's limit
// of 4,096 for a whole path but with a folder part and a last part that
// each fit, saves and loads back, since the load opens the folder first and
// the name within it, as the save does. What cannot be opened that way is
// neither saved nor loaded: a path whose folder part alone is longer than
// the limit is refused by both with "Failed to open file" (status 2).
TEST(ContextFiles, PathLongerThanTheSystemLimitSavesAndLoads) {
    namespace fs = std::filesystem;
    const std::string model = model_path(NETWORK_DECODER, "fixture");
    const scratch_folder_t scratch("context_longer");
    instance_t saver(model, true);
    saver.run(PROMPT);
    const std::string leaf = std::string(207, 'n') + ".ctx";
    const struct {
        size_t folder_length;
        kr_status_t status;
    } cases[] = {{4202 - 1 - leaf.size(), KR_STATUS_SUCCESS}, {4100, KR_STATUS_IO_ERROR}};
    for (const auto &c : cases) {
        std::vector<std::string> levels;
        const std::string path = deep_folder(scratch.path, c.folder_length, &levels) + "/" + leaf;
        SCOPED_TRACE(testing::Message() << "a path of " << path.size() << " bytes, its folder " << c.folder_length);
        EXPECT_EQ(kr_orrin_context_save(saver.object, path.c_str()), c.status);
        const std::vector<std::string> saved = take_error_stack();
        instance_t loader(model, true);
        EXPECT_EQ(kr_orrin_context_load(loader.object, path.c_str()), c.status);
        const std::vector<std::string> loaded = take_error_stack();
        if (c.status == KR_STATUS_SUCCESS) {
            EXPECT_EQ(*loader.state().cached_length, static_cast<int32_t>(PROMPT.size()));
        } else {
            ASSERT_FALSE(saved.empty());
            ASSERT_FALSE(loaded.empty());
            EXPECT_NE(saved.front().find("Failed to open file"), std::string::npos) << saved.front();
            EXPECT_NE(loaded.front().find("Failed to open file"), std::string::npos) << loaded.front();
        }
        remove_deep_folder(scratch.path, levels, leaf);
    }
}
#endif

}  // namespace
