// UTF-8 file names on Windows: the C runtime's narrow fopen reads names in
// the ANSI code page, so names and modes are widened and opened with
// _wfopen.
#include <stdlib.h>

#include "platform/windows/windows_headers.h"
#include "platform/windows/windows_platform.h"

wchar_t *windows_widen_utf8(const char *text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (length <= 0) return nullptr;
    wchar_t *wide = static_cast<wchar_t *>(calloc(static_cast<size_t>(length), sizeof(wchar_t)));
    if (wide == nullptr) return nullptr;
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, length) != length) {
        free(wide);
        return nullptr;
    }
    return wide;
}

FILE *open_file_utf8(const char *path, const char *mode) {
    wchar_t *wide_path = windows_widen_utf8(path);
    if (wide_path == nullptr) return nullptr;
    wchar_t *wide_mode = windows_widen_utf8(mode);
    if (wide_mode == nullptr) {
        free(wide_path);
        return nullptr;
    }
    FILE *file = _wfopen(wide_path, wide_mode);
    free(wide_path);
    free(wide_mode);
    return file;
}

void windows_console_utf8(void) { SetConsoleOutputCP(CP_UTF8); }
