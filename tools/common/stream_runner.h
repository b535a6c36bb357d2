// Feeds a stream of frames of unknown length to a block_runner in calls of a
// fixed number of frames, and places fades at its two ends: the fade-in from
// the first frame, the fade-out so that it ends on the last frame, for which
// the last ULO_VS_FADE_FRAMES frames are held back until the end is known. A
// clip too short for its fades gets what fits: the fade-out never starts
// before the fade-in has ended, and note() says what did not fit. The
// runner's latency (its level stage) is taken off: the output has the
// input's length, in step with it. For file front-ends; it allocates as the
// stream's pieces arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "block_runner.h"

namespace ulo_front {

using sink = std::function<bool(const int32_t *, int64_t)>;  // interleaved frames

class stream_runner {
public:
    // fx must have been started; with fade_in its fade-in starts here.
    stream_runner(block_runner &fx, int channels, long block, bool fade_in, bool fade_out, sink next);
    bool push(const int32_t *s, int64_t frames);
    // Runs what is held back, the fade-out placed from the number of frames
    // pushed. False on a failure.
    bool finish();
    int64_t at_limit() const { return fx_.at_limit(); }
    bool failed() const { return failed_; }
    const std::string &note() const { return note_; }

private:
    std::string fade_note(int64_t total) const;
    bool run_blocks(int64_t keep);
    bool run(const int32_t *in, int64_t frames);
    bool emit(int64_t frames);

    block_runner &fx_;
    int ch_;
    long block_;
    bool fade_in_, fade_out_;
    sink next_;
    bool failed_ = false;
    int64_t pos_ = 0;
    int64_t skip_ = 0;  // output frames still to drop (the runner's latency)
    std::string note_;
    std::vector<int32_t> pending_;
    std::vector<int32_t> out_;
};

}  // namespace ulo_front
