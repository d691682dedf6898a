// AVX-512F repack entries. Widths 3, 5, 6, 7 and 8 use the sectioned layout
// of qmatmul/sections.h, which is exactly the part layout the AVX-512F
// kernels read (avx512f_common.h); widths 1, 2 and 4 keep the stored layout,
// so this level has no 4-bit entry.
#include <immintrin.h>

#include "qmatmul/kernels.h"
#include "qmatmul/sections.h"

void avx512_repack_b3(uint8_t *block) { section_repack_b3(block); }
void avx512_repack_b5(uint8_t *block) { section_repack_b5(block); }
void avx512_repack_b6(uint8_t *block) { section_repack_b6(block); }
void avx512_repack_b7(uint8_t *block) { section_repack_b7(block); }

// Width 8: row r of the stored block is the 32-bit words 2r (columns 0-3)
// and 2r + 1 (columns 4-7); the first part takes the even words in row
// order, the second the odd ones. Two loads, two permutes and two stores
// give the bytes section_repack_b8 writes: the blocks of 8-bit matrices are
// rewritten as they are loaded, where a copy through the stack per row
// costs more than reading them.
void avx512_repack_b8(uint8_t *block) {
    const __m512i low = _mm512_loadu_si512(block), high = _mm512_loadu_si512(block + 64);
    const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
    _mm512_storeu_si512(block, _mm512_permutex2var_epi32(low, even, high));
    _mm512_storeu_si512(block + 64, _mm512_permutex2var_epi32(low, odd, high));
}
