// The renderer's front-end pieces on their own: the output type's length
// plan and the layout tables (the record check is the front-end layer's,
// tested with it).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>
#include <vector>

#include "layouts.h"
#include "out_type.h"

using namespace render;

// The type and length decision, with the real sample width: plain WAV up to
// 4 GiB of audio then RF64 (also when the length is not known), AIFF and AU
// refused beyond 4 GiB, FLAC beyond 2^36 frames; W64, RF64 and CAF hold any.
TEST(OutputType, LengthPlanUsesTheRealSampleWidth) {
    const int64_t f_2g = (int64_t{1} << 31) / 16;  // frames of 2 GiB of stereo double
    struct row {
        int format;
        int64_t frames;
        int expect;  // format chosen, 0 when refused
        bool downgrade;
        bool limited;  // a byte limit counted while writing
    };
    const int dbl = SF_FORMAT_DOUBLE, f32 = SF_FORMAT_FLOAT, p16 = SF_FORMAT_PCM_16, p24 = SF_FORMAT_PCM_24;
    const std::vector<row> rows = {
        {SF_FORMAT_WAV | p16, 1000, SF_FORMAT_WAV | p16, false, false},
        // 300 M frames of stereo double: 4.5 GiB, though 4 bytes a sample would make 2.2 GiB.
        {SF_FORMAT_WAV | dbl, 300000000, SF_FORMAT_RF64 | dbl, false, false},
        {SF_FORMAT_WAV | f32, 300000000, SF_FORMAT_WAV | f32, false, false},  // 2.2 GiB
        {SF_FORMAT_WAV | f32, 600000000, SF_FORMAT_RF64 | f32, false, false},  // 4.5 GiB
        {SF_FORMAT_WAV | p24, 300000000, SF_FORMAT_WAV | p24, false, false},  // 1.7 GiB
        {SF_FORMAT_WAV | dbl, 2 * f_2g - 1000, SF_FORMAT_RF64 | dbl, false, false},  // 16000 bytes below 4 GiB
        {SF_FORMAT_WAV | dbl, 2 * f_2g - 10000, SF_FORMAT_WAV | dbl, false, false},
        {SF_FORMAT_WAV | p16, -1, SF_FORMAT_RF64 | p16, true, false},
        {SF_FORMAT_WAV | p16, INT64_MAX, SF_FORMAT_RF64 | p16, false, false},
        {SF_FORMAT_AIFF | dbl, 300000000, 0, false, false},
        {SF_FORMAT_AIFF | p16, 300000000, SF_FORMAT_AIFF | p16, false, false},
        {SF_FORMAT_AIFF | p16, -1, SF_FORMAT_AIFF | p16, false, true},
        {SF_FORMAT_AIFF | p24, INT64_MAX, 0, false, false},
        {SF_FORMAT_AU | f32, 600000000, 0, false, false},
        {SF_FORMAT_AU | f32, -1, SF_FORMAT_AU | f32, false, true},
        {SF_FORMAT_FLAC | p24, (int64_t{1} << 36) - 1, SF_FORMAT_FLAC | p24, false, false},
        {SF_FORMAT_FLAC | p24, int64_t{1} << 36, 0, false, false},
        {SF_FORMAT_W64 | dbl, INT64_MAX, SF_FORMAT_W64 | dbl, false, false},
        {SF_FORMAT_CAF | dbl, -1, SF_FORMAT_CAF | dbl, false, false},
        {SF_FORMAT_RF64 | dbl, INT64_MAX, SF_FORMAT_RF64 | dbl, false, false},
    };
    for (const auto &r : rows) {
        const length_plan p = plan_length(r.format, r.frames);
        const std::string what = std::to_string(r.format) + " " + std::to_string(r.frames);
        if (r.expect == 0) {
            EXPECT_FALSE(p.error.empty()) << what;
            continue;
        }
        EXPECT_EQ(p.error, "") << what;
        EXPECT_EQ(p.format, r.expect) << what;
        EXPECT_EQ(p.downgrade, r.downgrade) << what;
        EXPECT_EQ(p.byte_limit > 0, r.limited) << what;
    }
    EXPECT_EQ(plan_length(SF_FORMAT_AIFF | dbl, 300000000).error,
              "AIFF files hold at most 4 GiB of audio and this result needs 4.5 GiB; write .w64, .rf64 or .caf instead "
              "(see --help)");
}

// ffmpeg's layout names and orders, and the Vorbis order, as masks and the
// permutation into the effect's order.
TEST(Layouts, FfmpegNamesAndVorbisOrder) {
    struct row {
        std::string name;
        uint32_t mask;
        std::vector<int> order;
    };
    const std::vector<row> rows = {
        {"mono", 0x3, {0, 0}},
        {"6.1", 0x13f, {0, 1, 2, 3, 5, 6, 4}},  // FL FR FC LFE BC SL SR: the side pair plays BL BR
        {"6.1(back)", 0x13f, {0, 1, 2, 3, 4, 5, 6}},
        {"6.0", 0x137, {0, 1, 2, 4, 5, 3}},
        {"quad(side)", 0x33, {0, 1, 2, 3}},
        {"7.1", 0x63f, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto &r : rows) {
        const auto pos = positions_for_name(r.name);
        ASSERT_TRUE(pos) << r.name;
        const mapped_layout m = map_channels(*pos);
        EXPECT_EQ(m.error, "") << r.name;
        EXPECT_EQ(m.mask, r.mask) << r.name;
        EXPECT_EQ(m.order, r.order) << r.name;
    }
    EXPECT_FALSE(positions_for_name("octagonal"));
    const mapped_layout v51 = map_channels(*vorbis_positions(6));  // FL FC FR BL BR LFE
    EXPECT_EQ(v51.mask, 0x3fu);
    EXPECT_EQ(v51.order, (std::vector<int>{0, 2, 1, 5, 3, 4}));
    const mapped_layout v71 = map_channels(*vorbis_positions(8));  // FL FC FR SL SR BL BR LFE
    EXPECT_EQ(v71.mask, 0x63fu);
    EXPECT_EQ(v71.order, (std::vector<int>{0, 2, 1, 7, 5, 6, 3, 4}));
}
