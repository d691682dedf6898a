// The AVX2 repack entries: the sectioned layout of qmatmul/sections.h, byte
// for byte the SSE4.1 one.
#include "qmatmul/kernels.h"
#include "qmatmul/sections.h"

SECTION_REPACK_ENTRIES(avx2)
