// A fake backend for tests, installed in the never-used backend kind 3.
//
// Its buffers live in host memory. With `copy_mapping` set it behaves like a
// GPU backend whose mapping is a host copy: a map without `read` returns a
// copy filled with a NaN pattern, and an unmap with `dirty` writes the whole
// copy back, so an op that maps its output without `read` and writes only
// part of it visibly clobbers the rest.
#pragma once

#include <string>
#include <vector>

#include "core/device_context.h"

struct fake_backend_t {
    bool copy_mapping = false;
    bool fail_host_alloc = false;
    int buffers_alive = 0;
    int buffer_allocs = 0;
    int buffer_frees = 0;
    int host_allocs = 0;
    int host_frees = 0;
    int destroys = 0;
    std::vector<std::string> calls;  // "alloc 400 0", "free 400", "host_free", "destroy", ...
};

// Installs the fake memory ops into slot BACKEND_TEST (idempotent).
void fake_backend_install_memory_ops();

// Creates a device context of kind BACKEND_TEST over `backend`.
device_context_t *fake_backend_context(fake_backend_t *backend);

// The host bytes of a fake buffer.
void *fake_buffer_data(buffer_t *buffer);
