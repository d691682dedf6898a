// The Metal test runtime: a device, command queue, library, pipeline states,
// buffers, command buffers and compute and blit encoders behind the backend's
// message sends, running the kernels compiled as C++ (tests/metal/msl).
//
// It stops the program with a message on every breach of Metal's usage
// rules: committing with an open encoder, opening a second encoder, freeing
// an encoder that was not ended, a zero-size grid or threadgroup, a
// threadgroup above the pipeline's maximum, threadgroup memory above the
// device's limit, a buffer bound at an offset that is not a multiple of the
// alignment of the type the kernel reads it as, blit offsets, sizes and fill
// ranges that are not multiples of 4 (or empty fills), accesses beyond a
// buffer, and the host touching a buffer's contents while committed, unwaited
// work uses it.
//
// Command buffers record their commands and run them, in commit order, when
// one of them is waited for.
#pragma once

#include <stdint.h>

#include <string>

#include "backends/metal/objc_calls.h"

struct metal_test_config_t {
    uint32_t simd_width = 32;             // threadExecutionWidth of every pipeline
    uint32_t max_threads = 1024;          // maxTotalThreadsPerThreadgroup of every pipeline
    uint32_t threadgroup_memory = 32768;  // the device's maxThreadgroupMemoryLength
    bool reverse_schedule = false;        // run a threadgroup's threads last to first
    int32_t device_count = 1;             // entries of MTLCopyAllDevices
    // Fault injection.
    bool no_device = false;
    bool no_queue = false;
    bool no_library = false;
    std::string missing_function;    // newFunctionWithName: returns nil for this name
    std::string failing_pipeline;    // newComputePipelineStateWithFunction: fails for this name
    int32_t buffers_until_failure = -1;  // newBufferWithLength: fails after this many (-1: never)
    int32_t failing_execution = -1;      // the command buffer executed as number N (from 0) reports an error
};

struct metal_test_counters_t {
    int32_t commits = 0;
    int32_t waits = 0;
    int32_t executed = 0;     // command buffers run
    int32_t dispatches = 0;   // compute dispatches run
    int32_t blits = 0;        // blit commands run
};

// The configuration the next objects are made with; reset by metal_test_reset.
extern metal_test_config_t metal_test_config;
extern metal_test_counters_t metal_test_counters;
// Default configuration, zero counters.
void metal_test_reset();

// The library image the runtime accepts (it begins with the library magic).
bool metal_test_library_image(const void *bytes, size_t size);
