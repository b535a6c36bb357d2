// process.cpp - ulo_vs_process: the call's checks, the frame count, the
// debug dumps, and the call cut into blocks of at most MAX_FRAMES frames.
#include <cstddef>

#include "api/ready.h"
#include "core/platform.h"
#include "core/say.h"
#include "dsp/chain.h"

extern "C" int32_t ulo_vs_process(void *handle, const int32_t *in, int32_t *out, int32_t count) {
    using namespace ulo;
    if (!effect_ready(handle)) {
        ulo::say("[ulo_vs_process] handle is not initialized!");
        return 1;
    }
    if (in == nullptr || out == nullptr) {
        ulo::say("[ulo_vs_process] in or out is null!");
        return 1;
    }
    if (count < 0) {
        ulo::sayf("[ulo_vs_process] count(%d) is negative!\n", count);
        return 1;
    }
    auto *st = static_cast<vs_handle *>(handle);
    const int32_t frames = count / st->ch_num;  // an incomplete last frame is dropped

    const bool dump = dump_enabled();
    if (dump) dump_append("Orbisphonic_In.pcm", in, count);

    // Longer calls run as consecutive blocks of at most MAX_FRAMES frames,
    // each exactly as a call of that size would. With in == out, a block's
    // output and scratch (2 words a frame) never reach input not yet read
    // (ch_num words a frame, ch_num >= 2).
    int32_t done = 0;
    do {
        const int32_t n = frames - done < MAX_FRAMES ? frames - done : MAX_FRAMES;
        if (process_block(st, in + static_cast<ptrdiff_t>(done) * st->ch_num,
                          out + static_cast<ptrdiff_t>(done) * 2, n) != 0)
            return 1;
        done += n;
    } while (done < frames);

    if (dump) dump_append("Orbisphonic_out.pcm", out, frames * 2);
    return 0;
}
