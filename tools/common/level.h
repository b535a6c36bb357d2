// What a front-end does after the effect so that switching it on does not
// make the sound quieter, and nothing goes over full scale:
//
//   effect words --x matched gain (Q16)--+
//                                        +--> true-peak limiter --> words
//   down-mix (off signal, crossfade) ----+      (-1 dBTP, 4x, look-ahead)
//
// The matched gain comes from a table measured with tools/level (libebur128,
// K-weighted and gated, on the program set of test_signals.h): for each
// preset, strategy, mode, rate, input layout (and, for the platform
// virtualizer, strength) the gain that brings the effect at full strength to
// the integrated loudness of the plain stereo down-mix of the same input.
// The table is data (level_table.inc, with the command that measured it);
// nothing here computes a logarithm or a power at run time, so the matched
// output is the same word for word on every machine.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "ulo_vs.h"

namespace ulo_front {

inline constexpr int32_t kUnityQ16 = 65536;

// How a front-end sets its output level: matched to the down-mix (with the
// limiter), or the library's own level, bit for bit.
enum class level_mode { matched, library };

// The table's key for mono input, which the effect plays as stereo with
// left equal to right (all of it a phantom centre): its own entries.
inline constexpr uint32_t kMonoInputMask = ULO_VS_CH_FC;

// Strength of the platform virtualizer, 0..kStrengthFull.
inline constexpr int kStrengthFull = 1000;

// Scales the ambience (both delay gains) and the delayed direct signal of
// both modes by strength / kStrengthFull, rounded to the nearest step (0
// leaves the binaural path alone).
void scale_by_strength(vs_info &info, int strength);

// One measured entry: the gain (Q16, and in hundredths of a dB) that brings
// the effect's output to the down-mix's loudness.
struct level_entry {
    const char *preset;  // "headphone", "speaker"
    int32_t strategy;    // 0 headphone, 1 loudspeaker (2 plays as 1)
    int32_t mode;
    int32_t rate;
    uint32_t mask;       // the effect's input mask, or kMonoInputMask
    int16_t strength;    // kStrengthFull except for the virtualizer's steps
    int16_t gain_cdb;    // 20 log10(gain) x 100, as measured
    int32_t gain_q16;    // the gain applied: round(65536 x 10^(gain_cdb / 2000))
    int16_t spread_cdb;  // largest minus smallest difference over the program set
    // The centre's balance against the other channels at the effect's
    // input (layouts with a centre channel; 0 elsewhere), in hundredths of
    // a dB: the effect plays the centre through its direct path, quieter
    // against the rest than the down-mix's 0.71 per side. Positive: the
    // other channels are attenuated by it (the centre stays, so it cannot
    // clip); negative: the centre is. balance_q16 is the attenuation,
    // round(65536 x 10^(-|balance_cdb| / 2000)).
    int16_t balance_cdb;
    int32_t balance_q16;
};
std::span<const level_entry> level_table();

// The matched gain for a record: the entry of the preset the record was
// made from (the preset whose room, shelf, damping, enhancement and cross
// level it has; else the one that suits its strategy), its strategy, mode,
// rate and layout, interpolated linearly between the measured strengths,
// and corrected by the ratio of the preset's post_gain to the record's
// (the effect's output scales with it exactly). mono_input: stereo made
// of one channel (the mono entries). Pass-through, a mask or rate the
// table has no entry for, and a post_gain of 0 give unity.
int32_t matched_gain_q16(const vs_info &info, int32_t mode, int strength = kStrengthFull, bool mono_input = false);

// The matched level in full: the gain after the effect and the input
// balance before it (Q16 gains on the centre channel and on the others,
// at most unity), from the same entries as matched_gain_q16 (the balance
// interpolated between strengths too). Unity everywhere where
// matched_gain_q16 gives unity, and for layouts without a centre channel.
struct matched_level {
    int32_t gain_q16 = kUnityQ16;
    int32_t centre_q16 = kUnityQ16;
    int32_t rest_q16 = kUnityQ16;
};
matched_level matched_level_of(const vs_info &info, int32_t mode, int strength = kStrengthFull, bool mono_input = false);

// The Q16 attenuations of a balance in hundredths of a dB (see
// level_entry::balance_cdb): {centre, rest}.
std::array<int32_t, 2> balance_gains_q16(int balance_q16, int balance_cdb);

// One input sample times a Q16 gain of at most unity, rounded to the
// nearest (halves upwards): (x * g + 2^15) >> 16, in 64 bits,
// so no word can overflow.
inline int32_t balanced_word(int32_t x, int32_t g_q16) {
    return static_cast<int32_t>((static_cast<int64_t>(x) * g_q16 + (int64_t{1} << 15)) >> 16);
}

// A look-ahead true-peak limiter for stereo, integer arithmetic only.
//
// In: interleaved stereo in 24-bit steps with headroom (|v| <= kMaxIn24).
// Out: the effect's words (24 bits in the top of 32), kLatency frames later.
// Peaks are looked for in every sample and at the three points between
// neighbours of a 4x oversampling (a 16-tap Kaiser-windowed sinc per phase,
// Q16); a frame whose peak p exceeds the ceiling C needs the gain C / p
// (Q30, rounded down). The gain applied to a frame is the mean over
// kHold frames of the smallest needed gain within the kHold frames that
// follow, with an exponential release of about 4096 frames: the gain falls
// linearly over kHold frames ahead of a peak, reaches what the peak needs
// on it, and never steps. Both channels share one gain (the image stays).
// Where no peak in reach exceeds the ceiling the gain is exactly unity and
// the output is the input itself (shifted into the top 24 bits); outputs
// beyond 24 bits saturate (counted in saturated()).
// No allocation: the history lives in the object. Not thread-safe.
class true_peak_limiter {
public:
    static constexpr int kTaps = 16;
    static constexpr int kHold = 64;
    static constexpr int kLatency = kTaps / 2 + kHold - 1;
    // -1.2 dBFS in 24-bit steps: 0.2 dB below -1 dBTP, room for the
    // difference between this interpolator and a meter's.
    static constexpr int32_t kCeiling24 = 7306172;
    static constexpr int32_t kMaxIn24 = 1 << 28;
    static constexpr int32_t kUnityQ30 = 1 << 30;

    true_peak_limiter() { reset(); }
    void reset();
    void process(const int32_t *in24, int32_t *out_words, int64_t frames);
    // Output samples the limiter changed (its gain below unity), and those
    // saturated at 24 bits, since the object was made or reset.
    int64_t reduced() const { return reduced_; }
    int64_t saturated() const { return saturated_; }
    // The smallest gain applied so far (Q30; kUnityQ30 if none below it).
    int32_t deepest_q30() const { return deepest_; }

private:
    void frame(const int32_t *in24, int32_t *out_words);
    int32_t segment_peak(uint32_t j) const;

    static constexpr int kRing = 128;  // > kLatency + kTaps, a power of two
    // Each channel's latest kRing frames, every frame stored twice (at p
    // and p + kRing), so that any kTaps frames in a row lie side by side.
    std::array<int32_t, 2 * kRing> left_{}, right_{};
    // Frames within reach of the ceiling between neighbours (a magnitude
    // above kCeiling24 / kTapMagnitudeBound), and how many of the latest
    // kTaps frames are such.
    std::array<uint8_t, kRing> near_{};
    int near_count_ = 0;
    // The peaks above the ceiling of the latest kHold frames that a later,
    // no smaller peak has not yet replaced: descending from the oldest, in
    // a ring (the window's largest peak, which needs the smallest gain, is
    // the oldest kept), and the gain the largest needs.
    std::array<int32_t, kHold> kept_peak_{};
    std::array<uint32_t, kHold> kept_frame_{};
    uint32_t kept_first_ = 0, kept_count_ = 0;
    int32_t need_peak_ = 0, need_ = kUnityQ30;
    std::array<int32_t, kHold> held_{};
    int64_t held_sum_ = int64_t{kHold} * kUnityQ30;
    int32_t last_held_ = kUnityQ30;
    int32_t prev_segment_ = 0;
    uint32_t n_ = 0;       // frames taken in
    int64_t reduced_ = 0, saturated_ = 0;
    int32_t deepest_ = kUnityQ30;
};

// The effect's words x the matched gain, in 24-bit steps, rounded to the
// nearest and clamped to the limiter's input range.
inline int32_t matched24(int32_t word, int32_t gain_q16) {
    const int64_t v = (static_cast<int64_t>(word) * gain_q16 + (int64_t{1} << 23)) >> 24;
    return static_cast<int32_t>(v > true_peak_limiter::kMaxIn24    ? true_peak_limiter::kMaxIn24
                                : v < -true_peak_limiter::kMaxIn24 ? -true_peak_limiter::kMaxIn24
                                                                   : v);
}

}  // namespace ulo_front
