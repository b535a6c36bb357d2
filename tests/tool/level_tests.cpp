// The renderer's level: by default (--level matched) every layout and
// preset plays the program set (tools/common/test_signals.h) as loud as the
// plain stereo down-mix of the same input, within 1 LU (layouts with a
// centre channel too, through the centre's balance); the true peak stays at or below -1 dBTP, the
// output keeps the input's length, and the summary counts what the limiter
// reduced. --level library is the effect's own output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/level.h"
#include "common/presets.h"
#include "common/samples.h"
#include "common/test_signals.h"
#include "tool_harness.h"

using namespace tooltest;

namespace {

const ulo_front::level_entry *entry(const char *preset, int32_t strategy, int32_t mode, int32_t rate, uint32_t mask) {
    for (const auto &e : ulo_front::level_table())
        if (!std::strcmp(e.preset, preset) && e.strategy == strategy && e.mode == mode && e.rate == rate &&
            e.mask == mask && e.strength == ulo_front::kStrengthFull)
            return &e;
    return nullptr;
}

}  // namespace

TEST(RenderLevel, EveryLayoutAndPresetPlaysAsLoudAsTheDownmix) {
    const std::string dir = scratch_dir("level-matched");
    struct setting {
        const char *preset;
        const char *strategy;  // --strategy, or null
        int32_t strategy_value;
    };
    double worst = 0, top = -200;
    for (const ulo_front::named_layout &l : ulo_front::named_layouts()) {
        if (!l.ffmpeg) continue;
        const ulo_front::channel_route route = ulo_front::route_layout(l);
        if (!route.error.empty() || ulo_vs_query_channel_support(route.mask) != 0) continue;
        const bool stereo = route.mask == ulo_front::kMaskStereo;
        std::vector<setting> settings = {{"headphone", nullptr, 0}};
        if (stereo)
            settings = {{"headphone", nullptr, 0}, {"speaker", nullptr, 1}, {"speaker", "headphone", 0}, {"headphone", "speaker", 1}};
        for (const int rate : stereo ? std::vector<int>{44100, 48000} : std::vector<int>{48000})
            for (const auto &sig : ulo_front::test_signals()) {
                // The signal in the effect's channels, each file channel the
                // one it feeds (mono: the left).
                const int64_t frames = int64_t{10} * rate;
                const std::vector<int32_t> w = ulo_front::make_test_signal(sig.id, route.mask, frames);
                audio a;
                a.rate = rate;
                a.channels = route.inputs;
                a.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
                a.words.assign(static_cast<size_t>(frames * route.inputs), 0);
                for (int in = 0; in < route.inputs; ++in) {
                    int k = 0;
                    while (k < route.count && route.order[k] != in) ++k;
                    if (k == route.count) continue;
                    for (int64_t f = 0; f < frames; ++f)
                        a.words[static_cast<size_t>(f * route.inputs + in)] = w[static_cast<size_t>(f * route.count + k)];
                }
                const std::string in_file = dir + "/in.wav", out_file = dir + "/out.wav";
                write_audio(in_file, a);
                // Off: the plain down-mix of what the effect is given (mono:
                // its one channel on both sides).
                const ulo_front::downmix d(route.mask);
                std::vector<int32_t> off(static_cast<size_t>(2 * frames)), frame(static_cast<size_t>(route.count));
                for (int64_t f = 0; f < frames; ++f) {
                    for (int k = 0; k < route.count; ++k)
                        frame[static_cast<size_t>(k)] = a.words[static_cast<size_t>(f * route.inputs + route.order[k])];
                    d.frame(frame.data(), off[static_cast<size_t>(2 * f)], off[static_cast<size_t>(2 * f + 1)]);
                }
                const double l_off = measure_loudness(off, 2, rate).integrated;
                for (const setting &st : settings)
                    for (const int mode : {0, 1}) {
                        std::vector<std::string> cmd = {in_file, out_file, "--layout", l.name, "--preset", st.preset,
                                                        "--mode", std::to_string(mode)};
                        if (st.strategy) cmd.insert(cmd.end(), {"--strategy", st.strategy});
                        const run_result r = run_tool(cmd);
                        ASSERT_EQ(r.status, 0) << r.err;
                        EXPECT_NE(r.err.find("  level            matched to the down-mix ("), std::string::npos) << r.err;
                        const audio o = read_audio(out_file);
                        ASSERT_EQ(o.frames(), frames) << l.name;
                        const loudness m = measure_loudness(o.words, 2, rate);
                        const auto *e = entry(st.preset, st.strategy_value, mode, rate,
                                              route.inputs == 1 ? ulo_front::kMonoInputMask : route.mask);
                        ASSERT_NE(e, nullptr) << l.name;
                        const double allowed = 1.0;
                        const double diff = m.integrated - l_off;
                        EXPECT_LE(std::fabs(diff), allowed) << l.name << " " << sig.name << " " << st.preset << " mode "
                                                            << mode << " at " << rate << " Hz";
                        EXPECT_LE(m.true_peak_db, -1.0) << l.name << " " << sig.name;
                        worst = std::max(worst, std::fabs(diff));
                        top = std::max(top, m.true_peak_db);
                    }
            }
    }
    std::printf("largest |on - off| %.2f LU, highest true peak %+.2f dBTP\n", worst, top);
}

// --level library is the effect's own output, word for word: a 24-bit
// render of it equals the library's output of the same words; the matched
// render is the library's output of the centre-balanced words, louder by
// the table's gain.
TEST(RenderLevel, LibraryLevelIsTheEffectsOwnOutput) {
    const std::string dir = scratch_dir("level-library");
    const std::vector<int32_t> w = ulo_front::make_test_signal(ulo_front::test_signal::pink, 0x3f, 48000 * 4);
    audio a;
    a.channels = 6;
    a.words = w;
    write_audio(dir + "/in.wav", a);
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/lib.wav", "--layout", "5.1", "--level", "library", "--quiet"}).status, 0);
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/matched.wav", "--layout", "5.1", "--quiet"}).status, 0);
    const audio lib = read_audio(dir + "/lib.wav"), matched = read_audio(dir + "/matched.wav");
    int32_t size = 0, temp = 0;
    ulo_vs_get_memsize(&size, &temp);
    std::vector<uint64_t> block((static_cast<size_t>(size) + 7) / 8);
    const vs_info info = ulo_front::preset_record(*ulo_front::find_preset("headphone"), 0x3f, 48000);
    ASSERT_EQ(ulo_vs_init(block.data(), &info), 0);
    std::vector<int32_t> want(2 * (w.size() / 6));
    ASSERT_EQ(ulo_vs_process(block.data(), w.data(), want.data(), static_cast<int32_t>(w.size())), 0);
    EXPECT_EQ(lib.words, want);
    // The matched render: the effect on the input with the centre's balance
    // (the other channels attenuated), times the table's gain.
    const ulo_front::matched_level ml = ulo_front::matched_level_of(info, 0);
    EXPECT_LT(ml.rest_q16, ml.centre_q16);
    std::vector<int32_t> balanced(w);
    for (size_t i = 0; i < balanced.size(); ++i)
        balanced[i] = ulo_front::balanced_word(balanced[i], i % 6 == 2 ? ml.centre_q16 : ml.rest_q16);
    ASSERT_EQ(ulo_vs_init(block.data(), &info), 0);
    std::vector<int32_t> fx(want.size());
    ASSERT_EQ(ulo_vs_process(block.data(), balanced.data(), fx.data(), static_cast<int32_t>(w.size())), 0);
    const double gain_db = 20 * std::log10(ml.gain_q16 / 65536.0);
    const double diff = measure_loudness(matched.words, 2, 48000).integrated - measure_loudness(fx, 2, 48000).integrated;
    EXPECT_NEAR(diff, gain_db, 0.05);
}
