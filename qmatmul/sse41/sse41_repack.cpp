// The SSE4.1 repack entries: the sectioned layout of qmatmul/sections.h.
#include "qmatmul/kernels.h"
#include "qmatmul/sections.h"

SECTION_REPACK_ENTRIES(sse41)
