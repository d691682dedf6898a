// Instruction-set detection. This file is compiled for the SSE2 baseline
// like the rest of the library: it runs before anything knows which
// levels are safe, so it must not itself use any of them.
#include <cpuid.h>
#include <stdint.h>

#include "core/cpu/cpu_device.h"

namespace {

// XCR0: which register states the operating system saves on a context
// switch. A processor can report AVX or AVX-512 while the OS (or a
// hypervisor) leaves their registers disabled; using them then faults.
uint64_t read_xcr0() {
    uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}

constexpr uint64_t XCR0_SSE_AVX = 0x6;        // XMM and YMM state
constexpr uint64_t XCR0_AVX512 = 0xE0;        // opmask, ZMM_Hi256 and Hi16_ZMM state

}  // namespace

int32_t cpu_detect_isa_flags(void) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf == 0) return 0;

    __cpuid(1, eax, ebx, ecx, edx);
    const bool sse41 = (ecx >> 19) & 1;
    const bool fma = (ecx >> 12) & 1;
    const bool osxsave = (ecx >> 27) & 1;
    const bool avx_cpu = (ecx >> 28) & 1;

    uint64_t xcr0 = 0;
    if (osxsave) xcr0 = read_xcr0();
    const bool avx_state = (xcr0 & XCR0_SSE_AVX) == XCR0_SSE_AVX;
    const bool avx512_state = avx_state && (xcr0 & XCR0_AVX512) == XCR0_AVX512;

    bool avx2_cpu = false, avx512f_cpu = false;
    if (max_leaf > 6) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        avx2_cpu = (ebx >> 5) & 1;
        avx512f_cpu = (ebx >> 16) & 1;
    }

    int32_t flags = 0;
    if (sse41) flags |= ISA_SSE4_1;
    if (avx_cpu && avx_state) flags |= ISA_AVX;
    // The AVX2 kernels use fused multiply-add, so the level needs both.
    if (avx2_cpu && fma && avx_state) flags |= ISA_AVX2;
    if (avx512f_cpu && avx512_state) flags |= ISA_AVX512F;
    return flags;
}
