// qmatmul_kernel_table, repack_table and qmatmul_levels, filled from
// qmatmul/levels.inc. A level listed ABSENT takes the row of the next level
// down, kernels, repack entries and buffer sizes together, so the layout a
// matrix is repacked into is always the one its kernels read.
#include "qmatmul/kernels.h"

namespace {

// One line of qmatmul/levels.inc. An ABSENT line keeps only isa_block and name: it has zero
// group_bytes and scratch_alignment and null kernel and repack arrays, and no table below reads
// it.
struct listed_level_t {
    int32_t isa_block;
    bool present;
    const char *name;
    int32_t group_bytes;
    int32_t scratch_alignment;
    // Each array is indexed by width minus one, so slot 0 serves 1-bit blocks and slot 7 serves
    // 8-bit blocks, as cpu_repack's entries[b - 1] expects.
    qmatmul_matvec_fn matvec[QMATMUL_MAX_BITS];
    qmatmul_matmul_fn matmul[QMATMUL_MAX_BITS];
    qmatmul_band_fn band[QMATMUL_MAX_BITS];
    qmatmul_row_fn row[QMATMUL_MAX_BITS];
    // The entry repack_stored does nothing, and the CPU repack skips any width whose entry is
    // repack_stored, so that width keeps the stored layout.
    repack_fn repack[QMATMUL_MAX_BITS];
};

// Token pasting builds each kernel name from the prefix and the width (for example, a prefix p
// gives p_matvec_b1 through p_matvec_b8), and the prefix is stringised into the name. The repack
// entries come in by name instead, so a width can list repack_stored.
#define QMATMUL_ROW_PRESENT(block, prefix, group_bytes, scratch_alignment, r1, r2, r3, r4, r5, r6, r7, r8)      \
    {block,                                                                                                      \
     true,                                                                                                       \
     #prefix,                                                                                                    \
     group_bytes,                                                                                                \
     scratch_alignment,                                                                                          \
     {prefix##_matvec_b1, prefix##_matvec_b2, prefix##_matvec_b3, prefix##_matvec_b4, prefix##_matvec_b5,        \
      prefix##_matvec_b6, prefix##_matvec_b7, prefix##_matvec_b8},                                               \
     {prefix##_matmul_b1, prefix##_matmul_b2, prefix##_matmul_b3, prefix##_matmul_b4, prefix##_matmul_b5,        \
      prefix##_matmul_b6, prefix##_matmul_b7, prefix##_matmul_b8},                                               \
     {prefix##_band_b1, prefix##_band_b2, prefix##_band_b3, prefix##_band_b4, prefix##_band_b5,                  \
      prefix##_band_b6, prefix##_band_b7, prefix##_band_b8},                                                     \
     {prefix##_row_b1, prefix##_row_b2, prefix##_row_b3, prefix##_row_b4, prefix##_row_b5, prefix##_row_b6,      \
      prefix##_row_b7, prefix##_row_b8},                                                                         \
     {r1, r2, r3, r4, r5, r6, r7, r8}},
// The absent row's name and repack arguments go unused, because serving_level skips this row.
#define QMATMUL_ROW_ABSENT(block, prefix, group_bytes, scratch_alignment, r1, r2, r3, r4, r5, r6, r7, r8)       \
    {block, false, #prefix, 0, 0, {}, {}, {}, {}, {}},

// QMATMUL_LEVEL pastes the state token onto QMATMUL_ROW_, so each line of levels.inc becomes one
// brace initializer. The array is constexpr so the builders below can read it at compile time.
constexpr listed_level_t listed_levels[] = {
#define QMATMUL_LEVEL(block, prefix, state, group_bytes, scratch_alignment, r1, r2, r3, r4, r5, r6, r7, r8) \
    QMATMUL_ROW_##state(block, prefix, group_bytes, scratch_alignment, r1, r2, r3, r4, r5, r6, r7, r8)
#include "qmatmul/levels.inc"
#undef QMATMUL_LEVEL
};

// The builders use the array index as the isa_block. This check holds them to it: there must be
// exactly QMATMUL_ISA_BLOCKS rows, row i must carry isa_block i, and the SSE2 row must be present.
constexpr bool rows_in_index_order() {
    if (sizeof(listed_levels) / sizeof(listed_levels[0]) != QMATMUL_ISA_BLOCKS) return false;
    for (int32_t i = 0; i < QMATMUL_ISA_BLOCKS; i++) {
        if (listed_levels[i].isa_block != i) return false;
    }
    return listed_levels[QMATMUL_ISA_SSE2].present;
}
static_assert(rows_in_index_order(), "qmatmul/levels.inc must list isa_block 0..4 in order, SSE2 present");

// The level whose kernels serve isa_block `block`: itself when present,
// else the nearest lower level that is.
constexpr int32_t serving_level(int32_t block) {
    while (!listed_levels[block].present) block++;
    // The loop moves to higher indices, so the result is the first present row at or after the
    // requested block.
    return block;
}

// Each isa_block gets all four kernel arrays of its serving row. An absent level's slots therefore
// hold the same kernels as the row that build_repack_table uses for its layout.
constexpr qmatmul_kernel_table_t build_kernel_table() {
    qmatmul_kernel_table_t table = {};
    for (int32_t block = 0; block < QMATMUL_ISA_BLOCKS; block++) {
        const listed_level_t &level = listed_levels[serving_level(block)];
        for (int32_t b = 0; b < QMATMUL_MAX_BITS; b++) {
            table.matvec[block][b] = level.matvec[b];
            table.matmul[block][b] = level.matmul[b];
            table.band[block][b] = level.band[b];
            table.row[block][b] = level.row[b];
        }
    }
    return table;
}

// The array is wrapped in a struct because a constexpr function cannot return a bare array by
// value.
struct repack_rows_t {
    repack_fn rows[QMATMUL_ISA_BLOCKS][QMATMUL_MAX_BITS];
};
constexpr repack_rows_t build_repack_table() {
    repack_rows_t table = {};
    for (int32_t block = 0; block < QMATMUL_ISA_BLOCKS; block++) {
        const listed_level_t &level = listed_levels[serving_level(block)];
        for (int32_t b = 0; b < QMATMUL_MAX_BITS; b++) table.rows[block][b] = level.repack[b];
    }
    return table;
}
// This is evaluated at compile time. repack_table copies it element by element, because an array
// cannot be initialised from another array.
constexpr repack_rows_t repack_rows = build_repack_table();

// The record takes every field from the serving row. For example, if row 3 were absent and row 4
// present, level_record(3) would report isa_block 4 and row 4's name and buffer sizes.
constexpr qmatmul_level_t level_record(int32_t block) {
    const listed_level_t &level = listed_levels[serving_level(block)];
    return {level.name, level.isa_block, level.group_bytes, level.scratch_alignment};
}

}  // namespace

// The initializer is a constant expression, so the table is filled before any dynamic
// initialisation runs.
const qmatmul_kernel_table_t qmatmul_kernel_table = build_kernel_table();

// The rows are written out one per isa_block, 0 to 4. Any row of QMATMUL_ISA_BLOCKS left unwritten
// would be all null.
const repack_fn repack_table[QMATMUL_ISA_BLOCKS][QMATMUL_MAX_BITS] = {
#define QMATMUL_REPACK_ROW(block)                                                                  \
    {repack_rows.rows[block][0], repack_rows.rows[block][1], repack_rows.rows[block][2],           \
     repack_rows.rows[block][3], repack_rows.rows[block][4], repack_rows.rows[block][5],           \
     repack_rows.rows[block][6], repack_rows.rows[block][7]}
    QMATMUL_REPACK_ROW(0), QMATMUL_REPACK_ROW(1), QMATMUL_REPACK_ROW(2), QMATMUL_REPACK_ROW(3),
    QMATMUL_REPACK_ROW(4),
#undef QMATMUL_REPACK_ROW
};

// These five records must match the five rows of repack_table and the kernel table.
const qmatmul_level_t qmatmul_levels[QMATMUL_ISA_BLOCKS] = {level_record(0), level_record(1), level_record(2),
                                                             level_record(3), level_record(4)};
