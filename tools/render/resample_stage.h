// The pipeline's rate stages: the resampler between the input's rate and
// the effect's, and the length fitter that keeps the input's length.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base.h"
#include "common/resample/soxr_stream.h"

namespace render {

// Passes exactly `target` frames on: cuts what goes beyond, pads silence at
// the end. Resampling changes lengths by a frame or so; the output keeps the
// input's length. Where the length is not known at the start (a stream),
// the target is set before finish().
class length_fitter {
public:
    length_fitter(int channels, int64_t target, sink next)
        : channels_(channels), target_(target), next_(std::move(next)) {}
    void set_target(int64_t target) { target_ = target; }
    bool push(const int32_t *s, int64_t frames) {
        const int64_t take = target_ == kUnknown ? frames : std::min(frames, target_ - done_);
        if (take <= 0) return true;
        done_ += take;
        return next_(s, take);
    }
    bool finish() {
        std::vector<int32_t> zeros(static_cast<size_t>(channels_) * kReadFrames, 0);
        while (done_ < target_) {
            const int64_t n = std::min<int64_t>(kReadFrames, target_ - done_);
            done_ += n;
            if (!next_(zeros.data(), n)) return false;
        }
        return true;
    }

private:
    int channels_;
    int64_t target_;
    int64_t done_ = 0;
    sink next_;
};

// Streaming resampler on interleaved 32-bit words, soxr's high quality.
class resampler {
public:
    resampler(double from, double to, int channels) : s_(from, to, channels), channels_(channels), ratio_(to / from) {
        error_ = s_.error();
    }
    resampler(const resampler &) = delete;
    resampler &operator=(const resampler &) = delete;
    const std::string &error() const { return error_; }

    bool push(const int32_t *in, int64_t frames, length_fitter &next) {
        size_t left = static_cast<size_t>(frames);
        while (left > 0) {
            size_t idone = 0, odone = 0;
            prepare(left);
            const char *err = s_.process(in, left, &idone, out_.data(), out_frames_, &odone);
            if (err) return set_error(err);
            if (odone && !next.push(out_.data(), static_cast<int64_t>(odone))) return false;
            in += idone * static_cast<size_t>(channels_);
            left -= idone;
        }
        return true;
    }
    bool finish(length_fitter &next) {
        for (;;) {
            size_t odone = 0;
            prepare(kReadFrames);
            const char *err = s_.process(nullptr, 0, nullptr, out_.data(), out_frames_, &odone);
            if (err) return set_error(err);
            if (odone == 0) return true;
            if (!next.push(out_.data(), static_cast<int64_t>(odone))) return false;
        }
    }

private:
    void prepare(size_t in_frames) {
        out_frames_ = static_cast<size_t>(static_cast<double>(in_frames) * ratio_) + 256;
        out_.resize(out_frames_ * static_cast<size_t>(channels_));
    }
    bool set_error(const char *err) {
        error_ = err;
        return false;
    }
    ulo_resample::stream s_;
    int channels_;
    double ratio_;
    size_t out_frames_ = 0;
    std::vector<int32_t> out_;
    std::string error_;
};

}  // namespace render
