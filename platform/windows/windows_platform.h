// The Windows-only pieces of the library: UTF-8 file names, the hook that
// binds the Node-API imports to the hosting executable, UTF-8 console output
// and the GPU routes of device selection (the CUDA module, then Direct3D 12).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/device_context.h"

// Opens a file whose UTF-8 name and mode are widened for _wfopen. Null when
// the conversion, an allocation or the open fails; pushes nothing.
FILE *open_file_utf8(const char *path, const char *mode);

// A zero-filled, malloc'd wide copy of a UTF-8 string, or null when the
// conversion or the allocation fails.
wchar_t *windows_widen_utf8(const char *text);

// Delay-load notification hook: on the pre-load notification (1) for
// "node.exe" (any case) it answers the running executable's handle, so the
// Node-API imports bind to whatever executable hosts the add-on; null for
// everything else.
void *node_delay_load_hook(uint32_t notification, const void *info);

// Whether the executable hosting the library exports a function of this
// name (Node.js exports its Node-API functions; a C program does not).
bool windows_host_exports(const char *name);

// Switches the console's output code page to UTF-8.
void windows_console_utf8(void);

// The GPU index space of the Windows build: the CUDA module's devices come
// first ("gpu:0" .. "gpu:c-1"), the kept Direct3D 12 adapters follow
// ("gpu:c" ...), so every listed string selects the device it names (a
// listed CUDA device that cannot be used gives way to the adapter of its
// index: device_select_windows.cpp).
int32_t windows_cuda_device_count(void);
kr_status_t windows_d3d12_list_devices(char ***names, int32_t *count);

// Fills slot 1 of the memory-op rows from the CUDA module's exports and
// slot 2 from the Direct3D 12 backend.
void windows_register_backends(void);
