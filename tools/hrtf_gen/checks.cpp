// The facts of the table re-checked on the rounded arrays, and each
// array's largest gain as a filter.
#include "hrtf_gen.h"

namespace hrtf_gen {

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

}  // namespace hrtf_gen
