// The POSIX file helpers of the library's exports: following symbolic links
// to the file they name, and the temporary file that replaces a target.
#include "core/platform_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path &folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string followed(const std::string &path) {
    char *name = platform_follow_links(path.c_str());
    const std::string result = name != nullptr ? name : "(null)";
    free(name);
    return result;
}

// Links in folder parts are followed as the system follows them, ".." after
// a link going to the folder above the link's target; the name keeps the
// folder part it was given.
TEST(PlatformFollowLinks, EndsAtTheFileALinkNames) {
    folder_t f;
    fclose(fopen((f / "b/file").c_str(), "wb"));
    fs::create_directories(f.root / "b/sub");
    fs::create_symlink("file", f / "b/sibling");        // relative, same folder
    fs::create_symlink("../b/sibling", f / "a/chain");   // relative, through another folder
    fs::create_symlink(f / "b/file", f / "a/absolute");  // absolute
    fs::create_symlink("missing", f / "b/dangling");     // its target does not exist
    fs::create_symlink("loop", f / "b/loop");            // names itself
    fs::create_symlink("../b", f / "a/to_b");            // a folder, relative
    fs::create_symlink(f / "b/sub", f / "a/to_sub");     // a folder, absolute
    fs::create_symlink("to_b", f / "a/to_to_b");         // a link to a folder link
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
        {f / "a/to_b/sibling", f / "a/to_b/file"},
        {f / "a/to_to_b/sibling", f / "a/to_to_b/file"},
        {f / "a/to_sub/../sibling", f / "a/to_sub/../file"},  // ".." from b/sub is b, not a
        {f / "a/to_b/none", f / "a/to_b/none"},
        {f / "b/loop/x", "(null)"},
    };
    for (const auto &c : cases) EXPECT_EQ(followed(c.path), c.expected) << c.path;
}

// A link in a sticky, world-writable folder is followed only when it belongs
// to the caller or to the folder's owner, as the kernel's rule for shared
// folders has it, whatever the machine's setting of that rule (this one may
// have it off): another user's link there may point anywhere. Root is the
// caller here; only root can give a link to another user. The rule holds
// for a link to a folder met in a folder part too, reached directly or
// through a link of the caller's own; a replacement in that folder and a
// reading through either link are refused the same way, and nothing is
// created.
TEST(PlatformFollowLinks, RefusesAnotherUsersLinkInASharedFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make links owned by another user";
    folder_t f;
    fclose(fopen((f / "b/file").c_str(), "wb"));
    const struct {
        const char *what;
        mode_t folder_mode;
        uid_t folder_owner, link_owner;
        bool followed;
    } cases[] = {
        {"another user's link in a shared folder", 01777, 0, 65534, false},
        {"the folder owner's link in a shared folder", 01777, 65534, 65534, true},
        {"the caller's own link in a shared folder", 01777, 0, 0, true},
        {"another user's link in a folder that is not sticky", 0777, 0, 65534, true},
        {"another user's link in a sticky folder others cannot write", 01775, 0, 65534, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(f.root / "shared");
        fs::create_directories(f.root / "shared");
        fs::create_symlink(f / "b/file", f.root / "shared/link");
        fs::create_symlink(f / "b", f.root / "shared/folder");
        for (const char *link : {"shared/link", "shared/folder"}) {
            ASSERT_EQ(lchown((f / link).c_str(), c.link_owner, c.link_owner), 0);
        }
        ASSERT_EQ(chown((f / "shared").c_str(), c.folder_owner, c.folder_owner), 0);
        ASSERT_EQ(chmod((f / "shared").c_str(), c.folder_mode), 0);
        EXPECT_EQ(followed(f / "shared/link"), c.followed ? f / "b/file" : "(null)");
        // Reached through a link of the caller's own, it is refused all the same.
        fs::remove(f.root / "a/to_shared");
        fs::create_symlink("../shared/link", f.root / "a/to_shared");
        EXPECT_EQ(followed(f / "a/to_shared"), c.followed ? f / "b/file" : "(null)");
        // As a folder part.
        fs::remove(f.root / "a/to_folder");
        fs::create_symlink("../shared/folder", f.root / "a/to_folder");
        for (const std::string &path : {f / "shared/folder/file", f / "a/to_folder/file"}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(followed(path), c.followed ? path : "(null)");
            FILE *read = platform_open_for_reading(path.c_str());
            EXPECT_EQ(read != nullptr, c.followed);
            if (read != nullptr) fclose(read);
        }
        for (const std::string &path : {f / "shared/link", f / "a/to_shared"}) {
            FILE *read = platform_open_for_reading(path.c_str());
            EXPECT_EQ(read != nullptr, c.followed) << path;
            if (read != nullptr) fclose(read);
        }
        platform_replacement_t replacement;
        const bool begun = platform_replacement_begin((f / "shared/folder/new").c_str(), &replacement);
        EXPECT_EQ(begun, c.followed);
        if (begun) platform_replacement_abandon(&replacement);
        EXPECT_EQ(names_in(f.root / "b"), std::vector<std::string>{"file"});
    }
}

// Sets whether replacements may use unnamed temporaries for as long as it
// lives.
struct unnamed_temporaries_t {
    bool saved;
    explicit unnamed_temporaries_t(bool allowed) : saved(platform_unnamed_temporaries) {
        platform_unnamed_temporaries = allowed;
    }
    ~unnamed_temporaries_t() { platform_unnamed_temporaries = saved; }
};

// The temporary is no more open than the target from the start: a private
// file's data is never readable by others, even before the replacement is
// complete. Where the file system allows it (this machine's does) the
// temporary has no name at all until commit; otherwise it is named within
// the target's folder, by a short name that does not grow with the
// target's (250 bytes here, 255 the limit). Commit writes the data through
// and puts the file in place; an abandoned replacement leaves the target as
// it was and nothing else.
TEST(PlatformReplacement, WritesATemporaryBesideTheTarget) {
    for (const bool unnamed : {false, true}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary" : "named temporary");
        const unnamed_temporaries_t mode(unnamed);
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
        EXPECT_EQ(std::string(replacement.target), name);
        EXPECT_FALSE(replacement.in_place);
        EXPECT_EQ(replacement.unnamed, unnamed);
        if (unnamed) {
            EXPECT_EQ(replacement.temporary, nullptr);
            EXPECT_EQ(names_in(f.root / "a"), std::vector<std::string>{name});
        } else {
            ASSERT_NE(replacement.temporary, nullptr);
            EXPECT_EQ(strchr(replacement.temporary, '/'), nullptr);
            EXPECT_LT(strlen(replacement.temporary), 40u);
            EXPECT_TRUE(fs::exists(f / ("a/" + std::string(replacement.temporary))));
        }
        struct stat info;
        ASSERT_EQ(fstat(fileno(replacement.file), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        fputs("new", replacement.file);
        ASSERT_TRUE(platform_replacement_flush(&replacement));
        EXPECT_TRUE(platform_replacement_commit(&replacement));
        EXPECT_EQ(replacement.temporary, nullptr);
        EXPECT_EQ(replacement.file, nullptr);
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_size, 3);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(names_in(f.root / "a"), std::vector<std::string>{name});

        ASSERT_TRUE(platform_replacement_begin(target.c_str(), &replacement));
        fputs("abandoned", replacement.file);
        platform_replacement_abandon(&replacement);
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_size, 3);
        EXPECT_EQ(names_in(f.root / "a"), std::vector<std::string>{name});

        // A new file: linked or renamed under its name once complete.
        const std::string created = f / "a/created";
        ASSERT_TRUE(platform_replacement_begin(created.c_str(), &replacement));
        EXPECT_FALSE(fs::exists(created));
        fputs("created", replacement.file);
        ASSERT_TRUE(platform_replacement_flush(&replacement));
        EXPECT_TRUE(platform_replacement_commit(&replacement));
        EXPECT_EQ(fs::file_size(created), 7u);
        EXPECT_EQ(names_in(f.root / "a"), (std::vector<std::string>{"created", name}));
    }
}

// A process id that no running process has: a child that has ended and been
// waited for.
pid_t ended_process() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// A replacement first removes the temporaries that ended processes left in
// its folder, and nothing else: no name of another form, no link (nor what
// it names), no folder or pipe, no temporary of a process still running (of
// this process, or of another that exists) or locked by a process still
// writing it, no file of another user.
TEST(PlatformReplacement, RemovesOnlyStaleTemporariesOfItsOwn) {
    folder_t f;
    const std::string ended = std::to_string(ended_process());
    const std::string self = std::to_string(getpid());
    auto make = [&](const std::string &name) {
        FILE *file = fopen((f / ("a/" + name)).c_str(), "wb");
        fputs("partial", file);
        fclose(file);
    };
    const std::vector<std::string> stale = {".kr_orrin-" + ended + "-0.tmp", ".kr_orrin-" + ended + "-4294967295.tmp"};
    for (const std::string &name : stale) make(name);
    std::vector<std::string> kept = {
        "kr_orrin-" + ended + "-0.tmp",         ".kr_orrin-" + ended + "-0.tmpx",
        ".kr_orrin-" + ended + "-.tmp",         ".kr_orrin--0.tmp",
        ".kr_orrin-" + ended + "-0.tmp.bak",    ".kr_orrin-0-0.tmp",
        ".kr_orrin-+" + ended + "-0.tmp",       ".kr_orrin-" + ended + "-4294967296.tmp",
        ".kr_orrin-" + self + "-99999.tmp",     ".kr_orrin-1-0.tmp",
        ".kr_orrin-" + ended + "-2.tmp",        // locked below
        "target",
    };
    for (const std::string &name : kept) make(name);
    const int locked = open((f / ("a/.kr_orrin-" + ended + "-2.tmp")).c_str(), O_WRONLY);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(flock(locked, LOCK_EX), 0);
    const std::string link = ".kr_orrin-" + ended + "-3.tmp", folder = ".kr_orrin-" + ended + "-5.tmp";
    const std::string pipe = ".kr_orrin-" + ended + "-6.tmp";
    fclose(fopen((f / "b/named").c_str(), "wb"));
    fs::create_symlink(f / "b/named", f.root / "a" / link);
    fs::create_directory(f.root / "a" / folder);
    ASSERT_EQ(mkfifo((f / ("a/" + pipe)).c_str(), 0600), 0);
    kept.insert(kept.end(), {link, folder, pipe});
    if (geteuid() == 0) {
        const std::string others = ".kr_orrin-" + ended + "-7.tmp";
        make(others);
        ASSERT_EQ(chown((f / ("a/" + others)).c_str(), 65534, 65534), 0);
        kept.push_back(others);
    }
    std::sort(kept.begin(), kept.end());
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary" : "named temporary");
        const unnamed_temporaries_t mode(unnamed);
        for (const std::string &name : stale) make(name);
        platform_replacement_t replacement;
        ASSERT_TRUE(platform_replacement_begin((f / "a/target").c_str(), &replacement));
        const std::string own = replacement.temporary != nullptr ? replacement.temporary : "";
        platform_replacement_abandon(&replacement);
        std::vector<std::string> left = names_in(f.root / "a");
        EXPECT_EQ(left, kept) << "own temporary " << own;
        EXPECT_TRUE(fs::exists(f / "b/named"));
    }
    close(locked);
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
