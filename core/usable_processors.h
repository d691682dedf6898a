// How many processors a process may keep busy at once: a CPU limit of the
// control group (cgroup) the process belongs to, read from the cgroup file
// system. platform_usable_processor_count (core/platform.h) caps the
// process's affinity with it.
//
// The readers take the files' contents, or a root folder standing for "/",
// so that tests can hand them fixtures. Content that does not read as the
// file's format means no limit: a limit only ever lowers the thread count,
// so a file the code does not understand must not lower it.
#pragma once

#include <stdint.h>

// The processors a cgroup v2 "cpu.max" file allows: "QUOTA PERIOD" (both in
// microseconds) gives QUOTA / PERIOD rounded up, at least 1; "max PERIOD"
// (no limit) and malformed content give 0. At most INT32_MAX.
int32_t cgroup_v2_cpu_limit(const char *cpu_max);

// The processors the cgroup v1 files "cpu.cfs_quota_us" and
// "cpu.cfs_period_us" allow: QUOTA / PERIOD rounded up, at least 1; a quota
// of -1 (no limit) and malformed content give 0. At most INT32_MAX.
int32_t cgroup_v1_cpu_limit(const char *quota, const char *period);

// The tightest CPU limit of the calling process's cgroup and of the cgroups
// above it, in the v2 hierarchy and in the v1 hierarchy of the "cpu"
// controller, whichever are mounted: 0 when none is set or nothing could be
// read. The process's cgroups come from `root`/proc/self/cgroup, the
// hierarchies' mounts from `root`/proc/self/mountinfo, and each mount point
// is read below `root`. `root` "" reads the system's own files.
int32_t cgroup_cpu_limit(const char *root);

// Processors usable by a process whose affinity allows `affinity` of them
// (0 or less: unknown) under a cgroup limit of `limit` (0 or less: none),
// out of `configured` processors (0 or less: unknown): the smallest of the
// known counts, at least 1.
int32_t usable_processor_count(int32_t affinity, int32_t limit, int32_t configured);
