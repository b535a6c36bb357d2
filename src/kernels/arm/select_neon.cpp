// select_neon.cpp - the kernel tables of the 32-bit ARM NEON build: NEON is
// part of the target (the toolchain's -mfpu=neon), so nothing is detected.
#include "kernels/check_body.h"
#include "kernels/kernels.h"

namespace ulo {

int supported_kernel_tables(const ulo_kernels **list, int max) {
    const ulo_kernels *all[2] = {&kernels_c, &kernels_neon};
    int k = 0;
    for (; k < 2 && k < max; ++k) list[k] = all[k];
    return k;
}

#ifdef ULO_CHECK_SIMD
namespace {
constexpr ulo_kernels kernels_neon_checked = check::checking_table<&kernels_neon>("neon, checked");
}  // namespace

const ulo_kernels *select_kernels() { return &kernels_neon_checked; }
#else
const ulo_kernels *select_kernels() { return &kernels_neon; }
#endif

}  // namespace ulo
