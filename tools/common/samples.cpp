#include "samples.h"

#include <algorithm>
#include <cmath>

#include "channels.h"
#include "ulo_vs.h"

namespace ulo_front {

int32_t word_at_width(double x, int bits, bool &clamped) {
    clamped = false;
    if (std::isnan(x)) return 0;
    // Steps from zero to full scale: 2^(bits-1), exact (no library call per sample).
    const double steps = static_cast<double>(int64_t{1} << (bits - 1));
    const double v = std::nearbyint(x * steps);
    const double c = std::clamp(v, -steps, steps - 1.0);
    clamped = c != v;
    // c fits the width, so scaling back to the top bits stays in 32 bits.
    return static_cast<int32_t>(static_cast<int64_t>(c) * (int64_t{1} << (32 - bits)));
}

int32_t word_from_float(double x, bool &clamped) { return word_at_width(x, 24, clamped); }

int32_t word_from_float(double x) {
    bool clamped = false;
    return word_at_width(x, 24, clamped);
}

int16_t s16_from_word(int32_t w) {
    bool clamped = false;
    return static_cast<int16_t>(word_at_width(sample_from_word(w), 16, clamped) / 65536);
}

int16_t q15_scaled(int16_t gain, double db) {
    const double v = std::round(static_cast<double>(gain) * std::pow(10.0, db / 20.0));
    return static_cast<int16_t>(std::clamp(v, -32767.0, 32767.0));
}

downmix::downmix(uint32_t mask) : channels_(channel_count(mask)), stereo_(mask == kMaskStereo) {
    constexpr double h = 0.70710678118654752;  // -3 dB
    double l[8] = {}, r[8] = {};
    int k = 0;
    for (uint32_t rest = mask; rest != 0 && k < 8; rest &= rest - 1, ++k) {
        const uint32_t bit = rest & (~rest + 1);
        if (bit == ULO_VS_CH_FL) l[k] = 1;
        if (bit == ULO_VS_CH_FR) r[k] = 1;
        if (bit == ULO_VS_CH_FC) l[k] = r[k] = h;
        if (bit == ULO_VS_CH_BL || bit == ULO_VS_CH_SL) l[k] = h;
        if (bit == ULO_VS_CH_BR || bit == ULO_VS_CH_SR) r[k] = h;
        if (bit == ULO_VS_CH_BC) l[k] = r[k] = 0.5;
    }
    double sum_l = 0, sum_r = 0;
    for (int i = 0; i < 8; ++i) {
        sum_l += l[i];
        sum_r += r[i];
    }
    for (int i = 0; i < 8; ++i) {
        left_q30_[i] = sum_l > 0 ? static_cast<int32_t>(std::floor(l[i] / sum_l * 1073741824.0)) : 0;
        right_q30_[i] = sum_r > 0 ? static_cast<int32_t>(std::floor(r[i] / sum_r * 1073741824.0)) : 0;
    }
}

void downmix::frame(const int32_t *in, int32_t &left, int32_t &right) const {
    if (stereo_) {
        left = in[0];
        right = in[1];
        return;
    }
    // Each product is below 2^61 and the gains of a side add up to at most
    // 2^30, so the sums stay within 64 bits and the results within 32.
    int64_t l = 0, r = 0;
    for (int i = 0; i < channels_; ++i) {
        l += static_cast<int64_t>(in[i]) * left_q30_[i];
        r += static_cast<int64_t>(in[i]) * right_q30_[i];
    }
    left = static_cast<int32_t>((l + (int64_t{1} << 29)) >> 30);
    right = static_cast<int32_t>((r + (int64_t{1} << 29)) >> 30);
}

}  // namespace ulo_front
