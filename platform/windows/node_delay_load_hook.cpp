// Binds the add-on's delay-loaded Node-API imports to the executable that
// hosts it (node.exe or an application embedding Node.js under another
// name).
#include <string.h>

#include "platform/windows/windows_headers.h"
#include "platform/windows/windows_platform.h"

#include <delayimp.h>

void *node_delay_load_hook(uint32_t notification, const void *info) {
    if (notification != dliNotePreLoadLibrary || info == nullptr) return nullptr;
    const char *name = static_cast<const DelayLoadInfo *>(info)->szDll;
    if (name == nullptr || _stricmp(name, "node.exe") != 0) return nullptr;
    return GetModuleHandleA(nullptr);
}

bool windows_host_exports(const char *name) { return GetProcAddress(GetModuleHandleA(nullptr), name) != nullptr; }

namespace {

FARPROC WINAPI notify_hook(unsigned notification, PDelayLoadInfo info) {
    return reinterpret_cast<FARPROC>(node_delay_load_hook(notification, info));
}

}  // namespace

// The delay-load routine calls this hook before it loads a module.
PfnDliHook __pfnDliNotifyHook2 = notify_hook;
