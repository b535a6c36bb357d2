// memsize, the channel query, init's steps and messages, reset.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/guard.h"
#include "block_fixture.h"

namespace ulo {
namespace {

using test::Block;
using test::captured;
using test::default_info;
using test::init_ok;

TEST(Lifecycle, MemsizeReportsTheLayoutAndNoTemporaryBuffer) {
    int32_t size = -1, temp = 99;
    EXPECT_EQ(ulo_vs_get_memsize(&size, &temp), 0);
    EXPECT_EQ(size, static_cast<int32_t>(kBlockSize));
    EXPECT_EQ(temp, 0);
    if (sizeof(void *) == 4) {
        EXPECT_EQ(size, 165832);
    }
    // A null pointer is refused, and neither pointer is written.
    size = -1;
    temp = 99;
    const std::string refused = "[ulo_vs_get_memsize] size_out or temp_size_out is null!\n";
    EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_get_memsize(nullptr, &temp), 1); }), refused);
    EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_get_memsize(&size, nullptr), 1); }), refused);
    EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_get_memsize(nullptr, nullptr), 1); }), refused);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(temp, 99);
}

TEST(Lifecycle, ChannelQueryAcceptsExactlyTheElevenLayouts) {
    const uint32_t accepted[] = {0x3, 0x33, 0x3b, 0x107, 0x10f, 0x37, 0x3f, 0x137, 0x13f, 0x637, 0x63f};
    const uint32_t refused[] = {0x0, 0x1, 0xb, 0x7, 0xf, 0x7f, 0x3f | 0x800, 0x233, 0x6337,
                                0x8000003f, 0xffffffff, 0x30, 0x8};
    for (uint32_t m : accepted) EXPECT_EQ(ulo_vs_query_channel_support(m), 0) << std::hex << m;
    for (uint32_t m : refused) EXPECT_EQ(ulo_vs_query_channel_support(m), 1) << std::hex << m;
}

TEST(Lifecycle, InitFailuresPrintTheirMessagesInOrder) {
    struct Case {
        const char *what;
        vs_info info;
        const char *message;
    };
    auto with = [](auto f) {
        vs_info i = default_info();
        f(i);
        return i;
    };
    const Case cases[] = {
        {"mask", with([](vs_info &i) { i.ch_mask = 0xb; }), "buffer size : 8192\nchannel mask is not support!\n"},
        {"mask before rate", with([](vs_info &i) { i.ch_mask = 0x7f; i.sample_rate = 32000; }),
         "buffer size : 8192\nchannel mask is not support!\n"},
        {"rate", with([](vs_info &i) { i.sample_rate = 96000; }), "buffer size : 8192\nnot support sampling rate 96000\n"},
        {"negative rate", with([](vs_info &i) { i.sample_rate = -44100; }),
         "buffer size : 8192\nnot support sampling rate -44100\n"},
        {"mode 0 values", with([](vs_info &i) { i.sur_enh[0] = 2; }),
         "buffer size : 8192\nsur_enh check fail!sur_enh(0x 2)\n"},
        {"speaker with 5.1", with([](vs_info &i) { i.ch_mask = 0x3f; i.strategy = 1; }),
         "buffer size : 8192\n[init_process] apply_speaker_strategy fail, ch_mask:  63 \n"
         "[ulo_vs_set_mode] init_process fail\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Block b;
        int32_t rc = -1;
        EXPECT_EQ(captured([&] { rc = ulo_vs_init(b.handle(), &c.info); }), c.message);
        EXPECT_EQ(rc, 1);
        // A failed init leaves a block the other functions refuse.
        std::vector<int32_t> in(4, 0), out(4, 5);
        captured([&] { EXPECT_EQ(ulo_vs_process(b.handle(), in.data(), out.data(), 4), 1); });
        EXPECT_EQ(out, std::vector<int32_t>(4, 5));
    }
    // A null record refused on a prepared block leaves it unprepared.
    Block b;
    const vs_info info = default_info();
    init_ok(b, info);
    const char *null_msg = "[ulo_vs_init] vs_hanld or temp_buffer or vs_info is null!\n";
    EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_init(nullptr, &info), 1); }), null_msg);
    EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_init(b.handle(), nullptr), 1); }), null_msg);
    std::vector<int32_t> in(4, 0), out(4, 5);
    EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_process(b.handle(), in.data(), out.data(), 4), 1); }),
              "[ulo_vs_process] handle is not initialized!\n");
    EXPECT_EQ(out, std::vector<int32_t>(4, 5));
}

// Runs every function that takes a handle on h and returns what they printed;
// each must refuse it.
std::string refused_everywhere(void *h) {
    return captured([&] {
        int32_t in[16] = {}, out[16] = {};
        for (int32_t &v : out) v = 0x77;
        EXPECT_EQ(ulo_vs_process(h, in, out, 16), 1);
        for (int32_t v : out) EXPECT_EQ(v, 0x77);
        EXPECT_EQ(ulo_vs_set_mode(h, 0), 1);
        EXPECT_EQ(ulo_vs_reset(h), 1);
        EXPECT_EQ(ulo_vs_ramp_up(h), 1);
        EXPECT_EQ(ulo_vs_ramp_down(h), 1);
        EXPECT_EQ(ulo_vs_get_ramp_status(h), 1);
    });
}
const char *const kNotReady =
    "[ulo_vs_process] handle is not initialized!\n[ulo_vs_set_mode] handle is not initialized!\n"
    "[ulo_vs_reset] handle is not initialized!\n[ulo_vs_ramp_up] handle is not initialized!\n"
    "[ulo_vs_ramp_down] handle is not initialized!\n[ulo_vs_get_ramp_status] handle is not initialized!\n";

TEST(Lifecycle, MisalignedHandleIsRefusedAndNotTouched) {
    const vs_info info = default_info(0x3f, 48000, 0);
    for (size_t offset : {1, 2, 4}) {
        SCOPED_TRACE(offset);
        int32_t size = 0, temp = 0;
        ulo_vs_get_memsize(&size, &temp);
        std::vector<uint8_t> mem(static_cast<size_t>(size) + 8, 0x5c);
        void *h = mem.data() + (8 - reinterpret_cast<uintptr_t>(mem.data()) % 8) % 8 + offset;
        const std::vector<uint8_t> before = mem;
        EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_init(h, &info), 1); }),
                  "[ulo_vs_init] handle is not aligned to 8 bytes!\n");
        EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_init(h, nullptr), 1); }),
                  "[ulo_vs_init] handle is not aligned to 8 bytes!\n");
        EXPECT_EQ(mem, before);
        EXPECT_EQ(refused_everywhere(h), kNotReady);
        EXPECT_EQ(mem, before);

        // Even a record that carries the mark for its misaligned address
        // (copied from a prepared block, whose buffers it still names).
        Block ready;
        init_ok(ready, info);
        std::memcpy(h, ready.handle(), kStateRegion);
        const uint32_t mark = init_mark_for(h);
        std::memcpy(static_cast<uint8_t *>(h) + offsetof(vs_handle, init_mark), &mark, sizeof mark);
        EXPECT_EQ(refused_everywhere(h), kNotReady);
    }
}

TEST(Lifecycle, PartlyOverwrittenRecordIsRefused) {
    // The first 16 bytes zeroed (the channel count among them): refused
    // like an unprepared block, not divided by zero.
    Block b;
    init_ok(b, default_info(0x63f, 44100, 0));
    std::memset(b.handle(), 0, 16);
    EXPECT_EQ(refused_everywhere(b.handle()), kNotReady);
    // So is any channel count no layout has.
    for (int32_t ch : {0, 1, 3, 9, -8}) {
        Block c;
        init_ok(c, default_info(0x3, 44100, 0));
        c.st()->ch_num = ch;
        EXPECT_EQ(refused_everywhere(c.handle()), kNotReady) << ch;
    }
    // One field at a time, each of which a stage would follow outside its
    // buffers: refused without a read or write through it, and accepted
    // again once the field holds its own value.
    struct Case {
        const char *what;
        uint32_t mask;
        int32_t rate;
        void (*overwrite)(vs_handle *st);
    };
    const Case cases[] = {
        {"LFE bit added to the 5.0 mask", 0x37, 48000, [](vs_handle *st) { st->ch_mask |= kMaskLfe; }},
        {"mask bit dropped", 0x63f, 48000, [](vs_handle *st) { st->ch_mask &= ~0x400u; }},
        {"another accepted channel count", 0x37, 44100, [](vs_handle *st) { st->ch_num = 6; }},
        {"stereo counted as 7.1", 0x3, 48000, [](vs_handle *st) { st->ch_num = 8; }},
        {"ring mask past the ring", 0x3, 48000, [](vs_handle *st) { st->ring_mask = 4095; }},
        {"ring mask not a table mask", 0x3, 48000, [](vs_handle *st) { st->ring_mask = 1000; }},
        {"ring mask negative", 0x3f, 44100, [](vs_handle *st) { st->ring_mask = -1; }},
        {"more binaural taps", 0x3, 48000, [](vs_handle *st) { st->hrtf_taps = 34; }},
        {"binaural taps negative", 0x3, 44100, [](vs_handle *st) { st->hrtf_taps = -32; }},
        {"binaural skip of the other rate", 0x3, 44100, [](vs_handle *st) { st->hrtf_skip = 3; }},
        {"binaural skip huge", 0x3, 48000, [](vs_handle *st) { st->hrtf_skip = 0x40000000; }},
        {"binaural skip negative", 0x3f, 48000, [](vs_handle *st) { st->hrtf_skip = -1; }},
        {"rate of the other bank", 0x3, 48000, [](vs_handle *st) { st->sample_rate = 44100; }},
        {"direct delay past the history", 0x3f, 48000, [](vs_handle *st) { st->dly = HIST_LEN + 1; }},
        {"direct delay negative", 0x3, 44100, [](vs_handle *st) { st->dly = -1; }},
        {"direct delay huge", 0x13f, 48000, [](vs_handle *st) { st->dly = INT32_MAX; }},
        {"arena record moved", 0x3, 48000, [](vs_handle *st) { st->mam = nullptr; }},
        {"first channel buffer moved", 0x3, 48000, [](vs_handle *st) { st->ch_buf[0] += 4; }},
        {"direct channel buffer gone", 0x63f, 48000, [](vs_handle *st) { st->ch_buf[5] = nullptr; }},
        {"ring line moved", 0x3, 48000, [](vs_handle *st) { st->ring_buf[7] -= 1; }},
        {"ring line of the other path", 0x3, 44100, [](vs_handle *st) { st->ring_buf[4] = st->ring_buf[0]; }},
        {"shelf history moved", 0x3, 48000, [](vs_handle *st) { st->bq_state[3] += 4096; }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Block c;
        init_ok(c, default_info(k.mask, k.rate, 0));
        ASSERT_EQ(captured([&] { EXPECT_EQ(ulo_vs_set_mode(c.handle(), 1), 0); }), "");
        vs_handle saved;
        std::memcpy(&saved, c.st(), sizeof saved);
        k.overwrite(c.st());
        EXPECT_EQ(refused_everywhere(c.handle()), kNotReady);
        std::memcpy(c.st(), &saved, sizeof saved);
        std::vector<int32_t> in(64 * 8, 0x1000), out(128);
        EXPECT_EQ(ulo_vs_process(c.handle(), in.data(), out.data(), 64 * c.st()->ch_num), 0);
    }
}

TEST(Lifecycle, InitCopiesTheRecordAndLaterChangesHaveNoEffect) {
    Block b(0xff);
    vs_info info = default_info(0x13f, 48000, 0);
    info.aux = -7;
    info.override = 5;
    EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_init(b.handle(), &info), 0); }), "buffer size : 8192\n");
    vs_handle *st = b.st();
    EXPECT_EQ(st->ch_mask, 0x13fu);
    EXPECT_EQ(st->ch_num, 7);
    EXPECT_EQ(st->sample_rate, 48000);
    EXPECT_EQ(st->strategy, 0);
    EXPECT_EQ(st->hrtf_taps, 32);
    EXPECT_EQ(st->hrtf_skip, 3);
    EXPECT_EQ(st->ramp_state, kRampSteady);
    EXPECT_EQ(st->ramp_gain, 0);
    EXPECT_EQ(std::memcmp(&st->params, &info.delay_gain_front, sizeof st->params), 0);

    std::vector<uint8_t> before(sizeof(vs_handle));
    std::memcpy(before.data(), st, before.size());
    info.delay_gain_front[1] = -5;  // would fail mode 1 if it were read
    info.room[1] = 2;
    ASSERT_EQ(ulo_vs_set_mode(b.handle(), 1), 0);
    EXPECT_EQ(st->ring_mask, 1023);  // room[1] as copied at init
    ASSERT_EQ(ulo_vs_set_mode(b.handle(), 0), 0);
    EXPECT_EQ(std::memcmp(st, before.data(), before.size()), 0);
}

// Runs blocks of noise through an instance and returns the output; four
// blocks are 3622 frames, more than the longest ring, so the ambience taps,
// their damping and the channel-buffer histories all take part.
std::vector<int32_t> run(void *handle, int32_t ch, int32_t blocks, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> all;
    for (int32_t k = 0; k < blocks; ++k) {
        const int32_t frames = 700 + 137 * k;
        std::vector<int32_t> in(static_cast<size_t>(frames * ch)), out(2 * static_cast<size_t>(frames));
        for (auto &s : in) s = static_cast<int32_t>(rng() & 0xffffff00u) >> 2;
        EXPECT_EQ(ulo_vs_process(handle, in.data(), out.data(), frames * ch), 0);
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

TEST(Lifecycle, AuxChangesNothingHeard) {
    // aux is carried in the state and read by nothing: instances that
    // differ only in it sound the same in both modes and both rates.
    for (const int32_t rate : {44100, 48000}) {
        for (const int32_t mode : {0, 1}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, mode " << mode);
            vs_info info = default_info(0x63f, rate, 0);
            Block plain, other;
            info.aux = 0;
            init_ok(plain, info);
            for (const int32_t aux : {-7, INT32_MIN, INT32_MAX}) {
                info.aux = aux;
                init_ok(other, info);
                ASSERT_EQ(ulo_vs_set_mode(plain.handle(), mode), 0);
                ASSERT_EQ(ulo_vs_set_mode(other.handle(), mode), 0);
                ASSERT_EQ(ulo_vs_reset(plain.handle()), 0);
                EXPECT_EQ(run(other.handle(), 8, 4, 9), run(plain.handle(), 8, 4, 9)) << "aux " << aux;
            }
        }
    }
}

TEST(Lifecycle, EveryWayBackToAFreshInstanceSoundsTheSame) {
    // Garbage before init, reset after use, init again after use: the
    // instance then sounds exactly like one freshly initialised on zeros.
    struct Case {
        const char *what;
        uint32_t mask;
        int32_t rate;
        void (*prepare)(Block &, const vs_info &);
    };
    const Case cases[] = {
        {"garbage before init", 0x3, 44100,
         [](Block &b, const vs_info &info) {
             std::mt19937 rng(1);
             for (int32_t i = 0; i < b.size; ++i) b.bytes()[i] = static_cast<uint8_t>(rng());
             init_ok(b, info);
         }},
        {"garbage before init", 0x63f, 44100,
         [](Block &b, const vs_info &info) {
             std::memset(b.bytes(), 0xa7, static_cast<size_t>(b.size));
             init_ok(b, info);
         }},
        {"reset after use", 0x37, 48000,
         [](Block &b, const vs_info &info) {
             init_ok(b, info);
             run(b.handle(), std::popcount(info.ch_mask), 4, 4);
             ASSERT_EQ(ulo_vs_reset(b.handle()), 0);
         }},
        {"reset after use", 0x3, 44100,
         [](Block &b, const vs_info &info) {
             init_ok(b, info);
             run(b.handle(), 2, 4, 4);
             ASSERT_EQ(ulo_vs_reset(b.handle()), 0);
         }},
        {"init again after mode 1 and a fade", 0x3, 44100,
         [](Block &b, const vs_info &info) {
             init_ok(b, info);
             ASSERT_EQ(ulo_vs_set_mode(b.handle(), 1), 0);
             ulo_vs_ramp_up(b.handle());
             run(b.handle(), 2, 4, 3);
             init_ok(b, info);
             EXPECT_EQ(b.st()->ramp_state, kRampSteady);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << ", mask " << std::hex << c.mask);
        const vs_info info = default_info(c.mask, c.rate, 0);
        Block fresh, used;
        init_ok(fresh, info);
        c.prepare(used, info);
        const int32_t ch = std::popcount(c.mask);
        EXPECT_EQ(run(used.handle(), ch, 4, 5), run(fresh.handle(), ch, 4, 5));
    }
}

TEST(Lifecycle, ResetClearsEveryBufferAndKeepsARunningFade) {
    const vs_info info = default_info(0x37, 48000, 0);
    Block used;
    init_ok(used, info);
    run(used.handle(), 5, 4, 4);
    ulo_vs_ramp_down(used.handle());
    run(used.handle(), 5, 1, 6);  // 700 frames of the fade
    ASSERT_EQ(ulo_vs_reset(used.handle()), 0);
    EXPECT_EQ(used.st()->ramp_state, kRampDown);
    EXPECT_EQ(used.st()->ramp_gain, 4095 - 700);
    for (auto *p : used.st()->ring_buf)
        for (int32_t i = 0; i < kRingWords; ++i) ASSERT_EQ(p[i], 0);
    for (auto *p : used.st()->ch_buf)
        for (int32_t i = 0; i < kChBufWords; ++i) ASSERT_EQ(p[i], 0);
    for (auto *p : used.st()->bq_state)
        for (int32_t i = 0; i < kBqStateWords; ++i) ASSERT_EQ(p[i], 0);
    for (int32_t v : used.st()->damp_state) EXPECT_EQ(v, 0);
    EXPECT_EQ(used.st()->ring_pos[0], 0);
    EXPECT_EQ(used.st()->ring_pos[1], 0);

    Block raw(0x11);
    EXPECT_EQ(captured([&] { EXPECT_EQ(ulo_vs_reset(raw.handle()), 1); }),
              "[ulo_vs_reset] handle is not initialized!\n");
}

}  // namespace
}  // namespace ulo
