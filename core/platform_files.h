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

// A new file beside `path` (same folder, so platform_replace_file can put it
// in place in one step), created exclusively for binary writing. Its name is
// short and independent of the last part of `path`, so it fits wherever
// `path` does. `*name` is the malloc'd UTF-8 name of the new file; null and
// `*name` null on failure. Pushes nothing.
FILE *platform_create_temporary_beside(const char *path, char **name);

// Renames `from` to `to`, replacing a file at `to`. False on failure.
bool platform_replace_file(const char *from, const char *to);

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
