// Declarations of every present level's members, generated from
// qmatmul/levels.inc. Each level's files include this header so their
// definitions are checked against the kernel types.
#pragma once

#include "qmatmul/qmatmul.h"

// These four declarations must match the qmatmul_*_fn types of listed_level_t, because the
// present-row initializer stores these names in those arrays. A signature that differs fails to
// compile there or in the level's own file.
#define QMATMUL_DECLARE_WIDTH(prefix, b)                                                                 \
    void prefix##_matvec_b##b(cpu_device_t *dev, const float *x, const uint16_t *metas,                 \
                              const uint8_t *blocks, int32_t nbc, int32_t nbr, float *y);                \
    void prefix##_matmul_b##b(cpu_device_t *dev, const float *x, const uint16_t *metas,                 \
                              const uint8_t *blocks, int32_t nbc, int32_t nbr, int32_t n,                \
                              void *group_buffer, void *worker_scratch, float *tile_accumulator);      \
    void prefix##_band_b##b(const qmatmul_band_t *band, int64_t h_begin, int64_t h_end, int64_t k_begin, \
                            int64_t k_end, float *tile);                                                 \
    void prefix##_row_b##b(const qmatmul_band_t *band, int64_t h_begin, int64_t h_end, float *y);
// The eight repack names are declared as given. A name listed for several widths or levels, such
// as repack_stored (defined in format.cpp with this signature), is simply redeclared, which C++
// allows for identical function declarations.
#define QMATMUL_DECLARE_PRESENT(prefix, r1, r2, r3, r4, r5, r6, r7, r8)                                   \
    QMATMUL_DECLARE_WIDTH(prefix, 1)                                                                     \
    QMATMUL_DECLARE_WIDTH(prefix, 2)                                                                     \
    QMATMUL_DECLARE_WIDTH(prefix, 3)                                                                     \
    QMATMUL_DECLARE_WIDTH(prefix, 4)                                                                     \
    QMATMUL_DECLARE_WIDTH(prefix, 5)                                                                     \
    QMATMUL_DECLARE_WIDTH(prefix, 6)                                                                     \
    QMATMUL_DECLARE_WIDTH(prefix, 7)                                                                     \
    QMATMUL_DECLARE_WIDTH(prefix, 8)                                                                     \
    void r1(uint8_t *block);                                                                             \
    void r2(uint8_t *block);                                                                             \
    void r3(uint8_t *block);                                                                             \
    void r4(uint8_t *block);                                                                             \
    void r5(uint8_t *block);                                                                             \
    void r6(uint8_t *block);                                                                             \
    void r7(uint8_t *block);                                                                             \
    void r8(uint8_t *block);
// An absent level declares nothing, so it needs no definitions at link time.
#define QMATMUL_DECLARE_ABSENT(prefix, r1, r2, r3, r4, r5, r6, r7, r8)

// levels.inc is expanded here with a different QMATMUL_LEVEL than the one kernel_table.cpp uses.
// The #undef lets the next includer define its own.
#define QMATMUL_LEVEL(block, prefix, state, group_bytes, scratch_alignment, r1, r2, r3, r4, r5, r6, r7, r8) \
    QMATMUL_DECLARE_##state(prefix, r1, r2, r3, r4, r5, r6, r7, r8)
#include "qmatmul/levels.inc"
#undef QMATMUL_LEVEL
