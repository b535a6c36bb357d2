// Runs the effect for a front-end: owns the library's memory block, feeds
// it blocks of any length, and uses the effect's own fade so that starting,
// stopping, switching off and changing settings never click.
//
//   start()            outside the audio path: check the record, initialise
//   process()          every block, any length; allocates nothing, no lock
//   set_enabled()      fade the effect out (to the off signal) or back in
//   request()          new settings: fade out, initialise again, fade in
//   fade_in(), fade_out_at()   fades at fixed places (a file's start, end)
//
// While the effect is faded out ("off") the runner plays the off signal:
// silence, or the plain stereo down-mix of the input. During a fade the
// down-mix is crossfaded with the effect by the complementary gain, frame by
// frame, so switching off and on moves smoothly between the two. Before it
// fades in again the effect is cleared and run, unheard, on the latest
// kWarmFrames (8192) input frames, so that it comes back settled (the
// click-free sequence of docs/api.md): at once on the frames the runner
// remembers, and, where it remembers fewer (a layout of more than two
// channels, or after input_gap()), on the frames that follow, while the off
// signal still plays; the fade-in starts when all 8192 have been run. Early
// in a stream the frames since start() are the whole history: the effect
// warms up on those alone and fades in at once.
//
// With the level stage on (set_level_stage, before start()), the effect's
// output is scaled by the matched gain of its settings (level.h) when the
// settings ask for the matched level, crossfaded with the off signal at
// the same level, and everything the runner plays, the off signal too,
// goes through the true-peak limiter: latency() frames later, and
// drain() plays out the last of them at the end of a stream.
//
// Settings take effect between calls of process(), at the start of the
// next one. Calls must not overlap; none of this is thread-safe beyond what
// the deferred initialisation below says.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "channels.h"
#include "level.h"
#include "samples.h"
#include "ulo_vs.h"

namespace ulo_front {

enum class off_signal { silence, downmix };

struct effect_config {
    vs_info info{};
    int32_t mode = 0;
    // With the level stage on: matched to the down-mix, or the library's
    // own level (the limiter still runs); the strength the record was
    // scaled by (scale_by_strength), for the matched gain.
    level_mode level = level_mode::matched;
    int32_t strength = kStrengthFull;
    bool mono_input = false;  // stereo made of one channel (its own matched gain)
};
bool same_config(const effect_config &a, const effect_config &b);

class block_runner {
public:
    // Allocates the memory block. Nothing is allocated afterwards.
    explicit block_runner(off_signal off);
    block_runner(const block_runner &) = delete;
    block_runner &operator=(const block_runner &) = delete;

    // Checks and initialises (the library prints its buffer-size line).
    // Empty on success; otherwise the plain reason (record_check), and the
    // runner plays the off signal. `enabled` false starts off without a fade.
    std::string start(const effect_config &c, bool enabled = true);

    // Processes `frames` interleaved frames of the layout's channels into
    // 2 x frames stereo words. in and out must not overlap. Any length:
    // calls of the effect take at most ULO_VS_MAX_FRAMES frames each.
    // False if the effect refused a block (the output is then silence).
    bool process(const int32_t *in, int32_t *out, int64_t frames);

    void set_enabled(bool on) { enabled_ = on; }
    // The host skipped input (it stopped calling while the runner was off):
    // what the runner remembers no longer leads up to the next block, so
    // the next switch-on warms up on 8192 frames heard from now on.
    void input_gap();
    // New settings; applied click-free from the next process() call. A
    // request equal to what runs changes nothing.
    void request(const effect_config &c) { wanted_ = c; }
    // Starts the effect silent and fades it in (from the next block).
    void fade_in();
    // Starts a fade-out at frame `at` counted from start(), splitting a
    // block there; the effect stays off afterwards.
    void fade_out_at(int64_t at) { fade_out_at_ = at; }

    // Deferred initialisation, for hosts with a worker thread: with it on,
    // process() does not initialise again itself. When it needs to, it
    // plays the off signal and pending_init() returns true once; the
    // front-end then runs init_handle(config_to_init()) on another thread
    // (process() keeps off the memory block meanwhile) and hands the result
    // to init_finished() between two process() calls.
    void set_deferred_init(bool on) { deferred_ = on; }
    bool pending_init();
    const effect_config &config_to_init() const { return initialising_; }
    std::string init_handle(const effect_config &c);
    void init_finished(const effect_config &c, std::string_view error);

    // The level stage (see above): set before start(); off by default.
    void set_level_stage(bool on) { level_stage_ = on; }
    bool level_stage() const { return level_stage_; }
    // Frames between input and output: the limiter's look-ahead, rounded up
    // to a multiple of the latency multiple; 0 without the stage.
    int latency() const { return level_stage_ ? true_peak_limiter::kLatency + pad_frames_ : 0; }
    // Makes latency() a multiple of m (1 .. kMaxLatencyMultiple) by a plain
    // delay after the limiter: a front-end that runs the effect at 48000 Hz
    // for a host at another rate gets a whole number of the host's frames
    // (m = 48000 / gcd(rate, 48000)). Set before start().
    static constexpr int kMaxLatencyMultiple = 1024;
    // Allocates the delay's ring (at most 8 KB).
    void set_latency_multiple(int m);
    // Plays `frames` more frames of the limiter's delay line (fed silence
    // behind them) into out: the end of a stream. Nothing without the stage.
    void drain(int32_t *out, int64_t frames);
    // The matched gain (Q16) the running settings get, and the output
    // samples the limiter has reduced since start().
    int32_t gain_q16() const { return gain_q16_; }
    // The input balance the effect gets in front of it (Q16, the centre
    // channel's and the others'): the matched level's, unity otherwise.
    int32_t centre_q16() const { return centre_q16_; }
    int32_t rest_q16() const { return rest_q16_; }
    // For the measuring tool: the balance of the next start() or
    // initialisation forced to these gains, whatever the level (unity
    // both: none). Set before start().
    void force_balance(int32_t centre_q16, int32_t rest_q16) {
        forced_ = true;
        forced_centre_q16_ = centre_q16;
        forced_rest_q16_ = rest_q16;
    }
    int64_t limited() const { return limiter_.reduced(); }
    int32_t deepest_q30() const { return limiter_.deepest_q30(); }

    // What the effect runs, and the last refusal ("" if none).
    const effect_config &current() const { return current_; }
    std::string_view last_error() const { return error_; }
    bool running() const { return state_ == state::on; }   // steady, no fade
    // Off: playing the off signal, the effect not running (not even unheard).
    bool off() const { return state_ == state::off || state_ == state::waiting; }
    // Playing the off signal while the effect warms up unheard on the input.
    bool warming() const { return state_ == state::warming; }
    // Output words at the effect's 24-bit limits so far.
    int64_t at_limit() const { return at_limit_; }

private:
    enum class state { on, fading_in, fading_out, off, waiting, warming };
    void decide();
    void ramp_up();
    void ramp_down();
    bool run_chunk(const int32_t *in, int32_t *out, int32_t frames);
    void play_off(const int32_t *in, int32_t *out, int32_t frames) const;
    void count_at_limit(const int32_t *out, int32_t frames);
    void off_through_stage(int32_t *out, int32_t frames);
    void level_out(const int32_t *in, int32_t *out, int32_t frames, int32_t rest_from);
    void remember(const int32_t *in, int32_t frames);
    void start_warm_up();
    bool effect_process(const int32_t *in, int32_t *out, int32_t frames);
    void balance(const int32_t *from, int32_t *to, int64_t frames) const;

public:
    // Frames the effect is run on, unheard, before it fades in: two fades'
    // worth, the length of the click-free sequence's warm-up.
    static constexpr int64_t kWarmFrames = 2 * int64_t{ULO_VS_FADE_FRAMES};
    // Bytes of the remembered input: 8192 stereo frames of 24-bit samples;
    // a layout of c channels keeps 8192 * 2 / c frames of it.
    static constexpr int64_t kRecentBytes = kWarmFrames * 2 * 3;
    // Frames run per call of the warm-up on the remembered input.
    static constexpr int32_t kWarmPiece = 128;

private:
    // The latest input frames, a ring of each sample's top 24 bits (the
    // bits the effect reads; the lowest byte of a word is never heard):
    // before the effect fades in again after an initialisation or a time
    // off, it is run on them, its output thrown away, so that its filters
    // and delay lines hold the signal instead of silence (a reset effect
    // fed a running signal starts with a jolt of its own).
    std::unique_ptr<uint8_t[]> recent_;
    std::unique_ptr<int32_t[]> piece_in_, piece_out_;  // one warm-up piece, unpacked and its dropped output
    int64_t recent_cap_ = kWarmFrames;                 // frames the ring holds for this layout
    int64_t recent_pos_ = 0, recent_count_ = 0;
    int64_t heard_ = 0;     // frames heard since start() or input_gap(), up to kWarmFrames
    bool gap_ = false;      // input_gap(): what came before heard_ was not silence
    int64_t live_left_ = 0; // warming: frames still to run on the incoming input

    std::unique_ptr<uint64_t[]> block_;
    void *h_;
    off_signal off_;
    downmix mix_{kMaskStereo};
    int channels_ = 2;
    state state_ = state::off;
    int32_t gain_ = 0;  // the effect's fade gain for the next frame, 0..ULO_VS_FADE_FRAMES
    bool enabled_ = true;
    bool ready_ = false;  // the block holds an initialised effect
    bool deferred_ = false;
    bool init_asked_ = false;
    effect_config current_, wanted_, initialising_, refused_;
    bool has_refused_ = false;
    char error_[240] = {};  // a fixed buffer: init_finished allocates nothing
    int64_t pos_ = 0;
    int64_t fade_out_at_ = -1;
    bool stopping_ = false;
    int64_t at_limit_ = 0;
    bool level_stage_ = false;
    int32_t gain_q16_ = kUnityQ16;
    // The input balance: the centre's gain and the others' (Q16); the
    // centre's place in a frame (-1: none); balanced_: not unity.
    int32_t centre_q16_ = kUnityQ16, rest_q16_ = kUnityQ16;
    int centre_at_ = -1;
    bool balanced_ = false;
    bool forced_ = false;
    int32_t forced_centre_q16_ = kUnityQ16, forced_rest_q16_ = kUnityQ16;
    static constexpr int32_t kLevelPiece = 128;            // frames the level stage takes at a time
    std::array<int32_t, 2 * kLevelPiece> wide_{};          // its input, 24-bit steps
    true_peak_limiter limiter_;
    void pad(int32_t *out, int32_t frames);
    int pad_frames_ = 0;
    std::unique_ptr<int32_t[]> pad_ring_;  // pad_frames_ stereo frames
    int64_t pad_pos_ = 0;
};

}  // namespace ulo_front
