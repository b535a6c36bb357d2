#include "block_runner.h"

#include <bit>

#include <algorithm>
#include <cstring>

#include "channels.h"
#include "record_check.h"
#include "sample_blocks.h"

namespace ulo_front {

namespace {

// Output words at the effect's 24-bit limits: sat24 result shifted left by 8.
constexpr int32_t kLimitPos = 0x7fffff00;
constexpr int32_t kLimitNeg = INT32_MIN;

}  // namespace

bool same_config(const effect_config &a, const effect_config &b) {
    return a.mode == b.mode && a.level == b.level && a.strength == b.strength && a.mono_input == b.mono_input &&
           std::memcmp(&a.info, &b.info, sizeof(vs_info)) == 0;
}

block_runner::block_runner(off_signal off) : off_(off) {
    int32_t size = 0, temp = 0;
    ulo_vs_get_memsize(&size, &temp);
    block_ = std::make_unique<uint64_t[]>((static_cast<size_t>(size) + 7) / 8);
    h_ = block_.get();
    recent_ = std::make_unique<uint8_t[]>(static_cast<size_t>(kRecentBytes));
    piece_in_ = std::make_unique<int32_t[]>(static_cast<size_t>(kWarmPiece) * kMaxChannels);
    piece_out_ = std::make_unique<int32_t[]>(static_cast<size_t>(kWarmPiece) * 2);
}

void block_runner::set_latency_multiple(int m) {
    m = std::clamp(m, 1, kMaxLatencyMultiple);
    pad_frames_ = (m - true_peak_limiter::kLatency % m) % m;
    // Only a front-end that asks for the delay holds its ring.
    pad_ring_ = pad_frames_ ? std::make_unique<int32_t[]>(static_cast<size_t>(pad_frames_) * 2) : nullptr;
}

// The delay after the limiter that rounds the latency up (a ring of
// pad_frames_ frames, silent at start()).
void block_runner::pad(int32_t *out, int32_t frames) {
    if (pad_frames_ == 0) return;
    int32_t *ring = pad_ring_.get();
    for (int32_t f = 0; f < frames; ++f) {
        const int64_t at = (pad_pos_++ % pad_frames_) * 2;
        std::swap(ring[at], out[2 * f]);
        std::swap(ring[at + 1], out[2 * f + 1]);
    }
}

std::string block_runner::init_handle(const effect_config &c) {
    const record_words words{"", "", "input"};
    if (std::string e = check_record(c.info, c.mode, words); !e.empty()) return e;
    if (std::string e = check_pass_through(c.info, words); !e.empty()) return e;
    if (ulo_vs_init(h_, &c.info) != 0) return "the effect refused the settings";
    if (c.mode != 0 && ulo_vs_set_mode(h_, c.mode) != 0) return "the effect refused mode " + std::to_string(c.mode);
    return "";
}

std::string block_runner::start(const effect_config &c, bool enabled) {
    wanted_ = c;
    enabled_ = enabled;
    init_asked_ = false;
    pos_ = 0;
    fade_out_at_ = -1;
    stopping_ = false;
    at_limit_ = 0;
    // A new stream: what the runner heard before is not part of it, so an
    // early switch-on warms the effect up on this stream's frames alone.
    recent_count_ = 0;
    recent_pos_ = 0;
    heard_ = 0;
    gap_ = false;
    limiter_.reset();
    if (pad_ring_) std::fill(pad_ring_.get(), pad_ring_.get() + 2 * static_cast<int64_t>(pad_frames_), 0);
    pad_pos_ = 0;
    init_finished(c, init_handle(c));
    if (ready_ && enabled_) state_ = state::on;
    return std::string(error_);
}

void block_runner::init_finished(const effect_config &c, std::string_view error) {
    current_ = c;
    const size_t n = std::min(error.size(), sizeof error_ - 1);
    std::memcpy(error_, error.data(), n);
    error_[n] = '\0';
    ready_ = error.empty();
    has_refused_ = !ready_;
    if (!ready_) refused_ = c;
    const int channels = std::clamp(channel_count(c.info.ch_mask), 1, kMaxChannels);
    if (channels != channels_) {
        // The ring's frames have another width now: nothing of it is usable.
        recent_count_ = 0;
        recent_pos_ = 0;
        recent_cap_ = std::min(kWarmFrames, kRecentBytes / (3 * channels));
    }
    channels_ = channels;
    mix_ = downmix(c.info.ch_mask);
    state_ = state::off;
    gain_ = 0;
    // The matched level: the gain after the effect and the centre's balance
    // in front of it (only with the level stage and the matched level; the
    // library's level stays its output bit for bit).
    const matched_level ml = ready_ && c.level == level_mode::matched ? matched_level_of(c.info, c.mode, c.strength, c.mono_input)
                                                                       : matched_level{};
    gain_q16_ = ml.gain_q16;
    centre_q16_ = level_stage_ ? ml.centre_q16 : kUnityQ16;
    rest_q16_ = level_stage_ ? ml.rest_q16 : kUnityQ16;
    if (forced_) {
        centre_q16_ = forced_centre_q16_;
        rest_q16_ = forced_rest_q16_;
    }
    const uint32_t mask = static_cast<uint32_t>(c.info.ch_mask);
    centre_at_ = (mask & ULO_VS_CH_FC) && channels_ > 2 ? std::popcount(mask & (ULO_VS_CH_FC - 1u)) : -1;
    balanced_ = ready_ && centre_at_ >= 0 && (centre_q16_ != kUnityQ16 || rest_q16_ != kUnityQ16);
}

void block_runner::fade_in() {
    if (!ready_) return;
    ramp_up();
}

void block_runner::input_gap() {
    recent_count_ = 0;
    recent_pos_ = 0;
    heard_ = 0;
    gap_ = true;
    if (state_ == state::warming) state_ = state::off;  // starts over on the input to come
}

bool block_runner::pending_init() {
    if (!init_asked_) return false;
    init_asked_ = false;
    return true;
}

// Follows the effect's own fade gain (ulo_vs_ramp_up / ulo_vs_ramp_down and
// the per-frame step in ulo_vs_process), so the off signal can take the
// complementary share of each frame.
void block_runner::ramp_up() {
    if (state_ != state::fading_out) gain_ = 0;
    ulo_vs_ramp_up(h_);
    state_ = state::fading_in;
}

void block_runner::ramp_down() {
    if (state_ != state::fading_in) gain_ = ULO_VS_FADE_FRAMES - 1;
    ulo_vs_ramp_down(h_);
    state_ = state::fading_out;
}

// At the start of every chunk: where the effect should be heading.
void block_runner::decide() {
    const bool change = !same_config(wanted_, current_);
    const bool want_effect = enabled_ && !stopping_ && !change && ready_;
    switch (state_) {
        case state::on:
        case state::fading_in:
            if (!want_effect) ramp_down();
            break;
        case state::fading_out:
            if (want_effect) ramp_up();
            break;
        case state::waiting: break;
        case state::warming:
            if (want_effect) {
                if (live_left_ <= 0) ramp_up();
                break;
            }
            state_ = state::off;  // switched off or changed before the fade-in: as from off
            [[fallthrough]];
        case state::off:
            if (change && !(has_refused_ && same_config(wanted_, refused_))) {
                if (deferred_) {
                    initialising_ = wanted_;
                    init_asked_ = true;
                    state_ = state::waiting;
                    return;
                }
                init_finished(wanted_, init_handle(wanted_));
            }
            if (ready_ && enabled_ && !stopping_ && same_config(wanted_, current_)) {
                // The effect's history stopped when it went off (or is the
                // silence of a fresh initialisation): it hears the latest
                // input again, unheard by the listener, and fades in settled.
                start_warm_up();
            }
            break;
    }
}

void block_runner::remember(const int32_t *in, int32_t frames) {
    heard_ = std::min<int64_t>(heard_ + frames, kWarmFrames);
    const int64_t n = std::min<int64_t>(frames, recent_cap_);
    in += (static_cast<int64_t>(frames) - n) * channels_;
    // At most two runs: up to the ring's end, then from its start.
    for (int64_t done = 0; done < n;) {
        const int64_t run = std::min(n - done, recent_cap_ - recent_pos_);
        pack_words24(in + done * channels_, recent_.get() + recent_pos_ * 3 * channels_, static_cast<size_t>(run * channels_));
        done += run;
        recent_pos_ = (recent_pos_ + run) % recent_cap_;
    }
    recent_count_ = std::min(recent_count_ + n, recent_cap_);
}

// The effect cleared and run, unheard, on the latest kWarmFrames input
// frames: those remembered at once (oldest first, in pieces), the rest as
// they come (state warming); then the fade-in.
void block_runner::start_warm_up() {
    ulo_vs_reset(h_);
    const int64_t need = gap_ ? kWarmFrames : heard_;
    int64_t left = std::min(recent_count_, need);
    int64_t at = (recent_pos_ - left + recent_cap_) % recent_cap_;
    while (left > 0) {
        const int64_t n = std::min({left, recent_cap_ - at, int64_t{kWarmPiece}});
        unpack_words24(recent_.get() + at * 3 * channels_, piece_in_.get(), static_cast<size_t>(n * channels_));
        if (balanced_) balance(piece_in_.get(), piece_in_.get(), n);
        ulo_vs_process(h_, piece_in_.get(), piece_out_.get(), static_cast<int32_t>(n * channels_));
        left -= n;
        at = (at + n) % recent_cap_;
    }
    live_left_ = need - std::min(recent_count_, need);
    if (live_left_ > 0) {
        state_ = state::warming;
    } else {
        ramp_up();
    }
}

// The centre's balance on `frames` frames of `from` into `to` (which may
// be `from`).
void block_runner::balance(const int32_t *from, int32_t *to, int64_t frames) const {
    std::array<int32_t, kMaxChannels> g;
    for (int c = 0; c < channels_; ++c) g[static_cast<size_t>(c)] = c == centre_at_ ? centre_q16_ : rest_q16_;
    for (int64_t f = 0; f < frames; ++f, from += channels_, to += channels_)
        for (int c = 0; c < channels_; ++c) to[c] = balanced_word(from[c], g[static_cast<size_t>(c)]);
}

// The effect on `frames` input frames. With a balance, the input is
// balanced a warm-up piece at a time into its buffer (no more memory), the
// effect called on each; a fade-out that ends within a piece leaves the
// rest of the chunk silent, as one call would (the effect at full level
// again after it would be wrong here).
bool block_runner::effect_process(const int32_t *in, int32_t *out, int32_t frames) {
    if (!balanced_) return ulo_vs_process(h_, in, out, frames * channels_) == 0;
    const bool fading_out = state_ == state::fading_out;
    bool ok = true;
    for (int32_t done = 0; done < frames;) {
        const int32_t n = std::min<int32_t>(frames - done, kWarmPiece);
        balance(in + static_cast<int64_t>(done) * channels_, piece_in_.get(), n);
        int32_t *o = out + 2 * static_cast<int64_t>(done);
        ok = ulo_vs_process(h_, piece_in_.get(), o, n * channels_) == 0 && ok;
        done += n;
        if (fading_out && done < frames && ulo_vs_get_ramp_status(h_) == ULO_VS_RAMP_STEADY) {
            std::fill(out + 2 * static_cast<int64_t>(done), out + 2 * static_cast<int64_t>(frames), 0);
            break;
        }
    }
    return ok;
}

void block_runner::play_off(const int32_t *in, int32_t *out, int32_t frames) const {
    if (off_ == off_signal::silence) {
        std::fill(out, out + 2 * static_cast<int64_t>(frames), 0);
        return;
    }
    for (int32_t f = 0; f < frames; ++f) mix_.frame(in + static_cast<int64_t>(f) * channels_, out[2 * f], out[2 * f + 1]);
}

// The level stage: the effect's (faded) words in `out` times the matched
// gain, plus the off signal's share of the frames from `rest_from` (the
// fade gain of the first frame; -1: none), through the limiter into out,
// kLevelPiece frames at a time.
void block_runner::level_out(const int32_t *in, int32_t *out, int32_t frames, int32_t rest_from) {
    const bool up = state_ == state::fading_in;
    const bool mix = rest_from >= 0 && off_ == off_signal::downmix;
    int32_t g = rest_from;
    int32_t *w = wide_.data();
    for (int32_t done = 0; done < frames;) {
        const int32_t n = std::min(frames - done, kLevelPiece);
        int32_t *o = out + 2 * static_cast<int64_t>(done);
        for (int32_t i = 0; i < 2 * n; ++i) w[i] = matched24(o[i], gain_q16_);
        for (int32_t f = 0; mix && f < n; ++f) {
            int32_t l, r;
            mix_.frame(in + static_cast<int64_t>(done + f) * channels_, l, r);
            const int32_t rest = ULO_VS_FADE_FRAMES - g;
            w[2 * f] += static_cast<int32_t>((static_cast<int64_t>(l) * rest) >> 20);
            w[2 * f + 1] += static_cast<int32_t>((static_cast<int64_t>(r) * rest) >> 20);
            if (up) {
                if (g < ULO_VS_FADE_FRAMES) ++g;
            } else if (g > 0) {
                --g;
            }
        }
        limiter_.process(w, o, n);
        pad(o, n);
        done += n;
    }
}

void block_runner::drain(int32_t *out, int64_t frames) {
    if (!level_stage_) return;
    wide_.fill(0);
    while (frames > 0) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(frames, kLevelPiece));
        limiter_.process(wide_.data(), out, n);
        pad(out, n);
        out += 2 * n;
        frames -= n;
    }
}

void block_runner::count_at_limit(const int32_t *out, int32_t frames) {
    // Counted in a local, so the loop is a plain vector compare and sum.
    int32_t at_limit = 0;
    for (int64_t i = 0; i < 2 * static_cast<int64_t>(frames); ++i)
        at_limit += static_cast<int32_t>(out[i] == kLimitPos) + static_cast<int32_t>(out[i] == kLimitNeg);
    at_limit_ += at_limit;
}

// The off signal through the level stage (at unity: the down-mix's words
// in 24-bit steps), so that it keeps the effect's latency.
void block_runner::off_through_stage(int32_t *out, int32_t frames) {
    if (!level_stage_) return;
    int32_t *w = wide_.data();
    for (int32_t done = 0; done < frames;) {
        const int32_t n = std::min(frames - done, kLevelPiece);
        int32_t *o = out + 2 * static_cast<int64_t>(done);
        for (int32_t i = 0; i < 2 * n; ++i) w[i] = o[i] >> 8;
        limiter_.process(w, o, n);
        pad(o, n);
        done += n;
    }
}

bool block_runner::run_chunk(const int32_t *in, int32_t *out, int32_t frames) {
    if (state_ == state::off || state_ == state::waiting) {
        play_off(in, out, frames);
        off_through_stage(out, frames);
        return true;
    }
    if (state_ == state::warming) {
        // Unheard: the effect's output is written over by the off signal.
        const bool ok = effect_process(in, out, frames);
        live_left_ -= frames;
        play_off(in, out, frames);
        off_through_stage(out, frames);
        return ok;
    }
    if (!effect_process(in, out, frames)) {
        std::fill(out, out + 2 * static_cast<int64_t>(frames), 0);
        return false;
    }
    if (level_stage_) count_at_limit(out, frames);  // the effect's own words, before the gain
    const bool fading = state_ == state::fading_in || state_ == state::fading_out;
    const int32_t first_gain = gain_;
    if (fading) {
        const bool up = state_ == state::fading_in;
        int32_t g = gain_;
        for (int32_t f = 0; f < frames; ++f) {
            if (off_ == off_signal::downmix && !level_stage_) {
                int32_t l, r;
                mix_.frame(in + static_cast<int64_t>(f) * channels_, l, r);
                // The effect's share is floor(x * g / 4096); the down-mix
                // takes the rest, so the two add up to at most full scale.
                const int32_t rest = ULO_VS_FADE_FRAMES - g;
                out[2 * f] = static_cast<int32_t>(out[2 * f] + ((static_cast<int64_t>(l) * rest) >> 12));
                out[2 * f + 1] = static_cast<int32_t>(out[2 * f + 1] + ((static_cast<int64_t>(r) * rest) >> 12));
            }
            if (up) {
                if (g < ULO_VS_FADE_FRAMES) ++g;
            } else if (g > 0) {
                --g;
            }
        }
        gain_ = g;
    }
    if (level_stage_)
        level_out(in, out, frames, fading ? first_gain : -1);
    else
        count_at_limit(out, frames);
    if (fading) {
        // The effect notices the end of its fade at the end of a call.
        if (state_ == state::fading_in && gain_ == ULO_VS_FADE_FRAMES) state_ = state::on;
        if (state_ == state::fading_out && gain_ == 0) state_ = state::off;
    }
    return true;
}

bool block_runner::process(const int32_t *in, int32_t *out, int64_t frames) {
    bool ok = true;
    while (frames > 0) {
        int64_t n = std::min<int64_t>(frames, ULO_VS_MAX_FRAMES);
        if (fade_out_at_ >= 0 && !stopping_) {
            if (pos_ >= fade_out_at_) {
                stopping_ = true;
            } else {
                n = std::min(n, fade_out_at_ - pos_);
            }
        }
        decide();
        ok = run_chunk(in, out, static_cast<int32_t>(n)) && ok;
        remember(in, static_cast<int32_t>(n));
        in += n * channels_;
        out += 2 * n;
        frames -= n;
        pos_ += n;
    }
    return ok;
}

}  // namespace ulo_front
