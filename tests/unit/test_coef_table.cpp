// The constant coefficient table: every stated fact about ring sizes, shelf
// and damping sets and the sixteen binaural arrays per rate, checked against
// the committed data.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>

#include "mode/coef_table.h"

namespace ulo {
namespace {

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

// |H| of a set run as y[n] = sum of c_k x[n-k] + c3 y[n-1] + c4 y[n-2] (Q15).
double shelf_mag(const int16_t *c, double f, double fs) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
    double q[5];
    for (int k = 0; k < 5; ++k) q[k] = c[k] / 32768.0;
    const std::complex<double> num = q[0] + q[1] * z1 + q[2] * z1 * z1;
    const std::complex<double> den = 1.0 - (q[3] * z1 + q[4] * z1 * z1);
    return std::abs(num / den);
}

double damp_mag(const int16_t *d, double f, double fs) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
    const double q0 = d[0] / 32768.0, q1 = d[1] / 32768.0, q2 = d[2] / 32768.0;
    return std::abs((q0 + q1 * z1) / (1.0 - q2 * z1));
}

TEST(CoefTable, RingSizesByRoom) {
    const int32_t len[3] = {2048, 1024, 512};
    for (int room = 0; room < 3; ++room) {
        EXPECT_EQ(ring_sizes[0][room], len[room]) << "room " << room;
        EXPECT_EQ(ring_sizes[1][room], len[room] - 1) << "room " << room;
        // A masked index never leaves the 2048-word ring.
        for (int32_t index : {-1, 511, 512, 2047, 2048, 1 << 30})
            EXPECT_LT(index & ring_sizes[1][room], 2048) << "room " << room << " index " << index;
    }
}

TEST(CoefTable, BankForRate) {
    EXPECT_EQ(coef_bank_for_rate(44100), &kCoefBank44k);
    EXPECT_EQ(coef_bank_for_rate(48000), &kCoefBank48k);
    for (int32_t rate : {0, -44100, 22050, 32000, 44101, 96000})
        EXPECT_EQ(coef_bank_for_rate(rate), nullptr) << rate;
    EXPECT_EQ(kCoefBank44k.hrtf_len, 32);
    EXPECT_EQ(kCoefBank48k.hrtf_len, 36);
}

TEST(CoefTable, ShelfAndDampingSets) {
    struct Row {
        const coef_bank *bank;
        int16_t shelf_a[5], shelf_b[5], damp[3];
    };
    const Row rows[] = {
        {&kCoefBank44k, {25962, -22922, 755, 16192, -484}, {23706, -9027, -5522, 15175, -2211}, {9918, 1769, 21079}},
        {&kCoefBank48k, {27690, -20060, -170, 14979, 418}, {24384, -9006, -5732, 16410, -1811}, {17858, 2949, 11927}},
    };
    for (const Row &r : rows) {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(r.bank->shelf_a[i], r.shelf_a[i]) << i;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(r.bank->shelf_b[i], r.shelf_b[i]) << i;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(r.bank->damp[i], r.damp[i]) << i;
    }
    // The stated magnitudes, a check on the order and signs of the terms:
    // {rate, f, shelf A, shelf B, damping}; f < 0 stands for half the rate.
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
    for (const Mag &m : mags) {
        const double f = m.f < 0 ? m.fs / 2 : m.f;
        EXPECT_NEAR(shelf_mag(m.bank->shelf_a, f, m.fs), m.a, 0.0015) << m.fs << " Hz, " << f;
        EXPECT_NEAR(shelf_mag(m.bank->shelf_b, f, m.fs), m.b, 0.0015) << m.fs << " Hz, " << f;
        EXPECT_NEAR(damp_mag(m.bank->damp, f, m.fs), m.d, 0.0015) << m.fs << " Hz, " << f;
    }
}

TEST(CoefTable, BinauralArrays) {
    for (const ArrayFacts &f : kArrays) {
        SCOPED_TRACE(testing::Message() << f.rate << " Hz, mode " << f.mode << ", array " << f.array);
        const coef_bank &bank = *coef_bank_for_rate(f.rate);
        const int16_t *c = array_of(bank, f.mode, f.array);
        const int first = f.rate == 48000 ? 3 : 0;  // hrtf_skip
        const int last = first + 31;                // hrtf_taps elements read

        for (int j = 0; j < 8; ++j) EXPECT_EQ(c[j], f.head[j]) << "element " << j;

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
        // itself: where the table says, alone, and within the range every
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
    // first elements: 0..12 in mode 1, 0..13 in mode 0, and part right after.
    for (int mode : {0, 1}) {
        const int16_t *s = array_of(kCoefBank48k, mode, 0);
        const int16_t *d = array_of(kCoefBank48k, mode, 1);
        const int shared_last = mode == 1 ? 12 : 13;
        for (int j = 0; j <= shared_last; ++j) EXPECT_EQ(s[j], d[j]) << "mode " << mode << " element " << j;
        EXPECT_NE(s[shared_last + 1], d[shared_last + 1]) << "mode " << mode;
    }
}

}  // namespace
}  // namespace ulo
