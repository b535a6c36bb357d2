// Configurations and deterministic input shared by the safety tests, which
// go through the public header and the shared library alone.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ulo_vs.h"

namespace safety {

inline constexpr uint32_t kMasks[] = {0x3, 0x33, 0x3b, 0x107, 0x10f, 0x37, 0x3f, 0x137, 0x13f, 0x637, 0x63f};

// One configuration of the effect. `shelf` and `damp` pick the ambience
// variant for both modes: shelf_type 2 runs unshelved, 0 or 1 shelved;
// no_damp 0 runs the damping filter.
struct Variant {
    uint32_t mask = 0x3;
    int32_t rate = 48000;
    int32_t strategy = 0;
    int32_t override_ = 0;
    int32_t shelf = 1;
    int32_t no_damp = 0;
    int32_t room = 0;
    int32_t mode = 0;
    int32_t channels() const { return std::popcount(mask); }
    std::string name() const {
        return "mask 0x" + hex(mask) + ", " + std::to_string(rate) + " Hz, strategy " + std::to_string(strategy) +
               ", override " + std::to_string(override_) + ", shelf_type " + std::to_string(shelf) + ", no_damp " +
               std::to_string(no_damp) + ", room " + std::to_string(room) + ", mode " + std::to_string(mode);
    }
    static std::string hex(uint32_t v) {
        const char *d = "0123456789abcdef";
        std::string s;
        do {
            s.insert(s.begin(), d[v & 15]);
            v >>= 4;
        } while (v != 0);
        return s;
    }
};

inline vs_info make_info(const Variant &v) {
    vs_info info{};
    info.ch_mask = v.mask;
    info.sample_rate = v.rate;
    info.strategy = v.strategy;
    info.override = v.override_;
    for (int m = 0; m < 2; ++m) {
        info.delay_gain_front[m] = static_cast<int16_t>(9000 + 5000 * m);
        info.delay_gain_back[m] = 15000;
        info.room[m] = (v.room + m) % 3;
        info.shelf_type[m] = v.shelf;
        info.no_damp[m] = v.no_damp;
        info.sur_enh[m] = m;
        info.cross_level[m] = 5000;
        info.direct_gain[m] = 15000;
        info.post_gain[m] = 30000;
    }
    return info;
}

// Every layout, rate and mode with each strategy, each override and each
// ambience variant (headphone strategy), the ring sizes taking turns.
inline std::vector<Variant> all_variants() {
    std::vector<Variant> all;
    int turn = 0;
    for (uint32_t mask : kMasks)
        for (int32_t rate : {44100, 48000})
            for (int32_t mode : {0, 1}) {
                auto add = [&](Variant v) {
                    v.mask = mask;
                    v.rate = rate;
                    v.mode = mode;
                    v.room = turn++ % 3;
                    all.push_back(v);
                };
                // Loudspeakers and pass-through (override 4, strategy 3)
                // take stereo input only.
                for (int32_t ov = 0; ov <= (mask == 0x3 ? 4 : 3); ++ov) add({.override_ = ov});
                for (int32_t shelf : {0, 2})
                    for (int32_t no_damp : {0, 1}) add({.shelf = shelf, .no_damp = no_damp});
                if (mask == 0x3) add({.strategy = 1});
                if (mask == 0x3) add({.strategy = 3});
            }
    return all;
}

// The size of the effect's block in bytes, and in the 8-byte words a host
// allocates it as.
inline size_t block_bytes() {
    int32_t size = 0, temp = 0;
    ulo_vs_get_memsize(&size, &temp);
    return static_cast<size_t>(size);
}
inline size_t block_words() { return block_bytes() / 8 + 1; }

// Input words with the low 8 bits clear, from a 32-bit LCG (unsigned, so it
// wraps the same everywhere).
inline void fill_input(int32_t *p, size_t n, uint32_t &seed) {
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        p[i] = static_cast<int32_t>(seed & 0xffffff00u) / 2;
    }
}

}  // namespace safety
