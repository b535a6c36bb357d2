// What the hosts of our own that drive liborbisphonic_effect.so share: the
// library's entry record, the references the effect's output is compared
// with (the library through its public interface and the front-end
// layer's level stage; the renderer where it is built), and the
// conversions of test input into the effect's words.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/level.h"
#include "common/presets.h"
#include "common/samples.h"
#include "effect_api.h"
#include "level_reference.h"
#include "ulo_vs.h"

#ifdef ULO_RENDER_PATH
#include <sndfile.h>
#endif

namespace android_host {

inline const audio_effect_library_t *library() {
    static void *dl = dlopen(ULO_ANDROID_EFFECT_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!dl) return nullptr;
    return static_cast<const audio_effect_library_t *>(dlsym(dl, "AELI"));
}

// The effect through the public library: the default preset at full
// strength (or the strength given), fading in from the first frame (the
// library's own fade), in 256-frame calls; then through the front-end
// layer's level stage (level_reference.h), kLatency frames later.
inline std::vector<int32_t> reference_words(const std::vector<int32_t> &in, uint32_t mask, int32_t rate, int strength = 1000,
                                            int32_t strategy = ULO_VS_STRATEGY_HEADPHONE) {
    vs_info info = ulo_front::preset_record(ulo_front::preset_for_strategy(strategy), mask, rate);
    ulo_front::scale_by_strength(info, strength);
    int32_t size = 0, temp = 0;
    ulo_vs_get_memsize(&size, &temp);
    std::vector<uint64_t> block((static_cast<size_t>(size) + 7) / 8);
    EXPECT_EQ(ulo_vs_init(block.data(), &info), 0);
    EXPECT_EQ(ulo_vs_ramp_up(block.data()), 0);
    const int ch = ulo_front::channel_count(mask);
    const int frames = static_cast<int>(in.size() / ch);
    std::vector<int32_t> out(static_cast<size_t>(frames) * 2);
    const std::vector<int32_t> fx_in = level_reference::balanced(in, info, strength);
    for (int f = 0; f < frames; f += 256) {
        const int n = std::min(256, frames - f);
        ulo_vs_process(block.data(), fx_in.data() + static_cast<size_t>(f) * ch, out.data() + 2 * f, n * ch);
    }
    level_reference::apply(out, in, info, strength);
    return out;
}

inline std::vector<int32_t> words_of(const std::vector<float> &x) {
    std::vector<int32_t> w(x.size());
    for (size_t i = 0; i < x.size(); ++i) w[i] = ulo_front::word_from_float(x[i]);
    return w;
}
inline std::vector<int32_t> words_of(const std::vector<int16_t> &x) {
    std::vector<int32_t> w(x.size());
    for (size_t i = 0; i < x.size(); ++i) w[i] = x[i] * 65536;
    return w;
}

// A word rounded to a 16-bit sample, as the effect writes 16-bit output.
inline int16_t short_of(int32_t w) {
    bool c = false;
    return static_cast<int16_t>(ulo_front::word_at_width(ulo_front::sample_from_word(w), 16, c) / 65536);
}

// From the frame where the fade-in has ended (in the output, the level
// stage's look-ahead later), the output equals `want`.
template <class T>
void expect_equal_after_fade(const std::vector<T> &got, const std::vector<T> &want) {
    ASSERT_EQ(got.size(), want.size());
    size_t differ = 0, first = 0;
    for (size_t i = 2 * static_cast<size_t>(ULO_VS_FADE_FRAMES + level_reference::kLatency); i < got.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], sizeof(T)) != 0 && differ++ == 0) first = i;
    }
    EXPECT_EQ(differ, 0u) << "first difference at sample " << first << ": " << +got[first] << " against "
                          << +want[first];
}

#ifdef ULO_RENDER_PATH

inline std::string temp_dir() {
    const char *d = std::getenv("ULO_TEST_TMPDIR");
    return d ? d : "/tmp";
}

// The renderer on the same input, its float output.
// orbisphonic-render IN OUT --format float --layout LAYOUT of the same
// input: its output.
inline std::vector<float> render(const std::vector<float> &in, int channels, int rate, const char *layout) {
    const std::string base = temp_dir() + "/android-" + std::to_string(getpid()) + "-" + std::to_string(channels);
    const std::string in_path = base + "-in.wav", out_path = base + "-out.wav";
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(in_path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    sf_writef_float(f, in.data(), static_cast<sf_count_t>(in.size() / channels));
    sf_close(f);
    const std::string cmd = std::string(ULO_RENDER_PATH) + " --quiet --format float --layout '" + layout + "' " +
                            in_path + " " + out_path + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    SF_INFO out_info{};
    SNDFILE *g = sf_open(out_path.c_str(), SFM_READ, &out_info);
    EXPECT_NE(g, nullptr);
    if (!g) return {};
    EXPECT_EQ(out_info.channels, 2);
    EXPECT_EQ(out_info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    std::vector<float> out(static_cast<size_t>(out_info.frames) * 2);
    sf_readf_float(g, out.data(), out_info.frames);
    sf_close(g);
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    return out;
}

#endif

}  // namespace android_host
