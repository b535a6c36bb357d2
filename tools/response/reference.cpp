/*
 * Finds the measured direction closest to a requested one in a SOFA file and returns its two
 * impulse responses at the caller's rate. The constructor loads and checks the file and turns its
 * positions into spherical ones, which at() relies on for its search. Failures are kept as text,
 * in error() for the file and in ears::error for a lookup. Without libmysofa the same interface is
 * built from stubs that report the missing support.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if ULO_HAVE_MYSOFA
#include <mysofa.h>
#endif

#include "common/resample/soxr_stream.h"

namespace response {


#if ULO_HAVE_MYSOFA

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<double> resample(const std::vector<double> &x, double from, double to, std::string &error) {
    // Equal rates skip the padding too, so the response keeps its exact length.
    if (from == to) return x;
    // Room for the resampler's tail: the input is padded with silence.
    std::vector<double> in(x);
    in.resize(x.size() + 256, 0.0);
    // Rounded up so that the last partial sample has room: 512 padded samples from 44100 to 48000
    // Hz give 557.3, so 558.
    const size_t olen = static_cast<size_t>(std::ceil(static_cast<double>(in.size()) * to / from));
    std::vector<double> out(olen, 0.0);
    size_t odone = 0;
    const std::string err = ulo_resample::resample_once(from, to, in.data(), in.size(), out.data(), olen, &odone);
    if (!err.empty()) error = "cannot resample the reference: " + err;
    // Cut to what the resampler really wrote, which can be less than the room given.
    out.resize(odone);
    return out;
}

}  // namespace

// Keeps libmysofa's type out of the header. The destructor frees the handle.
struct reference_head::data {
    MYSOFA_HRTF *h = nullptr;
};

bool reference_supported() { return true; }

reference_head::reference_head(const std::string &path) : d_(std::make_unique<data>()) {
    int err = 0;
    d_->h = mysofa_load(path.c_str(), &err);
    if (!d_->h || err != MYSOFA_OK) {
        if (d_->h) mysofa_free(d_->h);
        // Cleared after the free so that the destructor does not free it again.
        d_->h = nullptr;
        std::string why;
        if (err == MYSOFA_INVALID_FORMAT) why = "it is not a SOFA file, or a damaged one";
        else if (err == MYSOFA_UNSUPPORTED_FORMAT) why = "libmysofa does not read this kind of SOFA file";
        else if (err == MYSOFA_NO_MEMORY) why = "out of memory";
        else if (err > 0 && err < MYSOFA_INVALID_FORMAT) why = std::strerror(err);
        else why = "libmysofa error " + std::to_string(err);
        error_ = "cannot read the SOFA file '" + path + "': " + why;
        return;
    }
    // at() takes exactly two responses of N samples per direction and the first sampling rate, so
    // anything else is refused here. The handle stays for the destructor, and rate_ stays 0.
    if (d_->h->R != 2 || d_->h->N == 0 || d_->h->DataSamplingRate.elements < 1) {
        error_ = "the SOFA file '" + path + "' does not hold two-ear impulse responses";
        return;
    }
    mysofa_tospherical(d_->h);
    rate_ = d_->h->DataSamplingRate.values[0];
}

reference_head::~reference_head() {
    if (d_ && d_->h) mysofa_free(d_->h);
}

// With libmysofa, call this only while error() is empty, since the loaded data is read without a
// further check.
reference_head::ears reference_head::at(double azimuth, double elevation, double fs) const {
    ears e;
    const MYSOFA_HRTF *h = d_->h;
    // Nearest measured direction by the angle between the two directions.
    auto unit = [](double az, double el, double v[3]) {
        const double a = az * kPi / 180.0, b = el * kPi / 180.0;
        v[0] = std::cos(b) * std::cos(a);
        v[1] = std::cos(b) * std::sin(a);
        v[2] = std::sin(b);
    };
    double want[3];
    unit(azimuth, elevation, want);
    // Below any cosine, so the first direction is always taken; on a tie the earlier one stays.
    double best = -2.0;
    unsigned best_m = 0;
    for (unsigned m = 0; m < h->M; ++m) {
        const float *p = h->SourcePosition.values + 3 * m;
        double v[3];
        unit(p[0], p[1], v);
        // The dot product of two unit vectors is the cosine of their angle, so the largest is the
        // nearest. Working with vectors also makes 350 and -10 degrees the same direction.
        const double dot = v[0] * want[0] + v[1] * want[1] + v[2] * want[2];
        if (dot > best) {
            best = dot;
            best_m = m;
        }
    }
    const float *p = h->SourcePosition.values + 3 * best_m;
    // Brings the azimuth to the signed form callers use: 330 becomes -30, while 180 stays.
    e.azimuth = p[0] > 180.0f ? p[0] - 360.0 : p[0];
    e.elevation = p[1];
    // The samples are ordered by direction, then ear, then time. For direction 3 with N = 256 the
    // left ear starts at 3 * 2 * 256 = 1536 and the right at 1792.
    const float *l = h->DataIR.values + static_cast<size_t>(best_m) * h->R * h->N;
    const float *r = l + h->N;
    e.left = resample(std::vector<double>(l, l + h->N), rate_, fs, e.error);
    // The right ear is skipped after a failure, which leaves the first error in place.
    if (e.error.empty()) e.right = resample(std::vector<double>(r, r + h->N), rate_, fs, e.error);
    return e;
}

#else

// Empty, but it must be complete here for the unique_ptr's destructor.
struct reference_head::data {};

bool reference_supported() { return false; }

reference_head::reference_head(const std::string &) {
    error_ = "this build has no SOFA support (build it with libmysofa: the libmysofa-dev package)";
}
reference_head::~reference_head() = default;
reference_head::ears reference_head::at(double, double, double) const {
    ears e;
    e.error = error_;
    return e;
}

#endif

}  // namespace response
