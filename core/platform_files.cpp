// The two implementations of the library's file access: the wide-character
// calls of the Windows C runtime and kernel, and POSIX.
#include "core/platform_files.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/error_stack.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "platform/windows/windows_headers.h"
#include "platform/windows/windows_platform.h"

#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Links followed before a name is given up as a loop (the POSIX systems'
// own limit is of this size).
constexpr int MAX_LINKS_FOLLOWED = 40;

enum link_read_t {
    LINK_NONE,    // the name is no symbolic link, or names nothing
    LINK_READ,    // the name is a link; its target was read
    LINK_FAILED,  // the name is a link whose target cannot be read
};

#ifdef _WIN32

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool is_separator(char c) { return c == '/' || c == '\\' || c == ':'; }

// Creates `name` (a whole path: Windows has no folder handles here, and no
// permission bits to give) only when no file of that name exists. `*exists`
// tells an existing name from other failures.
FILE *create_exclusive(int folder, const char *name, int mode, bool *exists) {
    (void)folder;
    (void)mode;
    *exists = false;
    wchar_t *wide = windows_widen_utf8(name);
    if (wide == nullptr) return nullptr;
    const int fd = _wopen(wide, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        *exists = errno == EEXIST;
        free(wide);
        return nullptr;
    }
    FILE *file = _fdopen(fd, "wb");
    if (file == nullptr) {
        _close(fd);
        _wremove(wide);
    }
    free(wide);
    return file;
}

// The reparse data of a symbolic link as FSCTL_GET_REPARSE_POINT returns it
// (the system's REPARSE_DATA_BUFFER for IO_REPARSE_TAG_SYMLINK; the user-mode
// headers do not declare it). The names are UTF-16 at byte offsets from
// `path_buffer`.
struct symlink_reparse_t {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    DWORD flags;
    WCHAR path_buffer[1];
};
constexpr DWORD SYMLINK_TARGET_RELATIVE = 1;

// UTF-8 copy of `length` UTF-16 units, malloc'd; null on failure.
char *narrow_utf8(const wchar_t *text, int length) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0 && length > 0) return nullptr;
    char *narrow = static_cast<char *>(calloc(static_cast<size_t>(bytes) + 1, 1));
    if (narrow == nullptr) return nullptr;
    if (length > 0 && WideCharToMultiByte(CP_UTF8, 0, text, length, narrow, bytes, nullptr, nullptr) != bytes) {
        free(narrow);
        return nullptr;
    }
    return narrow;
}

// Reads the symbolic link `path`. Only reparse points of the symbolic-link
// kind are links here; others (cloud placeholders, deduplicated files) are
// files in their own right.
link_read_t read_link(const char *path, char **target, bool *relative) {
    *target = nullptr;
    *relative = false;
    wchar_t *wide = windows_widen_utf8(path);
    if (wide == nullptr) return LINK_FAILED;
    // The attributes of the name itself: a link is not followed here.
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        free(wide);
        return LINK_NONE;
    }
    HANDLE handle = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    free(wide);
    if (handle == INVALID_HANDLE_VALUE) return LINK_FAILED;
    symlink_reparse_t *data = static_cast<symlink_reparse_t *>(malloc(MAXIMUM_REPARSE_DATA_BUFFER_SIZE));
    DWORD returned = 0;
    const bool got = data != nullptr && DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, data,
                                                        MAXIMUM_REPARSE_DATA_BUFFER_SIZE, &returned, nullptr) != 0;
    CloseHandle(handle);
    if (!got || returned < sizeof(DWORD)) {
        free(data);
        return LINK_FAILED;
    }
    if (data->tag != IO_REPARSE_TAG_SYMLINK) {
        free(data);
        return LINK_NONE;
    }
    // The substitute name is the target the system itself opens.
    const size_t start = offsetof(symlink_reparse_t, path_buffer);
    if (returned < start || start + data->substitute_offset + data->substitute_length > returned ||
        data->substitute_offset % 2 != 0 || data->substitute_length % 2 != 0) {
        free(data);
        return LINK_FAILED;
    }
    const wchar_t *name = data->path_buffer + data->substitute_offset / 2;
    *relative = (data->flags & SYMLINK_TARGET_RELATIVE) != 0;
    *target = narrow_utf8(name, data->substitute_length / 2);
    free(data);
    if (*target == nullptr) return LINK_FAILED;
    // An absolute target is in the object manager's form "\??\C:\...": the
    // same name in the form the Win32 calls take is "\\?\C:\...".
    if (!*relative && strncmp(*target, "\\??\\", 4) == 0) (*target)[1] = '\\';
    return LINK_READ;
}

#else

long process_id() { return static_cast<long>(getpid()); }

bool is_separator(char c) { return c == '/'; }

// Creates `name` in `folder` with the permission bits `mode` (less the
// umask) only when no file of that name exists. `*exists` tells an existing
// name from other failures.
FILE *create_exclusive(int folder, const char *name, int mode, bool *exists) {
    *exists = false;
    const int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        *exists = errno == EEXIST;
        return nullptr;
    }
    FILE *file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
        unlinkat(folder, name, 0);
    }
    return file;
}

// Gives the file open as `fd` the owner, group and permission bits of the
// file `existing` describes, as far as the process may: only a privileged
// process gives a file away, others may choose a group they are in, and some
// file systems take no bits at all. What is not taken stays as created.
void take_owner_and_mode(int fd, const struct stat &existing) {
    struct stat made;
    if (fstat(fd, &made) != 0) return;
    // Owner and group first: a change of owner may clear mode bits.
    const bool same_owner = made.st_uid == existing.st_uid && made.st_gid == existing.st_gid;
    if (!same_owner && fchown(fd, existing.st_uid, existing.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
        // Neither: the file keeps the process's owner and group.
    }
    fchmod(fd, existing.st_mode & 0777);
}

link_read_t read_link(const char *path, char **target, bool *relative) {
    *target = nullptr;
    *relative = false;
    struct stat info;
    if (lstat(path, &info) != 0 || !S_ISLNK(info.st_mode)) return LINK_NONE;
    // The link's size is a hint only (some file systems report 0): grow the
    // buffer until the target fits with room to spare.
    for (size_t size = info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 256;; size *= 2) {
        char *buffer = static_cast<char *>(malloc(size));
        if (buffer == nullptr) return LINK_FAILED;
        const ssize_t length = readlink(path, buffer, size);
        if (length < 0) {
            free(buffer);
            return LINK_FAILED;
        }
        if (static_cast<size_t>(length) < size) {
            buffer[length] = '\0';
            *target = buffer;
            *relative = buffer[0] != '/';
            return LINK_READ;
        }
        free(buffer);
    }
}

#endif

// Bytes of `path` up to and including its last separator: the folder part,
// empty for a bare name.
int folder_length(const char *path) {
    int length = 0;
    for (int i = 0; path[i] != '\0'; i++) {
        if (is_separator(path[i])) length = i + 1;
    }
    return length;
}

// A new file of a name of its own, `prefix` (the folder part of a whole
// path, or empty for a name within `folder`) followed by a short name that
// names no other file, created exclusively with `mode` (less the umask).
// `*name` is the malloc'd name; null and `*name` null on failure.
FILE *create_temporary(int folder, const char *prefix, int prefix_length, int mode, char **name) {
    static std::atomic<unsigned> counter{0};
    *name = nullptr;
    for (int attempt = 0; attempt < 100; attempt++) {
        char *candidate = string_format("%.*s.kr_orrin-%ld-%u.tmp", prefix_length, prefix, process_id(), counter++);
        if (candidate == nullptr) return nullptr;
        bool exists = false;
        FILE *file = create_exclusive(folder, candidate, mode, &exists);
        if (file != nullptr) {
            *name = candidate;
            return file;
        }
        free(candidate);
        if (!exists) return nullptr;
    }
    return nullptr;
}

// Frees what a replacement holds and empties it.
void end_replacement(platform_replacement_t *replacement) {
#ifndef _WIN32
    if (replacement->folder >= 0) close(replacement->folder);
#endif
    free(replacement->temporary);
    free(replacement->target);
    *replacement = {nullptr, -1, nullptr, nullptr};
}

}  // namespace

#ifdef _WIN32

FILE *platform_open_file(const char *path, const char *mode) { return open_file_utf8(path, mode); }

bool platform_replacement_begin(const char *path, platform_replacement_t *replacement) {
    *replacement = {nullptr, -1, nullptr, string_format("%s", path)};
    if (replacement->target != nullptr) {
        replacement->file = create_temporary(-1, path, folder_length(path), 0, &replacement->temporary);
    }
    if (replacement->file != nullptr) return true;
    end_replacement(replacement);
    return false;
}

bool platform_replacement_commit(platform_replacement_t *replacement) {
    wchar_t *wide_from = windows_widen_utf8(replacement->temporary);
    wchar_t *wide_to = windows_widen_utf8(replacement->target);
    const bool moved = wide_from != nullptr && wide_to != nullptr &&
                       MoveFileExW(wide_from, wide_to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!moved && wide_from != nullptr) _wremove(wide_from);
    free(wide_from);
    free(wide_to);
    end_replacement(replacement);
    return moved;
}

void platform_replacement_abandon(platform_replacement_t *replacement) {
    if (replacement->temporary != nullptr) platform_remove_file(replacement->temporary);
    end_replacement(replacement);
}

void platform_remove_file(const char *path) {
    wchar_t *wide = windows_widen_utf8(path);
    if (wide != nullptr) _wremove(wide);
    free(wide);
}

int64_t platform_file_tell(FILE *file) { return _ftelli64(file); }

bool platform_file_seek(FILE *file, int64_t offset, int whence) { return _fseeki64(file, offset, whence) == 0; }

int64_t platform_file_size(FILE *file) {
    struct _stat64 info;
    if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return -1;
    return info.st_size;
}

#else

FILE *platform_open_file(const char *path, const char *mode) { return fopen(path, mode); }

bool platform_replacement_begin(const char *path, platform_replacement_t *replacement) {
    *replacement = {nullptr, -1, nullptr, nullptr};
    const int folder_part = folder_length(path);
    const char *name = path + folder_part;
    // A name ending in a separator is a folder's, which fopen cannot write.
    if (*name == '\0') return false;
    char *folder = folder_part > 0 ? string_format("%.*s", folder_part, path) : string_format(".");
    if (folder == nullptr) return false;
    // The folder is opened for naming files in it only (reading its listing
    // is not needed, as fopen does not need it).
#if defined(O_PATH)
    replacement->folder = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
#elif defined(O_SEARCH)
    replacement->folder = open(folder, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
#else
    replacement->folder = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    free(folder);
    replacement->target = string_format("%s", name);
    struct stat existing;
    const bool exists = replacement->folder >= 0 && fstatat(replacement->folder, name, &existing, 0) == 0;
    if (replacement->folder < 0 || replacement->target == nullptr || (!exists && errno != ENOENT) ||
        (exists && S_ISDIR(existing.st_mode))) {
        end_replacement(replacement);
        return false;
    }
    // A file the caller may not write is refused, as fopen refuses it:
    // replacing it through the folder would bypass its read-only bits.
    if (exists && S_ISREG(existing.st_mode) && faccessat(replacement->folder, name, W_OK, AT_EACCESS) != 0) {
        end_replacement(replacement);
        return false;
    }
    if (exists && !S_ISREG(existing.st_mode)) {
        // A pipe or a device is written as fopen writes it: replacing it
        // with a regular file would take it away from everything using it.
        const int fd = openat(replacement->folder, name, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
        replacement->file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (replacement->file == nullptr && fd >= 0) close(fd);
    } else {
        // A file being replaced may hold private data: the temporary starts
        // owner-only and then takes the file's owner, group and bits. A new
        // file is created as fopen creates one.
        replacement->file = create_temporary(replacement->folder, "", 0, exists ? 0600 : 0666, &replacement->temporary);
        if (replacement->file != nullptr && exists) take_owner_and_mode(fileno(replacement->file), existing);
    }
    if (replacement->file != nullptr) return true;
    end_replacement(replacement);
    return false;
}

bool platform_replacement_commit(platform_replacement_t *replacement) {
    bool moved = true;
    if (replacement->temporary != nullptr) {
        moved = renameat(replacement->folder, replacement->temporary, replacement->folder, replacement->target) == 0;
        if (!moved) unlinkat(replacement->folder, replacement->temporary, 0);
    }
    end_replacement(replacement);
    return moved;
}

void platform_replacement_abandon(platform_replacement_t *replacement) {
    if (replacement->temporary != nullptr) unlinkat(replacement->folder, replacement->temporary, 0);
    end_replacement(replacement);
}

void platform_remove_file(const char *path) { unlink(path); }

int64_t platform_file_tell(FILE *file) { return ftello(file); }

bool platform_file_seek(FILE *file, int64_t offset, int whence) { return fseeko(file, offset, whence) == 0; }

int64_t platform_file_size(FILE *file) {
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<int64_t>(info.st_size);
}

#endif

char *platform_follow_links(const char *path) {
    char *name = string_format("%s", path);
    for (int followed = 0; name != nullptr; followed++) {
        char *target = nullptr;
        bool relative = false;
        const link_read_t read = read_link(name, &target, &relative);
        if (read == LINK_NONE) return name;
        char *next = nullptr;
        if (read == LINK_READ && followed < MAX_LINKS_FOLLOWED) {
            next = relative ? string_format("%.*s%s", folder_length(name), name, target) : target;
            if (next != target) free(target);
        } else {
            free(target);
        }
        free(name);
        name = next;
    }
    return nullptr;
}
