// Golden renders: fixed configurations driven through the public interface
// with fixed pseudo-random input, the output bytes of each reduced to a
// SHA-256 digest and compared with the committed value. The same digests
// hold on every target (x86-64, 32-bit ARM) and for every optimised path:
// the arithmetic is integer and fully defined, so any difference is a
// change of the effect's sound. The digest helper needs no test of its
// own: a fault in it would change every committed digest.
//
// To print the current digests as table rows (after a deliberate change of
// the sound): ULO_GOLDEN_PRINT=1 ulo_e2e_tests --gtest_filter='GoldenRender*'
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sha256.h"
#include "ulo_vs.h"

namespace {

using ulo::test::Sha256;

// ---- Deterministic input --------------------------------------------------

// 32-bit linear congruential generator (Numerical Recipes constants), in
// unsigned arithmetic so it wraps identically everywhere.
struct Lcg {
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
};

// A sine-like wave from a 32-bit phase: the parabola 4x(1 - |x|) over one
// period, x the phase as a signed fraction of a half period; result in
// signed 24-bit range scaled by amp_q15. Integer only.
int32_t parabola24(uint32_t phase, int32_t amp_q15) {
    const int64_t x = static_cast<int32_t>(phase) / 256;  // -2^23 .. 2^23 - 1
    const int64_t ax = x < 0 ? -x : x;
    const int64_t y = (4 * x * ((int64_t{1} << 23) - ax)) >> 23;  // about -2^23 .. 2^23
    int64_t v = (y * amp_q15) >> 15;
    if (v > 0x7fffff) v = 0x7fffff;
    if (v < -0x800000) v = -0x800000;
    return static_cast<int32_t>(v);
}

// Interleaved input of `channels` channels, `frames` frames, continuing the
// generator state across blocks. Each channel: a tone of its own frequency
// plus noise, with a short full-scale burst every 3000 frames so the
// output saturation is reached. The low 8 bits, which the effect ignores,
// carry noise too.
struct InputGen {
    Lcg lcg;
    uint32_t phase[8] = {};
    int64_t frame = 0;

    explicit InputGen(uint32_t seed) : lcg{seed} {}

    std::vector<int32_t> block(int channels, int frames) {
        std::vector<int32_t> out(static_cast<size_t>(channels) * static_cast<size_t>(frames));
        for (int f = 0; f < frames; ++f, ++frame) {
            const bool burst = frame % 3000 >= 2900;
            for (int c = 0; c < channels; ++c) {
                phase[c] += 0x00a3d70au * static_cast<uint32_t>(c + 1) + 0x0013e5b1u;
                const int32_t tone = parabola24(phase[c], burst ? 32767 : 9000);
                const int32_t noise = static_cast<int32_t>(lcg.next()) >> 12;  // about -0.06 .. 0.06
                int32_t v = tone + (burst ? 0 : noise);
                if (burst && (f + c) % 5 == 0) v = (c & 1) ? 0x7fffff : -0x800000;
                const uint32_t low = lcg.next() >> 24;
                out[static_cast<size_t>(f) * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                    static_cast<int32_t>((static_cast<uint32_t>(v) << 8) | low);
            }
        }
        return out;
    }
};

// ---- Configurations -------------------------------------------------------

struct ModeParams {
    int16_t delay_gain_front, delay_gain_back;
    int32_t room, shelf_type, no_damp, sur_enh;
    int16_t cross_level, direct_gain, post_gain;
};

// Something to do before a block: the host calls between blocks.
enum class Op { None, Mode0, Mode1, RampUp, RampDown, Reset };

struct Step {
    int frames;
    Op before = Op::None;
};

struct GoldenCase {
    const char *name;
    uint32_t ch_mask;
    int32_t sample_rate;
    int32_t strategy;
    int32_t override_;
    ModeParams mode[2];
    std::vector<Step> steps;
    const char *digest;  // SHA-256 of all output words, little-endian
};

int popcount(uint32_t m) {
    int n = 0;
    for (; m; m &= m - 1) ++n;
    return n;
}

vs_info make_info(const GoldenCase &g) {
    vs_info info{};
    info.ch_mask = g.ch_mask;
    info.sample_rate = g.sample_rate;
    info.aux = 0x5a5a;
    info.strategy = g.strategy;
    for (int m = 0; m < 2; ++m) {
        const ModeParams &p = g.mode[m];
        info.delay_gain_front[m] = p.delay_gain_front;
        info.delay_gain_back[m] = p.delay_gain_back;
        info.room[m] = p.room;
        info.shelf_type[m] = p.shelf_type;
        info.no_damp[m] = p.no_damp;
        info.sur_enh[m] = p.sur_enh;
        info.cross_level[m] = p.cross_level;
        info.direct_gain[m] = p.direct_gain;
        info.post_gain[m] = p.post_gain;
    }
    info.override = g.override_;
    return info;
}

// Renders one case; returns the hex digest of its output. in_place: the
// host passes the same buffer as input and output.
std::string render(const GoldenCase &g, bool in_place = false) {
    int32_t size = 0, temp = 0;
    EXPECT_EQ(ulo_vs_get_memsize(&size, &temp), 0);
    // 8-byte aligned, and not zero: init must not rely on a cleared block.
    std::vector<uint64_t> block((static_cast<size_t>(size) + 7) / 8, 0x0123456789abcdefull);
    void *h = block.data();
    const vs_info info = make_info(g);
    EXPECT_EQ(ulo_vs_init(h, &info), 0) << g.name;

    const int channels = popcount(g.ch_mask);
    InputGen gen(0x9e3779b9u ^ g.ch_mask ^ static_cast<uint32_t>(g.sample_rate));
    Sha256 sha;
    size_t nonzero = 0;
    for (const Step &s : g.steps) {
        switch (s.before) {
            case Op::None: break;
            case Op::Mode0: EXPECT_EQ(ulo_vs_set_mode(h, 0), 0); break;
            case Op::Mode1: EXPECT_EQ(ulo_vs_set_mode(h, 1), 0); break;
            case Op::RampUp: EXPECT_EQ(ulo_vs_ramp_up(h), 0); break;
            case Op::RampDown: EXPECT_EQ(ulo_vs_ramp_down(h), 0); break;
            case Op::Reset: EXPECT_EQ(ulo_vs_reset(h), 0); break;
        }
        std::vector<int32_t> in = gen.block(channels, s.frames);
        in.push_back(0);  // never read; keeps data() valid for a block of no frames
        if (in_place) {
            EXPECT_EQ(ulo_vs_process(h, in.data(), in.data(), channels * s.frames), 0) << g.name;
            sha.update_le32(in.data(), 2 * static_cast<size_t>(s.frames));
            continue;
        }
        // Words past the block must stay untouched.
        std::vector<int32_t> out(2 * static_cast<size_t>(s.frames) + 4, 0x7e7e7e7e);
        EXPECT_EQ(ulo_vs_process(h, in.data(), out.data(), channels * s.frames), 0) << g.name;
        for (size_t k = 2 * static_cast<size_t>(s.frames); k < out.size(); ++k)
            EXPECT_EQ(out[k], 0x7e7e7e7e) << g.name << ": word past the output block written";
        sha.update_le32(out.data(), 2 * static_cast<size_t>(s.frames));
        for (size_t k = 0; k < 2 * static_cast<size_t>(s.frames); ++k) nonzero += out[k] != 0;
    }
    // A digest of silence would pin down nothing.
    if (!in_place) {
        EXPECT_GT(nonzero, 0u) << g.name << ": the render is silent";
    }
    return sha.hex_digest();
}

// Per-mode parameter sets; fields: delay gains front/back, room, shelf
// type, no_damp, sur_enh, cross level, direct gain, post gain.
constexpr ModeParams kPlain{0x2400, 0x3000, 0, 2, 1, 0, 0x1800, 0x5000, 0x7fff};
constexpr ModeParams kDamped{0x3000, 0x2000, 1, 2, 0, 1, 0x0c00, 0x6000, 0x6000};
constexpr ModeParams kShelfA{0x1c00, 0x2800, 2, 1, 1, 0, 0x2000, 0x4000, 0x7000};
constexpr ModeParams kShelfBDamped{0x4000, 0x4000, 0, 0, 0, 1, 0x0000, 0x7fff, 0x7fff};
constexpr ModeParams kShelfADamped{0x7fff, 0x1000, 1, 1, 0, 0, 0x7fff, 0x2000, 0x4000};
constexpr ModeParams kLoud{0x6000, 0x6000, 0, 0, 1, 1, 0x1000, 0x7fff, 0x7fff};

const std::vector<Step> kBlocks = {{256}, {1}, {0}, {1023}, {4096}, {480}, {37}, {2048}, {3000}};

std::vector<Step> with(std::vector<Step> steps, size_t at, Op op) {
    steps[at].before = op;
    return steps;
}

// Digests recorded from the x86-64 build and reproduced by the 32-bit ARM
// build (both with and without optimisation and sanitizers).
const std::vector<GoldenCase> &cases() {
    static const std::vector<GoldenCase> all = {
        {"stereo_hp_44k_plain", 0x3, 44100, 0, 0, {kPlain, kDamped}, kBlocks,
         "a339842c0cd75c336bec8d98fdbed788b9bfd7d6b5c98e03c8a133638b239fc7"},
        {"stereo_hp_48k_mode1_damped", 0x3, 48000, 0, 0, {kPlain, kDamped},
         with(kBlocks, 0, Op::Mode1),
         "9104f0ae4f7b529520c59e05ab3c8e89fcb2cbb618781283d57cabdbd61c3686"},
        {"stereo_hp_44k_mode1_shelf_a", 0x3, 44100, 0, 0, {kPlain, kShelfA},
         with(kBlocks, 0, Op::Mode1),
         "7562291beae5c3fad3b8f845d2fd667177296472e4a63e8a754997304466472c"},
        {"stereo_hp_48k_shelf_b_damped", 0x3, 48000, 0, 0, {kShelfBDamped, kPlain}, kBlocks,
         "670dbbd245376be12451713a09d6fc7b26992c4c11d11f1c57aff7221c4685a0"},
        {"stereo_spk1_44k_shelf_a_damped", 0x3, 44100, 1, 0, {kShelfADamped, kShelfA}, kBlocks,
         "5ff8fc761fbe003d0be9dce923d59b1871b30cd628f2803b426db323b808ab94"},
        {"stereo_spk2_48k_mode1", 0x3, 48000, 2, 0, {kPlain, kLoud}, with(kBlocks, 0, Op::Mode1),
         "728e47e8cdbc146c6d5e2ba976f9ca36b77f093684d8c2560361f22b8814abd0"},
        {"quad_44k_plain", 0x33, 44100, 0, 0, {kPlain, kDamped}, kBlocks,
         "3595695a1911b66e680a886659e0b3a50ea48e5b29166ca23d42f17f1810f946"},
        {"quad_lfe_48k_mode1_damped", 0x3b, 48000, 0, 0, {kPlain, kDamped},
         with(kBlocks, 0, Op::Mode1),
         "a6b44769508244bc8f405c8af0b4eb54c1931a3a09ef9b8add93c235c7375def"},
        {"surround_lfe_44k_shelf_b_damped", 0x10f, 44100, 0, 0, {kShelfBDamped, kPlain}, kBlocks,
         "f17029da2087bba641651eb3d451285769ed91a1d34f11b8bf825fd4bf7b7e84"},
        {"surround_48k_mode1_shelf_a", 0x107, 48000, 0, 0, {kPlain, kShelfA},
         with(kBlocks, 0, Op::Mode1),
         "337c7ed66a58d3b7235d6eb147bb93e8bf8c10a2bbdee58f634b8d3e611d9117"},
        {"5_1_48k_shelf_a_damped", 0x3f, 48000, 0, 0, {kShelfADamped, kPlain}, kBlocks,
         "70ccb2e9948aa0b79268e13a3b432f9fe5387e0524a33f818e2dd34311dc9534"},
        {"5_0_44k_mode1_damped", 0x37, 44100, 0, 0, {kPlain, kDamped}, with(kBlocks, 0, Op::Mode1),
         "0bacab80276c5208b0b740f2a9cd9e635315a15cc2ecf8a3b9e2b4eb0491a374"},
        {"6_1_44k_plain", 0x13f, 44100, 0, 0, {kPlain, kLoud}, kBlocks,
         "30cc803da57e892c416d4ae2b54de080883a875d134a86ae3975ef2caf691b95"},
        {"6_0_48k_mode1_shelf_b_damped", 0x137, 48000, 0, 0, {kPlain, kShelfBDamped},
         with(kBlocks, 0, Op::Mode1),
         "3c7fe4ff5701cf7b5c0e93d3bc7f6678ddd64fe98e31ec1798b9caa8252a6db8"},
        {"7_1_48k_damped", 0x63f, 48000, 0, 0, {kDamped, kShelfA}, kBlocks,
         "fba326bb4926f59cb38048575e5e8f44e89fa73fe51e8c83dcbe764c71409389"},
        {"7_0_44k_mode1_shelf_a_damped", 0x637, 44100, 0, 0, {kPlain, kShelfADamped},
         with(kBlocks, 0, Op::Mode1),
         "ed5b636c275da21bf9de4fce7b7ae787ea44b61e46b38f8c81aea24d908e6ae5"},
        // Host operations between blocks.
        {"stereo_48k_fade_in_out_reversed", 0x3, 48000, 0, 0, {kDamped, kPlain},
         with(with(with(kBlocks, 0, Op::RampUp), 4, Op::RampDown), 6, Op::RampUp),
         "1007371102a07e3229c43fef81c57f15b2f91db33a21b399357ee443afdd0d3a"},
        {"5_1_44k_fade_out_complete", 0x3f, 44100, 0, 0, {kPlain, kDamped},
         with(kBlocks, 3, Op::RampDown),
         "5853be0ce43e92efc7f0f67264ab4eb7fc41fd53511f50c2a2b92769f983038a"},
        {"5_1_48k_mode_switches", 0x3f, 48000, 0, 0, {kShelfBDamped, kShelfA},
         with(with(kBlocks, 3, Op::Mode1), 6, Op::Mode0),
         "7e53a77024a460ff6f59af1e840c79a1e97402cdd4c4e873ea8ad3ce9d14a9bb"},
        {"stereo_44k_mode_switch_and_reset", 0x3, 44100, 1, 0, {kShelfA, kDamped},
         with(with(kBlocks, 4, Op::Mode1), 6, Op::Reset),
         "0f9901ef06ff9e47f11ca05c5c57679d87c1283bd998be7b0b43e0aadfd8034b"},
        {"7_1_44k_reset_mid_stream", 0x63f, 44100, 0, 0, {kShelfBDamped, kPlain},
         with(kBlocks, 5, Op::Reset),
         "65425f18fd7c3291a9087b7afdc8b6ae80ff67bca1e77dbe0a42f2c3bfcf99c7"},
        // Stages switched off and pass-through.
        {"stereo_44k_no_ambience", 0x3, 44100, 0, 1, {kDamped, kPlain}, kBlocks,
         "ef4d2c378ec141da5fb9cd2be8f51ad6cefe30df2d0ac4f72289f6352849bf32"},
        {"5_1_48k_no_binaural", 0x3f, 48000, 0, 2, {kShelfADamped, kPlain}, kBlocks,
         "5aaee3d3e2357a42ee6d1bf5f4b137218a132956a82fa1be8452067a646a67da"},
        {"quad_44k_no_ambience_no_binaural", 0x33, 44100, 0, 3, {kPlain, kPlain}, kBlocks,
         "1f774a3755a51512d0701e41479ca1ea071410ade3601cc68e962536a0708d57"},
        {"stereo_48k_override_pass_through_fade", 0x3, 48000, 0, 4, {kPlain, kPlain},
         with(kBlocks, 1, Op::RampUp),
         "29e42c8bc153e98fa1d8094d70938648930f54daec2b87632ed49a8ba5741a2c"},
        {"stereo_44k_strategy_pass_through", 0x3, 44100, 7, 0, {kPlain, kPlain}, kBlocks,
         "04c481bf12ea7fb477b283ea845cff3f7ea4ee49be96879691f3d01cccb8c422"},
    };
    return all;
}

class GoldenRender : public ::testing::TestWithParam<size_t> {};

TEST_P(GoldenRender, DigestUnchanged) {
    const GoldenCase &g = cases()[GetParam()];
    const std::string digest = render(g);
    if (std::getenv("ULO_GOLDEN_PRINT") != nullptr)
        std::printf("GOLDEN %s %s\n", g.name, digest.c_str());
    ASSERT_EQ(std::string(g.digest).size(), 64u) << g.name << ": no digest recorded; current " << digest;
    EXPECT_EQ(digest, g.digest)
        << "golden render '" << g.name << "' changed: the output of the effect is no longer "
        << "bit-identical to the recorded sound. A change of a digest is a change of the "
        << "product's sound; if it is intended, record the new digest (ULO_GOLDEN_PRINT=1) "
        << "and say so in the change's description.";
}

// The host may pass one buffer as both input and output: the same sound.
TEST(GoldenRenderInPlace, SameDigestAsSeparateBuffers) {
    for (const char *name : {"stereo_48k_fade_in_out_reversed", "5_1_48k_mode_switches",
                             "7_1_44k_reset_mid_stream", "stereo_44k_strategy_pass_through"}) {
        const GoldenCase *g = nullptr;
        for (const GoldenCase &c : cases())
            if (std::string(c.name) == name) g = &c;
        ASSERT_NE(g, nullptr) << name;
        EXPECT_EQ(render(*g, true), render(*g)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenRender, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &i) {
                             return std::string(cases()[i.param].name);
                         });

}  // namespace
