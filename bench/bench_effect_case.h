// bench_effect_case.h - one configured effect instance for the benchmarks
// and the instruction-count driver: a layout, rate, mode and ambience
// variant to headphones, with a block of input that is not silent.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "ulo_vs.h"

namespace ulo_bench {

// The mask sets the channel count through its set bits: 0x3 gives 2, 0x3f gives 6 and 0x63f gives
// 8.
struct Layout {
    const char *name;
    uint32_t mask;
};
inline constexpr Layout kLayouts[] = {{"stereo", 0x3}, {"5.1", 0x3f}, {"7.1", 0x63f}};

struct Ambience {
    const char *name;
    int32_t shelf_type;  // 2 no shelf, 1 shelf set a
    int32_t no_damp;     // 0 damping on
};
inline constexpr Ambience kAmbience[] = {
    {"plain", 2, 1}, {"damped", 2, 0}, {"shelved", 1, 1}, {"shelved_damped", 1, 0}};

struct EffectCase {
    uint32_t mask;
    int32_t rate;
    int32_t mode;
    int32_t shelf_type;
    int32_t no_damp;
    int32_t frames;
};

// The constructor does all the set-up, so a timed loop holds process() alone. Check ok before
// calling it.
struct Effect {
    std::unique_ptr<uint64_t[]> block;
    std::vector<int32_t> in, out;
    int32_t count = 0;
    bool ok = false;

    explicit Effect(const EffectCase &c) {
        int32_t size = 0, temp = 0;
        ulo_vs_get_memsize(&size, &temp);
        // Dividing by 8 and adding one never falls short of size bytes: 20 bytes become 3 words,
        // 24 bytes. The uint64_t elements also give the block 8-byte alignment.
        block = std::make_unique<uint64_t[]>(static_cast<size_t>(size) / 8 + 1);
        vs_info info{};
        info.ch_mask = c.mask;
        info.sample_rate = c.rate;
        info.strategy = 0;
        // Both modes get the same record except for sur_enh, which is 0 for mode 0 and 1 for mode
        // 1.
        for (int m = 0; m < 2; ++m) {
            info.delay_gain_front[m] = 9000;
            info.delay_gain_back[m] = 12000;
            info.room[m] = 0;
            info.shelf_type[m] = c.shelf_type;
            info.no_damp[m] = c.no_damp;
            info.sur_enh[m] = m;
            info.cross_level[m] = 8000;
            info.direct_gain[m] = 16000;
            info.post_gain[m] = 30000;
        }
        const int32_t ch = std::popcount(c.mask);
        // This counts samples over all channels, not frames: 256 frames of 7.1 make 2048. The
        // output is two words per frame for every layout.
        count = c.frames * ch;
        in.resize(static_cast<size_t>(count));
        out.resize(2 * static_cast<size_t>(c.frames));
        uint32_t x = 1;
        for (auto &s : in) {
            x = x * 1664525u + 1013904223u;
            // Clearing the low 8 bits and halving keeps each word within half of full scale.
            s = static_cast<int32_t>(x & 0xffffff00u) >> 1;
        }
        // The mode is set only once init has accepted the record.
        ok = ulo_vs_init(block.get(), &info) == 0 && ulo_vs_set_mode(block.get(), c.mode) == 0;
    }

    void process() { ulo_vs_process(block.get(), in.data(), out.data(), count); }
};

}  // namespace ulo_bench
