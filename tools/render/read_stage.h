// The pipeline's first stage: IN read in blocks of kReadFrames, as the
// effect's words in the layout's channel order, with the input's peak.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base.h"
#include "common/samples.h"
#include "input.h"
#include "output.h"

namespace render {

class read_stage {
public:
    read_stage(input &in, const layout_choice &lay)
        : in_(in), lay_(lay), float_in_(is_float_subtype(in.sub)), mpeg_(is_mpeg(in.sub)),
          words_(static_cast<size_t>(kReadFrames * in.channels)),
          ordered_(static_cast<size_t>(kReadFrames * lay.fx_channels)), floats_(float_in_ ? words_.size() : 0) {}
    read_stage(const read_stage &) = delete;
    read_stage &operator=(const read_stage &) = delete;

    // Reads the next block: the frames read, 0 or less at the end of what
    // libsndfile reads (sf_error says whether on an error); they are at
    // frames() until the next call.
    sf_count_t read() {
        const sf_count_t got = float_in_ ? read_floats() : sf_readf_int(in_.file.get(), words_.data(), kReadFrames);
        if (got <= 0) return got;
        frames_ = words_.data();
        if (lay_.reorder) {
            for (sf_count_t f = 0; f < got; ++f)
                for (int k = 0; k < lay_.fx_channels; ++k)
                    ordered_[static_cast<size_t>(f * lay_.fx_channels + k)] =
                        words_[static_cast<size_t>(f * in_.channels + lay_.order[static_cast<size_t>(k)])];
            frames_ = ordered_.data();
        }
        if (!float_in_)
            peak_ = abs_peak(frames_, static_cast<size_t>(got) * static_cast<size_t>(lay_.fx_channels), peak_);
        return got;
    }
    const int32_t *frames() const { return frames_; }
    double peak() const { return peak_; }           // of what was read, a fraction of full scale
    int64_t clamped() const { return clamped_; }    // floating-point samples above full scale

private:
    // Floating-point samples become words, clamped at full scale.
    sf_count_t read_floats() {
        sf_count_t got;
        {
            std::optional<quiet_stderr> quiet;
            if (mpeg_) quiet.emplace();
            got = sf_readf_double(in_.file.get(), floats_.data(), kReadFrames);
        }
        for (sf_count_t i = 0; i < got * in_.channels; ++i) {
            const double x = floats_[static_cast<size_t>(i)];
            bool clamped = false;
            words_[static_cast<size_t>(i)] = ulo_front::word_from_float(x, clamped);
            if (clamped && std::fabs(x) > 1.0) ++clamped_;  // not the one step below 1.0
            if (std::isfinite(x)) peak_ = std::max(peak_, std::fabs(x));
        }
        return got;
    }

    input &in_;
    const layout_choice &lay_;
    const bool float_in_;
    const bool mpeg_;  // libmpg123's notes on standard error kept quiet
    std::vector<int32_t> words_, ordered_;
    std::vector<double> floats_;
    const int32_t *frames_ = nullptr;
    double peak_ = 0;
    int64_t clamped_ = 0;
};

}  // namespace render
