// select_x86.cpp - which kernel tables this x86-64 machine runs: AVX2 where
// the CPU has it and the OS saves the ymm state (cpuid and xgetbv), SSE4.1
// where the CPU has it. Compiled without instruction-set flags. Reads cpuid
// directly rather than through the compiler's CPU-model data, which would
// put writable globals into the library.
#include <cpuid.h>

#include "kernels/check_body.h"
#include "kernels/kernels.h"

namespace ulo {
namespace {

struct x86_features {
    bool sse4_1;
    bool avx2;
};

// XCR0, the register of state components the OS saves.
uint64_t read_xcr0() {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

x86_features detect() {
    x86_features f{false, false};
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
    f.sse4_1 = (c & bit_SSE4_1) != 0;
    const bool osxsave = (c & bit_OSXSAVE) != 0;
    const bool avx = (c & bit_AVX) != 0;
    // xmm (bit 1) and ymm (bit 2) state saved by the OS.
    const bool ymm_state = osxsave && avx && (read_xcr0() & 0x6) == 0x6;
    if (ymm_state && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) f.avx2 = (b & bit_AVX2) != 0;
    return f;
}

}  // namespace

int supported_kernel_tables(const ulo_kernels **list, int max) {
    const x86_features f = detect();
    const ulo_kernels *all[3] = {&kernels_c, nullptr, nullptr};
    int n = 1;
    if (f.sse4_1) all[n++] = &kernels_sse4_1;
    if (f.sse4_1 && f.avx2) all[n++] = &kernels_avx2;
    int k = 0;
    for (; k < n && k < max; ++k) list[k] = all[k];
    return k;
}

#ifdef ULO_CHECK_SIMD
namespace {
constexpr ulo_kernels kernels_sse4_1_checked = check::checking_table<&kernels_sse4_1>("sse4.1, checked");
constexpr ulo_kernels kernels_avx2_checked = check::checking_table<&kernels_avx2>("avx2, checked");
}  // namespace

const ulo_kernels *select_kernels() {
    const ulo_kernels *list[3] = {&kernels_c, nullptr, nullptr};
    const ulo_kernels *t = list[supported_kernel_tables(list, 3) - 1];
    if (t == &kernels_avx2) return &kernels_avx2_checked;
    if (t == &kernels_sse4_1) return &kernels_sse4_1_checked;
    return t;
}
#else
const ulo_kernels *select_kernels() {
    const ulo_kernels *list[3] = {&kernels_c, nullptr, nullptr};
    return list[supported_kernel_tables(list, 3) - 1];
}
#endif

}  // namespace ulo
