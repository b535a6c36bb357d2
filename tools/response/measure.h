// Impulse responses of the effect, through its public interface: each
// input channel in turn carries one impulse, and both output channels (the
// listener's ears) are recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ulo_vs.h"

namespace response {

struct ear_responses {
    std::vector<double> left, right;  // output / input impulse height
};

struct measurement {
    std::vector<ear_responses> channels;  // one per source (by default per input channel, in the mask's bit order)
    double level_dbfs = 0.0;              // impulse height used
    std::string error;                    // empty on success
};

// Runs a fresh effect per input channel, configured with `info` and then
// `mode`, for `frames` frames in blocks of 256. The impulse starts at
// level_dbfs (re full scale of the 32-bit host samples); where an output
// sample reaches the effect's 24-bit limit the channel is measured again
// 12 dB lower, down to min_level_dbfs. `sources`, where given, lists the
// sources to measure instead of each channel alone: for each, the bits of
// the channels (by their place in the frame) that carry its impulse
// together, as a mono source feeds both sides of stereo.
measurement measure(const vs_info &info, int32_t mode, int64_t frames, double level_dbfs,
                    double min_level_dbfs = -72.0, std::vector<uint32_t> sources = {});

}  // namespace response
