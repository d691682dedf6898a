// The two implementations of the library's file access: the wide-character
// calls of the Windows C runtime and kernel, and POSIX.
#include "core/platform_files.h"

#include <errno.h>
#include <stdlib.h>

#include <atomic>

#include "core/error_stack.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "platform/windows/windows_headers.h"
#include "platform/windows/windows_platform.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

// Creates `name` only when no file of that name exists. `*exists` tells an
// existing name from other failures.
FILE *create_exclusive(const char *name, bool *exists) {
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

#else

long process_id() { return static_cast<long>(getpid()); }

FILE *create_exclusive(const char *name, bool *exists) {
    *exists = false;
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *exists = errno == EEXIST;
        return nullptr;
    }
    FILE *file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
        unlink(name);
    }
    return file;
}

#endif

}  // namespace

#ifdef _WIN32

FILE *platform_open_file(const char *path, const char *mode) { return open_file_utf8(path, mode); }

bool platform_replace_file(const char *from, const char *to) {
    wchar_t *wide_from = windows_widen_utf8(from);
    wchar_t *wide_to = windows_widen_utf8(to);
    const bool moved = wide_from != nullptr && wide_to != nullptr &&
                       MoveFileExW(wide_from, wide_to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    free(wide_from);
    free(wide_to);
    return moved;
}

void platform_remove_file(const char *path) {
    wchar_t *wide = windows_widen_utf8(path);
    if (wide != nullptr) _wremove(wide);
    free(wide);
}

int64_t platform_file_tell(FILE *file) { return _ftelli64(file); }

bool platform_file_seek(FILE *file, int64_t offset, int whence) { return _fseeki64(file, offset, whence) == 0; }

#else

FILE *platform_open_file(const char *path, const char *mode) { return fopen(path, mode); }

bool platform_replace_file(const char *from, const char *to) { return rename(from, to) == 0; }

void platform_remove_file(const char *path) { unlink(path); }

int64_t platform_file_tell(FILE *file) { return ftello(file); }

bool platform_file_seek(FILE *file, int64_t offset, int whence) { return fseeko(file, offset, whence) == 0; }

#endif

FILE *platform_create_temporary_beside(const char *path, char **name) {
    static std::atomic<unsigned> counter{0};
    *name = nullptr;
    for (int attempt = 0; attempt < 100; attempt++) {
        char *candidate = string_format("%s.%ld.%u.tmp", path, process_id(), counter++);
        if (candidate == nullptr) return nullptr;
        bool exists = false;
        FILE *file = create_exclusive(candidate, &exists);
        if (file != nullptr) {
            *name = candidate;
            return file;
        }
        free(candidate);
        if (!exists) return nullptr;
    }
    return nullptr;
}
