// Binds the add-on's delay-loaded Node-API imports to the executable that
// hosts it (node.exe or an application embedding Node.js under another
// name).
#include <string.h>


#include "platform/windows/windows_headers.h"
#include "platform/windows/windows_platform.h"

// The delay-load routine's notification record starts with these fields.
struct delay_load_info_head_t {
    DWORD size;
    const void *descriptor;
    FARPROC *thunk;
    LPCSTR dll_name;
};

// Notification 1: before the routine loads the named module.
constexpr uint32_t DELAY_LOAD_NOTE_PRE_LOAD_LIBRARY = 1;

void *node_delay_load_hook(uint32_t notification, const void *info) {
    if (notification != DELAY_LOAD_NOTE_PRE_LOAD_LIBRARY || info == nullptr) return nullptr;
    const char *name = static_cast<const delay_load_info_head_t *>(info)->dll_name;
    if (name == nullptr || _stricmp(name, "node.exe") != 0) return nullptr;
    return GetModuleHandleA(nullptr);
}
