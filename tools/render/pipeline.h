// The pipeline that joins input and output: read -> reorder -> [resample
// to 48000] -> effect -> [resample back] -> [measure] -> write, or with
// --match-loudness spool, then the gain that matches the loudness, then
// write.
#pragma once

#include <cstdint>
#include <string>

#include "common/block_runner.h"
#include "input.h"
#include "options.h"
#include "output.h"

namespace render {

// What a render measured, for the summary.
struct render_result {
    int64_t frames = 0;        // read from IN
    double peak_in = 0;        // fraction of full scale
    int64_t clamped_in = 0;    // float input samples above full scale
    double loud_in = 0;        // LUFS
    double loud_fx = 0;        // LUFS of the effect's output before the gain
    double gain_db = 0;
    std::string gain_why;
    double peak_out = 0;
    int64_t clipped = 0;       // output samples clipped at full scale by the gain
    int64_t at_limit = 0;      // effect samples at the 24-bit limit
    double level_gain_db = 0;  // --level matched: the matched gain
    int64_t limited = 0;       // --level matched: samples the true-peak limiter reduced
    std::string note;          // the stream runner's note on fades
};

// Renders `in` into the open `out`. rate is the input's, fx_rate the
// effect's. Returns 0, or the exit status after reporting.
int run_pipeline(const options &opt, input &in, const layout_choice &lay, ulo_front::block_runner &effect,
                 int32_t fx_rate, output &out, render_result &r);

}  // namespace render
