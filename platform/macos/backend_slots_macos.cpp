// The backend slots of the macOS build: the CPU in slot 0 (as everywhere)
// and the Metal backend in slot 4, which also answers the "gpu" device
// string. There is no CUDA on macOS, so its listing entries are cleared and
// the hardware list names no CUDA device.
#if defined(__APPLE__)
#include "backends/metal/metal_backend.h"
#include "core/backend.h"

namespace {

// Runs once when the library is loaded. It only fills tables: no device is
// opened and no thread is started until a caller selects "gpu" or "best".
// The tables it writes are constant-initialised, so they hold their
// defaults before any load-time code runs.
__attribute__((constructor)) void macos_register_backends(void) {
    memory_ops.list_devices[BACKEND_CUDA] = nullptr;
    memory_ops.free_device_list[BACKEND_CUDA] = nullptr;
    metal_backend_install();
}

}  // namespace
#endif
