// The block layout as init carves it: the arena record right after the state
// region, the arena right after that. On a target with 32-bit pointers, the
// one the effect ships on, that is a 165,832-byte block with the arena record
// at bytes 284 to 295 and the arena from byte 296 (the record sizes are held
// at compile time next to the record itself). Wider pointers grow only the
// two record regions.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/vs_handle.h"
#include "block_fixture.h"
#include "ulo_vs.h"

namespace ulo {
namespace {

constexpr bool kPointers32 = sizeof(void *) == 4;

TEST(Layout32, InitPutsArenaRecordAtByte284AndArenaAt296) {
    test::Block blk(0xa5);
    const vs_info info = test::default_info(0x3f, 48000);
    ASSERT_EQ(ulo_vs_init(blk.handle(), &info), 0);
    const vs_handle *st = blk.st();
    const uint8_t *start = blk.bytes();
    const ptrdiff_t mam_at = reinterpret_cast<const uint8_t *>(st->mam) - start;
    const ptrdiff_t arena_at = st->mam->base - start;
    EXPECT_EQ(mam_at, static_cast<ptrdiff_t>(kStateRegion));
    EXPECT_EQ(arena_at, static_cast<ptrdiff_t>(kStateRegion + kMamRegion));
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(st->ch_buf[0]) - start, arena_at);
    EXPECT_EQ(st->mam->cursor - start, blk.size);
    if (kPointers32) {
        EXPECT_EQ(mam_at, 284);
        EXPECT_EQ(arena_at, 296);
        EXPECT_EQ(blk.size, 165832);
    }
}

}  // namespace
}  // namespace ulo
