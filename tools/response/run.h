// The measuring run: the effect's record from the options, the sources of
// the layout, their ear responses through the effect and, for each, the
// cues of both ears and, with a measured head, the same figures for the
// head and the ear spectra against it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cues/cues.h"
#include "measure.h"
#include "options.h"
#include "presets.h"
#include "record.h"
#include "reference.h"

namespace response {

// Where each input channel plays: the virtual loudspeaker's azimuth
// (counter-clockwise, degrees) where it has one.
struct source_info {
    std::string name;
    std::optional<double> azimuth;
    bool near_is_left = true;
};

// The sources of a --layout, in the effect's channel order, each named by
// its own channel (a side pair that plays the rear pair keeps SL and SR),
// and the effect channels each one feeds (mono: both).
std::vector<source_info> sources_of(const std::string &layout, std::vector<uint32_t> &fed);

// Near/far ears of a source as left/right.
struct pair_view {
    const std::vector<double> &near, &far;
};
pair_view near_far(const std::vector<double> &l, const std::vector<double> &r, bool near_is_left);

struct result_row {
    source_info src;
    ear_responses ears;
    ulo_cues::cues c;
    bool has_ref = false;
    reference_head::ears ref;
    ulo_cues::cues rc;
    // Against the reference: third-octave levels [near, far], the
    // deviation, and the near ear's notch of both.
    std::vector<double> levels[2], ref_levels[2];
    ulo_cues::spectral_deviation dev;
    ulo_cues::dip notch, ref_notch;
};

// What the tables and the report are read from.
struct results {
    std::vector<result_row> rows;
    double level_dbfs = 0.0;    // the impulse height used
    double fs = 48000.0;
    size_t window = 0;          // samples of the cue window
    std::vector<double> freqs;  // of the magnitude responses
};

// The front/back contrast of the left-side sources (the right side mirrors
// them): the first front (30 degrees) and rear (110 degrees) source with a
// reference, and with both, their near ears' contrast and the reference's.
struct front_back {
    const result_row *front = nullptr, *rear = nullptr;
    std::vector<double> contrast, ref_contrast;
    double kept_percent = std::nan("");  // without a pair: NaN
};

// A refusal and the exit status it ends the run with.
struct refusal {
    int status = 0;
    std::string message;  // empty: none
};

// The record as every front-end builds it, checked as the effect takes it.
refusal effect_record(const options &o, ulo_front::built_record &built);

// The measured head of --reference, or none. Empty, or why it was not read.
std::string load_reference(const options &o, std::unique_ptr<reference_head> &head);

// Measures every source of the layout and analyses it (against the head
// where there is one and the source has a direction). Empty, or why not.
std::string measure_sources(const options &o, const vs_info &info, const reference_head *head, results &out);

front_back front_back_contrast(const std::vector<result_row> &rows);

// The configuration as the printed table and the report name it.
std::string configuration_text(const options &o, const ulo_front::preset &pr);

}  // namespace response
