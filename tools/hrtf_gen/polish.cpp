// The polish: SLSQP from the program's solution on the cues themselves.
// polish() at the end sets up its terms (set_*_terms) and runs it
// (run_polish: the bounds, the limits, whether the result is kept);
// polish_objective adds up its weighted terms (program_term, add_*_term);
// each limit is a *_constraint with its data.
#include "hrtf_gen.h"

namespace hrtf_gen {

namespace {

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

// The terms of the polish's objective. Each adds its cost to F and its
// gradient to g, in the order polish_objective lists them.
using YMap = Eigen::Map<const Eigen::VectorXd>;

// The program's objective relative to its optimum: the regulariser that
// keeps the polish near the program's solution. Adds its gradient to g.
double program_term(const Polish &q, const YMap &y, Eigen::VectorXd &g) {
    const Eigen::VectorXd Qy = q.P->Q * y;
    const double F = kPolishProgram * (y.dot(Qy) + 2.0 * q.P->q.dot(y) + q.P->c0) / q.J0;
    g += kPolishProgram * 2.0 * (Qy + q.P->q) / q.J0;
    return F;
}

// The ears' level differences in bands `Ms` against the head's `ref`, dB^2,
// mean over the bands.
void add_ild_term(const Polish &q, const YMap &y, const std::vector<Eigen::MatrixXd> &Ms,
                  const std::vector<double> &ref, double weight, double &F, Eigen::VectorXd &g) {
    const double c10 = 10.0 / xm::log(10.0);
    Eigen::VectorXd gn, gf;
    for (size_t b = 0; b < Ms.size(); ++b) {
        const double en = quad(q, 0, Ms[b], y, &gn), ef = quad(q, 1, Ms[b], y, &gf);
        const double e = c10 * xm::log(en / ef) - ref[b];
        F += weight * e * e / Ms.size();
        g += weight * 2.0 * e * c10 * (gn / en - gf / ef) / Ms.size();
    }
}

// The ears' normalised cross-correlation at the chosen lag, and its gradient.
struct LagCorr {
    double rho = 0.0;
    Eigen::VectorXd drho;
};

LagCorr corr_at_lag(const Polish &q, const Eigen::VectorXd &hn, const Eigen::VectorXd &hf) {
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
    LagCorr c;
    c.rho = r / std::sqrt(en * ef);
    c.drho = c.rho * ((q.N[0].transpose() * dn + q.N[1].transpose() * df) / r - q.N[0].transpose() * hn / en -
                      q.N[1].transpose() * hf / ef);
    return c;
}

// Each ear's level against its smoothed target times the gain, dB^2, mean
// over the fitted frequencies and both ears.
void add_level_term(const Polish &q, const YMap &y, const Eigen::VectorXd &hn, const Eigen::VectorXd &hf, double &F,
                    Eigen::VectorXd &g) {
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

// Both ears' third-octave levels against the head's, dB (near ear's bands
// first), their gradients and their mean.
struct EarBands {
    std::vector<double> d;
    std::vector<Eigen::VectorXd> dd;
    double mean = 0.0;
};

EarBands ear_band_levels(const Polish &q, const YMap &y) {
    const double c10 = 10.0 / xm::log(10.0);
    const size_t nb = q.ear_band.size();
    EarBands out;
    out.d.resize(2 * nb);
    out.dd.resize(2 * nb);
    for (int e = 0; e < 2; ++e)
        for (size_t b = 0; b < nb; ++b) {
            Eigen::VectorXd gb;
            const double en = quad(q, e, q.ear_band[b], y, &gb);
            const size_t i = static_cast<size_t>(e) * nb + b;
            out.d[i] = c10 * xm::log(en) - q.head_band[e][b];
            out.dd[i] = c10 * gb / en;
            out.mean += out.d[i] / static_cast<double>(2 * nb);
        }
    return out;
}

// The ears' colour: each band's level after the one offset (the mean), dB^2,
// and the hinge on any band further off than kWorstDb.
void add_colour_term(const Polish &q, const EarBands &eb, double &F, Eigen::VectorXd &g) {
    const size_t nb = q.ear_band.size();
    // Level term: the offset's own gradient drops out (the residues sum
    // to zero). The worst-band hinge keeps it.
    std::vector<double> hinge(2 * nb, 0.0);
    double hinge_sum = 0.0;
    for (size_t i = 0; i < 2 * nb; ++i) {
        const double r = eb.d[i] - eb.mean;
        F += q.weights.ear_level * r * r / static_cast<double>(2 * nb);
        g += q.weights.ear_level * 2.0 * r * eb.dd[i] / static_cast<double>(2 * nb);
        const double over = std::fabs(r) - kWorstDb;
        if (over > 0.0) {
            F += q.weights.worst * over * over / static_cast<double>(2 * nb);
            hinge[i] = q.weights.worst * 2.0 * over * (r > 0 ? 1.0 : -1.0) / static_cast<double>(2 * nb);
            hinge_sum += hinge[i];
        }
    }
    for (size_t i = 0; i < 2 * nb; ++i)
        if (hinge[i] != 0.0 || hinge_sum != 0.0) g += (hinge[i] - hinge_sum / static_cast<double>(2 * nb)) * eb.dd[i];
}

// The rear pair's contrast: the near ear against the front pair's near ear,
// mean removed, against the head's, per the head's squared contrast.
void add_contrast_term(const Polish &q, const EarBands &eb, double &F, Eigen::VectorXd &g) {
    const size_t nc = q.ear_band.size() - q.contrast_first;
    double cm = 0.0;
    std::vector<double> c(nc);
    for (size_t k = 0; k < nc; ++k) {
        const size_t b = q.contrast_first + k;
        c[k] = eb.d[b] + q.head_band[0][b] - q.front_near[b];
        cm += c[k] / static_cast<double>(nc);
    }
    // Both contrasts have their mean removed, so the errors sum to
    // zero and the mean's gradient drops out.
    for (size_t k = 0; k < nc; ++k) {
        const double err = c[k] - cm - q.head_contrast[k];
        F += q.weights.contrast * err * err / q.head_contrast_ss;
        g += q.weights.contrast * 2.0 * err * eb.dd[q.contrast_first + k] / q.head_contrast_ss;
    }
}

// The three delay estimates against the head's, per tolerance squared.
void add_delay_term(const Polish &q, const DelayErrors &d, double &F, Eigen::VectorXd &g) {
    const double t2 = q.itd_tol * q.itd_tol;
    F += kPolishItd * (d.ep * d.ep + d.er * d.er + d.ec) / t2;
    g += kPolishItd * (2.0 * (d.ep * d.gp + d.er * d.gr) + d.gc) / t2;
}

// The cross-correlation at the chosen lag, per 0.1 short of 1, squared.
void add_corr_term(const LagCorr &c, double &F, Eigen::VectorXd &g) {
    const double miss = 10.0 * (1.0 - c.rho);
    F += kPolishCorr * miss * miss;
    g += kPolishCorr * 2.0 * miss * (-10.0) * c.drho;
}

double polish_objective(unsigned n, const double *yp, double *grad, void *data) {
    const Polish &q = *static_cast<const Polish *>(data);
    const YMap y(yp, n);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(n);
    double F = program_term(q, y, g);
    add_ild_term(q, y, q.third, q.ref_third, kPolishThird, F, g);
    add_ild_term(q, y, q.octave, q.ref_octave, kPolishOctave, F, g);
    const Eigen::VectorXd hn = q.N[0] * y + q.h0[0], hf = q.N[1] * y + q.h0[1];
    const LagCorr corr = corr_at_lag(q, hn, hf);
    const DelayErrors delays = delay_errors(q, hn, hf, n);
    add_level_term(q, y, hn, hf, F, g);
    if (!q.ear_band.empty()) {
        const EarBands eb = ear_band_levels(q, y);
        add_colour_term(q, eb, F, g);
        if (!q.front_near.empty()) add_contrast_term(q, eb, F, g);
    }
    add_delay_term(q, delays, F, g);
    add_corr_term(corr, F, g);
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

// The taps of each ear as N y + h0: the variables' elements scaled back to
// Q15 and the fixed elements, near ear = sum - difference, far ear = sum +
// difference.
void set_tap_map(Polish &q, const Layout &L, const RateInfo &r) {
    for (int e = 0; e < 2; ++e) {
        q.N[e] = Eigen::MatrixXd::Zero(kTaps, L.n);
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
}

// The band matrices: third octaves and octaves from 250 Hz with the head's
// level differences there, the 2-8 kHz band and the sub-bands below fs/4.
void set_band_terms(Polish &q, const Cues &ref, const RateInfo &r) {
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
}

// The taps before the near ear's onset (its first tap at a tenth of its
// peak) in the program's solution `y_start` (n variables).
void set_early_terms(Polish &q, const std::vector<double> &y_start, int n) {
    const Eigen::Map<const Eigen::VectorXd> y0(y_start.data(), n);
    const Eigen::VectorXd hn0 = q.N[0] * y0 + q.h0[0];
    double peak = 0.0;
    for (int k = 0; k < kTaps; ++k) peak = std::max(peak, std::fabs(hn0[k]));
    int onset = 0;
    while (onset < kTaps && std::fabs(hn0[onset]) < 0.1 * peak) ++onset;
    q.early = Eigen::MatrixXd::Zero(kTaps, kTaps);
    for (int k = 0; k < onset; ++k) q.early(k, k) = 1.0;
}

// Headroom: each capped branch's response at kPeakPoints frequencies up to
// fs/4 as u.y + c, and the cap's square. Branch taps: sum = (near + far) / 2,
// difference = (far - near) / 2.
void set_peak_terms(Polish &q, const double peak_db[2], const RateInfo &r, int n) {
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
}

// Each ear's level term: the tap phasors at the fitted frequencies, the
// smoothed targets there (dB) and the gain's variable.
void set_level_terms(Polish &q, const PairProblem &p, int gain) {
    const RateInfo &r = *p.rate;
    q.gain = gain;
    for (size_t i = 0; i < p.freq.size(); ++i) {
        Eigen::VectorXcd z(kTaps);
        for (int k = 0; k < kTaps; ++k) z[k] = xm::polar(1.0, 2.0 * kPi * p.freq[i] * 2.0 * (r.skip + k) / r.fs);
        q.zf.push_back(z);
        for (int e = 0; e < 2; ++e) q.level[e].push_back(20.0 * xm::log10(p.smooth[e][i]));
    }
}

// The delay terms: the correlation lag in taps, the tolerance, and the
// head's interaural phase every 50 Hz from 150 Hz to 2 kHz with the tap
// phasors there.
void set_delay_terms(Polish &q, const EarSpectra &head, double lag_s, double itd_tol, const RateInfo &r) {
    q.shift = static_cast<int>(std::lround(lag_s * r.fs / 2.0));
    q.itd_tol = itd_tol;
    for (int f = 150; f <= 2000; f += 50) q.phase_freq.push_back(f);
    for (double f : q.phase_freq) {
        q.ref_phase.push_back(xm::arg(std::conj(head.at(0, f)) * head.at(1, f)));
        Eigen::VectorXcd z(kTaps);
        for (int k = 0; k < kTaps; ++k) z[k] = xm::polar(1.0, 2.0 * kPi * f * 2.0 * (r.skip + k) / r.fs);
        q.zt.push_back(z);
    }
}

// The limits the polish holds, with the data NLopt hands their functions:
// built in place and kept as long as the optimiser runs.
struct Limits {
    SumConstraint sums[2];
    std::vector<TopLimit> top;
    std::vector<IldLimit> ild;
    std::vector<DelayLimit> delay;
    CorrLagLimit corr_lag[2];
    PeakLimit peak[2];
    std::vector<double> peak_tol;

    Limits(const Polish &q, const Program &P, int pair)
        : sums{{&P, 0}, {&P, 1}},
          corr_lag{{&q, 1.0, kCorrLagLimit[pair]}, {&q, -1.0, kCorrLagLimit[pair]}},
          peak{{&q, 0}, {&q, 1}},
          peak_tol(kPeakPoints, 1e-9) {
        for (size_t b = 0; b < q.top.size(); ++b) top.push_back({&q, b});
        for (size_t b = 0; b < q.octave.size(); ++b) ild.push_back({&q, b, kIldLimitDb[pair]});
        for (int which = 0; which < 2; ++which)
            for (double sign : {1.0, -1.0}) delay.push_back({&q, which, sign, kItdLimit[pair]});
    }
    Limits(const Limits &) = delete;
    Limits &operator=(const Limits &) = delete;
};

// The program's sums as equalities, then every limit as an inequality.
void add_limits(nlopt_opt opt, Polish &q, Limits &l) {
    for (auto &s : l.sums) nlopt_add_equality_constraint(opt, sum_constraint, &s, 1e-9);
    for (auto &t : l.top) nlopt_add_inequality_constraint(opt, top_constraint, &t, 1e-9);
    nlopt_add_inequality_constraint(opt, early_constraint, &q, 1e-9);
    for (auto &i : l.ild) nlopt_add_inequality_constraint(opt, ild_constraint, &i, 1e-9);
    for (auto &d : l.delay) nlopt_add_inequality_constraint(opt, delay_constraint, &d, 1e-9);
    nlopt_add_inequality_constraint(opt, corr_constraint, &q, 1e-9);
    if (q.notch_db > 0.0) nlopt_add_inequality_constraint(opt, notch_constraint, &q, 1e-9);
    for (auto &c : l.corr_lag) nlopt_add_inequality_constraint(opt, corr_lag_constraint, &c, 1e-9);
    for (int b = 0; b < 2; ++b)
        if (q.peak_cap2[b] > 0.0)
            nlopt_add_inequality_mconstraint(opt, kPeakPoints, peak_constraint, &l.peak[b], l.peak_tol.data());
}

// The variables' bounds in the solver's units (elements in kUnit, the gain
// as it is).
void variable_bounds(const Layout &L, std::vector<double> &lo, std::vector<double> &hi) {
    for (size_t i = 0; i < lo.size(); ++i) {
        const bool gain = static_cast<int>(i) == L.gain;
        lo[i] = gain ? L.lo[i] : L.lo[i] / kUnit;
        hi[i] = gain ? L.hi[i] : L.hi[i] / kUnit;
    }
}

// Whether a result is kept: the sums may miss by a small fraction of a Q15
// unit (the rounding restores them exactly); the bounds must hold.
bool polish_holds(nlopt_result res, const std::vector<double> &y, const std::vector<double> &lo,
                  const std::vector<double> &hi, Limits &l) {
    const unsigned un = static_cast<unsigned>(lo.size());
    const double sum_miss = std::max(std::fabs(sum_constraint(un, y.data(), nullptr, &l.sums[0])),
                                     std::fabs(sum_constraint(un, y.data(), nullptr, &l.sums[1])));
    double out_of_bounds = 0.0;
    for (unsigned i = 0; i < un; ++i) out_of_bounds = std::max({out_of_bounds, lo[i] - y[i], y[i] - hi[i]});
    return res > 0 && sum_miss * kUnit < 0.01 && out_of_bounds < 1e-6;
}

// SLSQP from the program's solution under its bounds and every limit; the
// result replaces fit.y where it finished and holds, else the start is kept.
void run_polish(Polish &q, const Program &P, PairFit &fit, const RateInfo &r, int pair) {
    const Layout &L = fit.layout;
    const unsigned un = static_cast<unsigned>(L.n);
    std::vector<double> lo(un), hi(un), y(fit.y);
    variable_bounds(L, lo, hi);
    nlopt_opt opt = nlopt_create(NLOPT_LD_SLSQP, un);
    nlopt_set_lower_bounds(opt, lo.data());
    nlopt_set_upper_bounds(opt, hi.data());
    nlopt_set_min_objective(opt, polish_objective, &q);
    Limits limits(q, P, pair);
    add_limits(opt, q, limits);
    nlopt_set_ftol_rel(opt, 1e-10);
    nlopt_set_xtol_rel(opt, 1e-10);
    nlopt_set_maxeval(opt, 3000);
    double F = 0.0;
    const nlopt_result res = nlopt_optimize(opt, y.data(), &F);
    nlopt_destroy(opt);
    if (polish_holds(res, y, lo, hi, limits))
        fit.y = y;
    else
        std::fprintf(stderr, "hrtf_gen: %s %s pair: the polish did not finish (NLopt result %d); its start is kept\n",
                     r.tag, pair == 0 ? "front" : "rear", static_cast<int>(res));
}

}  // namespace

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

void polish(const PairProblem &p, PairFit &fit, const Cues &ref, const EarSpectra &head, double lag_s,
            double itd_tol, const SpectralTarget &st, int pair, const double peak_db[2]) {
    const RateInfo &r = *p.rate;
    const Layout &L = fit.layout;
    Program P = make_program(p, L, fit.advance);
    Polish q;
    q.P = &P;
    set_tap_map(q, L, r);
    set_band_terms(q, ref, r);
    set_early_terms(q, fit.y, L.n);
    set_peak_terms(q, peak_db, r, L.n);
    set_level_terms(q, p, L.gain);
    set_delay_terms(q, head, lag_s, itd_tol, r);
    q.J0 = std::max(1e-12, fit.cost);
    set_corr_terms(q, head, r);
    if (st.weights) set_spectral_terms(q, st, r);
    run_polish(q, P, fit, r, pair);
}

}  // namespace hrtf_gen
