#include "level.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "channels.h"
#include "peak_interp.h"
#include "presets.h"

namespace ulo_front {

namespace {

constexpr level_entry kTable[] = {
#include "level_table.inc"
};

// The sum of the magnitudes of a phase's taps is below 2: a segment whose
// frames all lie within half the ceiling cannot reach it between them.
constexpr int kTapMagnitudeBound = 2;
constexpr int32_t kNear24 = true_peak_limiter::kCeiling24 / kTapMagnitudeBound;

static_assert(true_peak_limiter::kTaps == kInterpTaps);

constexpr int32_t kReleaseShift = 12;

// floor(C * 2^30 / peak) for a peak above the ceiling C (below 2^30):
// the quotient of one IEEE double division (C * 2^30 < 2^53 and the peak
// are exact in a double, so it is within one of the true quotient), then
// made exact in integers. Cheaper than a 64-bit integer division, which is
// a library call on 32-bit ARM.
int32_t gain_for_peak(int32_t peak) {
    constexpr int64_t n = int64_t{true_peak_limiter::kCeiling24} << 30;
    auto q = static_cast<int64_t>(static_cast<double>(n) / static_cast<double>(peak));
    while (q * peak > n) --q;
    while ((q + 1) * peak <= n) ++q;
    return static_cast<int32_t>(q);
}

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
    left_.fill(0);
    right_.fill(0);
    near_.fill(0);
    near_count_ = 0;
    kept_peak_.fill(0);
    kept_frame_.fill(0);
    kept_first_ = kept_count_ = 0;
    need_peak_ = 0;
    need_ = kUnityQ30;
    held_.fill(kUnityQ30);
    held_sum_ = int64_t{kHold} * kUnityQ30;
    last_held_ = kUnityQ30;
    prev_segment_ = 0;
    n_ = 0;
    reduced_ = saturated_ = 0;
    deepest_ = kUnityQ30;
}

// The largest magnitude of the three interpolated points between frames j
// and j + 1 over both channels, rounded up to a 24-bit step; 0 when the
// frames around lie within half the ceiling (no point can reach it).
int32_t true_peak_limiter::segment_peak(uint32_t j) const {
    if (near_count_ == 0) return 0;
    const uint32_t first = (j - (kTaps / 2 - 1)) % kRing;
    const int64_t peak = std::max(segment_peak_q16(&left_[first]), segment_peak_q16(&right_[first]));
    return static_cast<int32_t>((peak + 65535) >> 16);
}

void true_peak_limiter::frame(const int32_t *in24, int32_t *out_words) {
    const uint32_t m = n_++;
    const uint32_t at = m % kRing;
    left_[at] = left_[at + kRing] = in24[0];
    right_[at] = right_[at + kRing] = in24[1];
    // The latest kTaps frames, m - kTaps + 1 .. m, are the reach of the
    // segment found below.
    const uint8_t near = std::max(magnitude(in24[0]), magnitude(in24[1])) > kNear24;
    near_count_ += near - near_[(m - kTaps) % kRing];
    near_[at] = near;
    // The frame j = m - kTaps / 2 now has both of its neighbouring segments.
    const uint32_t j = m - kTaps / 2;
    const int32_t segment = segment_peak(j);
    const int32_t peak = std::max({magnitude(left_[j % kRing]), magnitude(right_[j % kRing]), prev_segment_, segment});
    prev_segment_ = segment;
    // A frame whose peak p exceeds the ceiling needs the gain C / p; the
    // smallest need within the window j - kHold + 1 .. j is that of the
    // window's largest peak, kept as the peaks come (a peak drops the kept
    // ones that are no larger; the oldest leaves with the window), so the
    // division is made only when that peak changes.
    if (kept_count_ > 0 && j - kept_frame_[kept_first_] >= static_cast<uint32_t>(kHold)) {
        kept_first_ = (kept_first_ + 1) % kHold;
        --kept_count_;
    }
    if (peak > kCeiling24) {
        while (kept_count_ > 0 && kept_peak_[(kept_first_ + kept_count_ - 1) % kHold] <= peak) --kept_count_;
        const uint32_t at_end = (kept_first_ + kept_count_) % kHold;
        kept_peak_[at_end] = peak;
        kept_frame_[at_end] = j;
        ++kept_count_;
    }
    // Frame i = j - kHold + 1: the smallest need within i .. j, then the
    // release, then the mean over i - kHold + 1 .. i.
    const uint32_t i = j - (kHold - 1);
    int32_t hold = kUnityQ30;
    if (kept_count_ > 0) {
        const int32_t largest = kept_peak_[kept_first_];
        if (largest != need_peak_) {
            need_peak_ = largest;
            need_ = gain_for_peak(largest);
        }
        hold = need_;
    }
    const int32_t released = last_held_ + ((kUnityQ30 - last_held_) >> kReleaseShift) + 1;
    hold = std::min({hold, released, kUnityQ30});
    last_held_ = hold;
    int32_t &h = held_[i % kHold];
    held_sum_ += hold - h;
    h = hold;
    const auto gain = static_cast<int32_t>(held_sum_ / kHold);
    deepest_ = std::min(deepest_, gain);
    for (int c = 0; c < 2; ++c) {
        const int32_t x = (c == 0 ? left_ : right_)[i % kRing];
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
