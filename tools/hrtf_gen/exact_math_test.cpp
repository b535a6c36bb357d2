// Checks the generator's own elementary functions against the C library's
// over the ranges the fit uses: within a few units in the last place (a
// tolerance well above the library's own last-bit differences, so the
// check holds on every machine), every quadrant and branch taken.
#include <cmath>
#include <cstdio>
#include <limits>

#include "exact_math.h"

namespace {

namespace xm = exact_math;

int failures = 0;

// |got - want| <= ulps units in the last place of the larger of |want| and
// `floor` (for values that pass through zero).
void expect_near(const char *what, double x, double got, double want, double ulps, double floor = 0.0) {
    const double scale = std::fmax(std::fabs(want), floor);
    const double tol = ulps * std::numeric_limits<double>::epsilon() * (scale > 0.0 ? scale : 1.0);
    if (!(std::fabs(got - want) <= tol)) {
        if (failures < 20)
            std::fprintf(stderr, "%s(%.17g) = %.17g, want %.17g (off by %.3g, tolerance %.3g)\n", what, x, got, want,
                         got - want, tol);
        ++failures;
    }
}

// sin, cos and polar over the fit's phases and at every octant boundary.
void check_trig() {
    // Phases: the fit's reach runs to 2 pi * 0.5 * 511 (a 512-sample
    // response at half the rate); the octant boundaries get their own points.
    struct Range {
        double lo, hi;
        int n;
    };
    const Range phases[] = {{-1e-3, 1e-3, 101}, {-7.0, 7.0, 20001}, {-1700.0, 1700.0, 200001}};
    for (const Range &r : phases)
        for (int i = 0; i < r.n; ++i) {
            const double x = r.lo + (r.hi - r.lo) * i / (r.n - 1);
            // Absolute error: sin and cos near their zeros are no better than
            // the reduced argument, a few ulp of the phase's own size below 2 pi.
            const double floor = std::fmax(1.0, std::fabs(x) / 8.0);
            expect_near("sin", x, xm::sin(x), std::sin(x), 4.0, floor);
            expect_near("cos", x, xm::cos(x), std::cos(x), 4.0, floor);
            const xm::cplx z = xm::polar(2.5, x);
            expect_near("polar.re", x, z.real(), 2.5 * std::cos(x), 4.0, 2.5 * floor);
            expect_near("polar.im", x, z.imag(), 2.5 * std::sin(x), 4.0, 2.5 * floor);
        }
    for (int k = -64; k <= 64; ++k) {
        const double x = k * xm::kQuarterPi;
        for (double d : {-1e-9, 0.0, 1e-9}) {
            expect_near("sin", x + d, xm::sin(x + d), std::sin(x + d), 4.0, 1.0);
            expect_near("cos", x + d, xm::cos(x + d), std::cos(x + d), 4.0, 1.0);
        }
    }
}

// atan2, arg and abs in all four quadrants, on the axes and near the
// diagonals.
void check_atan2() {
    for (int i = 0; i < 3600; ++i) {
        const double t = 2.0 * xm::kPi * (i + 0.37) / 3600.0;
        for (double r : {1e-6, 0.3, 1.0, 7e3}) {
            const double y = r * std::sin(t), x = r * std::cos(t);
            expect_near("atan2", t, xm::atan2(y, x), std::atan2(y, x), 4.0, 1.0);
            expect_near("arg", t, xm::arg({x, y}), std::atan2(y, x), 4.0, 1.0);
            expect_near("abs", t, xm::abs({x, y}), std::hypot(x, y), 2.0);
        }
    }
    for (double x : {1.0, -1.0}) {
        expect_near("atan2(0,x)", x, xm::atan2(0.0, x), std::atan2(0.0, x), 1.0, 1.0);
        expect_near("atan2(y,0)", x, xm::atan2(x, 0.0), std::atan2(x, 0.0), 1.0, 1.0);
    }
}

// log, log10, exp and pow over the magnitudes, powers and levels the fit
// takes (band energies to 1e-12, dB levels, third-octave steps).
void check_exp_log() {
    for (int i = 0; i <= 100000; ++i) {
        const double x = std::ldexp(1.0 + i / 100000.0, (i % 80) - 40);
        expect_near("log", x, xm::log(x), std::log(x), 4.0, 1.0);
        expect_near("log10", x, xm::log10(x), std::log10(x), 4.0, 1.0);
        const double e = -60.0 + 120.0 * i / 100000.0;
        expect_near("exp", e, xm::exp(e), std::exp(e), 4.0);
        const double b = -3.0 + 6.0 * i / 100000.0;
        expect_near("exp2", b, xm::exp2(b), std::exp2(b), 4.0);
        expect_near("pow", b, xm::pow(10.0, b), std::pow(10.0, b), 8.0);
    }
}

// Values that come out exact.
void check_exact_values() {
    const double exact[][2] = {{xm::log(1.0), 0.0}, {xm::exp(0.0), 1.0}, {xm::sin(0.0), 0.0}, {xm::cos(0.0), 1.0},
                               {xm::atan2(0.0, 1.0), 0.0}};
    for (const auto &v : exact)
        if (v[0] != v[1]) {
            std::fprintf(stderr, "exact value %.17g, want %.17g\n", v[0], v[1]);
            ++failures;
        }
}

// Complex division against the definition.
void check_division() {
    const xm::cplx a{3.0, -4.0}, b{-0.5, 2.0};
    const xm::cplx q = xm::div(a, b), back = q * b;
    expect_near("div.re", 0.0, back.real(), a.real(), 4.0, 5.0);
    expect_near("div.im", 0.0, back.imag(), a.imag(), 4.0, 5.0);
}

}  // namespace

int main() {
    check_trig();
    check_atan2();
    check_exp_log();
    check_exact_values();
    check_division();
    if (failures) {
        std::fprintf(stderr, "%d values off\n", failures);
        return 1;
    }
    std::puts("exact_math: all values within tolerance of the C library's");
    return 0;
}
