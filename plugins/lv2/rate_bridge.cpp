#include "rate_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

namespace ulo_lv2 {

namespace {

std::unique_ptr<ulo_resample::stream> make(double from, double to, int channels, std::string &error) {
    auto s = std::make_unique<ulo_resample::stream>(from, to, channels);
    if (!s->ok()) {
        error = s->error();
        return nullptr;
    }
    return s;
}

void silence(void *, const int32_t *, int32_t *out, int frames) {
    std::memset(out, 0, sizeof(int32_t) * 2 * static_cast<size_t>(frames));
}

// The most frames a resampler from `from` to `to` Hz holds back, in frames
// of `to`: how far its output can fall behind the input's worth of output,
// at any point of a stream. It emits in blocks of its own, so the lag is a
// saw-tooth whose peaks depend on where a call ends; fed a frame at a time
// for `seconds`, every end of call is seen, and the peaks repeat (within a
// frame or two) long before that.
double most_held_back(double from, double to, int channels, double seconds, std::string &error) {
    const std::unique_ptr<ulo_resample::stream> s = make(from, to, channels, error);
    if (!s) return 0;
    std::vector<int32_t> zero(static_cast<size_t>(channels), 0), out(static_cast<size_t>(channels) * 65536);
    const int64_t frames = static_cast<int64_t>(from * seconds);
    int64_t got = 0;
    double most = 0;
    for (int64_t fed = 1; fed <= frames; ++fed) {
        size_t idone = 0, odone = 0;
        s->process(zero.data(), 1, &idone, out.data(), 65536, &odone);
        got += static_cast<int64_t>(odone);
        most = std::max(most, static_cast<double>(fed) * to / from - static_cast<double>(got));
    }
    return most;
}

// Host frames after which a frame of the host's rate and one of 48000 Hz
// start at the same instant: rate / gcd(rate, 48000) (any, at a rate with a
// fraction).
int64_t phase_cycle(double host_rate) {
    const int64_t whole_rate = static_cast<int64_t>(host_rate);
    if (static_cast<double>(whole_rate) != host_rate) return 1;
    return whole_rate / std::gcd(whole_rate, int64_t{ulo_front::kEffectRate});
}

// Host frames in priming pass `pass`: many full passes, then passes of
// changing length, then passes up to the end of a phase cycle
// (`to_cycle_end` frames away).
int prime_pass_frames(int pass, int64_t to_cycle_end) {
    if (pass >= 199) return static_cast<int>(std::min<int64_t>(rate_bridge::kHostChunk, to_cycle_end));
    return pass < 40 ? rate_bridge::kPrimeChunk : 1 + (pass * 7919) % rate_bridge::kPrimeChunk;
}

}  // namespace

rate_bridge::~rate_bridge() = default;

std::string rate_bridge::start(double host_rate, int channels) {
    channels_ = channels;
    ratio_ = host_rate / ulo_front::kEffectRate;
    std::string error = measure_latency(host_rate);
    if (!error.empty()) return error;
    to_effect_ = make(host_rate, ulo_front::kEffectRate, channels, error);
    if (!to_effect_) return error;
    from_effect_ = make(ulo_front::kEffectRate, host_rate, 2, error);
    if (!from_effect_) return error;
    allocate_buffers();
    lead_in(prime(host_rate));
    late_ = 0;
    lost_ = 0;
    return "";
}

// The latency: what the two resamplers together can hold back at most, in
// host frames, and a margin over the peaks a measurement of two seconds has
// not met yet (at 8000 Hz they still grow by some 20 frames over ten
// minutes, elsewhere by a frame or none).
// (The blocks do not depend on the number of channels: one is measured.)
std::string rate_bridge::measure_latency(double host_rate) {
    std::string error;
    const double held_in = most_held_back(host_rate, ulo_front::kEffectRate, 1, 2.0, error);
    if (!error.empty()) return error;
    const double held_out = most_held_back(ulo_front::kEffectRate, host_rate, 1, 2.0, error);
    if (!error.empty()) return error;
    latency_ = static_cast<int>(std::ceil(held_in * ratio_ + held_out)) + kLatencyMargin;
    return "";
}

// Room for what one pass can bring at once: a chunk and the resamplers' own
// bursts, which stay below a few thousand frames. The output queue holds
// the latency and what one pass adds before it is taken.
void rate_bridge::allocate_buffers() {
    mid_frames_ = static_cast<size_t>(kHostChunk / ratio_) + 16384;
    back_frames_ = static_cast<size_t>(static_cast<double>(mid_frames_) * ratio_) + 16384;
    fifo_frames_ = back_frames_ + 2 * kHostChunk + static_cast<size_t>(latency_);
    mid_ = std::make_unique<int32_t[]>(mid_frames_ * static_cast<size_t>(channels_));
    fx_out_ = std::make_unique<int32_t[]>(2 * static_cast<size_t>(kPrimeChunk));
    back_ = std::make_unique<int32_t[]>(2 * back_frames_);
    fifo_ = std::make_unique<int32_t[]>(2 * fifo_frames_);
}

// Silence through both resamplers until their own buffers have grown to
// what they need: in passes of twice the longest process() makes, many of
// them in a row (the longest need: a full pass on top of the most a
// resampler keeps between calls, at every phase of its blocks), then passes
// of changing length. Silence leaves them as they start: their history is
// silence either way.
//
// The silence ends where a frame of the host's rate and one of 48000 Hz
// start at the same instant, so that the signal meets the resamplers in the
// phase it has in a fresh start, as in the renderer: the effect sees the
// same samples, later by a whole number of frames.
//
// Returns the host frames the resamplers hold back at the end.
int64_t rate_bridge::prime(double host_rate) {
    const int64_t cycle = phase_cycle(host_rate);
    std::vector<int32_t> zeros(static_cast<size_t>(kPrimeChunk) * static_cast<size_t>(std::max(channels_, 2)), 0);
    int64_t fed = 0, got = 0;
    prime_effect_chunk_ = kPrimeChunk;
    for (int pass = 0; pass < 200 || fed % cycle != 0; ++pass) {
        const int n = prime_pass_frames(pass, cycle - fed % cycle);
        const size_t before = fifo_count_;
        resample_in(zeros.data(), static_cast<size_t>(n), silence, nullptr);
        fed += n;
        got += static_cast<int64_t>(fifo_count_ - before);
        fifo_read_ = (fifo_read_ + fifo_count_) % fifo_frames_;  // thrown away
        fifo_count_ = 0;
    }
    prime_effect_chunk_ = kEffectChunk;
    return fed - got;
}

// The output queue starts with as much silence as makes the delay the
// latency: what the resamplers hold back (`held_back`), and the rest.
void rate_bridge::lead_in(int64_t held_back) {
    const size_t lead = static_cast<size_t>(std::max<int64_t>(0, latency_ - held_back));
    const int32_t z[2] = {0, 0};
    for (size_t i = 0; i < lead; ++i) push_out(z, 1);
}

void rate_bridge::push_out(const int32_t *words, size_t frames) {
    for (size_t i = 0; i < frames; ++i) {
        if (fifo_count_ == fifo_frames_) {  // cannot happen with the room above
            lost_ += static_cast<int64_t>(frames - i);
            return;
        }
        const size_t at = (fifo_read_ + fifo_count_) % fifo_frames_;
        fifo_[2 * at] = words[2 * i];
        fifo_[2 * at + 1] = words[2 * i + 1];
        ++fifo_count_;
    }
}

void rate_bridge::resample_out(const int32_t *in, size_t frames) {
    for (;;) {
        size_t idone = 0, odone = 0;
        from_effect_->process(in, frames, &idone, back_.get(), back_frames_, &odone);
        push_out(back_.get(), odone);
        in += 2 * idone;
        frames -= idone;
        if (frames == 0 && odone < back_frames_) return;
    }
}

void rate_bridge::resample_in(const int32_t *in, size_t frames, effect_fn effect, void *context) {
    for (;;) {
        size_t idone = 0, odone = 0;
        to_effect_->process(in, frames, &idone, mid_.get(), mid_frames_, &odone);
        for (size_t done = 0; done < odone;) {
            const int n = static_cast<int>(std::min<size_t>(odone - done, prime_effect_chunk_));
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
