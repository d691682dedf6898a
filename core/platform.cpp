#include "core/platform.h"

#include <atomic>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/sysinfo.h>
#elif defined(__APPLE__)
#include <sys/sysctl.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace {
std::atomic<int32_t> g_processor_count_override{0};
}

int32_t platform_processor_count(void) {
    const int32_t forced = g_processor_count_override.load();
    if (forced > 0) return forced;
#if defined(__linux__)
    return get_nprocs_conf();
#elif defined(__APPLE__)
    int value = 0;
    size_t size = sizeof(value);
    if (sysctlbyname("hw.ncpu", &value, &size, nullptr, 0) != 0) return 0;
    return value;
#elif defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int32_t>(info.dwNumberOfProcessors);
#else
    return 1;
#endif
}

void platform_set_processor_count_for_tests(int32_t count) { g_processor_count_override.store(count); }

void platform_advise_large_pages(void *pointer, int64_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes > 0) madvise(pointer, static_cast<size_t>(bytes), MADV_HUGEPAGE);
#else
    (void)pointer;
    (void)bytes;
#endif
}
