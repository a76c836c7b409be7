// What the x86 processor and the operating system support, for the choice of
// the Adler-32 version.

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include "deflate/levels/adler32.h"

namespace levels {

// XCR0, the state components the operating system saves on a context switch.
__attribute__((target("xsave"))) static uint64_t read_xcr0() {
    return _xgetbv(0);
}

uint32_t setup_cpu_features() {
    uint32_t features = 0;
    unsigned eax, ebx, ecx, edx;

    // AVX2 needs the instructions (leaf 7) and an operating system that saves
    // the XMM and YMM registers (OSXSAVE, then XCR0 bits 1 and 2).
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) && eax >= 7) {
        __cpuid(1, eax, ebx, ecx, edx);
        if ((ecx & (1u << 27)) != 0 && (read_xcr0() & 0x6) == 0x6) {
            __cpuid_count(7, 0, eax, ebx, ecx, edx);
            if ((ebx & (1u << 5)) != 0)
                features |= X86_CPU_FEATURE_AVX2;
        }
    }
    return features;
}

}  // namespace levels

#endif
