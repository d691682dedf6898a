#include "core/usable_processors.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Files read here are small (a cgroup file holds a line; a mount table a
// few hundred lines, rarely more); a larger one is not read at all.
#define CGROUP_FILE_MAX_BYTES (4 << 20)
// Folder names built here; a longer one is not read (no limit).
#define CGROUP_PATH_MAX 4096

const char *skip_blanks(const char *text) {
    while (*text == ' ' || *text == '\t') text++;
    return text;
}

// A non-negative decimal number at `*text` (no sign), advancing past it.
// False for no digits or a value beyond int64.
bool read_count(const char **text, int64_t *value) {
    const char *at = *text;
    if (!isdigit(static_cast<unsigned char>(*at))) return false;
    errno = 0;
    char *end = nullptr;
    const long long parsed = strtoll(at, &end, 10);
    if (errno != 0) return false;
    *text = end;
    *value = parsed;
    return true;
}

// Whether only white space (the file's final newline) is left.
bool at_end(const char *text) {
    while (*text != '\0' && isspace(static_cast<unsigned char>(*text))) text++;
    return *text == '\0';
}

int32_t quota_processors(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return 0;
    const int64_t processors = quota / period + (quota % period != 0 ? 1 : 0);
    return processors > INT32_MAX ? INT32_MAX : static_cast<int32_t>(processors);
}

// The whole of a small file, NUL-terminated and malloc'd; null when it
// cannot be read or is too large.
char *read_whole_file(const char *path) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) return nullptr;
    size_t capacity = 4096, used = 0;
    char *text = static_cast<char *>(malloc(capacity));
    while (text != nullptr) {
        if (used + 1 == capacity) {
            if (capacity >= CGROUP_FILE_MAX_BYTES) {
                free(text);
                text = nullptr;
                break;
            }
            char *larger = static_cast<char *>(realloc(text, capacity * 2));
            if (larger == nullptr) {
                free(text);
                text = nullptr;
                break;
            }
            text = larger;
            capacity *= 2;
        }
        const size_t got = fread(text + used, 1, capacity - 1 - used, file);
        used += got;
        if (got == 0) break;
    }
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (text == nullptr) return nullptr;
    if (failed) {
        free(text);
        return nullptr;
    }
    text[used] = '\0';
    return text;
}

// `root` followed by `path` in `out`; false when it does not fit.
bool join_path(char *out, const char *root, const char *path) {
    return snprintf(out, CGROUP_PATH_MAX, "%s%s", root, path) < CGROUP_PATH_MAX;
}

// One hierarchy: where it is mounted and the process's cgroup in it.
struct hierarchy_t {
    bool mounted;
    char mount_root[CGROUP_PATH_MAX];   // the hierarchy's folder the mount shows
    char mount_point[CGROUP_PATH_MAX];  // where it is mounted
    bool member;
    char path[CGROUP_PATH_MAX];         // the process's cgroup, from the hierarchy's root
};

// The next white-space-separated field of a mount-table line into `out`,
// its octal escapes ("\040" for a space) decoded; false when the line ends
// first or the field does not fit.
bool next_mount_field(const char **line, char *out, size_t capacity) {
    const char *at = skip_blanks(*line);
    size_t length = 0;
    if (*at == '\0' || *at == '\n') return false;
    while (*at != '\0' && *at != '\n' && *at != ' ' && *at != '\t') {
        char c = *at++;
        if (c == '\\' && at[0] >= '0' && at[0] <= '3' && at[1] >= '0' && at[1] <= '7' && at[2] >= '0' &&
            at[2] <= '7') {
            c = static_cast<char>((at[0] - '0') * 64 + (at[1] - '0') * 8 + (at[2] - '0'));
            at += 3;
        }
        if (length + 1 >= capacity) return false;
        out[length++] = c;
    }
    out[length] = '\0';
    *line = at;
    return true;
}

// Whether the comma-separated list `list` (`length` bytes) holds `word`.
bool list_has(const char *list, size_t length, const char *word) {
    const size_t word_length = strlen(word);
    const char *end = list + length;
    while (list <= end) {
        const char *comma = static_cast<const char *>(memchr(list, ',', static_cast<size_t>(end - list)));
        const char *item_end = comma != nullptr ? comma : end;
        if (static_cast<size_t>(item_end - list) == word_length && memcmp(list, word, word_length) == 0) return true;
        if (comma == nullptr) break;
        list = comma + 1;
    }
    return false;
}

// Room for the fields of one mount-table line.
struct mount_fields_t {
    char root[CGROUP_PATH_MAX];
    char point[CGROUP_PATH_MAX];
    char field[CGROUP_PATH_MAX];
    char type[64];
};

// Fills the mounts of the v2 hierarchy and of the v1 hierarchy that holds
// the "cpu" controller from a mount table ("ID PARENT MAJOR:MINOR ROOT
// MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS" per line).
// The first mount of each counts.
void find_mounts(const char *table, mount_fields_t *fields, hierarchy_t *v2, hierarchy_t *v1) {
    char *const root = fields->root;
    char *const point = fields->point;
    char *const field = fields->field;
    char *const type = fields->type;
    for (const char *line = table; *line != '\0';) {
        const char *next = strchr(line, '\n');
        next = next != nullptr ? next + 1 : line + strlen(line);
        const char *at = line;
        bool parsed = next_mount_field(&at, field, CGROUP_PATH_MAX) && next_mount_field(&at, field, CGROUP_PATH_MAX) &&
                      next_mount_field(&at, field, CGROUP_PATH_MAX) && next_mount_field(&at, root, CGROUP_PATH_MAX) &&
                      next_mount_field(&at, point, CGROUP_PATH_MAX);
        // Optional fields up to the lone "-".
        while (parsed && next_mount_field(&at, field, CGROUP_PATH_MAX) && strcmp(field, "-") != 0) {
        }
        parsed = parsed && strcmp(field, "-") == 0 && next_mount_field(&at, type, sizeof fields->type) &&
                 next_mount_field(&at, field, CGROUP_PATH_MAX) && next_mount_field(&at, field, CGROUP_PATH_MAX);
        hierarchy_t *hierarchy = nullptr;
        if (parsed && strcmp(type, "cgroup2") == 0) hierarchy = v2;
        if (parsed && strcmp(type, "cgroup") == 0 && list_has(field, strlen(field), "cpu")) hierarchy = v1;
        if (hierarchy != nullptr && !hierarchy->mounted) {
            hierarchy->mounted = true;
            memcpy(hierarchy->mount_root, root, CGROUP_PATH_MAX);
            memcpy(hierarchy->mount_point, point, CGROUP_PATH_MAX);
        }
        line = next;
    }
}

// Fills the process's cgroup in each hierarchy from its cgroup list
// ("ID:CONTROLLERS:PATH" per line; the v2 hierarchy is "0::PATH").
void find_memberships(const char *list, hierarchy_t *v2, hierarchy_t *v1) {
    for (const char *line = list; *line != '\0';) {
        const char *end = strchr(line, '\n');
        if (end == nullptr) end = line + strlen(line);
        const char *first = static_cast<const char *>(memchr(line, ':', static_cast<size_t>(end - line)));
        const char *second =
            first == nullptr ? nullptr
                             : static_cast<const char *>(memchr(first + 1, ':', static_cast<size_t>(end - first - 1)));
        if (second != nullptr) {
            const size_t controllers = static_cast<size_t>(second - first - 1);
            const bool unified = first - line == 1 && line[0] == '0' && controllers == 0;
            hierarchy_t *hierarchy = unified ? v2 : list_has(first + 1, controllers, "cpu") ? v1 : nullptr;
            const size_t length = static_cast<size_t>(end - second - 1);
            if (hierarchy != nullptr && !hierarchy->member && length < sizeof hierarchy->path) {
                hierarchy->member = true;
                memcpy(hierarchy->path, second + 1, length);
                hierarchy->path[length] = '\0';
            }
        }
        line = *end == '\0' ? end : end + 1;
    }
}

// The limit set in one cgroup folder (`folder` ends without "/").
int32_t folder_limit(const char *folder, bool v2) {
    char path[CGROUP_PATH_MAX];
    int32_t limit = 0;
    if (v2) {
        if (!join_path(path, folder, "/cpu.max")) return 0;
        char *text = read_whole_file(path);
        if (text != nullptr) limit = cgroup_v2_cpu_limit(text);
        free(text);
        return limit;
    }
    char period_path[CGROUP_PATH_MAX];
    if (!join_path(path, folder, "/cpu.cfs_quota_us") || !join_path(period_path, folder, "/cpu.cfs_period_us")) {
        return 0;
    }
    char *quota = read_whole_file(path);
    char *period = quota == nullptr ? nullptr : read_whole_file(period_path);
    if (period != nullptr) limit = cgroup_v1_cpu_limit(quota, period);
    free(quota);
    free(period);
    return limit;
}

int32_t tighter(int32_t a, int32_t b) {
    if (a <= 0) return b;
    if (b <= 0) return a;
    return a < b ? a : b;
}

// The tightest limit from the process's cgroup up to the hierarchy's root
// as mounted.
int32_t hierarchy_limit(const char *root, const hierarchy_t *hierarchy, bool v2) {
    if (!hierarchy->mounted || !hierarchy->member) return 0;
    // The process's path from the hierarchy's root, less the part above the
    // mount: a container sees its own cgroup mounted as the root. A path
    // outside the mounted part (or one that climbs with "..", as a cgroup
    // namespace shows a cgroup outside it) leaves only the mount's root.
    const char *relative = "";
    const char *path = hierarchy->path;
    const size_t root_length = strlen(hierarchy->mount_root);
    if (strcmp(hierarchy->mount_root, "/") == 0) {
        relative = path;
    } else if (strncmp(path, hierarchy->mount_root, root_length) == 0 &&
               (path[root_length] == '\0' || path[root_length] == '/')) {
        relative = path + root_length;
    }
    if (relative[0] != '/' || strstr(relative, "/..") != nullptr) relative = "";
    // Folders without a trailing "/": the mount point's (`top` bytes), then
    // the process's below it.
    char folder[CGROUP_PATH_MAX];
    if (!join_path(folder, root, hierarchy->mount_point)) return 0;
    size_t length = strlen(folder);
    while (length > 0 && folder[length - 1] == '/') folder[--length] = '\0';
    const size_t top = length;
    if (length + strlen(relative) >= sizeof folder) return 0;
    memcpy(folder + length, relative, strlen(relative) + 1);
    length += strlen(relative);
    while (length > top && folder[length - 1] == '/') folder[--length] = '\0';
    int32_t limit = 0;
    for (;;) {
        limit = tighter(limit, folder_limit(folder, v2));
        if (length <= top) break;
        char *slash = strrchr(folder, '/');
        if (slash == nullptr || static_cast<size_t>(slash - folder) < top) break;
        *slash = '\0';
        length = static_cast<size_t>(slash - folder);
    }
    return limit;
}

}  // namespace

int32_t cgroup_v2_cpu_limit(const char *cpu_max) {
    if (cpu_max == nullptr) return 0;
    const char *at = skip_blanks(cpu_max);
    int64_t quota = 0, period = 0;
    if (strncmp(at, "max", 3) == 0) return 0;
    if (!read_count(&at, &quota) || (*at != ' ' && *at != '\t')) return 0;
    at = skip_blanks(at);
    if (!read_count(&at, &period) || !at_end(at)) return 0;
    return quota_processors(quota, period);
}

int32_t cgroup_v1_cpu_limit(const char *quota_text, const char *period_text) {
    if (quota_text == nullptr || period_text == nullptr) return 0;
    const char *quota_at = skip_blanks(quota_text);
    const char *period_at = skip_blanks(period_text);
    int64_t quota = 0, period = 0;
    if (!read_count(&quota_at, &quota) || !at_end(quota_at)) return 0;
    if (!read_count(&period_at, &period) || !at_end(period_at)) return 0;
    return quota_processors(quota, period);
}

int32_t cgroup_cpu_limit(const char *root) {
    if (root == nullptr) root = "";
    char path[CGROUP_PATH_MAX];
    if (!join_path(path, root, "/proc/self/mountinfo")) return 0;
    char *mounts = read_whole_file(path);
    if (mounts == nullptr) return 0;
    char *groups = join_path(path, root, "/proc/self/cgroup") ? read_whole_file(path) : nullptr;
    if (groups == nullptr) {
        free(mounts);
        return 0;
    }
    // Records of several kilobytes: kept off the stack.
    struct scan_t {
        hierarchy_t v2, v1;
        mount_fields_t fields;
    };
    scan_t *scan = static_cast<scan_t *>(calloc(1, sizeof(scan_t)));
    int32_t limit = 0;
    if (scan != nullptr) {
        find_mounts(mounts, &scan->fields, &scan->v2, &scan->v1);
        find_memberships(groups, &scan->v2, &scan->v1);
        limit = tighter(hierarchy_limit(root, &scan->v2, true), hierarchy_limit(root, &scan->v1, false));
    }
    free(scan);
    free(groups);
    free(mounts);
    return limit;
}

int32_t usable_processor_count(int32_t affinity, int32_t limit, int32_t configured) {
    int32_t count = tighter(tighter(affinity, limit), configured);
    return count > 0 ? count : 1;
}
