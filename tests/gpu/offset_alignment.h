// The byte offsets of the GPU ops' argument records, one row per (op,
// offset field), shared by the tests of the CUDA, Direct3D 12 and Metal
// backends.
//
// Kernels and shaders read and write float32 and int32 buffers as aligned
// 4-byte words: on a device a misaligned address faults (ending the
// context) or reads the wrong bytes, and Direct3D 12 cannot express it at
// all. A backend therefore declines a record with such an offset that is not
// a whole word (status 3, nothing queued, nothing pushed) and run_op runs
// the host implementation. Each row's record is one the backend runs; the
// check moves the row's field alone to 4 bytes (it must still run), then to
// 5, 6 and 7 bytes (it must decline each), so a launcher that checks some
// fields and not others, or only even offsets, fails.
//
// Copies, fills and axis swaps count bytes: their offsets need no word
// alignment where the backend moves bytes, and are whole words only on a
// backend that moves them in words (it names those ops).
#pragma once

#include <stdint.h>

#include <vector>

#include "core/device_context.h"

struct offset_alignment_backend_t {
    device_context_t *context;
    // The byte-counting ops (OP_COPY, OP_ZERO, OP_SWAP_AXES) this backend
    // moves in 4-byte words, so that their offsets must be whole words too.
    std::vector<uint32_t> word_byte_ops;
    // A count of the work the backend has queued so far (launches,
    // dispatches, encoded commands, copies, fills, device allocations): a
    // decline leaves it as it was, a run raises it.
    int64_t (*work)(device_context_t *context);
};

// Runs every row of the table whose op the context's backend implements.
void expect_offsets_not_whole_words_decline(const offset_alignment_backend_t &backend);
