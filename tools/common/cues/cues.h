// Binaural cues of a pair of ear impulse responses: interaural time
// difference by three estimators, interaural level difference in octave and
// third-octave bands, interaural cross-correlation coefficient, broadband
// gain, the far ear's early energy and the near ear's level around fs/4.
//
// Sign conventions (the pair is given near ear first):
//   ITD > 0: the near ear leads (the far ear's response comes later);
//   ILD > 0: the near ear is louder.
#pragma once

#include <cstddef>
#include <vector>

namespace ulo_cues {

// Octave bands of the ILD: 250 Hz to 8 kHz.
inline constexpr double kOctaveCentres[] = {250, 500, 1000, 2000, 4000, 8000};
inline constexpr int kOctaveCount = 6;
// Third-octave bands 1000 * 2^(k/3) for k = -6 .. 10: 250 Hz to 10 kHz
// (nominal centres 250, 315, 400, ... 8000, 10000).
inline constexpr int kThirdFirst = -6;
inline constexpr int kThirdCount = 17;
double third_octave_centre(int index);  // index 0 .. kThirdCount - 1

struct analysis_settings {
    double window_ms = 20.0;   // cues (all but the broadband gain) from this start of the responses
    double max_lag_ms = 1.0;   // cross-correlation searched within +- this lag
    // The cross-correlation ITD and the IACC are taken from the responses
    // low-passed here (4th-order Butterworth run forward and backward, so
    // without phase shift): below 1.5 kHz the ear follows the interaural
    // delay of the waveform itself. The broadband figures are kept as well.
    double xcorr_lowpass_hz = 1500.0;
    double group_lo_hz = 300.0, group_hi_hz = 1500.0;  // group delay averaged over this band
    double phase_lo_hz = 150.0, phase_hi_hz = 600.0;   // phase delay averaged over this band
    double onset_fraction = 0.1;  // near ear's onset: first sample at this fraction of its peak (-20 dB)
};

struct cues {
    // Interaural time difference in microseconds: the lag of the largest
    // |cross-correlation| of the low-passed responses within +- max_lag; the
    // group delay of the interaural transfer function far/near over
    // group_lo..hi (least-squares slope of its unwrapped phase); its phase
    // delay over phase_lo..hi (phase unwrapped from 0 Hz; the median over
    // the band's bins).
    double itd_xcorr_us = 0, itd_group_us = 0, itd_phase_us = 0;
    // 10 log10(near energy / far energy) per band, dB.
    double ild_octave_db[kOctaveCount] = {};
    double ild_third_db[kThirdCount] = {};
    // Largest |normalised cross-correlation| of the low-passed responses
    // within +- max_lag (0 .. 1).
    double iacc = 0;
    // The same two from the unfiltered responses.
    double itd_xcorr_broadband_us = 0, iacc_broadband = 0;
    // Energy of each whole response (not only the window), dB re a unit impulse.
    double gain_near_db = 0, gain_far_db = 0;
    // Far ear's energy before the near ear's onset, dB re the far ear's
    // energy in the window; -inf when there is none.
    double early_far_db = 0;
    // Near ear: highest level within a third of an octave either side of
    // fs/4, dB re its mean power level from 2 to 8 kHz.
    double fs4_peak_db = 0;
    // The same highest level re the near ear's highest level from 2 to 8 kHz.
    double fs4_peak_re_max_db = 0;
    // A silent ear leaves the interaural figures and the IACC undefined (NaN).
    bool near_silent = false, far_silent = false;
};

// Analyses a pair sampled at fs. The responses may differ in length.
cues analyse(const std::vector<double> &near, const std::vector<double> &far, double fs,
             const analysis_settings &s = {});

// Root-mean-square of the differences of two third-octave ILD sets, dB.
double ild_third_rms_difference(const cues &a, const cues &b);

// Frequencies from lo to hi (inclusive where they fall on the grid), per_octave
// points per octave, starting at lo.
std::vector<double> log_frequencies(double lo, double hi, int per_octave);

// Magnitude (dB re a unit impulse) of the first `window` samples of h at
// the given frequencies, read from a finely sampled spectrum (nearest bin).
std::vector<double> magnitude_db(const std::vector<double> &h, size_t window, double fs,
                                 const std::vector<double> &freqs);

// Ear spectra against a measured head. Third-octave levels are mean power
// levels (dB re a unit impulse) of the first `window` samples in the bands
// of ild_third_db; the deviation uses the bands from 315 Hz to 10 kHz.
inline constexpr int kSpectralFirstBand = 1;  // 315 Hz
std::vector<double> third_octave_levels_db(const std::vector<double> &h, size_t window, double fs);

struct ear_deviation {
    double rms_db = 0;    // root-mean-square of the deviations after the offset
    double worst_db = 0;  // the deviation of largest magnitude, with its sign
    double worst_hz = 0;  // that band's centre
};
struct spectral_deviation {
    // One level offset per source (measured minus reference, the mean over
    // both ears' bands), taken out before the deviations: the reference's
    // level is arbitrary, and one offset for both ears keeps the ILD in the
    // figures.
    double offset_db = 0;
    ear_deviation near, far;
};
// Levels as returned by third_octave_levels_db.
spectral_deviation deviation_from(const std::vector<double> &near, const std::vector<double> &far,
                                  const std::vector<double> &ref_near, const std::vector<double> &ref_far);

// The front/back contrast: the near ear's third-octave level of the rear
// source minus that of the front source over 3.15-10 kHz, mean removed.
inline constexpr int kContrastFirstBand = 11;  // 3150 Hz
std::vector<double> contrast_db(const std::vector<double> &front_near, const std::vector<double> &rear_near);
// How much of the reference's contrast the measured one keeps, percent:
// 100 (1 - rms(measured - reference) / rms(reference)).
double contrast_kept_percent(const std::vector<double> &measured, const std::vector<double> &reference);

// The notch of a rear source: the lowest level of the (unsmoothed) spectrum
// of the first `window` samples over 9-10.5 kHz, in dB below the mean power
// level over 5-8 kHz (> 0: below), and where it lies.
struct dip {
    double depth_db = 0;
    double freq_hz = 0;
};
dip rear_dip(const std::vector<double> &h, size_t window, double fs);

// Number of samples of the cue window at fs.
size_t window_samples(const analysis_settings &s, double fs);

}  // namespace ulo_cues
