// The constant coefficient table, checked against what defines it rather
// than against a copy of its data: the ring sizes follow from the 2048-word
// ring, the shelf and damping sets from their magnitudes at the stated
// frequencies and from running them in Q15, and the binaural arrays from
// their telling rows (the fixed first eight elements, the peak and the sum
// of the elements read) and the shape every array keeps. The remaining
// binaural elements are the table generator's to choose: any array that
// keeps these facts passes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <type_traits>

#include "kernels/fixed.h"
#include "mode/coef_table.h"

namespace ulo {
namespace {

// Every coefficient is a signed 16-bit Q15 value, every ring size a signed
// 32-bit integer.
static_assert(std::is_same_v<std::remove_all_extents_t<decltype(coef_bank::shelf_a)>, int16_t>);
static_assert(std::is_same_v<std::remove_all_extents_t<decltype(coef_bank::shelf_b)>, int16_t>);
static_assert(std::is_same_v<std::remove_all_extents_t<decltype(coef_bank::damp)>, int16_t>);
static_assert(std::is_same_v<std::remove_all_extents_t<decltype(coef_bank::hrtf_mode0)>, int16_t>);
static_assert(std::is_same_v<std::remove_all_extents_t<decltype(coef_bank::hrtf_mode1)>, int16_t>);
static_assert(std::is_same_v<std::remove_all_extents_t<decltype(ring_sizes)>, const int32_t>);

constexpr int kRingLineWords = 2048;  // every ring delay line, whatever the room
constexpr int kHistoryWords = 68;      // history each channel buffer keeps

// The telling rows of the binaural arrays.
struct ArrayFacts {
    int rate;
    int mode;
    int array;  // 0 front sum, 1 front difference, 2 rear sum, 3 rear difference
    int head[8];
    int peak_idx;
    int peak_val;
    int sum;
};

const ArrayFacts kArrays[] = {
    {44100, 1, 0, {106, 43, 167, -192, -139, -45, -231, -234}, 21, 8671, 14089},
    {44100, 1, 1, {-26, 289, -145, 198, -239, -171, -193, 198}, 21, -8733, -1273},
    {44100, 1, 2, {112, 336, -147, 489, -167, 240, 47, 218}, 19, 8577, 17405},
    {44100, 1, 3, {106, -90, 199, -209, 65, -74, 51, -186}, 19, -8807, -2423},
    {44100, 0, 0, {87, -70, 126, -196, -9, 63, -80, -223}, 21, 8494, 14781},
    {44100, 0, 1, {-47, 178, -188, 194, -109, -63, -42, 209}, 21, -8906, -575},
    {44100, 0, 2, {66, 334, -80, 477, -55, 241, 42, 216}, 19, 8641, 17823},
    {44100, 0, 3, {64, -90, 264, -221, 175, -73, 48, -184}, 19, -8743, -1991},
    {48000, 1, 0, {266, 211, -31, -45, -129, -163, -210, -4}, 22, 8877, 14786},
    {48000, 1, 1, {266, 211, -31, -45, -129, -163, -210, -4}, 25, 7978, -1322},
    {48000, 1, 2, {719, 460, -296, 611, -204, 159, -27, 375}, 20, 8893, 18844},
    {48000, 1, 3, {-205, 32, 224, -387, 200, -217, 269, -377}, 20, -9151, -1894},
    {48000, 0, 0, {-118, 77, -34, -14, -39, -5, -68, 29}, 22, 8118, 13776},
    {48000, 0, 1, {-118, 77, -34, -14, -39, -5, -68, 29}, 25, 7792, 17},
    {48000, 0, 2, {37, 279, -78, 474, -107, 277, -56, 340}, 20, 8299, 17246},
    {48000, 0, 3, {44, -51, 248, -260, 235, -158, 184, -324}, 20, -8427, -1917},
};

const int16_t *array_of(const coef_bank &b, int mode, int k) {
    return mode == 1 ? b.hrtf_mode1[k] : b.hrtf_mode0[k];
}

// |H| of a shelf set run as y[n] = c0 x[n] + c1 x[n-1] + c2 x[n-2] + c3 y[n-1]
// + c4 y[n-2] (Q15).
double shelf_mag(const int16_t *c, double f, double fs) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
    double q[5];
    for (int k = 0; k < 5; ++k) q[k] = c[k] / 32768.0;
    const std::complex<double> num = q[0] + q[1] * z1 + q[2] * z1 * z1;
    const std::complex<double> den = 1.0 - (q[3] * z1 + q[4] * z1 * z1);
    return std::abs(num / den);
}

// |H| of a damping set run as y[n] = d0 t[n] + d1 t[n-1] + d2 y[n-1] (Q15).
double damp_mag(const int16_t *d, double f, double fs) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
    const double q0 = d[0] / 32768.0, q1 = d[1] / 32768.0, q2 = d[2] / 32768.0;
    return std::abs((q0 + q1 * z1) / (1.0 - q2 * z1));
}

TEST(CoefTable, RingSizesByRoom) {
    for (int room = 0; room < 3; ++room) {
        SCOPED_TRACE(testing::Message() << "room " << room);
        const int32_t len = ring_sizes[0][room], mask = ring_sizes[1][room];
        // Each step of room halves the part of the ring in use, from all of it.
        EXPECT_EQ(len, kRingLineWords >> room);
        // With a power-of-two length, a masked index never leaves the ring
        // and reaches every word in use (mode selection's tests check that
        // the stages are given this mask).
        EXPECT_EQ(mask, len - 1);
    }
}

TEST(CoefTable, BankForRate) {
    EXPECT_EQ(coef_bank_for_rate(44100), &kCoefBank44k);
    EXPECT_EQ(coef_bank_for_rate(48000), &kCoefBank48k);
    for (int32_t rate : {0, -44100, 22050, 32000, 44099, 44101, 47999, 48001, 88200, 96000})
        EXPECT_EQ(coef_bank_for_rate(rate), nullptr) << rate;

    // 32 taps two samples apart in both banks; at 48000 Hz they start three
    // elements in and end on the last word of the history.
    struct Shape { const coef_bank *bank; int len, skip; };
    for (const Shape &s : {Shape{&kCoefBank44k, 32, 0}, Shape{&kCoefBank48k, 36, 3}}) {
        SCOPED_TRACE(testing::Message() << "bank of " << s.len);
        EXPECT_EQ(s.bank->hrtf_len, s.len);
        EXPECT_EQ(s.bank->hrtf_taps, 32);
        EXPECT_EQ(s.bank->hrtf_skip, s.skip);
        EXPECT_LE(s.bank->hrtf_len, kHrtfMaxLen);
        EXPECT_LE(s.bank->hrtf_skip + s.bank->hrtf_taps, s.bank->hrtf_len);
        EXPECT_LE(2 * (s.bank->hrtf_skip + s.bank->hrtf_taps - 1), kHistoryWords);
    }
    EXPECT_EQ(2 * (kCoefBank48k.hrtf_skip + kCoefBank48k.hrtf_taps - 1), kHistoryWords);
}

// The shelf and damping sets, through their stated magnitudes (given to three
// decimals, so each must round to the stated figure): a check on every value,
// on the order of the terms and on their signs.
TEST(CoefTable, ShelfAndDampingMagnitudes) {
    // {bank, rate, f, shelf A, shelf B, damping}; f < 0 stands for half the rate.
    struct Mag { const coef_bank *bank; double fs, f, a, b, d; };
    const Mag mags[] = {
        {&kCoefBank44k, 44100, 0, 0.222, 0.462, 1.000},
        {&kCoefBank44k, 44100, 1000, 0.290, 0.496, 0.951},
        {&kCoefBank44k, 44100, 8000, 0.875, 0.958, 0.351},
        {&kCoefBank44k, 44100, -1, 1.004, 0.543, 0.151},
        {&kCoefBank48k, 48000, 0, 0.429, 0.531, 0.998},
        {&kCoefBank48k, 48000, 1000, 0.459, 0.560, 0.990},
        {&kCoefBank48k, 48000, 8000, 0.867, 0.972, 0.679},
        {&kCoefBank48k, 48000, -1, 1.005, 0.542, 0.334},
    };
    constexpr double kHalfDigit = 0.0005;
    for (const Mag &m : mags) {
        const double f = m.f < 0 ? m.fs / 2 : m.f;
        SCOPED_TRACE(testing::Message() << m.fs << " Hz bank, " << f << " Hz");
        EXPECT_NEAR(shelf_mag(m.bank->shelf_a, f, m.fs), m.a, kHalfDigit);
        EXPECT_NEAR(shelf_mag(m.bank->shelf_b, f, m.fs), m.b, kHalfDigit);
        EXPECT_NEAR(damp_mag(m.bank->damp, f, m.fs), m.d, kHalfDigit);
    }
    // Set B peaks near 8 kHz; set A rises all the way to half the rate.
    for (const coef_bank *bank : {&kCoefBank44k, &kCoefBank48k}) {
        const double fs = bank == &kCoefBank44k ? 44100 : 48000;
        SCOPED_TRACE(testing::Message() << fs << " Hz bank");
        double top = 0, top_f = 0, prev_a = 0;
        for (double f = 0; f <= fs / 2; f += 25) {
            const double b = shelf_mag(bank->shelf_b, f, fs);
            if (b > top) top = b, top_f = f;
            const double a = shelf_mag(bank->shelf_a, f, fs);
            EXPECT_GE(a, prev_a - 1e-9) << f << " Hz";
            prev_a = a;
        }
        EXPECT_GT(top_f, 7000);
        EXPECT_LT(top_f, 9000);
    }
}

// Run in Q15 as the ambience network runs them, a constant input settles at
// the sets' gain at 0 Hz: about 0.222 (44100) / 0.429 (48000) of its level
// through set A, 0.462 / 0.531 through set B, about its own level through the
// damping set. A set that does not settle (a feedback term in the wrong place
// or with the wrong sign) fails here.
TEST(CoefTable, ConstantInputSettlesInQ15) {
    struct Row { const coef_bank *bank; double a, b, d; };
    const Row rows[] = {{&kCoefBank44k, 0.222, 0.462, 1.000}, {&kCoefBank48k, 0.429, 0.531, 0.998}};
    constexpr int32_t kLevel = 1 << 26;
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "bank of " << r.bank->hrtf_len);
        for (int set = 0; set < 2; ++set) {
            const int16_t *c = set == 0 ? r.bank->shelf_a : r.bank->shelf_b;
            int32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0, y = 0, last = 0;
            for (int n = 0; n < 20000; ++n) {
                last = y;
                y = add32(add32(add32(add32(q15_mul(kLevel, c[0]), q15_mul(x1, c[1])), q15_mul(x2, c[2])),
                                q15_mul(y1, c[3])),
                          q15_mul(y2, c[4]));
                x2 = x1, x1 = kLevel, y2 = y1, y1 = y;
            }
            EXPECT_NEAR(y, last, 2) << "shelf set " << set << " still moving";
            EXPECT_NEAR(double(y) / kLevel, set == 0 ? r.a : r.b, 0.001) << "shelf set " << set;
        }
        const int16_t *d = r.bank->damp;
        int32_t t1 = 0, y1 = 0, y = 0, last = 0;
        for (int n = 0; n < 20000; ++n) {
            last = y;
            y = add32(add32(q15_mul(kLevel, d[0]), q15_mul(t1, d[1])), q15_mul(y1, d[2]));
            t1 = kLevel, y1 = y;
        }
        EXPECT_NEAR(y, last, 2) << "damping set still moving";
        EXPECT_NEAR(double(y) / kLevel, r.d, 0.001) << "damping set";
    }
}

TEST(CoefTable, BinauralArrays) {
    for (const ArrayFacts &f : kArrays) {
        SCOPED_TRACE(testing::Message() << f.rate << " Hz, mode " << f.mode << ", array " << f.array);
        const coef_bank &bank = *coef_bank_for_rate(f.rate);
        const int16_t *c = array_of(bank, f.mode, f.array);
        const int first = bank.hrtf_skip;
        const int last = first + bank.hrtf_taps - 1;

        // The fixed first eight elements.
        for (int j = 0; j < 8; ++j) EXPECT_EQ(c[j], f.head[j]) << "element " << j;

        // The sum of the elements read, exactly, and the gain at 0 Hz every
        // sum or difference array keeps.
        int sum = 0;
        for (int j = first; j <= last; ++j) sum += c[j];
        EXPECT_EQ(sum, f.sum);
        const bool is_sum = f.array % 2 == 0;
        if (is_sum) {
            EXPECT_GE(sum / 32768.0, 0.42);
            EXPECT_LE(sum / 32768.0, 0.58);
        } else {
            EXPECT_GE(sum / 32768.0, -0.074);
            EXPECT_LE(sum / 32768.0, 0.001);
        }

        // The largest magnitude among the elements read, found in the array
        // itself: where the row says, alone, and within the range every
        // array keeps.
        int peak = first;
        for (int j = first; j <= last; ++j)
            if (std::abs(c[j]) > std::abs(c[peak])) peak = j;
        EXPECT_EQ(peak, f.peak_idx);
        EXPECT_EQ(c[peak], f.peak_val);
        for (int j = first; j <= last; ++j) {
            if (j != peak) {
                EXPECT_LT(std::abs(c[j]), std::abs(c[peak])) << "element " << j;
            }
        }
        EXPECT_GE(peak, 19);
        EXPECT_LE(peak, 25);
        EXPECT_GE(std::abs(c[peak]), 7792);
        EXPECT_LE(std::abs(c[peak]), 9151);

        // Elements 0..11 small; values of 1000 and more begin at 14..18 and
        // reach the last few (four) elements read.
        for (int j = 0; j <= 11; ++j) EXPECT_LT(std::abs(c[j]), 1000) << "element " << j;
        int big = -1;
        for (int j = 0; j < bank.hrtf_len && big < 0; ++j)
            if (std::abs(c[j]) >= 1000) big = j;
        EXPECT_GE(big, 14);
        EXPECT_LE(big, 18);
        bool tail = false;
        for (int j = last - 3; j <= last; ++j) tail = tail || std::abs(c[j]) >= 1000;
        EXPECT_TRUE(tail);

        if (f.rate == 48000) {
            EXPECT_EQ(c[34], 0);
            EXPECT_EQ(c[35], 0);
        }
        for (int j = bank.hrtf_len; j < kHrtfMaxLen; ++j) EXPECT_EQ(c[j], 0) << "padding " << j;
    }

    // At 48000 Hz the front sum and difference arrays of a mode share their
    // first elements: 0..12 in mode 1, 0..13 in mode 0.
    for (int mode : {0, 1}) {
        const int16_t *s = array_of(kCoefBank48k, mode, 0);
        const int16_t *d = array_of(kCoefBank48k, mode, 1);
        const int shared_last = mode == 1 ? 12 : 13;
        for (int j = 0; j <= shared_last; ++j) EXPECT_EQ(s[j], d[j]) << "mode " << mode << " element " << j;
    }
}

}  // namespace
}  // namespace ulo
