// exact_math.h - the elementary functions of the table generator, built only
// from + - * / and sqrt, which IEEE 754 rounds exactly on every machine.
//
// The C library's sin, cos, exp, log, pow, atan2 and hypot may differ in
// their last bit between implementations, and glibc picks among several at
// run time (its FMA, AVX2 and SSE2 variants), so a fit that used them came
// out a step different in a few table values depending on the CPU. These
// forms give the same bits wherever they run, provided the compiler neither
// fuses a multiply and an add (-ffp-contract=off) nor reorders sums
// (no -ffast-math). Their accuracy is within a few units in the last place
// over the ranges the generator uses, which is all the fit needs.
#pragma once

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>

namespace exact_math {

using cplx = std::complex<double>;

constexpr double kPi = 3.14159265358979323846;
constexpr double kHalfPi = 1.57079632679489661923;
constexpr double kQuarterPi = 0.78539816339744830962;
constexpr double kTwoOverPi = 0.63661977236758134308;
// pi/2 split: the high part has 33 significant bits, so k * kHalfPiHi is
// exact for |k| < 2^20 and x - k * kHalfPiHi loses nothing.
constexpr double kHalfPiHi = 1.57079632673412561417e+00;
constexpr double kHalfPiLo = 6.07710050650619224932e-11;
// ln 2 split the same way (the high part's low 32 bits are zero).
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kLn2 = 0.69314718055994530942;
constexpr double kLn10 = 2.30258509299404568402;
constexpr double kSqrtHalf = 0.70710678118654752440;
constexpr double kTanEighthPi = 0.41421356237309504880;

// 1 / k!, k = 0 .. 23, each rounded once per step (the same on every
// machine: the compiler folds these with IEEE rounding).
struct InverseFactorials {
    double v[24];
    constexpr InverseFactorials() : v{} {
        v[0] = 1.0;
        for (int k = 1; k < 24; ++k) v[k] = v[k - 1] / k;
    }
};
constexpr InverseFactorials kInvFact{};

// sin and cos of r, |r| <= pi/4 (plus a little), by their Taylor series to
// r^21 and r^22 (the next terms are below 1e-24).
inline void sincos_kernel(double r, double &s, double &c) {
    const double r2 = r * r;
    double ps = kInvFact.v[21];
    for (int k = 19; k >= 3; k -= 2) ps = kInvFact.v[k] - r2 * ps;
    s = r - r * r2 * ps;
    double pc = kInvFact.v[22];
    for (int k = 20; k >= 2; k -= 2) pc = kInvFact.v[k] - r2 * pc;
    c = 1.0 - r2 * pc;
}

// sin and cos of x, |x| < 1.6e6 (the generator's phases stay below 2e4).
inline void sincos(double x, double &s, double &c) {
    if (!(std::fabs(x) < 1.6e6)) {
        std::fprintf(stderr, "exact_math::sincos: argument %g out of range\n", x);
        std::abort();
    }
    const double k = std::round(x * kTwoOverPi);
    const double r = (x - k * kHalfPiHi) - k * kHalfPiLo;
    double sr, cr;
    sincos_kernel(r, sr, cr);
    switch (static_cast<long>(k) & 3) {
    case 0: s = sr; c = cr; break;
    case 1: s = cr; c = -sr; break;
    case 2: s = -sr; c = -cr; break;
    default: s = -cr; c = sr; break;
    }
}

inline double sin(double x) {
    double s, c;
    sincos(x, s, c);
    return s;
}

inline double cos(double x) {
    double s, c;
    sincos(x, s, c);
    return c;
}

// atan of t, 0 <= t <= 1.
inline double atan_unit(double t) {
    double base = 0.0;
    if (t > kTanEighthPi) {  // atan t = pi/4 + atan((t - 1) / (t + 1))
        base = kQuarterPi;
        t = (t - 1.0) / (t + 1.0);
    }
    // Two halvings, atan u = 2 atan(u / (1 + sqrt(1 + u^2))): |u| < 0.1,
    // then the series to u^23.
    for (int h = 0; h < 2; ++h) t = t / (1.0 + std::sqrt(1.0 + t * t));
    const double t2 = t * t;
    double p = 1.0 / 23.0;
    for (int k = 21; k >= 1; k -= 2) p = 1.0 / k - t2 * p;
    return base + 4.0 * (t * p);
}

inline double atan2(double y, double x) {
    const double ay = std::fabs(y), ax = std::fabs(x);
    if (ax == 0.0 && ay == 0.0) return std::signbit(x) ? std::copysign(kPi, y) : std::copysign(0.0, y);
    const double a = ay <= ax ? atan_unit(ay / ax) : kHalfPi - atan_unit(ax / ay);
    const double q = std::signbit(x) ? kPi - a : a;
    return std::signbit(y) ? -q : q;
}

// Natural logarithm of x > 0 (finite): x = m 2^e with sqrt(1/2) <= m <
// sqrt(2), ln m = 2 atanh s, s = (m - 1) / (m + 1), |s| < 0.172, by the
// series to s^31.
inline double log(double x) {
    if (!(x > 0.0) || !std::isfinite(x)) {
        if (x == 0.0) return -HUGE_VAL;
        if (x == HUGE_VAL) return x;
        return std::nan("");
    }
    int e = 0;
    double m = std::frexp(x, &e);
    if (m < kSqrtHalf) {
        m *= 2.0;
        --e;
    }
    const double s = (m - 1.0) / (m + 1.0), s2 = s * s;
    double p = 1.0 / 31.0;
    for (int k = 29; k >= 1; k -= 2) p = 1.0 / k + s2 * p;
    const double de = e;
    return de * kLn2Hi + (de * kLn2Lo + 2.0 * s * p);
}

inline double log10(double x) { return log(x) / kLn10; }

// e^x: x = k ln 2 + r, |r| <= ln 2 / 2, e^r by its series to r^18.
inline double exp(double x) {
    if (x != x) return x;
    if (x > 709.78) return HUGE_VAL;
    if (x < -745.2) return 0.0;
    const double k = std::round(x / kLn2);
    const double r = (x - k * kLn2Hi) - k * kLn2Lo;
    double p = kInvFact.v[18];
    for (int j = 17; j >= 0; --j) p = kInvFact.v[j] + r * p;
    return std::ldexp(p, static_cast<int>(k));
}

// a^b for a > 0.
inline double pow(double a, double b) { return exp(b * log(a)); }
inline double exp2(double b) { return exp(b * kLn2); }

inline cplx polar(double r, double theta) {
    double s, c;
    sincos(theta, s, c);
    return {r * c, r * s};
}

inline double arg(const cplx &z) { return atan2(z.imag(), z.real()); }
inline double abs(const cplx &z) { return std::sqrt(z.real() * z.real() + z.imag() * z.imag()); }

// a / b without the scaling of the library's complex division (the values
// here are far from overflow).
inline cplx div(const cplx &a, const cplx &b) {
    const double d = b.real() * b.real() + b.imag() * b.imag();
    return {(a.real() * b.real() + a.imag() * b.imag()) / d, (a.imag() * b.real() - a.real() * b.imag()) / d};
}

}  // namespace exact_math
