// coef_table.h - the constant coefficient data every effect instance points
// into: ring sizes and, per sampling rate, the shelf, damping and binaural
// sets. All coefficients are signed Q15 (v stands for v / 32768).
#pragma once

#include <cstdint>

namespace ulo {

// Row 0: ring length in words, row 1: ring mask; the column is room 0..2.
extern const int32_t ring_sizes[2][3];

inline constexpr int kHrtfLen44k = 32;
inline constexpr int kHrtfLen48k = 36;
inline constexpr int kHrtfMaxLen = kHrtfLen48k;
inline constexpr int kHrtfTaps = 32;

struct coef_bank {
    int16_t shelf_a[5];                  // {c0 x[n], c1 x[n-1], c2 x[n-2], c3 y[n-1], c4 y[n-2]}
    int16_t shelf_b[5];
    int16_t damp[3];                     // {d0 t[n], d1 t[n-1], d2 y[n-1]}
    int16_t hrtf_mode1[4][kHrtfMaxLen];  // front sum, front difference, rear sum, rear difference
    int16_t hrtf_mode0[4][kHrtfMaxLen];
    int32_t hrtf_len;                    // elements per array: 32 at 44100 Hz, 36 at 48000 Hz
    int32_t hrtf_taps;                   // taps the binaural filter runs: 32 at both rates
    int32_t hrtf_skip;                   // elements it skips first: 0 at 44100 Hz, 3 at 48000 Hz
};

extern const coef_bank kCoefBank44k;
extern const coef_bank kCoefBank48k;

// The bank for a sampling rate, or nullptr for a rate the effect does not
// take (44100 and 48000 Hz only).
const coef_bank *coef_bank_for_rate(int32_t sample_rate);

}  // namespace ulo
