// The interpolator where no vector version is written: the reference.
#include "peak_interp.h"

namespace ulo_front {

int64_t segment_peak_q16(const int32_t *x) { return segment_peak_q16_c(x); }

}  // namespace ulo_front
