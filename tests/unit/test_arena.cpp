// The arena: mem_init's checks, zeroed areas handed out in order, exact fit.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "core/arena.h"
#include "block_fixture.h"

namespace ulo {
namespace {

using test::captured;

TEST(Arena, MemInitRefusesNullAndTooSmall) {
    EXPECT_EQ(captured([] { EXPECT_EQ(mem_init(nullptr, 100), 1); }), "[mem_init] buffer is NULL\n");
    alignas(8) std::array<uint8_t, 64> buf{};
    EXPECT_EQ(captured([&] { EXPECT_EQ(mem_init(buf.data(), static_cast<int32_t>(kMamRegion) - 1), 1); }),
              "[mem_init] buffer size is too small\n");
    EXPECT_EQ(captured([&] { EXPECT_EQ(mem_init(buf.data(), static_cast<int32_t>(kMamRegion)), 0); }), "");
    auto *m = reinterpret_cast<mam *>(buf.data());
    EXPECT_EQ(m->size_left, 0);
    EXPECT_EQ(m->base, buf.data() + kMamRegion);
    EXPECT_EQ(m->cursor, m->base);
}

TEST(Arena, HandsOutZeroedAreasInOrderAndFitsExactly) {
    alignas(8) std::array<uint8_t, 128> buf;
    buf.fill(0xa5);
    ASSERT_EQ(mem_init(buf.data(), 12 + 64), 0);
    auto *m = reinterpret_cast<mam *>(buf.data());
    ASSERT_EQ(m->size_left, 64 + 12 - static_cast<int32_t>(kMamRegion));
    const int32_t total = m->size_left;
    uint8_t *first = m->cursor;

    int32_t *a = nullptr;
    int32_t *b = nullptr;
    ASSERT_EQ(mam_calloc(m, &a, 16), 0);
    ASSERT_EQ(reinterpret_cast<uint8_t *>(a), first);
    const int32_t rest = total - 16;
    // One byte more than is left fails, prints both sizes and changes nothing.
    int32_t *keep = a;
    const std::string msg = captured([&] { EXPECT_EQ(mam_calloc(m, &keep, rest + 1), 1); });
    EXPECT_EQ(msg, "[mam_calloc] memory not enough: current size(" + std::to_string(rest) +
                       ") required size(" + std::to_string(rest + 1) + ")\n");
    EXPECT_EQ(keep, a);
    EXPECT_EQ(m->size_left, rest);
    EXPECT_EQ(m->cursor, first + 16);
    // Exactly what is left succeeds and uses the arena to its last byte.
    ASSERT_EQ(mam_calloc(m, &b, rest), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(b), first + 16);
    EXPECT_EQ(m->size_left, 0);
    EXPECT_EQ(m->cursor, first + total);
    for (uint8_t *p = first; p < first + total; ++p) ASSERT_EQ(*p, 0) << (p - first);
}

TEST(Arena, InitCarvesEighteenBuffersFillingTheBlock) {
    test::Block blk(0x5a);
    test::init_ok(blk, test::default_info());
    vs_handle *st = blk.st();
    uint8_t *const start = blk.bytes();
    ASSERT_EQ(reinterpret_cast<uint8_t *>(st->mam), start + kStateRegion);
    EXPECT_EQ(st->mam->size_left, 0);
    EXPECT_EQ(st->mam->cursor, start + blk.size);

    // Order and sizes: six channel buffers, eight rings, four histories,
    // back to back from the arena's first byte; all zero.
    uint8_t *expect = start + kStateRegion + kMamRegion;
    auto check = [&](int32_t *p, int32_t bytes) {
        ASSERT_EQ(reinterpret_cast<uint8_t *>(p), expect);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        for (int32_t i = 0; i < bytes / 4; ++i) ASSERT_EQ(p[i], 0);
        expect += bytes;
    };
    for (auto *p : st->ch_buf) check(p, kChBufBytes);
    for (auto *p : st->ring_buf) check(p, kRingBytes);
    for (auto *p : st->bq_state) check(p, kBqStateBytes);
    EXPECT_EQ(expect, start + blk.size);
}

}  // namespace
}  // namespace ulo
