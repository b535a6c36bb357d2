// The front-end layer: field table, presets, record check, conversions,
// down-mix and the block runner with its fades, through the shared library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "common/block_runner.h"
#include "common/channels.h"
#include "common/fields.h"
#include "common/peak_interp.h"
#include "common/presets.h"
#include "common/rates.h"
#include "common/record.h"
#include "common/record_check.h"
#include "common/set_option.h"
#include "common/samples.h"

using namespace ulo_front;

namespace {

int64_t labs64(int64_t v) { return v < 0 ? -v : v; }

std::vector<int32_t> noise(int64_t count, uint32_t seed, int32_t peak = 1 << 22) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int32_t> d(-peak, peak);
    std::vector<int32_t> w(static_cast<size_t>(count));
    for (auto &v : w) v = static_cast<int32_t>(static_cast<uint32_t>(d(gen)) << 8);
    return w;
}

// A sine of `period` frames on every channel, at half scale.
std::vector<int32_t> sine(int64_t frames, int channels, double period) {
    std::vector<int32_t> w(static_cast<size_t>(frames * channels));
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            w[static_cast<size_t>(f * channels + c)] =
                word_from_float(0.5 * std::sin(2 * M_PI * static_cast<double>(f) / period + c));
    return w;
}

effect_config headphone(uint32_t mask, int32_t rate = 48000, int32_t mode = 0) {
    return {preset_record(*find_preset("headphone"), mask, rate), mode};
}

// The effect run directly in calls of 256 frames, the reference; `warm`
// is run first and its output dropped.
std::vector<int32_t> direct(const effect_config &c, const std::vector<int32_t> &in, bool fade_in = false,
                            std::vector<int32_t> warm = {}) {
    const int ch = channel_count(c.info.ch_mask);
    int32_t size = 0, temp = 0;
    ulo_vs_get_memsize(&size, &temp);
    std::vector<uint64_t> block((static_cast<size_t>(size) + 7) / 8);
    EXPECT_EQ(ulo_vs_init(block.data(), &c.info), 0);
    if (c.mode) {
        EXPECT_EQ(ulo_vs_set_mode(block.data(), c.mode), 0);
    }
    std::vector<int32_t> dropped(warm.size() / static_cast<size_t>(ch) * 2 + 2);
    if (!warm.empty()) ulo_vs_process(block.data(), warm.data(), dropped.data(), static_cast<int32_t>(warm.size()));
    if (fade_in) ulo_vs_ramp_up(block.data());
    const int64_t frames = static_cast<int64_t>(in.size()) / ch;
    std::vector<int32_t> out(static_cast<size_t>(frames * 2));
    for (int64_t f = 0; f < frames; f += 256) {
        const int64_t n = std::min<int64_t>(256, frames - f);
        ulo_vs_process(block.data(), in.data() + f * ch, out.data() + 2 * f, static_cast<int32_t>(n * ch));
    }
    return out;
}

// Runs the runner over `in` in calls of the given lengths, cycling; before
// the call starting at a frame listed in `events`, the event runs.
struct event {
    int64_t at;
    std::function<void(block_runner &)> what;
};
std::vector<int32_t> through(block_runner &r, int ch, const std::vector<int32_t> &in,
                             const std::vector<int64_t> &lengths, const std::vector<event> &events = {}) {
    const int64_t frames = static_cast<int64_t>(in.size()) / ch;
    std::vector<int32_t> out(static_cast<size_t>(frames * 2), 0x5a5a5a5a);
    size_t k = 0, e = 0;
    for (int64_t f = 0; f < frames;) {
        int64_t n = std::min(lengths[k++ % lengths.size()], frames - f);
        while (e < events.size() && events[e].at <= f) events[e++].what(r);
        if (e < events.size()) n = std::min(n, events[e].at - f);
        EXPECT_TRUE(r.process(in.data() + f * ch, out.data() + 2 * f, n));
        f += n;
    }
    return out;
}

int64_t largest_step(const std::vector<int32_t> &st, int64_t from = 1) {
    int64_t m = 0;
    for (size_t i = static_cast<size_t>(2 * from); i < st.size(); ++i)
        m = std::max(m, labs64(static_cast<int64_t>(st[i]) - st[i - 2]));
    return m;
}

// Frames [from, to) of `out` are the plain down-mix of `in`.
void expect_downmix(const std::vector<int32_t> &out, const std::vector<int32_t> &in, uint32_t mask, int64_t from,
                    int64_t to) {
    const downmix d(mask);
    const int ch = channel_count(mask);
    for (int64_t f = from; f < to; ++f) {
        int32_t l, r;
        d.frame(in.data() + f * ch, l, r);
        ASSERT_EQ(out[static_cast<size_t>(2 * f)], l) << "frame " << f;
        ASSERT_EQ(out[static_cast<size_t>(2 * f + 1)], r) << "frame " << f;
    }
}

}  // namespace

// The one parser of channel lists: a bit per name in order, 0 for a name
// the effect has no channel for; every named layout parses to known bits.
TEST(FrontChannels, ChannelListsParseToOneBitPerName) {
    EXPECT_EQ(channel_bits("FL FR FC LFE BC SL SR"),
              (std::vector<uint32_t>{ULO_VS_CH_FL, ULO_VS_CH_FR, ULO_VS_CH_FC, ULO_VS_CH_LFE, ULO_VS_CH_BC,
                                     ULO_VS_CH_SL, ULO_VS_CH_SR}));
    EXPECT_EQ(channel_bits("FC"), (std::vector<uint32_t>{ULO_VS_CH_FC}));
    EXPECT_EQ(channel_bits("FL TFL fl"), (std::vector<uint32_t>{ULO_VS_CH_FL, 0, 0}));
    EXPECT_TRUE(channel_bits("").empty());
    for (const auto &l : named_layouts()) {
        const std::vector<uint32_t> bits = layout_bits(l);
        uint32_t mask = 0;
        for (uint32_t b : bits) mask |= b;
        EXPECT_EQ(channel_count(mask), static_cast<int>(bits.size())) << l.name;
        EXPECT_EQ(channel_names(mask).size(), std::string_view(l.channels).size()) << l.name;
    }
}

// The rates: the effect's two, and each front-end's range at its edges
// (a host's rate is a double: just past an edge is outside).
TEST(FrontRates, TheEffectsRatesAndEachRangesEdges) {
    for (int64_t r : {8000, 22050, 44099, 44101, 47999, 48001, 96000, 0, -44100})
        EXPECT_FALSE(effect_takes_rate(r)) << r;
    EXPECT_TRUE(effect_takes_rate(44100));
    EXPECT_TRUE(effect_takes_rate(48000));
    EXPECT_TRUE(effect_takes_rate(kEffectRate));
    struct edge {
        rate_range range;
        int64_t lowest, highest;
    };
    for (const edge e : {edge{kFileRates, 8000, 768000}, edge{kHostRates, 8000, 192000}}) {
        EXPECT_EQ(e.range.lowest, e.lowest);
        EXPECT_EQ(e.range.highest, e.highest);
        EXPECT_TRUE(e.range.holds(e.lowest));
        EXPECT_TRUE(e.range.holds(e.highest));
        EXPECT_FALSE(e.range.holds(e.lowest - 1));
        EXPECT_FALSE(e.range.holds(e.highest + 1));
        EXPECT_FALSE(e.range.holds(static_cast<double>(e.highest) + 0.5));
        EXPECT_FALSE(e.range.holds(static_cast<double>(e.lowest) - 0.5));
        EXPECT_FALSE(e.range.holds(std::numeric_limits<double>::quiet_NaN()));
        EXPECT_FALSE(e.range.holds(1e300));
    }
}

// The help texts' field list: every per-mode field once, in record order,
// override left out, wrapped within the width from the given column.
TEST(FrontFields, HelpListWrapsThePerModeFieldsWithinTheWidth) {
    struct row {
        size_t column, indent, width;
    };
    for (const row r : {row{43, 23, 79}, row{0, 2, 30}, row{2, 2, 20}}) {
        const std::string help = per_mode_field_help(r.column, r.indent, r.width);
        std::string joined;
        size_t start = 0, line = 0;
        while (start <= help.size()) {
            const size_t end = std::min(help.find('\n', start), help.size());
            std::string text = help.substr(start, end - start);
            EXPECT_LE((line == 0 ? r.column : 0) + text.size(), r.width) << text;
            if (line > 0) {
                ASSERT_EQ(text.substr(0, r.indent), std::string(r.indent, ' '));
                text = text.substr(r.indent);
                joined += ' ';
            }
            joined += text;
            start = end + 1;
            ++line;
        }
        EXPECT_EQ(joined, field_list().substr(0, field_list().rfind(", override")));
        EXPECT_GT(line, 1u);
    }
}

TEST(FrontFields, TableStoresAndLoadsEveryFieldInRecordOrder) {
    const char *const names[] = {"delay_gain_front", "delay_gain_back", "room",  "shelf_type", "no_damp",
                                 "sur_enh",          "cross_level",     "direct_gain", "post_gain", "override"};
    ASSERT_EQ(fields().size(), std::size(names));
    for (size_t i = 0; i < fields().size(); ++i) EXPECT_STREQ(fields()[i].name, names[i]);
    EXPECT_EQ(field_list().substr(0, 34), "delay_gain_front, delay_gain_back,");
    vs_info info{};
    int64_t v = 1;
    for (const auto &f : fields())
        for (int m = 0; m < 2; ++m) store_field(info, f, m, f.kind == field_kind::i32_single ? -7 : v++ * (m ? -1 : 1) % 3);
    EXPECT_EQ(info.delay_gain_front[0], 1);
    EXPECT_EQ(info.delay_gain_front[1], -2);
    EXPECT_EQ(info.override, -7);
    v = 1;
    for (const auto &f : fields())
        for (int m = 0; m < 2; ++m)
            EXPECT_EQ(load_field(info, f, m), f.kind == field_kind::i32_single ? -7 : v++ * (m ? -1 : 1) % 3) << f.name;
    ASSERT_NE(find_field("room"), nullptr);
    EXPECT_EQ(find_field("room")->hi, 2);
    EXPECT_EQ(find_field("sur_enh")->takes_hi, 1);
    EXPECT_EQ(find_field("rooms"), nullptr);
}

TEST(FrontFields, IntegersAreWholeDecimalOrHex) {
    struct row {
        const char *text;
        bool ok;
        int64_t v;
    };
    for (const row &r : {row{"0", true, 0}, row{"-32768", true, -32768}, row{"+5", true, 5}, row{"0x7fff", true, 32767},
                         row{"-0X10", true, -16}, row{"", false, 0}, row{"0x", false, 0}, row{" 1", false, 0},
                         row{"1 ", false, 0}, row{"1.5", false, 0}, row{"9223372036854775808", false, 0},
                         row{"0x8000000000000000", false, 0}}) {
        int64_t v = 123;
        EXPECT_EQ(parse_integer(r.text, v), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(v, r.v) << r.text;
        }
    }
}

TEST(FrontPresets, RecordsFollowTheLayout) {
    ASSERT_EQ(presets().size(), 2u);
    const preset &hp = *find_preset("headphone");
    EXPECT_EQ(&preset_for_strategy(0), &hp);
    EXPECT_EQ(&preset_for_strategy(3), &hp);
    EXPECT_STREQ(preset_for_strategy(2).name, "speaker");
    const vs_info st = preset_record(hp, 0x3, 44100);
    EXPECT_EQ(st.ch_mask, 0x3u);
    EXPECT_EQ(st.sample_rate, 44100);
    EXPECT_EQ(st.post_gain[0], 6200);
    EXPECT_EQ(st.post_gain[1], 8600);
    const vs_info mc = preset_record(hp, 0x63f, 48000);
    EXPECT_EQ(mc.post_gain[0], 3200);
    EXPECT_EQ(mc.post_gain[1], 3000);
    EXPECT_EQ(mc.delay_gain_front[0], 9830);
    EXPECT_EQ(find_preset("club"), nullptr);
    EXPECT_EQ(preset_names(), "headphone, speaker");
}

// Each refusal in plain words; and what the check passes, the effect takes.
// The one record builder: preset, then layout gain, mask and rate, then the
// strategy, then the settings in order; and the words it goes by.
TEST(FrontRecord, BuilderTakesPlainValuesInOrder) {
    const preset &hp = *find_preset("headphone"), &sp = *find_preset("speaker");
    field_setting room, override_all;
    ASSERT_EQ(parse_setting("room=2,0", room), "");
    ASSERT_EQ(parse_setting("override=3", override_all), "");
    field_setting room_again = room;
    room_again.v0 = 1;
    const field_setting sets[] = {room, override_all, room_again};
    struct row {
        const char *preset_name;
        std::optional<int32_t> strategy;
        uint32_t mask;
        const ulo_front::preset *from;
        int32_t strategy_out;
        int16_t post_gain0;
    };
    for (const row &r : {row{"", std::nullopt, 0x3, &hp, hp.info.strategy, hp.info.post_gain[0]},
                         row{"", ULO_VS_STRATEGY_SPEAKER, 0x3, &sp, ULO_VS_STRATEGY_SPEAKER, sp.info.post_gain[0]},
                         row{"headphone", ULO_VS_STRATEGY_SPEAKER, 0x3, &hp, ULO_VS_STRATEGY_SPEAKER, hp.info.post_gain[0]},
                         row{"", std::nullopt, 0x3f, &hp, hp.info.strategy, hp.post_gain_multich[0]},
                         row{"speaker", ULO_VS_STRATEGY_PASS_THROUGH, 0x63f, &sp, ULO_VS_STRATEGY_PASS_THROUGH,
                             sp.post_gain_multich[0]}}) {
        record_request q;
        q.preset = r.preset_name;
        q.strategy = r.strategy;
        q.ch_mask = r.mask;
        q.sample_rate = 44100;
        built_record plain = build_record(q);
        q.settings = sets;
        const built_record b = build_record(q);
        ASSERT_EQ(b.error, "") << r.preset_name;
        EXPECT_EQ(b.from, r.from) << r.preset_name;
        EXPECT_EQ(plain.info.room[0], r.from->info.room[0]);
        EXPECT_EQ(b.info.ch_mask, r.mask);
        EXPECT_EQ(b.info.sample_rate, 44100);
        EXPECT_EQ(b.info.strategy, r.strategy_out);
        EXPECT_EQ(b.info.post_gain[0], r.post_gain0);
        EXPECT_EQ(b.info.room[0], 1);  // the later setting wins
        EXPECT_EQ(b.info.room[1], 0);
        EXPECT_EQ(b.info.override, 3);
    }
    record_request bad;
    bad.preset = "cinema";
    EXPECT_EQ(build_record(bad).error, "unknown preset 'cinema'; presets: headphone, speaker");
    for (const char *w : {"headphone", "speaker", "bypass"}) EXPECT_STREQ(strategy_word(*strategy_for_word(w)), w);
    EXPECT_STREQ(strategy_word(2), "speaker");
    EXPECT_STREQ(strategy_word(-1), "bypass");
    EXPECT_FALSE(strategy_for_word("Speaker"));
}

TEST(FrontRecord, OptionSplitterTakesInlineValuesOfLongOptionsOnly) {
    struct row {
        const char *arg, *name, *value;
        bool inline_value;
    };
    for (const row &r : {row{"--set=room=1", "--set", "room=1", true}, row{"--mode", "--mode", "", false},
                         row{"--demo=", "--demo", "", true}, row{"-o", "-o", "", false},
                         row{"-o=x", "-o=x", "", false}, row{"--", "--", "", false}, row{"a=b", "a=b", "", false}}) {
        const option_word w = split_option(r.arg);
        EXPECT_EQ(w.name, r.name) << r.arg;
        EXPECT_EQ(w.value, r.value) << r.arg;
        EXPECT_EQ(w.inline_value, r.inline_value) << r.arg;
    }
}

// Every layout of the table routes to a mask the effect takes, its channels
// in ascending bit order; a side pair stands in for a missing back pair.
TEST(FrontLayouts, EveryNamedLayoutRoutesToTheEffect) {
    for (const named_layout &l : named_layouts()) {
        const channel_route r = route_layout(l);
        ASSERT_EQ(r.error, "") << l.name;
        EXPECT_EQ(ulo_vs_query_channel_support(r.mask), 0) << l.name;
        EXPECT_EQ(r.inputs, static_cast<int>(layout_bits(l).size())) << l.name;
        EXPECT_EQ(r.count, channel_count(r.mask)) << l.name;
    }
    struct row {
        const char *name;
        uint32_t mask;
        std::vector<int> order;
    };
    for (const row &r : {row{"mono", 0x3, {0, 0}}, row{"6.1", 0x13f, {0, 1, 2, 3, 5, 6, 4}},
                         row{"6.1(back)", 0x13f, {0, 1, 2, 3, 4, 5, 6}}, row{"quad(side)", 0x33, {0, 1, 2, 3}},
                         row{"7.0", 0x637, {0, 1, 2, 3, 4, 5, 6}}, row{"6.0", 0x137, {0, 1, 2, 4, 5, 3}},
                         row{"quad+lfe", 0x3b, {0, 1, 2, 3, 4}}}) {
        const channel_route rt = route_layout(*find_named_layout(r.name));
        EXPECT_EQ(rt.mask, r.mask) << r.name;
        EXPECT_EQ(std::vector<int>(rt.order, rt.order + rt.count), r.order) << r.name;
    }
    const uint32_t twice[] = {ULO_VS_CH_FL, ULO_VS_CH_FL};
    EXPECT_EQ(route_channels(twice).error, "FL is given twice");
    const uint32_t unknown[] = {ULO_VS_CH_FL, 0};
    EXPECT_EQ(route_channels(unknown).error, "channel 2 is none the effect has");
}

// A list that cannot be routed names its first fault, in input order, and
// the input channel it is in, so that a front-end can word it its own way;
// a list that routes names none.
TEST(FrontLayouts, RefusedChannelsNameTheFirstFaultAndItsChannel) {
    constexpr uint32_t FL = ULO_VS_CH_FL, FR = ULO_VS_CH_FR, FC = ULO_VS_CH_FC, SL = ULO_VS_CH_SL;
    struct row {
        std::vector<uint32_t> bits;
        channel_fault fault;
        int failed;
        std::string error;
    };
    const std::vector<row> rows = {
        {{FL, FR}, channel_fault::none, -1, ""},
        {{FC}, channel_fault::none, -1, ""},
        {{0}, channel_fault::unknown, 0, "channel 1 is none the effect has"},
        {{FL, FR, FC, 0, SL}, channel_fault::unknown, 3, "channel 4 is none the effect has"},
        {{FL, FL | FR}, channel_fault::unknown, 1, "channel 2 is none the effect has"},  // two bits in one channel
        {{FL, FR, FC, FR}, channel_fault::twice, 3, "FR is given twice"},
        {{FC, FC}, channel_fault::twice, 1, "FC is given twice"},
        // The first fault decides: the doubled FL comes before the unknown channel.
        {{FL, FL, 0}, channel_fault::twice, 1, "FL is given twice"},
        {{FL, 0, FL}, channel_fault::unknown, 1, "channel 2 is none the effect has"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const row &r = rows[i];
        const channel_route rt = route_channels(r.bits);
        EXPECT_EQ(rt.fault, r.fault) << "row " << i;
        EXPECT_EQ(rt.failed, r.failed) << "row " << i;
        EXPECT_EQ(rt.error, r.error) << "row " << i;
        EXPECT_EQ(rt.mask == 0, r.fault != channel_fault::none) << "row " << i;
    }
}

// Every refusal in plain words and decimal, the first one the effect would
// meet: the mask, the rate, mode 0 at initialisation, then the strategy,
// then the mode asked for; in the front-end's own words where it gives them.
TEST(FrontRecordCheck, RefusalsInPlainWords) {
    const record_words preset{"the speaker preset", "5.1"};
    struct row {
        const char *what;
        std::function<void(vs_info &)> edit;
        int32_t mode;
        std::string message;
        record_words words = {};
    };
    const std::vector<row> rows = {
        {"good, mode 0", [](vs_info &) {}, 0, ""},
        {"good, mode 1", [](vs_info &) {}, 1, ""},
        {"mask", [](vs_info &i) { i.ch_mask = 0xb; }, 0, "the effect does not take the layout 0xb"},
        {"mask, named", [](vs_info &i) { i.ch_mask = 0xb; }, 0, "the effect does not take the layout 5.1", preset},
        {"rate", [](vs_info &i) { i.sample_rate = 96000; }, 0, "the effect takes 44100 or 48000 Hz, not 96000 Hz"},
        {"speaker 5.1", [](vs_info &i) { i.ch_mask = 0x3f; i.strategy = 1; }, 0,
         "the loudspeaker strategy takes stereo input only; this file is 5.1"},
        {"speaker 5.1, named", [](vs_info &i) { i.ch_mask = 0x3f; i.strategy = 1; }, 0,
         "the speaker preset takes stereo input only; this file is 5.1", preset},
        {"strategy 2, 7.1", [](vs_info &i) { i.ch_mask = 0x63f; i.strategy = 2; }, 0,
         "the loudspeaker strategy takes stereo input only; this file is 7.1"},
        {"strategy 2, 5.1, named", [](vs_info &i) { i.ch_mask = 0x3f; i.strategy = 2; }, 0,
         "the speaker preset takes stereo input only; this file is 5.1", preset},
        // Pass-through with other than stereo: check_pass_through's (below).
        {"strategy -1, 5.1", [](vs_info &i) { i.ch_mask = 0x3f; i.strategy = -1; }, 0, ""},
        {"strategy 3, 5.1", [](vs_info &i) { i.ch_mask = 0x3f; i.strategy = 3; }, 0, "", preset},
        {"override 4, quad(side)", [](vs_info &i) { i.ch_mask = 0x33; i.override = 4; }, 0, ""},
        {"strategy 3", [](vs_info &i) { i.strategy = 3; }, 0, ""},
        {"mode 2", [](vs_info &) {}, 2, "the effect has modes 0 and 1, not 2"},
        {"front", [](vs_info &i) { i.delay_gain_front[0] = -100; }, 0,
         "delay_gain_front is -100 in mode 0; the effect takes 0 to 32767"},
        {"back, mode 1", [](vs_info &i) { i.delay_gain_back[1] = -1; }, 1,
         "delay_gain_back is -1 in mode 1; the effect takes 0 to 32767"},
        {"back, mode 1 unused", [](vs_info &i) { i.delay_gain_back[1] = -1; }, 0, ""},
        {"sur_enh 2, mode 1", [](vs_info &i) { i.sur_enh[1] = 2; }, 1, "sur_enh is 2 in mode 1; the effect takes 0 or 1"},
        {"sur_enh 2, mode 0", [](vs_info &i) { i.sur_enh[0] = 2; }, 0, "sur_enh is 2 in mode 0; the effect takes 0 or 1"},
        {"sur_enh -1 of mode 0, mode 1", [](vs_info &i) { i.sur_enh[0] = -1; }, 1,
         "sur_enh is -1 in mode 0; the effect takes 0 or 1"},
        {"sur_enh -1, mode 1", [](vs_info &i) { i.sur_enh[1] = -1; }, 1, "sur_enh is -1 in mode 1; the effect takes 0 or 1"},
        {"room", [](vs_info &i) { i.room[0] = 3; }, 0, "room is 3 in mode 0; the effect takes 0, 1 or 2"},
        {"shelf", [](vs_info &i) { i.shelf_type[1] = -1; }, 1, "shelf_type is -1 in mode 1; the effect takes 0, 1 or 2"},
        {"no_damp and override unchecked", [](vs_info &i) { i.no_damp[0] = 77; i.override = 99; }, 0, ""},
        {"mode 0 before the strategy",
         [](vs_info &i) {
             i.strategy = 1;
             i.ch_mask = 0x3f;
             i.sur_enh[0] = 5;
         },
         0, "sur_enh is 5 in mode 0; the effect takes 0 or 1", preset},
        {"the strategy before mode 1",
         [](vs_info &i) {
             i.strategy = 1;
             i.ch_mask = 0x3f;
             i.sur_enh[1] = 5;
         },
         1, "the speaker preset takes stereo input only; this file is 5.1", preset},
    };
    int32_t size = 0, temp = 0;
    ulo_vs_get_memsize(&size, &temp);
    std::vector<uint64_t> block((static_cast<size_t>(size) + 7) / 8);
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(rows[k].what);
        vs_info info = headphone(0x3).info;
        rows[k].edit(info);
        EXPECT_EQ(check_record(info, rows[k].mode, rows[k].words), rows[k].message);
        // What both checks pass, the effect takes; what they refuse, it
        // refuses too, but for a shelf_type beyond 0..2 (the effect would
        // run on with the shelf set it had before, or none).
        const bool passes = rows[k].message.empty() && check_pass_through(info, rows[k].words).empty();
        const bool takes = ulo_vs_init(block.data(), &info) == 0 &&
                           (rows[k].mode == 0 || ulo_vs_set_mode(block.data(), rows[k].mode) == 0);
        if (rows[k].message.rfind("shelf_type", 0) != 0) {
            EXPECT_EQ(takes, passes);
        }
    }
    // Pass-through initialises with any layout but then takes stereo only.
    vs_info pt = headphone(0x3f).info;
    pt.strategy = -1;
    EXPECT_EQ(check_pass_through(pt), "pass-through takes stereo input only and it is 5.1");
    pt.strategy = 0;
    pt.override = 4;
    EXPECT_EQ(check_pass_through(pt, {"", "5.1(side)"}), "pass-through takes stereo input only and it is 5.1(side)");
    pt.override = 0;
    EXPECT_EQ(check_pass_through(pt), "");
    pt = headphone(0x3).info;
    pt.strategy = 3;
    EXPECT_EQ(check_pass_through(pt), "");
    // Words a front-end gives.
    vs_info sp = headphone(0x3f).info;
    sp.strategy = 1;
    EXPECT_EQ(check_record(sp, 0, {"--strategy speaker", "5.1(side)", "input"}),
              "--strategy speaker takes stereo input only; this input is 5.1(side)");
    // Every layout the effect takes passes with every strategy it allows.
    for (const auto &l : effect_layouts()) {
        vs_info info = headphone(l.mask).info;
        EXPECT_EQ(check_record(info, 0), "") << l.name;
        EXPECT_EQ(ulo_vs_query_channel_support(l.mask), 0) << l.name;
    }
}

// The limiter's interpolator, fastest and reference, against the three
// phases applied directly, on extreme and random frames.
TEST(FrontPeakInterp, BothVersionsGiveTheDirectFormsLargestValue) {
    using ulo_front::kInterpTaps;
    constexpr int32_t kMax = 1 << 28;
    auto direct = [](const int32_t *x) {
        int64_t peak = 0;
        for (const auto &phase : ulo_front::kInterpPhases) {
            int64_t acc = 0;
            for (int t = 0; t < kInterpTaps; ++t) acc += int64_t{phase[t]} * x[t];
            peak = std::max(peak, acc < 0 ? -acc : acc);
        }
        return peak;
    };
    std::vector<std::vector<int32_t>> cases;
    cases.emplace_back(kInterpTaps, kMax);
    cases.emplace_back(kInterpTaps, -kMax);
    std::vector<int32_t> alternating(kInterpTaps);
    for (int t = 0; t < kInterpTaps; ++t) alternating[t] = t % 2 ? -kMax : kMax;
    cases.push_back(alternating);
    // The sign pattern of each phase's taps: its largest output.
    for (const auto &phase : ulo_front::kInterpPhases) {
        std::vector<int32_t> x(kInterpTaps);
        for (int t = 0; t < kInterpTaps; ++t) x[t] = phase[t] < 0 ? -kMax : kMax;
        cases.push_back(x);
    }
    for (int at = 0; at < kInterpTaps; ++at) {
        std::vector<int32_t> x(kInterpTaps, 0);
        x[at] = at % 3 ? kMax : -kMax;
        cases.push_back(x);
    }
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> any(-kMax, kMax), small(-3, 3);
    for (int n = 0; n < 20000; ++n) {
        std::vector<int32_t> x(kInterpTaps);
        for (auto &v : x) v = n % 4 == 0 ? small(rng) : any(rng);
        cases.push_back(x);
    }
    for (const auto &x : cases) {
        const int64_t want = direct(x.data());
        ASSERT_EQ(ulo_front::segment_peak_q16_c(x.data()), want);
        ASSERT_EQ(ulo_front::segment_peak_q16(x.data()), want);
    }
}

TEST(FrontSamples, FloatToWordRoundsAndClamps) {
    struct row {
        double x;
        int32_t w;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const row &r : {row{0.0, 0}, row{1.0, 0x7fffff00}, row{2.5, 0x7fffff00}, row{inf, 0x7fffff00},
                         row{-1.0, INT32_MIN}, row{-3.0, INT32_MIN}, row{-inf, INT32_MIN},
                         row{std::nan(""), 0}, row{0.5 / 8388608.0, 0}, row{1.5 / 8388608.0, 0x200},
                         row{-1.0 / 8388608.0, -0x100}, row{0.25, 0x20000000}}) {
        EXPECT_EQ(word_from_float(r.x), r.w) << r.x;
    }
    for (int32_t w : {0, 0x100, -0x100, 0x7fffff00, INT32_MIN, 0x12345600})
        EXPECT_EQ(word_from_float(float_from_word(w)), w);
    EXPECT_EQ(float_from_word(INT32_MIN), -1.0f);
    EXPECT_EQ(q15_scaled(9830, 0.0), 9830);
    EXPECT_EQ(q15_scaled(8192, 20 * std::log10(2.0)), 16384);
    EXPECT_EQ(q15_scaled(20000, 6.0), 32767);
    EXPECT_EQ(q15_scaled(9830, -200.0), 0);
}

TEST(FrontSamples, DownmixKeepsStereoAndFullScale) {
    int32_t l = 0, r = 0;
    const int32_t st[2] = {123456, INT32_MIN};
    downmix(0x3).frame(st, l, r);
    EXPECT_EQ(l, 123456);
    EXPECT_EQ(r, INT32_MIN);
    for (const auto &lay : effect_layouts()) {
        const downmix d(lay.mask);
        const int n = channel_count(lay.mask);
        std::vector<int32_t> full(static_cast<size_t>(n), INT32_MIN);
        d.frame(full.data(), l, r);
        EXPECT_GE(l, INT32_MIN) << lay.name;
        EXPECT_LE(labs64(int64_t{l} - INT32_MIN), 8) << lay.name;  // all gains add up to 1
        EXPECT_EQ(l, r) << lay.name;
    }
    // One channel alone: its weight (1, 0.7071 for the centre and the back or
    // side pair, 0.5 for the back centre, nothing for the LFE) over the sum
    // of its side's weights, rounded to the nearest step.
    struct row {
        uint32_t mask, channel;
        int32_t x, left, right;
    };
    const row rows[] = {
        {0x3f, ULO_VS_CH_FL, 1001, 415, 0},           // 414.63
        {0x3f, ULO_VS_CH_FC, 1001, 293, 293},         // 293.19
        {0x3f, ULO_VS_CH_LFE, 1 << 30, 0, 0},
        {0x3f, ULO_VS_CH_BR, -1001, 0, -293},         // -293.19
        {0x107, ULO_VS_CH_BC, 1000, 227, 227},        // 0.5 / (1.5 + 0.7071) = 226.54
        {0x107, ULO_VS_CH_FL, 1001, 454, 0},          // 453.54
        {0x13f, ULO_VS_CH_BC, 1000, 172, 172},        // 0.5 / (1.5 + 2 x 0.7071) = 171.57
        {0x13f, ULO_VS_CH_BC, -1000, -172, -172},
        {0x63f, ULO_VS_CH_SL, 1001, 227, 0},          // 0.7071 / (1 + 3 x 0.7071) = 226.55
    };
    for (const row &w : rows) {
        SCOPED_TRACE(testing::Message() << layout_name(w.mask) << ", " << channel_name(w.channel) << " " << w.x);
        ASSERT_NE(w.mask & w.channel, 0u);
        std::vector<int32_t> in(static_cast<size_t>(channel_count(w.mask)), 0);
        in[static_cast<size_t>(channel_count(w.mask & (w.channel - 1)))] = w.x;
        downmix(w.mask).frame(in.data(), l, r);
        EXPECT_EQ(l, w.left);
        EXPECT_EQ(r, w.right);
    }
}

// Whatever the lengths of the host's calls, above ULO_VS_MAX_FRAMES too,
// the runner gives the effect's own output.
TEST(FrontRunner, AnyCallLengthGivesTheEffectsOutput) {
    for (uint32_t mask : {0x3u, 0x3fu, 0x63fu}) {
        const int ch = channel_count(mask);
        const effect_config c = headphone(mask, 44100, mask == 0x3 ? 1 : 0);
        const std::vector<int32_t> in = noise(20000 * ch, mask);
        const std::vector<int32_t> want = direct(c, in);
        for (const std::vector<int64_t> &lengths :
             {std::vector<int64_t>{1}, {7, 4096, 1}, {5000}, {20000}, {333, 9001}}) {
            if (lengths == std::vector<int64_t>{1} && mask != 0x3) continue;  // slow, once is enough
            block_runner r(off_signal::downmix);
            ASSERT_EQ(r.start(c), "");
            EXPECT_TRUE(r.running());
            EXPECT_EQ(through(r, ch, in, lengths), want) << "mask " << mask << " first length " << lengths[0];
        }
    }
}

// In pass-through the effect's output is its input, so the crossfade with the
// down-mix (the input itself, for stereo) must give back the input within one
// step of the word at every frame however the switch is flipped: this holds
// only if the runner follows the effect's fade gain frame for frame.
TEST(FrontRunner, SwitchingOffAndOnCrossfadesFrameExactly) {
    effect_config c = headphone(0x3);
    c.info.strategy = ULO_VS_STRATEGY_PASS_THROUGH;
    const std::vector<int32_t> in = noise(40000 * 2, 3, (1 << 23) - 1);
    block_runner r(off_signal::downmix);
    ASSERT_EQ(r.start(c), "");
    auto set = [](bool on) { return [on](block_runner &x) { x.set_enabled(on); }; };
    const std::vector<event> events = {{1000, set(false)},  {3000, set(true)},  {5000, set(false)},
                                       {12000, set(true)},  {12001, set(false)}, {12500, set(true)},
                                       {30000, set(false)}, {34000, set(true)}};
    const std::vector<int32_t> out = through(r, 2, in, {97, 4096, 513}, events);
    int64_t worst = 0;
    for (size_t i = 0; i < in.size(); ++i) worst = std::max(worst, labs64(int64_t{out[i]} - in[i]));
    EXPECT_LE(worst, 1);
    EXPECT_TRUE(r.running());
}

// Switched off, the runner plays the down-mix; the way there and back is the
// effect's fade: on a slow sine no step between frames is larger than what
// the sine and a 1/4096 gain step per frame allow.
TEST(FrontRunner, OffPlaysTheDownmixAndTheFadeHasNoClick) {
    const uint32_t mask = 0x3f;
    const std::vector<int32_t> in = sine(60000, 6, 480.0);
    block_runner r(off_signal::downmix);
    ASSERT_EQ(r.start(headphone(mask)), "");
    const std::vector<int32_t> on_only = through(r, 6, in, {256});
    block_runner s(off_signal::downmix);
    ASSERT_EQ(s.start(headphone(mask)), "");
    const std::vector<int32_t> out = through(s, 6, in, {256},
                                             {{10000, [](block_runner &x) { x.set_enabled(false); }},
                                              {30000, [](block_runner &x) { x.set_enabled(true); }}});
    expect_downmix(out, in, mask, 20000, 30000);
    const downmix d(mask);
    // A crossfade e g + d (1 - g) steps by at most the larger step of e and
    // d plus |e - d| times the gain's step of 1/4096 (|e - d| < 2^32).
    std::vector<int32_t> dry(in.size() / 3);
    for (size_t f = 0; f < dry.size() / 2; ++f) d.frame(in.data() + 6 * f, dry[2 * f], dry[2 * f + 1]);
    const int64_t allowed = std::max(largest_step(on_only, 5000), largest_step(dry)) +
                            (int64_t{1} << 32) / ULO_VS_FADE_FRAMES + 2;
    const int64_t worst = largest_step(out, 5000);
    EXPECT_LE(worst, allowed);
    EXPECT_GT(worst, largest_step(on_only, 5000) / 2);  // the measure sees the signal
}

// Started switched off, the runner plays the down-mix from the very first
// frame, with no fade from the effect; switched on, it fades the effect in.
TEST(FrontRunner, StartedOffPlaysTheDownmixFromTheFirstFrame) {
    const uint32_t mask = 0x3f;
    const std::vector<int32_t> in = noise(12000 * 6, 21);
    block_runner r(off_signal::downmix);
    ASSERT_EQ(r.start(headphone(mask), false), "");
    EXPECT_TRUE(r.off());
    const std::vector<int32_t> out =
        through(r, 6, in, {300}, {{3000, [](block_runner &x) { x.set_enabled(true); }}});
    expect_downmix(out, in, mask, 0, 3000);
    EXPECT_TRUE(r.running());
}

// Switched on again after a pause long enough to fill the runner's memory
// of the input with silence, and fed silence, the effect gives exact zeros:
// nothing of what it heard before the pause comes back.
TEST(FrontRunner, OnAgainAfterSilenceIsExactlySilent) {
    for (const uint32_t mask : {0x3u, 0x63fu}) {
        SCOPED_TRACE(layout_name(mask));
        const int ch = channel_count(mask);
        std::vector<int32_t> in = noise(40000 * ch, 23, (1 << 23) - 1);
        std::fill(in.begin() + 9000 * ch, in.end(), 0);  // silence from frame 9000
        block_runner r(off_signal::downmix);
        ASSERT_EQ(r.start(headphone(mask, 48000, 1)), "");
        const std::vector<int32_t> out =
            through(r, ch, in, {512}, {{5000, [](block_runner &x) { x.set_enabled(false); }},
                                       {20000, [](block_runner &x) { x.set_enabled(true); }}});
        EXPECT_NE(out[2 * 8000], 0);  // the fade-out still carries the effect
        for (size_t i = 2 * 20000; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << "frame " << i / 2;
        EXPECT_TRUE(r.running());
    }
}

// Switched on before 4096 frames have passed, the effect warms up on the
// frames the runner has actually been given, and on nothing else: not on
// silence it never heard, nor on the input of an earlier stream.
TEST(FrontRunner, EarlySwitchOnWarmsUpOnTheFramesHeard) {
    const effect_config c = headphone(0x3, 44100, 1);
    const std::vector<int32_t> earlier = noise(9000 * 2, 25);
    const std::vector<int32_t> in = noise(9000 * 2, 27);
    for (const bool after_earlier : {false, true}) {
        SCOPED_TRACE(after_earlier ? "after an earlier stream" : "first stream");
        block_runner r(off_signal::silence);
        if (after_earlier) {
            ASSERT_EQ(r.start(c), "");
            (void)through(r, 2, earlier, {1000});
        }
        ASSERT_EQ(r.start(c, false), "");
        const std::vector<int32_t> out =
            through(r, 2, in, {250}, {{1000, [](block_runner &x) { x.set_enabled(true); }}});
        const std::vector<int32_t> heard(in.begin(), in.begin() + 2 * 1000);
        const std::vector<int32_t> tail(in.begin() + 2 * 1000, in.end());
        const std::vector<int32_t> want = direct(c, tail, true, heard);
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 2 * 1000, [](int32_t w) { return w == 0; }));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + 2 * 1000));
    }
}

// The count of output words at the effect's 24-bit limits takes both the
// positive and the negative limit, and nothing else (pass-through, so the
// output words are the input's: full-scale words of both signs, and words
// one step inside them).
TEST(FrontRunner, AtLimitCountsBothLimits) {
    effect_config c = headphone(0x3);
    c.info.strategy = ULO_VS_STRATEGY_PASS_THROUGH;
    std::vector<int32_t> in = noise(6000 * 2, 29, (1 << 23) - 1);
    const int32_t words[4] = {INT32_MIN, 0x7fffff00, INT32_MIN + 0x100, 0x7ffffe00};
    for (size_t i = 0; i < in.size(); i += 3) in[i] = words[(i / 3) % 4];
    block_runner r(off_signal::downmix);
    ASSERT_EQ(r.start(c), "");
    const std::vector<int32_t> out = through(r, 2, in, {1024});
    const auto pos = std::count(out.begin(), out.end(), 0x7fffff00);
    const auto neg = std::count(out.begin(), out.end(), INT32_MIN);
    EXPECT_GT(pos, 0);
    EXPECT_GT(neg, 0);
    EXPECT_EQ(r.at_limit(), pos + neg);
}

// New settings: fade out, initialise again, fade in; then the output is the
// new settings' own, as from a freshly initialised effect that heard the
// last 8192 frames (unheard) and fades in there.
TEST(FrontRunner, NewSettingsApplyAfterAFade) {
    const std::vector<int32_t> in = noise(30000 * 2, 9);
    const effect_config a = headphone(0x3), b = headphone(0x3, 48000, 1);
    block_runner r(off_signal::silence);
    ASSERT_EQ(r.start(a), "");
    const std::vector<int32_t> out = through(r, 2, in, {512}, {{4096, [&](block_runner &x) { x.request(b); }}});
    EXPECT_TRUE(same_config(r.current(), b));
    // The fade-out takes 4096 frames from 4096; the new effect hears frames
    // 0 to 8191 and fades in from 8192.
    const std::vector<int32_t> tail(in.begin() + 2 * 8192, in.end());
    const std::vector<int32_t> fresh = direct(b, tail, true, std::vector<int32_t>(in.begin(), in.begin() + 2 * 8192));
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), out.begin() + 2 * 8192));
    EXPECT_EQ(out[2 * 8191], 0);
    EXPECT_NE(out[2 * 4096], 0);
}

// Where the ring holds fewer than 8192 frames of the layout (7.1: 2048), the
// new effect warms up on those at once and on the frames that follow as
// they come, unheard, while the off signal plays; it fades in once it has
// run on 8192 frames. And where the host stopped calling (input_gap), the
// frames before the gap count for nothing: all 8192 come after it.
TEST(FrontRunner, WarmUpRunsOnTheLatest8192FramesWhateverTheRingHolds) {
    constexpr int64_t warm = block_runner::kWarmFrames;
    struct layout_case {
        uint32_t mask;
        int64_t remembered;  // frames the ring holds for the layout
    };
    for (const layout_case lc : {layout_case{0x3, 8192}, {0x33, 4096}, {0x63f, 2048}}) {
        SCOPED_TRACE(layout_name(lc.mask));
        const int ch = channel_count(lc.mask);
        const std::vector<int32_t> in = noise(40000 * ch, 31);
        const effect_config a = headphone(lc.mask), b = headphone(lc.mask, 48000, 1);
        block_runner r(off_signal::silence);
        ASSERT_EQ(r.start(a), "");
        const std::vector<int32_t> out = through(r, ch, in, {480}, {{4096, [&](block_runner &x) { x.request(b); }}});
        // The fade-out ends at 8192, noticed at the end of that call (calls
        // start at 4096 + 480 k); the ring's frames run at once, the rest
        // as they come, and the fade-in starts at the first call at or
        // after 8192 - remembered further frames.
        auto boundary = [](int64_t f) { return 4096 + (f - 4096 + 479) / 480 * 480; };
        const int64_t off_at = boundary(8192);
        const int64_t fade_at = boundary(off_at + warm - lc.remembered);
        EXPECT_TRUE(std::all_of(out.begin() + 2 * 8192, out.begin() + 2 * fade_at, [](int32_t w) { return w == 0; }));
        const std::vector<int32_t> heard(in.begin() + (off_at - lc.remembered) * ch, in.begin() + fade_at * ch);
        const std::vector<int32_t> tail(in.begin() + fade_at * ch, in.end());
        const std::vector<int32_t> fresh = direct(b, tail, true, heard);
        EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), out.begin() + 2 * fade_at));
        EXPECT_TRUE(r.running());
    }
    // The gap: off at 1000, the host stops calling at 6000 and comes back
    // 20000 frames later, switching the effect on at once.
    const std::vector<int32_t> in = noise(60000 * 2, 33);
    const effect_config c = headphone(0x3, 48000, 1);
    block_runner r(off_signal::silence);
    ASSERT_EQ(r.start(c), "");
    const std::vector<int32_t> before(in.begin(), in.begin() + 2 * 6000);
    (void)through(r, 2, before, {192}, {{1000, [](block_runner &x) { x.set_enabled(false); }}});
    EXPECT_TRUE(r.off());
    r.input_gap();
    r.set_enabled(true);
    const std::vector<int32_t> after(in.begin() + 2 * 26000, in.end());
    const std::vector<int32_t> out = through(r, 2, after, {192});
    const int64_t fade_at = (warm + 191) / 192 * 192;
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 2 * fade_at, [](int32_t w) { return w == 0; }));
    const std::vector<int32_t> fresh =
        direct(c, std::vector<int32_t>(after.begin() + 2 * fade_at, after.end()), true,
               std::vector<int32_t>(after.begin(), after.begin() + 2 * fade_at));
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), out.begin() + 2 * fade_at));
}

TEST(FrontRunner, FadesAtTheEnds) {
    const effect_config c = headphone(0x3);
    const std::vector<int32_t> in = noise(10000 * 2, 5);
    block_runner r(off_signal::silence);
    ASSERT_EQ(r.start(c), "");
    r.fade_in();
    r.fade_out_at(10000 - ULO_VS_FADE_FRAMES);
    const std::vector<int32_t> out = through(r, 2, in, {700});
    const std::vector<int32_t> faded = direct(c, in, true);
    EXPECT_EQ(out[0], 0);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2 * 5904, faded.begin()));
    EXPECT_EQ(out[2 * 9999], 0);
    EXPECT_EQ(out[2 * 9999 + 1], 0);
    EXPECT_NE(out[2 * 9000], 0);
    EXPECT_TRUE(r.off());
}

// A host with a worker thread initialises there; meanwhile the runner plays
// the off signal and stays off the memory block.
TEST(FrontRunner, DeferredInitialisation) {
    const std::vector<int32_t> in = noise(20000 * 2, 11);
    block_runner r(off_signal::downmix);
    r.set_deferred_init(true);
    ASSERT_EQ(r.start(headphone(0x3)), "");
    effect_config b = headphone(0x3);
    b.info.post_gain[0] = 5000;
    r.request(b);
    std::vector<int32_t> out(in.size());
    ASSERT_TRUE(r.process(in.data(), out.data(), 4096));  // fades out
    EXPECT_TRUE(r.off());
    EXPECT_FALSE(r.pending_init());
    ASSERT_TRUE(r.process(in.data() + 8192, out.data() + 8192, 100));
    ASSERT_TRUE(r.pending_init());
    EXPECT_FALSE(r.pending_init());
    EXPECT_TRUE(std::equal(out.begin() + 8192, out.begin() + 8392, in.begin() + 8192));  // the down-mix
    const effect_config asked = r.config_to_init();
    EXPECT_TRUE(same_config(asked, b));
    r.init_finished(asked, r.init_handle(asked));
    ASSERT_TRUE(r.process(in.data() + 8392, out.data() + 8392, 5000));
    EXPECT_TRUE(r.running());
    EXPECT_TRUE(same_config(r.current(), b));
}

TEST(FrontRunner, RefusedSettingsPlayTheOffSignal) {
    effect_config c = headphone(0x3f);
    c.info.strategy = 1;
    block_runner r(off_signal::downmix);
    EXPECT_EQ(r.start(c), "the loudspeaker strategy takes stereo input only; this input is 5.1");
    EXPECT_TRUE(r.off());
    const std::vector<int32_t> in = noise(1000 * 6, 2);
    const std::vector<int32_t> out = through(r, 6, in, {300});
    int32_t l, rr;
    downmix(0x3f).frame(in.data() + 6 * 999, l, rr);
    EXPECT_EQ(out[2 * 999], l);
    EXPECT_EQ(r.last_error(), "the loudspeaker strategy takes stereo input only; this input is 5.1");
    // Settings the effect takes bring it back with a fade-in.
    r.request(headphone(0x3f));
    (void)through(r, 6, in, {1000});
    EXPECT_EQ(r.last_error(), "");
    EXPECT_FALSE(r.off());
}
