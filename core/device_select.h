// Device selection: from a device string to a device context.
//
// Grammar: "best" (the GPU, else the CPU), or a name part before the first
// ":" and an optional base-10 number after it. The name part selects the CPU
// when it is a leading part of "cpu" (the empty name included) and the GPU
// when it is a leading part of "gpu". For the CPU the number is the thread
// count (0 or none: half the processors the process may use); for the GPU
// the index.
#pragma once

#include "core/device_context.h"

// Creates the context. On success *out has reference count 1 and owns the
// backend handle. Status 3 for a malformed string (802 pushed for an unknown
// name; nothing for a bad number part), else the failing creation's status.
kr_status_t select_device(const char *device_string, device_context_t **out);

// The "cpu" choice of select_device, the same in every build: a CPU device
// of `threads` threads (0: half the processors the process may use; more
// than those run oversubscribed, with yielding workers). Status 3 with 101 above
// KR_ORRIN_MAX_CPU_THREADS; 300 twice and the status when the device cannot
// be created, 300 once when its context cannot.
kr_status_t select_cpu_device(int32_t threads, device_context_t **out);

// The GPU backend that "gpu" creates. In this build it is the CUDA backend;
// tests point it at a fake backend to reach the success paths.
struct gpu_backend_hooks_t {
    backend_kind_t kind;
    kr_status_t (*create)(int32_t index, void **out);
    void (*destroy)(void *device);
};
extern gpu_backend_hooks_t gpu_backend_hooks;
