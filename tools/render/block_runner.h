// The block runner: feeds the effect its input in calls of a fixed number
// of frames and places the fades. Depends on the public header and the C++
// standard library only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ulo_vs.h"

namespace render {

using sink = std::function<bool(const int32_t *, int64_t)>;  // interleaved frames

inline constexpr int64_t k_fade_frames = 4096;  // length of the effect's fade ramp
// Output words at the effect's 24-bit limits: sat24 result shifted left by 8.
inline constexpr int32_t k_limit_pos = 0x7fffff00;
inline constexpr int32_t k_limit_neg = INT32_MIN;

// Feeds the effect in calls of `block` frames. With a fade-out it holds the
// last 4096 frames back until the end is known, then splits the call that
// reaches the start of the fade so that the fade ends on the last frame;
// once the fade has finished, the effect's output (back at full level in
// its steady state) is replaced by silence. A clip too short for its fades
// gets what fits: the fade-out never starts before the fade-in has ended.
class effect_runner {
public:
    effect_runner(void *handle, int channels, long block, bool fade_in, bool fade_out, sink next)
        : h_(handle), ch_(channels), block_(block), fade_in_(fade_in), fade_out_(fade_out), next_(std::move(next)) {
        out_.resize(static_cast<size_t>(block) * 2);
    }
    bool push(const int32_t *s, int64_t frames) {
        pending_.insert(pending_.end(), s, s + frames * ch_);
        return run_blocks(fade_out_ ? k_fade_frames : 0);
    }
    // Runs what is held back, the fade-out placed from the number of frames
    // pushed. Returns false on a failure; note() then says what of the
    // fades did not fit.
    bool finish() {
        const int64_t total = pos_ + static_cast<int64_t>(pending_.size()) / ch_;
        if (fade_out_) {
            fade_at_ = std::max<int64_t>(0, total - k_fade_frames);
            if (fade_in_) fade_at_ = std::max(fade_at_, k_fade_frames);
        }
        note_ = fade_note(total);
        if (!run_blocks(0)) return false;
        const int64_t have = static_cast<int64_t>(pending_.size()) / ch_;
        bool ok = have == 0 || run(pending_.data(), have);
        pending_.clear();
        return ok;
    }
    int64_t at_limit() const { return at_limit_; }
    bool failed() const { return failed_; }
    const std::string &note() const { return note_; }

private:
    std::string fade_note(int64_t total) const {
        const std::string n = std::to_string(total);
        if (fade_in_ && fade_out_ && total < 2 * k_fade_frames) {
            if (total <= k_fade_frames)
                return "the clip is " + n + " frames, shorter than the 4096-frame fade-in: it does not reach full level and is not faded out";
            return "the clip is " + n + " frames, shorter than the 8192 frames both fades need: the fade-out starts where the fade-in ends, at frame 4096, and does not reach silence";
        }
        if (fade_in_ && total < k_fade_frames)
            return "the clip is " + n + " frames, shorter than the 4096-frame fade-in: it does not reach full level";
        if (fade_out_ && total < k_fade_frames)
            return "the clip is " + n + " frames, shorter than the 4096-frame fade-out: it fades from the first frame and does not reach silence";
        return "";
    }
    bool run_blocks(int64_t keep) {
        const int64_t have = static_cast<int64_t>(pending_.size()) / ch_;
        int64_t used = 0;
        while (have - used - keep >= block_) {
            if (!run(pending_.data() + used * ch_, block_)) return false;
            used += block_;
        }
        pending_.erase(pending_.begin(), pending_.begin() + used * ch_);
        return true;
    }
    bool run(const int32_t *in, int64_t frames) {
        while (frames > 0) {
            int64_t n = frames;
            if (fade_at_ > pos_ && fade_at_ < pos_ + n) n = fade_at_ - pos_;
            if (pos_ == fade_at_ && !fade_started_) {
                ulo_vs_ramp_down(h_);
                fade_started_ = true;
            }
            if (ulo_vs_process(h_, in, out_.data(), static_cast<int32_t>(n * ch_)) != 0) {
                failed_ = true;
                return false;
            }
            const size_t words = static_cast<size_t>(n) * 2;
            if (silent_) std::fill(out_.begin(), out_.begin() + static_cast<long>(words), 0);
            if (fade_started_ && ulo_vs_get_ramp_status(h_) == 1) silent_ = true;
            for (size_t i = 0; i < words; ++i)
                if (out_[i] == k_limit_pos || out_[i] == k_limit_neg) ++at_limit_;
            if (!next_(out_.data(), n)) return false;
            in += n * ch_;
            frames -= n;
            pos_ += n;
        }
        return true;
    }
    void *h_;
    int ch_;
    long block_;
    bool fade_in_, fade_out_;
    sink next_;
    int64_t fade_at_ = -1;
    bool fade_started_ = false;
    bool silent_ = false;
    bool failed_ = false;
    int64_t pos_ = 0;
    int64_t at_limit_ = 0;
    std::string note_;
    std::vector<int32_t> pending_;
    std::vector<int32_t> out_;
};

}  // namespace render
