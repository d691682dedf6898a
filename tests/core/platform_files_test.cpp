// The POSIX file helpers of the library's exports: following symbolic links
// to the file they name, and the temporary file that replaces a target.
#include "core/platform_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// A fresh folder of the test's own, removed with everything in it.
struct folder_t {
    fs::path root;
    folder_t() {
        root = fs::path(testing::TempDir()) / ("platform_files_" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "a");
        fs::create_directories(root / "b");
    }
    ~folder_t() { fs::remove_all(root); }
    std::string operator/(const std::string &name) const { return (root / name).string(); }
};

std::string followed(const std::string &path) {
    char *name = platform_follow_links(path.c_str());
    const std::string result = name != nullptr ? name : "(null)";
    free(name);
    return result;
}

TEST(PlatformFollowLinks, EndsAtTheFileALinkNames) {
    folder_t f;
    fclose(fopen((f / "b/file").c_str(), "wb"));
    fs::create_symlink("file", f / "b/sibling");        // relative, same folder
    fs::create_symlink("../b/sibling", f / "a/chain");   // relative, through another folder
    fs::create_symlink(f / "b/file", f / "a/absolute");  // absolute
    fs::create_symlink("missing", f / "b/dangling");     // its target does not exist
    fs::create_symlink("loop", f / "b/loop");            // names itself
    const struct {
        std::string path, expected;
    } cases[] = {
        {f / "b/file", f / "b/file"},
        {f / "b/none", f / "b/none"},
        {"relative-name", "relative-name"},
        {f / "b/sibling", f / "b/file"},
        {f / "a/chain", f / "a/../b/file"},
        {f / "a/absolute", f / "b/file"},
        {f / "b/dangling", f / "b/missing"},
        {f / "b/loop", "(null)"},
    };
    for (const auto &c : cases) EXPECT_EQ(followed(c.path), c.expected) << c.path;
}

// The temporary is named within the target's folder, by a short name that
// does not grow with the target's (250 bytes here, 255 the limit), and is
// no more open than the target from the start: a private file's data is
// never readable by others, even before the replacement is complete.
TEST(PlatformReplacement, WritesATemporaryBesideTheTarget) {
    folder_t f;
    const std::string name(250, 'x');
    const std::string target = f / ("a/" + name);
    fclose(fopen(target.c_str(), "wb"));
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    const mode_t previous = umask(0);
    platform_replacement_t replacement;
    const bool begun = platform_replacement_begin(target.c_str(), &replacement);
    umask(previous);
    ASSERT_TRUE(begun);
    ASSERT_NE(replacement.temporary, nullptr);
    EXPECT_EQ(std::string(replacement.target), name);
    EXPECT_EQ(strchr(replacement.temporary, '/'), nullptr);
    EXPECT_LT(strlen(replacement.temporary), 40u);
    EXPECT_TRUE(fs::exists(f / ("a/" + std::string(replacement.temporary))));
    struct stat info;
    ASSERT_EQ(fstat(fileno(replacement.file), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    fputs("new", replacement.file);
    fclose(replacement.file);
    EXPECT_TRUE(platform_replacement_commit(&replacement));
    EXPECT_EQ(replacement.temporary, nullptr);
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 3);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // An abandoned replacement leaves the target as it was and nothing else.
    ASSERT_TRUE(platform_replacement_begin(target.c_str(), &replacement));
    fputs("abandoned", replacement.file);
    fclose(replacement.file);
    platform_replacement_abandon(&replacement);
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 3);
    EXPECT_EQ(std::distance(fs::directory_iterator(f.root / "a"), fs::directory_iterator()), 1);
}

// Names fopen cannot write either are refused before anything is created.
TEST(PlatformReplacement, RefusesWhatNoFileCanReplace) {
    folder_t f;
    for (const std::string &path : {f / "a/", f / "a", f / "missing/x.ctx", std::string("")}) {
        platform_replacement_t replacement;
        EXPECT_FALSE(platform_replacement_begin(path.c_str(), &replacement)) << path;
        EXPECT_EQ(replacement.file, nullptr);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(f.root / "a"), fs::directory_iterator()), 0);
}

}  // namespace
