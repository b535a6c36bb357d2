// The pipeline's measuring stage: integrated loudness (libebur128) and
// true peak (libebur128's, and from the signal oversampled eight times).
#pragma once

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/resample/soxr_stream.h"
#include "ulo_vs.h"

namespace render {

// Integrated loudness (EBU R128, ITU-R BS.1770) of interleaved words, and
// with true_peak the largest true peak over all channels.
class loudness_meter {
public:
    loudness_meter(uint32_t mask, int channels, unsigned rate, bool true_peak) {
        st_ = ebur128_init(static_cast<unsigned>(channels), rate,
                           true_peak ? (EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK) : EBUR128_MODE_I);
        if (!st_) return;
        // Channel weights by position: the surround pair of 5.1 and quad and
        // the side pair of 7.1 count 1.41 (+1.5 dB), the back pair of 7.1 and
        // the back centre 1, the LFE not at all.
        const bool has_side = (mask & (ULO_VS_CH_SL | ULO_VS_CH_SR)) != 0;
        unsigned k = 0;
        for (uint32_t bit = 1; bit != 0 && k < static_cast<unsigned>(channels); bit <<= 1) {
            if (!(mask & bit)) continue;
            int type = EBUR128_UNUSED;
            switch (bit) {
                case ULO_VS_CH_FL: type = EBUR128_LEFT; break;
                case ULO_VS_CH_FR: type = EBUR128_RIGHT; break;
                case ULO_VS_CH_FC: type = EBUR128_CENTER; break;
                case ULO_VS_CH_BL: type = has_side ? EBUR128_Mp135 : EBUR128_LEFT_SURROUND; break;
                case ULO_VS_CH_BR: type = has_side ? EBUR128_Mm135 : EBUR128_RIGHT_SURROUND; break;
                case ULO_VS_CH_BC: type = EBUR128_Mp180; break;
                case ULO_VS_CH_SL: type = EBUR128_LEFT_SURROUND; break;
                case ULO_VS_CH_SR: type = EBUR128_RIGHT_SURROUND; break;
                default: break;
            }
            ebur128_set_channel(st_, k++, type);
        }
        channels_ = channels;
    }
    ~loudness_meter() {
        if (st_) ebur128_destroy(&st_);
    }
    loudness_meter(const loudness_meter &) = delete;
    loudness_meter &operator=(const loudness_meter &) = delete;
    bool ok() const { return st_ != nullptr; }
    void add(const int32_t *s, int64_t frames) {
        if (st_) ebur128_add_frames_int(st_, s, static_cast<size_t>(frames));
    }
    double integrated() const {
        double l = -HUGE_VAL;
        if (st_ && ebur128_loudness_global(st_, &l) != EBUR128_SUCCESS) l = -HUGE_VAL;
        return l;
    }
    double true_peak() const {  // linear, 1.0 full scale
        double peak = 0;
        for (int c = 0; st_ && c < channels_; ++c) {
            double p = 0;
            if (ebur128_true_peak(st_, static_cast<unsigned>(c), &p) == EBUR128_SUCCESS) peak = std::max(peak, p);
        }
        return peak;
    }

private:
    ebur128_state *st_ = nullptr;
    int channels_ = 0;
};

// The true peak of interleaved stereo words, from the signal resampled to
// eight times its rate (libsoxr, high quality): libebur128 oversamples 48
// kHz only four times, which can read a peak a little low.
class true_peak_meter {
public:
    explicit true_peak_meter(double rate) : s_(rate, rate * kFactor, 2, ulo_resample::output_words::float64) {}
    true_peak_meter(const true_peak_meter &) = delete;
    true_peak_meter &operator=(const true_peak_meter &) = delete;
    bool ok() const { return s_.ok(); }
    void add(const int32_t *s, int64_t frames) {
        size_t left = static_cast<size_t>(frames);
        while (s_.ok() && left > 0) {
            size_t idone = 0, odone = 0;
            out_.resize(2 * (left * kFactor + 256));
            if (s_.process(s, left, &idone, out_.data(), out_.size() / 2, &odone)) return;
            take(odone);
            s += 2 * idone;
            left -= idone;
        }
    }
    double peak() {  // linear, 1.0 full scale; ends the input
        for (size_t odone = 1; s_.ok() && odone > 0;) {
            out_.resize(2 * 4096);
            if (s_.process(nullptr, 0, nullptr, out_.data(), 4096, &odone)) break;
            take(odone);
        }
        return peak_;
    }

private:
    static constexpr size_t kFactor = 8;
    void take(size_t frames) {
        for (size_t i = 0; i < 2 * frames; ++i) peak_ = std::max(peak_, std::fabs(out_[i]));
    }
    ulo_resample::stream s_;
    std::vector<double> out_;
    double peak_ = 0;
};

}  // namespace render
