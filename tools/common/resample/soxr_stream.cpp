#include "soxr_stream.h"

#include <soxr.h>

namespace ulo_resample {

stream::stream(double from, double to, int channels, output_words out) : out_(out) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT32_I, out == output_words::int32 ? SOXR_INT32_I : SOXR_FLOAT64_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    s_ = soxr_create(from, to, static_cast<unsigned>(channels), &err, &io, &q, nullptr);
    if (err) {
        error_ = err;
        s_ = nullptr;
    }
}

stream::~stream() {
    if (s_) soxr_delete(s_);
}

const char *stream::process(const int32_t *in, size_t frames, size_t *used, int32_t *out, size_t room, size_t *made) {
    if (!s_ || out_ != output_words::int32) return "the stream was not made for 32-bit words";
    return soxr_process(s_, in, frames, used, out, room, made);
}

const char *stream::process(const int32_t *in, size_t frames, size_t *used, double *out, size_t room, size_t *made) {
    if (!s_ || out_ != output_words::float64) return "the stream was not made for doubles";
    return soxr_process(s_, in, frames, used, out, room, made);
}

std::string resample_once(double from, double to, const double *in, size_t frames, double *out, size_t room,
                          size_t *made) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_error_t err = soxr_oneshot(from, to, 1, in, frames, nullptr, out, room, made, &io, &q, nullptr);
    return err ? std::string(err) : std::string();
}

}  // namespace ulo_resample
