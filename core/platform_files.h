// File access of the library's exports, the same on every platform: names
// arrive as UTF-8. Windows reads narrow names in the ANSI code page, so its
// build opens, creates, renames and removes through the wide-character calls;
// elsewhere these are the C library's and POSIX's own calls.
#pragma once

#include <stdint.h>
#include <stdio.h>

// fopen with a UTF-8 name and mode. Null on failure; pushes nothing.
FILE *platform_open_file(const char *path, const char *mode);

// The name of the file `path` stands for once its symbolic links are
// followed: while the name is a link, the link's target takes its place (a
// relative target is read from the link's folder). The walk ends at a name
// that is no link, or that names nothing (a missing file, or the missing
// target of a dangling link): that is where a file written "at `path`"
// belongs. Malloc'd; null when a link cannot be read, after more than 40
// links (a loop), or when out of memory. Pushes nothing.
char *platform_follow_links(const char *path);

// A file written under a temporary name in the folder of the file it is to
// replace, then put in that file's place in one step, so that a reader
// sees either the old file or the complete new one. The names are relative
// to `folder` on POSIX systems and whole paths on Windows.
struct platform_replacement_t {
    FILE *file;       // open for binary writing; the caller closes it before commit or abandon
    int folder;       // POSIX: the target's folder, open; -1 on Windows
    char *temporary;  // the temporary file's name; null when the target is written in place
    char *target;     // the target's name
};

// Starts replacing the file `path`, which names no symbolic link (see
// platform_follow_links). Creates the temporary file exclusively beside it,
// under a short name of its own that does not grow with the last part of
// `path`. On POSIX systems the folder is opened once and the temporary is
// named within it, so it fits wherever `path` does; on Windows it is named by
// its whole path. The temporary gets the permission bits of the file at
// `path` (owner-only until they are set, and its owner and group where the
// process may set them), or, when there is none, those fopen(path, "wb")
// would give: 0666 less the umask. A `path` that names something other than
// a regular file (a pipe, a device) is opened for writing in place, as fopen
// would, and never replaced. Windows has no permission bits and always
// writes a temporary. False on failure, with `*replacement` empty. Pushes
// nothing.
bool platform_replacement_begin(const char *path, platform_replacement_t *replacement);

// Puts the temporary file in place of the target (its file closed first) and
// ends the replacement. On failure the temporary is removed and the target
// is as it was. False on failure.
bool platform_replacement_commit(platform_replacement_t *replacement);

// Removes the temporary file (its file closed first) and ends the
// replacement; the target is as it was, unless it was written in place.
void platform_replacement_abandon(platform_replacement_t *replacement);

// Removes the file `path` (best effort).
void platform_remove_file(const char *path);

// The position of `file` in bytes, or -1 on failure; 64-bit also where
// `long` and `off_t` are 32-bit (Windows).
int64_t platform_file_tell(FILE *file);

// fseek with a 64-bit offset. False on failure.
bool platform_file_seek(FILE *file, int64_t offset, int whence);

// The size in bytes of the regular file open as `file`, or -1 when it is not
// a regular file (a pipe, a device) or cannot be queried; 64-bit everywhere.
int64_t platform_file_size(FILE *file);
