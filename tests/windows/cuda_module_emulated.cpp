// The part of the emulated CUDA module (tests/windows/cuda_module_emulated.cmake)
// that is not the backend's own code: when the module is loaded the fake
// runtime is set to one healthy device, and when the process ends the module
// reports on standard error what ran on that device, in lines starting with
// "emulated CUDA module:" that scripts/windows_check.sh reads. The module
// has no exports beyond the 59 of its definition file, so the report is its
// only voice.
#include <stdio.h>

#include <map>
#include <string>

#include "gpu/emulator/fake_cuda_runtime.h"

namespace {

struct emulated_device_t {
    emulated_device_t() { fake_cuda_reset(); }

    ~emulated_device_t() {
        std::map<std::string, int64_t> by_kernel;
        for (const fake_cuda_launch_t &launch : fake_cuda_launches()) by_kernel[launch.name]++;
        fprintf(stderr,
                "emulated CUDA module: %lld kernel launches of %lld kernels, %lld device allocations, "
                "%lld copies to the device, %lld from it, %lld asynchronous copies, %lld fills, "
                "%lld allocations and %lld streams live at exit\n",
                static_cast<long long>(fake_cuda_calls(FAKE_CUDA_LAUNCH)), static_cast<long long>(by_kernel.size()),
                static_cast<long long>(fake_cuda_calls(FAKE_CUDA_MALLOC)),
                static_cast<long long>(fake_cuda_calls(FAKE_CUDA_MEMCPY_TO_DEVICE)),
                static_cast<long long>(fake_cuda_calls(FAKE_CUDA_MEMCPY_FROM_DEVICE)),
                static_cast<long long>(fake_cuda_calls(FAKE_CUDA_MEMCPY_ASYNC)),
                static_cast<long long>(fake_cuda_calls(FAKE_CUDA_MEMSET_ASYNC)),
                static_cast<long long>(fake_cuda_live_allocations()), static_cast<long long>(fake_cuda_live_streams()));
        for (const auto &[name, count] : by_kernel) {
            fprintf(stderr, "emulated CUDA module: launched %s %lld\n", name.c_str(), static_cast<long long>(count));
        }
    }
};

// Constructed when the module is loaded, before the library can call it;
// destroyed when the module is unloaded.
emulated_device_t g_device;

}  // namespace
