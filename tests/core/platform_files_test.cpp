// The POSIX file helpers of the library's exports: following symbolic links
// to the file they name, and the temporary file written beside a target.
#include "core/platform_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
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

// The temporary name does not grow with the target's: beside a 250-byte
// name (255 is the limit) it is created in the target's folder.
TEST(PlatformTemporaryBeside, FitsBesideTheLongestNames) {
    folder_t f;
    const std::string target = f / ("a/" + std::string(250, 'x'));
    char *name = nullptr;
    FILE *file = platform_create_temporary_beside(target.c_str(), &name);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(name, nullptr);
    fclose(file);
    const fs::path made(name);
    EXPECT_EQ(made.parent_path(), fs::path(target).parent_path());
    EXPECT_LT(made.filename().string().size(), 40u);
    EXPECT_TRUE(platform_replace_file(name, target.c_str()));
    EXPECT_TRUE(fs::exists(target));
    free(name);
}

}  // namespace
