// Linked into a test program, makes the Direct3D 12 backend accept any
// adapter at feature level 11_0: Wine's adapter on a CPU Vulkan driver
// calls itself an NVIDIA one and offers 11_0 only, so the library's own
// filter keeps nothing there.
#include "backends/d3d12/d3d12_backend.h"

namespace {

bool any_adapter(const d3d12_adapter_entry_t *) { return true; }

__attribute__((constructor)) void accept_any_adapter(void) {
    d3d12_adapter_filter = any_adapter;
    d3d12_feature_level = D3D_FEATURE_LEVEL_11_0;
}

}  // namespace
