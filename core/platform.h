// Facts about the host machine.
#pragma once

#include <stdint.h>

// The number of configured processors (not the affinity or cgroup limit).
int32_t platform_processor_count(void);

// Tests replace the processor count with a fixed value; 0 restores the real one.
void platform_set_processor_count_for_tests(int32_t count);
