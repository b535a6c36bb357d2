// The measured ears: one ear's spectrum of the measurements, and the
// symmetric head of each virtual loudspeaker with its low end extended.
#include <cstddef>
#include <vector>

#include "hrtf_gen.h"

namespace hrtf_gen {

cplx dtft(const std::vector<double> &h, double f, double fs) {
    cplx acc = 0.0;
    const double w = -2.0 * kPi * f / fs;
    for (size_t n = 0; n < h.size(); ++n) acc += h[n] * xm::polar(1.0, w * static_cast<double>(n));
    return acc;
}

void build_ears(const Kemar &k, Ears (&ears)[2][2]) {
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
}

}  // namespace hrtf_gen
