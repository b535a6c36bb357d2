// What a mode change does to running audio, through the public interface
// alone: a 100 Hz sine on all six channels of 5.1 at 48000 Hz, headphone
// values, 480-frame blocks. Two ways to change the mode, each from 0 to 1
// and from 1 to 0:
//
//   plain       ulo_vs_set_mode between two blocks while the output is heard
//   ramped      ulo_vs_ramp_down; blocks until ulo_vs_get_ramp_status reads
//               ULO_VS_RAMP_STEADY; ulo_vs_set_mode; ulo_vs_ramp_up
//   ramp+reset  the same with ulo_vs_reset after ulo_vs_set_mode, so the
//               new mode does not start on the old mode's delay lines
//   ramp+warm   ramp+reset, then the latest input frames (--warm N, default
//               8192) processed unheard before ulo_vs_ramp_up, so the delay
//               lines hold the signal when the fade-in starts (the front-ends'
//               block runner does this too)
//   stop+ramp   ramped, but the host stops calling once the fade-out has
//               ended (--gap N frames, default 12000, its output silent),
//               then sets the mode and calls ulo_vs_ramp_up as it resumes:
//               the delay lines still hold the signal of before the gap
//   stop+warm   the same, but as it resumes the host resets and runs the
//               effect unheard on the first 8192 (--warm) frames of the
//               new input (its output silent meanwhile), then ramps up
//
// For each it prints, over the half second that starts with the change:
//   hf      the highest level above 4 kHz in any 4096-frame window (Hann,
//           hop 480), dB re the whole output level of a steady window; a
//           steady 100 Hz output has next to nothing there
//   step    the largest difference between two neighbouring output samples,
//           as a multiple of the largest one in steady output (of either
//           mode: before the change and in the last half second)
//   frames  for the ramped way, frames from ramp_down until the output is at
//           full level in the new mode
//
//   ulo_mode_switch [--block N] [--warm N] [--check]
//     prints the table; with --check it also fails (status 1) unless
//     ramp+warm stays close to steady output and the plain way shows the
//     click that the ramp avoids
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ulo_vs.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 6;
int block_frames = 480;                    // frames per call, --block N
int warm_frames = 2 * ULO_VS_FADE_FRAMES;  // unheard frames before the fade-in, --warm N
constexpr int kWindow = 4096;
constexpr double kPi = 3.14159265358979323846;

vs_info headphone_51() {
    vs_info info{};
    info.ch_mask = 0x3f;
    info.sample_rate = kRate;
    info.strategy = ULO_VS_STRATEGY_HEADPHONE;
    const int16_t front[2] = {9830, 13107}, back[2] = {13107, 16384};
    const int16_t direct[2] = {8192, 6554}, post[2] = {3200, 3000};
    const int32_t room[2] = {1, 0}, sur[2] = {0, 1};
    for (int m = 0; m < 2; ++m) {
        info.delay_gain_front[m] = front[m];
        info.delay_gain_back[m] = back[m];
        info.room[m] = room[m];
        info.shelf_type[m] = 1;
        info.no_damp[m] = 0;
        info.sur_enh[m] = sur[m];
        info.cross_level[m] = 8192;
        info.direct_gain[m] = direct[m];
        info.post_gain[m] = post[m];
    }
    return info;
}

// In-place radix-2 FFT; n is a power of two.
void fft(std::vector<std::complex<double>> &a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * kPi / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1;
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                wk *= w;
            }
        }
    }
}

struct Band {
    double total = 0, high = 0;  // power of one Hann window, both ears
};

Band window_power(const std::vector<int32_t> &out, size_t first_frame) {
    Band b;
    for (int ear = 0; ear < 2; ++ear) {
        std::vector<std::complex<double>> a(kWindow);
        for (int i = 0; i < kWindow; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2 * kPi * i / kWindow);
            a[i] = hann * out[2 * (first_frame + i) + ear] / 2147483648.0;
        }
        fft(a);
        const int first_high = static_cast<int>(std::ceil(4000.0 * kWindow / kRate));
        for (int k = 1; k < kWindow / 2; ++k) {
            const double p = std::norm(a[k]);
            b.total += p;
            if (k >= first_high) b.high += p;
        }
    }
    return b;
}

int32_t largest_step(const std::vector<int32_t> &out, size_t from, size_t to) {
    int64_t best = 0;
    for (size_t f = std::max<size_t>(from, 1); f < to; ++f)
        for (int ear = 0; ear < 2; ++ear)
            best = std::max<int64_t>(best, std::llabs(static_cast<int64_t>(out[2 * f + ear]) - out[2 * (f - 1) + ear]));
    return static_cast<int32_t>(best);
}

struct Result {
    double steady_hf_db = 0, hf_db = 0;
    double step_ratio = 0;
    long frames = 0;  // ramped: ramp_down until full level in the new mode
};

double db(double p) { return 10 * std::log10(std::max(p, 1e-30)); }

// Runs 1.5 s steady in mode `from`, changes to `to` at a block boundary (the
// plain way or the ramped way) and runs on; measures as described above.
enum class Way { plain, ramped, ramped_reset, ramped_warm, stop_ramp, stop_warm };
int gap_frames = 12000;  // frames the host does not call for, --gap N
const char *way_name(Way w) {
    switch (w) {
        case Way::plain: return "plain";
        case Way::ramped: return "ramped";
        case Way::ramped_reset: return "ramp+reset";
        case Way::ramped_warm: return "ramp+warm";
        case Way::stop_ramp: return "stop+ramp";
        case Way::stop_warm: return "stop+warm";
    }
    return "";
}

// The test signal: a 100 Hz sine at -12 dBFS on every channel.
void fill(int32_t *in, long first_frame, int frames) {
    for (int i = 0; i < frames; ++i) {
        const double s = 0.25 * std::sin(2 * kPi * 100.0 * static_cast<double>(first_frame + i) / kRate);
        const int32_t v = static_cast<int32_t>(std::lround(s * 8388607.0)) * 256;
        for (int c = 0; c < kChannels; ++c) in[static_cast<size_t>(i) * kChannels + c] = v;
    }
}

Result run(int from, int to, Way way) {
    const bool ramped = way != Way::plain;
    int32_t size = 0, temp = 0;
    ulo_vs_get_memsize(&size, &temp);
    std::unique_ptr<uint64_t[]> block(new uint64_t[static_cast<size_t>(size) / 8 + 1]());
    void *h = block.get();
    const vs_info info = headphone_51();
    if (ulo_vs_init(h, &info) != 0 || ulo_vs_set_mode(h, from) != 0) {
        std::fprintf(stderr, "the effect refused the headphone values\n");
        std::exit(2);
    }
    // 1.5 s steady, then at least a second after the change, whole blocks.
    const long change_at = (3 * kRate / 2 + block_frames - 1) / block_frames * block_frames;
    const bool stops = way == Way::stop_ramp || way == Way::stop_warm;
    const long extra = stops ? gap_frames + (way == Way::stop_warm ? warm_frames : 0) : 0;
    const long total = (change_at + kRate + extra + block_frames - 1) / block_frames * block_frames;
    std::vector<int32_t> in(block_frames * kChannels), out(static_cast<size_t>(total) * 2);
    long frame = 0, full_level_at = -1;
    bool ramping_down = false, ramping_up = false;
    while (frame < total) {
        if (frame == change_at) {
            if (ramped) {
                ulo_vs_ramp_down(h);
                ramping_down = true;
            } else {
                ulo_vs_set_mode(h, to);
            }
        } else if (ramping_down && stops && ulo_vs_get_ramp_status(h) == ULO_VS_RAMP_STEADY) {
            // No calls for the gap; the output there is the host's silence.
            ramping_down = false;
            frame += gap_frames;
            ulo_vs_set_mode(h, to);
            if (way == Way::stop_warm) {
                ulo_vs_reset(h);
                std::vector<int32_t> fresh(static_cast<size_t>(warm_frames) * kChannels),
                    dropped(static_cast<size_t>(warm_frames) * 2);
                fill(fresh.data(), frame, warm_frames);
                ulo_vs_process(h, fresh.data(), dropped.data(), warm_frames * kChannels);
                frame += warm_frames;
            }
            ulo_vs_ramp_up(h);
            ramping_up = true;
            if (frame >= total) break;
        } else if (ramping_down && ulo_vs_get_ramp_status(h) == ULO_VS_RAMP_STEADY) {
            ramping_down = false;
            ulo_vs_set_mode(h, to);
            if (way != Way::ramped) ulo_vs_reset(h);
            if (way == Way::ramped_warm) {
                // The input frames just before this block, output thrown away.
                const int n = warm_frames;
                std::vector<int32_t> recent(static_cast<size_t>(n) * kChannels), scratch(static_cast<size_t>(n) * 2);
                fill(recent.data(), frame - n, n);
                ulo_vs_process(h, recent.data(), scratch.data(), n * kChannels);
            }
            ulo_vs_ramp_up(h);
            ramping_up = true;
        } else if (ramping_up && ulo_vs_get_ramp_status(h) == ULO_VS_RAMP_STEADY) {
            ramping_up = false;
            full_level_at = frame;
        }
        const int n = static_cast<int>(std::min<long>(block_frames, total - frame));
        fill(in.data(), frame, n);
        ulo_vs_process(h, in.data(), out.data() + 2 * frame, n * kChannels);
        frame += n;
    }

    Result r;
    const size_t steady_from = static_cast<size_t>(change_at - kRate / 2);
    const Band steady = window_power(out, steady_from);
    r.steady_hf_db = db(steady.high / steady.total);
    // Steady output of either mode: before the change and in its last half
    // second, when the new mode has long settled.
    const size_t late_from = static_cast<size_t>(total - kRate / 2);
    const Band late = window_power(out, static_cast<size_t>(total - kWindow));
    r.steady_hf_db = std::max(r.steady_hf_db, db(late.high / late.total));
    const int32_t steady_step = std::max(largest_step(out, steady_from, static_cast<size_t>(change_at)),
                                         largest_step(out, late_from, static_cast<size_t>(total)));
    // Windows over the half second from the change, the first centred on it.
    double worst = 0;
    const long to_frame = change_at + kRate / 2 + extra;
    for (long w = change_at - kWindow / 2; w + kWindow <= to_frame + kWindow / 2; w += block_frames)
        worst = std::max(worst, window_power(out, static_cast<size_t>(w)).high);
    r.hf_db = db(worst / steady.total);
    r.step_ratio = static_cast<double>(largest_step(out, static_cast<size_t>(change_at), static_cast<size_t>(to_frame))) /
                   steady_step;
    r.frames = full_level_at < 0 ? 0 : full_level_at - change_at;
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
        } else if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
            block_frames = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--warm") == 0 && i + 1 < argc) {
            warm_frames = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--gap") == 0 && i + 1 < argc) {
            gap_frames = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: ulo_mode_switch [--block N] [--warm N] [--gap N] [--check]\n");
            return 2;
        }
    }
    if (block_frames < 16 || block_frames > ULO_VS_MAX_FRAMES || warm_frames < 1 || warm_frames > 48000 ||
        gap_frames < 0 || gap_frames > 480000) {
        std::fprintf(stderr, "ulo_mode_switch: --block takes 16 to %d frames, --warm 1 to 48000, --gap 0 to 480000\n",
                     ULO_VS_MAX_FRAMES);
        return 2;
    }
    std::printf("5.1, 100 Hz on every channel, 48000 Hz, %d-frame blocks, headphone values, warm-up %d frames\n",
                block_frames, warm_frames);
    std::printf("%-6s %-10s %14s %12s %10s %8s\n", "change", "way", "steady >4 kHz", "hf >4 kHz", "step", "frames");
    bool ok = true;
    double plain_hf = 0;
    for (int from = 0; from < 2; ++from) {
        for (Way way : {Way::plain, Way::ramped, Way::ramped_reset, Way::ramped_warm, Way::stop_ramp, Way::stop_warm}) {
            const bool ramped = way != Way::plain;
            const Result r = run(from, 1 - from, way);
            char frames[32] = "-";
            if (ramped) std::snprintf(frames, sizeof frames, "%ld", r.frames);
            std::printf("%d -> %d %-10s %11.1f dB %9.1f dB %9.2fx %8s\n", from, 1 - from, way_name(way),
                        r.steady_hf_db, r.hf_db, r.step_ratio, frames);
            if (way == Way::plain) {
                plain_hf = r.hf_db;
                ok = ok && r.hf_db > r.steady_hf_db + 40 && r.step_ratio > 2;
            } else if (way == Way::ramped_warm || way == Way::stop_warm) {
                // Close to steady output: above 4 kHz far below the plain
                // change and within 30 dB of the steady floor, no step larger
                // than a steady one, full level again after two fades.
                ok = ok && r.hf_db < plain_hf - 30 && r.hf_db < r.steady_hf_db + 30 && r.step_ratio <= 1.05 &&
                     r.frames > 0 && r.frames <= 2 * (ULO_VS_FADE_FRAMES + block_frames) + (way == Way::stop_warm ? gap_frames + warm_frames : 0);
            }
        }
    }
    if (check && !ok) {
        std::printf("the figures above are not those of a click the ramp avoids\n");
        return 1;
    }
    return 0;
}
