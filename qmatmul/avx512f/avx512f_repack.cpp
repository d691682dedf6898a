// AVX-512F repack entries. Widths 3, 5, 6, 7 and 8 use the sectioned layout
// of qmatmul/sections.h, which is exactly the part layout the AVX-512F
// kernels read (avx512f_common.h); widths 1, 2 and 4 keep the stored layout,
// so this level has no 4-bit entry.
#include "qmatmul/kernels.h"
#include "qmatmul/sections.h"

void avx512_repack_b3(uint8_t *block) { section_repack_b3(block); }
void avx512_repack_b5(uint8_t *block) { section_repack_b5(block); }
void avx512_repack_b6(uint8_t *block) { section_repack_b6(block); }
void avx512_repack_b7(uint8_t *block) { section_repack_b7(block); }
void avx512_repack_b8(uint8_t *block) { section_repack_b8(block); }
