#include "test_signals.h"

#include <algorithm>
#include <array>
#include <bit>

#include "channels.h"

namespace ulo_front {

namespace {

constexpr test_signal_info kSignals[] = {
    {test_signal::pink, "pink"},
    {test_signal::chord, "chord"},
    {test_signal::dialogue, "dialogue"},
};

// 64-bit linear congruential generator (Knuth's MMIX constants); the top 32
// bits of the state are the output.
class lcg {
public:
    explicit lcg(uint64_t seed) : s_(seed * 0x9e3779b97f4a7c15ull + 1) {}
    uint32_t next() {
        s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s_ >> 32);
    }
    // Uniform in -a .. a.
    int32_t uniform(int32_t a) {
        return static_cast<int32_t>((static_cast<uint64_t>(next()) * (2 * static_cast<uint64_t>(a) + 1)) >> 32) - a;
    }
    // Uniform in lo .. hi.
    int32_t between(int32_t lo, int32_t hi) {
        return lo + static_cast<int32_t>((static_cast<uint64_t>(next()) * static_cast<uint64_t>(hi - lo + 1)) >> 32);
    }

private:
    uint64_t s_;
};

// Voss-McCartney pink noise: row k is drawn again every 2^(k+1) frames,
// a white row every frame; the sum of the 17 rows lies within 17 a.
class pink {
public:
    pink(uint64_t seed, int32_t a) : r_(seed), a_(a) {
        for (auto &row : rows_) {
            row = r_.uniform(a_);
            sum_ += row;
        }
    }
    int32_t next() {
        ++n_;
        const int k = std::countr_zero(n_);
        if (k < kRows) {
            sum_ -= rows_[k];
            rows_[k] = r_.uniform(a_);
            sum_ += rows_[k];
        }
        return static_cast<int32_t>(sum_ + r_.uniform(a_));
    }

private:
    static constexpr int kRows = 16;
    lcg r_;
    int32_t a_;
    std::array<int32_t, kRows> rows_{};
    int64_t sum_ = 0;
    uint64_t n_ = 0;
};

// A Karplus-Strong string: a ring of one period filled with noise, each
// turn the average of two neighbours times 0.998.
class string_ks {
public:
    void pluck(lcg &r, int period, int32_t a) {
        period_ = period;
        pos_ = 0;
        for (int i = 0; i < period_; ++i) ring_[i] = r.uniform(a);
    }
    int32_t next() {
        const int32_t out = ring_[pos_];
        const int next = pos_ + 1 == period_ ? 0 : pos_ + 1;
        ring_[pos_] = static_cast<int32_t>(((static_cast<int64_t>(out) + ring_[next]) * 32702) >> 16);
        pos_ = next;
        return out;
    }

private:
    std::array<int32_t, 512> ring_{};
    int period_ = 1, pos_ = 0;
};

// Periods in frames (at 48000 Hz: C, A minor, F and G major chords).
constexpr int kChords[4][3] = {{367, 291, 245}, {436, 367, 291}, {275, 218, 183}, {490, 389, 327}};
constexpr int64_t kChordFrames = 48000;

// The LFE carries its channel's signal through a one-pole low-pass
// (y += (x - y) / 32: about 240 Hz at 48000 Hz), which never exceeds it.
class lfe_filter {
public:
    int32_t operator()(int32_t x) {
        y_ += (x - y_) / 32;
        return y_;
    }

private:
    int32_t y_ = 0;
};

int32_t to_word(int32_t v24) {
    return static_cast<int32_t>(static_cast<uint32_t>(std::clamp(v24, -kTestSignalPeak24, kTestSignalPeak24)) << 8);
}

void fill_pink(std::vector<int32_t> &out, uint32_t mask, int ch, int64_t frames, int32_t a, uint64_t seed,
               uint32_t skip) {
    int k = 0;
    for (uint32_t bit = 1; bit <= ULO_VS_CH_SR; bit <<= 1) {
        if (!(mask & bit)) continue;
        if (!(bit & skip)) {
            pink p(seed + static_cast<uint64_t>(k) * 7919, a);
            lfe_filter lp;
            for (int64_t f = 0; f < frames; ++f) {
                const int32_t v = p.next();
                out[static_cast<size_t>(f * ch + k)] = to_word(bit == ULO_VS_CH_LFE ? lp(v) : v);
            }
        }
        ++k;
    }
}

void fill_chord(std::vector<int32_t> &out, uint32_t mask, int ch, int64_t frames) {
    constexpr int32_t kPluck = kTestSignalPeak24 / 3;
    int k = 0;
    for (uint32_t bit = 1; bit <= ULO_VS_CH_SR; bit <<= 1) {
        if (!(mask & bit)) continue;
        lcg r(1000 + static_cast<uint64_t>(k));
        std::array<string_ks, 3> strings;
        lfe_filter lp;
        const int octave = k % 2;  // every other channel an octave higher
        for (int64_t f = 0; f < frames; ++f) {
            if (f % kChordFrames == 0) {
                const auto &chord = kChords[(f / kChordFrames + k) % 4];
                for (int s = 0; s < 3; ++s) strings[s].pluck(r, chord[s] >> octave, kPluck);
            }
            int64_t sum = 0;
            for (auto &s : strings) sum += s.next();
            // Tremolo: a triangle between 0.5 and 1 (Q15) with a period of
            // 9000 frames.
            const int64_t ph = (f + 1500 * k) % 9000;
            const int64_t tri = ph < 4500 ? ph : 9000 - ph;
            const int64_t gain_q15 = 16384 + (tri * 16384) / 4500;
            const auto v = static_cast<int32_t>((sum * gain_q15) >> 15);
            out[static_cast<size_t>(f * ch + k)] = to_word(bit == ULO_VS_CH_LFE ? lp(v) : v);
        }
        ++k;
    }
}

// Speech-band noise: white noise and a 120 Hz buzz (at 48000 Hz), band
// limited by two one-pole filters (about 380 Hz to 3.5 kHz), shaped into
// syllables of 125 to 290 ms with pauses between them and longer ones
// between phrases.
std::vector<int32_t> speech(int64_t frames, uint64_t seed) {
    std::vector<int32_t> s(static_cast<size_t>(frames));
    lcg r(seed);
    int32_t lp = 0, slow = 0;
    int64_t f = 0, syllable = 0;
    while (f < frames) {
        const int64_t len = r.between(6000, 14000);
        const int64_t attack = len / 4;
        for (int64_t i = 0; i < len && f < frames; ++i, ++f) {
            const int32_t env_q15 = static_cast<int32_t>(i < attack ? i * 32767 / attack
                                                                    : (len - i) * 32767 / (len - attack));
            const int32_t buzz = static_cast<int32_t>((f % 400) * 4000) - 800000;
            const int32_t x = r.uniform(1600000) + buzz;
            lp += (x - lp) / 2;
            slow += (lp - slow) / 16;
            const int64_t band = static_cast<int64_t>(lp - slow) * 3;
            s[static_cast<size_t>(f)] = static_cast<int32_t>((band * env_q15) >> 15);
        }
        ++syllable;
        const int64_t pause = syllable % 5 == 0 ? 12000 : r.between(1500, 5000);
        f += pause;  // zeros
    }
    return s;
}

void fill_dialogue(std::vector<int32_t> &out, uint32_t mask, int ch, int64_t frames) {
    const uint32_t voice = (mask & ULO_VS_CH_FC) ? ULO_VS_CH_FC : (ULO_VS_CH_FL | ULO_VS_CH_FR);
    // The bed: pink noise 14 dB below the pink signal, on the other channels.
    fill_pink(out, mask, ch, frames, kTestSignalPeak24 / 17 / 5, 500, voice);
    const std::vector<int32_t> v = speech(frames, 77);
    int k = 0;
    for (uint32_t bit = 1; bit <= ULO_VS_CH_SR; bit <<= 1) {
        if (!(mask & bit)) continue;
        if (bit & voice)
            for (int64_t f = 0; f < frames; ++f) out[static_cast<size_t>(f * ch + k)] = to_word(v[static_cast<size_t>(f)]);
        ++k;
    }
}

}  // namespace

std::span<const test_signal_info> test_signals() { return kSignals; }

std::vector<int32_t> make_test_signal(test_signal s, uint32_t mask, int64_t frames) {
    const int ch = channel_count(mask);
    std::vector<int32_t> out(static_cast<size_t>(frames * ch), 0);
    switch (s) {
        case test_signal::pink: fill_pink(out, mask, ch, frames, kTestSignalPeak24 / 17, 1, 0); break;
        case test_signal::chord: fill_chord(out, mask, ch, frames); break;
        case test_signal::dialogue: fill_dialogue(out, mask, ch, frames); break;
    }
    return out;
}

}  // namespace ulo_front
