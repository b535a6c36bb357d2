#include "cues.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

namespace ulo_cues {

namespace {

using cplx = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Bins of the spectra the cues are read from: about 0.7 Hz apart at 48 kHz,
// fine enough to unwrap the interaural phase bin by bin.
constexpr size_t kFineSize = 1u << 16;
// Up-sampling of the cross-correlation: 1/16 sample, then a parabola
// through the three highest points.
constexpr size_t kXcorrUpsample = 16;

size_t next_pow2(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Spectrum (bins 0 .. n/2) of the first `count` samples of h, zero-padded to n.
std::vector<cplx> spectrum(const std::vector<double> &h, size_t count, size_t n) {
    std::vector<double> in(n, 0.0);
    std::copy_n(h.begin(), std::min({count, h.size(), n}), in.begin());
    std::vector<cplx> out(n / 2 + 1);
    fftw_plan p = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(),
                                       reinterpret_cast<fftw_complex *>(out.data()), FFTW_ESTIMATE);
    fftw_execute(p);
    fftw_destroy_plan(p);
    return out;
}

// Real signal of length n from bins 0 .. n/2 (unnormalised: sum over bins).
std::vector<double> inverse(std::vector<cplx> bins, size_t n) {
    std::vector<double> out(n);
    fftw_plan p = fftw_plan_dft_c2r_1d(static_cast<int>(n), reinterpret_cast<fftw_complex *>(bins.data()),
                                       out.data(), FFTW_ESTIMATE);
    fftw_execute(p);
    fftw_destroy_plan(p);
    return out;
}

double energy(const std::vector<double> &h, size_t count) {
    double e = 0.0;
    for (size_t i = 0; i < std::min(count, h.size()); ++i) e += h[i] * h[i];
    return e;
}

double db_power(double p) { return p > 0.0 ? 10.0 * std::log10(p) : kNegInf; }

// Bin range [lo, hi] of the band from f_lo to f_hi (inclusive bins whose
// frequency lies inside), clipped to the spectrum.
struct bin_range {
    size_t lo, hi;
    bool empty() const { return hi < lo; }
};
bin_range bins_of(double f_lo, double f_hi, double fs, size_t n) {
    const double df = fs / static_cast<double>(n);
    const size_t last = n / 2;
    size_t lo = static_cast<size_t>(std::ceil(f_lo / df));
    double hi_d = std::floor(f_hi / df);
    size_t hi = hi_d < 0 ? 0 : std::min(last, static_cast<size_t>(hi_d));
    if (lo > last) return {1, 0};
    return {lo, hi};
}

double band_power(const std::vector<cplx> &H, bin_range r) {
    double e = 0.0;
    for (size_t k = r.lo; k <= r.hi && !r.empty(); ++k) e += std::norm(H[k]);
    return e;
}

double band_ild(const std::vector<cplx> &Hn, const std::vector<cplx> &Hf, double fc, double half_width_oct,
                double fs, size_t n) {
    const double f_lo = fc * std::pow(2.0, -half_width_oct), f_hi = fc * std::pow(2.0, half_width_oct);
    const bin_range r = bins_of(f_lo, f_hi, fs, n);
    if (r.empty()) return kNan;
    const double en = band_power(Hn, r), ef = band_power(Hf, r);
    if (en <= 0.0 || ef <= 0.0) return kNan;
    return 10.0 * std::log10(en / ef);
}

// Lag (in samples, > 0: far lags) and value of the largest |cross-correlation|
// of the windows, within +- max_lag samples, normalised by the energies.
struct xcorr_peak {
    double lag = 0.0;
    double coefficient = 0.0;
};
xcorr_peak cross_correlation_peak(const std::vector<double> &near, const std::vector<double> &far, size_t window,
                                  double max_lag, double en, double ef) {
    const size_t n = next_pow2(2 * window + 2);
    const std::vector<cplx> Hn = spectrum(near, window, n), Hf = spectrum(far, window, n);
    const size_t m = n * kXcorrUpsample;
    std::vector<cplx> X(m / 2 + 1, cplx(0.0, 0.0));
    for (size_t k = 0; k <= n / 2; ++k) X[k] = std::conj(Hn[k]) * Hf[k];
    X[n / 2] *= 0.5;  // the Nyquist bin stands for both +fs/2 and -fs/2
    std::vector<double> r = inverse(std::move(X), m);
    for (double &v : r) v /= static_cast<double>(n);  // r[U*j] is the correlation at lag j
    const long reach = static_cast<long>(std::floor(max_lag * static_cast<double>(kXcorrUpsample)));
    auto at = [&](long lag) { return r[static_cast<size_t>((lag % static_cast<long>(m) + static_cast<long>(m)) %
                                                           static_cast<long>(m))]; };
    long best = 0;
    double best_v = -1.0;
    for (long l = -reach; l <= reach; ++l) {
        const double v = std::fabs(at(l));
        if (v > best_v) {
            best_v = v;
            best = l;
        }
    }
    double frac = 0.0, peak = best_v;
    if (best > -reach && best < reach) {
        const double a = std::fabs(at(best - 1)), b = best_v, c = std::fabs(at(best + 1));
        const double den = a - 2.0 * b + c;
        if (den < 0.0) {
            frac = 0.5 * (a - c) / den;
            peak = b - 0.25 * (a - c) * frac;
        }
    }
    xcorr_peak out;
    out.lag = (static_cast<double>(best) + frac) / static_cast<double>(kXcorrUpsample);
    out.coefficient = peak / std::sqrt(en * ef);
    return out;
}

// h through a zero-phase low-pass: a 4th-order Butterworth (bilinear
// design) run forward and backward, |H| = 1 / (1 + (tan(pi f/fs) /
// tan(pi fc/fs))^8), applied on a spectrum long enough that nothing wraps.
// Zero phase rings ahead of the input too: h goes in after `pad` zeros,
// and the result, pad + h.size() samples long, keeps that part (a response
// that starts at sample 0 would otherwise lose it past the buffer's end).
std::vector<double> lowpass(const std::vector<double> &h, double fc, double fs, size_t pad) {
    const size_t n = next_pow2(2 * (h.size() + pad) + 2);
    std::vector<double> padded(pad, 0.0);
    padded.insert(padded.end(), h.begin(), h.end());
    std::vector<cplx> H = spectrum(padded, padded.size(), n);
    const double tc = std::tan(kPi * fc / fs);
    for (size_t k = 0; k < H.size(); ++k) {
        const double f = fs * static_cast<double>(k) / static_cast<double>(n);
        const double x = f >= fs / 2.0 ? 1e300 : std::tan(kPi * f / fs) / tc;
        H[k] *= 1.0 / (1.0 + std::pow(x, 8.0));
    }
    std::vector<double> out = inverse(std::move(H), n);
    out.resize(padded.size());
    for (double &v : out) v /= static_cast<double>(n);
    return out;
}

// ---- the steps of analyse(), on the spectra of the cue window (n bins)

// The near ear alone: its highest level around fs/4 against its 2-8 kHz
// mean and highest levels (NaN for a silent ear).
void near_ear_fs4(cues &c, const std::vector<cplx> &Hn, double fs, size_t n) {
    if (c.near_silent) {
        c.fs4_peak_db = c.fs4_peak_re_max_db = kNan;
        return;
    }
    const bin_range mid = bins_of(2000.0, 8000.0, fs, n);
    const bin_range q = bins_of(fs / 4.0 * std::pow(2.0, -1.0 / 3.0), fs / 4.0 * std::pow(2.0, 1.0 / 3.0), fs, n);
    double peak = 0.0;
    for (size_t k = q.lo; k <= q.hi && !q.empty(); ++k) peak = std::max(peak, std::norm(Hn[k]));
    const double mean = band_power(Hn, mid) / static_cast<double>(mid.hi - mid.lo + 1);
    double mid_max = 0.0;
    for (size_t k = mid.lo; k <= mid.hi; ++k) mid_max = std::max(mid_max, std::norm(Hn[k]));
    c.fs4_peak_db = db_power(peak) - db_power(mean);
    c.fs4_peak_re_max_db = db_power(peak) - db_power(mid_max);
}

// A silent ear: no interaural figure, no IACC; no early energy where the
// far ear is the silent one.
void leave_interaural_undefined(cues &c) {
    c.itd_xcorr_us = c.itd_group_us = c.itd_phase_us = c.itd_xcorr_broadband_us = kNan;
    std::fill(std::begin(c.ild_octave_db), std::end(c.ild_octave_db), kNan);
    std::fill(std::begin(c.ild_third_db), std::end(c.ild_third_db), kNan);
    c.iacc = c.iacc_broadband = kNan;
    c.early_far_db = c.far_silent ? kNegInf : kNan;
}

// Cross-correlation: ITD and IACC, broadband and low-passed (the
// broadband ones where there is no low-pass).
void correlation_cues(cues &c, const std::vector<double> &near, const std::vector<double> &far, size_t w, double fs,
                      const analysis_settings &s, double en, double ef) {
    const double max_lag = s.max_lag_ms * 1e-3 * fs;
    const xcorr_peak xb = cross_correlation_peak(near, far, w, max_lag, en, ef);
    c.itd_xcorr_broadband_us = xb.lag / fs * 1e6;
    c.iacc_broadband = xb.coefficient;
    if (!(s.xcorr_lowpass_hz > 0.0)) {
        c.itd_xcorr_us = c.itd_xcorr_broadband_us;
        c.iacc = c.iacc_broadband;
        return;
    }
    // 20 ms ahead hold what the filter rings before a response's start.
    const size_t pad = static_cast<size_t>(std::lround(0.02 * fs));
    const std::vector<double> ln = lowpass(near, s.xcorr_lowpass_hz, fs, pad),
                              lf = lowpass(far, s.xcorr_lowpass_hz, fs, pad);
    const double eln = energy(ln, pad + w), elf = energy(lf, pad + w);
    if (eln > 0.0 && elf > 0.0) {
        const xcorr_peak xl = cross_correlation_peak(ln, lf, pad + w, max_lag, eln, elf);
        c.itd_xcorr_us = xl.lag / fs * 1e6;
        c.iacc = xl.coefficient;
    } else {
        c.itd_xcorr_us = kNan;
        c.iacc = 0.0;
    }
}

// The phase of the interaural transfer function far/near, conj(Hn) * Hf,
// bins 0 .. top, unwrapped bin by bin from 0 Hz; a far ear that lags by t
// has phase -2 pi f t.
std::vector<double> interaural_phase(const std::vector<cplx> &Hn, const std::vector<cplx> &Hf, size_t top) {
    std::vector<double> phase(top + 1);
    double prev = 0.0;
    for (size_t k = 0; k <= top; ++k) {
        const double p = std::arg(std::conj(Hn[k]) * Hf[k]);
        if (k == 0) {
            phase[0] = p;
        } else {
            double d = p - prev;
            d -= 2.0 * kPi * std::round(d / (2.0 * kPi));
            phase[k] = phase[k - 1] + d;
        }
        prev = p;
    }
    return phase;
}

// Group delay: the least-squares slope of the phase against angular
// frequency (dw a bin) over the band's bins, microseconds.
double group_delay_us(const std::vector<double> &phase, bin_range g, double dw) {
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (size_t k = g.lo; k <= g.hi; ++k) {
        const double x = dw * static_cast<double>(k);
        sx += x;
        sy += phase[k];
        sxx += x * x;
        sxy += x * phase[k];
    }
    const double count = static_cast<double>(g.hi - g.lo + 1);
    return -(count * sxy - sx * sy) / (count * sxx - sx * sx) * 1e6;
}

// Phase delay: the median over the band's bins, which a single bin near a
// notch of either ear cannot pull away; microseconds.
double phase_delay_us(const std::vector<double> &phase, bin_range ph, double dw) {
    std::vector<double> delays;
    for (size_t k = ph.lo; k <= ph.hi; ++k) delays.push_back(-phase[k] / (dw * static_cast<double>(k)));
    std::nth_element(delays.begin(), delays.begin() + static_cast<long>(delays.size() / 2), delays.end());
    return delays[delays.size() / 2] * 1e6;
}

void phase_cues(cues &c, const std::vector<cplx> &Hn, const std::vector<cplx> &Hf, double fs, size_t n,
                const analysis_settings &s) {
    const size_t top = bins_of(0.0, std::max(s.group_hi_hz, s.phase_hi_hz), fs, n).hi + 1;
    const std::vector<double> phase = interaural_phase(Hn, Hf, top);
    const double dw = 2.0 * kPi * fs / static_cast<double>(n);
    c.itd_group_us = group_delay_us(phase, bins_of(s.group_lo_hz, s.group_hi_hz, fs, n), dw);
    c.itd_phase_us = phase_delay_us(phase, bins_of(s.phase_lo_hz, s.phase_hi_hz, fs, n), dw);
}

// The ILD in octave and third-octave bands.
void level_cues(cues &c, const std::vector<cplx> &Hn, const std::vector<cplx> &Hf, double fs, size_t n) {
    for (int b = 0; b < kOctaveCount; ++b)
        c.ild_octave_db[b] = band_ild(Hn, Hf, kOctaveCentres[b], 0.5, fs, n);
    for (int b = 0; b < kThirdCount; ++b)
        c.ild_third_db[b] = band_ild(Hn, Hf, third_octave_centre(b), 1.0 / 6.0, fs, n);
}

// The far ear's energy ahead of the near ear's onset (the first sample at
// onset_fraction of the near ear's peak in the window), dB re ef, the far
// ear's energy in the window.
double early_far_db(const std::vector<double> &near, const std::vector<double> &far, size_t w, double onset_fraction,
                    double ef) {
    double peak = 0.0;
    for (size_t i = 0; i < std::min(w, near.size()); ++i) peak = std::max(peak, std::fabs(near[i]));
    size_t onset = 0;
    while (onset < near.size() && std::fabs(near[onset]) < onset_fraction * peak) ++onset;
    return db_power(energy(far, onset) / ef);
}

}  // namespace

double third_octave_centre(int index) { return 1000.0 * std::pow(2.0, (kThirdFirst + index) / 3.0); }

size_t window_samples(const analysis_settings &s, double fs) {
    return static_cast<size_t>(std::lround(s.window_ms * 1e-3 * fs));
}

cues analyse(const std::vector<double> &near, const std::vector<double> &far, double fs,
             const analysis_settings &s) {
    cues c;
    const size_t w = window_samples(s, fs);
    c.gain_near_db = db_power(energy(near, near.size()));
    c.gain_far_db = db_power(energy(far, far.size()));
    const double en = energy(near, w), ef = energy(far, w);
    c.near_silent = !(en > 0.0);
    c.far_silent = !(ef > 0.0);

    const size_t n = std::max(kFineSize, next_pow2(w));
    const std::vector<cplx> Hn = spectrum(near, w, n), Hf = spectrum(far, w, n);
    near_ear_fs4(c, Hn, fs, n);
    if (c.near_silent || c.far_silent) {
        leave_interaural_undefined(c);
        return c;
    }
    correlation_cues(c, near, far, w, fs, s, en, ef);
    phase_cues(c, Hn, Hf, fs, n, s);
    level_cues(c, Hn, Hf, fs, n);
    c.early_far_db = early_far_db(near, far, w, s.onset_fraction, ef);
    return c;
}

double ild_third_rms_difference(const cues &a, const cues &b) {
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < kThirdCount; ++i) {
        const double d = a.ild_third_db[i] - b.ild_third_db[i];
        if (std::isnan(d)) continue;
        sum += d * d;
        ++count;
    }
    return count ? std::sqrt(sum / count) : kNan;
}

std::vector<double> third_octave_levels_db(const std::vector<double> &h, size_t window, double fs) {
    const size_t n = std::max(kFineSize, next_pow2(window));
    const std::vector<cplx> H = spectrum(h, window, n);
    std::vector<double> out;
    for (int b = 0; b < kThirdCount; ++b) {
        const double fc = third_octave_centre(b);
        const bin_range r = bins_of(fc * std::pow(2.0, -1.0 / 6.0), fc * std::pow(2.0, 1.0 / 6.0), fs, n);
        out.push_back(r.empty() ? kNan : db_power(band_power(H, r) / static_cast<double>(r.hi - r.lo + 1)));
    }
    return out;
}

spectral_deviation deviation_from(const std::vector<double> &near, const std::vector<double> &far,
                                  const std::vector<double> &ref_near, const std::vector<double> &ref_far) {
    spectral_deviation d;
    const std::vector<double> *m[2] = {&near, &far}, *r[2] = {&ref_near, &ref_far};
    double sum = 0.0;
    int count = 0;
    for (int e = 0; e < 2; ++e)
        for (int b = kSpectralFirstBand; b < kThirdCount; ++b) {
            const double v = (*m[e])[static_cast<size_t>(b)] - (*r[e])[static_cast<size_t>(b)];
            if (!std::isfinite(v)) continue;
            sum += v;
            ++count;
        }
    if (count == 0) {
        d.offset_db = kNan;
        d.near = d.far = {kNan, kNan, kNan};
        return d;
    }
    d.offset_db = sum / count;
    ear_deviation *out[2] = {&d.near, &d.far};
    for (int e = 0; e < 2; ++e) {
        double ss = 0.0;
        int k = 0;
        ear_deviation &o = *out[e];
        o.worst_db = 0.0;
        o.worst_hz = kNan;
        for (int b = kSpectralFirstBand; b < kThirdCount; ++b) {
            const double v = (*m[e])[static_cast<size_t>(b)] - (*r[e])[static_cast<size_t>(b)] - d.offset_db;
            if (!std::isfinite(v)) continue;
            ss += v * v;
            ++k;
            if (std::fabs(v) > std::fabs(o.worst_db) || std::isnan(o.worst_hz)) {
                o.worst_db = v;
                o.worst_hz = third_octave_centre(b);
            }
        }
        o.rms_db = k ? std::sqrt(ss / k) : kNan;
    }
    return d;
}

std::vector<double> contrast_db(const std::vector<double> &front_near, const std::vector<double> &rear_near) {
    std::vector<double> c;
    double mean = 0.0;
    for (int b = kContrastFirstBand; b < kThirdCount; ++b) {
        c.push_back(rear_near[static_cast<size_t>(b)] - front_near[static_cast<size_t>(b)]);
        mean += c.back();
    }
    mean /= static_cast<double>(c.size());
    for (double &v : c) v -= mean;
    return c;
}

double contrast_kept_percent(const std::vector<double> &measured, const std::vector<double> &reference) {
    double se = 0.0, sr = 0.0;
    for (size_t i = 0; i < measured.size() && i < reference.size(); ++i) {
        se += (measured[i] - reference[i]) * (measured[i] - reference[i]);
        sr += reference[i] * reference[i];
    }
    if (!(sr > 0.0) || !std::isfinite(se)) return kNan;
    return 100.0 * (1.0 - std::sqrt(se / sr));
}

dip rear_dip(const std::vector<double> &h, size_t window, double fs) {
    dip d;
    const size_t n = std::max(kFineSize, next_pow2(window));
    const std::vector<cplx> H = spectrum(h, window, n);
    const bin_range mid = bins_of(5000.0, 8000.0, fs, n), low = bins_of(9000.0, 10500.0, fs, n);
    if (mid.empty() || low.empty()) return {kNan, kNan};
    const double mean = band_power(H, mid) / static_cast<double>(mid.hi - mid.lo + 1);
    size_t at = low.lo;
    for (size_t k = low.lo; k <= low.hi; ++k)
        if (std::norm(H[k]) < std::norm(H[at])) at = k;
    d.depth_db = db_power(mean) - db_power(std::norm(H[at]));
    d.freq_hz = fs * static_cast<double>(at) / static_cast<double>(n);
    return d;
}

std::vector<double> log_frequencies(double lo, double hi, int per_octave) {
    std::vector<double> f;
    for (int i = 0;; ++i) {
        const double v = lo * std::pow(2.0, static_cast<double>(i) / per_octave);
        if (v > hi * (1.0 + 1e-9)) break;
        f.push_back(v);
    }
    return f;
}

std::vector<double> magnitude_db(const std::vector<double> &h, size_t window, double fs,
                                 const std::vector<double> &freqs) {
    const size_t n = std::max(kFineSize, next_pow2(window));
    const std::vector<cplx> H = spectrum(h, window, n);
    std::vector<double> out;
    out.reserve(freqs.size());
    for (double f : freqs) {
        const size_t k = std::min(n / 2, static_cast<size_t>(std::lround(f / fs * static_cast<double>(n))));
        out.push_back(db_power(std::norm(H[k])));
    }
    return out;
}

}  // namespace ulo_cues
