// The one use of libsoxr on the tools' floor: a streaming resampler of
// interleaved 32-bit words at soxr's high quality (the renderer's rate
// conversion and true-peak oversampling, the LV2 plugin's rate bridge), and
// a one-shot resampler of doubles at its very high quality (the meter's
// reference head). Every call passes through to soxr_process or
// soxr_oneshot as it is, so that the figures come out as soxr gives them.
// Nothing here allocates once a stream is made, except inside soxr itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct soxr;

namespace ulo_resample {

// Output of a stream: interleaved 32-bit words, or interleaved doubles
// (1.0 full scale).
enum class output_words { int32, float64 };

class stream {
public:
    // `channels` interleaved channels from `from` to `to` Hz.
    stream(double from, double to, int channels, output_words out = output_words::int32);
    ~stream();
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;

    // Empty once made; otherwise soxr's reason, and the stream does nothing.
    const std::string &error() const { return error_; }
    bool ok() const { return s_ != nullptr; }

    // soxr_process: up to `frames` input frames (in == nullptr: the input
    // has ended, and what soxr holds comes out), at most `room` output
    // frames; `used` (may be null) and `made` receive the counts. Returns
    // soxr's error text, or nullptr. The out type must match the stream's.
    const char *process(const int32_t *in, size_t frames, size_t *used, int32_t *out, size_t room, size_t *made);
    const char *process(const int32_t *in, size_t frames, size_t *used, double *out, size_t room, size_t *made);

private:
    soxr *s_ = nullptr;
    output_words out_;
    std::string error_;
};

// soxr_oneshot on one channel of doubles, very high quality: at most `room`
// output frames, their count in `made`. Empty, or soxr's reason.
std::string resample_once(double from, double to, const double *in, size_t frames, double *out, size_t room,
                          size_t *made);

}  // namespace ulo_resample
