// Runs the effect at 48000 Hz for a host at another rate: the input words
// are resampled to 48000 Hz, processed, and resampled back (libsoxr, its
// high quality, through the renderer's stream: common/resample). The output is the input's delayed
// by a fixed latency() frames of the host's rate, so that each call hands
// back exactly as many frames as it takes.
//
// The latency is the most the two resamplers can hold back together, so
// the output queue never runs dry and never overflows: every frame comes
// out, at any rate and for any length of stream.
//
// Everything is allocated, and the resamplers run on silence in passes
// longer than any process() makes until they stop allocating, by start();
// process() takes at most kHostChunk frames into the resamplers at a time,
// allocates nothing and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/rates.h"
#include "common/resample/soxr_stream.h"

namespace ulo_lv2 {

class rate_bridge {
public:
    // The effect's part: `frames` (at most kEffectChunk) frames of
    // `channels` words at ulo_front::kEffectRate (48000 Hz) into 2 x frames stereo words.
    using effect_fn = void (*)(void *context, const int32_t *in, int32_t *out, int frames);
    static constexpr int kHostChunk = 4096;   // host frames per pass, at most
    static constexpr int kEffectChunk = 4096;
    static constexpr int kPrimeChunk = 2 * kHostChunk;  // frames per pass while start() primes
    static constexpr int kLatencyMargin = 256;          // frames over the resamplers' measured lag

    rate_bridge() = default;
    rate_bridge(const rate_bridge &) = delete;
    rate_bridge &operator=(const rate_bridge &) = delete;
    ~rate_bridge();

    // Empty on success, else soxr's reason.
    std::string start(double host_rate, int channels);
    int latency() const { return latency_; }

    // `frames` host frames of interleaved input words into stereo words.
    void process(const int32_t *in, int32_t *out, int frames, effect_fn effect, void *context);
    // Host frames that came out as silence because the resampled signal
    // was late (none expected).
    int64_t late_frames() const { return late_; }
    // Frames the output queue had no room for (none expected).
    int64_t lost_frames() const { return lost_; }

private:
    // The steps of start(): the latency, the buffers, the resamplers primed
    // on silence (returns the host frames they hold back), the output
    // queue's leading silence.
    std::string measure_latency(double host_rate);
    void allocate_buffers();
    int64_t prime(double host_rate);
    void lead_in(int64_t held_back);
    void resample_in(const int32_t *in, size_t frames, effect_fn effect, void *context);
    void resample_out(const int32_t *in, size_t frames);
    void push_out(const int32_t *words, size_t frames);

    std::unique_ptr<ulo_resample::stream> to_effect_, from_effect_;
    int channels_ = 0;
    double ratio_ = 1;  // host frames per effect frame
    std::unique_ptr<int32_t[]> mid_, fx_out_, back_, fifo_;
    size_t mid_frames_ = 0, back_frames_ = 0;
    size_t fifo_frames_ = 0, fifo_read_ = 0, fifo_count_ = 0;
    int latency_ = 0;
    int64_t late_ = 0, lost_ = 0;
    size_t prime_effect_chunk_ = kEffectChunk;
};

}  // namespace ulo_lv2
