#include "base.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace render {

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR && !g_stop) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

volatile std::sig_atomic_t g_stop = 0;

namespace {
extern "C" void on_signal(int) { g_stop = 1; }
}  // namespace

// The signals that end a run: each only asks the loop to stop, so the
// temporary file is always removed. No restart: a blocked read of a pipe
// returns at once. SIGXFSZ (the file size limit) is ignored, so the write
// fails and is reported like a full disk.
void catch_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGXCPU, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF})
        sigaction(sig, &sa, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
}

int fail(int code, const std::string &msg) {
    std::fprintf(stderr, "%s: %s\n", kProgram, msg.c_str());
    return code;
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// Header fields as stored can exceed what SF_INFO holds, hence int64_t.
bool rate_accepted(int64_t rate) { return ulo_front::kFileRates.holds(rate); }
int refuse_rate(const std::string &in_q, int64_t rate) {
    return fail(1, "cannot render " + in_q + ": its rate is " + std::to_string(rate) + " Hz and the tool takes " +
                       std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) + " Hz");
}
std::string cut_short_reason(const std::string &in_q) {
    return "cannot read " + in_q + ": the file is shorter than its header says; it may be truncated";
}
int refuse_cut_short(const std::string &in_q) { return fail(1, cut_short_reason(in_q)); }

bool is_float_subtype(int sub) {
    switch (sub) {
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II:
        case SF_FORMAT_MPEG_LAYER_III: return true;
        default: return false;
    }
}

bool is_mpeg(int sub) {
    return sub == SF_FORMAT_MPEG_LAYER_I || sub == SF_FORMAT_MPEG_LAYER_II || sub == SF_FORMAT_MPEG_LAYER_III;
}

const char *subtype_name(int sub) {
    switch (sub) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return "pcm8";
        case SF_FORMAT_PCM_16: return "pcm16";
        case SF_FORMAT_PCM_24: return "pcm24";
        case SF_FORMAT_PCM_32: return "pcm32";
        case SF_FORMAT_FLOAT: return "float";
        case SF_FORMAT_DOUBLE: return "double";
        default: return "encoded";
    }
}

int subtype_bits(int sub) {
    switch (sub) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 8;
        case SF_FORMAT_PCM_16: return 16;
        case SF_FORMAT_PCM_24: return 24;
        default: return 32;
    }
}

// frames x num / den (all positive), rounded to nearest, without overflow
// for any frame count a file can state: the quotient and the remainder are
// scaled apart, and a result beyond int64_t saturates.
int64_t scaled_length(int64_t frames, int64_t num, int64_t den) {
    const int64_t q = frames / den, r = frames % den;
    int64_t whole = 0;
    if (__builtin_mul_overflow(q, num, &whole)) return INT64_MAX;
    const int64_t part = (r * num + den / 2) / den;  // r < den <= 768000, num <= 768000
    return whole > INT64_MAX - part ? INT64_MAX : whole + part;
}

quiet_stderr::quiet_stderr() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
}

quiet_stderr::~quiet_stderr() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
}

fd_owner::~fd_owner() {
    if (fd >= 0) close(fd);
}

void fd_owner::reset(int f) {
    if (fd >= 0 && fd != f) close(fd);
    fd = f;
}

}  // namespace render
