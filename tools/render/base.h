// Pieces every part of the renderer uses: the run's stop flag, its one-line
// failures, the libsndfile subtypes by kind, and small owners of handles.
#pragma once

#include <sndfile.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "common/rates.h"
#include "common/stream_runner.h"
#include "options.h"

namespace render {

using ulo_front::sink;  // interleaved frames

using ulo_front::kEffectRate;  // rate that other input rates are resampled to
inline constexpr long kReadFrames = 4096;  // frames read from IN at a time
// Input rates the tool takes: ulo_front::kFileRates.
inline constexpr int64_t kMinRate = ulo_front::kFileRates.lowest;
inline constexpr int64_t kMaxRate = ulo_front::kFileRates.highest;
inline constexpr int64_t kUnknown = -1;  // a length not known before the end

// Set by the signals that end a run; every loop looks at it.
extern volatile std::sig_atomic_t g_stop;
void catch_signals();

// "orbisphonic-render: msg" on standard error; returns code.
int fail(int code, const std::string &msg);
std::string quoted(const std::string &s);

// Header fields as stored can exceed what SF_INFO holds, hence int64_t.
bool rate_accepted(int64_t rate);
int refuse_rate(const std::string &in_q, int64_t rate);
// Why a file cut short is refused, and the refusal.
std::string cut_short_reason(const std::string &in_q);
int refuse_cut_short(const std::string &in_q);

bool is_float_subtype(int sub);
bool is_mpeg(int sub);
const char *subtype_name(int sub);
int subtype_bits(int sub);

// frames x num / den (all positive), rounded to nearest, saturating.
int64_t scaled_length(int64_t frames, int64_t num, int64_t den);

struct sndfile_closer {
    void operator()(SNDFILE *f) const {
        if (f) sf_close(f);
    }
};
using sndfile_ptr = std::unique_ptr<SNDFILE, sndfile_closer>;

// Standard error sent to /dev/null while it lives: libmpg123, inside
// libsndfile, writes its notes there, and the tool reports in one line.
class quiet_stderr {
public:
    quiet_stderr();
    ~quiet_stderr();
    quiet_stderr(const quiet_stderr &) = delete;
    quiet_stderr &operator=(const quiet_stderr &) = delete;

private:
    int saved_ = -1;
};

// Writes all n bytes to fd, again after a signal unless it ends the run;
// false when the write fails or the run is stopped.
bool write_all(int fd, const char *p, size_t n);

// Closes a descriptor it owns (-1: none).
struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int f) : fd(f) {}
    ~fd_owner();
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    void reset(int f);
};

}  // namespace render
