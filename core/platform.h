// Facts about the host machine.
#pragma once

#include <stdint.h>

// The number of configured processors (not the affinity or cgroup limit).
int32_t platform_processor_count(void);

// Tests replace the processor count with a fixed value; 0 restores the real one.
void platform_set_processor_count_for_tests(int32_t count);

// Asks the system to back [pointer, pointer + bytes) with large (2 MB) pages
// where it can; a hint only, nothing happens where the system has no such
// request. `pointer` starts a page.
void platform_advise_large_pages(void *pointer, int64_t bytes);
