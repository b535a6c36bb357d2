// liborbisphonic_effect.so in a host of our own that plays the platform's
// audio framework: loads the library with dlopen, finds its record "AELI",
// and drives an instance the way the framework does (create, INIT,
// SET_CONFIG, ENABLE, process in the framework's block sizes, parameter
// changes, DISABLE until -ENODATA, release). Its output is compared with the
// effect run directly through the public library and, where the renderer is
// built, with orbisphonic-render --format float of the same input.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "common/channels.h"
#include "common/level.h"
#include "common/presets.h"
#include "common/samples.h"
#include "effect_api.h"
#include "host_support.h"
#include "level_reference.h"
#include "instance_table.h"  // the table's size
#include "ulo_vs.h"

#ifdef ULO_ANDROID_TEST_EBUR128
#include <ebur128.h>

#include "common/test_signals.h"
#endif

namespace {

using namespace android_host;

constexpr effect_uuid_t kOurs = {0xdb09bc74, 0x9f46, 0x464a, 0x8d95, {0x65, 0x40, 0x8d, 0x21, 0x3c, 0x3a}};
constexpr effect_uuid_t kOursDevice = {0x6c2677d7, 0x7c14, 0x4dcc, 0xae9a, {0x5e, 0x9c, 0xa7, 0x09, 0x97, 0x63}};
constexpr effect_uuid_t kVirtualizer = {0x37cc2c00, 0xdddd, 0x11db, 0x8577, {0x00, 0x02, 0xa5, 0xd5, 0xc5, 0x1b}};
constexpr int kFade = ULO_VS_FADE_FRAMES;
// The output lags the input by the level stage's look-ahead.
constexpr int kLatency = level_reference::kLatency;
constexpr uint32_t kMask51 = 0x3f, kMask71 = 0x63f;
constexpr uint32_t kMask714 = 0x63f | 0x2000 | 0x8000 | 0x10000 | 0x40000;  // 7.1 and four top channels
constexpr uint32_t kMask512 = 0x3f | 0x80000 | 0x100000;                   // 5.1 and the top side pair

bool same(const effect_uuid_t &a, const effect_uuid_t &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Test input: two tones and noise, with a few samples beyond full scale.
std::vector<float> test_signal(int channels, int frames, uint32_t seed = 1) {
    std::vector<float> x(static_cast<size_t>(channels) * frames);
    uint32_t r = seed;
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            r = r * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(r >> 8) / 16777216.0 - 0.5) * 0.3;
            const double tone = 0.35 * std::sin(0.031 * f * (c + 1)) + 0.2 * std::sin(0.0071 * f + c);
            x[static_cast<size_t>(f) * channels + c] = static_cast<float>(tone + noise);
        }
    }
    x[100] = 1.7f;
    x[1001] = -1.3f;
    x[5003] = 1.0f;
    return x;
}

std::vector<int16_t> to_16(const std::vector<float> &x) {
    std::vector<int16_t> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        bool c = false;
        y[i] = static_cast<int16_t>(ulo_front::word_at_width(x[i], 16, c) / 65536);
    }
    return y;
}

std::vector<float> floats_of(const std::vector<int32_t> &w) {
    std::vector<float> y(w.size());
    for (size_t i = 0; i < w.size(); ++i) y[i] = ulo_front::float_from_word(w[i]);
    return y;
}
std::vector<int16_t> shorts_of(const std::vector<int32_t> &w) {
    std::vector<int16_t> y(w.size());
    for (size_t i = 0; i < w.size(); ++i) y[i] = short_of(w[i]);
    return y;
}

// One instance, driven as the framework drives it.
class host {
public:
    host() {
        lib_ = library();
        if (lib_) created_ = lib_->create_effect(&kOurs, 1, 2, &h_);
    }
    ~host() {
        if (h_) lib_->release_effect(h_);
    }
    bool ok() const { return lib_ && created_ == 0 && h_; }
    effect_handle_t handle() const { return h_; }

    // A command whose reply is a status: the command's result if it failed,
    // else the status.
    int32_t status_cmd(uint32_t code, uint32_t size = 0, void *data = nullptr) {
        int32_t status = 12345;
        uint32_t rs = sizeof status;
        const int32_t r = (*h_)->command(h_, code, size, data, &rs, &status);
        if (r != 0) return r;
        EXPECT_EQ(rs, sizeof status);
        return status;
    }
    int32_t cmd(uint32_t code, uint32_t size, void *data) { return (*h_)->command(h_, code, size, data, nullptr, nullptr); }

    static effect_config_t config(uint32_t mask, uint32_t rate, uint8_t format, uint8_t access,
                                  uint32_t out_mask = AUDIO_CHANNEL_OUT_STEREO) {
        effect_config_t c{};
        c.inputCfg.samplingRate = c.outputCfg.samplingRate = rate;
        c.inputCfg.channels = mask;
        c.outputCfg.channels = out_mask;
        c.inputCfg.format = c.outputCfg.format = format;
        c.inputCfg.accessMode = EFFECT_BUFFER_ACCESS_READ;
        c.outputCfg.accessMode = access;
        c.inputCfg.mask = c.outputCfg.mask = EFFECT_CONFIG_ALL;
        return c;
    }
    int32_t set_config(const effect_config_t &c) {
        effect_config_t copy = c;
        return status_cmd(EFFECT_CMD_SET_CONFIG, sizeof copy, &copy);
    }
    // create, INIT, SET_CONFIG, ENABLE.
    void start(uint32_t mask, uint32_t rate, uint8_t format = AUDIO_FORMAT_PCM_FLOAT,
               uint8_t access = EFFECT_BUFFER_ACCESS_WRITE, bool enable = true,
               uint32_t out_mask = AUDIO_CHANNEL_OUT_STEREO) {
        ASSERT_TRUE(ok());
        ASSERT_EQ(status_cmd(EFFECT_CMD_INIT), 0);
        ASSERT_EQ(set_config(config(mask, rate, format, access, out_mask)), 0);
        if (enable) {
            ASSERT_EQ(status_cmd(EFFECT_CMD_ENABLE), 0);
        }
    }

    int32_t set_param(int32_t id, const void *value, uint32_t vsize) {
        std::vector<uint8_t> b(12 + 4 + ((vsize + 3) / 4) * 4);
        const effect_param_t head{0, 4, vsize};
        std::memcpy(b.data(), &head, 12);
        std::memcpy(b.data() + 12, &id, 4);
        std::memcpy(b.data() + 16, value, vsize);
        return status_cmd(EFFECT_CMD_SET_PARAM, static_cast<uint32_t>(12 + 4 + vsize), b.data());
    }
    int32_t set_strength(int16_t v) { return set_param(VIRTUALIZER_PARAM_STRENGTH, &v, 2); }
    // GET_PARAM of a parameter of psize bytes; the status, the value.
    int32_t get_param(const std::vector<int32_t> &param, std::vector<uint8_t> &value, uint32_t vroom = 64) {
        const uint32_t psize = static_cast<uint32_t>(param.size() * 4);
        std::vector<uint8_t> b(12 + psize + vroom);
        const effect_param_t head{0, psize, vroom};
        std::memcpy(b.data(), &head, 12);
        std::memcpy(b.data() + 12, param.data(), psize);
        uint32_t rs = static_cast<uint32_t>(b.size());
        const int32_t r = (*h_)->command(h_, EFFECT_CMD_GET_PARAM, 12 + psize, b.data(), &rs, b.data());
        if (r != 0) return r;
        effect_param_t got;
        std::memcpy(&got, b.data(), 12);
        EXPECT_EQ(got.psize, psize);
        EXPECT_EQ(rs, 12 + psize + got.vsize);
        value.assign(b.begin() + 12 + psize, b.begin() + 12 + psize + got.vsize);
        return got.status;
    }
    int32_t get_u32(int32_t id) {
        std::vector<uint8_t> v;
        EXPECT_EQ(get_param({id}, v), 0);
        uint32_t x = 0;
        if (v.size() == 4) std::memcpy(&x, v.data(), 4);
        return static_cast<int32_t>(x);
    }

    template <class T>
    int32_t process(const T *in, T *out, size_t frames) {
        audio_buffer_t a{}, b{};
        a.frameCount = b.frameCount = frames;
        a.raw = const_cast<T *>(in);  // the framework's buffers are not const
        b.raw = out;
        return (*h_)->process(h_, &a, &b);
    }

    // Runs a whole signal in blocks of 192 and 480 frames, in turn.
    template <class T>
    std::vector<T> run(const std::vector<T> &in, int channels, std::vector<T> out = {}) {
        const size_t frames = in.size() / channels;
        if (out.empty()) out.assign(frames * 2, T{});
        std::vector<T> src = in;
        for (size_t f = 0, k = 0; f < frames; ++k) {
            const size_t n = std::min<size_t>(k % 2 ? 480 : 192, frames - f);
            EXPECT_EQ(process(src.data() + f * channels, out.data() + 2 * f, n), 0) << "at frame " << f;
            f += n;
        }
        return out;
    }

private:
    const audio_effect_library_t *lib_ = nullptr;
    effect_handle_t h_ = nullptr;
    int32_t created_ = -1;
};

TEST(AndroidEffect, LibraryRecordAndDescriptors) {
    const audio_effect_library_t *lib = library();
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_EQ(lib->tag, static_cast<uint32_t>(('A' << 24) | ('E' << 16) | ('L' << 8) | 'T'));
    EXPECT_EQ(lib->version, (3u << 16) | 1u);  // 3.1: create_effect_3_1 is there
    EXPECT_NE(lib->create_effect_3_1, nullptr);
    EXPECT_STRNE(lib->name, "");
    EXPECT_STRNE(lib->implementor, "");
    effect_descriptor_t d;
    ASSERT_EQ(lib->get_descriptor(&kOurs, &d), 0);
    EXPECT_TRUE(same(d.type, kVirtualizer));
    EXPECT_TRUE(same(d.uuid, kOurs));
    EXPECT_EQ(d.apiVersion, 2u << 16);
    EXPECT_EQ(d.flags & 7u, EFFECT_FLAG_TYPE_INSERT);
    EXPECT_STRNE(d.name, "");
    EXPECT_STRNE(d.implementor, "");
    host h;
    ASSERT_TRUE(h.ok());
    effect_descriptor_t e;
    ASSERT_EQ((*h.handle())->get_descriptor(h.handle(), &e), 0);
    EXPECT_EQ(std::memcmp(&d, &e, sizeof d), 0);
    EXPECT_EQ((*h.handle())->process_reverse, nullptr);
}

struct layout_case {
    uint32_t mask;
    uint32_t rate;
};

class Layouts : public testing::TestWithParam<layout_case> {};

// Float in, float out, after the fade-in: the effect through the library,
// with the renderer's float conversions.
TEST_P(Layouts, FloatOutputEqualsTheLibraryAfterTheFadeIn) {
    const auto [mask, rate] = GetParam();
    const int ch = ulo_front::channel_count(mask);
    const auto in = test_signal(ch, 20000);
    host h;
    h.start(mask, rate);
    const auto got = h.run(in, ch);
    expect_equal_after_fade(got, floats_of(reference_words(words_of(in), mask, static_cast<int32_t>(rate))));
}

TEST_P(Layouts, SixteenBitOutputEqualsTheLibraryRoundedAfterTheFadeIn) {
    const auto [mask, rate] = GetParam();
    const int ch = ulo_front::channel_count(mask);
    const auto in = to_16(test_signal(ch, 15000, 7));
    host h;
    h.start(mask, rate, AUDIO_FORMAT_PCM_16_BIT);
    const auto got = h.run(in, ch);
    expect_equal_after_fade(got, shorts_of(reference_words(words_of(in), mask, static_cast<int32_t>(rate))));
}

// In place (the framework's usual insert buffers) gives the same output.
TEST_P(Layouts, InPlaceEqualsSeparateBuffers) {
    const auto [mask, rate] = GetParam();
    const int ch = ulo_front::channel_count(mask);
    const int frames = 9000;
    const auto in = test_signal(ch, frames, 3);
    host a, b;
    a.start(mask, rate);
    b.start(mask, rate);
    const auto separate = a.run(in, ch);
    std::vector<float> buf = in;
    for (int f = 0, k = 0; f < frames; ++k) {
        const int n = std::min(k % 2 ? 480 : 192, frames - f);
        // The in-place block starts where the framework's buffer would.
        std::vector<float> block(buf.begin() + static_cast<long>(f) * ch, buf.begin() + static_cast<long>(f + n) * ch);
        ASSERT_EQ(b.process(block.data(), block.data(), static_cast<size_t>(n)), 0);
        for (int i = 0; i < 2 * n; ++i) buf[static_cast<size_t>(2 * f + i)] = block[static_cast<size_t>(i)];
        f += n;
    }
    buf.resize(static_cast<size_t>(frames) * 2);
    EXPECT_EQ(buf, separate);
}

INSTANTIATE_TEST_SUITE_P(Android, Layouts,
                         testing::Values(layout_case{AUDIO_CHANNEL_OUT_STEREO, 48000}, layout_case{kMask51, 44100},
                                         layout_case{kMask71, 48000}, layout_case{0x107, 48000}));

// Accumulate adds the effect's output into what the buffer holds.
TEST(AndroidEffect, AccumulateAddsIntoTheOutput) {
    const auto in = test_signal(2, 9000, 5);
    host a, b;
    a.start(AUDIO_CHANNEL_OUT_STEREO, 48000);
    b.start(AUDIO_CHANNEL_OUT_STEREO, 48000, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_ACCUMULATE);
    const auto plain = a.run(in, 2);
    std::vector<float> bed(plain.size());
    for (size_t i = 0; i < bed.size(); ++i) bed[i] = static_cast<float>(i % 7) * 0.01f - 0.03f;
    const auto summed = b.run(in, 2, bed);
    size_t wrong = 0;
    for (size_t i = 0; i < summed.size(); ++i) wrong += summed[i] != bed[i] + plain[i];
    EXPECT_EQ(wrong, 0u);

    // 16-bit: added and clamped.
    host c;
    c.start(AUDIO_CHANNEL_OUT_STEREO, 48000, AUDIO_FORMAT_PCM_16_BIT, EFFECT_BUFFER_ACCESS_ACCUMULATE);
    host d;
    d.start(AUDIO_CHANNEL_OUT_STEREO, 48000, AUDIO_FORMAT_PCM_16_BIT);
    const auto in16 = to_16(in);
    const auto plain16 = d.run(in16, 2);
    std::vector<int16_t> bed16(plain16.size(), 30000);
    const auto summed16 = c.run(in16, 2, bed16);
    wrong = 0;
    for (size_t i = 0; i < summed16.size(); ++i)
        wrong += summed16[i] != std::clamp(30000 + plain16[i], -32768, 32767);
    EXPECT_EQ(wrong, 0u);
}

// Before the fade-in has moved, the output is the input (stereo): the
// effect comes in from the dry signal, and goes back to it.
TEST(AndroidEffect, EnableFadesInAndDisableFadesOutToTheDrySignalThenNoData) {
    // At a level the true-peak limiter leaves alone, so that the dry signal
    // comes out as it went in.
    auto in = test_signal(2, 30000, 9);
    for (float &v : in) v *= 0.3f;
    host h;
    h.start(AUDIO_CHANNEL_OUT_STEREO, 48000);
    std::vector<float> out(in.size(), 0.0f);
    std::vector<float> src = in;
    ASSERT_EQ(h.process(src.data(), out.data(), 192), 0);
    // The dry signal from the start, a latency later.
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2 * kLatency], ulo_front::float_from_word(ulo_front::word_from_float(in[0])));
    EXPECT_EQ(out[2 * kLatency + 1], ulo_front::float_from_word(ulo_front::word_from_float(in[1])));
    size_t f = 192;
    for (; f < 12000; f += 480) ASSERT_EQ(h.process(src.data() + 2 * f, out.data() + 2 * f, 480), 0);
    EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_VIRTUALIZATION_MODE), static_cast<int32_t>(AUDIO_DEVICE_OUT_WIRED_HEADPHONE));

    ASSERT_EQ(h.status_cmd(EFFECT_CMD_DISABLE), 0);
    const size_t disabled_at = f;
    int32_t r = 0;
    for (; f + 192 <= 30000; f += 192) {
        r = h.process(src.data() + 2 * f, out.data() + 2 * f, 192);
        if (r != 0) break;
    }
    ASSERT_EQ(r, -ENODATA);
    const size_t ended = f + 192;  // the block in which the fade ended was written
    EXPECT_GE(ended - disabled_at, static_cast<size_t>(kFade) - 1);
    EXPECT_LE(ended - disabled_at, static_cast<size_t>(kFade) + 192);
    // The end of that block is the dry signal (a latency later: the fade
    // ended that long before the block's end).
    for (size_t k = ended - 8; k < ended; ++k)
        EXPECT_EQ(out[2 * k], ulo_front::float_from_word(ulo_front::word_from_float(in[2 * (k - kLatency)]))) << k;
    // From then on nothing is written.
    std::vector<float> untouched(2 * 480, 0.25f);
    EXPECT_EQ(h.process(src.data() + 2 * ended, untouched.data(), 480), -ENODATA);
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](float v) { return v == 0.25f; }));
    EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_VIRTUALIZATION_MODE), static_cast<int32_t>(AUDIO_DEVICE_NONE));

    // Enabled again, it plays again.
    ASSERT_EQ(h.status_cmd(EFFECT_CMD_ENABLE), 0);
    EXPECT_EQ(h.process(src.data() + 2 * ended, untouched.data(), 480), 0);
}

// A strength or mode set before the sound starts, at once or deferred to
// SET_PARAM_COMMIT: the sound follows what GET_PARAM reads back (a strength
// scales the ambience and the delayed direct signal, nothing else). An
// INIT between a deferred set and its commit drops what was pending.
TEST(AndroidEffect, StrengthAndModeSetAtOnceOrDeferredReachTheSound) {
    enum class how { at_once, deferred, deferred_then_init };
    struct row {
        const char *what;
        uint32_t mask;
        how set;
        int32_t id;
        uint32_t value;
        int16_t strength;  // the strength and strategy the sound then has
        int32_t strategy;
    };
    constexpr int32_t kStrength = VIRTUALIZER_PARAM_STRENGTH, kForce = VIRTUALIZER_PARAM_FORCE_VIRTUALIZATION_MODE;
    constexpr int32_t kHp = ULO_VS_STRATEGY_HEADPHONE, kSpk = ULO_VS_STRATEGY_SPEAKER;
    const row rows[] = {
        {"strength 0", kMask51, how::at_once, kStrength, 0, 0, kHp},
        {"strength 500", kMask51, how::at_once, kStrength, 500, 500, kHp},
        {"strength 1000", kMask51, how::at_once, kStrength, 1000, 1000, kHp},
        {"strength 250, deferred", kMask51, how::deferred, kStrength, 250, 250, kHp},
        {"loudspeakers, deferred", AUDIO_CHANNEL_OUT_STEREO, how::deferred, kForce, AUDIO_DEVICE_OUT_SPEAKER, 1000,
         kSpk},
        {"strength 250, deferred, INIT before the commit", kMask51, how::deferred_then_init, kStrength, 250, 1000,
         kHp},
        {"loudspeakers, deferred, INIT before the commit", AUDIO_CHANNEL_OUT_STEREO, how::deferred_then_init, kForce,
         AUDIO_DEVICE_OUT_SPEAKER, 1000, kHp},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const int ch = ulo_front::channel_count(r.mask);
        const auto in = test_signal(ch, 12000, 11);
        host h;
        h.start(r.mask, 48000, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE, false);
        const int16_t strength = static_cast<int16_t>(r.value);
        const void *value = r.id == kStrength ? static_cast<const void *>(&strength) : &r.value;
        const uint32_t vsize = r.id == kStrength ? 2 : 4;
        if (r.set == how::at_once) {
            ASSERT_EQ(h.set_param(r.id, value, vsize), 0);
        } else {
            std::vector<uint8_t> b(12 + 4 + 4);
            const effect_param_t head{0, 4, vsize};
            std::memcpy(b.data(), &head, 12);
            std::memcpy(b.data() + 12, &r.id, 4);
            std::memcpy(b.data() + 16, value, vsize);
            ASSERT_EQ(h.cmd(EFFECT_CMD_SET_PARAM_DEFERRED, 16 + vsize, b.data()), 0);
            if (r.set == how::deferred_then_init) {
                ASSERT_EQ(h.status_cmd(EFFECT_CMD_INIT), 0);
                ASSERT_EQ(h.set_config(host::config(r.mask, 48000, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE)),
                          0);
            }
            ASSERT_EQ(h.status_cmd(EFFECT_CMD_SET_PARAM_COMMIT), 0);
        }
        std::vector<uint8_t> v;
        ASSERT_EQ(h.get_param({VIRTUALIZER_PARAM_STRENGTH}, v), 0);
        ASSERT_EQ(v.size(), 2u);
        int16_t back = 0;
        std::memcpy(&back, v.data(), 2);
        EXPECT_EQ(back, r.strength);
        ASSERT_EQ(h.status_cmd(EFFECT_CMD_ENABLE), 0);
        EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_VIRTUALIZATION_MODE),
                  static_cast<int32_t>(r.strategy == kSpk ? AUDIO_DEVICE_OUT_SPEAKER : AUDIO_DEVICE_OUT_WIRED_HEADPHONE));
        const auto got = h.run(in, ch);
        expect_equal_after_fade(got, floats_of(reference_words(words_of(in), r.mask, 48000, r.strength, r.strategy)));
    }
}

// The largest step between two output frames, over [from, to).
float largest_step(const std::vector<float> &y, size_t from, size_t to) {
    float m = 0;
    for (size_t f = from + 1; f < to; ++f)
        for (int c = 0; c < 2; ++c) m = std::max(m, std::fabs(y[2 * f + c] - y[2 * (f - 1) + c]));
    return m;
}

// Strength and device changes while playing: faded out, applied, faded
// in, with no step larger than the music's own.
TEST(AndroidEffect, ChangesWhilePlayingDoNotClick) {
    const int frames = 60000;
    std::vector<float> in(static_cast<size_t>(frames) * 2);
    for (int f = 0; f < frames; ++f) {
        in[2 * f] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * f / 48000));
        in[2 * f + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 660.0 * f / 48000));
    }
    host h;
    h.start(AUDIO_CHANNEL_OUT_STEREO, 48000);
    std::vector<float> out(in.size());
    std::vector<float> src = in;
    size_t f = 0;
    auto play = [&](size_t until) {
        for (size_t k = 0; f < until; ++k) {
            const size_t n = std::min<size_t>(k % 2 ? 480 : 192, until - f);
            ASSERT_EQ(h.process(src.data() + 2 * f, out.data() + 2 * f, n), 0);
            f += n;
        }
    };
    play(15000);
    ASSERT_EQ(h.set_strength(0), 0);
    play(30000);
    uint32_t speaker = AUDIO_DEVICE_OUT_SPEAKER;
    ASSERT_EQ(h.cmd(EFFECT_CMD_SET_DEVICE, 4, &speaker), 0);
    play(45000);
    EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_VIRTUALIZATION_MODE), static_cast<int32_t>(AUDIO_DEVICE_OUT_SPEAKER));
    ASSERT_EQ(h.set_strength(1000), 0);
    play(frames);

    // During a change the output moves between the effect and the dry
    // input: neither's own steps may be exceeded.
    const float steady = std::max({largest_step(out, 8000, 15000), largest_step(out, 24000, 30000),
                                   largest_step(in, 0, 15000)});
    EXPECT_LE(largest_step(out, 15000, 24000), steady * 1.05f);
    EXPECT_LE(largest_step(out, 30000, 39000), steady * 1.05f);
    EXPECT_LE(largest_step(out, 45000, 54000), steady * 1.05f);
    // Each change took effect: the settled output matches the library with
    // the new settings (their filters settled too, on the same steady tones).
    const auto w = words_of(in);
    const auto strength0 = floats_of(reference_words(w, AUDIO_CHANNEL_OUT_STEREO, 48000, 0));
    const auto speaker1000 =
        floats_of(reference_words(w, AUDIO_CHANNEL_OUT_STEREO, 48000, 1000, ULO_VS_STRATEGY_SPEAKER));
    auto near = [&](const std::vector<float> &want, size_t from, size_t to) {
        double e = 0, s = 0;
        for (size_t i = 2 * from; i < 2 * to; ++i) {
            e += (out[i] - want[i]) * (out[i] - want[i]);
            s += want[i] * want[i];
        }
        return e / s;
    };
    EXPECT_LT(near(strength0, 26000, 30000), 1e-3);
    EXPECT_GT(near(floats_of(reference_words(w, AUDIO_CHANNEL_OUT_STEREO, 48000)), 26000, 30000), 1e-2);
    EXPECT_LT(near(speaker1000, 56000, 60000), 1e-3);
}

// Nothing is allocated in process, through fades, strength and device
// changes (the effect initialised again between blocks) and the end.
TEST(AndroidEffect, ProcessAllocatesNothing) {
    const auto in = test_signal(8, 40000, 13);
    host h;
    h.start(kMask71, 48000);
    std::vector<float> out(40000 * 2);
    long count = 0;
    size_t f = 0;
    auto play = [&](size_t until) {
        safety::arm_allocation_count();
        for (size_t k = 0; f < until; ++k) {
            const size_t n = std::min<size_t>(k % 2 ? 480 : 192, until - f);
            h.process(in.data() + 8 * f, out.data() + 2 * f, n);
            f += n;
        }
        count += safety::disarm_allocation_count();
    };
    play(6000);
    ASSERT_EQ(h.set_strength(300), 0);
    play(20000);
    uint32_t headset = AUDIO_DEVICE_OUT_WIRED_HEADSET;
    ASSERT_EQ(h.cmd(EFFECT_CMD_SET_DEVICE, 4, &headset), 0);
    ASSERT_EQ(h.status_cmd(EFFECT_CMD_DISABLE), 0);
    play(30000);
    ASSERT_EQ(h.status_cmd(EFFECT_CMD_ENABLE), 0);
    play(40000);
    EXPECT_EQ(count, 0) << "counted with " << safety::allocation_count_method();
}

// The library's lines reach standard error (the log off the device), never
// standard output, and never from inside process: a line the effect prints
// there waits for the next command.
TEST(AndroidEffect, LibraryLinesGoToTheLogOffTheAudioThread) {
    host h;
    ASSERT_TRUE(h.ok());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(h.status_cmd(EFFECT_CMD_INIT), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(err.find("orbisphonic: buffer size : 8192\n"), std::string::npos) << err;

    h.start(AUDIO_CHANNEL_OUT_STEREO, 48000);
    const auto in = test_signal(2, 20000, 17);
    std::vector<float> out(in.size());
    ASSERT_EQ(h.process(in.data(), out.data(), 480), 0);
    ASSERT_EQ(h.set_strength(100), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (size_t f = 480; f + 480 <= 20000; f += 480) h.process(in.data() + 2 * f, out.data() + 2 * f, 480);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Nor from the commands the framework sends on its audio thread.
    testing::internal::CaptureStderr();
    uint32_t dev = AUDIO_DEVICE_OUT_WIRED_HEADPHONE;
    EXPECT_EQ(h.cmd(EFFECT_CMD_SET_DEVICE, 4, &dev), 0);
    EXPECT_EQ(h.status_cmd(EFFECT_CMD_DISABLE), 0);
    EXPECT_EQ(h.status_cmd(EFFECT_CMD_ENABLE), 0);
    EXPECT_EQ(h.cmd(EFFECT_CMD_RESET, 0, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    h.get_u32(VIRTUALIZER_PARAM_STRENGTH_SUPPORTED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("buffer size : 8192"), std::string::npos);

    // More lines than the queue holds: the rest are counted.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 11; ++i)
        ASSERT_EQ(h.set_config(host::config(AUDIO_CHANNEL_OUT_STEREO, i % 2 ? 44100 : 48000, AUDIO_FORMAT_PCM_FLOAT,
                                            EFFECT_BUFFER_ACCESS_WRITE)),
                  0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    h.get_u32(VIRTUALIZER_PARAM_STRENGTH_SUPPORTED);
    std::string want;
    for (int i = 0; i < 8; ++i) want += "orbisphonic: buffer size : 8192\n";
    want += "orbisphonic: 3 lines of the effect library dropped (the queue was full)\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
}

// One instance's life with two strength changes (each initialises the
// effect again inside process, which queues a line).
std::vector<float> changing_run(const std::vector<float> &in) {
    host h;
    h.start(AUDIO_CHANNEL_OUT_STEREO, 48000);
    std::vector<float> out(in.size());
    for (size_t f = 0; f + 192 <= in.size() / 2; f += 192) {
        if (f == 192 * 30) h.set_strength(200);
        if (f == 192 * 90) h.set_strength(900);
        h.process(in.data() + 2 * f, out.data() + 2 * f, 192);
    }
    return out;
}

// Instances on several threads at once share nothing but the line queue,
// which each thread's commands empty while the others fill it.
TEST(AndroidEffect, Threads_InstancesOnSeveralThreads) {
    const auto in = test_signal(2, 192 * 150, 23);
    const auto alone = changing_run(in);
    std::vector<std::vector<float>> got(4);
    std::vector<std::thread> threads;
    for (auto &g : got) threads.emplace_back([&] { g = changing_run(in); });
    for (auto &t : threads) t.join();
    for (const auto &g : got) EXPECT_TRUE(g == alone);
}

TEST(AndroidEffect, ParametersAndSpeakerAngles) {
    host h;
    h.start(AUDIO_CHANNEL_OUT_STEREO, 48000);
    EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_STRENGTH_SUPPORTED), 1);
    std::vector<uint8_t> v;
    ASSERT_EQ(h.get_param({VIRTUALIZER_PARAM_STRENGTH}, v), 0);
    int16_t s = 0;
    std::memcpy(&s, v.data(), 2);
    EXPECT_EQ(s, 1000);
    EXPECT_EQ(h.set_strength(1001), -EINVAL);
    EXPECT_EQ(h.set_strength(-1), -EINVAL);
    uint32_t mode = AUDIO_DEVICE_OUT_SPEAKER;
    EXPECT_EQ(h.set_param(VIRTUALIZER_PARAM_FORCE_VIRTUALIZATION_MODE, &mode, 4), 0);
    EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_VIRTUALIZATION_MODE), static_cast<int32_t>(AUDIO_DEVICE_OUT_SPEAKER));
    mode = AUDIO_DEVICE_NONE;
    EXPECT_EQ(h.set_param(VIRTUALIZER_PARAM_FORCE_VIRTUALIZATION_MODE, &mode, 4), 0);
    EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_VIRTUALIZATION_MODE), static_cast<int32_t>(AUDIO_DEVICE_OUT_WIRED_HEADPHONE));
    mode = AUDIO_DEVICE_OUT_HDMI;  // neither headphones nor loudspeakers
    EXPECT_EQ(h.set_param(VIRTUALIZER_PARAM_FORCE_VIRTUALIZATION_MODE, &mode, 4), -EINVAL);
    // Read-only parameters refuse a value.
    int16_t one = 1;
    EXPECT_EQ(h.set_param(VIRTUALIZER_PARAM_STRENGTH_SUPPORTED, &one, 2), -EINVAL);

    struct angles_case {
        uint32_t mask, device;
        int32_t status;
        std::vector<int32_t> want;
    };
    const angles_case cases[] = {
        {0x3, AUDIO_DEVICE_OUT_WIRED_HEADPHONE, 0, {1, -30, 0, 2, 30, 0}},
        {0x3, AUDIO_DEVICE_OUT_SPEAKER, 0, {1, -30, 0, 2, 30, 0}},
        {0x3f, AUDIO_DEVICE_OUT_WIRED_HEADPHONE, 0, {1, -30, 0, 2, 30, 0, 4, 0, 0, 8, 0, 0, 16, -110, 0, 32, 110, 0}},
        {0x63f, AUDIO_DEVICE_OUT_BLUETOOTH_A2DP,
         0,
         {1, -30, 0, 2, 30, 0, 4, 0, 0, 8, 0, 0, 16, -110, 0, 32, 110, 0, 0x200, -110, 0, 0x400, 110, 0}},
        {0x3f, AUDIO_DEVICE_OUT_SPEAKER, -EINVAL, {}},     // the loudspeaker strategy takes stereo only
        {0x7f, AUDIO_DEVICE_OUT_WIRED_HEADPHONE, -EINVAL, {}},  // a layout the effect does not take
        {0x3, AUDIO_DEVICE_OUT_HDMI, -EINVAL, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        std::vector<uint8_t> got;
        ASSERT_EQ(h.get_param({VIRTUALIZER_PARAM_VIRTUAL_SPEAKER_ANGLES, static_cast<int32_t>(c.mask),
                               static_cast<int32_t>(c.device)},
                              got, 128),
                  c.status);
        std::vector<int32_t> a(got.size() / 4);
        if (!got.empty()) std::memcpy(a.data(), got.data(), got.size());
        EXPECT_EQ(a, c.want);
    }
    // SET_DEVICE picks the strategy; devices that are neither change nothing.
    uint32_t dev = AUDIO_DEVICE_OUT_SPEAKER;
    EXPECT_EQ(h.cmd(EFFECT_CMD_SET_DEVICE, 4, &dev), 0);
    EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_VIRTUALIZATION_MODE), static_cast<int32_t>(AUDIO_DEVICE_OUT_SPEAKER));
    dev = AUDIO_DEVICE_OUT_HDMI;
    EXPECT_EQ(h.cmd(EFFECT_CMD_SET_DEVICE, 4, &dev), 0);
    EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_VIRTUALIZATION_MODE), static_cast<int32_t>(AUDIO_DEVICE_OUT_SPEAKER));
    dev = AUDIO_DEVICE_OUT_BLUETOOTH_A2DP_HEADPHONES;
    EXPECT_EQ(h.cmd(EFFECT_CMD_SET_DEVICE, 4, &dev), 0);
    EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_VIRTUALIZATION_MODE), static_cast<int32_t>(AUDIO_DEVICE_OUT_WIRED_HEADPHONE));
    // SET_VOLUME accepted, ignored; SET_AUDIO_MODE accepted.
    uint32_t vol[2] = {1u << 24, 1u << 24};
    uint32_t rs = 8;
    uint32_t vreply[2] = {7, 7};
    EXPECT_EQ((*h.handle())->command(h.handle(), EFFECT_CMD_SET_VOLUME, 8, vol, &rs, vreply), 0);
    uint32_t audio_mode = 0;
    EXPECT_EQ(h.cmd(EFFECT_CMD_SET_AUDIO_MODE, 4, &audio_mode), 0);

    // Deferred: nothing changes until the commit.
    std::vector<uint8_t> b(12 + 4 + 4);
    const effect_param_t head{0, 4, 2};
    const int32_t id = VIRTUALIZER_PARAM_STRENGTH;
    const int16_t val = 250;
    std::memcpy(b.data(), &head, 12);
    std::memcpy(b.data() + 12, &id, 4);
    std::memcpy(b.data() + 16, &val, 2);
    EXPECT_EQ(h.cmd(EFFECT_CMD_SET_PARAM_DEFERRED, 18, b.data()), 0);
    ASSERT_EQ(h.get_param({VIRTUALIZER_PARAM_STRENGTH}, v), 0);
    std::memcpy(&s, v.data(), 2);
    EXPECT_EQ(s, 1000);
    EXPECT_EQ(h.status_cmd(EFFECT_CMD_SET_PARAM_COMMIT), 0);
    ASSERT_EQ(h.get_param({VIRTUALIZER_PARAM_STRENGTH}, v), 0);
    std::memcpy(&s, v.data(), 2);
    EXPECT_EQ(s, 250);

    // GET_CONFIG returns what SET_CONFIG took.
    effect_config_t c{};
    rs = sizeof c;
    ASSERT_EQ((*h.handle())->command(h.handle(), EFFECT_CMD_GET_CONFIG, 0, nullptr, &rs, &c), 0);
    EXPECT_EQ(rs, sizeof c);
    EXPECT_EQ(c.inputCfg.samplingRate, 48000u);
    EXPECT_EQ(c.inputCfg.channels, AUDIO_CHANNEL_OUT_STEREO);
    EXPECT_EQ(c.outputCfg.format, AUDIO_FORMAT_PCM_FLOAT);
    EXPECT_EQ(c.outputCfg.accessMode, EFFECT_BUFFER_ACCESS_WRITE);
}

// Bad input: -EINVAL, and nothing written beyond the reply size given.
struct bad_case {
    const char *what;
    uint32_t code;
    std::vector<uint8_t> data;  // the command's bytes
    uint32_t size;              // the size the command states
    bool null_data;
    uint32_t reply_room;  // the reply size given
    bool null_reply_size;
};

std::vector<uint8_t> bytes_of(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

std::vector<uint8_t> param_block(uint32_t psize, uint32_t vsize, std::vector<int32_t> words) {
    std::vector<uint8_t> b(12 + words.size() * 4);
    const effect_param_t head{0, psize, vsize};
    std::memcpy(b.data(), &head, 12);
    if (!words.empty()) std::memcpy(b.data() + 12, words.data(), words.size() * 4);
    return b;
}

effect_config_t bad_config(void (*change)(effect_config_t &)) {
    effect_config_t c = host::config(AUDIO_CHANNEL_OUT_STEREO, 48000, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE);
    change(c);
    return c;
}

std::vector<bad_case> bad_cases() {
    const uint32_t cfg = sizeof(effect_config_t);
    auto config_case = [&](const char *what, void (*change)(effect_config_t &)) {
        const effect_config_t c = bad_config(change);
        return bad_case{what, EFFECT_CMD_SET_CONFIG, bytes_of(&c, sizeof c), cfg, false, 4, false};
    };
    const effect_config_t good = bad_config([](effect_config_t &) {});
    const auto strength = param_block(4, 2, {VIRTUALIZER_PARAM_STRENGTH, 500});
    return {
        {"INIT with data", EFFECT_CMD_INIT, {0, 0, 0, 0}, 4, false, 4, false},
        {"INIT, reply too small", EFFECT_CMD_INIT, {}, 0, true, 3, false},
        {"INIT, no reply size", EFFECT_CMD_INIT, {}, 0, true, 4, true},
        {"SET_CONFIG short", EFFECT_CMD_SET_CONFIG, bytes_of(&good, sizeof good), cfg - 1, false, 4, false},
        {"SET_CONFIG oversized", EFFECT_CMD_SET_CONFIG, std::vector<uint8_t>(cfg + 8), cfg + 8, false, 4, false},
        {"SET_CONFIG null data", EFFECT_CMD_SET_CONFIG, {}, cfg, true, 4, false},
        {"SET_CONFIG, reply too small", EFFECT_CMD_SET_CONFIG, bytes_of(&good, sizeof good), cfg, false, 2, false},
        config_case("32000 Hz", [](effect_config_t &c) { c.inputCfg.samplingRate = c.outputCfg.samplingRate = 32000; }),
        config_case("rates differ", [](effect_config_t &c) { c.outputCfg.samplingRate = 44100; }),
        config_case("5.1 output", [](effect_config_t &c) { c.outputCfg.channels = 0x3f; }),
        config_case("stereo with LFE in", [](effect_config_t &c) { c.inputCfg.channels = 0xb; }),
        config_case("32-bit samples",
                    [](effect_config_t &c) { c.inputCfg.format = c.outputCfg.format = AUDIO_FORMAT_PCM_32_BIT; }),
        config_case("formats differ", [](effect_config_t &c) { c.outputCfg.format = AUDIO_FORMAT_PCM_16_BIT; }),
        config_case("output access read", [](effect_config_t &c) { c.outputCfg.accessMode = EFFECT_BUFFER_ACCESS_READ; }),
        config_case("input access 3", [](effect_config_t &c) { c.inputCfg.accessMode = 3; }),
        {"GET_CONFIG, reply too small", EFFECT_CMD_GET_CONFIG, {}, 0, true, cfg - 1, false},
        {"GET_CONFIG with data", EFFECT_CMD_GET_CONFIG, {1, 2, 3, 4}, 4, false, cfg, false},
        {"ENABLE, reply too small", EFFECT_CMD_ENABLE, {}, 0, true, 3, false},
        {"DISABLE with data", EFFECT_CMD_DISABLE, {0, 0, 0, 0}, 4, false, 4, false},
        {"SET_PARAM short", EFFECT_CMD_SET_PARAM, strength, 17, false, 4, false},
        {"SET_PARAM header only", EFFECT_CMD_SET_PARAM, strength, 11, false, 4, false},
        {"SET_PARAM oversized", EFFECT_CMD_SET_PARAM, param_block(4, 2, {1, 500, 0}), 24, false, 4, false},
        {"SET_PARAM psize overruns", EFFECT_CMD_SET_PARAM, param_block(0xfffffff0u, 2, {1, 500}), 20, false, 4, false},
        {"SET_PARAM vsize overruns", EFFECT_CMD_SET_PARAM, param_block(4, 0xfffffffcu, {1, 500}), 20, false, 4, false},
        {"SET_PARAM null data", EFFECT_CMD_SET_PARAM, {}, 18, true, 4, false},
        {"SET_PARAM, no reply", EFFECT_CMD_SET_PARAM, strength, 18, false, 0, false},
        {"GET_PARAM psize overruns", EFFECT_CMD_GET_PARAM, param_block(8, 0, {1}), 16, false, 64, false},
        {"GET_PARAM no parameter", EFFECT_CMD_GET_PARAM, param_block(0, 0, {}), 12, false, 64, false},
        {"GET_PARAM, reply too small for the value", EFFECT_CMD_GET_PARAM, param_block(4, 2, {1}), 16, false, 17,
         false},
        {"GET_PARAM, angles reply too small", EFFECT_CMD_GET_PARAM, param_block(12, 0, {2, 0x3f, 8}), 24, false,
         12 + 12 + 5 * 12, false},
        {"GET_PARAM, angles with a short parameter", EFFECT_CMD_GET_PARAM, param_block(8, 0, {2, 0x3}), 20, false, 64,
         false},
        {"GET_PARAM, no reply size", EFFECT_CMD_GET_PARAM, param_block(4, 2, {1}), 16, false, 64, true},
        {"SET_DEVICE oversized", EFFECT_CMD_SET_DEVICE, {2, 0, 0, 0, 0, 0, 0, 0}, 8, false, 0, false},
        {"SET_DEVICE short", EFFECT_CMD_SET_DEVICE, {2, 0}, 2, false, 0, false},
        {"SET_VOLUME empty", EFFECT_CMD_SET_VOLUME, {}, 0, true, 8, false},
        {"SET_AUDIO_MODE short", EFFECT_CMD_SET_AUDIO_MODE, {0}, 1, false, 0, false},
        {"OFFLOAD short", EFFECT_CMD_OFFLOAD, {0, 0, 0, 0}, 4, false, 4, false},
        {"DUMP null data", EFFECT_CMD_DUMP, {}, 4, true, 0, false},
        {"unknown command", 99, {}, 0, true, 4, false},
    };
}

TEST(AndroidEffect, BadInputIsRefusedAndNothingIsWrittenBeyondTheReply) {
    constexpr uint8_t kGuard = 0xa5;
    constexpr size_t kGuardBytes = 64;
    for (const bad_case &c : bad_cases()) {
        SCOPED_TRACE(c.what);
        host h;
        h.start(AUDIO_CHANNEL_OUT_STEREO, 48000, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE, false);
        effect_config_t before{};
        uint32_t rs = sizeof before;
        ASSERT_EQ((*h.handle())->command(h.handle(), EFFECT_CMD_GET_CONFIG, 0, nullptr, &rs, &before), 0);
        std::vector<uint8_t> data = c.data;
        data.resize(std::max<size_t>(data.size(), c.size) + kGuardBytes, kGuard);
        std::vector<uint8_t> reply(c.reply_room + kGuardBytes, kGuard);
        uint32_t reply_size = c.reply_room;
        const int32_t r = (*h.handle())->command(h.handle(), c.code, c.size, c.null_data ? nullptr : data.data(),
                                                 c.null_reply_size ? nullptr : &reply_size, reply.data());
        EXPECT_EQ(r, -EINVAL);
        EXPECT_TRUE(std::all_of(reply.begin() + c.reply_room, reply.end(), [](uint8_t b) { return b == kGuard; }));
        EXPECT_LE(reply_size, c.reply_room);
        // Nothing changed.
        effect_config_t after{};
        rs = sizeof after;
        ASSERT_EQ((*h.handle())->command(h.handle(), EFFECT_CMD_GET_CONFIG, 0, nullptr, &rs, &after), 0);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
        std::vector<uint8_t> v;
        ASSERT_EQ(h.get_param({VIRTUALIZER_PARAM_STRENGTH}, v), 0);
        EXPECT_EQ(v, (std::vector<uint8_t>{0xe8, 0x03}));  // 1000
    }
}

TEST(AndroidEffect, BadCallsOutsideCommands) {
    const audio_effect_library_t *lib = library();
    ASSERT_NE(lib, nullptr);
    effect_uuid_t other = kOurs;
    other.node[5] ^= 1;
    effect_handle_t h = reinterpret_cast<effect_handle_t>(0x1234);
    EXPECT_EQ(lib->create_effect(&other, 0, 0, &h), -EINVAL);
    EXPECT_EQ(h, reinterpret_cast<effect_handle_t>(0x1234));
    EXPECT_EQ(lib->create_effect(&kVirtualizer, 0, 0, &h), -EINVAL);
    EXPECT_EQ(lib->create_effect(nullptr, 0, 0, &h), -EINVAL);
    EXPECT_EQ(lib->create_effect(&kOurs, 0, 0, nullptr), -EINVAL);
    effect_descriptor_t d;
    std::memset(&d, kFade & 0xff, sizeof d);
    const effect_descriptor_t untouched = d;
    EXPECT_EQ(lib->get_descriptor(&other, &d), -EINVAL);
    EXPECT_EQ(std::memcmp(&d, &untouched, sizeof d), 0);
    EXPECT_EQ(lib->get_descriptor(nullptr, &d), -EINVAL);
    EXPECT_EQ(lib->get_descriptor(&kOurs, nullptr), -EINVAL);
    EXPECT_EQ(lib->release_effect(nullptr), -EINVAL);

    host x;
    ASSERT_TRUE(x.ok());
    // Before INIT only INIT is taken.
    effect_config_t c = host::config(AUDIO_CHANNEL_OUT_STEREO, 48000, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE);
    EXPECT_EQ(x.set_config(c), -EINVAL);
    EXPECT_EQ(x.status_cmd(EFFECT_CMD_ENABLE), -EINVAL);
    std::vector<float> buf(2 * 192);
    EXPECT_EQ(x.process(buf.data(), buf.data(), 192), -EINVAL);
    x.start(AUDIO_CHANNEL_OUT_STEREO, 48000);
    EXPECT_EQ((*x.handle())->process(x.handle(), nullptr, nullptr), -EINVAL);
    audio_buffer_t a{}, b{};
    a.frameCount = 192;
    b.frameCount = 191;
    a.raw = b.raw = buf.data();
    EXPECT_EQ((*x.handle())->process(x.handle(), &a, &b), -EINVAL);
    b.frameCount = 192;
    b.raw = nullptr;
    EXPECT_EQ((*x.handle())->process(x.handle(), &a, &b), -EINVAL);
    EXPECT_EQ((*x.handle())->get_descriptor(x.handle(), nullptr), -EINVAL);
}

// Library version 3.1: an effect of the <deviceEffects> section is made
// with the device port it is attached to, and then driven like any other.
// The platform attaches post-processing effects only to a device: the
// device effect's descriptor says so; the session effect's stays an insert.
TEST(AndroidEffect, DeviceEffectCreatedWithItsPort) {
    const audio_effect_library_t *lib = library();
    ASSERT_NE(lib, nullptr);
    effect_descriptor_t session_d, device_d;
    ASSERT_EQ(lib->get_descriptor(&kOurs, &session_d), 0);
    ASSERT_EQ(lib->get_descriptor(&kOursDevice, &device_d), 0);
    EXPECT_TRUE(same(device_d.type, kVirtualizer));
    EXPECT_TRUE(same(device_d.uuid, kOursDevice));
    EXPECT_EQ(device_d.flags & 7u, EFFECT_FLAG_TYPE_POST_PROC);
    EXPECT_EQ(session_d.flags & 7u, EFFECT_FLAG_TYPE_INSERT);
    EXPECT_EQ(device_d.apiVersion, session_d.apiVersion);
    EXPECT_STRNE(device_d.name, session_d.name);
    effect_handle_t h = nullptr;
    ASSERT_EQ(lib->create_effect_3_1(&kOursDevice, AUDIO_SESSION_DEVICE, AUDIO_IO_HANDLE_NONE, 17, &h), 0);
    ASSERT_NE(h, nullptr);
    effect_descriptor_t d;
    ASSERT_EQ((*h)->get_descriptor(h, &d), 0);
    EXPECT_EQ(std::memcmp(&d, &device_d, sizeof d), 0);
    int32_t status = -1;
    uint32_t rs = 4;
    ASSERT_EQ((*h)->command(h, EFFECT_CMD_INIT, 0, nullptr, &rs, &status), 0);
    EXPECT_EQ(status, 0);
    effect_config_t c = host::config(AUDIO_CHANNEL_OUT_STEREO, 48000, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE);
    rs = 4;
    ASSERT_EQ((*h)->command(h, EFFECT_CMD_SET_CONFIG, sizeof c, &c, &rs, &status), 0);
    EXPECT_EQ(status, 0);
    rs = 4;
    ASSERT_EQ((*h)->command(h, EFFECT_CMD_ENABLE, 0, nullptr, &rs, &status), 0);
    // It plays as a session's effect does.
    const auto in = test_signal(2, 9000, 13);
    std::vector<float> got(in.size());
    std::vector<float> src = in;
    for (size_t f = 0; f < 9000; f += 192) {
        const size_t n = std::min<size_t>(192, 9000 - f);
        audio_buffer_t a{}, b{};
        a.frameCount = b.frameCount = n;
        a.raw = src.data() + 2 * f;
        b.raw = got.data() + 2 * f;
        ASSERT_EQ((*h)->process(h, &a, &b), 0);
    }
    expect_equal_after_fade(got, floats_of(reference_words(words_of(in), AUDIO_CHANNEL_OUT_STEREO, 48000)));
    // The dump names the session and the port.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int32_t fd = fds[1];
    EXPECT_EQ((*h)->command(h, EFFECT_CMD_DUMP, 4, &fd, nullptr, nullptr), 0);
    close(fds[1]);
    char text[512] = {};
    const ssize_t n = read(fds[0], text, sizeof text - 1);
    close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::strstr(text, "session -2, device port 17"), nullptr) << text;
    EXPECT_EQ(lib->release_effect(h), 0);
    // The 3.0 entry gives no port.
    ASSERT_EQ(lib->create_effect(&kOurs, 5, 7, &h), 0);
    ASSERT_EQ((*h)->get_descriptor(h, &d), 0);
    EXPECT_EQ(std::memcmp(&d, &session_d, sizeof d), 0);
    ASSERT_EQ(pipe(fds), 0);
    fd = fds[1];
    EXPECT_EQ((*h)->command(h, EFFECT_CMD_DUMP, 4, &fd, nullptr, nullptr), 0);
    close(fds[1]);
    std::memset(text, 0, sizeof text);
    ASSERT_GT(read(fds[0], text, sizeof text - 1), 0);
    close(fds[0]);
    EXPECT_NE(std::strstr(text, "session 5, device port 0"), nullptr) << text;
    EXPECT_EQ(lib->release_effect(h), 0);
    // Refused as create_effect refuses.
    effect_uuid_t other = kOurs;
    other.timeLow ^= 1;
    h = reinterpret_cast<effect_handle_t>(0x1234);
    EXPECT_EQ(lib->create_effect_3_1(&other, AUDIO_SESSION_DEVICE, 0, 17, &h), -EINVAL);
    EXPECT_EQ(lib->create_effect_3_1(nullptr, AUDIO_SESSION_DEVICE, 0, 17, &h), -EINVAL);
    EXPECT_EQ(h, reinterpret_cast<effect_handle_t>(0x1234));
    EXPECT_EQ(lib->create_effect_3_1(&kOurs, AUDIO_SESSION_DEVICE, 0, 17, nullptr), -EINVAL);
}

// Handles the library did not make, or has released: every entry point
// refuses them with -EINVAL and touches nothing behind them (the sanitizer
// build reports any read of the freed or foreign memory).
TEST(AndroidEffect, ForeignAndReleasedHandlesAreRefused) {
    const audio_effect_library_t *lib = library();
    ASSERT_NE(lib, nullptr);
    host live;
    live.start(AUDIO_CHANNEL_OUT_STEREO, 48000);
    const effect_interface_s &itf = **live.handle();  // the functions to call with foreign handles

    effect_handle_t released = nullptr;
    ASSERT_EQ(lib->create_effect(&kOurs, 1, 2, &released), 0);
    ASSERT_EQ(lib->release_effect(released), 0);
    // A heap copy of a live handle's contents: looks like one, is not one.
    auto *copy = new effect_interface_s *(*live.handle());
    // Freed memory that once held such a copy.
    auto *to_free = new effect_interface_s *(*live.handle());
    volatile uintptr_t freed = reinterpret_cast<uintptr_t>(to_free);  // kept only as an address
    delete to_free;
    const uintptr_t real = reinterpret_cast<uintptr_t>(live.handle());
    struct foreign_case {
        const char *what;
        effect_handle_t h;
    };
    const foreign_case cases[] = {
        {"released", released},
        {"a copy elsewhere", reinterpret_cast<effect_handle_t>(copy)},
        {"freed", reinterpret_cast<effect_handle_t>(freed)},
        {"inside a live slot", reinterpret_cast<effect_handle_t>(real + sizeof(void *))},
        {"one byte into a live slot", reinterpret_cast<effect_handle_t>(real + 1)},
        {"null", nullptr},
    };
    for (const foreign_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> in(2 * 64, 0.5f), out(2 * 64, 0.25f);
        audio_buffer_t a{}, b{};
        a.frameCount = b.frameCount = 64;
        a.raw = in.data();
        b.raw = out.data();
        EXPECT_EQ(itf.process(c.h, &a, &b), -EINVAL);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.25f; }));
        int32_t status = 12345;
        uint32_t rs = 4;
        EXPECT_EQ(itf.command(c.h, EFFECT_CMD_INIT, 0, nullptr, &rs, &status), -EINVAL);
        EXPECT_EQ(status, 12345);
        EXPECT_EQ(rs, 4u);
        effect_descriptor_t d;
        std::memset(&d, 0x5a, sizeof d);
        const effect_descriptor_t untouched = d;
        EXPECT_EQ(itf.get_descriptor(c.h, &d), -EINVAL);
        EXPECT_EQ(std::memcmp(&d, &untouched, sizeof d), 0);
        EXPECT_EQ(lib->release_effect(c.h), -EINVAL);
    }
    // The framework calls through the handle itself: a released one still
    // leads to functions that refuse it.
    ASSERT_NE(*released, nullptr);
    int32_t status = 12345;
    uint32_t rs = 4;
    EXPECT_EQ((*released)->command(released, EFFECT_CMD_INIT, 0, nullptr, &rs, &status), -EINVAL);
    EXPECT_EQ(status, 12345);
    effect_descriptor_t d;
    EXPECT_EQ((*released)->get_descriptor(released, &d), -EINVAL);
    EXPECT_EQ(*copy, *live.handle());  // not written either
    delete copy;
    // The live instance is unharmed by all that.
    std::vector<float> src = test_signal(2, 4000), dst(src.size());
    EXPECT_EQ(live.process(src.data(), dst.data(), 256), 0);
}

// The instance table: every slot can be taken; past that create refuses
// with -ENOMEM and hands out nothing; a released slot is taken last, so a
// stale handle stays refused while new instances are made.
TEST(AndroidEffect, InstanceTableFillsAndReusesSlotsLast) {
    const audio_effect_library_t *lib = library();
    ASSERT_NE(lib, nullptr);
    constexpr int kSlots = orbis_android::kInstanceSlots;
    std::vector<effect_handle_t> handles;
    for (int i = 0; i < kSlots; ++i) {
        effect_handle_t h = nullptr;
        ASSERT_EQ(lib->create_effect(&kOurs, i, 1, &h), 0) << i;
        handles.push_back(h);
    }
    std::vector<effect_handle_t> sorted = handles;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());  // all different
    effect_handle_t extra = reinterpret_cast<effect_handle_t>(0x1234);
    EXPECT_EQ(lib->create_effect(&kOurs, 99, 1, &extra), -ENOMEM);
    EXPECT_EQ(extra, reinterpret_cast<effect_handle_t>(0x1234));
    // Free two; the next two creations take exactly those, in table order.
    const effect_handle_t stale = handles[10];
    ASSERT_EQ(lib->release_effect(handles[10]), 0);
    ASSERT_EQ(lib->release_effect(handles[40]), 0);
    EXPECT_EQ(lib->release_effect(stale), -EINVAL);
    effect_handle_t a = nullptr, b = nullptr;
    ASSERT_EQ(lib->create_effect(&kOurs, 100, 1, &a), 0);
    ASSERT_EQ(lib->create_effect(&kOurs, 101, 1, &b), 0);
    EXPECT_EQ(a, handles[10]);
    EXPECT_EQ(b, handles[40]);
    for (effect_handle_t h : handles) EXPECT_EQ(lib->release_effect(h), 0);
    // Slots are taken in turn round the table: with the table empty, the
    // next kSlots - 1 instances all avoid the slot taken last (b's).
    const effect_handle_t last = b;
    std::vector<effect_handle_t> next;
    for (int i = 0; i < kSlots - 1; ++i) {
        effect_handle_t h = nullptr;
        ASSERT_EQ(lib->create_effect(&kOurs, i, 1, &h), 0);
        EXPECT_NE(h, last) << i;
        next.push_back(h);
    }
    EXPECT_EQ(lib->release_effect(last), -EINVAL);
    for (effect_handle_t h : next) EXPECT_EQ(lib->release_effect(h), 0);
}

// An ordinary mixer thread of a multichannel device configures the effect
// with its own layout on both sides: the input passes through unchanged,
// bit for bit, written or added, in place or not, and the effect reports
// that it does not virtualize.
TEST(AndroidEffect, MultichannelOutputPassesTheInputThrough) {
    struct pass_case {
        uint32_t mask;
        uint8_t format, access;
    };
    const pass_case cases[] = {
        {0x33, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE},
        {kMask51, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE},
        {kMask71, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE},
        {AUDIO_CHANNEL_OUT_5POINT1_SIDE, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE},
        {0x107, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_ACCUMULATE},
        {0x13f, AUDIO_FORMAT_PCM_16_BIT, EFFECT_BUFFER_ACCESS_WRITE},
        {kMask71, AUDIO_FORMAT_PCM_16_BIT, EFFECT_BUFFER_ACCESS_ACCUMULATE},
        {kMask51, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_ACCUMULATE},
        {kMask714, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE},  // layouts the effect does not virtualize
        {kMask512, AUDIO_FORMAT_PCM_16_BIT, EFFECT_BUFFER_ACCESS_ACCUMULATE},
    };
    for (const pass_case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "mask 0x" << c.mask << " format " << +c.format << " access "
                                        << +c.access);
        const int ch = std::popcount(c.mask);
        const int frames = 6000;
        const bool add = c.access == EFFECT_BUFFER_ACCESS_ACCUMULATE;
        host h;
        h.start(c.mask, 48000, c.format, c.access, true, c.mask);
        EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_VIRTUALIZATION_MODE), static_cast<int32_t>(AUDIO_DEVICE_NONE));
        EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_STRENGTH_SUPPORTED), 0);
        effect_config_t got_cfg{};
        uint32_t rs = sizeof got_cfg;
        ASSERT_EQ((*h.handle())->command(h.handle(), EFFECT_CMD_GET_CONFIG, 0, nullptr, &rs, &got_cfg), 0);
        EXPECT_EQ(got_cfg.outputCfg.channels, c.mask);
        const auto x = test_signal(ch, frames, 17);
        const size_t n = x.size();
        auto check = [&](auto sample) {
            using T = decltype(sample);
            std::vector<T> in(n), bed(n), want(n);
            for (size_t i = 0; i < n; ++i) {
                if constexpr (std::is_same_v<T, float>) {
                    in[i] = x[i];
                    bed[i] = add ? static_cast<float>(i % 5) * 0.1f - 0.2f : 0.0f;
                    want[i] = add ? bed[i] + in[i] : in[i];
                } else {
                    in[i] = static_cast<int16_t>(std::lround(std::clamp(x[i], -1.0f, 1.0f) * 32767.0f));
                    bed[i] = static_cast<int16_t>(add ? (i % 3 == 0 ? 32000 : -1000) : 0);
                    want[i] = static_cast<int16_t>(add ? std::clamp(bed[i] + in[i], -32768, 32767) : in[i]);
                }
            }
            // Separate buffers in 192-frame blocks, the second half in place.
            std::vector<T> out = bed;
            size_t f = 0;
            for (size_t k = 0; f < static_cast<size_t>(frames) / 2; f += k) {
                k = std::min<size_t>(192, frames / 2 - f);
                ASSERT_EQ(h.process(in.data() + f * ch, out.data() + f * ch, k), 0);
            }
            std::vector<T> buf = in;  // in place: the buffer holds the input
            for (size_t k = 0; f < static_cast<size_t>(frames); f += k) {
                k = std::min<size_t>(480, frames - f);
                if (add) {
                    // Accumulate in place is no use to the framework; the
                    // output buffer here is the bed, separately.
                    ASSERT_EQ(h.process(in.data() + f * ch, out.data() + f * ch, k), 0);
                } else {
                    ASSERT_EQ(h.process(buf.data() + f * ch, buf.data() + f * ch, k), 0);
                    std::copy(buf.begin() + static_cast<long>(f * ch), buf.begin() + static_cast<long>((f + k) * ch),
                              out.begin() + static_cast<long>(f * ch));
                }
            }
            EXPECT_EQ(std::memcmp(out.data(), want.data(), n * sizeof(T)), 0);
            // DISABLE: the next block is still passed and is the last; then
            // nothing is written until ENABLE.
            ASSERT_EQ(h.status_cmd(EFFECT_CMD_DISABLE), 0);
            std::vector<T> last = bed;
            EXPECT_EQ(h.process(in.data(), last.data(), 192), -ENODATA);
            EXPECT_EQ(std::memcmp(last.data(), want.data(), 192 * ch * sizeof(T)), 0);
            std::vector<T> untouched(bed.size(), T{3});
            EXPECT_EQ(h.process(in.data(), untouched.data(), 192), -ENODATA);
            EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](T v) { return v == T{3}; }));
            ASSERT_EQ(h.status_cmd(EFFECT_CMD_ENABLE), 0);
            std::vector<T> again = bed;
            EXPECT_EQ(h.process(in.data(), again.data(), 192), 0);
            EXPECT_EQ(std::memcmp(again.data(), want.data(), 192 * ch * sizeof(T)), 0);
        };
        if (c.format == AUDIO_FORMAT_PCM_FLOAT) {
            check(0.0f);
        } else {
            check(int16_t{0});
        }
    }
}

// The mixer-thread configurations and the spatializer-stage one: which
// SET_CONFIG takes, and how the effect then reports itself.
TEST(AndroidEffect, MixerThreadConfigurations) {
    struct config_case {
        uint32_t in, out;
        int32_t status;
        int32_t mode;       // VIRTUALIZATION_MODE once enabled
        int32_t strength;   // STRENGTH_SUPPORTED
    };
    const int32_t none = AUDIO_DEVICE_NONE, phones = AUDIO_DEVICE_OUT_WIRED_HEADPHONE;
    const config_case cases[] = {
        {0x3, 0x3, 0, phones, 1},          // a stereo mixer thread: virtualized
        {0x33, 0x33, 0, none, 0},          // multichannel threads: passed through
        {0x3f, 0x3f, 0, none, 0},
        {0x63f, 0x63f, 0, none, 0},
        {0x60f, 0x60f, 0, none, 0},
        {0x637, 0x637, 0, none, 0},
        {kMask714, kMask714, 0, none, 0},  // layouts the effect does not virtualize pass too
        {kMask512, kMask512, 0, none, 0},
        {0x7f, 0x7f, 0, none, 0},
        {0x3f, 0x3, 0, phones, 1},         // multichannel in, stereo out: virtualized
        {0x60f, 0x3, 0, phones, 1},        // 5.1 with side channels, as 5.1
        {0x603, 0x3, 0, phones, 1},        // quad with side channels, as quad
        // Refused: the effect keeps the stereo configuration it had.
        {0x7f, 0x3, -EINVAL, phones, 1},     // a layout the effect does not take
        {kMask714, 0x3, -EINVAL, phones, 1},
        {0x8000000f, 0x8000000f, -EINVAL, phones, 1},  // an index mask
        {0x70f, 0x3, -EINVAL, phones, 1},    // side pair with a back centre: not taken
        {0x3f, 0x63f, -EINVAL, phones, 1},   // different multichannel layouts
        {0x3, 0x3f, -EINVAL, phones, 1},     // up-mix
        {0x63f, 0x3f, -EINVAL, phones, 1},
    };
    for (const config_case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.in << " -> 0x" << c.out);
        host h;
        ASSERT_TRUE(h.ok());
        ASSERT_EQ(h.status_cmd(EFFECT_CMD_INIT), 0);
        EXPECT_EQ(h.set_config(host::config(c.in, 48000, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE, c.out)),
                  c.status);
        ASSERT_EQ(h.status_cmd(EFFECT_CMD_ENABLE), 0);
        EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_VIRTUALIZATION_MODE), c.mode);
        EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_STRENGTH_SUPPORTED), c.strength);
    }
}

// 5.1 with side channels in, stereo out: the effect's 5.1 on the same
// frames.
TEST(AndroidEffect, FivePointOneSideIsTakenAsFivePointOne) {
    const auto in = test_signal(6, 15000, 23);
    host h;
    h.start(AUDIO_CHANNEL_OUT_5POINT1_SIDE, 48000);
    const auto got = h.run(in, 6);
    expect_equal_after_fade(got, floats_of(reference_words(words_of(in), kMask51, 48000)));
}

// SET_DEVICE by audio policy's device categories, compared as values:
// headsets and headphones take the headphone strategy, loudspeakers the
// loudspeaker one, every other device leaves the strategy as it was.
TEST(AndroidEffect, SetDeviceFollowsTheDeviceCategories) {
    enum category { phones, speaker, keep };
    struct device_case {
        const char *name;
        uint32_t device;
        category want;
    };
    const device_case cases[] = {
        {"WIRED_HEADSET", 0x4, phones},
        {"WIRED_HEADPHONE", 0x8, phones},
        {"BLUETOOTH_SCO", 0x10, phones},
        {"BLUETOOTH_SCO_HEADSET", 0x20, phones},
        {"BLUETOOTH_A2DP", 0x80, phones},
        {"BLUETOOTH_A2DP_HEADPHONES", 0x100, phones},
        {"USB_HEADSET", 0x4000000, phones},
        {"BLE_HEADSET", 0x20000000, phones},
        {"BLE_BROADCAST", 0x20000002, phones},
        {"SPEAKER", 0x2, speaker},
        {"SPEAKER_SAFE", 0x400000, speaker},
        {"BLUETOOTH_SCO_CARKIT", 0x40, speaker},
        {"BLUETOOTH_A2DP_SPEAKER", 0x200, speaker},
        {"USB_ACCESSORY", 0x2000, speaker},
        {"REMOTE_SUBMIX", 0x8000, speaker},
        {"BLE_SPEAKER", 0x20000001, speaker},
        {"NONE", 0x0, keep},
        {"EARPIECE", 0x1, keep},
        {"HDMI", 0x400, keep},
        {"USB_DEVICE", 0x4000, keep},
        {"LINE", 0x20000, keep},
        {"HDMI_ARC", 0x40000, keep},
        {"HDMI_EARC", 0x40001, keep},  // a value, though its low bit is EARPIECE's
        {"HEARING_AID", 0x8000000, keep},
        {"ECHO_CANCELLER", 0x10000000, keep},
        {"BUS", 0x1000000, keep},
        {"SPEAKER | WIRED_HEADSET", 0x6, keep},  // two devices: neither category
        {"WIRED_HEADSET | WIRED_HEADPHONE", 0xc, keep},
        {"BLE_SPEAKER | WIRED_HEADSET", 0x20000001 | 0x4, keep},
        {"BLE value beyond the named", 0x20000003, keep},
        {"the default device bit", 0x40000000, keep},
    };
    const int32_t mode_of[] = {static_cast<int32_t>(AUDIO_DEVICE_OUT_WIRED_HEADPHONE),
                               static_cast<int32_t>(AUDIO_DEVICE_OUT_SPEAKER)};
    host h;
    h.start(AUDIO_CHANNEL_OUT_STEREO, 48000);
    for (const device_case &c : cases) {
        SCOPED_TRACE(c.name);
        // From each strategy in turn: the device's, or the one it had.
        for (int from = 0; from < 2; ++from) {
            uint32_t first = from == 0 ? AUDIO_DEVICE_OUT_WIRED_HEADPHONE : AUDIO_DEVICE_OUT_SPEAKER;
            ASSERT_EQ(h.cmd(EFFECT_CMD_SET_DEVICE, 4, &first), 0);
            ASSERT_EQ(h.get_u32(VIRTUALIZER_PARAM_VIRTUALIZATION_MODE), mode_of[from]);
            uint32_t dev = c.device;
            EXPECT_EQ(h.cmd(EFFECT_CMD_SET_DEVICE, 4, &dev), 0);
            EXPECT_EQ(h.get_u32(VIRTUALIZER_PARAM_VIRTUALIZATION_MODE), mode_of[c.want == keep ? from : c.want]);
        }
        // Forcing a mode takes the same categories.
        uint32_t dev = c.device;
        EXPECT_EQ(h.set_param(VIRTUALIZER_PARAM_FORCE_VIRTUALIZATION_MODE, &dev, 4),
                  c.want == keep && c.device != AUDIO_DEVICE_NONE ? -EINVAL : 0);
        uint32_t off = AUDIO_DEVICE_NONE;
        ASSERT_EQ(h.set_param(VIRTUALIZER_PARAM_FORCE_VIRTUALIZATION_MODE, &off, 4), 0);
    }
    // The strategy really changes the sound, not only the answer: a
    // Bluetooth LE loudspeaker before the start plays the loudspeaker preset.
    const auto in = test_signal(2, 12000, 29);
    host s;
    s.start(AUDIO_CHANNEL_OUT_STEREO, 48000, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE, false);
    uint32_t ble_speaker = AUDIO_DEVICE_OUT_BLE_SPEAKER;
    ASSERT_EQ(s.cmd(EFFECT_CMD_SET_DEVICE, 4, &ble_speaker), 0);
    ASSERT_EQ(s.status_cmd(EFFECT_CMD_ENABLE), 0);
    const auto got = s.run(in, 2);
    expect_equal_after_fade(
        got, floats_of(reference_words(words_of(in), AUDIO_CHANNEL_OUT_STEREO, 48000, 1000, ULO_VS_STRATEGY_SPEAKER)));
}

// Instances made and released on several threads at once (the factory's
// threads and a second library user): every creation gets a slot of its
// own and every release succeeds, whatever the interleaving. (A second
// release is not tried here: once the table has gone round, another
// thread's new instance may hold the slot.)
TEST(AndroidEffect, InstancesMadeAndReleasedOnSeveralThreads) {
    const audio_effect_library_t *lib = library();
    ASSERT_NE(lib, nullptr);
    constexpr int kThreads = 4, kRounds = 300, kHeld = 8;  // at most 32 live
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                effect_handle_t held[kHeld] = {};
                for (effect_handle_t &h : held) failures[t] += lib->create_effect(&kOurs, t, r, &h) != 0;
                for (effect_handle_t h : held) {
                    effect_descriptor_t d;
                    failures[t] += (*h)->get_descriptor(h, &d) != 0;
                }
                for (int i = 1; i < kHeld; ++i)
                    for (int j = 0; j < i; ++j) failures[t] += held[i] == held[j];
                for (effect_handle_t h : held) failures[t] += lib->release_effect(h) != 0;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Latency: the effect holds no frames back. An impulse comes out in the
// call that takes it (the stereo direct path from its own frame), nothing
// comes before it, and the filters' main peak follows within a
// millisecond; passed through, the impulse is at its own frame.
TEST(AndroidEffect, NoFramesHeldBack) {
    struct latency_case {
        uint32_t mask, out_mask;
        int first_at_most, peak_at_most;  // frames after the impulse
    };
    // Stereo out: the level stage's look-ahead first (the true-peak limiter).
    for (const latency_case &c : {latency_case{AUDIO_CHANNEL_OUT_STEREO, AUDIO_CHANNEL_OUT_STEREO, kLatency, kLatency + 48},
                                  latency_case{kMask51, AUDIO_CHANNEL_OUT_STEREO, kLatency + 8, kLatency + 48},
                                  latency_case{kMask51, kMask51, 0, 0}}) {
        SCOPED_TRACE(c.mask);
        const int ch = ulo_front::channel_count(c.mask), out_ch = ulo_front::channel_count(c.out_mask);
        const size_t frames = 8192, at = 6000;  // the fade-in is over by then
        std::vector<float> in(frames * ch, 0.0f), out(frames * out_ch, 0.0f);
        in[at * ch] = 0.5f;  // front left
        host h;
        h.start(c.mask, 48000, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE, true, c.out_mask);
        for (size_t f = 0; f < frames; f += 256) ASSERT_EQ(h.process(in.data() + f * ch, out.data() + f * out_ch, 256), 0);
        size_t first = frames, peak = 0;
        float peak_v = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            if (out[i] != 0 && first == frames) first = i / out_ch;
            if (std::fabs(out[i]) > peak_v) peak_v = std::fabs(out[i]), peak = i / out_ch;
        }
        ASSERT_LT(first, frames);
        // The figures docs/android.md gives ("Latency").
        std::printf("impulse in front left, 0x%x in, 0x%x out: first output +%zu frames, peak +%zu frames\n", c.mask,
                    c.out_mask, first - at, peak - at);
        EXPECT_GE(first, at);
        EXPECT_LE(first, at + c.first_at_most);
        EXPECT_LE(peak, at + c.peak_at_most);
    }
}

// The lines for the device's audio_effects.xml name every effect of the
// library by a uuid the library describes, each once.
TEST(AndroidEffect, EffectsXmlNamesTheLibrarysEffects) {
    const audio_effect_library_t *lib = library();
    ASSERT_NE(lib, nullptr);
    FILE *f = std::fopen(ULO_ANDROID_EFFECTS_XML, "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    std::vector<effect_uuid_t> listed;
    for (size_t at = 0; (at = text.find("uuid=\"", at)) != std::string::npos; at += 6) {
        unsigned a, b, c, d2, n[6];
        ASSERT_EQ(std::sscanf(text.c_str() + at + 6, "%8x-%4x-%4x-%4x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d2, &n[0], &n[1],
                              &n[2], &n[3], &n[4], &n[5]),
                  10);
        effect_uuid_t u{a, static_cast<uint16_t>(b), static_cast<uint16_t>(c), static_cast<uint16_t>(d2), {}};
        for (int i = 0; i < 6; ++i) u.node[i] = static_cast<uint8_t>(n[i]);
        effect_descriptor_t d;
        EXPECT_EQ(lib->get_descriptor(&u, &d), 0) << text.substr(at, 44);
        for (const effect_uuid_t &v : listed) EXPECT_FALSE(same(u, v));
        listed.push_back(u);
    }
    EXPECT_GE(listed.size(), 2u);
}

#ifdef ULO_RENDER_PATH

TEST(AndroidEffect, FloatOutputEqualsTheRendererAfterTheFadeIn) {
    struct render_case {
        uint32_t mask;
        int rate;
        const char *layout;
    };
    for (const render_case &c : {render_case{AUDIO_CHANNEL_OUT_STEREO, 48000, "stereo"},
                                 render_case{kMask51, 44100, "5.1"},
                                 render_case{AUDIO_CHANNEL_OUT_5POINT1_SIDE, 48000, "5.1(side)"}}) {
        SCOPED_TRACE(c.layout);
        const int ch = ulo_front::channel_count(c.mask);
        // At a level the true-peak limiter leaves alone: the renderer starts
        // steady and the platform's effect fades in from the down-mix, so
        // where it acted their limiters' gains would differ for a while.
        auto in = test_signal(ch, 24000, 21);
        for (float &v : in) v *= 0.3f;
        host h;
        h.start(c.mask, static_cast<uint32_t>(c.rate));
        const auto got = h.run(in, ch);
        // The renderer takes the latency off; the effect on the platform
        // cannot: it plays the renderer's output that much later.
        std::vector<float> want = render(in, ch, c.rate, c.layout);
        want.insert(want.begin(), 2 * static_cast<size_t>(kLatency), 0.0f);
        want.resize(got.size());
        expect_equal_after_fade(got, want);
    }
}

#endif

}  // namespace

#ifdef ULO_ANDROID_TEST_EBUR128
namespace {

// Integrated loudness (libebur128, K-weighted, gated) of stereo floats, or
// of stereo words.
double loudness(const std::vector<float> &x, unsigned rate) {
    ebur128_state *st = ebur128_init(2, rate, EBUR128_MODE_I);
    ebur128_add_frames_float(st, x.data(), x.size() / 2);
    double l = -HUGE_VAL;
    ebur128_loudness_global(st, &l);
    ebur128_destroy(&st);
    return l;
}

}  // namespace

// As loud on as off, at every strength: the program set (test_signals.h)
// through the effect, enabled, against the plain down-mix it plays off,
// for headphones and loudspeakers, stereo and multichannel, at the
// strengths the table was measured at and between them (where the gain is
// interpolated), and with it the centre's balance. Within 1 LU.
TEST(AndroidEffect, EveryStrengthPlaysAsLoudOnAsOff) {
    struct level_case {
        uint32_t mask;
        uint32_t rate;
        bool speaker;
    };
    double worst = 0;
    for (const level_case &c : {level_case{AUDIO_CHANNEL_OUT_STEREO, 48000, false},
                                level_case{AUDIO_CHANNEL_OUT_STEREO, 44100, false},
                                level_case{AUDIO_CHANNEL_OUT_STEREO, 48000, true}, level_case{kMask51, 48000, false},
                                level_case{kMask71, 44100, false}}) {
        const int ch = ulo_front::channel_count(c.mask);
        for (const auto &sig : ulo_front::test_signals()) {
            const std::vector<int32_t> words = ulo_front::make_test_signal(sig.id, c.mask, 10 * int64_t{c.rate});
            const std::vector<float> in = floats_of(words);
            const ulo_front::downmix d(c.mask);
            std::vector<float> off(2 * (words.size() / ch));
            for (size_t f = 0; f < off.size() / 2; ++f) {
                int32_t l = 0, r = 0;
                d.frame(words.data() + f * ch, l, r);
                off[2 * f] = ulo_front::float_from_word(l);
                off[2 * f + 1] = ulo_front::float_from_word(r);
            }
            const double l_off = loudness(off, c.rate);
            for (const int16_t strength : {int16_t{0}, int16_t{125}, int16_t{600}, int16_t{1000}}) {
                SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.mask << std::dec << " at " << c.rate << " Hz"
                                                << (c.speaker ? ", loudspeaker, " : ", ") << sig.name << ", strength "
                                                << strength);
                host h;
                h.start(c.mask, c.rate, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE, false);
                if (c.speaker) {
                    uint32_t speaker = AUDIO_DEVICE_OUT_SPEAKER;
                    ASSERT_EQ(h.cmd(EFFECT_CMD_SET_DEVICE, 4, &speaker), 0);
                }
                ASSERT_EQ(h.set_strength(strength), 0);
                ASSERT_EQ(h.status_cmd(EFFECT_CMD_ENABLE), 0);
                const double d_lu = loudness(h.run(in, ch), c.rate) - l_off;
                EXPECT_LE(std::fabs(d_lu), 1.0) << d_lu << " LU";
                worst = std::max(worst, std::fabs(d_lu));
            }
        }
    }
    std::printf("largest |on - off| at any strength %.2f LU\n", worst);
}
#endif
