// Bytes in memory read through a FILE, as the library's readers take them.
#pragma once

#include <stdio.h>
#include <stdlib.h>

// A read-only stream over `size` bytes at `data` (at least one: fmemopen
// refuses none), closed with fclose. The C library's fmemopen where it has
// one; Windows has none, and there the bytes go to a temporary file that is
// removed when closed, and the stream starts at its beginning. Null on
// failure.
inline FILE *open_bytes(const void *data, size_t size) {
#ifdef _WIN32
    char *name = _tempnam(nullptr, "kr_orrin_bytes");
    if (name == nullptr) return nullptr;
    // "D": the file is removed when the stream is closed.
    FILE *file = fopen(name, "w+bD");
    free(name);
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
