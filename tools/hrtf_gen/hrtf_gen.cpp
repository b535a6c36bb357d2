// hrtf_gen - derives the binaural shuffler arrays of the coefficient table
// from the MIT KEMAR head-related impulse responses (libmysofa's
// MIT_KEMAR_normal_pinna.sofa, 44100 Hz, 512 samples) and writes them as a
// C++ fragment that src/mode/coef_table.cpp includes.
//
//   hrtf_gen <kemar.sofa> <out.inc> [<response-report.md>]
//
// Derivation, per rate, mode and pair:
//  1. Virtual loudspeakers at +-az (front 30 deg, rear 110 deg) at the mode's
//     elevation (mode 0: 0 deg, mode 1: +10 deg). The head is taken as
//     symmetric: ipsi = (left ear at +az + right ear at -az) / 2,
//     contra = (right ear at +az + left ear at -az) / 2.
//  2. Shuffler branches: the filter outputs new L = sum * (L + R) - diff * (L - R)
//     (and new R with + diff), so L reaches the left ear through ipsi and
//     the right ear through contra when
//        sum  = (ipsi + contra) / 2,   diff = (contra - ipsi) / 2.
//  3. Tap spacing: element j acts with a delay of 2j samples at the target
//     rate, so a branch is band-limited to below a quarter of the target rate
//     (Kaiser-windowed sinc, cutoff 0.9 * fs/4) and sampled every 2/fs s,
//     starting at a fractional offset; this also resamples 44100 -> 48000.
//     Values are scaled by the tap spacing so the coefficient sum is the
//     branch's 0 Hz gain.
//  4. Fit: one scale per pair makes the sum array's peak the table's value;
//     the table's first eight elements, peak and sum are set exactly and
//     the remaining elements move as little as possible (least squares with
//     the element bounds the table's shape demands), then are rounded with
//     the sum kept. The start offset is searched on a 1/16-sample grid for
//     the least total change.
// Everything is double precision and deterministic; the output is
// byte-for-byte reproducible.
#include <mysofa.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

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
const double kElevation[2] = {0.0, 10.0};  // per mode
const double kAzimuth[2] = {30.0, 110.0};  // per pair
// In the 48000 Hz bank the front sum and difference arrays share elements
// 0 .. kSharedLast[mode].
const int kSharedLast[2] = {13, 12};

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

double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// Band-limited value of a source-rate response at source position x
// (Kaiser-windowed sinc, half width 24 samples, beta 7).
double lowpass_at(const std::vector<double> &h, double x, double cutoff_ratio) {
    constexpr int kHalf = 24;
    constexpr double kBeta = 7.0;
    static const double i0b = bessel_i0(kBeta);
    const int lo = std::max(0, static_cast<int>(std::floor(x)) - kHalf);
    const int hi = std::min(static_cast<int>(h.size()) - 1, static_cast<int>(std::ceil(x)) + kHalf);
    double acc = 0.0;
    for (int n = lo; n <= hi; ++n) {
        const double d = x - n;
        if (std::fabs(d) >= kHalf) continue;
        const double a = 2.0 * cutoff_ratio * d;
        const double sinc = d == 0.0 ? 1.0 : std::sin(kPi * a) / (kPi * a);
        const double r = d / kHalf;
        const double win = bessel_i0(kBeta * std::sqrt(1.0 - r * r)) / i0b;
        acc += h[static_cast<size_t>(n)] * 2.0 * cutoff_ratio * sinc * win;
    }
    return acc;
}

// Sparse-tap samples of a branch: element j at source position offset + j*step,
// scaled by the tap spacing (in source samples) so the sum is the 0 Hz gain.
std::vector<double> sample_branch(const std::vector<double> &h, const RateInfo &r, double offset,
                                  double src_fs) {
    const double step = 2.0 * src_fs / r.fs;
    const double cutoff_ratio = 0.9 * (r.fs / 4.0) / src_fs;  // cycles per source sample
    std::vector<double> t(static_cast<size_t>(r.len), 0.0);
    for (int j = 0; j < r.len; ++j) t[static_cast<size_t>(j)] = step * lowpass_at(h, offset + j * step, cutoff_ratio);
    return t;
}

// ---------------------------------------------------------------- fit

struct FitInput {
    const RateInfo *rate;
    const ArrayFacts *facts;
    std::vector<double> target;      // scaled to Q15 units
    std::vector<int> locked;         // element values fixed from a partner array (-1 = none)
    int locked_last = -1;            // elements 8 .. locked_last are locked
};

struct FitResult {
    bool ok = false;
    std::vector<int> c;
    double cost = 0.0;  // squared change of the free elements
};

// Least-squares change of the free elements under bounds lo..hi with a fixed
// total: c_j = clamp(t_j + lambda, lo_j, hi_j), lambda by bisection.
FitResult fit_array(const FitInput &in) {
    const RateInfo &r = *in.rate;
    const ArrayFacts &f = *in.facts;
    const int first = r.skip, last = r.skip + kTaps - 1;
    const int n = r.len;
    const int vmax = std::abs(f.peak_val) - 1;
    std::vector<int> c(static_cast<size_t>(n), 0);
    std::vector<char> is_free(static_cast<size_t>(n), 0);
    std::vector<double> lo(static_cast<size_t>(n), 0.0), hi(static_cast<size_t>(n), 0.0);
    const auto &t = in.target;

    for (int j = 0; j < 8; ++j) c[static_cast<size_t>(j)] = f.head[j];
    for (int j = 8; j <= in.locked_last; ++j) c[static_cast<size_t>(j)] = in.locked[static_cast<size_t>(j)];
    c[static_cast<size_t>(f.peak_idx)] = f.peak_val;

    // Where the values of 1000 and more begin (14..18), and which of the last
    // four elements read carries one.
    int big_start = 18;
    for (int j = 8; j <= last; ++j) {
        if (std::fabs(t[static_cast<size_t>(j)]) >= 1000.0) { big_start = j; break; }
    }
    big_start = std::clamp(big_start, 14, 18);
    int tail = -1;
    for (int j = last - 3; j <= last; ++j) {
        if (r.len == 36 && j >= 34) continue;  // 34 and 35 are zero at 48000 Hz
        if (tail < 0 || std::fabs(t[static_cast<size_t>(j)]) > std::fabs(t[static_cast<size_t>(tail)])) tail = j;
    }

    double fixed_sum = 0.0;
    for (int j = first; j <= last; ++j) {
        const size_t u = static_cast<size_t>(j);
        const bool fixed = j < 8 || j <= in.locked_last || j == f.peak_idx || (r.len == 36 && j >= 34);
        if (fixed) { fixed_sum += c[u]; continue; }
        is_free[u] = 1;
        lo[u] = -vmax;
        hi[u] = vmax;
        if (j < big_start) { lo[u] = -999; hi[u] = 999; }
        if (j == big_start || j == tail) {
            if (t[u] >= 0.0) lo[u] = 1000; else hi[u] = -1000;
        }
    }
    const double want = f.sum - fixed_sum;
    auto total = [&](double lambda) {
        double s = 0.0;
        for (int j = first; j <= last; ++j) {
            const size_t u = static_cast<size_t>(j);
            if (is_free[u]) s += std::clamp(t[u] + lambda, lo[u], hi[u]);
        }
        return s;
    };
    double a = -70000.0, b = 70000.0;
    FitResult res;
    if (total(a) > want || total(b) < want) return res;
    for (int it = 0; it < 200; ++it) {
        const double m = 0.5 * (a + b);
        if (total(m) < want) a = m; else b = m;
    }
    const double lambda = 0.5 * (a + b);

    // Round, then restore the integer total by moving the elements whose
    // rounding went furthest, one unit each, ties to the lower index.
    std::vector<double> real(static_cast<size_t>(n), 0.0);
    int isum = 0;
    for (int j = first; j <= last; ++j) {
        const size_t u = static_cast<size_t>(j);
        if (!is_free[u]) { isum += c[u]; continue; }
        real[u] = std::clamp(t[u] + lambda, lo[u], hi[u]);
        c[u] = static_cast<int>(std::lround(real[u]));
        isum += c[u];
    }
    int resid = f.sum - isum;
    while (resid != 0) {
        const int dir = resid > 0 ? 1 : -1;
        int best = -1;
        double best_err = -1e300;
        for (int j = first; j <= last; ++j) {
            const size_t u = static_cast<size_t>(j);
            if (!is_free[u] || c[u] + dir < lo[u] || c[u] + dir > hi[u]) continue;
            const double err = dir * (real[u] - c[u]);
            if (err > best_err) { best_err = err; best = j; }
        }
        if (best < 0) return res;
        c[static_cast<size_t>(best)] += dir;
        resid -= dir;
    }
    res.ok = true;
    for (int j = 8; j < n; ++j) {
        const double d = c[static_cast<size_t>(j)] - t[static_cast<size_t>(j)];
        if (j >= first && j <= last) res.cost += d * d;
    }
    res.c = std::move(c);
    return res;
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

// ---------------------------------------------------------------- response

// |H(f)| in dB of the filter as run: element j at a delay of 2j samples.
// T is int for the fitted table, double for the band-limited KEMAR branch
// before the fit (real values in Q15 units).
template <typename T>
double gain_db(const std::vector<T> &c, const RateInfo &r, double freq) {
    double re = 0.0, im = 0.0;
    for (int j = r.skip; j < r.skip + kTaps; ++j) {
        const double w = 2.0 * kPi * freq * 2.0 * j / r.fs;
        re += static_cast<double>(c[static_cast<size_t>(j)]) / 32768.0 * std::cos(w);
        im -= static_cast<double>(c[static_cast<size_t>(j)]) / 32768.0 * std::sin(w);
    }
    return 20.0 * std::log10(std::max(std::hypot(re, im), 1e-9));
}

const char *const kArrayNames[4] = {"front sum", "front difference", "rear sum", "rear difference"};

}  // namespace

int main(int argc, char **argv) {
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
    std::vector<double> unfitted[2][2][4];
    double chosen_offset[2][2][2] = {};
    bool all_ok = true;

    for (int ri = 0; ri < 2; ++ri) {
        const RateInfo &r = kRates[ri];
        for (int mode = 0; mode < 2; ++mode) {
            for (int pair = 0; pair < 2; ++pair) {
                const double az = kAzimuth[pair], el = kElevation[mode];
                const auto li = k.ir(az, el, 0), rc = k.ir(az, el, 1);
                const auto lc = k.ir(360.0 - az, el, 0), ri2 = k.ir(360.0 - az, el, 1);
                std::vector<double> hs(li.size()), hd(li.size());
                for (size_t n = 0; n < li.size(); ++n) {
                    const double ipsi = 0.5 * (li[n] + ri2[n]);
                    const double contra = 0.5 * (rc[n] + lc[n]);
                    hs[n] = 0.5 * (ipsi + contra);
                    hd[n] = 0.5 * (contra - ipsi);
                }
                const ArrayFacts &fs = kFacts[ri][mode][2 * pair];
                const ArrayFacts &fd = kFacts[ri][mode][2 * pair + 1];
                const int shared = (ri == 1 && pair == 0) ? kSharedLast[mode] : -1;

                // Search the start offset (in source samples) for the least change.
                double best_cost = 1e300, best_off = 0.0;
                FitResult best_s, best_d;
                std::vector<double> best_ts, best_td;
                for (int step = -320; step <= 320; ++step) {
                    const double off = step / 16.0;
                    auto ts = sample_branch(hs, r, off, k.fs);
                    auto td = sample_branch(hd, r, off, k.fs);
                    const double pk = ts[static_cast<size_t>(fs.peak_idx)];
                    if (pk * fs.peak_val <= 0.0 || std::fabs(pk) < 1e-6) continue;  // keep the polarity
                    const double scale = fs.peak_val / pk;
                    for (auto &v : ts) v *= scale;
                    for (auto &v : td) v *= scale;
                    FitInput in_s{&r, &fs, ts, {}, -1};
                    FitResult s = fit_array(in_s);
                    if (!s.ok) continue;
                    FitInput in_d{&r, &fd, td, s.c, shared};
                    FitResult d = fit_array(in_d);
                    if (!d.ok) continue;
                    // The difference array parts from the sum array right after the shared run.
                    if (shared >= 0 && d.c[static_cast<size_t>(shared + 1)] == s.c[static_cast<size_t>(shared + 1)]) continue;
                    const double cost = s.cost + d.cost;
                    if (cost < best_cost) {
                        best_cost = cost;
                        best_off = off;
                        best_s = s;
                        best_d = d;
                        best_ts = ts;
                        best_td = td;
                    }
                }
                if (best_cost >= 1e300) {
                    std::fprintf(stderr, "hrtf_gen: no fit for %s mode %d pair %d\n", r.tag, mode, pair);
                    return 1;
                }
                chosen_offset[ri][mode][pair] = best_off;
                result[ri][mode][2 * pair] = best_s.c;
                result[ri][mode][2 * pair + 1] = best_d.c;
                unfitted[ri][mode][2 * pair] = best_ts;
                unfitted[ri][mode][2 * pair + 1] = best_td;
            }
            for (int a = 0; a < 4; ++a) {
                char name[64];
                std::snprintf(name, sizeof name, "%s mode %d %s", r.tag, mode, kArrayNames[a]);
                all_ok = check_array(result[ri][mode][a], r, kFacts[ri][mode][a], name) && all_ok;
            }
        }
    }
    mysofa_free(k.h);
    if (!all_ok) return 1;

    FILE *out = std::fopen(argv[2], "w");
    if (!out) {
        std::fprintf(stderr, "hrtf_gen: cannot write %s\n", argv[2]);
        return 1;
    }
    std::fprintf(out,
                 "// coef_hrtf_arrays.inc - the binaural shuffler arrays, written by tools/hrtf_gen\n"
                 "// from the MIT Media Lab KEMAR measurements (Bill Gardner and Keith Martin,\n"
                 "// MIT_KEMAR_normal_pinna.sofa as shipped with libmysofa). Do not edit: rerun\n"
                 "// the generator. Signed Q15; element j acts with a delay of 2j samples.\n"
                 "// Arrays per mode: front sum, front difference, rear sum, rear difference.\n"
                 "// Start offsets chosen (source samples, 44100 Hz), front / rear:\n");
    for (int ri = 0; ri < 2; ++ri)
        for (int mode = 0; mode < 2; ++mode)
            std::fprintf(out, "//   %s mode %d: %.4f / %.4f\n", kRates[ri].tag, mode,
                         chosen_offset[ri][mode][0], chosen_offset[ri][mode][1]);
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

    if (argc == 4) {
        FILE *rep = std::fopen(argv[3], "w");
        if (!rep) {
            std::fprintf(stderr, "hrtf_gen: cannot write %s\n", argv[3]);
            return 1;
        }
        const double freqs[] = {250, 500, 1000, 2000, 4000, 8000, 12000};
        std::fprintf(rep, "Magnitude (dB) of each array as run (taps 2 samples apart), fitted table value\n"
                          "and, in brackets, the band-limited KEMAR branch before the fit.\n\n");
        for (int ri = 0; ri < 2; ++ri) {
            for (int mode = 1; mode >= 0; --mode) {
                std::fprintf(rep, "%s Hz, mode %d\n\n| array | 0 Hz |", ri == 0 ? "44100" : "48000", mode);
                for (double fq : freqs) std::fprintf(rep, " %g Hz |", fq);
                std::fprintf(rep, "\n|---|---|");
                for (size_t q = 0; q < sizeof freqs / sizeof freqs[0]; ++q) std::fprintf(rep, "---|");
                std::fprintf(rep, "\n");
                for (int a = 0; a < 4; ++a) {
                    const auto &c = result[ri][mode][a];
                    std::fprintf(rep, "| %d %s | %.1f (%.1f) |", a, kArrayNames[a], gain_db(c, kRates[ri], 0.0),
                                 gain_db(unfitted[ri][mode][a], kRates[ri], 0.0));
                    for (double fq : freqs)
                        std::fprintf(rep, " %.1f (%.1f) |", gain_db(c, kRates[ri], fq),
                                     gain_db(unfitted[ri][mode][a], kRates[ri], fq));
                    std::fprintf(rep, "\n");
                }
                std::fprintf(rep, "\n");
            }
        }
        std::fclose(rep);
    }
    return 0;
}
