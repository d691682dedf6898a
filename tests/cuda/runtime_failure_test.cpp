// The CUDA backend on the real runtime without a usable driver. The runtime
// error the environment must produce is given by KR_EXPECTED_CUDA_ERROR (35:
// no driver; 34: the toolkit's stub library as the driver).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "api/kr_orrin.h"
#include "backends/cuda/cuda_device.h"
#include "core/device_select.h"
#include "core/error_stack.h"
#include "support/error_stack_helpers.h"

namespace {

// Reads the variable on every call. When it is unset the result is 35. Text that atoi cannot parse
// gives 0, which no runtime call below returns, so the assertions fail rather than pass by
// accident.
int expected_error() {
    const char *text = getenv("KR_EXPECTED_CUDA_ERROR");
    return text != nullptr ? atoi(text) : 35;
}

class CudaRuntimeWithoutDevice : public testing::Test {
   protected:
    void SetUp() override {
        int32_t count = -1;
        // Probes the runtime before any test body runs. A machine with a working driver skips the
        // whole suite, because none of its failure expectations could hold there.
        const cuda_rt_error_t error = cuda_rt_get_device_count(&count);
        if (error == CUDA_RT_SUCCESS) GTEST_SKIP() << "this machine has a CUDA driver (" << count << " devices)";
        ASSERT_EQ(error, expected_error()) << cuda_rt_error_string(error);
        // On failure the runtime must not write the out-parameter, so the sentinel -1 has to
        // survive.
        EXPECT_EQ(count, -1) << "the count is left alone";
        // (Without a driver the runtime's last error stays at the
        // initialisation failure however often it is read.)
        take_error_stack();
        // The probe's entries are taken and dropped before a fresh stack begins, so each test sees
        // only what its own calls record.
        error_stack_begin();
    }
};

TEST_F(CudaRuntimeWithoutDevice, CreationFailsWith820) {
    // An in-range index, an index past any device and a negative one all fail the same way, since
    // the runtime cannot even count devices.
    for (int32_t index : {0, 1, -1}) {
        cuda_device_t *device = nullptr;
        EXPECT_EQ(cuda_device_create(index, &device), KR_STATUS_RUNTIME_ERROR);
        EXPECT_EQ(device, nullptr);
        const std::vector<std::string> stack = take_error_stack();
        // The stack is restarted for each index, so each iteration checks exactly one entry of its
        // own.
        error_stack_begin();
        ASSERT_EQ(stack.size(), 1u);
        // A substring match, because the recorded entry may carry more text around the coded
        // message.
        EXPECT_NE(stack[0].find("00000334: Failed to communicate with device."), std::string::npos) << stack[0];
    }
}

TEST_F(CudaRuntimeWithoutDevice, GpuDeviceStringsFailAndBestFallsBackToTheCpu) {
    // Each of these device strings goes through the GPU path and must leave the same three codes,
    // outermost last.
    for (const char *device_string : {"gpu", "gpu:1", "g"}) {
        SCOPED_TRACE(device_string);
        device_context_t *context = nullptr;
        EXPECT_EQ(select_device(device_string, &context), KR_STATUS_RUNTIME_ERROR);
        EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{820, 300, 300}));
        error_stack_begin();
    }
    device_context_t *context = nullptr;
    // "best" does not give up on the GPU failure. It leaves the same three codes and then settles
    // on the CPU backend.
    ASSERT_EQ(select_device("best", &context), KR_STATUS_SUCCESS);
    EXPECT_EQ(context->backend_kind, BACKEND_CPU);
    device_context_destroy(context);
    // The loop's last iteration restarted the stack, so these codes come from the "best" selection
    // alone.
    EXPECT_EQ(take_error_codes(), (std::vector<int64_t>{820, 300, 300}));
}

TEST_F(CudaRuntimeWithoutDevice, HardwareListHoldsTheCpuOnly) {
    char **devices = nullptr;
    int32_t count = 0;
    ASSERT_EQ(kr_orrin_list_hardware_devices(&devices, &count), KR_STATUS_SUCCESS);
    ASSERT_EQ(count, 1);
    // rfind with position 0 is a prefix test: the only entry must start with the CPU device form.
    EXPECT_EQ(std::string(devices[0]).rfind("cpu:[0-", 0), 0u) << devices[0];
    kr_orrin_free_hardware_devices(devices, count);
    // Listing succeeds, but the failed CUDA probe still leaves exactly one code on the stack.
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{820});
}

TEST_F(CudaRuntimeWithoutDevice, OtherCallsFailTheSameWay) {
    void *pointer = nullptr;
    EXPECT_EQ(cuda_rt_malloc_async(&pointer, 16, CUDA_DEFAULT_STREAM), expected_error());
    // Even a null out-pointer gets the initialisation error back, not an argument error.
    EXPECT_EQ(cuda_rt_stream_create(nullptr), expected_error());
    int32_t version = -1;
    // The driver version call succeeds without a driver and reports 0.
    EXPECT_EQ(cuda_rt_driver_version(&version), CUDA_RT_SUCCESS);
    EXPECT_EQ(version, 0);  // no driver
    EXPECT_EQ(cuda_rt_runtime_version(&version), CUDA_RT_SUCCESS);
    // The runtime version comes from the linked runtime, not the driver, so it is expected to be
    // the fixed value even here.
    EXPECT_EQ(version, 13000);
}

}  // namespace
