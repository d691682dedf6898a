/* Lists the modules a running process has loaded: the whole path of each,
 * one a line in UTF-8, on standard output. The tests of the Node.js package
 * under Wine (addon_transcript.js) ask it which kr_orrin.dll their Windows
 * Node.js process loaded. Node's own diagnostic report reads the names into
 * a buffer of 130 characters and leaves out every module whose path is
 * longer; here the buffer holds the longest path Windows has, so a module is
 * listed whatever the depth of its folder.
 *
 *   kr_windows_modules PROCESS_ID
 *
 * Exit status 0 when the list was read, 1 otherwise (the reason on standard
 * error). */
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include <windows.h>

#include <psapi.h>

/* The longest path the wide-character calls take, with its terminator. */
#define LONGEST_PATH 32768

static WCHAR name[LONGEST_PATH];
static char narrow[3 * LONGEST_PATH];

int main(int argc, char **argv) {
    char *end = NULL;
    unsigned long id = argc == 2 ? strtoul(argv[1], &end, 10) : 0;
    if (argc != 2 || end == argv[1] || *end != '\0') {
        fprintf(stderr, "usage: kr_windows_modules PROCESS_ID\n");
        return 1;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, (DWORD)id);
    if (process == NULL) {
        fprintf(stderr, "kr_windows_modules: OpenProcess(%lu) failed with error %lu\n", id, GetLastError());
        return 1;
    }
    /* The process may load modules while it is read: ask again until the
     * list fits. */
    DWORD size = 256 * sizeof(HMODULE), needed = 0;
    HMODULE *modules = NULL;
    for (;;) {
        free(modules);
        modules = (HMODULE *)malloc(size);
        if (modules == NULL || !EnumProcessModulesEx(process, modules, size, &needed, LIST_MODULES_ALL)) {
            fprintf(stderr, "kr_windows_modules: the modules of process %lu cannot be listed (error %lu)\n", id,
                    GetLastError());
            free(modules);
            CloseHandle(process);
            return 1;
        }
        if (needed <= size) break;
        size = needed + 64 * sizeof(HMODULE);
    }
    /* No carriage returns: the lines are read back as they are written. */
    _setmode(_fileno(stdout), _O_BINARY);
    for (DWORD i = 0; i < needed / sizeof(HMODULE); i++) {
        const DWORD length = GetModuleFileNameExW(process, modules[i], name, LONGEST_PATH);
        const int bytes = length > 0 ? WideCharToMultiByte(CP_UTF8, 0, name, (int)length, narrow, (int)sizeof(narrow),
                                                           NULL, NULL)
                                     : 0;
        /* A module unloaded since the list was read has no name any more. */
        if (bytes > 0) printf("%.*s\n", bytes, narrow);
    }
    free(modules);
    CloseHandle(process);
    return fflush(stdout) == 0 ? 0 : 1;
}
