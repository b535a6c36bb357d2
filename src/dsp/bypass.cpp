// bypass.cpp - stage_nop and bypass_out.
#include "dsp/bypass.h"

#include <cstring>

#include "core/say.h"

namespace ulo {

int32_t stage_nop(vs_handle *, const int32_t *, int32_t) { return 0; }
int32_t stage_nop(vs_handle *, int32_t, int32_t) { return 0; }
int32_t stage_nop(vs_handle *, int32_t *, int32_t, int32_t) { return 0; }
int32_t stage_nop(vs_handle *) { return 0; }

int32_t bypass_out(vs_handle *st, const int32_t *in, int32_t *out, int32_t frames) {
    if (st->ch_num != 2) {
        ulo::sayf("bypass only support 2 channel!!\n");
        return 1;
    }
    if (frames > 0) std::memmove(out, in, static_cast<size_t>(frames) * 8);
    return 0;
}

}  // namespace ulo
