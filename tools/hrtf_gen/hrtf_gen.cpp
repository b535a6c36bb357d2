// hrtf_gen - derives the binaural shuffler arrays of the coefficient table
// from the MIT KEMAR head-related impulse responses (libmysofa's
// MIT_KEMAR_normal_pinna.sofa, 44100 Hz, 512 samples) and writes them as a
// C++ fragment that src/mode/coef_table.cpp includes.
//
//   hrtf_gen <kemar.sofa> <out.inc> [<response-report.md>]
//   hrtf_gen --cues <table.inc> <out.csv>
//
// The second form writes the cues of a written table as orbisphonic-response
// measures them (table_cues.h): the figures of the tools' one cue meter.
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
#include "table_cues.h"

namespace {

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

// ---------------------------------------------------------------- data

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

cplx dtft(const std::vector<double> &h, double f, double fs) {
    cplx acc = 0.0;
    const double w = -2.0 * kPi * f / fs;
    for (size_t n = 0; n < h.size(); ++n) acc += h[n] * xm::polar(1.0, w * static_cast<double>(n));
    return acc;
}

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

// ---------------------------------------------------------------- fit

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

// Variables and bounds for one choice of where the large values start and
// which tail element carries one (per array; -1: not yet imposed).
Layout make_layout(const PairProblem &p, const int big[2], const int big_sign[2], const int tail[2],
                   const int tail_sign[2]) {
    const RateInfo &r = *p.rate;
    const int first = r.skip, last = r.skip + kTaps - 1;
    Layout L;
    for (int a = 0; a < 2; ++a) {
        const ArrayFacts &f = *p.facts[a];
        L.var[a].assign(static_cast<size_t>(r.len), -1);
        L.fixed[a].assign(static_cast<size_t>(r.len), 0);
        for (int j = 0; j < 8; ++j) L.fixed[a][static_cast<size_t>(j)] = f.head[j];
        L.fixed[a][static_cast<size_t>(f.peak_idx)] = f.peak_val;
    }
    auto bounds_for = [&](int a, int j, double &lo, double &hi) {
        const ArrayFacts &f = *p.facts[a];
        const double vmax = std::abs(f.peak_val) - 1;
        lo = -vmax;
        hi = vmax;
        const int limit = big[a] >= 0 ? big[a] : 14;  // below 1000 before the large values start
        if (j < limit) { lo = -999; hi = 999; }
        if (j == big[a] || j == tail[a]) {
            const int s = j == big[a] ? big_sign[a] : tail_sign[a];
            if (s > 0) lo = 1000; else hi = -1000;
        }
    };
    for (int j = 8; j < r.len; ++j) {
        const bool unread = j < first || j > last || (r.len == 36 && j >= 34);
        if (unread) continue;  // stays zero (34, 35 at 48000 Hz)
        if (j <= p.shared_last) {
            L.var[0][static_cast<size_t>(j)] = L.var[1][static_cast<size_t>(j)] = L.n++;
            L.lo.push_back(-999);
            L.hi.push_back(999);
            continue;
        }
        for (int a = 0; a < 2; ++a) {
            if (j == p.facts[a]->peak_idx) continue;
            double lo, hi;
            bounds_for(a, j, lo, hi);
            L.var[a][static_cast<size_t>(j)] = L.n++;
            L.lo.push_back(lo);
            L.hi.push_back(hi);
        }
    }
    L.gain = L.n++;
    L.lo.push_back(1e-3);
    L.hi.push_back(1e3);
    return L;
}

// The weighted least-squares objective in the scaled variables, for a target
// advanced by `advance` seconds.
Program make_program(const PairProblem &p, const Layout &L, double advance) {
    const RateInfo &r = *p.rate;
    const int first = r.skip, last = r.skip + kTaps - 1;
    const int n = L.n;
    Program P;
    // Residual rows (real and imaginary parts of each weighted complex
    // residual): A y + b.
    const int rows = 6 * static_cast<int>(p.freq.size());
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(rows, n);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(rows);
    int at = 0;
    auto add = [&](const Eigen::VectorXcd &a, cplx c, double w) {
        const double sw = std::sqrt(w);
        A.row(at) = sw * a.real().transpose();
        A.row(at + 1) = sw * a.imag().transpose();
        b[at] = sw * c.real();
        b[at + 1] = sw * c.imag();
        at += 2;
    };
    Eigen::VectorXcd an(n), af(n), row(n);
    for (size_t k = 0; k < p.freq.size(); ++k) {
        const double f = p.freq[k];
        const cplx adv = xm::polar(1.0, 2.0 * kPi * f * advance);
        const cplx tn = p.target[0][k] * adv, tf = p.target[1][k] * adv;
        const double sn = p.smooth[0][k], sf = p.smooth[1][k];
        // Ears as functions of the variables: near = s - d, far = s + d.
        an.setZero();
        af.setZero();
        cplx cn = 0.0, cf = 0.0;
        for (int j = first; j <= last; ++j) {
            const cplx z = xm::polar(1.0 / 32768.0, -2.0 * kPi * f * 2.0 * j / r.fs);
            for (int a = 0; a < 2; ++a) {
                const double sign_near = a == 0 ? 1.0 : -1.0;
                const int v = L.var[a][static_cast<size_t>(j)];
                if (v >= 0) {
                    an[v] += sign_near * kUnit * z;
                    af[v] += kUnit * z;
                } else {
                    cn += sign_near * static_cast<double>(L.fixed[a][static_cast<size_t>(j)]) * z;
                    cf += static_cast<double>(L.fixed[a][static_cast<size_t>(j)]) * z;
                }
            }
        }
        row = an;
        row[L.gain] = -tn;
        add(row, cn, kNearWeight / (sn * sn));
        row = af;
        row[L.gain] = -tf;
        add(row, cf, kFarWeight / (sf * sf));
        const cplx ratio = xm::div(tf, tn);
        row = af - ratio * an;
        row[L.gain] = 0.0;
        add(row, cf - ratio * cn, (f < kCueEdge ? kCueWeightLow : kCueWeightHigh) / (sf * sf));
    }
    // The normal equations by plain loops in a fixed order: a library
    // matrix product picks its blocking from the CPU's cache sizes, and the
    // blocking changes the order of the sums.
    P.Q.resize(n, n);
    P.q.resize(n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) {
            double acc = 0.0;
            for (int k = 0; k < rows; ++k) acc += A(k, i) * A(k, j);
            P.Q(i, j) = P.Q(j, i) = acc;
        }
        double acc = 0.0;
        for (int k = 0; k < rows; ++k) acc += A(k, i) * b[k];
        P.q[i] = acc;
    }
    P.c0 = 0.0;
    for (int k = 0; k < rows; ++k) P.c0 += b[k] * b[k];
    for (int a = 0; a < 2; ++a) {
        P.sum_row[a] = Eigen::VectorXd::Zero(n);
        double fixed_sum = 0.0;
        for (int j = first; j <= last; ++j) {
            const int v = L.var[a][static_cast<size_t>(j)];
            if (v >= 0) P.sum_row[a][v] += kUnit; else fixed_sum += L.fixed[a][static_cast<size_t>(j)];
        }
        P.sum_rhs[a] = p.facts[a]->sum - fixed_sum;
    }
    return P;
}

struct Solved {
    bool ok = false;
    double cost = 0.0;
    std::vector<double> y;  // scaled variables
};

double objective(unsigned n, const double *y, double *grad, void *data) {
    const Program &P = *static_cast<const Program *>(data);
    const Eigen::Map<const Eigen::VectorXd> v(y, n);
    const Eigen::VectorXd Qy = P.Q * v;
    if (grad) Eigen::Map<Eigen::VectorXd>(grad, n) = 2.0 * (Qy + P.q);
    return v.dot(Qy) + 2.0 * P.q.dot(v) + P.c0;
}

struct SumConstraint {
    const Program *P;
    int a;
};

double sum_constraint(unsigned n, const double *y, double *grad, void *data) {
    const SumConstraint &s = *static_cast<const SumConstraint *>(data);
    const Eigen::VectorXd &row = s.P->sum_row[s.a];
    if (grad) Eigen::Map<Eigen::VectorXd>(grad, n) = row;
    return row.dot(Eigen::Map<const Eigen::VectorXd>(y, n)) - s.P->sum_rhs[s.a];
}

Solved solve(const Layout &L, Program &P, double gain_start) {
    const unsigned n = static_cast<unsigned>(L.n);
    std::vector<double> lo(n), hi(n), y(n);
    for (unsigned i = 0; i < n; ++i) {
        const bool gain = static_cast<int>(i) == L.gain;
        lo[i] = gain ? L.lo[i] : L.lo[i] / kUnit;
        hi[i] = gain ? L.hi[i] : L.hi[i] / kUnit;
        y[i] = std::clamp(gain ? gain_start : 0.0, lo[i], hi[i]);
    }
    nlopt_opt opt = nlopt_create(NLOPT_LD_SLSQP, n);
    nlopt_set_lower_bounds(opt, lo.data());
    nlopt_set_upper_bounds(opt, hi.data());
    nlopt_set_min_objective(opt, objective, &P);
    SumConstraint c0{&P, 0}, c1{&P, 1};
    nlopt_add_equality_constraint(opt, sum_constraint, &c0, 1e-9);
    nlopt_add_equality_constraint(opt, sum_constraint, &c1, 1e-9);
    nlopt_set_ftol_rel(opt, 1e-14);
    nlopt_set_xtol_rel(opt, 1e-12);
    nlopt_set_maxeval(opt, 4000);
    double cost = 0.0;
    const nlopt_result res = nlopt_optimize(opt, y.data(), &cost);
    nlopt_destroy(opt);
    Solved s;
    SumConstraint *cs[2] = {&c0, &c1};
    double viol = 0.0;
    for (int a = 0; a < 2; ++a) viol = std::max(viol, std::fabs(sum_constraint(n, y.data(), nullptr, cs[a])));
    s.ok = res > 0 && viol < 1e-6;
    s.cost = cost;
    s.y = std::move(y);
    return s;
}

double element_value(const Layout &L, const std::vector<double> &y, int a, int j) {
    const int v = L.var[a][static_cast<size_t>(j)];
    return v >= 0 ? y[static_cast<size_t>(v)] * kUnit : L.fixed[a][static_cast<size_t>(j)];
}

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
PairFit fit_pair_at(const PairProblem &p, double advance, double gain_start, bool first_only = false) {
    const RateInfo &r = *p.rate;
    const int last = r.skip + kTaps - 1 - (r.len == 36 ? 1 : 0);  // last element that can be non-zero
    int big[2] = {-1, -1}, big_sign[2] = {1, 1}, tail[2] = {-1, -1}, tail_sign[2] = {1, 1};
    PairFit out;
    Layout L0 = make_layout(p, big, big_sign, tail, tail_sign);
    Program P0 = make_program(p, L0, advance);
    const Solved s0 = solve(L0, P0, gain_start);
    if (!s0.ok) return out;
    if (first_only) {
        out.cost = s0.cost;
        return out;
    }
    for (int a = 0; a < 2; ++a) {
        // Large values start at the first element of 14..18 that has one,
        // else at the largest of them.
        int best = 14;
        for (int j = 14; j <= 18; ++j) {
            const double v = element_value(L0, s0.y, a, j);
            if (std::fabs(v) >= 1000.0) { best = j; break; }
            if (std::fabs(v) > std::fabs(element_value(L0, s0.y, a, best))) best = j;
        }
        big[a] = best;
        big_sign[a] = element_value(L0, s0.y, a, best) >= 0.0 ? 1 : -1;
        const int tail_first = r.skip + kTaps - 4;  // the last four read
        int t = tail_first;
        for (int j = tail_first; j <= last; ++j) {
            if (std::fabs(element_value(L0, s0.y, a, j)) > std::fabs(element_value(L0, s0.y, a, t))) t = j;
        }
        if (L0.var[a][static_cast<size_t>(t)] >= 0) {
            tail[a] = t;
            tail_sign[a] = element_value(L0, s0.y, a, t) >= 0.0 ? 1 : -1;
        }
    }
    Layout L1 = make_layout(p, big, big_sign, tail, tail_sign);
    Program P1 = make_program(p, L1, advance);
    const Solved s1 = solve(L1, P1, s0.y[static_cast<size_t>(L0.gain)]);
    if (!s1.ok) return out;
    out.ok = true;
    out.cost = s1.cost;
    out.advance = advance;
    out.gain = s1.y[static_cast<size_t>(L1.gain)];
    out.layout = std::move(L1);
    out.y = s1.y;
    return out;
}

// Rounds a fitted pair to Q15 with each array's sum restored exactly: the
// elements whose rounding went furthest move one unit each, within their
// bounds, ties to the lower index; shared elements stay as rounded.
bool round_pair(const PairProblem &p, const PairFit &fit, std::vector<int> out[2]) {
    const RateInfo &r = *p.rate;
    const Layout &L = fit.layout;
    const int first = r.skip, last = r.skip + kTaps - 1;
    for (int a = 0; a < 2; ++a) {
        std::vector<int> &c = out[a];
        c.assign(static_cast<size_t>(r.len), 0);
        std::vector<double> real(static_cast<size_t>(r.len), 0.0);
        for (int j = 0; j < r.len; ++j) {
            real[static_cast<size_t>(j)] = element_value(L, fit.y, a, j);
            c[static_cast<size_t>(j)] = static_cast<int>(std::lround(real[static_cast<size_t>(j)]));
        }
        int isum = 0;
        for (int j = first; j <= last; ++j) isum += c[static_cast<size_t>(j)];
        int resid = p.facts[a]->sum - isum;
        while (resid != 0) {
            const int dir = resid > 0 ? 1 : -1;
            int best = -1;
            double best_err = -1e300;
            for (int j = first; j <= last; ++j) {
                const size_t u = static_cast<size_t>(j);
                const int v = L.var[a][u];
                if (v < 0 || j <= p.shared_last) continue;
                if (c[u] + dir < L.lo[static_cast<size_t>(v)] || c[u] + dir > L.hi[static_cast<size_t>(v)]) continue;
                const double err = dir * (real[u] - c[u]);
                if (err > best_err) { best_err = err; best = j; }
            }
            if (best < 0) return false;
            c[static_cast<size_t>(best)] += dir;
            resid -= dir;
        }
    }
    // The 48000 Hz front arrays part right after their shared elements.
    if (p.shared_last >= 0) {
        const size_t u = static_cast<size_t>(p.shared_last + 1);
        if (out[0][u] == out[1][u]) return false;
    }
    return true;
}

// ---------------------------------------------------------------- checks

// Every fact the table states about one array; prints what fails.
bool check_array(const std::vector<int> &c, const RateInfo &r, const ArrayFacts &f, const char *name) {
    const int first = r.skip, last = r.skip + kTaps - 1;
    bool ok = true;
    auto fail = [&](const char *what) {
        std::fprintf(stderr, "hrtf_gen: %s: %s\n", name, what);
        ok = false;
    };
    if (static_cast<int>(c.size()) != r.len) {
        fail("length");
        return false;
    }
    for (int j = 0; j < 8; ++j)
        if (c[static_cast<size_t>(j)] != f.head[j]) fail("head");
    int sum = 0, arg = first;
    for (int j = first; j <= last; ++j) {
        sum += c[static_cast<size_t>(j)];
        if (std::abs(c[static_cast<size_t>(j)]) > std::abs(c[static_cast<size_t>(arg)])) arg = j;
    }
    if (sum != f.sum) fail("sum");
    if (arg != f.peak_idx || c[static_cast<size_t>(arg)] != f.peak_val) fail("peak");
    for (int j = first; j <= last; ++j)
        if (j != arg && std::abs(c[static_cast<size_t>(j)]) >= std::abs(f.peak_val)) fail("peak not unique");
    for (int j = 0; j <= 11; ++j)
        if (std::abs(c[static_cast<size_t>(j)]) >= 1000) fail("element 0..11 >= 1000");
    int big = -1;
    for (int j = 0; j < r.len; ++j)
        if (std::abs(c[static_cast<size_t>(j)]) >= 1000) { big = j; break; }
    if (big < 14 || big > 18) fail("start of large values");
    bool tail = false;
    for (int j = last - 3; j <= last; ++j) tail = tail || std::abs(c[static_cast<size_t>(j)]) >= 1000;
    if (!tail) fail("no large value among the last four read");
    if (r.len == 36 && (c[34] != 0 || c[35] != 0)) fail("elements 34, 35");
    for (int v : c)
        if (v < -32768 || v > 32767) fail("range");
    return ok;
}

// The largest gain of one array as a filter over 0 .. fs/4 (the rest
// mirrors it), dB, on a grid eight times finer than the polish's.
double branch_peak_db(const std::vector<int> &c, const RateInfo &r) {
    double best = 0.0;
    for (int i = 0; i <= 8 * kPeakPoints; ++i) {
        const double f = 0.25 * r.fs * i / (8 * kPeakPoints);
        cplx H = 0.0;
        for (int j = r.skip; j < r.skip + kTaps; ++j)
            H += static_cast<double>(c[static_cast<size_t>(j)]) / 32768.0 * xm::polar(1.0, -2.0 * kPi * f * 2.0 * j / r.fs);
        best = std::max(best, std::norm(H));
    }
    return 10.0 * xm::log10(best);
}

// ---------------------------------------------------------------- cues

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

double band_energy(const EarSpectra &s, int ear, double f1, double f2) {
    constexpr int kN = 256;
    double e = 0.0;
    for (int i = 0; i < kN; ++i) e += std::norm(s.at(ear, f1 + (f2 - f1) * (i + 0.5) / kN));
    return e / kN * (f2 - f1);
}

Cues measure(const EarSpectra &s) {
    Cues c;
    for (int b = 0; b < 6; ++b) {
        const double fc = std::ldexp(250.0, b);
        c.ild_oct[b] = 10 * xm::log10(band_energy(s, 0, fc / std::sqrt(2.0), fc * std::sqrt(2.0)) /
                                       band_energy(s, 1, fc / std::sqrt(2.0), fc * std::sqrt(2.0)));
    }
    for (int b = 0; b < 17; ++b) {
        const double fc = 250.0 * xm::exp2(b / 3.0);
        const double k = xm::exp2(1.0 / 6.0);
        c.ild_third[b] = 10 * xm::log10(band_energy(s, 0, fc / k, fc * k) / band_energy(s, 1, fc / k, fc * k));
    }
    // Interaural phase, unwrapped upward from 50 Hz.
    std::vector<double> fr, ph;
    double prev = 0.0, acc = 0.0;
    for (double f = 50.0; f <= 1500.0 + 1e-9; f += 5.0) {
        const double p = xm::arg(xm::div(s.at(1, f), s.at(0, f)));
        double d = p - prev;
        if (fr.empty()) d = p;
        d -= 2.0 * kPi * std::round(d / (2.0 * kPi));
        acc += d;
        prev = p;
        fr.push_back(f);
        ph.push_back(acc);
    }
    double sp = 0.0;
    int np = 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int ng = 0;
    for (size_t i = 0; i < fr.size(); ++i) {
        const double w = 2.0 * kPi * fr[i];
        if (fr[i] >= 150.0 && fr[i] <= 600.0) { sp += -ph[i] / w; ++np; }
        if (fr[i] >= 300.0 && fr[i] <= 1500.0) {
            sx += w; sy += ph[i]; sxx += w * w; sxy += w * ph[i]; ++ng;
        }
    }
    c.itd_phase = 1e6 * sp / np;
    // Mean group delay: the phase change from 300 to 1500 Hz.
    c.itd_slope = -1e6 * (ng * sxy - sx * sy) / (ng * sxx - sx * sx);
    double p300 = 0.0, p1500 = 0.0;
    for (size_t i = 0; i < fr.size(); ++i) {
        if (std::fabs(fr[i] - 300.0) < 1e-6) p300 = ph[i];
        if (std::fabs(fr[i] - 1500.0) < 1e-6) p1500 = ph[i];
    }
    c.itd_group = -1e6 * (p1500 - p300) / (2.0 * kPi * 1200.0);
    // Cross-correlation over +-1 ms, of the whole responses and of their
    // part below 2 kHz.
    const double fn = s.nyquist();
    auto xcorr = [&](double cutoff, double &itd, double &iacc) {
        constexpr int kN = 4096;
        std::vector<cplx> cross(kN);
        double en = 0.0, ef = 0.0;
        const double df = std::min(fn, cutoff) / kN;
        for (int i = 0; i < kN; ++i) {
            const double f = (i + 0.5) * df;
            const cplx a = s.at(0, f), b = s.at(1, f);
            cross[static_cast<size_t>(i)] = a * std::conj(b);
            en += std::norm(a);
            ef += std::norm(b);
        }
        double best = -1.0, best_t = 0.0;
        for (int t_us = -1000; t_us <= 1000; ++t_us) {
            const double t = t_us * 1e-6;
            const cplx step = xm::polar(1.0, -2.0 * kPi * df * t);
            cplx rot = xm::polar(1.0, -kPi * df * t);
            double r = 0.0;
            for (int i = 0; i < kN; ++i) {
                r += (cross[static_cast<size_t>(i)] * rot).real();
                rot *= step;
            }
            if (std::fabs(r) > best) { best = std::fabs(r); best_t = t_us; }
        }
        itd = best_t;
        iacc = best / std::sqrt(en * ef);
    };
    xcorr(fn, c.itd_xcorr, c.iacc);
    xcorr(2000.0, c.itd_xcorr_lp, c.iacc_lp);
    // Onset of the near ear: first sample at a tenth of its peak.
    const auto &hn = s.ir(0), &hf = s.ir(1);
    double peak = 0.0, early = 0.0, total = 0.0;
    for (double v : hn) peak = std::max(peak, std::fabs(v));
    size_t onset = 0;
    while (onset < hn.size() && std::fabs(hn[onset]) < 0.1 * peak) ++onset;
    for (size_t i = 0; i < hf.size(); ++i) {
        total += hf[i] * hf[i];
        if (i < onset) early += hf[i] * hf[i];
    }
    c.early_far = early > 0.0 ? 10.0 * xm::log10(early / total) : -99.0;
    double top = 0.0, mid = 0.0;
    for (int i = 0; i <= 64; ++i) top = std::max(top, std::norm(s.at(0, fn / 2 * xm::exp2((i - 32) / 96.0))));
    for (int i = 0; i < 256; ++i) mid += std::norm(s.at(0, 2000.0 + 6000.0 * (i + 0.5) / 256));
    c.fs4_peak = 10.0 * xm::log10(top / (mid / 256));
    return c;
}

// ---------------------------------------------------------------- polish

// A constrained nonlinear step from the quadratic program's solution on the
// cues themselves: the band level differences of the two ears against the
// measured head's, and their cross-correlation at the even lag nearest the
// head's, with the program's objective kept as a regulariser. It keeps the
// program's equalities and bounds and adds two limits: the near ear's level
// just below fs/4 (which the two-sample tap spacing mirrors above it) stays
// under its 2-8 kHz mean, and the far ear's energy before the near ear's
// onset stays small.
struct Polish {
    const Program *P;
    double J0 = 1.0;
    Eigen::MatrixXd N[2];   // taps of each ear = N y + h0 (32 taps, 2 samples apart)
    Eigen::VectorXd h0[2];
    std::vector<Eigen::MatrixXd> third, octave;  // band matrices
    std::vector<double> ref_third, ref_octave;
    Eigen::MatrixXd mid, early;                   // 2-8 kHz band; taps before the onset
    double mid_width = 1.0;
    std::vector<Eigen::MatrixXd> top;             // sub-bands below fs/4
    std::vector<double> top_width;
    int shift = 0;                                // correlation lag in taps
    // Interaural phase against the head's from 150 Hz to 2 kHz.
    std::vector<double> phase_freq;               // 150..2000 Hz
    std::vector<double> ref_phase;                // principal values
    std::vector<Eigen::VectorXcd> zt;             // conjugated tap phasors e^{+j w 2k / fs}
    double itd_tol = 30e-6;
    // Each ear's level in dB against its smoothed target times the gain, at
    // the fitted frequencies: keeps the polish from trading timbre (deep
    // notches common to both ears) for cues.
    std::vector<Eigen::VectorXcd> zf;  // conjugated phasors per fitted frequency
    std::vector<double> level[2];      // smoothed target, dB
    int gain = -1;
    // The ears' third-octave levels against the head's, and for the rear
    // pair the contrast against the front pair's near ear.
    SpectralWeights weights{};
    std::vector<Eigen::MatrixXd> ear_band;        // 315 Hz .. 10 kHz
    std::vector<double> head_band[2];             // the head's levels there, dB
    size_t contrast_first = 0;                    // first ear_band of the contrast
    std::vector<double> front_near;               // front pair's near-ear levels, dB (rear pair only)
    std::vector<double> head_contrast;            // the head's contrast, mean removed
    double head_contrast_ss = 1.0;                // its sum of squares
    // The low-passed cross-correlation: frequencies, their weights (the
    // low-pass on both ears), the tap phasors e^{-j w t} and the head's lag.
    std::vector<double> lc_freq, lc_weight;
    std::vector<Eigen::VectorXcd> lc_z;
    double lc_lag = 0.0;
    // The rear notch: the near ear at the head's notch against its 5-8 kHz mean.
    Eigen::MatrixXd notch_mid;  // 5-8 kHz band
    Eigen::MatrixXd notch_at;   // |H(f)|^2 at the head's notch as a quadratic form
    double notch_db = 0.0;      // 0: none
    // Headroom: per branch (0 sum, 1 difference) with a cap, the branch's
    // response at each grid frequency as u.y + c, and the cap's square.
    std::vector<Eigen::VectorXcd> peak_u[2];
    std::vector<cplx> peak_c[2];
    double peak_cap2[2] = {0.0, 0.0};
};

double quad(const Polish &q, int ear, const Eigen::MatrixXd &M, const Eigen::VectorXd &y, Eigen::VectorXd *grad);

double notch_constraint(unsigned n, const double *yp, double *grad, void *data) {
    const Polish &q = *static_cast<const Polish *>(data);
    const Eigen::Map<const Eigen::VectorXd> y(yp, n);
    Eigen::VectorXd ga, gm;
    const double a = quad(q, 0, q.notch_at, y, &ga), m = quad(q, 0, q.notch_mid, y, &gm) / 3000.0;
    const double lim = xm::pow(10.0, -q.notch_db / 10.0);
    if (grad) Eigen::Map<Eigen::VectorXd>(grad, n) = (ga - lim * gm / 3000.0) / m;
    return (a - lim * m) / m;
}

// The ears' low-passed cross-correlation at the head's lag (rho) and the
// offset of its peak from there (delta, s; > 0: the far ear lags more than
// the head's), with gradients.
struct LowCorr {
    double rho = 0.0, delta = 0.0;
    Eigen::VectorXd g_rho, g_delta;
};

LowCorr low_corr(const Polish &q, const Eigen::VectorXd &y) {
    const Eigen::VectorXd hn = q.N[0] * y + q.h0[0], hf = q.N[1] * y + q.h0[1];
    const Eigen::Index n = y.size();
    double R = 0.0, En = 0.0, Ef = 0.0, P1 = 0.0, P2 = 0.0;
    Eigen::VectorXd dR = Eigen::VectorXd::Zero(n), dEn = dR, dEf = dR, dP1 = dR, dP2 = dR;
    for (size_t k = 0; k < q.lc_freq.size(); ++k) {
        const double w = 2.0 * kPi * q.lc_freq[k], W = q.lc_weight[k];
        const cplx Hn = q.lc_z[k].transpose() * hn.cast<cplx>(), Hf = q.lc_z[k].transpose() * hf.cast<cplx>();
        const Eigen::VectorXcd dHn = q.N[0].transpose() * q.lc_z[k], dHf = q.N[1].transpose() * q.lc_z[k];
        const cplx e = xm::polar(1.0, w * q.lc_lag);
        const cplx X = std::conj(Hn) * Hf * e;
        const Eigen::VectorXcd dX = e * (std::conj(Hn) * dHf + Hf * dHn.conjugate());
        R += W * X.real();
        dR += W * dX.real();
        P1 += W * w * X.imag();
        dP1 += W * w * dX.imag();
        P2 += W * w * w * X.real();
        dP2 += W * w * w * dX.real();
        En += W * std::norm(Hn);
        dEn += W * 2.0 * (std::conj(Hn) * dHn).real();
        Ef += W * std::norm(Hf);
        dEf += W * 2.0 * (std::conj(Hf) * dHf).real();
    }
    LowCorr c;
    const double S = std::sqrt(En * Ef);
    c.rho = R / S;
    c.g_rho = dR / S - c.rho * (dEn / (2.0 * En) + dEf / (2.0 * Ef));
    c.delta = -P1 / P2;
    c.g_delta = -(dP1 * P2 - P1 * dP2) / (P2 * P2);
    return c;
}

double corr_constraint(unsigned n, const double *yp, double *grad, void *data) {
    const Polish &q = *static_cast<const Polish *>(data);
    const LowCorr c = low_corr(q, Eigen::Map<const Eigen::VectorXd>(yp, n));
    if (grad) Eigen::Map<Eigen::VectorXd>(grad, n) = -c.g_rho;
    return kCorrMin - c.rho;
}

struct CorrLagLimit {
    const Polish *q;
    double sign, limit;
};

double corr_lag_constraint(unsigned n, const double *yp, double *grad, void *data) {
    const CorrLagLimit &l = *static_cast<const CorrLagLimit *>(data);
    const LowCorr c = low_corr(*l.q, Eigen::Map<const Eigen::VectorXd>(yp, n));
    if (grad) Eigen::Map<Eigen::VectorXd>(grad, n) = l.sign * c.g_delta / l.limit;
    return (l.sign * c.delta - l.limit) / l.limit;
}

Eigen::MatrixXd band_matrix(double f1, double f2, double fs) {
    Eigen::MatrixXd M(kTaps, kTaps);
    for (int a = 0; a < kTaps; ++a)
        for (int b = 0; b < kTaps; ++b) {
            const double w = 2.0 * kPi * 2.0 * (a - b) / fs;
            M(a, b) = a == b ? f2 - f1 : (xm::sin(w * f2) - xm::sin(w * f1)) / w;
        }
    return M;
}

double quad(const Polish &q, int ear, const Eigen::MatrixXd &M, const Eigen::VectorXd &y, Eigen::VectorXd *grad) {
    const Eigen::VectorXd h = q.N[ear] * y + q.h0[ear];
    const Eigen::VectorXd Mh = M * h;
    if (grad) *grad = 2.0 * q.N[ear].transpose() * Mh;
    return h.dot(Mh);
}

// The interaural phase error e(f) (principal value against the head's) and
// its gradient, every 50 Hz from 150 to 2000 Hz. From it: the errors of the
// phase-delay average over 150-600 Hz (ep), of the group delay (the fitted
// slope over 300-1500 Hz, er) and of the phase delay at each frequency (ec,
// mean square), so that every delay estimate agrees with the head's.
struct DelayErrors {
    double ep = 0.0, er = 0.0, ec = 0.0;
    Eigen::VectorXd gp, gr, gc;
};

DelayErrors delay_errors(const Polish &q, const Eigen::VectorXd &hn, const Eigen::VectorXd &hf, unsigned n) {
    DelayErrors out;
    double &ep = out.ep, &er = out.er, &ec = out.ec;
    out.gp = Eigen::VectorXd::Zero(n);
    out.gr = Eigen::VectorXd::Zero(n);
    out.gc = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd &gp = out.gp, &gr = out.gr, &gc = out.gc;
    const size_t nph = q.phase_freq.size();
    int np = 0, nc = 0;
    double wbar = 0.0, sww = 0.0;
    for (size_t i = 0; i < nph; ++i)
        if (q.phase_freq[i] >= 300.0 && q.phase_freq[i] <= 1500.0) { wbar += 2.0 * kPi * q.phase_freq[i]; ++nc; }
    wbar /= nc;
    for (size_t i = 0; i < nph; ++i) {
        const double w = 2.0 * kPi * q.phase_freq[i];
        if (q.phase_freq[i] >= 300.0 && q.phase_freq[i] <= 1500.0) sww += (w - wbar) * (w - wbar);
        if (q.phase_freq[i] <= 600.0) ++np;
    }
    for (size_t i = 0; i < nph; ++i) {
        const double f = q.phase_freq[i], w = 2.0 * kPi * f;
        const cplx Hn = q.zt[i].dot(hn.cast<cplx>()), Hf = q.zt[i].dot(hf.cast<cplx>());
        // dot() conjugates its first argument: zt holds the conjugated phasors.
        double e = xm::arg(std::conj(Hn) * Hf) - q.ref_phase[i];
        e -= 2.0 * kPi * std::round(e / (2.0 * kPi));
        const Eigen::VectorXcd dHn = q.N[0].transpose() * q.zt[i].conjugate();
        const Eigen::VectorXcd dHf = q.N[1].transpose() * q.zt[i].conjugate();
        const Eigen::VectorXd de = (dHf * xm::div(1.0, Hf)).imag() - (dHn * xm::div(1.0, Hn)).imag();
        if (f <= 600.0) { ep += -e / w / np; gp += -de / w / np; }
        if (f >= 300.0 && f <= 1500.0) { er += -(w - wbar) * e / sww; gr += -(w - wbar) * de / sww; }
        ec += (e / w) * (e / w) / nph;
        gc += 2.0 * (e / w) * de / w / nph;
    }
    return out;
}

struct DelayLimit {
    const Polish *q;
    int which;     // 0 phase delay 150-600 Hz, 1 group delay 300-1500 Hz
    double sign;   // +1: error <= limit, -1: error >= -limit
    double limit;  // s
};

double delay_constraint(unsigned n, const double *yp, double *grad, void *data) {
    const DelayLimit &l = *static_cast<const DelayLimit *>(data);
    const Polish &q = *l.q;
    const Eigen::Map<const Eigen::VectorXd> y(yp, n);
    const Eigen::VectorXd hn = q.N[0] * y + q.h0[0], hf = q.N[1] * y + q.h0[1];
    const DelayErrors d = delay_errors(q, hn, hf, n);
    const double e = l.which == 0 ? d.ep : d.er;
    if (grad) Eigen::Map<Eigen::VectorXd>(grad, n) = l.sign * (l.which == 0 ? d.gp : d.gr) / l.limit;
    return (l.sign * e - l.limit) / l.limit;
}

double polish_objective(unsigned n, const double *yp, double *grad, void *data) {
    const Polish &q = *static_cast<const Polish *>(data);
    const Eigen::Map<const Eigen::VectorXd> y(yp, n);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(n), gn, gf;
    const Eigen::VectorXd Qy = q.P->Q * y;
    double F = kPolishProgram * (y.dot(Qy) + 2.0 * q.P->q.dot(y) + q.P->c0) / q.J0;
    g += kPolishProgram * 2.0 * (Qy + q.P->q) / q.J0;
    const double c10 = 10.0 / xm::log(10.0);
    auto bands = [&](const std::vector<Eigen::MatrixXd> &Ms, const std::vector<double> &ref, double weight) {
        for (size_t b = 0; b < Ms.size(); ++b) {
            const double en = quad(q, 0, Ms[b], y, &gn), ef = quad(q, 1, Ms[b], y, &gf);
            const double e = c10 * xm::log(en / ef) - ref[b];
            F += weight * e * e / Ms.size();
            g += weight * 2.0 * e * c10 * (gn / en - gf / ef) / Ms.size();
        }
    };
    bands(q.third, q.ref_third, kPolishThird);
    bands(q.octave, q.ref_octave, kPolishOctave);
    // Normalised cross-correlation at the chosen lag.
    const Eigen::VectorXd hn = q.N[0] * y + q.h0[0], hf = q.N[1] * y + q.h0[1];
    double r = 0.0;
    Eigen::VectorXd dn = Eigen::VectorXd::Zero(kTaps), df = Eigen::VectorXd::Zero(kTaps);
    for (int k = 0; k < kTaps; ++k) {
        const int l = k + q.shift;
        if (l < 0 || l >= kTaps) continue;
        r += hn[k] * hf[l];
        dn[k] += hf[l];
        df[l] += hn[k];
    }
    const double en = hn.squaredNorm(), ef = hf.squaredNorm();
    const double rho = r / std::sqrt(en * ef);
    const Eigen::VectorXd drho = rho * ((q.N[0].transpose() * dn + q.N[1].transpose() * df) / r -
                                        q.N[0].transpose() * hn / en - q.N[1].transpose() * hf / ef);
    DelayErrors de_ = delay_errors(q, hn, hf, n);
    const double ep = de_.ep, er = de_.er, ec = de_.ec;
    const Eigen::VectorXd &gp = de_.gp, &gr = de_.gr, &gc = de_.gc;
    {
        const double c20 = 20.0 / xm::log(10.0);
        const double gdb = c20 * xm::log(y[q.gain]);
        const double wm = kPolishLevel / (2.0 * q.zf.size());
        for (size_t i = 0; i < q.zf.size(); ++i) {
            for (int e = 0; e < 2; ++e) {
                const Eigen::VectorXd &h = e == 0 ? hn : hf;
                const cplx H = q.zf[i].dot(h.cast<cplx>());
                const double m = c20 * xm::log(xm::abs(H)) - gdb - q.level[e][i];
                const Eigen::VectorXcd dH = q.N[e].transpose() * q.zf[i].conjugate();
                Eigen::VectorXd dm = c20 * (std::conj(H) * dH).real() / std::norm(H);
                dm[q.gain] -= c20 / y[q.gain];
                F += wm * m * m;
                g += wm * 2.0 * m * dm;
            }
        }
    }
    if (!q.ear_band.empty()) {
        const size_t nb = q.ear_band.size();
        std::vector<double> d(2 * nb);
        std::vector<Eigen::VectorXd> dd(2 * nb);
        double mean = 0.0;
        for (int e = 0; e < 2; ++e)
            for (size_t b = 0; b < nb; ++b) {
                Eigen::VectorXd gb;
                const double en = quad(q, e, q.ear_band[b], y, &gb);
                const size_t i = static_cast<size_t>(e) * nb + b;
                d[i] = c10 * xm::log(en) - q.head_band[e][b];
                dd[i] = c10 * gb / en;
                mean += d[i] / static_cast<double>(2 * nb);
            }
        // Level term: the offset's own gradient drops out (the residues sum
        // to zero). The worst-band hinge keeps it.
        std::vector<double> hinge(2 * nb, 0.0);
        double hinge_sum = 0.0;
        for (size_t i = 0; i < 2 * nb; ++i) {
            const double r = d[i] - mean;
            F += q.weights.ear_level * r * r / static_cast<double>(2 * nb);
            g += q.weights.ear_level * 2.0 * r * dd[i] / static_cast<double>(2 * nb);
            const double over = std::fabs(r) - kWorstDb;
            if (over > 0.0) {
                F += q.weights.worst * over * over / static_cast<double>(2 * nb);
                hinge[i] = q.weights.worst * 2.0 * over * (r > 0 ? 1.0 : -1.0) / static_cast<double>(2 * nb);
                hinge_sum += hinge[i];
            }
        }
        for (size_t i = 0; i < 2 * nb; ++i)
            if (hinge[i] != 0.0 || hinge_sum != 0.0) g += (hinge[i] - hinge_sum / static_cast<double>(2 * nb)) * dd[i];
        if (!q.front_near.empty()) {
            const size_t nc = nb - q.contrast_first;
            double cm = 0.0;
            std::vector<double> c(nc);
            for (size_t k = 0; k < nc; ++k) {
                const size_t b = q.contrast_first + k;
                c[k] = d[b] + q.head_band[0][b] - q.front_near[b];
                cm += c[k] / static_cast<double>(nc);
            }
            // Both contrasts have their mean removed, so the errors sum to
            // zero and the mean's gradient drops out.
            for (size_t k = 0; k < nc; ++k) {
                const double err = c[k] - cm - q.head_contrast[k];
                F += q.weights.contrast * err * err / q.head_contrast_ss;
                g += q.weights.contrast * 2.0 * err * dd[q.contrast_first + k] / q.head_contrast_ss;
            }
        }
    }
    const double t2 = q.itd_tol * q.itd_tol;
    F += kPolishItd * (ep * ep + er * er + ec) / t2;
    g += kPolishItd * (2.0 * (ep * gp + er * gr) + gc) / t2;
    const double miss = 10.0 * (1.0 - rho);
    F += kPolishCorr * miss * miss;
    g += kPolishCorr * 2.0 * miss * (-10.0) * drho;
    if (grad) Eigen::Map<Eigen::VectorXd>(grad, n) = g;
    return F;
}

struct TopLimit {
    const Polish *q;
    size_t band;
};

// Near ear's mean level in a sub-band below fs/4 minus its 2-8 kHz mean
// level (power ratio - limit), kept <= 0.
double top_constraint(unsigned n, const double *yp, double *grad, void *data) {
    const TopLimit &t = *static_cast<const TopLimit *>(data);
    const Polish &q = *t.q;
    const Eigen::Map<const Eigen::VectorXd> y(yp, n);
    Eigen::VectorXd gt, gm;
    const double et = quad(q, 0, q.top[t.band], y, &gt) / q.top_width[t.band];
    const double em = quad(q, 0, q.mid, y, &gm) / q.mid_width;
    const double lim = xm::pow(10.0, kTopLimitDb / 10.0);
    if (grad) Eigen::Map<Eigen::VectorXd>(grad, n) = (gt / q.top_width[t.band] - lim * gm / q.mid_width) / em;
    return (et - lim * em) / em;
}

struct IldLimit {
    const Polish *q;
    size_t band;    // octave
    double limit;   // dB
};

// Octave ILD error squared minus the limit squared, kept <= 0.
double ild_constraint(unsigned n, const double *yp, double *grad, void *data) {
    const IldLimit &l = *static_cast<const IldLimit *>(data);
    const Polish &q = *l.q;
    const Eigen::Map<const Eigen::VectorXd> y(yp, n);
    Eigen::VectorXd gn, gf;
    const double c10 = 10.0 / xm::log(10.0);
    const double en = quad(q, 0, q.octave[l.band], y, &gn), ef = quad(q, 1, q.octave[l.band], y, &gf);
    const double e = c10 * xm::log(en / ef) - q.ref_octave[l.band];
    if (grad) Eigen::Map<Eigen::VectorXd>(grad, n) = 2.0 * e * c10 * (gn / en - gf / ef);
    return e * e - l.limit * l.limit;
}

double early_constraint(unsigned n, const double *yp, double *grad, void *data) {
    const Polish &q = *static_cast<const Polish *>(data);
    const Eigen::Map<const Eigen::VectorXd> y(yp, n);
    Eigen::VectorXd ge, gt;
    const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(kTaps, kTaps);
    const double ee = quad(q, 1, q.early, y, &ge), et = quad(q, 1, I, y, &gt);
    const double lim = xm::pow(10.0, kEarlyLimitDb / 10.0);
    if (grad) Eigen::Map<Eigen::VectorXd>(grad, n) = (ge - lim * gt) / et;
    return (ee - lim * et) / et;
}

struct PeakLimit {
    const Polish *q;
    int branch;
};

// |branch response|^2 / cap^2 - 1 at each grid frequency, kept <= 0.
void peak_constraint(unsigned m, double *result, unsigned n, const double *yp, double *grad, void *data) {
    const PeakLimit &l = *static_cast<const PeakLimit *>(data);
    const Polish &q = *l.q;
    const Eigen::Map<const Eigen::VectorXd> y(yp, n);
    for (unsigned i = 0; i < m; ++i) {
        const Eigen::VectorXcd &u = q.peak_u[l.branch][i];
        cplx H = q.peak_c[l.branch][i];
        for (unsigned k = 0; k < n; ++k) H += u[k] * y[k];
        result[i] = std::norm(H) / q.peak_cap2[l.branch] - 1.0;
        if (grad)
            for (unsigned k = 0; k < n; ++k)
                grad[i * n + k] = 2.0 * (std::conj(H) * u[k]).real() / q.peak_cap2[l.branch];
    }
}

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

std::vector<double> ear_band_centres() {
    std::vector<double> c;
    for (int k = -9; k <= 12; ++k) {
        const double fc = 1000.0 * xm::exp2(k / 3.0);
        if (fc > kSpectralLow * 0.99 && fc < kSpectralHigh * 1.01) c.push_back(fc);
    }
    return c;
}

double band_level_db(const EarSpectra &s, int ear, double fc) {
    const double k = xm::exp2(1.0 / 6.0);
    return 10.0 * xm::log10(band_energy(s, ear, fc / k, fc * k));
}

// The low-passed cross-correlation's grid (below kCorrLowpass, on the
// taps' delays) and the head's lag of its peak on that grid.
void set_corr_terms(Polish &q, const EarSpectra &head, const RateInfo &r) {
    for (double f = 12.5; f < 3000.0; f += 25.0) {
        const double x2 = (f / kCorrLowpass) * (f / kCorrLowpass), x4 = x2 * x2, x = x4 * x4;
        q.lc_freq.push_back(f);
        q.lc_weight.push_back(1.0 / ((1.0 + x) * (1.0 + x)));
        Eigen::VectorXcd z(kTaps);
        for (int k = 0; k < kTaps; ++k) z[k] = xm::polar(1.0, -2.0 * kPi * f * 2.0 * (r.skip + k) / r.fs);
        q.lc_z.push_back(z);
    }
    std::vector<cplx> cross;
    for (size_t k = 0; k < q.lc_freq.size(); ++k)
        cross.push_back(q.lc_weight[k] * std::conj(head.at(0, q.lc_freq[k])) * head.at(1, q.lc_freq[k]));
    double best = -2.0;
    for (int t_us = -1000; t_us <= 1000; ++t_us) {
        double R = 0.0;
        for (size_t k = 0; k < q.lc_freq.size(); ++k)
            R += (cross[k] * xm::polar(1.0, 2.0 * kPi * q.lc_freq[k] * t_us * 1e-6)).real();
        if (R > best) { best = R; q.lc_lag = t_us * 1e-6; }
    }
}

// The ears' colour terms: each ear's third-octave levels against the
// head's and, for the rear pair, the notch and the front/back contrast.
void set_spectral_terms(Polish &q, const SpectralTarget &st, const RateInfo &r) {
    q.weights = *st.weights;
    const std::vector<double> centres = ear_band_centres();
    const double k = xm::exp2(1.0 / 6.0);
    for (double fc : centres) {
        q.ear_band.push_back(band_matrix(fc / k, fc * k, r.fs));
        for (int e = 0; e < 2; ++e) q.head_band[e].push_back(band_level_db(*st.head, e, fc));
    }
    if (st.fitted_front) {
        double low = 1e300, at = 9000.0;
        for (double f = 9000.0; f <= 10500.0 + 1e-9; f += 5.0)
            if (std::norm(st.head->at(0, f)) < low) { low = std::norm(st.head->at(0, f)); at = f; }
        q.notch_mid = band_matrix(5000.0, 8000.0, r.fs);
        q.notch_at = Eigen::MatrixXd(kTaps, kTaps);
        for (int a = 0; a < kTaps; ++a)
            for (int b = 0; b < kTaps; ++b) q.notch_at(a, b) = xm::cos(2.0 * kPi * at * 2.0 * (a - b) / r.fs);
        q.notch_db = st.notch_db;
        while (centres[q.contrast_first] < kContrastLow * 0.99) ++q.contrast_first;
        double mean = 0.0;
        for (size_t b = 0; b < centres.size(); ++b) {
            q.front_near.push_back(band_level_db(*st.fitted_front, 0, centres[b]));
            if (b >= q.contrast_first) {
                q.head_contrast.push_back(q.head_band[0][b] - band_level_db(*st.head_front, 0, centres[b]));
                mean += q.head_contrast.back();
            }
        }
        mean /= static_cast<double>(q.head_contrast.size());
        q.head_contrast_ss = 0.0;
        for (double &v : q.head_contrast) {
            v -= mean;
            q.head_contrast_ss += v * v;
        }
    }
}

void polish(const PairProblem &p, PairFit &fit, const Cues &ref, const EarSpectra &head, double lag_s,
            double itd_tol, const SpectralTarget &st, int pair, const double peak_db[2]) {
    const RateInfo &r = *p.rate;
    const Layout &L = fit.layout;
    const int n = L.n;
    Program P = make_program(p, L, fit.advance);
    Polish q;
    q.P = &P;
    for (int e = 0; e < 2; ++e) {
        q.N[e] = Eigen::MatrixXd::Zero(kTaps, n);
        q.h0[e] = Eigen::VectorXd::Zero(kTaps);
    }
    for (int k = 0; k < kTaps; ++k) {
        const int j = r.skip + k;
        for (int a = 0; a < 2; ++a) {
            const double sn = a == 0 ? 1.0 : -1.0;
            const int v = L.var[a][static_cast<size_t>(j)];
            const double scale = 1.0 / 32768.0;
            if (v >= 0) {
                q.N[0](k, v) += sn * kUnit * scale;
                q.N[1](k, v) += kUnit * scale;
            } else {
                q.h0[0][k] += sn * L.fixed[a][static_cast<size_t>(j)] * scale;
                q.h0[1][k] += L.fixed[a][static_cast<size_t>(j)] * scale;
            }
        }
    }
    for (int b = 0; b < 17; ++b) {
        const double fc = 250.0 * xm::exp2(b / 3.0), w = xm::exp2(1.0 / 6.0);
        q.third.push_back(band_matrix(fc / w, fc * w, r.fs));
        q.ref_third.push_back(ref.ild_third[b]);
    }
    for (int b = 0; b < 6; ++b) {
        const double fc = std::ldexp(250.0, b);
        q.octave.push_back(band_matrix(fc / std::sqrt(2.0), fc * std::sqrt(2.0), r.fs));
        q.ref_octave.push_back(ref.ild_oct[b]);
    }
    q.mid = band_matrix(2000.0, 8000.0, r.fs);
    q.mid_width = 6000.0;
    constexpr int kTop = 16;
    const double t1 = 0.185 * r.fs, t2 = 0.25 * r.fs;
    for (int b = 0; b < kTop; ++b) {
        const double a = t1 + (t2 - t1) * b / kTop, c = t1 + (t2 - t1) * (b + 1) / kTop;
        q.top.push_back(band_matrix(a, c, r.fs));
        q.top_width.push_back(c - a);
    }
    const Eigen::Map<const Eigen::VectorXd> y0(fit.y.data(), n);
    const Eigen::VectorXd hn0 = q.N[0] * y0 + q.h0[0];
    double peak = 0.0;
    for (int k = 0; k < kTaps; ++k) peak = std::max(peak, std::fabs(hn0[k]));
    int onset = 0;
    while (onset < kTaps && std::fabs(hn0[onset]) < 0.1 * peak) ++onset;
    q.early = Eigen::MatrixXd::Zero(kTaps, kTaps);
    for (int k = 0; k < onset; ++k) q.early(k, k) = 1.0;
    // Branch taps: sum = (near + far) / 2, difference = (far - near) / 2.
    for (int b = 0; b < 2; ++b) {
        if (peak_db[b] <= 0.0) continue;
        const double cap = xm::exp(peak_db[b] / 20.0 * xm::kLn10);
        q.peak_cap2[b] = cap * cap;
        const double sn = b == 0 ? 0.5 : -0.5;
        const Eigen::MatrixXd M = 0.5 * q.N[1] + sn * q.N[0];
        const Eigen::VectorXd t0 = 0.5 * q.h0[1] + sn * q.h0[0];
        for (int i = 1; i <= kPeakPoints; ++i) {
            const double f = 0.25 * r.fs * i / kPeakPoints;
            Eigen::VectorXcd z(kTaps);
            for (int k = 0; k < kTaps; ++k) z[k] = xm::polar(1.0, -2.0 * kPi * f * 2.0 * (r.skip + k) / r.fs);
            Eigen::VectorXcd u = Eigen::VectorXcd::Zero(n);
            cplx c = 0.0;
            for (int k = 0; k < kTaps; ++k) {
                c += z[k] * t0[k];
                for (int v = 0; v < n; ++v) u[v] += z[k] * M(k, v);
            }
            q.peak_u[b].push_back(u);
            q.peak_c[b].push_back(c);
        }
    }
    q.gain = L.gain;
    for (size_t i = 0; i < p.freq.size(); ++i) {
        Eigen::VectorXcd z(kTaps);
        for (int k = 0; k < kTaps; ++k) z[k] = xm::polar(1.0, 2.0 * kPi * p.freq[i] * 2.0 * (r.skip + k) / r.fs);
        q.zf.push_back(z);
        for (int e = 0; e < 2; ++e) q.level[e].push_back(20.0 * xm::log10(p.smooth[e][i]));
    }
    q.shift = static_cast<int>(std::lround(lag_s * r.fs / 2.0));
    q.itd_tol = itd_tol;
    for (int f = 150; f <= 2000; f += 50) q.phase_freq.push_back(f);
    for (double f : q.phase_freq) {
        q.ref_phase.push_back(xm::arg(std::conj(head.at(0, f)) * head.at(1, f)));
        Eigen::VectorXcd z(kTaps);
        for (int k = 0; k < kTaps; ++k) z[k] = xm::polar(1.0, 2.0 * kPi * f * 2.0 * (r.skip + k) / r.fs);
        q.zt.push_back(z);
    }
    q.J0 = std::max(1e-12, fit.cost);
    set_corr_terms(q, head, r);
    if (st.weights) set_spectral_terms(q, st, r);

    const unsigned un = static_cast<unsigned>(n);
    std::vector<double> lo(un), hi(un), y(fit.y);
    for (unsigned i = 0; i < un; ++i) {
        const bool gain = static_cast<int>(i) == L.gain;
        lo[i] = gain ? L.lo[i] : L.lo[i] / kUnit;
        hi[i] = gain ? L.hi[i] : L.hi[i] / kUnit;
    }
    nlopt_opt opt = nlopt_create(NLOPT_LD_SLSQP, un);
    nlopt_set_lower_bounds(opt, lo.data());
    nlopt_set_upper_bounds(opt, hi.data());
    nlopt_set_min_objective(opt, polish_objective, &q);
    SumConstraint c0{&P, 0}, c1{&P, 1};
    nlopt_add_equality_constraint(opt, sum_constraint, &c0, 1e-9);
    nlopt_add_equality_constraint(opt, sum_constraint, &c1, 1e-9);
    std::vector<TopLimit> tl;
    for (size_t b = 0; b < q.top.size(); ++b) tl.push_back({&q, b});
    for (auto &t : tl) nlopt_add_inequality_constraint(opt, top_constraint, &t, 1e-9);
    nlopt_add_inequality_constraint(opt, early_constraint, &q, 1e-9);
    std::vector<IldLimit> il;
    for (size_t b = 0; b < q.octave.size(); ++b) il.push_back({&q, b, kIldLimitDb[pair]});
    for (auto &l : il) nlopt_add_inequality_constraint(opt, ild_constraint, &l, 1e-9);
    std::vector<DelayLimit> dl;
    for (int which = 0; which < 2; ++which)
        for (double sign : {1.0, -1.0}) dl.push_back({&q, which, sign, kItdLimit[pair]});
    for (auto &l : dl) nlopt_add_inequality_constraint(opt, delay_constraint, &l, 1e-9);
    nlopt_add_inequality_constraint(opt, corr_constraint, &q, 1e-9);
    if (q.notch_db > 0.0) nlopt_add_inequality_constraint(opt, notch_constraint, &q, 1e-9);
    CorrLagLimit cl[2] = {{&q, 1.0, kCorrLagLimit[pair]}, {&q, -1.0, kCorrLagLimit[pair]}};
    for (auto &l : cl) nlopt_add_inequality_constraint(opt, corr_lag_constraint, &l, 1e-9);
    PeakLimit pl[2] = {{&q, 0}, {&q, 1}};
    const std::vector<double> peak_tol(kPeakPoints, 1e-9);
    for (int b = 0; b < 2; ++b)
        if (q.peak_cap2[b] > 0.0)
            nlopt_add_inequality_mconstraint(opt, kPeakPoints, peak_constraint, &pl[b], peak_tol.data());
    nlopt_set_ftol_rel(opt, 1e-10);
    nlopt_set_xtol_rel(opt, 1e-10);
    nlopt_set_maxeval(opt, 3000);
    double F = 0.0;
    const nlopt_result res = nlopt_optimize(opt, y.data(), &F);
    nlopt_destroy(opt);
    // The sums may miss by a small fraction of a Q15 unit (the rounding
    // restores them exactly); the bounds must hold.
    const double sum_miss = std::max(std::fabs(sum_constraint(un, y.data(), nullptr, &c0)),
                                     std::fabs(sum_constraint(un, y.data(), nullptr, &c1)));
    double out_of_bounds = 0.0;
    for (unsigned i = 0; i < un; ++i) out_of_bounds = std::max({out_of_bounds, lo[i] - y[i], y[i] - hi[i]});
    if (res > 0 && sum_miss * kUnit < 0.01 && out_of_bounds < 1e-6)
        fit.y = y;
    else
        std::fprintf(stderr, "hrtf_gen: %s %s pair: the polish did not finish (NLopt result %d); its start is kept\n",
                     r.tag, pair == 0 ? "front" : "rear", static_cast<int>(res));
}

// The ears' spectral figures of fitted arrays against the head: each ear's
// third-octave deviation after one level offset (rms, worst band), and for
// a rear pair the contrast kept against the front pair and the near ear's
// notch over 9-10.5 kHz below its 5-8 kHz mean.
struct SpectralFigures {
    double rms[2] = {}, worst[2] = {}, worst_hz[2] = {};
    double contrast_kept = 0.0, notch_db = 0.0;
};

SpectralFigures spectral_figures(const EarSpectra &fit, const EarSpectra &head, const EarSpectra *fit_front,
                                 const EarSpectra *head_front) {
    SpectralFigures out;
    const std::vector<double> centres = ear_band_centres();
    const size_t nb = centres.size();
    std::vector<double> d(2 * nb);
    double mean = 0.0;
    for (int e = 0; e < 2; ++e)
        for (size_t b = 0; b < nb; ++b) {
            d[e * nb + b] = band_level_db(fit, e, centres[b]) - band_level_db(head, e, centres[b]);
            mean += d[e * nb + b] / static_cast<double>(2 * nb);
        }
    for (int e = 0; e < 2; ++e) {
        double ss = 0.0;
        for (size_t b = 0; b < nb; ++b) {
            const double r = d[e * nb + b] - mean;
            ss += r * r;
            if (std::fabs(r) > std::fabs(out.worst[e])) { out.worst[e] = r; out.worst_hz[e] = centres[b]; }
        }
        out.rms[e] = std::sqrt(ss / static_cast<double>(nb));
    }
    if (fit_front && head_front) {
        std::vector<double> cm, ch;
        double mm = 0.0, mh = 0.0;
        for (double fc : centres) {
            if (fc < kContrastLow * 0.99) continue;
            cm.push_back(band_level_db(fit, 0, fc) - band_level_db(*fit_front, 0, fc));
            ch.push_back(band_level_db(head, 0, fc) - band_level_db(*head_front, 0, fc));
            mm += cm.back();
            mh += ch.back();
        }
        double se = 0.0, sh = 0.0;
        for (size_t k = 0; k < cm.size(); ++k) {
            const double a = cm[k] - mm / cm.size(), b = ch[k] - mh / ch.size();
            se += (a - b) * (a - b);
            sh += b * b;
        }
        out.contrast_kept = 100.0 * (1.0 - std::sqrt(se / sh));
        const double mid = band_energy(fit, 0, 5000.0, 8000.0) / 3000.0;
        double low = 1e300;
        for (double f = 9000.0; f <= 10500.0 + 1e-9; f += 5.0) low = std::min(low, std::norm(fit.at(0, f)));
        out.notch_db = 10.0 * xm::log10(mid / low);
    }
    return out;
}

const char *const kArrayNames[4] = {"front sum", "front difference", "rear sum", "rear difference"};

// Writes the fragment src/mode/coef_table.cpp includes: the advances
// chosen, then the arrays per rate and mode. False after a message.
bool write_table(const char *path, const std::vector<int> (&result)[2][2][4], const double (&chosen_advance)[2][2][2]) {
    FILE *out = std::fopen(path, "w");
    if (!out) {
        std::fprintf(stderr, "hrtf_gen: cannot write %s\n", path);
        return false;
    }
    std::fprintf(out,
                 "// coef_hrtf_arrays.inc - the binaural shuffler arrays, written by tools/hrtf_gen\n"
                 "// from the MIT Media Lab KEMAR measurements (Bill Gardner and Keith Martin,\n"
                 "// MIT_KEMAR_normal_pinna.sofa as shipped with libmysofa). Do not edit: rerun\n"
                 "// the generator. Signed Q15; element j acts with a delay of 2j samples.\n"
                 "// Arrays per mode: front sum, front difference, rear sum, rear difference.\n"
                 "// Measured responses advanced by (samples at 44100 Hz), front / rear:\n");
    for (int ri = 0; ri < 2; ++ri)
        for (int mode = 0; mode < 2; ++mode)
            std::fprintf(out, "//   %s mode %d: %.4f / %.4f\n", kRates[ri].tag, mode,
                         chosen_advance[ri][mode][0], chosen_advance[ri][mode][1]);
    for (int ri = 0; ri < 2; ++ri) {
        for (int mode = 1; mode >= 0; --mode) {
            std::fprintf(out, "\nconstexpr int16_t kHrtf%sMode%d[4][%s] = {\n", kRates[ri].tag, mode,
                         ri == 0 ? "kHrtfLen44k" : "kHrtfLen48k");
            for (int a = 0; a < 4; ++a) {
                std::fprintf(out, "    {  // %s\n", kArrayNames[a]);
                const auto &c = result[ri][mode][a];
                for (size_t j = 0; j < c.size(); ++j) {
                    if (j % 8 == 0) std::fprintf(out, "        ");
                    std::fprintf(out, "%d,", c[j]);
                    std::fprintf(out, (j % 8 == 7 || j + 1 == c.size()) ? "\n" : " ");
                }
                std::fprintf(out, "    },\n");
            }
            std::fprintf(out, "};\n");
        }
    }
    std::fclose(out);
    return true;
}

// Writes the response report: the cues of the fitted arrays against the
// measured head, each ear's spectrum, the contrast and the notch, and each
// array's peak gain. False after a message.
bool write_report(const char *path, const Ears (&ears)[2][2], const std::vector<int> (&result)[2][2][4]) {
    FILE *rep = std::fopen(path, "w");
    if (!rep) {
        std::fprintf(stderr, "hrtf_gen: cannot write %s\n", path);
        return false;
    }
    std::fprintf(rep,
                 "Cues of the fitted arrays (near ear = sum - difference, far ear = sum + difference)\n"
                 "against the measured head they were derived from. ITD in us (far ear later),\n"
                 "ILD near over far in dB.\n\n"
                 "| rate, mode, pair | ITD xcorr / xcorr < 2 kHz / mean group delay 300-1500 / slope 300-1500 / phase 150-600 |"
                 " ILD 250 / 500 / 1k / 2k / 4k / 8k | third-octave ILD rms diff | IACC / IACC < 2 kHz |"
                 " early far ear (dB) | fs/4 peak (dB) | near / far ear third octaves against the head, rms (worst) |"
                 " contrast kept (%%) | notch (dB) |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (int mode = 0; mode < 2; ++mode) {
        for (int pair = 0; pair < 2; ++pair) {
            const HeadEars head(&ears[mode][pair]);
            const Cues ref = measure(head);
            auto row = [&](const char *label, const Cues &c, const SpectralFigures *sf) {
                double rms = 0.0;
                for (int b = 0; b < 17; ++b) rms += (c.ild_third[b] - ref.ild_third[b]) * (c.ild_third[b] - ref.ild_third[b]);
                std::fprintf(rep,
                             "| %s | %.0f / %.0f / %.0f / %.0f / %.0f | %.1f / %.1f / %.1f / %.1f / %.1f / %.1f | %.2f |"
                             " %.2f / %.2f | %.1f | %.1f |",
                             label, c.itd_xcorr, c.itd_xcorr_lp, c.itd_group, c.itd_slope, c.itd_phase, c.ild_oct[0],
                             c.ild_oct[1], c.ild_oct[2], c.ild_oct[3], c.ild_oct[4], c.ild_oct[5], std::sqrt(rms / 17),
                             c.iacc, c.iacc_lp, c.early_far, c.fs4_peak);
                if (sf && pair == 1)
                    std::fprintf(rep, " %.2f (%+.1f at %.0f) / %.2f (%+.1f at %.0f) | %.0f | %.1f |\n", sf->rms[0],
                                 sf->worst[0], sf->worst_hz[0], sf->rms[1], sf->worst[1], sf->worst_hz[1],
                                 sf->contrast_kept, sf->notch_db);
                else if (sf)
                    std::fprintf(rep, " %.2f (%+.1f at %.0f) / %.2f (%+.1f at %.0f) | | |\n", sf->rms[0],
                                 sf->worst[0], sf->worst_hz[0], sf->rms[1], sf->worst[1], sf->worst_hz[1]);
                else
                    std::fprintf(rep, " | | |\n");
            };
            char label[96];
            std::snprintf(label, sizeof label, "KEMAR %g deg, elevation %g", kAzimuth[pair], kElevation);
            row(label, ref, nullptr);
            for (int ri = 0; ri < 2; ++ri) {
                const TableEars t(result[ri][mode][2 * pair], result[ri][mode][2 * pair + 1], kRates[ri]);
                std::snprintf(label, sizeof label, "%s mode %d %s", kRates[ri].tag, mode, pair == 0 ? "front" : "rear");
                const TableEars tf(result[ri][mode][0], result[ri][mode][1], kRates[ri]);
                const HeadEars hf(&ears[mode][0]);
                const SpectralFigures sf = spectral_figures(t, head, pair == 1 ? &tf : nullptr, &hf);
                row(label, measure(t), &sf);
            }
        }
    }
    std::fprintf(rep,
                 "\nPeak gain of each array as a filter (dB, over all frequencies; the cap where one "
                 "is held):\n\n| rate, mode | front sum | front difference | rear sum | rear difference |\n"
                 "|---|---|---|---|---|\n");
    for (int ri = 0; ri < 2; ++ri)
        for (int mode = 0; mode < 2; ++mode) {
            std::fprintf(rep, "| %s mode %d |", kRates[ri].tag, mode);
            for (int a = 0; a < 4; ++a) {
                const double cap = kPeakGainDb[ri][mode][a];
                std::fprintf(rep, " %+.2f", branch_peak_db(result[ri][mode][a], kRates[ri]));
                if (cap > 0.0) std::fprintf(rep, " (cap %+.2f)", cap);
                std::fprintf(rep, " |");
            }
            std::fprintf(rep, "\n");
        }
    std::fclose(rep);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--cues") return hrtf_gen::write_table_cues(argv[2], argv[3]);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: hrtf_gen <kemar.sofa> <out.inc> [<response-report.md>]\n");
        return 2;
    }
    int err = 0;
    Kemar k;
    k.h = mysofa_load(argv[1], &err);
    if (!k.h || err != MYSOFA_OK) {
        std::fprintf(stderr, "hrtf_gen: cannot load %s (error %d)\n", argv[1], err);
        return 1;
    }
    k.fs = k.h->DataSamplingRate.values[0];

    // result[rate][mode][array]
    std::vector<int> result[2][2][4];
    Ears ears[2][2];  // [mode][pair]
    double chosen_advance[2][2][2] = {};
    bool all_ok = true;

    for (int mode = 0; mode < 2; ++mode) {
        for (int pair = 0; pair < 2; ++pair) {
            const double az = kAzimuth[pair], el = kElevation;
            const auto ln = k.ir(az, el, 0), rf = k.ir(az, el, 1);
            const auto lf = k.ir(360.0 - az, el, 0), rn = k.ir(360.0 - az, el, 1);
            Ears &e = ears[mode][pair];
            e.fs = k.fs;
            for (int ear = 0; ear < 2; ++ear) e.h[ear].resize(ln.size());
            for (size_t n = 0; n < ln.size(); ++n) {
                e.h[0][n] = 0.5 * (ln[n] + rn[n]);
                e.h[1][n] = 0.5 * (rf[n] + lf[n]);
            }
            e.extend();
        }
    }

    for (int ri = 0; ri < 2; ++ri) {
        const RateInfo &r = kRates[ri];
        for (int mode = 0; mode < 2; ++mode) {
            for (int pair = 0; pair < 2; ++pair) {
                const PairProblem p(r, kFacts[ri][mode][2 * pair], kFacts[ri][mode][2 * pair + 1],
                                    (ri == 1 && pair == 0) ? kSharedLast[mode] : -1, ears[mode][pair]);
                // Alignment: coarse steps of one sample, then 1/16 around the best.
                PairFit best;
                auto consider = [&](double adv) {
                    PairFit f = fit_pair_at(p, adv, best.ok ? best.gain : 1.0);
                    if (f.ok && f.cost < best.cost) best = std::move(f);
                };
                // The first program alone ranks the coarse steps.
                double coarse_cost = 1e300, centre = 0.0;
                for (int s = -40; s <= 10; s += 2) {
                    const double c = fit_pair_at(p, s / k.fs, 1.0, true).cost;
                    if (c < coarse_cost) { coarse_cost = c; centre = s; }
                }
                for (int s = -16; s <= 16; ++s) consider((centre + s / 8.0) / k.fs);
                if (best.ok) {
                    const HeadEars head(&ears[mode][pair]);
                    const Cues ref = measure(head);
                    // Broadband correlation lag: the head's for the front pair; for
                    // the rear pair, where the head's broadband correlation is weak,
                    // the lag of its correlation below 2 kHz.
                    const double lag = (pair == 0 ? ref.itd_xcorr : ref.itd_xcorr_lp) * 1e-6;
                    SpectralTarget st;
                    st.weights = &kSpectral[ri];
                    st.head = &head;
                    const HeadEars head_front(&ears[mode][0]);
                    std::unique_ptr<TableEars> fitted_front;
                    if (pair == 1) {
                        fitted_front = std::make_unique<TableEars>(result[ri][mode][0], result[ri][mode][1], r);
                        st.head_front = &head_front;
                        st.fitted_front = fitted_front.get();
                        st.notch_db = kNotchDb[ri];
                    }
                    polish(p, best, ref, head, lag, pair == 0 ? 30e-6 : 50e-6, st, pair,
                           &kPeakGainDb[ri][mode][2 * pair]);
                }
                std::vector<int> arrays[2];
                if (!best.ok || !round_pair(p, best, arrays)) {
                    std::fprintf(stderr, "hrtf_gen: no fit for %s mode %d pair %d\n", r.tag, mode, pair);
                    return 1;
                }
                chosen_advance[ri][mode][pair] = best.advance * k.fs;
                result[ri][mode][2 * pair] = arrays[0];
                result[ri][mode][2 * pair + 1] = arrays[1];
            }
            for (int a = 0; a < 4; ++a) {
                char name[64];
                std::snprintf(name, sizeof name, "%s mode %d %s", r.tag, mode, kArrayNames[a]);
                all_ok = check_array(result[ri][mode][a], r, kFacts[ri][mode][a], name) && all_ok;
                // The rounding may lift a held peak by a hair, not more.
                const double cap = kPeakGainDb[ri][mode][a], peak = branch_peak_db(result[ri][mode][a], r);
                if (cap > 0.0 && peak > cap + 0.05) {
                    std::fprintf(stderr, "hrtf_gen: %s: peak gain %.2f dB above its cap %.2f dB\n", name, peak, cap);
                    all_ok = false;
                }
            }
            if (ri == 1) {
                const auto &s = result[ri][mode][0], &d = result[ri][mode][1];
                const int sl = kSharedLast[mode];
                for (int j = 0; j <= sl; ++j)
                    if (s[static_cast<size_t>(j)] != d[static_cast<size_t>(j)]) {
                        std::fprintf(stderr, "hrtf_gen: 48k mode %d front arrays differ at %d\n", mode, j);
                        all_ok = false;
                    }
                if (s[static_cast<size_t>(sl + 1)] == d[static_cast<size_t>(sl + 1)]) {
                    std::fprintf(stderr, "hrtf_gen: 48k mode %d front arrays agree at %d\n", mode, sl + 1);
                    all_ok = false;
                }
            }
        }
    }
    if (!all_ok) {
        mysofa_free(k.h);
        return 1;
    }

    const bool written = write_table(argv[2], result, chosen_advance) && (argc != 4 || write_report(argv[3], ears, result));
    mysofa_free(k.h);
    return written ? 0 : 1;
}

