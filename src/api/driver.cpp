// driver.cpp - ulo_vs_process: frame count, debug dumps, the stage slots in
// their fixed order, the fade ramp.
#include "api/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/guard.h"
#include "api/platform.h"

namespace ulo {

int32_t stage_nop(vs_handle *, const int32_t *, int32_t) { return 0; }
int32_t stage_nop(vs_handle *, int32_t, int32_t) { return 0; }
int32_t stage_nop(vs_handle *, int32_t *, int32_t, int32_t) { return 0; }
int32_t stage_nop(vs_handle *) { return 0; }

int32_t bypass_out(vs_handle *st, const int32_t *in, int32_t *out, int32_t frames) {
    if (st->ch_num != 2) {
        std::printf("bypass only support 2 channel!!\n");
        return 1;
    }
    if (frames > 0) std::memmove(out, in, static_cast<size_t>(frames) * 8);
    return 0;
}

int32_t process_block(vs_handle *st, const int32_t *in, int32_t *out, int32_t frames) {
    st->input_stage(st, in, frames);
    if (st->proc_ch != 0) {
        if (static_cast<uint32_t>(st->proc_ch) > 2) {
            std::printf("[ulo_vs_process] proc_ch( % d) not support \n", st->proc_ch);
            return 1;
        }
        st->ambience_stage(st, 1, frames);
        st->binaural_stage(st, out, 2, frames);
    }
    st->ambience_stage(st, 0, frames);
    st->binaural_stage(st, out, 1, frames);
    st->output_stage(st, in, out, frames);
    ramp_apply(st, out, frames);
    return 0;
}

namespace {

// Appends words 4-byte samples to the named dump file; a file that does not
// open is skipped silently. Plain descriptor calls rather than stdio, which
// would allocate a FILE and its buffer on every call.
void dump_append(const char *file_name, const int32_t *data, int32_t words) {
    char path[512];
    if (!dump_path(path, sizeof path, file_name)) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const char *p = reinterpret_cast<const char *>(data);
    size_t left = words > 0 ? static_cast<size_t>(words) * 4 : 0;
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a full disk ends this dump, as a short fwrite would
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace

}  // namespace ulo

extern "C" int32_t ulo_vs_process(void *handle, const int32_t *in, int32_t *out, int32_t count) {
    using namespace ulo;
    if (!handle_ready(handle)) {
        std::puts("[ulo_vs_process] handle is not initialized!");
        return 1;
    }
    if (in == nullptr || out == nullptr) {
        std::puts("[ulo_vs_process] in or out is null!");
        return 1;
    }
    if (count < 0) {
        std::printf("[ulo_vs_process] count(%d) is negative!\n", count);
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
