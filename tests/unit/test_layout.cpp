// The block layout on the build's own target. With 32-bit pointers (the
// ARM devices the effect ships on) the block is exactly 165,832 bytes: the
// state record within 284 bytes, the arena record at bytes 284 to 295, the
// arena from byte 296. Wider pointers grow the two record regions only.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/vs_handle.h"
#include "ulo_vs.h"

namespace {

constexpr bool kPointers32 = sizeof(void *) == 4;

int32_t reported_memsize() {
    int32_t size = -1;
    int32_t temp = -1;
    EXPECT_EQ(ulo_vs_get_memsize(&size, &temp), 0);
    EXPECT_EQ(temp, 0);
    return size;
}

// A stereo headphone configuration; set_mode accepts it in mode 0.
vs_info stereo_info() {
    vs_info info{};
    info.ch_mask = ULO_VS_CH_FL | ULO_VS_CH_FR;
    info.sample_rate = 48000;
    info.strategy = 0;
    for (int m = 0; m < 2; ++m) {
        info.delay_gain_front[m] = 0x2000;
        info.delay_gain_back[m] = 0x2000;
        info.room[m] = 0;
        info.shelf_type[m] = 2;
        info.no_damp[m] = 1;
        info.sur_enh[m] = 0;
        info.cross_level[m] = 0x1000;
        info.direct_gain[m] = 0x4000;
        info.post_gain[m] = 0x7fff;
    }
    return info;
}

TEST(BlockLayout, ReportedSizeIsTheLayoutsBlockSize) {
    EXPECT_EQ(static_cast<size_t>(reported_memsize()), ulo::kBlockSize);
    EXPECT_EQ(ulo::kBlockSize, ulo::kStateRegion + ulo::kMamRegion + 165536u);
    EXPECT_GE(ulo::kStateRegion, sizeof(ulo::vs_handle));
    EXPECT_GE(ulo::kMamRegion, sizeof(ulo::mam));
}

TEST(BlockLayout, ThirtyTwoBitTargetHasTheNativeSizes) {
    if (!kPointers32) GTEST_SKIP() << "pointers are " << sizeof(void *) << " bytes on this target";
    EXPECT_EQ(reported_memsize(), 165832);
    EXPECT_LE(sizeof(ulo::vs_handle), 284u);
    EXPECT_EQ(sizeof(ulo::mam), 12u);
    EXPECT_EQ(ulo::kStateRegion, 284u);
    EXPECT_EQ(ulo::kMamRegion, 12u);
    // The stage slots are the last pointers of the record: 32-bit as well.
    EXPECT_EQ(sizeof(ulo::input_stage_fn), 4u);
    EXPECT_EQ(sizeof(ulo::output_stage_fn), 4u);
}

TEST(BlockLayout, RecordsIdenticalOnEveryTarget) {
    EXPECT_EQ(sizeof(vs_info), 72u);
    EXPECT_EQ(offsetof(vs_info, delay_gain_front), 16u);
    EXPECT_EQ(offsetof(vs_info, override), 68u);
    EXPECT_EQ(sizeof(ulo::vs_params), 56u);
}

// After init the arena record sits right after the state region, the arena
// right after it, and the eighteen buffers fill the arena to the last byte.
TEST(BlockLayout, InitPlacesArenaRecordAndUsesArenaUp) {
    const int32_t size = reported_memsize();
    ASSERT_GT(size, 0);
    // 8-byte aligned storage, filled with garbage first.
    std::vector<uint64_t> storage((static_cast<size_t>(size) + 7) / 8, 0xa5a5a5a5a5a5a5a5ull);
    auto *block = reinterpret_cast<uint8_t *>(storage.data());
    const vs_info info = stereo_info();
    ASSERT_EQ(ulo_vs_init(block, &info), 0);

    const auto *st = reinterpret_cast<const ulo::vs_handle *>(block);
    const uint8_t *mam_at = block + ulo::kStateRegion;
    const uint8_t *arena_at = mam_at + ulo::kMamRegion;
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(st->mam), mam_at);
    EXPECT_EQ(st->mam->base, arena_at);
    EXPECT_EQ(st->mam->size_left, 0);
    EXPECT_EQ(st->mam->cursor, block + size);

    // Buffers in carving order: channel buffers, rings, shelf histories.
    const uint8_t *expect = arena_at;
    for (int k = 0; k < ulo::kNumChBuf; ++k, expect += ulo::kChBufBytes)
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(st->ch_buf[k]), expect) << "ch_buf " << k;
    for (int k = 0; k < ulo::kNumRingBuf; ++k, expect += ulo::kRingBytes)
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(st->ring_buf[k]), expect) << "ring_buf " << k;
    for (int k = 0; k < ulo::kNumBqState; ++k, expect += ulo::kBqStateBytes)
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(st->bq_state[k]), expect) << "bq_state " << k;
    EXPECT_EQ(expect, block + size);
    for (const uint8_t *p = arena_at; p < block + size; ++p) {
        if (*p != 0) {
            ADD_FAILURE() << "arena byte " << (p - block) << " not cleared by init";
            break;
        }
    }

    if (kPointers32) {
        EXPECT_EQ(mam_at - block, 284);
        EXPECT_EQ(arena_at - block, 296);
    }
}

}  // namespace
