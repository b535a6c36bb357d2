// The whole effect through liborbisphonic_ulo.so and ulo_vs.h alone: size,
// init, switch modes, process, fade and reset for every accepted layout,
// both rates, every strategy and both modes.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ulo_vs.h"

namespace {

const uint32_t kMasks[] = {0x3, 0x33, 0x3b, 0x107, 0x10f, 0x37, 0x3f, 0x137, 0x13f, 0x637, 0x63f};

vs_info make_info(uint32_t mask, int32_t rate, int32_t strategy) {
    vs_info info{};
    info.ch_mask = mask;
    info.sample_rate = rate;
    info.strategy = strategy;
    for (int m = 0; m < 2; ++m) {
        info.delay_gain_front[m] = static_cast<int16_t>(8000 + 4000 * m);
        info.delay_gain_back[m] = 14000;
        info.room[m] = 2 * m;
        info.shelf_type[m] = m;
        info.no_damp[m] = 0;
        info.sur_enh[m] = m;
        info.cross_level[m] = 6000;
        info.direct_gain[m] = 14000;
        info.post_gain[m] = 26000;
    }
    return info;
}

// A block of the size the library asks for, holding `fill` in every byte
// until init.
struct Instance {
    std::unique_ptr<uint64_t[]> mem;
    void *h = nullptr;
    explicit Instance(uint8_t fill = 0xcd) {
        int32_t size = 0, temp = -1;
        EXPECT_EQ(ulo_vs_get_memsize(&size, &temp), 0);
        EXPECT_EQ(temp, 0);
        mem = std::make_unique<uint64_t[]>(static_cast<size_t>(size) / 8 + 1);
        std::memset(mem.get(), fill, static_cast<size_t>(size));
        h = mem.get();
    }
};

// The message init prints for a configuration it refuses, or "" if it
// accepts it. Loudspeakers and pass-through take stereo input only.
std::string init_refusal(uint32_t mask, int32_t strategy) {
    if (strategy == 0 || mask == 0x3) return "";
    if (strategy == 1 || strategy == 2)
        return "buffer size : 8192\n[init_process] apply_speaker_strategy fail, ch_mask:  " + std::to_string(mask) +
               " \n[ulo_vs_set_mode] init_process fail\n";
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", mask);
    return "buffer size : 8192\n[ulo_vs_set_mode] pass-through takes stereo input only, ch_mask(0x" +
           std::string(hex) + ")\n";
}

// Plays a scripted session and returns every output sample; every input
// sample goes to *input if given.
std::vector<int32_t> session(void *h, int32_t ch, int32_t mode, uint32_t seed,
                             std::vector<int32_t> *input = nullptr) {
    std::mt19937 rng(seed);
    std::vector<int32_t> all;
    auto block = [&](int32_t frames) {
        std::vector<int32_t> in(static_cast<size_t>(frames * ch));
        for (auto &s : in) s = static_cast<int32_t>(rng()) / 4;
        if (input) input->insert(input->end(), in.begin(), in.end());
        std::vector<int32_t> out(2 * static_cast<size_t>(frames), 0x5a5a5a5a);
        EXPECT_EQ(ulo_vs_process(h, in.data(), out.data(), frames * ch), 0);
        all.insert(all.end(), out.begin(), out.end());
    };
    EXPECT_EQ(ulo_vs_set_mode(h, mode), 0);
    EXPECT_EQ(ulo_vs_ramp_up(h), 0);
    EXPECT_EQ(ulo_vs_get_ramp_status(h), 2);  // fading in
    block(1000);
    EXPECT_EQ(ulo_vs_get_ramp_status(h), 2);
    for (int k = 1; k < 5; ++k) block(1000);
    EXPECT_EQ(ulo_vs_get_ramp_status(h), 1);
    block(4097 + 3);  // longer than one internal block
    EXPECT_EQ(ulo_vs_set_mode(h, 1 - mode), 0);
    block(333);
    EXPECT_EQ(ulo_vs_reset(h), 0);
    EXPECT_EQ(ulo_vs_set_mode(h, mode), 0);
    EXPECT_EQ(ulo_vs_ramp_down(h), 0);
    EXPECT_EQ(ulo_vs_get_ramp_status(h), 0);
    for (int k = 0; k < 5; ++k) block(1000);
    EXPECT_EQ(ulo_vs_get_ramp_status(h), 1);
    block(17);
    return all;
}

using Config = std::tuple<uint32_t, int32_t, int32_t, int32_t>;  // mask, rate, strategy, mode

class EveryConfiguration : public testing::TestWithParam<Config> {};

// What a whole session gives in every configuration: init refuses exactly
// the layouts the strategy cannot take, the effect speaks only in 24-bit
// steps and is never silent, pass-through hands the input on unchanged, and
// a second instance on a block that held other bytes gives the same session
// bit for bit (nothing depends on what the block held before init). What
// the effect sounds like is held by the golden renders.
TEST_P(EveryConfiguration, FullSessionIsWellFormedAndDeterministic) {
    const auto [mask, rate, strategy, mode] = GetParam();
    const int32_t ch = std::popcount(mask);
    const vs_info info = make_info(mask, rate, strategy);
    EXPECT_EQ(ulo_vs_query_channel_support(mask), 0);

    Instance a;
    testing::internal::CaptureStdout();
    const int32_t rc = ulo_vs_init(a.h, &info);
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string refusal = init_refusal(mask, strategy);
    if (!refusal.empty()) {
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(printed, refusal);
        // A refused init leaves a block that process refuses too.
        int32_t in[8] = {}, out[2] = {7, 7};
        testing::internal::CaptureStdout();
        EXPECT_EQ(ulo_vs_process(a.h, in, out, ch), 1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(out[0], 7);
        return;
    }
    ASSERT_EQ(rc, 0) << printed;
    EXPECT_EQ(ulo_vs_get_ramp_status(a.h), 1);

    const bool bypass = strategy != 0 && strategy != 1 && strategy != 2;
    testing::internal::CaptureStdout();
    std::vector<int32_t> input;
    const std::vector<int32_t> out = session(a.h, ch, mode, 42, &input);
    const std::string noise = testing::internal::GetCapturedStdout();
    EXPECT_EQ(noise, "");
    // Frames 4100 to 9100 come after the fade-in has ended.
    const size_t steady_begin = 2 * 4100, steady_end = 2 * (5000 + 4100);

    // Steady stretches carry sat24 values shifted left by 8 (pass-through
    // carries the input's words); the effect must not be silent.
    bool any = false;
    for (size_t i = steady_begin; i < steady_end; ++i) {
        if (!bypass) {
            ASSERT_EQ(out[i] & 0xff, 0) << i;
        }
        any = any || out[i] != 0;
    }
    EXPECT_TRUE(any);
    if (bypass) {
        // Stereo only: frame for frame the input words themselves.
        ASSERT_EQ(ch, 2);
        for (size_t i = steady_begin; i < steady_end; ++i) ASSERT_EQ(out[i], input[i]) << i;
    }

    // The same session on a second instance, on a block that held other
    // bytes before init, gives the same bytes.
    Instance b(0x00);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ulo_vs_init(b.h, &info), 0);
    const std::vector<int32_t> again = session(b.h, ch, mode, 42);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, again);
}

std::string config_name(const testing::TestParamInfo<Config> &p) {
    const auto [mask, rate, strategy, mode] = p.param;
    char buf[64];
    std::snprintf(buf, sizeof buf, "mask%03x_%d_strategy%s%d_mode%d", mask, rate, strategy < 0 ? "m" : "",
                  strategy < 0 ? -strategy : strategy, mode);
    return buf;
}

INSTANTIATE_TEST_SUITE_P(Public, EveryConfiguration,
                         testing::Combine(testing::ValuesIn(kMasks), testing::Values(44100, 48000),
                                          testing::Values(0, 1, 2, 3, -1), testing::Values(0, 1)),
                         config_name);

TEST(PublicApi, RefusedMasksAndBadHandles) {
    for (uint32_t m : {0x0u, 0xbu, 0x7fu, 0x7u, 0xffffffffu}) EXPECT_EQ(ulo_vs_query_channel_support(m), 1);
    Instance raw;
    testing::internal::CaptureStdout();
    int32_t in[4] = {1, 2, 3, 4}, out[4] = {9, 9, 9, 9};
    EXPECT_EQ(ulo_vs_process(raw.h, in, out, 4), 1);
    EXPECT_EQ(ulo_vs_set_mode(raw.h, 0), 1);
    EXPECT_EQ(ulo_vs_reset(raw.h), 1);
    EXPECT_EQ(ulo_vs_ramp_up(raw.h), 1);
    EXPECT_EQ(ulo_vs_ramp_down(raw.h), 1);
    EXPECT_EQ(ulo_vs_get_ramp_status(raw.h), 1);
    testing::internal::GetCapturedStdout();
    for (int32_t s : out) EXPECT_EQ(s, 9);
}

}  // namespace
