// The renderer's hook for the library's lines (tools/render/effect_lines):
// the hosted copy's lines of one call gathered into the tool's message, the
// informational buffer-size line left out, and nothing on standard output,
// which may be the rendered audio stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/record.h"
#include "core/hosted_message.h"
#include "effect_lines.h"
#include "ulo_vs.h"

namespace {

struct alignas(8) block {
    uint8_t bytes[200000]{};
};

vs_info record(uint32_t mask, int32_t rate, int32_t strategy) {
    ulo_front::record_request r;
    r.preset = "headphone";
    r.strategy = strategy;
    r.ch_mask = mask;
    r.sample_rate = rate;
    const ulo_front::built_record b = ulo_front::build_record(r);
    EXPECT_EQ(b.error, "");
    return b.info;
}

TEST(RenderEffectLines, OneCallsLinesMakeOneMessage) {
    int32_t size = 0, temp = 0;
    ASSERT_EQ(ulo_vs_get_memsize(&size, &temp), 0);
    ASSERT_LE(size, static_cast<int32_t>(sizeof(block::bytes)));
    struct row {
        const char *what;
        std::function<void(void *)> call;
        std::string said;
    };
    const vs_info stereo = record(0x3, 48000, ULO_VS_STRATEGY_HEADPHONE);
    const vs_info at_96k = record(0x3, 96000, ULO_VS_STRATEGY_HEADPHONE);
    const vs_info speaker_51 = record(0x3f, 48000, ULO_VS_STRATEGY_SPEAKER);
    const std::vector<row> rows = {
        {"accepted: only the buffer size, left out", [&](void *h) { ulo_vs_init(h, &stereo); }, "no reason given"},
        {"one refusal", [&](void *h) { ulo_vs_init(h, &at_96k); }, "not support sampling rate 96000"},
        {"two lines, the first with a trailing blank",
         [&](void *h) { ulo_vs_init(h, &speaker_51); },
         "[init_process] apply_speaker_strategy fail, ch_mask:  63; [ulo_vs_set_mode] init_process fail"},
        {"a refused mode after an accepted record",
         [&](void *h) {
             ulo_vs_init(h, &stereo);
             ulo_vs_set_mode(h, 2);
         },
         "[ulo_vs_set_mode] mode(2) not support"},
        {"a refused call on no handle", [&](void *) { ulo_vs_set_mode(nullptr, 1); },
         "[ulo_vs_set_mode] handle is not initialized!"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        block b;
        testing::internal::CaptureStdout();
        const std::string said = render::effect_says([&] { r.call(b.bytes); });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(said, r.said);
    }
}

// A line outside any collector is the tool's own line on standard error;
// an inner collector keeps its call's lines from the outer one.
TEST(RenderEffectLines, LinesOutsideACallGoToStandardErrorNeverToStandardOutput) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ulo_vs_ramp_up(nullptr);
    const vs_info stereo = record(0x3, 44100, ULO_VS_STRATEGY_HEADPHONE);
    block b;
    ulo_vs_init(b.bytes, &stereo);  // its buffer-size line is left out here too
    std::string inner;
    const std::string outer = render::effect_says([&] {
        ulo_vs_ramp_down(nullptr);
        inner = render::effect_says([&] { ulo_vs_reset(nullptr); });
        ulo_vs_get_ramp_status(nullptr);
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "orbisphonic-render: the effect says: [ulo_vs_ramp_up] handle is not initialized!\n");
    EXPECT_EQ(inner, "[ulo_vs_reset] handle is not initialized!");
    EXPECT_EQ(outer, "[ulo_vs_ramp_down] handle is not initialized!; [ulo_vs_get_ramp_status] handle is not initialized!");
}

// The hook's own cleaning: pieces between newlines, trailing blanks off,
// empty pieces and the buffer-size line out; what exceeds the fixed buffer
// is cut without writing past it.
TEST(RenderEffectLines, TheHookCleansAndCutsWithinItsBuffer) {
    render::effect_lines lines;
    ulo::hosted_message("first \t\r\nbuffer size : 8192\n\n  second\t");
    EXPECT_EQ(lines.joined(), "first;   second");
    const std::string longest(ulo::kSayLineMax - 1, 'x');
    for (int i = 0; i < 8; ++i) ulo::hosted_message(longest.c_str());
    const std::string all = lines.joined();
    EXPECT_EQ(all.size(), 1023u);
    EXPECT_EQ(all.substr(0, 27), "first;   second; " + longest.substr(0, 10));
    EXPECT_EQ(all.find('\0'), std::string::npos);
}

}  // namespace
