#include <gtest/gtest.h>
#ifdef _WIN32
#include "platform/windows/windows_headers.h"
#else
#include <sys/sysinfo.h>
#endif

#include <string>

#include "api/kr_orrin.h"
#include "core/backend.h"
#include "core/platform.h"
#include "support/error_stack_helpers.h"

namespace {

TEST(General, StatusNames) {
    const char *names[] = {"SUCCESS",   "OUT_OF_MEMORY", "IO_ERROR",      "INVALID_ARGUMENT",
                           "STOP_ITERATION", "KEY_ERROR", "INVALID_STATE", "RUNTIME_ERROR"};
    for (kr_status_t status = 0; status < 8; status++) EXPECT_STREQ(kr_status_to_string(status), names[status]);
    EXPECT_EQ(kr_status_to_string(8), nullptr);
    EXPECT_EQ(kr_status_to_string(-1), nullptr);
    EXPECT_EQ(kr_sample_rate(), 16000);
    kr_free(nullptr);
}

TEST(General, HardwareDevicesListTheCpuAndKeepTheGpuMessage) {
    char **devices = nullptr;
    int32_t count = 0;
    ASSERT_EQ(kr_orrin_list_hardware_devices(&devices, &count), KR_STATUS_SUCCESS);
    ASSERT_EQ(count, 1);
#ifdef _WIN32
    // Every processor group's processors.
    const std::string processors = std::to_string(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
#else
    const std::string processors = std::to_string(get_nprocs_conf());
#endif
    // The thread figure: the processors this process may use (all of them,
    // and so the same number, unless the process is confined).
    const std::string usable = std::to_string(platform_usable_processor_count());
    EXPECT_EQ(std::string(devices[0]), "cpu:[0-" + processors + "] - CPU (" + usable + " threads)");
    kr_orrin_free_hardware_devices(devices, count);
#ifdef _WIN32
    // No CUDA device and no Direct3D 12 adapter that selection keeps.
    take_error_stack();
#else
    // The GPU backend could not reach a driver: listed nothing, said why.
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{820});
#endif
    kr_orrin_free_hardware_devices(nullptr, 3);
}

// A backend whose list fails: its status comes back with 800, the outputs
// stay empty and the lists of the backends before it are freed.
int g_cpu_lists_freed = 0;
free_device_list_fn g_cpu_free_device_list = nullptr;

TEST(General, HardwareDevicesReportABackendWhoseListFails) {
    const list_devices_fn saved_list = memory_ops.list_devices[BACKEND_TEST];
    const free_device_list_fn saved_free = memory_ops.free_device_list[BACKEND_TEST];
    g_cpu_free_device_list = memory_ops.free_device_list[BACKEND_CPU];
    g_cpu_lists_freed = 0;
    memory_ops.list_devices[BACKEND_TEST] = [](char ***, int32_t *) -> kr_status_t { return KR_STATUS_RUNTIME_ERROR; };
    memory_ops.free_device_list[BACKEND_TEST] = [](char **, int32_t) { ADD_FAILURE() << "nothing was listed"; };
    memory_ops.free_device_list[BACKEND_CPU] = [](char **names, int32_t count) {
        g_cpu_lists_freed++;
        g_cpu_free_device_list(names, count);
    };
    char **devices = reinterpret_cast<char **>(&g_cpu_lists_freed);  // overwritten with NULL
    int32_t count = -1;
    const kr_status_t status = kr_orrin_list_hardware_devices(&devices, &count);
    memory_ops.list_devices[BACKEND_TEST] = saved_list;
    memory_ops.free_device_list[BACKEND_TEST] = saved_free;
    memory_ops.free_device_list[BACKEND_CPU] = g_cpu_free_device_list;
    EXPECT_EQ(status, KR_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(devices, nullptr);
    EXPECT_EQ(count, 0);
    const std::vector<int64_t> codes = take_error_codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), 800);
    EXPECT_EQ(g_cpu_lists_freed, 1);
}

TEST(General, HardwareDevicesRefuseNullOutputs) {
    int32_t count = 0;
    char **devices = nullptr;
    EXPECT_EQ(kr_orrin_list_hardware_devices(nullptr, &count), KR_STATUS_INVALID_ARGUMENT);
    std::vector<std::string> stack = take_error_stack();
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_NE(stack[0].find("Argument `hardware_devices` is NULL."), std::string::npos);
    EXPECT_EQ(kr_orrin_list_hardware_devices(&devices, nullptr), KR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{100});
}

}  // namespace
