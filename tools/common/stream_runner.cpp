/*
 * Queues interleaved input in pending_, hands it to the block runner at most block_ frames at a
 * time, and passes each result through emit() to the sink. Calls to push() come first, then one
 * finish(), which places the fade-out, runs the remainder and drains the runner. A false from the
 * runner or the sink ends the call at once.
 */
#include "stream_runner.h"

#include <algorithm>

namespace ulo_front {

namespace {
constexpr int64_t kFade = ULO_VS_FADE_FRAMES;
}

stream_runner::stream_runner(block_runner &fx, int channels, long block, bool fade_in, bool fade_out, sink next)
    : fx_(fx), ch_(channels), block_(block), fade_in_(fade_in), fade_out_(fade_out), next_(std::move(next)) {
    // Output has two words a frame whatever ch_ is; the buffer holds one block, so no process or
    // drain call may exceed block_ frames.
    out_.resize(static_cast<size_t>(block) * 2);
    if (fade_in_) fx_.fade_in();
    skip_ = fx_.latency();
}

bool stream_runner::push(const int32_t *s, int64_t frames) {
    pending_.insert(pending_.end(), s, s + frames * ch_);
    return run_blocks(fade_out_ ? kFade : 0);
}

bool stream_runner::finish() {
    const int64_t total = pos_ + static_cast<int64_t>(pending_.size()) / ch_;
    if (fade_out_) {
        // Must precede the runs below. With kFade 4096, 10000 frames start the fade-out at 5904;
        // 6000 give 1904, raised to 4096 after a fade-in.
        int64_t at = std::max<int64_t>(0, total - kFade);
        if (fade_in_) at = std::max(at, kFade);
        fx_.fade_out_at(at);
    }
    note_ = fade_note(total);
    if (!run_blocks(0)) return false;
    const int64_t have = static_cast<int64_t>(pending_.size()) / ch_;
    // Fewer than block_ frames remain here, so one short call fits out_.
    const bool ok = have == 0 || run(pending_.data(), have);
    pending_.clear();
    if (!ok) return false;
    // The last frames still in the level stage's delay line.
    int64_t left = fx_.latency();
    while (left > 0) {
        const int64_t n = std::min<int64_t>(left, block_);
        fx_.drain(out_.data(), n);
        if (!emit(n)) return false;
        left -= n;
    }
    return true;
}

std::string stream_runner::fade_note(int64_t total) const {
    const std::string n = std::to_string(total);
    if (fade_in_ && fade_out_ && total < 2 * kFade) {
        if (total <= kFade)
            return "the clip is " + n + " frames, shorter than the 4096-frame fade-in: it does not reach full level and is not faded out";
        return "the clip is " + n + " frames, shorter than the 8192 frames both fades need: the fade-out starts where the fade-in ends, at frame 4096, and does not reach silence";
    }
    if (fade_in_ && total < kFade)
        return "the clip is " + n + " frames, shorter than the 4096-frame fade-in: it does not reach full level";
    if (fade_out_ && total < kFade)
        return "the clip is " + n + " frames, shorter than the 4096-frame fade-out: it fades from the first frame and does not reach silence";
    return "";
}

// Leaves at least `keep` frames queued, if there are that many: with 6000 queued, keep 4096 and
// blocks of 1024, one block runs and 4976 stay.
bool stream_runner::run_blocks(int64_t keep) {
    const int64_t have = static_cast<int64_t>(pending_.size()) / ch_;
    int64_t used = 0;
    while (have - used - keep >= block_) {
        if (!run(pending_.data() + used * ch_, block_)) return false;
        used += block_;
    }
    pending_.erase(pending_.begin(), pending_.begin() + used * ch_);
    return true;
}

bool stream_runner::run(const int32_t *in, int64_t frames) {
    if (!fx_.process(in, out_.data(), frames)) {
        // Set only when the runner fails; a sink's false leaves it unset.
        failed_ = true;
        return false;
    }
    pos_ += frames;
    return emit(frames);
}

// The level stage's first latency() frames are its delay line's silence:
// the output starts after them, in step with the input.
bool stream_runner::emit(int64_t frames) {
    const int64_t skip = std::min(skip_, frames);
    skip_ -= skip;
    // A wholly dropped call succeeds without reaching the sink. With skip_ 600 and calls of 512,
    // the first drops 512, the second 88 and passes 424.
    return frames == skip || next_(out_.data() + 2 * skip, frames - skip);
}

}  // namespace ulo_front
