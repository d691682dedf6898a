// Bytes in memory read through a FILE, as the library's readers take them.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#endif

// An empty temporary stream for reading and writing, removed when closed.
// tmpfile() on POSIX systems. On Windows a temporary name from the C library
// only names a file that did not exist when it was drawn: opened afterwards
// without exclusion, two test programs running side by side can open one
// file, and the second then fails to open it or truncates the first one's
// bytes. There the file is named by process id and a counter and created
// exclusively. Null on failure.
inline FILE *temp_stream() {
#ifdef _WIN32
    // The temporary folder as Windows finds it: TMP, else TEMP.
    const char *folder = getenv("TMP");
    if (folder == nullptr || *folder == 0) folder = getenv("TEMP");
    if (folder == nullptr || *folder == 0) folder = ".";
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 1000; attempt++) {
        const std::string name = std::string(folder) + "\\kr_orrin_stream_" + std::to_string(_getpid()) + "_" +
                                 std::to_string(counter.fetch_add(1)) + ".tmp";
        const int fd = _open(name.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                             _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            if (errno == EEXIST) continue;  // left by an earlier process of the same id
            return nullptr;
        }
        FILE *file = _fdopen(fd, "w+b");
        if (file == nullptr) _close(fd);
        return file;
    }
    return nullptr;
#else
    return tmpfile();
#endif
}

// A read-only stream over `size` bytes at `data` (at least one: fmemopen
// refuses none), closed with fclose. The C library's fmemopen where it has
// one; Windows has none, and there the bytes go to a temporary stream, which
// starts at its beginning. Null on failure.
inline FILE *open_bytes(const void *data, size_t size) {
#ifdef _WIN32
    FILE *file = temp_stream();
    if (file == nullptr) return nullptr;
    if (fwrite(data, 1, size, file) != size || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        return nullptr;
    }
    return file;
#else
    return fmemopen(const_cast<void *>(data), size, "rb");
#endif
}
