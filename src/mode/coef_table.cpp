// coef_table.cpp - the one shared, read-only copy of the coefficient table.
//
// The shelf and damping sets are the tuned values; the binaural arrays come
// from coef_hrtf_arrays.inc, which tools/hrtf_gen writes from the MIT KEMAR
// measurements. The banks are built at compile time (constinit), so they
// live in read-only data and no instance ever copies them.
#include "mode/coef_table.h"

namespace ulo {

namespace {

#include "mode/coef_hrtf_arrays.inc"

template <int Len, int Skip>
constexpr coef_bank make_bank(const int16_t (&shelf_a)[5], const int16_t (&shelf_b)[5],
                              const int16_t (&damp)[3], const int16_t (&mode1)[4][Len],
                              const int16_t (&mode0)[4][Len]) {
    static_assert(Len <= kHrtfMaxLen);
    static_assert(Skip + kHrtfTaps <= Len, "the filter reads inside the arrays");
    coef_bank b{};
    for (int i = 0; i < 5; ++i) b.shelf_a[i] = shelf_a[i];
    for (int i = 0; i < 5; ++i) b.shelf_b[i] = shelf_b[i];
    for (int i = 0; i < 3; ++i) b.damp[i] = damp[i];
    for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < Len; ++j) {
            b.hrtf_mode1[k][j] = mode1[k][j];
            b.hrtf_mode0[k][j] = mode0[k][j];
        }
    }
    b.hrtf_len = Len;
    b.hrtf_taps = kHrtfTaps;
    b.hrtf_skip = Skip;
    return b;
}

// Shelf sets {c0 x[n], c1 x[n-1], c2 x[n-2], c3 y[n-1], c4 y[n-2]}, damping
// sets {d0 t[n], d1 t[n-1], d2 y[n-1]}, all Q15.
constexpr int16_t kShelfA44k[5] = {25962, -22922, 755, 16192, -484};
constexpr int16_t kShelfB44k[5] = {23706, -9027, -5522, 15175, -2211};
constexpr int16_t kDamp44k[3] = {9918, 1769, 21079};
constexpr int16_t kShelfA48k[5] = {27690, -20060, -170, 14979, 418};
constexpr int16_t kShelfB48k[5] = {24384, -9006, -5732, 16410, -1811};
constexpr int16_t kDamp48k[3] = {17858, 2949, 11927};

}  // namespace

constinit const int32_t ring_sizes[2][3] = {
    {2048, 1024, 512},  // ring length, words
    {2047, 1023, 511},  // ring mask
};

// At 48000 Hz the filter starts three elements in: the arrays are sampled
// for that rate with the same 32 taps spread over a little more time.
constinit const coef_bank kCoefBank44k =
    make_bank<kHrtfLen44k, 0>(kShelfA44k, kShelfB44k, kDamp44k, kHrtf44kMode1, kHrtf44kMode0);
constinit const coef_bank kCoefBank48k =
    make_bank<kHrtfLen48k, 3>(kShelfA48k, kShelfB48k, kDamp48k, kHrtf48kMode1, kHrtf48kMode0);

const coef_bank *coef_bank_for_rate(int32_t sample_rate) {
    switch (sample_rate) {
        case 44100: return &kCoefBank44k;
        case 48000: return &kCoefBank48k;
        default: return nullptr;
    }
}

}  // namespace ulo
