// The fit: the weighted complex least squares of a pair as a convex
// quadratic program under the table's facts, solved with SLSQP, and the
// rounding to Q15 with the sums restored.
#include "hrtf_gen.h"

namespace hrtf_gen {

namespace {

// The bounds of element j of an array with facts f, its large values from
// `big` on and a large one at `tail` (-1: not yet imposed), with their signs.
void element_bounds(const ArrayFacts &f, int j, int big, int big_sign, int tail, int tail_sign, double &lo,
                    double &hi) {
    const double vmax = std::abs(f.peak_val) - 1;
    lo = -vmax;
    hi = vmax;
    const int limit = big >= 0 ? big : 14;  // below 1000 before the large values start
    if (j < limit) { lo = -999; hi = 999; }
    if (j == big || j == tail) {
        const int s = j == big ? big_sign : tail_sign;
        if (s > 0) lo = 1000; else hi = -1000;
    }
}

}  // namespace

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
            element_bounds(*p.facts[a], j, big[a], big_sign[a], tail[a], tail_sign[a], lo, hi);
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

namespace {

// The residual rows of the program, the real and imaginary parts of each
// weighted complex residual: the objective is |A y + b|^2.
struct Residuals {
    Eigen::MatrixXd A;
    Eigen::VectorXd b;
    int at = 0;  // next row

    Residuals(int rows, int n) : A(Eigen::MatrixXd::Zero(rows, n)), b(Eigen::VectorXd::Zero(rows)) {}

    // The residual a.y + c with weight w.
    void add(const Eigen::VectorXcd &a, cplx c, double w) {
        const double sw = std::sqrt(w);
        A.row(at) = sw * a.real().transpose();
        A.row(at + 1) = sw * a.imag().transpose();
        b[at] = sw * c.real();
        b[at + 1] = sw * c.imag();
        at += 2;
    }
};

// Both ears at one frequency as functions of the variables (near = s - d,
// far = s + d): the variables' coefficients an, af and the fixed elements'
// part cn, cf.
struct EarTerms {
    Eigen::VectorXcd an, af;
    cplx cn = 0.0, cf = 0.0;

    explicit EarTerms(int n) : an(n), af(n) {}
};

void ear_terms(const Layout &L, const RateInfo &r, double f, EarTerms &e) {
    const int first = r.skip, last = r.skip + kTaps - 1;
    e.an.setZero();
    e.af.setZero();
    e.cn = 0.0;
    e.cf = 0.0;
    for (int j = first; j <= last; ++j) {
        const cplx z = xm::polar(1.0 / 32768.0, -2.0 * kPi * f * 2.0 * j / r.fs);
        for (int a = 0; a < 2; ++a) {
            const double sign_near = a == 0 ? 1.0 : -1.0;
            const int v = L.var[a][static_cast<size_t>(j)];
            if (v >= 0) {
                e.an[v] += sign_near * kUnit * z;
                e.af[v] += kUnit * z;
            } else {
                e.cn += sign_near * static_cast<double>(L.fixed[a][static_cast<size_t>(j)]) * z;
                e.cf += static_cast<double>(L.fixed[a][static_cast<size_t>(j)]) * z;
            }
        }
    }
}

// The three residuals of fitted frequency k: the near ear and the far ear
// against the target scaled by the gain, and the far ear against the near
// one through the target's interaural ratio. `e` and `row` are scratch.
void add_frequency(Residuals &R, const PairProblem &p, const Layout &L, size_t k, double advance, EarTerms &e,
                   Eigen::VectorXcd &row) {
    const double f = p.freq[k];
    const cplx adv = xm::polar(1.0, 2.0 * kPi * f * advance);
    const cplx tn = p.target[0][k] * adv, tf = p.target[1][k] * adv;
    const double sn = p.smooth[0][k], sf = p.smooth[1][k];
    ear_terms(L, *p.rate, f, e);
    row = e.an;
    row[L.gain] = -tn;
    R.add(row, e.cn, kNearWeight / (sn * sn));
    row = e.af;
    row[L.gain] = -tf;
    R.add(row, e.cf, kFarWeight / (sf * sf));
    const cplx ratio = xm::div(tf, tn);
    row = e.af - ratio * e.an;
    row[L.gain] = 0.0;
    R.add(row, e.cf - ratio * e.cn, (f < kCueEdge ? kCueWeightLow : kCueWeightHigh) / (sf * sf));
}

// The normal equations by plain loops in a fixed order: a library matrix
// product picks its blocking from the CPU's cache sizes, and the blocking
// changes the order of the sums.
void normal_equations(const Residuals &R, Program &P) {
    const Eigen::MatrixXd &A = R.A;
    const Eigen::VectorXd &b = R.b;
    const int rows = static_cast<int>(A.rows()), n = static_cast<int>(A.cols());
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
}

// Each array's sum as a row over the variables and what the variables must
// add up to beside the fixed elements.
void sum_rows(const PairProblem &p, const Layout &L, Program &P) {
    const RateInfo &r = *p.rate;
    const int first = r.skip, last = r.skip + kTaps - 1;
    for (int a = 0; a < 2; ++a) {
        P.sum_row[a] = Eigen::VectorXd::Zero(L.n);
        double fixed_sum = 0.0;
        for (int j = first; j <= last; ++j) {
            const int v = L.var[a][static_cast<size_t>(j)];
            if (v >= 0) P.sum_row[a][v] += kUnit; else fixed_sum += L.fixed[a][static_cast<size_t>(j)];
        }
        P.sum_rhs[a] = p.facts[a]->sum - fixed_sum;
    }
}

}  // namespace

// The weighted least-squares objective in the scaled variables, for a target
// advanced by `advance` seconds.
Program make_program(const PairProblem &p, const Layout &L, double advance) {
    Residuals R(6 * static_cast<int>(p.freq.size()), L.n);
    EarTerms e(L.n);
    Eigen::VectorXcd row(L.n);
    for (size_t k = 0; k < p.freq.size(); ++k) add_frequency(R, p, L, k, advance, e, row);
    Program P;
    normal_equations(R, P);
    sum_rows(p, L, P);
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

namespace {

// Where array `a` of the first program's solution `y` (layout L0) gets its
// large-value facts: the first large value and its sign, and the tail
// element that carries one (left at -1 where that element is fixed).
void choose_large_values(const Layout &L0, const std::vector<double> &y, const RateInfo &r, int a, int &big,
                         int &big_sign, int &tail, int &tail_sign) {
    const int last = r.skip + kTaps - 1 - (r.len == 36 ? 1 : 0);  // last element that can be non-zero
    // Large values start at the first element of 14..18 that has one,
    // else at the largest of them.
    int best = 14;
    for (int j = 14; j <= 18; ++j) {
        const double v = element_value(L0, y, a, j);
        if (std::fabs(v) >= 1000.0) { best = j; break; }
        if (std::fabs(v) > std::fabs(element_value(L0, y, a, best))) best = j;
    }
    big = best;
    big_sign = element_value(L0, y, a, best) >= 0.0 ? 1 : -1;
    const int tail_first = r.skip + kTaps - 4;  // the last four read
    int t = tail_first;
    for (int j = tail_first; j <= last; ++j) {
        if (std::fabs(element_value(L0, y, a, j)) > std::fabs(element_value(L0, y, a, t))) t = j;
    }
    if (L0.var[a][static_cast<size_t>(t)] >= 0) {
        tail = t;
        tail_sign = element_value(L0, y, a, t) >= 0.0 ? 1 : -1;
    }
}

}  // namespace

// One alignment: a first program with the large-value facts left open
// chooses where they are imposed, a second one imposes them.
PairFit fit_pair_at(const PairProblem &p, double advance, double gain_start, bool first_only) {
    const RateInfo &r = *p.rate;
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
    for (int a = 0; a < 2; ++a) choose_large_values(L0, s0.y, r, a, big[a], big_sign[a], tail[a], tail_sign[a]);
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

}  // namespace hrtf_gen
