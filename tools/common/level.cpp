#include "level.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "channels.h"
#include "presets.h"

namespace ulo_front {

namespace {

constexpr level_entry kTable[] = {
#include "level_table.inc"
};

// The interpolator: values at j + 1/4, j + 2/4 and j + 3/4 from the frames
// j - 7 .. j + 8, Q16 (each phase sums to exactly 65536). Kaiser window,
// beta 7, over +-8 frames.
constexpr int32_t kPhases[3][true_peak_limiter::kTaps] = {
    {-57, 218, -584, 1299, -2602, 5050, -10899, 58823, 19116, -7207, 3618, -1855, 887, -368, 119, -22},
    {-52, 231, -660, 1524, -3112, 6037, -12400, 41200, 41200, -12400, 6037, -3112, 1524, -660, 231, -52},
    {-22, 119, -368, 887, -1855, 3618, -7207, 19116, 58823, -10899, 5050, -2602, 1299, -584, 218, -57},
};
// The sum of the magnitudes of a phase's taps is below 2: a segment whose
// frames all lie within half the ceiling cannot reach it between them.
constexpr int kTapMagnitudeBound = 2;

constexpr int32_t kReleaseShift = 12;

int32_t magnitude(int32_t v) { return v < 0 ? -v : v; }  // |v| <= 2^28: no overflow

bool same_preset(const vs_info &a, const vs_info &p) {
    for (int m = 0; m < 2; ++m)
        if (a.room[m] != p.room[m] || a.shelf_type[m] != p.shelf_type[m] || a.no_damp[m] != p.no_damp[m] ||
            a.sur_enh[m] != p.sur_enh[m] || a.cross_level[m] != p.cross_level[m])
            return false;
    return true;
}

}  // namespace

std::span<const level_entry> level_table() { return kTable; }

void scale_by_strength(vs_info &info, int strength) {
    auto scaled = [strength](int16_t g) {
        return static_cast<int16_t>((static_cast<int32_t>(g) * strength + kStrengthFull / 2) / kStrengthFull);
    };
    for (int m = 0; m < 2; ++m) {
        info.delay_gain_front[m] = scaled(info.delay_gain_front[m]);
        info.delay_gain_back[m] = scaled(info.delay_gain_back[m]);
        info.direct_gain[m] = scaled(info.direct_gain[m]);
    }
}

std::array<int32_t, 2> balance_gains_q16(int balance_q16, int balance_cdb) {
    if (balance_cdb > 0) return {kUnityQ16, balance_q16};
    if (balance_cdb < 0) return {balance_q16, kUnityQ16};
    return {kUnityQ16, kUnityQ16};
}

int32_t matched_gain_q16(const vs_info &info, int32_t mode, int strength, bool mono_input) {
    return matched_level_of(info, mode, strength, mono_input).gain_q16;
}

matched_level matched_level_of(const vs_info &info, int32_t mode, int strength, bool mono_input) {
    matched_level out;
    if (ULO_VS_IS_PASS_THROUGH(info.strategy, info.override) || mode < 0 || mode > 1) return out;
    const preset *p = &preset_for_strategy(info.strategy);
    for (const preset &q : presets())
        if (same_preset(info, q.info)) p = &q;
    const int32_t strategy = info.strategy == ULO_VS_STRATEGY_HEADPHONE ? 0 : 1;
    strength = std::clamp(strength, 0, kStrengthFull);
    const uint32_t key = mono_input && info.ch_mask == ULO_VS_STEREO_ONLY_CH_MASK ? kMonoInputMask : info.ch_mask;
    // The measured strengths next to this one, below (or at) and above.
    const level_entry *lo = nullptr, *hi = nullptr;
    for (const level_entry &e : kTable) {
        if (std::strcmp(e.preset, p->name) != 0 || e.strategy != strategy || e.mode != mode ||
            e.rate != info.sample_rate || e.mask != key)
            continue;
        if (e.strength <= strength && (!lo || e.strength > lo->strength)) lo = &e;
        if (e.strength >= strength && (!hi || e.strength < hi->strength)) hi = &e;
    }
    if (!lo && !hi) return out;
    if (!lo) lo = hi;
    if (!hi) hi = lo;
    const std::array<int32_t, 2> blo = balance_gains_q16(lo->balance_q16, lo->balance_cdb);
    const std::array<int32_t, 2> bhi = balance_gains_q16(hi->balance_q16, hi->balance_cdb);
    int64_t g = lo->gain_q16;
    std::array<int64_t, 2> b{blo[0], blo[1]};
    if (hi->strength != lo->strength) {
        const int64_t num = strength - lo->strength, den = hi->strength - lo->strength;
        g += static_cast<int64_t>(hi->gain_q16 - lo->gain_q16) * num / den;
        for (int i = 0; i < 2; ++i) b[i] += (bhi[i] - blo[i]) * num / den;
    }
    const int16_t post = preset_record(*p, info.ch_mask, info.sample_rate).post_gain[mode];
    const int16_t actual = info.post_gain[mode];
    if (actual == 0) return out;
    g = g * post / actual;
    out.gain_q16 = static_cast<int32_t>(std::clamp<int64_t>(g < 0 ? -g : g, 0, int64_t{32} * kUnityQ16));
    out.centre_q16 = static_cast<int32_t>(std::clamp<int64_t>(b[0], 0, kUnityQ16));
    out.rest_q16 = static_cast<int32_t>(std::clamp<int64_t>(b[1], 0, kUnityQ16));
    return out;
}

void true_peak_limiter::reset() {
    x_.fill(0);
    need_.fill(kUnityQ30);
    held_.fill(kUnityQ30);
    held_sum_ = int64_t{kHold} * kUnityQ30;
    last_held_ = kUnityQ30;
    below_unity_ = 0;
    prev_segment_ = 0;
    n_ = 0;
    reduced_ = saturated_ = 0;
    deepest_ = kUnityQ30;
}

// The largest magnitude of the three interpolated points between frames j
// and j + 1 over both channels, rounded up to a 24-bit step; 0 when the
// frames around lie within half the ceiling (no point can reach it).
int32_t true_peak_limiter::segment_peak(uint32_t j) const {
    const uint32_t first = j - (kTaps / 2 - 1);
    int32_t around = 0;
    for (int t = 0; t < kTaps; ++t) {
        const uint32_t at = ((first + static_cast<uint32_t>(t)) % kRing) * 2;
        around = std::max({around, magnitude(x_[at]), magnitude(x_[at + 1])});
    }
    if (int64_t{around} * kTapMagnitudeBound <= kCeiling24) return 0;
    int64_t peak = 0;
    for (const auto &phase : kPhases)
        for (int c = 0; c < 2; ++c) {
            int64_t acc = 0;
            for (int t = 0; t < kTaps; ++t)
                acc += int64_t{phase[t]} * x_[((first + static_cast<uint32_t>(t)) % kRing) * 2 + c];
            peak = std::max(peak, acc < 0 ? -acc : acc);
        }
    return static_cast<int32_t>((peak + 65535) >> 16);
}

void true_peak_limiter::frame(const int32_t *in24, int32_t *out_words) {
    const uint32_t m = n_++;
    x_[(m % kRing) * 2] = in24[0];
    x_[(m % kRing) * 2 + 1] = in24[1];
    // The frame j = m - kTaps / 2 now has both of its neighbouring segments.
    const uint32_t j = m - kTaps / 2;
    const int32_t segment = segment_peak(j);
    const int32_t peak = std::max({magnitude(x_[(j % kRing) * 2]), magnitude(x_[(j % kRing) * 2 + 1]),
                                   prev_segment_, segment});
    prev_segment_ = segment;
    const int32_t need =
        peak > kCeiling24 ? static_cast<int32_t>((int64_t{kCeiling24} << 30) / peak) : kUnityQ30;
    int32_t &slot = need_[j % kHold];
    below_unity_ += (need < kUnityQ30) - (slot < kUnityQ30);
    slot = need;
    // Frame i = j - kHold + 1: the smallest need within i .. j, then the
    // release, then the mean over i - kHold + 1 .. i.
    const uint32_t i = j - (kHold - 1);
    int32_t hold = kUnityQ30;
    if (below_unity_ > 0) hold = *std::min_element(need_.begin(), need_.end());
    const int32_t released = last_held_ + ((kUnityQ30 - last_held_) >> kReleaseShift) + 1;
    hold = std::min({hold, released, kUnityQ30});
    last_held_ = hold;
    int32_t &h = held_[i % kHold];
    held_sum_ += hold - h;
    h = hold;
    const auto gain = static_cast<int32_t>(held_sum_ / kHold);
    deepest_ = std::min(deepest_, gain);
    for (int c = 0; c < 2; ++c) {
        const int32_t x = x_[(i % kRing) * 2 + c];
        int64_t y = x;
        if (gain < kUnityQ30) {
            y = (int64_t{x} * gain + (int64_t{1} << 29)) >> 30;
            if (y != x) ++reduced_;
        }
        if (y > 0x7fffff || y < -0x800000) {
            ++saturated_;
            y = std::clamp<int64_t>(y, -0x800000, 0x7fffff);
        }
        out_words[c] = static_cast<int32_t>(static_cast<uint32_t>(y) << 8);
    }
}

void true_peak_limiter::process(const int32_t *in24, int32_t *out_words, int64_t frames) {
    for (int64_t f = 0; f < frames; ++f) frame(in24 + 2 * f, out_words + 2 * f);
}

}  // namespace ulo_front
