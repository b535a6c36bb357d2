#include "rate_bridge.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace ulo_lv2 {

namespace {

soxr_t make(double from, double to, int channels, std::string &error) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT32_I, SOXR_INT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t s = soxr_create(from, to, static_cast<unsigned>(channels), &err, &io, &q, nullptr);
    if (err) {
        error = err;
        return nullptr;
    }
    return s;
}

void silence(void *, const int32_t *, int32_t *out, int frames) {
    std::memset(out, 0, sizeof(int32_t) * 2 * static_cast<size_t>(frames));
}

}  // namespace

rate_bridge::~rate_bridge() {
    if (to_effect_) soxr_delete(to_effect_);
    if (from_effect_) soxr_delete(from_effect_);
}

std::string rate_bridge::start(double host_rate, int channels) {
    std::string error;
    channels_ = channels;
    ratio_ = host_rate / kEffectRate;
    to_effect_ = make(host_rate, kEffectRate, channels, error);
    if (!to_effect_) return error;
    from_effect_ = make(kEffectRate, host_rate, 2, error);
    if (!from_effect_) return error;
    // Room for what one pass can bring at once: a chunk and the resamplers'
    // own bursts, which stay below a few thousand frames.
    mid_frames_ = static_cast<size_t>(kHostChunk / ratio_) + 16384;
    back_frames_ = static_cast<size_t>(static_cast<double>(mid_frames_) * ratio_) + 16384;
    fifo_frames_ = back_frames_ + 2 * kHostChunk + static_cast<size_t>(host_rate);
    mid_ = std::make_unique<int32_t[]>(mid_frames_ * static_cast<size_t>(channels));
    fx_out_ = std::make_unique<int32_t[]>(2 * static_cast<size_t>(kEffectChunk));
    back_ = std::make_unique<int32_t[]>(2 * back_frames_);
    fifo_ = std::make_unique<int32_t[]>(2 * fifo_frames_);

    // Silence through both resamplers in passes of changing length, the
    // longest included, until their own buffers have grown to what they
    // need; meanwhile the largest shortfall of output against input gives
    // the latency. Silence leaves them as they start: their history is
    // silence either way.
    //
    // The silence ends where a frame of the host's rate and one of 48000 Hz
    // start at the same instant (after a multiple of rate / gcd(rate, 48000)
    // host frames), so that the signal meets the resamplers in the phase it
    // has in a fresh start, as in the renderer: the effect sees the same
    // samples, later by a whole number of frames.
    const int64_t whole_rate = static_cast<int64_t>(host_rate);
    const int64_t cycle = static_cast<double>(whole_rate) == host_rate ? whole_rate / std::gcd(whole_rate, int64_t{kEffectRate}) : 1;
    std::vector<int32_t> zeros(static_cast<size_t>(kHostChunk) * static_cast<size_t>(channels), 0);
    int64_t fed = 0, got = 0, worst = 0;
    for (int pass = 0; pass < 300 || fed % cycle != 0; ++pass) {
        int n = pass % 3 == 0 ? kHostChunk : 1 + (pass * 7919) % kHostChunk;
        if (pass >= 299) n = static_cast<int>(std::min<int64_t>(kHostChunk, cycle - fed % cycle));
        const size_t before = fifo_count_;
        resample_in(zeros.data(), static_cast<size_t>(n), silence, nullptr);
        fed += n;
        got += static_cast<int64_t>(fifo_count_ - before);
        fifo_read_ = (fifo_read_ + fifo_count_) % fifo_frames_;  // thrown away
        fifo_count_ = 0;
        if (pass >= 100) worst = std::max(worst, fed - got);
    }
    // Some room over the shortfall seen: passes of other lengths come out
    // a little differently.
    const int64_t want = worst + 256;
    const int64_t short_now = fed - got;  // what the resamplers hold back now
    latency_ = static_cast<int>(want);
    const size_t lead = static_cast<size_t>(std::max<int64_t>(0, want - short_now));
    for (size_t i = 0; i < lead; ++i) {
        const int32_t z[2] = {0, 0};
        push_out(z, 1);
    }
    late_ = 0;
    return "";
}

void rate_bridge::push_out(const int32_t *words, size_t frames) {
    for (size_t i = 0; i < frames; ++i) {
        if (fifo_count_ == fifo_frames_) return;  // cannot happen with the room above
        const size_t at = (fifo_read_ + fifo_count_) % fifo_frames_;
        fifo_[2 * at] = words[2 * i];
        fifo_[2 * at + 1] = words[2 * i + 1];
        ++fifo_count_;
    }
}

void rate_bridge::resample_out(const int32_t *in, size_t frames) {
    for (;;) {
        size_t idone = 0, odone = 0;
        soxr_process(from_effect_, in, frames, &idone, back_.get(), back_frames_, &odone);
        push_out(back_.get(), odone);
        in += 2 * idone;
        frames -= idone;
        if (frames == 0 && odone < back_frames_) return;
    }
}

void rate_bridge::resample_in(const int32_t *in, size_t frames, effect_fn effect, void *context) {
    for (;;) {
        size_t idone = 0, odone = 0;
        soxr_process(to_effect_, in, frames, &idone, mid_.get(), mid_frames_, &odone);
        for (size_t done = 0; done < odone;) {
            const int n = static_cast<int>(std::min<size_t>(odone - done, kEffectChunk));
            effect(context, mid_.get() + done * static_cast<size_t>(channels_), fx_out_.get(), n);
            resample_out(fx_out_.get(), static_cast<size_t>(n));
            done += static_cast<size_t>(n);
        }
        in += idone * static_cast<size_t>(channels_);
        frames -= idone;
        if (frames == 0 && odone < mid_frames_) return;
    }
}

void rate_bridge::process(const int32_t *in, int32_t *out, int frames, effect_fn effect, void *context) {
    for (int done = 0; done < frames;) {
        const int n = std::min(frames - done, kHostChunk);
        resample_in(in + static_cast<size_t>(done) * static_cast<size_t>(channels_), static_cast<size_t>(n), effect,
                    context);
        for (int f = 0; f < n; ++f) {
            int32_t *o = out + 2 * static_cast<size_t>(done + f);
            if (fifo_count_ == 0) {
                o[0] = o[1] = 0;
                ++late_;
                continue;
            }
            o[0] = fifo_[2 * fifo_read_];
            o[1] = fifo_[2 * fifo_read_ + 1];
            fifo_read_ = (fifo_read_ + 1) % fifo_frames_;
            --fifo_count_;
        }
        done += n;
    }
}

}  // namespace ulo_lv2
