// The analysis alone, on ear pairs whose cues are known by construction.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/cues/cues.h"

namespace {

using ulo_cues::analyse;
using ulo_cues::cues;

constexpr double kPi = 3.14159265358979323846;

// A band-limited impulse at a fractional time t0 (samples): a sinc cut off
// at 0.45 fs under a Blackman window 192 samples wide.
std::vector<double> impulse_at(double t0, double gain, size_t length) {
    std::vector<double> h(length, 0.0);
    constexpr double half = 96.0, fc = 0.45;
    for (size_t n = 0; n < length; ++n) {
        const double x = static_cast<double>(n) - t0;
        if (std::fabs(x) >= half) continue;
        const double s = x == 0.0 ? 1.0 : std::sin(2.0 * kPi * fc * x) / (2.0 * kPi * fc * x);
        const double w = 0.42 + 0.5 * std::cos(kPi * x / half) + 0.08 * std::cos(2.0 * kPi * x / half);
        h[n] = gain * 2.0 * fc * s * w;
    }
    return h;
}

double energy_db(const std::vector<double> &h) {
    double e = 0.0;
    for (double v : h) e += v * v;
    return 10.0 * std::log10(e);
}

struct pair_case {
    double fs;
    double delay_us;  // far ear after the near ear
    double level_db;  // near ear above the far ear
};

class KnownPair : public ::testing::TestWithParam<pair_case> {};

TEST_P(KnownPair, AllEstimatorsFindTheDelayAndTheLevelDifference) {
    const pair_case c = GetParam();
    const size_t length = static_cast<size_t>(c.fs * 0.05);
    const double t0 = 150.3;
    const auto near = impulse_at(t0, 1.0, length);
    const auto far = impulse_at(t0 + c.delay_us * 1e-6 * c.fs, std::pow(10.0, -c.level_db / 20.0), length);
    const cues q = analyse(near, far, c.fs);

    EXPECT_NEAR(q.itd_xcorr_us, c.delay_us, 10.0);
    EXPECT_NEAR(q.itd_xcorr_broadband_us, c.delay_us, 10.0);
    EXPECT_NEAR(q.itd_group_us, c.delay_us, 10.0);
    EXPECT_NEAR(q.itd_phase_us, c.delay_us, 10.0);
    for (int b = 0; b < ulo_cues::kOctaveCount; ++b)
        EXPECT_NEAR(q.ild_octave_db[b], c.level_db, 0.1) << "octave " << ulo_cues::kOctaveCentres[b];
    for (int b = 0; b < ulo_cues::kThirdCount; ++b)
        EXPECT_NEAR(q.ild_third_db[b], c.level_db, 0.1) << "third octave " << ulo_cues::third_octave_centre(b);
    EXPECT_GT(q.iacc, 0.999);
    EXPECT_NEAR(q.gain_near_db, energy_db(near), 1e-9);
    EXPECT_NEAR(q.gain_near_db - q.gain_far_db, c.level_db, 0.01);
    EXPECT_FALSE(q.near_silent || q.far_silent);
}

INSTANTIATE_TEST_SUITE_P(Pairs, KnownPair,
                         ::testing::Values(pair_case{48000, 250.0, 6.0}, pair_case{44100, 250.0, 6.0},
                                           pair_case{48000, -412.5, -3.0}, pair_case{44100, 730.0, 10.0},
                                           pair_case{48000, 0.0, 0.0}),
                         [](const ::testing::TestParamInfo<pair_case> &i) {
                             const pair_case &c = i.param;
                             std::string n = std::to_string(static_cast<int>(c.fs)) + "Hz_" +
                                             std::to_string(static_cast<int>(std::lround(c.delay_us * 10))) + "tenth_us_" +
                                             std::to_string(static_cast<int>(c.level_db)) + "dB";
                             for (char &ch : n)
                                 if (ch == '-') ch = 'm';
                             return n;
                         });

// Responses that start at their first sample (as the effect's do): the
// low-pass, which rings ahead of a response as much as after it, must not
// lose that part, or the low-passed ITD and IACC lean toward the ear whose
// response starts later.
TEST(KnownPair, ResponsesStartingAtSampleZeroKeepTheirDelay) {
    for (const double fs : {48000.0, 44100.0}) {
        const size_t length = static_cast<size_t>(fs * 0.05);
        const std::vector<double> near = impulse_at(0.0, 1.0, length);
        for (const int lag : {3, 12, 30}) {
            std::vector<double> far(length, 0.0);
            for (size_t i = 0; i + static_cast<size_t>(lag) < length; ++i) far[i + static_cast<size_t>(lag)] = 0.5 * near[i];
            const cues q = analyse(near, far, fs);
            EXPECT_NEAR(q.itd_xcorr_us, lag / fs * 1e6, 0.5) << fs << " Hz, lag " << lag;
            EXPECT_GT(q.iacc, 0.999) << fs << " Hz, lag " << lag;
            EXPECT_LE(q.iacc, 1.0 + 1e-9) << fs << " Hz, lag " << lag;
        }
    }
}

TEST(KnownPair, FarEnergyAheadOfTheNearOnset) {
    constexpr double fs = 48000;
    std::vector<double> near(2000, 0.0), lagging(2000, 0.0), leading(2000, 0.0);
    near[100] = 1.0;
    lagging[110] = 0.5;
    leading[90] = 0.5;
    leading[120] = 0.5;  // half the far energy comes before the near ear's onset
    EXPECT_TRUE(std::isinf(analyse(near, lagging, fs).early_far_db));
    EXPECT_LT(analyse(near, lagging, fs).early_far_db, 0.0);
    EXPECT_NEAR(analyse(near, leading, fs).early_far_db, 10.0 * std::log10(0.5), 1e-9);
}

TEST(KnownPair, LevelAroundAQuarterOfTheRateAgainstTwoToEightKilohertz) {
    for (double fs : {44100.0, 48000.0}) {
        std::vector<double> flat(2000, 0.0), comb(2000, 0.0);
        flat[10] = 1.0;
        // 1 - 0.5 z^-2: |H|^2 = 1.25 - cos(2w), largest (2.25) at fs/4.
        comb[10] = 1.0;
        comb[12] = -0.5;
        EXPECT_NEAR(analyse(flat, flat, fs).fs4_peak_db, 0.0, 1e-6);
        const double a = 4.0 * kPi / fs;
        const double mean = 1.25 - (std::sin(a * 8000.0) - std::sin(a * 2000.0)) / (a * 6000.0);
        EXPECT_NEAR(analyse(comb, flat, fs).fs4_peak_db, 10.0 * std::log10(2.25 / mean), 0.02) << fs;
    }
}

TEST(KnownPair, SilentFarEarLeavesTheInterauralFiguresUndefined) {
    std::vector<double> near(1000, 0.0), far(1000, 0.0);
    near[0] = 1.0;
    const cues q = analyse(near, far, 48000);
    EXPECT_TRUE(q.far_silent);
    EXPECT_TRUE(std::isnan(q.itd_xcorr_us) && std::isnan(q.itd_group_us) && std::isnan(q.itd_phase_us));
    EXPECT_TRUE(std::isnan(q.ild_octave_db[0]));
    EXPECT_DOUBLE_EQ(q.gain_near_db, 0.0);
    EXPECT_TRUE(std::isinf(q.gain_far_db) && q.gain_far_db < 0);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- ear spectra

TEST(EarSpectra, ThirdOctaveLevelsOfAScaledImpulseAreFlatAtItsGain) {
    for (double fs : {44100.0, 48000.0}) {
        std::vector<double> h(960, 0.0);
        h[10] = 0.25;
        const auto l = ulo_cues::third_octave_levels_db(h, h.size(), fs);
        ASSERT_EQ(l.size(), static_cast<size_t>(ulo_cues::kThirdCount));
        for (double v : l) EXPECT_NEAR(v, 20.0 * std::log10(0.25), 1e-9) << fs;
    }
}

TEST(EarSpectra, OneOffsetForBothEarsThenEachEarsRmsAndWorstBand) {
    const size_t n = ulo_cues::kThirdCount;
    std::vector<double> rn(n), rf(n), mn(n), mf(n);
    for (size_t b = 0; b < n; ++b) {
        rn[b] = -10.0 + static_cast<double>(b);
        rf[b] = -20.0 - static_cast<double>(b % 3);
        mn[b] = rn[b] - 6.0;
        mf[b] = rf[b] - 6.0;
    }
    // The 250 Hz band lies outside the figures; 2 kHz (band 9) is 4 dB low
    // at the near ear only.
    mn[0] += 30.0;
    mn[9] -= 4.0;
    const ulo_cues::spectral_deviation d = ulo_cues::deviation_from(mn, mf, rn, rf);
    const double bands = n - ulo_cues::kSpectralFirstBand;  // 16: 315 Hz .. 10 kHz
    const double offset = -6.0 - 4.0 / (2.0 * bands);
    EXPECT_NEAR(d.offset_db, offset, 1e-9);
    EXPECT_NEAR(d.near.worst_db, -4.0 - (offset + 6.0), 1e-9);
    EXPECT_NEAR(d.near.worst_hz, 2000.0, 1.0);
    const double e = -6.0 - offset;  // every other band's residue, either ear
    EXPECT_NEAR(d.near.rms_db, std::sqrt(((bands - 1) * e * e + (e - 4.0) * (e - 4.0)) / bands), 1e-9);
    EXPECT_NEAR(d.far.rms_db, std::fabs(e), 1e-9);
    EXPECT_NEAR(d.far.worst_db, e, 1e-9);
}

TEST(EarSpectra, ContrastKeptIsAHundredWhenEqualAndFallsWithTheMisfit) {
    const size_t n = ulo_cues::kThirdCount;
    std::vector<double> front(n, -3.0), rear(n, -3.0), ref_rear(n, -3.0);
    // A reference contrast that dips at 8 and 10 kHz; its mean comes out.
    ref_rear[n - 2] = -9.0;
    ref_rear[n - 1] = -15.0;
    const auto ref = ulo_cues::contrast_db(front, ref_rear);
    ASSERT_EQ(ref.size(), static_cast<size_t>(ulo_cues::kThirdCount - ulo_cues::kContrastFirstBand));
    double mean = 0.0;
    for (double v : ref) mean += v;
    EXPECT_NEAR(mean, 0.0, 1e-12);
    EXPECT_NEAR(ulo_cues::contrast_kept_percent(ref, ref), 100.0, 1e-9);
    // No contrast at all keeps nothing; half of it (in dB) keeps half.
    EXPECT_NEAR(ulo_cues::contrast_kept_percent(ulo_cues::contrast_db(front, rear), ref), 0.0, 1e-9);
    for (size_t b = 0; b < n; ++b) rear[b] = -3.0 + 0.5 * (ref_rear[b] + 3.0);
    EXPECT_NEAR(ulo_cues::contrast_kept_percent(ulo_cues::contrast_db(front, rear), ref), 50.0, 1e-9);
    // A contrast of the wrong sign keeps less than nothing.
    for (size_t b = 0; b < n; ++b) rear[b] = -3.0 - (ref_rear[b] + 3.0);
    EXPECT_NEAR(ulo_cues::contrast_kept_percent(ulo_cues::contrast_db(front, rear), ref), -100.0, 1e-9);
}

TEST(EarSpectra, NotchDepthAndPlaceBelowTheFiveToEightKilohertzMean) {
    const double fs = 48000.0, f0 = 9600.0, w0 = 2.0 * kPi * f0 / fs;
    // Zeros at 0.97 e^{+-j w0}: a notch at 9.6 kHz, flat elsewhere by comparison.
    std::vector<double> h(960, 0.0);
    h[0] = 1.0;
    h[1] = -2.0 * 0.97 * std::cos(w0);
    h[2] = 0.97 * 0.97;
    const ulo_cues::dip d = ulo_cues::rear_dip(h, h.size(), fs);
    EXPECT_NEAR(d.freq_hz, f0, 30.0);
    EXPECT_GT(d.depth_db, 15.0);
    // No notch: a flat response's lowest level is its mean.
    std::vector<double> flat(960, 0.0);
    flat[3] = 0.5;
    const ulo_cues::dip none = ulo_cues::rear_dip(flat, flat.size(), fs);
    EXPECT_NEAR(none.depth_db, 0.0, 1e-9);
}

}  // namespace
