// The generator's shared pieces: the table's facts, the fit's constants,
// the measured ears and the steps of the fit, one file each: data.cpp
// (the ears), fit.cpp (the quadratic program), checks.cpp (the facts
// re-checked), cues.cpp (the cues the polish holds), polish.cpp, report.cpp
// (the fragment and the response report) and main.cpp. Internal to
// hrtf_gen.
//
// Derivation, per rate, mode and pair:
//  1. Virtual loudspeakers at +-az (front 30 deg, rear 110 deg) at elevation
//     0 in both modes (each mode fits within its own fixed elements, peaks
//     and sums). The head is taken as
//     symmetric: ipsi = (left ear at +az + right ear at -az) / 2,
//     contra = (right ear at +az + left ear at -az) / 2.
//  2. Low end: the measurement has almost no bass (the loudspeaker), so
//     below 300 Hz each ear is replaced by its 300 Hz magnitude with the
//     phase delay it has at 300 Hz (the interaural delay is then constant
//     there, as a head's is).
//  3. The shuffler puts a left input on the left (near) ear through
//     sum - difference and on the right (far) ear through sum + difference;
//     element j acts with a delay of 2j samples at the target rate. Both
//     arrays of a pair are fitted together in the ears' domain: weighted
//     complex least squares on log-spaced frequencies from 100 Hz to 0.23 fs
//     of
//        near ear - g * target near,  far ear - g * target far
//     (each weighed against its third-octave smoothed target) and of the
//     interaural error far - (target far / target near) * near, weighed more
//     below 1500 Hz. g is a free overall gain; the target's time alignment
//     is searched on a grid. Every fact of the table (fixed first eight
//     elements, peak element and value, unique peak, sums, elements below
//     1000 up to where the large values start, a large value among the last
//     four read, the shared leading elements of the 48000 Hz front pair,
//     zero elements 34 and 35) is a linear equality or a bound, so each fit
//     is a convex quadratic program, solved with NLopt's SLSQP (Eigen for
//     the normal equations).
//  4. Polish: from the program's solution, SLSQP again under the same
//     equalities and bounds on the cues themselves - octave and
//     third-octave level differences of the two ears against the measured
//     head's, the interaural phase from 150 Hz to 2 kHz (phase delay, group
//     delay as the phase slope over 300-1500 Hz), the ears' cross-correlation
//     at the even lag nearest the head's - with the program's objective and
//     each ear's level against its smoothed target kept as regularisers, and
//     two more limits: the near ear just below fs/4 (the two-sample spacing
//     mirrors the spectrum there) stays 3 dB under its 2-8 kHz mean, and the
//     far ear's energy before the near ear's onset stays 14 dB under its
//     total. The polish also weighs each ear's third-octave levels against
//     the head's (one level offset per pair) and, for the rear pair, the
//     near ear's spectral difference from the front pair's against the
//     head's 110-versus-30 degree difference over 3.15-10 kHz; while it
//     does, hard limits hold the cues: each octave ILD, the phase and group
//     delays, the cross-correlation below 1.5 kHz (its value at the head's
//     lag and the distance of its peak from there), and the rear near
//     ear's notch where the head has it, near 9.6 kHz, and, where a cap is
//     set, each array's largest gain as a filter (the presets' headroom).
//  5. Rounding to Q15 with each sum restored exactly; every fact re-checked,
//     and the generator fails if one does not hold.
// Everything is double precision and the same on every machine: no C
// library function whose last bit varies (exact_math.h has the generator's
// own), no fused multiply-add, no sum whose order depends on the build or
// the CPU; the output is byte-for-byte reproducible.
#pragma once

#include <mysofa.h>
#include <nlopt.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "exact_math.h"

namespace hrtf_gen {

namespace xm = exact_math;

using cplx = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;
constexpr int kTaps = 32;

// What the table prescribes for one array.
struct ArrayFacts {
    int head[8];   // elements 0..7
    int peak_idx;  // element of largest magnitude among those read
    int peak_val;
    int sum;       // sum of the elements read
};

// [rate 0 = 44100, 1 = 48000][mode][array: front sum, front diff, rear sum, rear diff]
const ArrayFacts kFacts[2][2][4] = {
    {   // 44100 Hz
        {   // mode 0
            {{87, -70, 126, -196, -9, 63, -80, -223}, 21, 8494, 14781},
            {{-47, 178, -188, 194, -109, -63, -42, 209}, 21, -8906, -575},
            {{66, 334, -80, 477, -55, 241, 42, 216}, 19, 8641, 17823},
            {{64, -90, 264, -221, 175, -73, 48, -184}, 19, -8743, -1991},
        },
        {   // mode 1
            {{106, 43, 167, -192, -139, -45, -231, -234}, 21, 8671, 14089},
            {{-26, 289, -145, 198, -239, -171, -193, 198}, 21, -8733, -1273},
            {{112, 336, -147, 489, -167, 240, 47, 218}, 19, 8577, 17405},
            {{106, -90, 199, -209, 65, -74, 51, -186}, 19, -8807, -2423},
        },
    },
    {   // 48000 Hz
        {   // mode 0
            {{-118, 77, -34, -14, -39, -5, -68, 29}, 22, 8118, 13776},
            {{-118, 77, -34, -14, -39, -5, -68, 29}, 25, 7792, 17},
            {{37, 279, -78, 474, -107, 277, -56, 340}, 20, 8299, 17246},
            {{44, -51, 248, -260, 235, -158, 184, -324}, 20, -8427, -1917},
        },
        {   // mode 1
            {{266, 211, -31, -45, -129, -163, -210, -4}, 22, 8877, 14786},
            {{266, 211, -31, -45, -129, -163, -210, -4}, 25, 7978, -1322},
            {{719, 460, -296, 611, -204, 159, -27, 375}, 20, 8893, 18844},
            {{-205, 32, 224, -387, 200, -217, 269, -377}, 20, -9151, -1894},
        },
    },
};

struct RateInfo {
    double fs;
    int len;   // elements per array
    int skip;  // first element read
    const char *tag;
};
const RateInfo kRates[2] = {{44100.0, 32, 0, "44k"}, {48000.0, 36, 3, "48k"}};
const double kElevation = 0.0;  // both modes
const double kAzimuth[2] = {30.0, 110.0};  // per pair
// In the 48000 Hz bank the front sum and difference arrays share elements
// 0 .. kSharedLast[mode].
const int kSharedLast[2] = {13, 12};

constexpr double kLowEdge = 300.0;     // below it the ears are extended
constexpr double kFitLow = 100.0;      // fitted band, Hz ...
constexpr double kFitHighRatio = 0.23; // ... to this fraction of the rate
constexpr int kFitPoints = 96;         // log-spaced
// Weights of the program's three terms (the interaural one split at kCueEdge).
constexpr double kCueEdge = 1500.0;
constexpr double kCueWeightLow = 4.0;
constexpr double kCueWeightHigh = 1.0;
constexpr double kNearWeight = 1.0;
constexpr double kFarWeight = 1.0;
// Weights of the polish: the program's objective (relative to its optimum),
// third-octave and octave level differences (dB^2), the cross-correlation
// (per 0.1 short of 1, squared), the three delay estimates (per tolerance,
// squared) and each ear's level against its smoothed target (dB^2).
constexpr double kPolishProgram = 0.3;
constexpr double kPolishThird = 2.0;
constexpr double kPolishOctave = 3.0;
constexpr double kPolishCorr = 1.5;
constexpr double kPolishItd = 1.0;
constexpr double kPolishLevel = 0.4;
// The ears' own colour and the front/back contrast. The listener hears each
// ear's spectrum, not only the two ears' difference: the polish weighs the
// third-octave levels of both ears from 315 Hz to 10 kHz against the
// head's, after one level offset per pair (the mean over both ears, so that
// the ILD stays in the term), in dB^2 per band; a band further off than
// kWorstDb costs `worst` per dB^2 beyond it, so that the error is spread
// rather than piled into one band (at the front the fixed sum with the fixed
// peak holds the low bands high against 2 kHz, which the band would
// otherwise take). For the rear pair, the near ear's level minus the front
// pair's near ear (fitted first, as rounded), mean removed over 3.15-10 kHz,
// against the head's 110-versus-30 degree difference, per its own squared
// size: that difference is what tells front from back over headphones.
// The cues are not traded for these terms: they are held by the limits
// below (kIldLimitDb, kItdLimit, kCorr*), so the weights only rank colour
// against contrast and against the regularisers above.
//  - 48000 Hz: a level weight of 4 brings both front ears within about 2.4
//    dB rms with no band beyond 4.5 dB; a contrast weight of 400 keeps
//    about 93 % of the head's contrast (a tenth of it about 75 %, twice
//    it 2 % more for another 0.1 dB rms at the rear near ear).
//  - 44100 Hz: fs/4 (the tap spacing's mirror) falls at 11 kHz, just above
//    the bands, and the cue limits leave the rear pair of mode 1 less
//    room: with the 48000 Hz weights its near ear stays at about 3.8 dB rms
//    with 73 % of the contrast. Weights three to five times higher (level
//    14, contrast 2000) bring it to 2.9 dB and 77 %, every other ear to
//    2.6 dB or less and mode 0 to 80 %; at level 16 and contrast 2400 the
//    polish of that pair no longer finishes (the generator says so). The
//    headroom caps (kPeakGainDb) then cost mode 0 at both rates 0.16 to
//    0.24 dB rms per ear (the rear near ear 2.7 dB at 44100 Hz).
struct SpectralWeights {
    double ear_level;  // per dB^2, mean over the bands of both ears
    double worst;      // per dB^2 beyond kWorstDb, mean over the bands
    double contrast;   // per (rms misfit / rms of the head's contrast)^2, rear pair
};
constexpr SpectralWeights kSpectral[2] = {
    {14.0, 16.0, 2000.0},  // 44100 Hz
    {4.0, 8.0, 400.0},     // 48000 Hz
};
constexpr double kWorstDb = 4.5;
constexpr double kSpectralLow = 315.0;       // third-octave centres from here ...
constexpr double kSpectralHigh = 10000.0;    // ... to here
constexpr double kContrastLow = 3150.0;      // contrast bands from here to kSpectralHigh
// Hard limits of the polish on each octave ILD against the head's (front,
// rear pair), dB: inside the limits the cues must keep, with room for the
// rounding to Q15 and for the meter's own windowing.
constexpr double kIldLimitDb[2] = {0.8, 1.3};
// The same for the phase delay over 150-600 Hz and the group delay over
// 300-1500 Hz, s. They bind the estimates on the polish's 50 Hz grid; on
// the finer grid of the report and of orbisphonic-response the front group
// delay comes out 15-17 us off the head's with this limit (22 us with 18).
constexpr double kItdLimit[2] = {12e-6, 30e-6};
// The rear pair's near ear keeps a notch where the head has its lowest
// level over 9-10.5 kHz (about 9.6 kHz, 20 dB below its 5-8 kHz mean
// there): at least this far below its own 5-8 kHz mean level, dB, per rate
// (44100 Hz first; before these terms its arrays had 7 to 10 dB there).
constexpr double kNotchDb[2] = {10.5, 7.0};
// And for what a listener's cross-correlation sees: the two ears low-passed
// at kCorrLowpass (a 4th-order Butterworth run forward and backward), their
// normalised cross-correlation at the head's lag at least kCorrMin, and the
// peak (a Newton step from the head's lag) within kCorrLagLimit[pair], s.
constexpr double kCorrLowpass = 1500.0;
constexpr double kCorrMin = 0.92;
constexpr double kCorrLagLimit[2] = {15e-6, 20e-6};
// Headroom: the largest gain of each branch (sum and difference array as a
// filter, |sum of c[j] e^(-i w 2j)| / 32768) over all frequencies, dB; 0:
// not held. A full-scale sine through a preset reaches the output through
// the sum branches when both inputs are alike and through the difference
// branches when they are in anti-phase, so these caps decide whether a
// preset's full-scale output reaches the 24-bit limit
// (tools/render/check_presets.sh). Mode 1 keeps more than 1.5 dB of
// headroom unheld; in mode 0 the loudspeaker preset runs the rear arrays on
// the front pair, and the headphone preset in anti-phase both difference
// arrays: held [rate][mode][array: front sum, front difference, rear sum,
// rear difference], each about 1.5 dB below where the unheld fit put it.
constexpr double kPeakGainDb[2][2][4] = {
    {{0.0, 4.3, 3.0, 2.8}, {0.0, 0.0, 0.0, 0.0}},  // 44100 Hz, mode 0, 1
    {{0.0, 0.0, 2.6, 0.0}, {0.0, 0.0, 0.0, 0.0}},  // 48000 Hz
};
constexpr int kPeakPoints = 160;  // grid from 0 to fs/4 (the taps' spacing mirrors the rest)
constexpr double kTopLimitDb = -3.0;    // near ear just below fs/4 re its 2-8 kHz mean
constexpr double kEarlyLimitDb = -14.0;  // far ear before the near ear's onset re its energy

// ---------------------------------------------------------------- data (data.cpp)

struct Kemar {
    MYSOFA_HRTF *h = nullptr;
    double fs = 0.0;

    // One ear's response (0 left, 1 right) at a measured direction.
    std::vector<double> ir(double az, double el, int ear) const {
        for (unsigned m = 0; m < h->M; ++m) {
            const float *p = h->SourcePosition.values + 3 * m;
            if (std::fabs(p[0] - az) < 0.01 && std::fabs(p[1] - el) < 0.01) {
                const float *v = h->DataIR.values + (static_cast<size_t>(m) * h->R + ear) * h->N;
                return std::vector<double>(v, v + h->N);
            }
        }
        std::fprintf(stderr, "hrtf_gen: no measurement at azimuth %g elevation %g\n", az, el);
        std::exit(1);
    }
};

cplx dtft(const std::vector<double> &h, double f, double fs);

// The measured ears of one virtual loudspeaker (0 near, 1 far), and the same
// with the low end extended.
struct Ears {
    std::vector<double> h[2];
    double fs = 44100.0;
    double mag_low[2] = {};    // magnitude held below kLowEdge
    double delay_low[2] = {};  // phase delay held below kLowEdge, s

    cplx raw(int ear, double f) const { return dtft(h[ear], f, fs); }
    cplx at(int ear, double f) const {
        if (f >= kLowEdge) return raw(ear, f);
        return xm::polar(mag_low[ear], -2.0 * kPi * f * delay_low[ear]);
    }

    void extend() {
        // Near ear: the 2*pi branch of its 300 Hz phase that is closest to
        // its group delay between 300 and 600 Hz.
        double unwrapped = xm::arg(raw(0, kLowEdge)), prev = unwrapped;
        const double start = unwrapped;
        for (double f = kLowEdge + 5.0; f <= 2.0 * kLowEdge + 1e-9; f += 5.0) {
            const double p = xm::arg(raw(0, f));
            double d = p - prev;
            d -= 2.0 * kPi * std::round(d / (2.0 * kPi));
            unwrapped += d;
            prev = p;
        }
        const double group = -(unwrapped - start) / (2.0 * kPi * kLowEdge);
        const double w = 2.0 * kPi * kLowEdge;
        const double k = std::round((-group * w - start) / (2.0 * kPi));
        delay_low[0] = -(start + 2.0 * kPi * k) / w;
        // Far ear: the near ear's delay plus the interaural phase delay at
        // 300 Hz (well within half a period for any head).
        const double inter = -xm::arg(xm::div(raw(1, kLowEdge), raw(0, kLowEdge))) / w;
        delay_low[1] = delay_low[0] + inter;
        for (int e = 0; e < 2; ++e) mag_low[e] = xm::abs(raw(e, kLowEdge));
    }

    // Third-octave power-smoothed magnitude of the extended ear.
    double smoothed(int ear, double f) const {
        constexpr int kN = 15;
        double p = 0.0;
        for (int i = 0; i < kN; ++i) {
            const double ff = f * xm::exp2((i - (kN - 1) / 2.0) / (3.0 * (kN - 1)));
            p += std::norm(at(ear, ff));
        }
        return std::sqrt(p / kN);
    }
};

// The ears of both modes and both pairs, [mode][pair], from the measurements.
void build_ears(const Kemar &k, Ears (&ears)[2][2]);

// ---------------------------------------------------------------- fit (fit.cpp)

// How each element of the two arrays of a pair is set: a fixed value, or a
// variable of the program (the shared 48000 Hz elements are one variable in
// both arrays).
struct Layout {
    int n = 0;                    // variables: elements, then the gain
    std::vector<int> var[2];      // [array][element] variable index or -1
    std::vector<int> fixed[2];    // value where var < 0
    std::vector<double> lo, hi;   // bounds per variable, Q15 units (gain: natural)
    int gain = -1;
};

constexpr double kUnit = 1000.0;  // elements enter the solver in units of 1000

struct Program {
    Eigen::MatrixXd Q;  // objective y'Qy + 2q'y + c0, y the scaled variables
    Eigen::VectorXd q;
    double c0 = 0.0;
    Eigen::VectorXd sum_row[2];  // sum constraints: row.y = rhs
    double sum_rhs[2] = {};
};

struct PairProblem {
    const RateInfo *rate;
    const ArrayFacts *facts[2];
    int shared_last = -1;  // 48000 Hz front pair
    // The fitted frequencies and the extended ears there (near, far), with
    // their smoothed magnitudes.
    std::vector<double> freq;
    std::vector<cplx> target[2];
    std::vector<double> smooth[2];

    PairProblem(const RateInfo &r, const ArrayFacts &fs, const ArrayFacts &fd, int shared, const Ears &e)
        : rate(&r), facts{&fs, &fd}, shared_last(shared) {
        const double f_hi = kFitHighRatio * r.fs;
        for (int k = 0; k < kFitPoints; ++k) {
            const double f = kFitLow * xm::pow(f_hi / kFitLow, k / (kFitPoints - 1.0));
            freq.push_back(f);
            for (int ear = 0; ear < 2; ++ear) {
                target[ear].push_back(e.at(ear, f));
                smooth[ear].push_back(e.smoothed(ear, f));
            }
        }
    }
};

// The weighted least-squares objective in the scaled variables, for a target
// advanced by `advance` seconds.
Program make_program(const PairProblem &p, const Layout &L, double advance);

// One array's sum as an NLopt equality: row.y = rhs of array `a`.
struct SumConstraint {
    const Program *P;
    int a;
};

double sum_constraint(unsigned n, const double *y, double *grad, void *data);

double element_value(const Layout &L, const std::vector<double> &y, int a, int j);

struct PairFit {
    bool ok = false;
    double cost = 1e300;
    double advance = 0.0;
    double gain = 0.0;
    Layout layout;
    std::vector<double> y;
};

// One alignment: a first program with the large-value facts left open
// chooses where they are imposed, a second one imposes them.
PairFit fit_pair_at(const PairProblem &p, double advance, double gain_start, bool first_only = false);

// Rounds a fitted pair to Q15 with each array's sum restored exactly: the
// elements whose rounding went furthest move one unit each, within their
// bounds, ties to the lower index; shared elements stay as rounded.
bool round_pair(const PairProblem &p, const PairFit &fit, std::vector<int> out[2]);

// ---------------------------------------------------------------- checks (checks.cpp)

// Every fact the table states about one array; prints what fails.
bool check_array(const std::vector<int> &c, const RateInfo &r, const ArrayFacts &f, const char *name);

// The largest gain of one array as a filter over 0 .. fs/4 (the rest
// mirrors it), dB, on a grid eight times finer than the polish's.
double branch_peak_db(const std::vector<int> &c, const RateInfo &r);

// ---------------------------------------------------------------- cues (cues.cpp)

// A pair of ear responses given as spectra: the fitted arrays as run, or the
// measured head.
struct EarSpectra {
    virtual cplx at(int ear, double f) const = 0;
    virtual double nyquist() const = 0;
    virtual const std::vector<double> &ir(int ear) const = 0;
    virtual ~EarSpectra() = default;
};

struct TableEars : EarSpectra {
    std::vector<double> h[2];  // impulse responses at fs
    double fs;
    TableEars(const std::vector<int> &s, const std::vector<int> &d, const RateInfo &r) : fs(r.fs) {
        for (int e = 0; e < 2; ++e) h[e].assign(2 * static_cast<size_t>(r.skip + kTaps), 0.0);
        for (int j = r.skip; j < r.skip + kTaps; ++j) {
            const size_t u = static_cast<size_t>(j);
            h[0][2 * u] = (s[u] - d[u]) / 32768.0;
            h[1][2 * u] = (s[u] + d[u]) / 32768.0;
        }
    }
    cplx at(int ear, double f) const override { return dtft(h[ear], f, fs); }
    double nyquist() const override { return fs / 2; }
    const std::vector<double> &ir(int ear) const override { return h[ear]; }
};

struct HeadEars : EarSpectra {
    const Ears *e;
    explicit HeadEars(const Ears *ears) : e(ears) {}
    cplx at(int ear, double f) const override { return e->raw(ear, f); }
    double nyquist() const override { return e->fs / 2; }
    const std::vector<double> &ir(int ear) const override { return e->h[ear]; }
};

struct Cues {
    double itd_xcorr = 0, itd_group = 0, itd_phase = 0;  // us, far ear later > 0
    double itd_slope = 0;                                // fitted phase slope 300-1500 Hz
    double itd_xcorr_lp = 0, iacc_lp = 0;                // cross-correlation below 2 kHz
    double ild_oct[6] = {};                               // 250 .. 8000 Hz, near over far, dB
    double ild_third[17] = {};                            // 250 .. 10000 Hz
    double iacc = 0;
    double early_far = 0;  // far ear's energy before the near ear's onset, dB re its whole energy
    double fs4_peak = 0;   // near ear's highest level within a third-octave of fs/4, dB re its 2-8 kHz mean
};

double band_energy(const EarSpectra &s, int ear, double f1, double f2);
Cues measure(const EarSpectra &s);

// ---------------------------------------------------------------- polish (polish.cpp)

// What the polish needs for the ears' levels: the head's third-octave
// levels of this pair, and for the rear pair the front pair's fitted near
// ear and the head's front near ear.
struct SpectralTarget {
    const SpectralWeights *weights = nullptr;
    const EarSpectra *head = nullptr;
    const EarSpectra *head_front = nullptr;   // rear pair only
    const EarSpectra *fitted_front = nullptr; // rear pair only
    double notch_db = 0.0;                    // rear pair only
};

std::vector<double> ear_band_centres();
double band_level_db(const EarSpectra &s, int ear, double fc);
void polish(const PairProblem &p, PairFit &fit, const Cues &ref, const EarSpectra &head, double lag_s,
            double itd_tol, const SpectralTarget &st, int pair, const double peak_db[2]);

// ---------------------------------------------------------------- report (report.cpp)

const char *const kArrayNames[4] = {"front sum", "front difference", "rear sum", "rear difference"};

// Writes the fragment src/mode/coef_table.cpp includes: the advances
// chosen, then the arrays per rate and mode. False after a message.
bool write_table(const char *path, const std::vector<int> (&result)[2][2][4], const double (&chosen_advance)[2][2][2]);

// Writes the response report: the cues of the fitted arrays against the
// measured head, each ear's spectrum, the contrast and the notch, and each
// array's peak gain. False after a message.
bool write_report(const char *path, const Ears (&ears)[2][2], const std::vector<int> (&result)[2][2][4]);

}  // namespace hrtf_gen
