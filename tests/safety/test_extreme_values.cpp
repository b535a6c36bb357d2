// The arithmetic stays defined at the extremes: full-scale input words of
// both signs (low bits set too), every 16-bit gain the effect accepts at its
// limits, each layout, rate, mode and ambience variant, overrides 0 to 3. Under the
// UndefinedBehaviorSanitizer build any signed overflow or bad shift stops
// the test; everywhere the output must be sat24 words (low 8 bits clear)
// and the same from two handles.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "safety_common.h"

namespace {

using namespace safety;

struct Extreme {
    int16_t delay;  // delay gains take 0..32767
    int16_t other;  // cross_level, direct_gain and post_gain take any value
};

std::vector<int32_t> extreme_input(int32_t ch, int32_t frames, int pattern) {
    std::vector<int32_t> in(static_cast<size_t>(ch * frames));
    for (size_t i = 0; i < in.size(); ++i) {
        switch (pattern) {
            case 0: in[i] = INT32_MAX; break;
            case 1: in[i] = INT32_MIN; break;
            case 2: in[i] = ((i / static_cast<size_t>(ch)) & 1) ? INT32_MIN : INT32_MAX; break;  // full-scale square
            default: in[i] = (i & 1) ? INT32_MIN : INT32_MAX;  // channels of opposite sign
        }
    }
    return in;
}

std::vector<int32_t> render(const vs_info &info, int32_t mode, const std::vector<int32_t> &in, int32_t ch) {
    std::vector<uint64_t> block(block_words());
    std::vector<int32_t> out(2 * in.size() / static_cast<size_t>(ch), 1);
    if (ulo_vs_init(block.data(), &info) != 0 || ulo_vs_set_mode(block.data(), mode) != 0) return {};
    const int32_t frames = static_cast<int32_t>(in.size()) / ch;
    // Two calls, the second beyond one internal block.
    const int32_t first = 300;
    ulo_vs_process(block.data(), in.data(), out.data(), first * ch);
    ulo_vs_process(block.data(), in.data() + first * ch, out.data() + 2 * first, (frames - first) * ch);
    return out;
}

TEST(ExtremeValues, FullScaleInputAndLimitGainsStayDefined) {
    const Extreme extremes[] = {{32767, 32767}, {32767, -32768}, {0, -32768}, {32767, 0}};
    testing::internal::CaptureStdout();
    int runs = 0;
    for (uint32_t mask : kMasks)
        for (int32_t rate : {44100, 48000})
            for (int32_t mode : {0, 1})
                for (int variant = 0; variant < 4; ++variant) {
                    const Variant v{.mask = mask, .rate = rate, .override_ = (runs / 3) % 4,
                                    .shelf = variant < 2 ? 1 : 2, .no_damp = variant & 1, .room = variant % 3,
                                    .mode = mode};
                    const Extreme &e = extremes[(runs / 4) % 4];
                    vs_info info = make_info(v);
                    for (int m = 0; m < 2; ++m) {
                        info.delay_gain_front[m] = info.delay_gain_back[m] = e.delay;
                        info.cross_level[m] = info.direct_gain[m] = info.post_gain[m] = e.other;
                    }
                    const int32_t ch = v.channels();
                    const std::vector<int32_t> in = extreme_input(ch, 4400, runs % 4);
                    const std::vector<int32_t> a = render(info, mode, in, ch);
                    const std::vector<int32_t> b = render(info, mode, in, ch);
                    ASSERT_FALSE(a.empty()) << v.name();
                    ASSERT_TRUE(a == b) << v.name();
                    for (size_t i = 0; i < a.size(); ++i)
                        ASSERT_EQ(a[i] & 0xff, 0) << v.name() << ", word " << i;
                    ++runs;
                }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(runs, 11 * 2 * 2 * 4);
}

}  // namespace
