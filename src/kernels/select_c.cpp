// select_c.cpp - the kernel tables of a build without instruction-set
// twins: the reference alone (which ULO_CHECK_SIMD has nothing to check
// against).
#include "kernels/kernels.h"

namespace ulo {

int supported_kernel_tables(const ulo_kernels **list, int max) {
    if (max < 1) return 0;
    list[0] = &kernels_c;
    return 1;
}

const ulo_kernels *select_kernels() { return &kernels_c; }

}  // namespace ulo
