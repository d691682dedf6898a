// File access of the library's exports, the same on every platform: names
// arrive as UTF-8. Windows reads narrow names in the ANSI code page, so its
// build opens, creates, renames and removes through the wide-character calls;
// elsewhere these are the C library's and POSIX's own calls.
#pragma once

#include <stdint.h>
#include <stdio.h>

// fopen with a UTF-8 name and mode. Null on failure; pushes nothing.
FILE *platform_open_file(const char *path, const char *mode);

// Opens `path` for binary reading by the same road a replacement takes to
// its target, so that every file a save writes can be read back, and no file
// a save would refuse to write is read: on POSIX systems the links at the
// name are followed as platform_follow_links follows them, the folder part
// is then opened and the last part within it (never through a link that has
// appeared since), so a whole path longer than the system's limit opens
// wherever its folder part and its last part each fit. Windows:
// platform_open_file(path, "rb"). Null on failure; pushes nothing.
FILE *platform_open_for_reading(const char *path);

// The name of the file `path` stands for once its symbolic links are
// followed: while the name is a link, the link's target takes its place (a
// relative target is read from the link's folder). The walk ends at a name
// that is no link, or that names nothing (a missing file, or the missing
// target of a dangling link): that is where a file written "at `path`"
// belongs. Malloc'd; null when a link cannot be read, after more than 40
// links (a loop), or when out of memory. Pushes nothing.
//
// POSIX: a link the kernel's rule for shared folders forbids following is
// refused (null), whatever the system's own setting of that rule: a link in
// a sticky, world-writable folder (such as /tmp) that belongs neither to the
// caller (its file-system user) nor to the folder's owner. Another user may
// have planted it there to make the caller write where it never meant to;
// the kernel never sees the links followed here, so its own check does not
// apply to them. The rule holds for every link on the way, not only for the
// name's: a folder part is walked one name at a time and each link in it
// (and in the targets links lead to) is followed here, under the rule; one
// it refuses, or more than 40 links in one folder part, end the walk (null).
// The replacement and the reading open their folders the same way.
char *platform_follow_links(const char *path);

// A file written where another is to appear whole or not at all: the new
// contents go to a temporary file in the target's folder, which then takes
// the target's place in one step, so that a reader sees either the old file
// or the complete new one, also after the process dies or the power fails.
// Where no temporary can take the target's place, the target itself is
// written, as fopen(path, "wb") writes it ("in place").
struct platform_replacement_t {
    FILE *file;       // open for binary writing; commit and abandon close it
    int folder;       // POSIX: the target's folder, open; -1 on Windows
    char *temporary;  // the temporary's name while it has one; null for an unnamed temporary or in place
    char *target;     // the target's name (POSIX: within `folder`; Windows: its whole path)
    bool unnamed;     // POSIX: the temporary has no name until commit links it into the folder
    bool in_place;    // the target itself is written
    bool existed;     // a file had the target's name at begin
    bool changed;     // after a failed begin: the name stood for another file than the one looked at
};

// Starts replacing the file `path`, which names no symbolic link (see
// platform_follow_links; a link found at `path` now is refused, never
// followed).
//
// The temporary: where the file system allows it (Linux's O_TMPFILE) it has
// no name until commit links it under one, so a process that dies before
// then leaves nothing behind. Elsewhere it is created exclusively under a
// short name of its own, ".kr_orrin-PID-N.tmp", that does not grow with the
// last part of `path` (commit gives an unnamed one such a name for the
// moment of its rename over an existing file). Before creating it, begin
// removes the temporaries of that form that ended processes left in the
// folder: on POSIX systems only regular files of the caller's own, named by
// no link, whose process no longer exists and which no process holds
// locked; on Windows files whose process no longer exists, or whose id was
// handed out again to a process started well after the file's last write,
// and which no process holds open. On POSIX systems the folder is
// opened once and the temporary is named within it, so it fits wherever
// `path` does; on Windows it is named by its whole path in the long-path form
// ("\\?\C:\..."), so it fits whatever the length of the target's path.
//
// Its owner, group and rights: the temporary is created owner-only (0600,
// less the umask; one that inherits the folder's default ACL gets it with a
// mask of nothing), so that a private file's data is never open to others,
// even while the rest is still being set or where the file system takes no
// bits. It then takes the owner and group of the file at `path` as far as
// the process may give them, and its rights: on Linux, a file with an
// access ACL (the extended attribute "system.posix_acl_access") gives the
// temporary exactly that ACL, which also sets its permission bits; a file
// without one gives its permission bits, and an ACL the temporary inherited
// from the folder's default ACL is removed, so that the bits alone apply
// as before. Where the group or the owner of a file without an ACL cannot
// be kept, the bits of the classes that now hold other users are narrowed
// so that no one gains access (platform_files.cpp says how). A new file
// gets what fopen would give it: 0666 less the umask, or the folder's
// default ACL. Windows has no permission bits: the replacement keeps the
// target's security descriptor and attributes (commit). Other systems'
// ACLs are not carried over.
//
// In place, as fopen(path, "wb") writes (truncated at begin, so a failed
// save leaves a part of the new contents; on POSIX systems never created,
// and only the file looked at, see below): a `path` that names something
// other than a regular file (a pipe, a device; on Windows a device name);
// a file the caller may write in a folder that takes no temporary (one the
// caller may not write, or a sticky folder where the caller owns neither
// the folder nor the file, where a rename over the file would be refused);
// and, on Linux, a file whose rights no temporary can take whole, which
// keeps them so: a file with an access ACL whose owner or group cannot be
// kept (the ACL's entries for them would apply to other users), or whose
// ACL the temporary does not take (a file system that keeps none on its
// side), and a file of which it cannot be told whether it has an ACL (its
// ACL cannot be read) or whose inherited ACL cannot be removed.
//
// Refused, with nothing written: a file the caller may not write (as fopen
// refuses it: a replacement through the folder would bypass its read-only
// bits), a folder, a name ending in a separator, a missing folder, a folder
// reached through a link the rule for shared folders refuses
// (platform_follow_links), and, POSIX, a regular file or a pipe in a
// sticky, world-writable folder that belongs neither to the caller nor to
// the folder's owner, whether it would be written in place or replaced (the kernel's rule for such files,
// which fopen(path, "wb") meets where the system's setting asks for it,
// applied whatever that setting).
//
// POSIX: every file opened at `path` must be the file looked at first (the
// same device and inode): the file whose ACL is read, and the file written
// in place, which is opened without being created or truncated, compared,
// and only then truncated. A name that stands for another file by then (one
// put there since, such as a hard link to a file elsewhere, a link, or
// nothing) fails the replacement with nothing written, and `changed` set:
// writing it would put the data into a file the checks never saw.
//
// False on failure, with `*replacement` empty but for `changed`. Pushes
// nothing.
bool platform_replacement_begin(const char *path, platform_replacement_t *replacement);

// Writes what the file holds through to the storage device (the stream
// flushed, then fsync; FlushFileBuffers on Windows), so that the step that
// puts the file in place never exposes a file whose data a power loss could
// still take. False when the data cannot be written (a full device, an I/O
// error); the caller then abandons the replacement.
bool platform_replacement_flush(platform_replacement_t *replacement);

// Puts the temporary in place of the target, closes the file and ends the
// replacement. POSIX: an unnamed temporary is linked into the folder, under
// the target's name when no file had it, else under a temporary name that
// is then renamed over the target; a named one is renamed over the target;
// the folder is then flushed, so that the new name survives a power loss.
// Windows: ReplaceFileW over an existing target (which keeps the target's
// security descriptor and attributes), MoveFileExW to a new name. On
// failure the temporary is removed and the target is as it was. In place:
// closes the file. False on failure.
bool platform_replacement_commit(platform_replacement_t *replacement);

// Closes the file, removes the temporary and ends the replacement; the
// target is as it was, unless it was written in place.
void platform_replacement_abandon(platform_replacement_t *replacement);

// Whether replacements may create unnamed temporaries where the file system
// allows them (true). Tests clear it to run the named temporaries of file
// systems without them.
extern bool platform_unnamed_temporaries;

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
