// The cues the polish holds and the report prints, measured on a pair of
// ear spectra.
#include "hrtf_gen.h"

namespace hrtf_gen {

double band_energy(const EarSpectra &s, int ear, double f1, double f2) {
    constexpr int kN = 256;
    double e = 0.0;
    for (int i = 0; i < kN; ++i) e += std::norm(s.at(ear, f1 + (f2 - f1) * (i + 0.5) / kN));
    return e / kN * (f2 - f1);
}

namespace {

// Level differences near over far, dB: octaves 250 Hz .. 8 kHz and third
// octaves 250 Hz .. 10 kHz.
void band_ilds(const EarSpectra &s, Cues &c) {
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
}

// The delays of the interaural phase, unwrapped upward from 50 Hz: the
// phase delay over 150-600 Hz, the fitted slope over 300-1500 Hz and the
// mean group delay (the phase change from 300 to 1500 Hz).
void phase_delays(const EarSpectra &s, Cues &c) {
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
    c.itd_slope = -1e6 * (ng * sxy - sx * sy) / (ng * sxx - sx * sx);
    double p300 = 0.0, p1500 = 0.0;
    for (size_t i = 0; i < fr.size(); ++i) {
        if (std::fabs(fr[i] - 300.0) < 1e-6) p300 = ph[i];
        if (std::fabs(fr[i] - 1500.0) < 1e-6) p1500 = ph[i];
    }
    c.itd_group = -1e6 * (p1500 - p300) / (2.0 * kPi * 1200.0);
}

// The ears' cross-correlation over +-1 ms of their part below `cutoff`
// (at most the Nyquist frequency): the lag of its largest magnitude (us)
// and that magnitude normalised.
void cross_correlation(const EarSpectra &s, double cutoff, double &itd, double &iacc) {
    constexpr int kN = 4096;
    std::vector<cplx> cross(kN);
    double en = 0.0, ef = 0.0;
    const double df = std::min(s.nyquist(), cutoff) / kN;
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
}

// The far ear's energy before the near ear's onset (its first sample at a
// tenth of its peak), dB re the far ear's whole energy; -99 if none.
double early_far_db(const EarSpectra &s) {
    const auto &hn = s.ir(0), &hf = s.ir(1);
    double peak = 0.0, early = 0.0, total = 0.0;
    for (double v : hn) peak = std::max(peak, std::fabs(v));
    size_t onset = 0;
    while (onset < hn.size() && std::fabs(hn[onset]) < 0.1 * peak) ++onset;
    for (size_t i = 0; i < hf.size(); ++i) {
        total += hf[i] * hf[i];
        if (i < onset) early += hf[i] * hf[i];
    }
    return early > 0.0 ? 10.0 * xm::log10(early / total) : -99.0;
}

// The near ear's highest level within a third-octave of fs/4, dB re its
// 2-8 kHz mean.
double fs4_peak_db(const EarSpectra &s) {
    const double fn = s.nyquist();
    double top = 0.0, mid = 0.0;
    for (int i = 0; i <= 64; ++i) top = std::max(top, std::norm(s.at(0, fn / 2 * xm::exp2((i - 32) / 96.0))));
    for (int i = 0; i < 256; ++i) mid += std::norm(s.at(0, 2000.0 + 6000.0 * (i + 0.5) / 256));
    return 10.0 * xm::log10(top / (mid / 256));
}

}  // namespace

Cues measure(const EarSpectra &s) {
    Cues c;
    band_ilds(s, c);
    phase_delays(s, c);
    cross_correlation(s, s.nyquist(), c.itd_xcorr, c.iacc);
    cross_correlation(s, 2000.0, c.itd_xcorr_lp, c.iacc_lp);
    c.early_far = early_far_db(s);
    c.fs4_peak = fs4_peak_db(s);
    return c;
}

}  // namespace hrtf_gen
