// The two implementations of the library's file access: the wide-character
// calls of the Windows C runtime and kernel, and POSIX.
#include "core/platform_files.h"

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/error_stack.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <wchar.h>

#include "platform/windows/windows_headers.h"
#include "platform/windows/windows_platform.h"

#include <winioctl.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/fsuid.h>
#include <sys/xattr.h>
#endif
#endif

bool platform_unnamed_temporaries = true;

namespace {

// Links followed before a name is given up as a loop (the POSIX systems'
// own limit is of this size).
constexpr int MAX_LINKS_FOLLOWED = 40;

// Names tried for a temporary before giving up (each taken name moves the
// counter on).
constexpr int TEMPORARY_ATTEMPTS = 100;

enum link_read_t {
    LINK_NONE,     // the name is no symbolic link, or names nothing
    LINK_READ,     // the name is a link; its target was read
    LINK_FAILED,   // the name is a link whose target cannot be read
    LINK_REFUSED,  // the name is a link that must not be followed
};

// The temporaries' names: ".kr_orrin-PID-N.tmp", PID the process's id and N
// a counter of the process, so that no two saves of any process running at
// the same time pick the same name, and a name tells whose it was.
constexpr char TEMPORARY_PREFIX[] = ".kr_orrin-";
constexpr char TEMPORARY_SUFFIX[] = ".tmp";

long process_id();
bool is_separator(char c);

// Bytes of `path` up to and including its last separator: the folder part,
// empty for a bare name.
int folder_length(const char *path) {
    int length = 0;
    for (int i = 0; path[i] != '\0'; i++) {
        if (is_separator(path[i])) length = i + 1;
    }
    return length;
}

// `prefix` (a folder with its last separator, or empty for a name within
// an open folder) followed by a temporary's name not used before by this
// process. Malloc'd; null when out of memory.
char *temporary_name(const char *prefix) {
    static std::atomic<unsigned> counter{0};
    return string_format("%s%s%ld-%u%s", prefix, TEMPORARY_PREFIX, process_id(), counter++, TEMPORARY_SUFFIX);
}

// Reads the decimal digits at `*text` (at least one) into `*value`, moving
// `*text` past them; false when there are none or the value exceeds `limit`.
bool read_decimal(const char **text, int64_t limit, int64_t *value) {
    const char *p = *text;
    int64_t result = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (result > (limit - (*p - '0')) / 10) return false;
        result = result * 10 + (*p - '0');
    }
    if (p == *text) return false;
    *text = p;
    *value = result;
    return true;
}

// The process id a temporary's name carries, or 0 when `name` is not
// exactly of the temporaries' form.
long temporary_process(const char *name) {
    if (strncmp(name, TEMPORARY_PREFIX, sizeof(TEMPORARY_PREFIX) - 1) != 0) return 0;
    const char *p = name + sizeof(TEMPORARY_PREFIX) - 1;
    int64_t pid = 0, count = 0;
    if (!read_decimal(&p, INT_MAX, &pid) || pid == 0 || *p++ != '-' || !read_decimal(&p, UINT_MAX, &count)) {
        return 0;
    }
    return strcmp(p, TEMPORARY_SUFFIX) == 0 ? static_cast<long>(pid) : 0;
}

#ifdef _WIN32

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool is_separator(char c) { return c == '/' || c == '\\' || c == ':'; }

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

// UTF-8 copy of `length` UTF-16 units (-1: up to the terminator), malloc'd;
// null on failure.
char *narrow_utf8(const wchar_t *text, int length) {
    if (length < 0) length = static_cast<int>(wcslen(text));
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

// `first` followed by the first `length` units of `second`, malloc'd; null
// when out of memory.
wchar_t *join_wide(const wchar_t *first, const wchar_t *second, size_t length) {
    const size_t first_length = wcslen(first);
    wchar_t *joined = static_cast<wchar_t *>(calloc(first_length + length + 1, sizeof(wchar_t)));
    if (joined == nullptr) return nullptr;
    memcpy(joined, first, first_length * sizeof(wchar_t));
    memcpy(joined + first_length, second, length * sizeof(wchar_t));
    return joined;
}

// The whole path of `path` as the system resolves it (GetFullPathNameW),
// in `*full`, and its folder in the long-path form, which the wide-character
// calls take at any length ("\\?\C:\dir\" or "\\?\UNC\server\share\dir\", with
// its last separator), in `*folder`: a temporary named in that folder fits
// however long the target's own path is. Both malloc'd; false when they
// cannot be formed. `*device` tells a device's name ("\\.\pipe\x", or a
// reserved name such as NUL, which the system turns into "\\.\NUL"), which
// has no folder to hold a temporary; both are null then.
bool whole_path(const wchar_t *path, wchar_t **full, wchar_t **folder, bool *device) {
    *full = nullptr;
    *folder = nullptr;
    *device = false;
    if (wcsncmp(path, L"\\\\?\\", 4) == 0) {
        *full = _wcsdup(path);
        *folder = _wcsdup(path);
    } else {
        const DWORD length = GetFullPathNameW(path, 0, nullptr, nullptr);
        *full = length > 0 ? static_cast<wchar_t *>(calloc(length, sizeof(wchar_t))) : nullptr;
        const DWORD written = *full != nullptr ? GetFullPathNameW(path, length, *full, nullptr) : 0;
        if (written > 0 && written < length && wcsncmp(*full, L"\\\\.\\", 4) == 0) {
            *device = true;
            free(*full);
            *full = nullptr;
            return true;
        }
        if (written > 0 && written < length) {
            *folder = wcsncmp(*full, L"\\\\", 2) == 0 ? join_wide(L"\\\\?\\UNC\\", *full + 2, wcslen(*full + 2))
                                                : join_wide(L"\\\\?\\", *full, wcslen(*full));
        }
    }
    wchar_t *separator = *folder != nullptr ? wcsrchr(*folder, L'\\') : nullptr;
    if (separator == nullptr) {
        free(*full);
        free(*folder);
        *full = nullptr;
        *folder = nullptr;
        return false;
    }
    separator[1] = L'\0';
    return true;
}

// Creates the file of the whole path `name` only when no file of that name
// exists (Windows has no folder handles here, and no permission bits to
// give). Its handle shares no deletion, so while it is open no other process
// can remove it. `*error` is the C runtime's errno of a failure.
FILE *create_exclusive(const char *name, int *error) {
    *error = 0;
    wchar_t *wide = windows_widen_utf8(name);
    if (wide == nullptr) {
        *error = ENOMEM;
        return nullptr;
    }
    const int fd = _wopen(wide, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        *error = errno;
        free(wide);
        return nullptr;
    }
    FILE *file = _fdopen(fd, "wb");
    if (file == nullptr) {
        *error = errno;
        _close(fd);
        _wremove(wide);
    }
    free(wide);
    return file;
}

// How much later than a temporary's last write a process must have started
// to be taken for a later holder of its writer's id, in the 100-nanosecond
// units of file times: two hours, beyond the clock difference a file
// server may have with this machine and the hour by which the local times
// of a FAT volume move when daylight saving time begins or ends.
constexpr uint64_t LATER_PROCESS_MARGIN = 2ull * 3600 * 10000000;

uint64_t file_time_units(const FILETIME &time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Whether the process that wrote a temporary named with the id `pid`, last
// written at `written`, may still be running. The system hands an ended
// process's id out again, and a process writes its temporaries after it
// starts, so the writer is taken for gone when the system says no process
// `pid` exists or it has ended, and also when the process that has the id
// now (this one included) started well after the temporary's last write.
bool temporary_writer_running(long pid, const FILETIME &written) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    bool started_known = process != nullptr;
    // A process whose times may not be read is judged by its end only.
    if (process == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    }
    if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    FILETIME started, ended, kernel, user;
    if (running && started_known && GetProcessTimes(process, &started, &ended, &kernel, &user) != 0) {
        running = file_time_units(started) <= file_time_units(written) + LATER_PROCESS_MARGIN;
    }
    CloseHandle(process);
    return running;
}

// Removes the temporaries that ended processes left in `folder` (a whole
// path with its last separator): files named exactly as temporaries are,
// no folders or links, whose writer is gone, though its id may have been
// handed out again. A temporary being written is open without sharing
// deletion, so removing it fails while its writer lives, even one whose id
// a new process has taken since.
void remove_stale_temporaries(const wchar_t *folder) {
    wchar_t *pattern = join_wide(folder, L".kr_orrin-*.tmp", wcslen(L".kr_orrin-*.tmp"));
    if (pattern == nullptr) return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    free(pattern);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
        char *name = narrow_utf8(found.cFileName, -1);
        const long pid = name != nullptr ? temporary_process(name) : 0;
        free(name);
        if (pid == 0 || temporary_writer_running(pid, found.ftLastWriteTime)) continue;
        wchar_t *stale = join_wide(folder, found.cFileName, wcslen(found.cFileName));
        if (stale != nullptr) DeleteFileW(stale);
        free(stale);
    } while (FindNextFileW(search, &found));
    FindClose(search);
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

// The user and group the kernel checks file access against: on Linux the
// file-system ids (the effective ones unless the process set them apart),
// elsewhere the effective ones. An id of -1 is refused by setfsuid and
// setfsgid, which then change nothing and answer the current one.
uid_t filesystem_uid() {
#if defined(__linux__)
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
#else
    return geteuid();
#endif
}

gid_t filesystem_gid() {
#if defined(__linux__)
    return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
#else
    return getegid();
#endif
}

// Whether the caller's access to a file of group `group` goes through the
// group's bits: its own group or one of its supplementary groups.
bool in_group(gid_t group) {
    if (group == filesystem_gid()) return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    gid_t *groups = static_cast<gid_t *>(malloc(static_cast<size_t>(count) * sizeof(gid_t)));
    if (groups == nullptr) return false;
    const int listed = getgroups(count, groups);
    bool found = false;
    for (int i = 0; i < listed && !found; i++) found = groups[i] == group;
    free(groups);
    return found;
}

// The kernel's rule for links in shared folders (Linux's
// fs.protected_symlinks): a link may be followed when it belongs to the
// caller, when its folder is not both sticky and world-writable, or when it
// belongs to the folder's owner.
bool may_follow(const struct stat &link, const struct stat &folder) {
    if (link.st_uid == filesystem_uid()) return true;
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return link.st_uid == folder.st_uid;
}

// Whether a rename over the file `existing` describes is allowed in
// `folder`: in a sticky folder only the file's owner, the folder's owner or
// a privileged process (taken to be the superuser) may remove or replace a
// name.
bool may_replace(int folder, const struct stat &existing) {
    struct stat info;
    if (fstat(folder, &info) != 0 || (info.st_mode & S_ISVTX) == 0) return true;
    const uid_t caller = filesystem_uid();
    return caller == 0 || caller == existing.st_uid || caller == info.st_uid;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in `folder` stands for the file `existing` describes: that
// file itself, not a link to it.
bool names_file(int folder, const char *name, const struct stat &existing) {
    struct stat now;
    return fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, existing);
}

// The end of an open of `name` in `folder` that must reach the file
// `existing` describes: `fd` (the open's result) when it is that file, else
// -1 (closing it). `*changed` is set when the name stands for another file
// or for none by now.
int keep_if_same_file(int folder, const char *name, const struct stat &existing, int fd, bool *changed) {
    *changed = false;
    if (fd < 0) {
        *changed = !names_file(folder, name, existing);
        return -1;
    }
    struct stat opened;
    const bool looked = fstat(fd, &opened) == 0;
    if (!looked || !same_file(opened, existing)) {
        *changed = looked;
        close(fd);
        return -1;
    }
    return fd;
}

// Opens the file `name` in `folder`, which `existing` describes, to look at
// it through a descriptor (its extended attributes, its lock): for
// reading, or, where the caller may only write it, for writing, which
// neither truncates nor writes it. Never through a link, and never waiting
// (for a lease to be given up, or for a writer of a pipe put in the file's
// place). -1 on failure, and when the name no longer stands for that file,
// which sets `*changed`.
int open_same_file(int folder, const char *name, const struct stat &existing, bool *changed) {
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(folder, name, O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = openat(folder, name, O_WRONLY | flags);
    return keep_if_same_file(folder, name, existing, fd, changed);
}

// The kernel's rule for existing files in shared folders (Linux's
// fs.protected_regular and fs.protected_fifos): a regular file or a pipe in
// a sticky, world-writable folder may be saved over when it belongs to the
// caller or to the folder's owner. Another user may have put it there for
// the caller's data to land in a file that user can read (written in place,
// or replaced by a file that keeps that user as its owner). The kernel
// checks it only for an open that may create the file, as fopen(path, "wb")
// opens it, never for open_in_place's, which does not create, nor for a
// rename; so it is checked here, whatever the system's own setting of the
// rule.
bool may_save_over(int folder, const struct stat &existing) {
    if (!S_ISREG(existing.st_mode) && !S_ISFIFO(existing.st_mode)) return true;
    struct stat info;
    if (fstat(folder, &info) != 0) return false;
    if ((info.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return existing.st_uid == filesystem_uid() || existing.st_uid == info.st_uid;
}

// Opens the existing file `name` in `folder`, which `existing` describes,
// to be written in place, as fopen(path, "wb") writes it (the kernel's rule
// for files in shared folders, may_save_over, was applied when the
// replacement began), but only that file: the name may stand for another by
// now (a hard link to a file elsewhere put in its place, a link, or
// nothing), and writing that one would put the data where no check looked. So the file is opened without
// being created or truncated and never through a link, compared with
// `existing`, and only then truncated. A regular file is opened without
// waiting (a pipe put in its place would otherwise hold the save until a
// reader came) and then written as usual; a pipe or a device is opened as
// fopen opens it, and has nothing to truncate. -1 on failure, and when the
// name no longer stands for that file, which sets `*changed`.
int open_in_place(int folder, const char *name, const struct stat &existing, bool *changed) {
    const bool regular = S_ISREG(existing.st_mode);
    const int fd = keep_if_same_file(
        folder, name, existing,
        openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (regular ? O_NONBLOCK : 0)), changed);
    if (fd < 0) return -1;
    const int flags = regular ? fcntl(fd, F_GETFL) : 0;
    if (regular && (flags < 0 || ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Creates a temporary without a name in `folder` with the permission bits
// `mode` (less the umask), where the system and the file system can (Linux's
// O_TMPFILE) and commit can link it under a name later: by the privilege of
// linking any open file, or through its entry in /proc. -1 otherwise, with
// `*error` the reason.
int create_unnamed(int folder, int mode, int *error) {
#if defined(__linux__) && defined(O_TMPFILE)
    const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    char entry[64];
    snprintf(entry, sizeof(entry), "/proc/self/fd/%d", fd);
    if (geteuid() == 0 || faccessat(AT_FDCWD, entry, F_OK, AT_SYMLINK_NOFOLLOW) == 0) return fd;
    close(fd);
#else
    (void)folder;
    (void)mode;
#endif
    *error = EOPNOTSUPP;
    return -1;
}

// Creates a temporary in `folder` under a name of its own, exclusively, with
// the permission bits `mode` (less the umask). `*name` is its malloc'd name;
// -1 on failure, with `*error` the reason.
int create_named(int folder, int mode, char **name, int *error) {
    *name = nullptr;
    *error = ENOMEM;
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; attempt++) {
        char *candidate = temporary_name("");
        if (candidate == nullptr) return -1;
        const int fd =
            openat(folder, candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) {
            *name = candidate;
            return fd;
        }
        *error = errno;
        free(candidate);
        if (*error != EEXIST) return -1;
    }
    return -1;
}

// Links the unnamed temporary open as `fd` into `folder` as `name`. False
// on failure, with errno EEXIST when the name is taken.
bool link_unnamed(int fd, int folder, const char *name) {
#if defined(__linux__) && defined(AT_EMPTY_PATH)
    if (linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    // Without the privilege: the file's entry in /proc names it.
    char entry[64];
    snprintf(entry, sizeof(entry), "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, entry, folder, name, AT_SYMLINK_FOLLOW) == 0;
#else
    (void)fd;
    (void)folder;
    (void)name;
    errno = EOPNOTSUPP;
    return false;
#endif
}

// The access ACL of a file: on Linux the extended attribute
// "system.posix_acl_access" in the kernel's own encoding, carried over as it
// is read. A file with an access ACL has its group bits as the ACL's mask:
// the most any named user, named group or the owning group gets, which may
// be more than the owning group's own entry gives it. `bytes` is null for a
// file without one (or on a system where files have none), whose
// permission bits alone say who may do what.
struct access_acl_t {
    char *bytes;  // malloc'd
    size_t size;
};

#if defined(__linux__)
constexpr char ACCESS_ACL[] = "system.posix_acl_access";

// Reads the access ACL of the file open as `fd` into `*acl` (see
// read_access_acl).
bool read_open_acl(int fd, access_acl_t *acl) {
    // The size asked first can grow before the read (another process
    // setting the ACL): the read then fails with ERANGE and is tried again.
    for (int attempt = 0; attempt < 8; attempt++) {
        const ssize_t size = fgetxattr(fd, ACCESS_ACL, nullptr, 0);
        if (size < 0) return errno == ENODATA || errno == ENOTSUP;
        if (size == 0) return true;
        char *bytes = static_cast<char *>(malloc(static_cast<size_t>(size)));
        if (bytes == nullptr) return false;
        const ssize_t read = fgetxattr(fd, ACCESS_ACL, bytes, static_cast<size_t>(size));
        if (read > 0) {
            *acl = {bytes, static_cast<size_t>(read)};
            return true;
        }
        free(bytes);
        if (read == 0) return true;
        if (errno != ERANGE) return errno == ENODATA || errno == ENOTSUP;
    }
    return false;
}
#endif

// Reads the access ACL of the file `name` in `folder`, which `existing`
// describes, into `*acl`: none where the file has none, where its file
// system keeps no ACLs or no extended attributes at all (ENOTSUP), or where
// the system has no such ACLs (only Linux's are carried over). False when it
// cannot be told whether the file has one: a read that fails otherwise, no
// memory, or a name that stands for another file by now, which also sets
// `*changed`.
bool read_access_acl(int folder, const char *name, const struct stat &existing, access_acl_t *acl, bool *changed) {
    *acl = {nullptr, 0};
    *changed = false;
#if defined(__linux__)
    const int fd = open_same_file(folder, name, existing, changed);
    if (fd < 0) return false;
    const bool known = read_open_acl(fd, acl);
    close(fd);
    return known;
#else
    (void)folder;
    (void)name;
    (void)existing;
    return true;
#endif
}

// Gives the temporary open as `fd` the owner, group and rights of the file
// `existing` describes, whose access ACL is `acl`, as far as the process
// may: only a privileged process gives a file away, others may choose a
// group they are in, and some file systems take no owners, bits or ACLs at
// all. The temporary comes owner-only (created 0600; one that inherited the
// folder's default ACL got it with a mask of nothing) and stays so until
// its rights are final: after the owner and group, an ACL carried over
// sets the bits in the same step as itself, and an inherited one is
// removed before the bits are set. False where the file's rights cannot be
// given without giving someone more than the old file gave them, or taking
// away what its ACL gave: the caller then writes the file in place, which
// keeps them all.
//
// A file with an ACL takes exactly that ACL, which also sets its
// permission bits (the owner's, the mask's as the group's, the others'),
// but only with its owner and group kept: the ACL's entries for the owner
// and the owning group would otherwise apply to other users than they
// did, and no narrowing of the bits alone says what a member of the new
// group, listed in the ACL under a named group or user of its own, may
// then do. That, and an ACL the temporary does not take (a file system
// that keeps none on its side, ids it cannot map), returns false.
//
// A file without one keeps none: an ACL the temporary inherited from the
// folder's default ACL is removed first, or the bits set next would open
// its entries to the users it names (a file system without ACLs or
// extended attributes has nothing to remove). Then the permission bits:
// where the owner or the group cannot be kept, the new file's classes hold
// other users than the old file's did, and their bits are narrowed so that
// no one can do more with the new file than with the old one:
// - a group not kept: the new group's members (but its owner) used the old
//   file through its group bits if they were in its group, else through its
//   other bits; they keep what both allowed;
// - an owner not kept: the caller, now the owner, keeps the bits it used the
//   old file through (group or other); the old owner now falls among the
//   group or the others, whose bits keep no more than the old owner had.
// Bits that cannot be set stay as created: owner-only.
bool take_owner_and_rights(int fd, const struct stat &existing, const access_acl_t &acl) {
    struct stat made;
    if (fstat(fd, &made) != 0) return false;
    // Owner and group first: a change of owner may clear mode bits.
    if ((made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) &&
        fchown(fd, existing.st_uid, existing.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
        // Neither: the file keeps the caller's owner and group.
    }
    if (fstat(fd, &made) != 0) return false;
#if defined(__linux__)
    if (acl.bytes != nullptr) {
        return made.st_uid == existing.st_uid && made.st_gid == existing.st_gid &&
               fsetxattr(fd, ACCESS_ACL, acl.bytes, acl.size, 0) == 0;
    }
    if (fremovexattr(fd, ACCESS_ACL) != 0 && errno != ENODATA && errno != ENOTSUP) return false;
#else
    (void)acl;
#endif
    const mode_t old_owner = (existing.st_mode >> 6) & 7, old_group = (existing.st_mode >> 3) & 7;
    const mode_t old_other = existing.st_mode & 7;
    mode_t owner = old_owner, group = old_group, other = old_other;
    if (made.st_gid != existing.st_gid) group &= old_other;
    if (made.st_uid != existing.st_uid) {
        owner = in_group(existing.st_gid) ? old_group : old_other;
        group &= old_owner;
        other &= old_owner;
    }
    fchmod(fd, owner << 6 | group << 3 | other);
    return true;
}

// Whether the process `pid` may still be running: only a process the
// system says does not exist is taken for gone (one of another user exists
// too, though it may not be signalled).
bool process_running(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

// Removes the temporary `name` in `folder` if it is stale: a regular file
// of the caller's own (never a link, which is not followed, nor another
// user's file), opened without following links and checked again once open,
// that no process holds locked. A save locks its temporary while it writes
// it, so a temporary of a process that is gone to this process only (one of
// another process-id namespace sharing the folder, or one whose id was
// taken again) survives as long as its writer does.
void remove_if_stale(int folder, const char *name, uid_t caller) {
    struct stat named;
    if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) || named.st_uid != caller) {
        return;
    }
    bool changed = false;
    const int fd = open_same_file(folder, name, named, &changed);
    if (fd < 0) return;
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) unlinkat(folder, name, 0);
    close(fd);
}

// Removes the temporaries that ended processes left in `folder`: names of
// exactly the temporaries' form whose process no longer exists (see
// remove_if_stale for what else must hold). A folder the caller may not
// list keeps them.
void remove_stale_temporaries(int folder) {
    const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR *entries = fdopendir(listing);
    if (entries == nullptr) {
        close(listing);
        return;
    }
    const uid_t caller = filesystem_uid();
    while (const struct dirent *entry = readdir(entries)) {
        const long pid = temporary_process(entry->d_name);
        if (pid == 0 || pid == process_id() || process_running(pid)) continue;
        remove_if_stale(folder, entry->d_name, caller);
    }
    closedir(entries);
}

// Writes what the file open as `fd` holds through to the device. A pipe, a
// terminal or a file system that has nothing to write through answers
// EINVAL (or EROFS, ENOTSUP): nothing more can be done for it.
bool sync_file(int fd) {
#if defined(F_FULLFSYNC)
    // macOS: fsync leaves the data in the drive's cache.
    if (fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    if (fsync(fd) == 0) return true;
    return errno == EINVAL || errno == EROFS || errno == ENOTSUP;
}

// Writes the folder's entries through to the device, so that a name just
// linked or renamed survives a power loss. Best effort: a folder the caller
// may not read cannot be opened for it, and once the new file has its name
// a failure here cannot be undone.
void sync_folder(int folder) {
    const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    sync_file(fd);
    close(fd);
}

// Reads the text of the link `name` in `folder`; `size_hint` is the size
// its information gives, a hint only (some file systems report 0): the
// buffer grows until the target fits with room to spare.
link_read_t read_link_text(int folder, const char *name, off_t size_hint, char **target) {
    for (size_t size = size_hint > 0 ? static_cast<size_t>(size_hint) + 1 : 256;; size *= 2) {
        char *buffer = static_cast<char *>(malloc(size));
        if (buffer == nullptr) return LINK_FAILED;
        const ssize_t length = readlinkat(folder, name, buffer, size);
        if (length < 0) {
            free(buffer);
            return LINK_FAILED;
        }
        if (static_cast<size_t>(length) < size) {
            buffer[length] = '\0';
            *target = buffer;
            return LINK_READ;
        }
        free(buffer);
    }
}

// The flags that open a folder for naming files in it only: reading its
// listing is not needed, as fopen does not need it.
#if defined(O_PATH)
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int FOLDER_FLAGS = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The errno of a walk that met a link the rule for shared folders refuses.
constexpr int LINK_REFUSED_ERROR = EPERM;

// The target of the link `name` in `folder`, met on the walk of a folder
// part, where the rule for shared folders lets it be followed and it is
// not one link too many (`*followed` counts the links of the walk).
// Malloc'd; null on failure, with errno ENOTDIR for a name that is neither
// a folder nor a link, LINK_REFUSED_ERROR for a link refused, ELOOP after
// MAX_LINKS_FOLLOWED links.
char *follow_folder_link(int folder, const char *name, int *followed) {
    struct stat link, folder_info;
    if (fstatat(folder, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || fstat(folder, &folder_info) != 0) return nullptr;
    if (!S_ISLNK(link.st_mode)) {
        errno = ENOTDIR;
        return nullptr;
    }
    if (!may_follow(link, folder_info)) {
        errno = LINK_REFUSED_ERROR;
        return nullptr;
    }
    if (++*followed > MAX_LINKS_FOLLOWED) {
        errno = ELOOP;
        return nullptr;
    }
    char *target = nullptr;
    if (read_link_text(folder, name, link.st_size, &target) != LINK_READ) return nullptr;
    return target;
}

// Opens the folder part of `path` (its first `folder_part` bytes; "." for a
// bare name) for naming files in it. The system would follow every link on
// the way without the rule for shared folders (unless its own setting of
// that rule is on), so the folder part is walked here one name at a time,
// each opened within the one before and never through a link: a link met
// on the way is followed here, where the rule lets it be (its target then
// takes its place, an absolute one from the root, a relative one from the
// link's folder), and so are the links its target leads through. "." and
// ".." go where the system's own walk goes (".." after a link: the folder
// above the link's target). A folder part the system would not take as one
// path is refused as it refused it, so that every path that opened before
// still opens and no other. -1 on failure, with errno: LINK_REFUSED_ERROR
// for a link the rule refuses, ELOOP after MAX_LINKS_FOLLOWED links,
// ENAMETOOLONG for a folder part over the system's limit, else the failing
// call's.
int open_folder(const char *path, int folder_part) {
    if (folder_part >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // What is left to walk: the folder part, and after a link the link's
    // target followed by the rest of what was left.
    char *walk = string_format("%.*s", folder_part, path);
    if (walk == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int folder = open(*walk == '/' ? "/" : ".", FOLDER_FLAGS);
    int error = folder >= 0 ? 0 : errno;
    const char *rest = walk;
    int followed = 0;
    while (error == 0) {
        while (*rest == '/') rest++;
        if (*rest == '\0') break;
        const size_t length = strcspn(rest, "/");
        char *name = string_format("%.*s", static_cast<int>(length), rest);
        rest += length;
        if (name == nullptr) {
            error = ENOMEM;
            break;
        }
        const int next = openat(folder, name, FOLDER_FLAGS | O_NOFOLLOW);
        // Not a folder: a link (which O_NOFOLLOW does not open), or else the
        // walk ends here.
        char *target = nullptr;
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) target = follow_folder_link(folder, name, &followed);
        if (next < 0 && target == nullptr) error = errno;
        free(name);
        if (next >= 0) {
            close(folder);
            folder = next;
            continue;
        }
        if (error != 0) break;
        char *joined = string_format("%s/%s", target, rest);
        free(target);
        if (joined == nullptr) {
            error = ENOMEM;
            break;
        }
        free(walk);
        walk = joined;
        rest = walk;
        if (*walk == '/') {
            close(folder);
            folder = open("/", FOLDER_FLAGS);
            if (folder < 0) error = errno;
        }
    }
    free(walk);
    if (error == 0) return folder;
    if (folder >= 0) close(folder);
    errno = error;
    return -1;
}

link_read_t read_link(const char *path, char **target, bool *relative) {
    *target = nullptr;
    *relative = false;
    // The name is looked at within its folder, opened once: the rule for
    // shared folders needs the link's own folder.
    const int folder_part = folder_length(path);
    const char *name = path + folder_part;
    if (*name == '\0') return LINK_NONE;
    const int folder = open_folder(path, folder_part);
    // A folder part that leads through a link the rule refuses is refused
    // as that link would be, and so is one with too many links; a missing
    // folder names nothing.
    if (folder < 0 && errno == LINK_REFUSED_ERROR) return LINK_REFUSED;
    if (folder < 0) return errno == ELOOP ? LINK_FAILED : LINK_NONE;
    struct stat info;
    link_read_t result = LINK_NONE;
    if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        struct stat folder_info;
        if (fstat(folder, &folder_info) != 0) {
            result = LINK_FAILED;
        } else if (!may_follow(info, folder_info)) {
            result = LINK_REFUSED;
        } else {
            result = read_link_text(folder, name, info.st_size, target);
        }
    }
    close(folder);
    if (result == LINK_READ) *relative = (*target)[0] != '/';
    return result;
}

#endif

// Frees what a replacement holds and empties it.
void end_replacement(platform_replacement_t *replacement) {
#ifndef _WIN32
    if (replacement->folder >= 0) close(replacement->folder);
#endif
    free(replacement->temporary);
    free(replacement->target);
    *replacement = {nullptr, -1, nullptr, nullptr, false, false, false, false};
}

}  // namespace

#ifdef _WIN32

FILE *platform_open_file(const char *path, const char *mode) { return open_file_utf8(path, mode); }

FILE *platform_open_for_reading(const char *path) { return open_file_utf8(path, "rb"); }

bool platform_replacement_begin(const char *path, platform_replacement_t *replacement) {
    *replacement = {nullptr, -1, nullptr, nullptr, false, false, false, false};
    wchar_t *wide = windows_widen_utf8(path);
    wchar_t *full = nullptr, *folder = nullptr;
    bool device = false;
    if (wide != nullptr && whole_path(wide, &full, &folder, &device) && device) {
        // A device (a pipe, NUL, a port) is written as fopen writes it.
        replacement->in_place = true;
        replacement->target = string_format("%s", path);
        replacement->file = replacement->target != nullptr ? open_file_utf8(path, "wb") : nullptr;
    } else if (folder != nullptr) {
        // The target goes by its whole path, the name the system opens for
        // `path` (and with the same limits); only the temporary takes the
        // long form.
        replacement->target = narrow_utf8(full, -1);
        const DWORD attributes = GetFileAttributesW(full);
        replacement->existed = attributes != INVALID_FILE_ATTRIBUTES;
        // A folder cannot be written, and a read-only file is refused as
        // fopen(path, "wb") refuses it: replacing it would bypass its
        // read-only attribute.
        const bool refused =
            replacement->existed && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0;
        char *prefix = refused || replacement->target == nullptr ? nullptr : narrow_utf8(folder, -1);
        if (prefix != nullptr) {
            remove_stale_temporaries(folder);
            int error = EEXIST;
            for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS && error == EEXIST; attempt++) {
                free(replacement->temporary);
                replacement->temporary = temporary_name(prefix);
                if (replacement->temporary == nullptr) break;
                replacement->file = create_exclusive(replacement->temporary, &error);
            }
            if (replacement->file == nullptr) {
                free(replacement->temporary);
                replacement->temporary = nullptr;
                // A folder that takes no new file: a file the caller may
                // write there is written in place.
                if (replacement->existed && error == EACCES) {
                    replacement->in_place = true;
                    replacement->file = open_file_utf8(replacement->target, "wb");
                }
            }
        }
        free(prefix);
    }
    free(full);
    free(folder);
    free(wide);
    if (replacement->file != nullptr) return true;
    end_replacement(replacement);
    return false;
}

bool platform_replacement_flush(platform_replacement_t *replacement) {
    if (fflush(replacement->file) != 0) return false;
    // A device or a pipe has nothing to write through.
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(replacement->file)));
    return GetFileType(handle) != FILE_TYPE_DISK || FlushFileBuffers(handle) != 0;
}

namespace {

// The attributes a replacement carries over from the file it replaces.
// Read-only files are refused at begin; the others describe the file, not
// its contents.
constexpr DWORD CARRIED_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY;

// Puts the complete temporary `from` in place of the target `to`. An
// existing target is replaced with ReplaceFileW, which gives the new file
// the target's security descriptor (its owner and access rights),
// attributes, creation time and named streams: a file restricted to one
// user stays so, where a rename would leave the new file with the rights
// the folder hands down. Merge errors are not ignored: a replacement that
// cannot keep them fails and leaves the target as it was. The attributes
// are also given to the temporary first, as not every implementation of
// ReplaceFileW carries them over. Without a backup name, the one failure
// of ReplaceFileW that has already removed the target leaves the temporary
// as the only copy, which must then take the name or stay (`*keep`). A new
// name is reached by a move written through to the device.
bool replace_target(const wchar_t *from, const wchar_t *to, bool *keep) {
    *keep = false;
    const DWORD attributes = GetFileAttributesW(to);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & CARRIED_ATTRIBUTES) != 0) SetFileAttributesW(from, attributes & CARRIED_ATTRIBUTES);
        if (ReplaceFileW(to, from, nullptr, 0, nullptr, nullptr) != 0) return true;
        if (GetLastError() != ERROR_UNABLE_TO_MOVE_REPLACEMENT) return false;
        *keep = true;
    }
    const bool moved = MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    *keep = *keep && !moved;
    return moved;
}

}  // namespace

bool platform_replacement_commit(platform_replacement_t *replacement) {
    // The file is closed first: Windows moves no file that is open without
    // sharing deletion.
    fclose(replacement->file);
    replacement->file = nullptr;
    bool done = true;
    if (!replacement->in_place) {
        wchar_t *from = windows_widen_utf8(replacement->temporary);
        wchar_t *to = windows_widen_utf8(replacement->target);
        bool keep = false;
        done = from != nullptr && to != nullptr && replace_target(from, to, &keep);
        if (!done && !keep && from != nullptr) _wremove(from);
        free(from);
        free(to);
    }
    end_replacement(replacement);
    return done;
}

void platform_replacement_abandon(platform_replacement_t *replacement) {
    if (replacement->file != nullptr) fclose(replacement->file);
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

FILE *platform_open_for_reading(const char *path) {
    if (*path == '\0') return nullptr;
    // The links are followed as a save follows them, under the same rule
    // for shared folders: a link another user planted reads nothing.
    char *target = platform_follow_links(path);
    if (target == nullptr) return nullptr;
    const int folder_part = folder_length(target);
    // A name ending in a separator names the folder itself, which fopen
    // opens too (reading it then fails).
    const char *name = target[folder_part] != '\0' ? target + folder_part : ".";
    const int folder = open_folder(target, folder_part);
    // A link found at the name now appeared after the links were followed,
    // and is not followed.
    const int fd = folder >= 0 ? openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (folder >= 0) close(folder);
    free(target);
    if (fd < 0) return nullptr;
    FILE *file = fdopen(fd, "rb");
    if (file == nullptr) close(fd);
    return file;
}

namespace {

// Starts the replacement of `name` in the replacement's folder through a
// temporary (`existing`: the regular file there, or null for a new name):
// creates the temporary and gives it the file's owner, group and rights.
// The descriptor to write, or -1 on failure.
//
// Written in place instead (open_in_place): a file the caller may write in
// a folder that takes no temporary, and a file whose rights a temporary
// cannot take whole (take_owner_and_rights), or of which it cannot be told
// whether it has an access ACL (a read that fails). In place, the file
// keeps its owner, group, bits and ACL exactly; a temporary with fewer
// rights would take away what the ACL's named entries gave, and one with
// more would give what it did not. What is lost is that a save failing part
// way leaves a part of the new contents, as in the other cases written in
// place.
//
// A name that stands for another file than `existing` by the time its ACL
// is read, or by the time it is opened in place, fails with `*changed` set
// and nothing created or written: its ACL, or its contents, are not the
// ones looked at.
int begin_temporary(platform_replacement_t *replacement, const char *name, const struct stat *existing,
                    bool *changed) {
    // The file's ACL is read before anything is created.
    access_acl_t acl = {nullptr, 0};
    if (existing != nullptr && !read_access_acl(replacement->folder, name, *existing, &acl, changed)) {
        if (*changed) return -1;
        replacement->in_place = true;
        return open_in_place(replacement->folder, name, *existing, changed);
    }
    remove_stale_temporaries(replacement->folder);
    // A file being replaced may hold private data: the temporary starts
    // owner-only and then takes the file's owner, group and rights. A new
    // file is created as fopen creates one (0666 less the umask, or the
    // folder's default ACL).
    const int mode = existing != nullptr ? 0600 : 0666;
    int error = 0, fd = -1;
    if (platform_unnamed_temporaries) {
        fd = create_unnamed(replacement->folder, mode, &error);
        replacement->unnamed = fd >= 0;
    }
    // A folder the caller may not write takes no temporary, named or not:
    // a file the caller may write there is written in place.
    const auto no_new_files = [&error] { return error == EACCES || error == EPERM; };
    if (fd < 0 && !no_new_files()) fd = create_named(replacement->folder, mode, &replacement->temporary, &error);
    bool in_place = fd < 0 && existing != nullptr && no_new_files();
    if (fd >= 0 && existing != nullptr && !take_owner_and_rights(fd, *existing, acl)) {
        close(fd);
        fd = -1;
        if (replacement->temporary != nullptr) unlinkat(replacement->folder, replacement->temporary, 0);
        free(replacement->temporary);
        replacement->temporary = nullptr;
        replacement->unnamed = false;
        in_place = true;
    }
    free(acl.bytes);
    if (in_place) {
        replacement->in_place = true;
        return open_in_place(replacement->folder, name, *existing, changed);
    }
    // Held while the temporary is written and put in place: the removal of
    // stale temporaries leaves a locked one alone.
    if (fd >= 0) flock(fd, LOCK_EX | LOCK_NB);
    return fd;
}

}  // namespace

bool platform_replacement_begin(const char *path, platform_replacement_t *replacement) {
    *replacement = {nullptr, -1, nullptr, nullptr, false, false, false, false};
    const int folder_part = folder_length(path);
    const char *name = path + folder_part;
    // A name ending in a separator is a folder's, which fopen cannot write.
    if (*name == '\0') return false;
    replacement->target = string_format("%s", name);
    replacement->folder = open_folder(path, folder_part);
    struct stat existing;
    // The name itself: a link found here now appeared after the links were
    // followed, and is not followed.
    const bool exists = replacement->folder >= 0 && fstatat(replacement->folder, name, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    const int missing = exists ? 0 : errno;
    replacement->existed = exists;
    if (replacement->folder < 0 || replacement->target == nullptr || (!exists && missing != ENOENT) ||
        (exists && (S_ISDIR(existing.st_mode) || S_ISLNK(existing.st_mode)))) {
        end_replacement(replacement);
        return false;
    }
    // A file the caller may not write is refused, as fopen refuses it:
    // replacing it through the folder would bypass its read-only bits.
    if (exists && S_ISREG(existing.st_mode) && faccessat(replacement->folder, name, W_OK, AT_EACCESS) != 0) {
        end_replacement(replacement);
        return false;
    }
    // The rule for files in shared folders holds for a replacement too: the
    // new file would take the old one's owner, and with it the caller's data
    // (fopen(path, "wb") is refused there for the same reason).
    if (exists && !may_save_over(replacement->folder, existing)) {
        end_replacement(replacement);
        return false;
    }
    int fd = -1;
    bool changed = false;
    if (exists && !S_ISREG(existing.st_mode)) {
        // A pipe or a device is written as fopen writes it: replacing it
        // with a regular file would take it away from everything using it.
        replacement->in_place = true;
        fd = open_in_place(replacement->folder, name, existing, &changed);
    } else if (exists && !may_replace(replacement->folder, existing)) {
        // A sticky folder where the caller owns neither the folder nor the
        // file refuses a rename over it: the file is written in place.
        replacement->in_place = true;
        fd = open_in_place(replacement->folder, name, existing, &changed);
    } else {
        fd = begin_temporary(replacement, name, exists ? &existing : nullptr, &changed);
    }
    if (fd >= 0) {
        replacement->file = fdopen(fd, "wb");
        if (replacement->file == nullptr) {
            close(fd);
            if (replacement->temporary != nullptr) unlinkat(replacement->folder, replacement->temporary, 0);
        }
    }
    if (replacement->file != nullptr) return true;
    end_replacement(replacement);
    replacement->changed = changed;
    return false;
}

bool platform_replacement_flush(platform_replacement_t *replacement) {
    return fflush(replacement->file) == 0 && sync_file(fileno(replacement->file));
}

namespace {

// Renames the complete temporary `temporary` over `target` in `folder`; on
// failure the temporary is removed.
bool rename_over(int folder, const char *temporary, const char *target) {
    if (renameat(folder, temporary, folder, target) == 0) return true;
    unlinkat(folder, temporary, 0);
    return false;
}

// Gives the complete unnamed temporary its place: a name no file had at
// begin is linked straight to it, which no reader sees before it is whole.
// A link cannot take a name that is in use, so over an existing file it is
// linked under a temporary name first and then renamed over the target.
bool put_unnamed_in_place(platform_replacement_t *replacement) {
    const int fd = fileno(replacement->file);
    if (!replacement->existed) {
        if (link_unnamed(fd, replacement->folder, replacement->target)) return true;
        if (errno != EEXIST) return false;
    }
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; attempt++) {
        char *name = temporary_name("");
        if (name == nullptr) return false;
        if (link_unnamed(fd, replacement->folder, name)) {
            replacement->temporary = name;
            return rename_over(replacement->folder, name, replacement->target);
        }
        free(name);
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace

bool platform_replacement_commit(platform_replacement_t *replacement) {
    bool done = true;
    if (replacement->unnamed) {
        done = put_unnamed_in_place(replacement);
    } else if (replacement->temporary != nullptr) {
        done = rename_over(replacement->folder, replacement->temporary, replacement->target);
    }
    if (done && !replacement->in_place) sync_folder(replacement->folder);
    // Closed last: an unnamed temporary lives only while it is open, and the
    // lock keeps a named one from being taken for stale.
    fclose(replacement->file);
    replacement->file = nullptr;
    end_replacement(replacement);
    return done;
}

void platform_replacement_abandon(platform_replacement_t *replacement) {
    if (replacement->file != nullptr) fclose(replacement->file);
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
