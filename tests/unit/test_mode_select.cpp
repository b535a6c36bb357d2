// Mode selection: derived gains, the failure table, coefficient references,
// the strategy and override tables, and the checks that keep a bad
// configuration from reaching memory it must not.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <vector>

#include "dsp/bypass.h"
#include "block_fixture.h"
#include "dsp/ambience.h"
#include "dsp/hrtf.h"
#include "dsp/input_stages.h"
#include "dsp/mixers.h"
#include "kernels/kernels.h"
#include "mode/mode_select.h"
#include "mode/coef_table.h"
#include "mode/mode_select.h"

namespace ulo {
namespace {

using test::Block;
using test::captured;
using test::default_info;
using test::init_ok;

input_stage_fn nop_in = stage_nop;
ambience_stage_fn nop_amb = stage_nop;
binaural_stage_fn nop_bin = stage_nop;
post_stage_fn nop_post = stage_nop;

// The fields a selection writes, for before/after comparisons.
struct Slots {
    input_stage_fn in;
    ambience_stage_fn amb;
    binaural_stage_fn bin;
    post_stage_fn post;
    output_stage_fn out;
    int32_t proc_ch;
    bool operator==(const Slots &) const = default;
};
Slots slots(const vs_handle *st) {
    return {st->input_stage, st->ambience_stage, st->binaural_stage, st->post_stage, st->output_stage, st->proc_ch};
}

// The binaural stage for the arrays a record reads: the one that leaves
// the FIR's per-call check out where all four arrays pass it.
binaural_stage_fn fir_stage(const vs_handle *st) {
    for (const int16_t *c : st->hrtf_coef)
        if (!fir_low_sums_fit_c(c + st->hrtf_skip, st->hrtf_taps)) return hrtf_process;
    return hrtf_process_fitting;
}

TEST(ModeSelect, WetAndDryGainsFromTheDelayGain) {
    struct Case {
        uint32_t mask;
        int16_t delay;
        int16_t wet, dry;
    };
    const Case cases[] = {
        {0x3, 0, 0, 32767},   {0x3, 1, 0, 32766},   {0x3, 32767, 16383, 0},    {0x3, 9001, 4500, 23766},
        {0x3f, 0, 0, 32767},  {0x3f, 1, 0, 32767},  {0x3f, 32767, 8191, 16384}, {0x33, 9001, 2250, 28267},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mask << std::dec << " " << c.delay);
        vs_info info = default_info(c.mask);
        info.delay_gain_front[0] = c.delay;
        info.delay_gain_back[0] = static_cast<int16_t>(32767 - c.delay);
        Block b;
        init_ok(b, info);
        EXPECT_EQ(b.st()->wet_gain[0], c.wet);
        EXPECT_EQ(b.st()->dry_gain[0], c.dry);
        // The rear path follows the same rule with its own gain.
        const int32_t g = c.mask == 0x3 ? 32767 - c.delay : (32767 - c.delay) >> 1;
        EXPECT_EQ(b.st()->wet_gain[1], g >> 1);
        EXPECT_EQ(b.st()->dry_gain[1], 32767 - g);
    }
}

TEST(ModeSelect, DerivedFieldsOfBothModes) {
    struct Case {
        int32_t rate, mode, sur_enh, room;
        int32_t dly, sur_level, ring_mask;
    };
    const Case cases[] = {
        {44100, 1, 0, 0, 42, 29490, 2047}, {44100, 1, 1, 1, 40, 24823, 1023},
        {48000, 1, 0, 2, 46, 29490, 511},  {48000, 1, 1, 0, 42, 24823, 2047},
        {44100, 0, 1, 2, 0, 24823, 511},   {48000, 0, 0, 1, 0, 29490, 1023},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " mode " << c.mode << " sur_enh " << c.sur_enh);
        vs_info info = default_info(0x3, c.rate);
        info.sur_enh[c.mode] = c.sur_enh;
        info.room[c.mode] = c.room;
        info.cross_level[c.mode] = 32767;
        info.direct_gain[c.mode] = -123;
        info.post_gain[c.mode] = 4321;
        Block b;
        init_ok(b, info);
        ASSERT_EQ(ulo_vs_set_mode(b.handle(), c.mode), 0);
        const vs_handle *st = b.st();
        EXPECT_EQ(st->dly, c.dly);
        EXPECT_EQ(st->sur_level, c.sur_level);
        EXPECT_EQ(st->ring_mask, c.ring_mask);
        EXPECT_EQ(st->sur_enh, c.sur_enh);
        EXPECT_EQ(st->cross_direct, 32767);
        EXPECT_EQ(st->cross_gain, 0);
        EXPECT_EQ(st->direct_gain, -123);
        EXPECT_EQ(st->post_gain, 4321);
        EXPECT_EQ(st->damp_coef, coef_bank_for_rate(c.rate)->damp);
    }
    // cross_gain is 32767 - cross_level, kept to 16 bits.
    vs_info info = default_info();
    info.cross_level[0] = 0;
    info.cross_level[1] = -1;
    Block b;
    init_ok(b, info);
    EXPECT_EQ(b.st()->cross_gain, 32767);
    ASSERT_EQ(ulo_vs_set_mode(b.handle(), 1), 0);
    EXPECT_EQ(b.st()->cross_gain, -32768);
}

TEST(ModeSelect, BinauralArraysByStrategyAndMode) {
    struct Case {
        int32_t strategy, mode;
        int arrays[4];
    };
    const Case cases[] = {
        {0, 0, {0, 1, 2, 3}}, {0, 1, {0, 1, 2, 3}}, {1, 0, {2, 3, 2, 3}},
        {1, 1, {0, 1, 2, 3}}, {2, 0, {2, 3, 2, 3}}, {3, 0, {0, 1, 2, 3}},
    };
    for (int32_t rate : {44100, 48000}) {
        const coef_bank *bank = coef_bank_for_rate(rate);
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << rate << " strategy " << c.strategy << " mode " << c.mode);
            Block b;
            init_ok(b, default_info(0x3, rate, c.strategy));
            ASSERT_EQ(ulo_vs_set_mode(b.handle(), c.mode), 0);
            for (int k = 0; k < 4; ++k) {
                const int16_t *want = c.mode == 1 ? bank->hrtf_mode1[c.arrays[k]] : bank->hrtf_mode0[c.arrays[k]];
                EXPECT_EQ(b.st()->hrtf_coef[k], want) << k;
            }
        }
    }
}

TEST(ModeSelect, StagesByStrategyMaskAndFilterSettings) {
    struct Layout {
        uint32_t mask;
        input_stage_fn in;
    };
    const Layout layouts[] = {
        {0x33, downmix_quad},     {0x3b, downmix_quad},     {0x107, downmix_surround}, {0x10f, downmix_surround},
        {0x37, downmix_5_1},      {0x3f, downmix_5_1},      {0x137, downmix_6_1},      {0x13f, downmix_6_1},
        {0x637, downmix_7_1},     {0x63f, downmix_7_1},
    };
    for (const Layout &l : layouts) {
        Block b;
        init_ok(b, default_info(l.mask));
        EXPECT_EQ(slots(b.st()), (Slots{l.in, ambience_shelved_damped, fir_stage(b.st()), nop_post, mix_multich_out, 2}))
            << std::hex << l.mask;
    }
    for (int32_t strategy : {0, 1, 2}) {
        Block b;
        init_ok(b, default_info(0x3, 48000, strategy));
        EXPECT_EQ(slots(b.st()), (Slots{split_stereo, ambience_shelved_damped, fir_stage(b.st()), nop_post, mix_stereo_out, 1}));
    }
    struct Filter {
        int32_t no_damp, shelf_type;
        ambience_stage_fn amb;
    };
    const Filter filters[] = {
        {0, 2, ambience_damped}, {0, 0, ambience_shelved_damped}, {0, 1, ambience_shelved_damped},
        {1, 2, ambience_plain},  {-4, 1, ambience_shelved},        {7, 0, ambience_shelved},
    };
    for (const Filter &f : filters) {
        vs_info info = default_info();
        info.no_damp[0] = f.no_damp;
        info.shelf_type[0] = f.shelf_type;
        Block b;
        init_ok(b, info);
        EXPECT_EQ(b.st()->ambience_stage, f.amb) << f.no_damp << " " << f.shelf_type;
    }
}

// The FIR's check of its arrays is made once, at mode selection: every
// shipped array passes it, so every selection of both rates and modes
// takes the stage without the per-call check, and it keeps it across a
// change of mode.
TEST(ModeSelect, BinauralStageDecidesTheFirCheckOnceForItsArrays) {
    for (const coef_bank *bank : {&kCoefBank44k, &kCoefBank48k})
        for (const auto *set : {bank->hrtf_mode0, bank->hrtf_mode1})
            for (int k = 0; k < 4; ++k)
                EXPECT_TRUE(fir_low_sums_fit_c(set[k] + bank->hrtf_skip, bank->hrtf_taps)) << k;
    struct Case {
        uint32_t mask;
        int32_t strategy;  // 1: loudspeakers, the front pair on the rear arrays in mode 0
    };
    for (int32_t rate : {44100, 48000})
        for (const Case &c : {Case{0x3, 0}, Case{0x3, 1}, Case{0x63f, 0}}) {
            SCOPED_TRACE(testing::Message() << rate << " " << std::hex << c.mask << std::dec << " " << c.strategy);
            Block b;
            init_ok(b, default_info(c.mask, rate, c.strategy));
            ASSERT_EQ(b.st()->binaural_stage, binaural_stage_fn{hrtf_process_fitting});
            for (int32_t mode : {1, 0, 1}) {
                ASSERT_EQ(ulo_vs_set_mode(b.handle(), mode), 0);
                EXPECT_EQ(b.st()->binaural_stage, binaural_stage_fn{hrtf_process_fitting}) << mode;
            }
        }
}

TEST(ModeSelect, OverrideRowsAndBypass) {
    struct Case {
        int32_t strategy;
        uint32_t mask;
        int32_t override_value;
        Slots want;
    };
    const Slots normal{split_stereo, ambience_shelved_damped, hrtf_process, nop_post, mix_stereo_out, 1};
    const Case cases[] = {
        {0, 0x3, 0, normal},
        {0, 0x3, 1, {split_stereo, nop_amb, hrtf_process, nop_post, mix_stereo_out, 1}},
        {0, 0x3, 2, {split_stereo, ambience_shelved_damped, nop_bin, nop_post, mix_stereo_out, 1}},
        {0, 0x3, 3, {split_stereo, nop_amb, nop_bin, nop_post, mix_stereo_out, 1}},
        {0, 0x3, 4, {nop_in, nop_amb, nop_bin, nop_post, bypass_out, 1}},
        {0, 0x3, 5, normal},
        {0, 0x3, -1, normal},
        {0, 0x3f, 2, {downmix_5_1, ambience_shelved_damped, nop_bin, nop_post, mix_multich_out, 2}},
        // Pass-through strategies ignore the override; proc_ch keeps the
        // zero init gave it.
        {3, 0x3, 0, {nop_in, nop_amb, nop_bin, nop_post, bypass_out, 0}},
        {-1, 0x3, 1, {nop_in, nop_amb, nop_bin, nop_post, bypass_out, 0}},
        {1000, 0x3, 2, {nop_in, nop_amb, nop_bin, nop_post, bypass_out, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "strategy " << c.strategy << " override " << c.override_value);
        vs_info info = default_info(c.mask, 44100, c.strategy);
        info.override = c.override_value;
        Block b;
        init_ok(b, info);
        Slots want = c.want;
        if (want.bin == hrtf_process) want.bin = fir_stage(b.st());
        EXPECT_EQ(slots(b.st()), want);
        ASSERT_EQ(ulo_vs_set_mode(b.handle(), 1), 0);
        EXPECT_EQ(slots(b.st()).proc_ch, c.want.proc_ch);
    }
}

// Noise blocks through an instance; returns every output word.
std::vector<int32_t> run_blocks(void *handle, int32_t ch, int32_t blocks, uint32_t seed) {
    std::vector<int32_t> all;
    for (int32_t k = 0; k < blocks; ++k) {
        const int32_t frames = 700 + 131 * k;
        std::vector<int32_t> in(static_cast<size_t>(frames * ch)), out(2 * static_cast<size_t>(frames));
        for (auto &v : in) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<int32_t>(seed & 0xffffff00u) / 4;
        }
        EXPECT_EQ(ulo_vs_process(handle, in.data(), out.data(), frames * ch), 0);
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

TEST(ModeSelect, RefusedCallLeavesTheInstanceExactlyAsItWas) {
    // Mode 0 valid, one mode-1 value refused: the call prints the step's
    // message and changes no field, so the sound goes on bit for bit as on
    // an instance that never made the call.
    struct Case {
        const char *what;
        uint32_t mask;
        void (*spoil)(vs_info &);
        const char *message;
    };
    const Case cases[] = {
        {"front delay gain", 0x3, [](vs_info &i) { i.delay_gain_front[1] = -1; },
         "delay gain fail!delay_gain_front(0xffffffff), delay_gain_back(0x2ee0)\n"},
        {"rear delay gain", 0x3f, [](vs_info &i) { i.delay_gain_back[1] = -1; },
         "delay gain fail!delay_gain_front(0x2328), delay_gain_back(0xffffffff)\n"},
        {"room", 0x3, [](vs_info &i) { i.room[1] = 3; }, "[ulo_vs_set_mode] room(3) not support\n"},
        {"sur_enh 2", 0x637, [](vs_info &i) { i.sur_enh[1] = 2; }, "sur_enh check fail!sur_enh(0x 2)\n"},
        {"sur_enh -1", 0x3, [](vs_info &i) { i.sur_enh[1] = -1; }, "sur_enh check fail!sur_enh(0x ffffffff)\n"},
        {"two bad values: the first check speaks", 0x3,
         [](vs_info &i) {
             i.room[1] = 3;
             i.sur_enh[1] = 2;
         },
         "[ulo_vs_set_mode] room(3) not support\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vs_info info = default_info(c.mask, 48000, 0);
        info.room[0] = 1;
        info.room[1] = 0;
        c.spoil(info);
        const int32_t ch = std::popcount(c.mask);
        Block tried, untouched;
        init_ok(tried, info);
        init_ok(untouched, info);
        // Past a ring length, so the ambience taps are under way.
        EXPECT_EQ(run_blocks(tried.handle(), ch, 3, 1), run_blocks(untouched.handle(), ch, 3, 1));
        std::vector<uint8_t> before(sizeof(vs_handle));
        std::memcpy(before.data(), tried.st(), before.size());
        EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_set_mode(tried.handle(), 1), 1); }), c.message);
        EXPECT_EQ(std::memcmp(before.data(), tried.st(), before.size()), 0);
        EXPECT_EQ(run_blocks(tried.handle(), ch, 3, 2), run_blocks(untouched.handle(), ch, 3, 2));
    }
}

TEST(ModeSelect, PassThroughTakesStereoInputOnly) {
    // By strategy or by override 4, with every multichannel layout: init
    // refuses with one line. A loudspeaker strategy reports its own failure
    // first.
    struct Way {
        int32_t strategy, override_value;
    };
    for (uint32_t mask : {0x33u, 0x3bu, 0x107u, 0x10fu, 0x37u, 0x3fu, 0x137u, 0x13fu, 0x637u, 0x63fu})
        for (const Way w : {Way{3, 0}, Way{-1, 4}, Way{0, 4}, Way{1000, 1}}) {
            SCOPED_TRACE(testing::Message() << std::hex << mask << std::dec << " " << w.strategy << " "
                                            << w.override_value);
            vs_info info = default_info(mask, 44100, w.strategy);
            info.override = w.override_value;
            Block b;
            char want[128];
            std::snprintf(want, sizeof want,
                          "buffer size : 8192\n[ulo_vs_set_mode] pass-through takes stereo input only, ch_mask(0x%x)\n",
                          mask);
            EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_init(b.handle(), &info), 1); }), want);
        }
    vs_info speaker = default_info(0x3f, 44100, 1);
    speaker.override = 4;
    Block b;
    EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_init(b.handle(), &speaker), 1); }),
              "buffer size : 8192\n[init_process] apply_speaker_strategy fail, ch_mask:  63 \n"
              "[ulo_vs_set_mode] init_process fail\n");
    // Stereo pass-through is accepted either way.
    for (const Way w : {Way{3, 0}, Way{0, 4}}) {
        vs_info info = default_info(0x3, 44100, w.strategy);
        info.override = w.override_value;
        Block s;
        init_ok(s, info);
        EXPECT_EQ(s.st()->output_stage, bypass_out);
    }
}

TEST(ModeSelect, StrategyFailureAfterInitKeepsThePreviousSelection) {
    // A handle whose mask no longer fits its strategy (reachable only by
    // changing the state directly) fails in init_process with both lines
    // and keeps every field of the selection before. Such a record no
    // longer passes the handle check, so the selection is called directly.
    Block b;
    init_ok(b, default_info(0x3, 44100, 0));
    vs_handle *st = b.st();
    st->ch_mask = 0xb;
    std::vector<uint8_t> before(sizeof(vs_handle));
    std::memcpy(before.data(), st, before.size());
    EXPECT_EQ(captured([&] { EXPECT_EQ(select_mode(st, 1), 1); }),
              "[init_process] apply_heaphone_strategy fail, ch_mask:  11 \n[ulo_vs_set_mode] init_process fail\n");
    EXPECT_EQ(std::memcmp(before.data(), st, before.size()), 0);
    EXPECT_EQ(st->dly, 0);
    EXPECT_EQ(st->hrtf_coef[0], kCoefBank44k.hrtf_mode0[0]);
    st->sample_rate = 22050;
    EXPECT_EQ(captured([&] { EXPECT_EQ(select_mode(st, 0), 1); }),
              "[ulo_vs_set_mode]: not support sampling rate 22050\n");
    st->sample_rate = 44100;
    EXPECT_EQ(std::memcmp(before.data(), st, before.size()), 0);
}

TEST(ModeSelect, ModeZeroOneZeroRestoresEveryField) {
    vs_info info = default_info(0x637, 48000, 0);
    info.shelf_type[1] = 2;
    Block b;
    init_ok(b, info);
    std::vector<uint8_t> first(sizeof(vs_handle));
    std::memcpy(first.data(), b.st(), first.size());
    ASSERT_EQ(ulo_vs_set_mode(b.handle(), 1), 0);
    EXPECT_NE(std::memcmp(first.data(), b.st(), first.size()), 0);
    ASSERT_EQ(ulo_vs_set_mode(b.handle(), 0), 0);
    EXPECT_EQ(std::memcmp(first.data(), b.st(), first.size()), 0);
}

TEST(ModeSelect, RefusesValuesThatWouldReachBadMemory) {
    Block b;
    init_ok(b, default_info());
    vs_handle *st = b.st();
    std::vector<uint8_t> before(sizeof(vs_handle));
    std::memcpy(before.data(), st, before.size());

    // A mode outside 0 and 1: refused before any field is written.
    for (int32_t mode : {2, -1, 1000}) {
        EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_set_mode(b.handle(), mode), 1); }),
                  "[ulo_vs_set_mode] mode(" + std::to_string(mode) + ") not support\n");
        EXPECT_EQ(std::memcmp(before.data(), st, before.size()), 0);
    }
    EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_set_mode(nullptr, 0), 1); }),
              "[ulo_vs_set_mode] handle is not initialized!\n");

    // A room without a ring size: the ring fields and slots stay.
    for (int32_t room : {3, -1}) {
        st->params.room[1] = room;
        const Slots prev = slots(st);
        EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_set_mode(b.handle(), 1), 1); }),
                  "[ulo_vs_set_mode] room(" + std::to_string(room) + ") not support\n");
        EXPECT_EQ(st->ring_mask, 2047);
        EXPECT_EQ(slots(st), prev);
    }
    vs_info bad_room = default_info();
    bad_room.room[0] = 5;
    Block c;
    EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_init(c.handle(), &bad_room), 1); }),
              "buffer size : 8192\n[ulo_vs_set_mode] room(5) not support\n");
}

TEST(ModeSelect, UnknownShelfTypeKeepsASelectedSetButNeverAMissingOne) {
    // With a set selected before, an unknown type keeps it (shelved stage).
    vs_info info = default_info();
    info.shelf_type[0] = 1;
    info.shelf_type[1] = 9;
    Block b;
    init_ok(b, info);
    ASSERT_EQ(ulo_vs_set_mode(b.handle(), 1), 0);
    EXPECT_EQ(b.st()->bq_coef, kCoefBank44k.shelf_a);
    EXPECT_EQ(b.st()->ambience_stage, ambience_shelved_damped);

    // With none ever selected, the call is refused and no slot is written.
    vs_info none = default_info();
    none.shelf_type[0] = 9;
    Block c;
    EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_init(c.handle(), &none), 1); }),
              "buffer size : 8192\n[ulo_vs_set_mode] shelf_type(9) has no shelf set to keep\n");
    // ...unless the ambience stage is switched off anyway: by the override,
    // or by a pass-through strategy (negative ones too, taken as unsigned).
    for (int32_t ovr : {1, 3, 4}) {
        none.override = ovr;
        Block d;
        init_ok(d, none);
        EXPECT_EQ(d.st()->ambience_stage, nop_amb);
    }
    for (int32_t strategy : {3, -1, INT32_MIN}) {
        vs_info pass = none;
        pass.override = 0;
        pass.strategy = strategy;
        Block d;
        init_ok(d, pass);
        EXPECT_EQ(d.st()->output_stage, bypass_out) << strategy;
    }
}

}  // namespace
}  // namespace ulo
