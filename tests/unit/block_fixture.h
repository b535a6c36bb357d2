// block_fixture.h - a host block prepared through ulo_vs_init, and helpers
// to run the exported functions on it from tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/vs_handle.h"
#include "ulo_vs.h"

namespace ulo::test {

// A vs_info with valid values in both modes.
inline vs_info default_info(uint32_t ch_mask = 0x3, int32_t rate = 44100, int32_t strategy = 0) {
    vs_info info{};
    info.ch_mask = ch_mask;
    info.sample_rate = rate;
    info.strategy = strategy;
    for (int m = 0; m < 2; ++m) {
        info.delay_gain_front[m] = 9000;
        info.delay_gain_back[m] = 12000;
        info.room[m] = m;
        info.shelf_type[m] = 1 - m;
        info.no_damp[m] = 0;
        info.sur_enh[m] = m;
        info.cross_level[m] = 8000;
        info.direct_gain[m] = 16000;
        info.post_gain[m] = 30000;
    }
    return info;
}

// The host's block, 8-byte aligned, filled with fill before init.
struct Block {
    std::unique_ptr<uint64_t[]> words;
    int32_t size = 0;

    explicit Block(uint8_t fill = 0) {
        int32_t temp = 0;
        ulo_vs_get_memsize(&size, &temp);
        words = std::make_unique<uint64_t[]>(static_cast<size_t>(size + 7) / 8);
        std::memset(words.get(), fill, static_cast<size_t>(size));
    }
    void *handle() { return words.get(); }
    vs_handle *st() { return static_cast<vs_handle *>(handle()); }
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(words.get()); }
};

// Runs f with standard output captured and returns what it printed.
template <typename F>
std::string captured(F &&f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Initialises b with info; fails the test if init fails.
inline void init_ok(Block &b, const vs_info &info) {
    int32_t rc = -1;
    captured([&] { rc = ulo_vs_init(b.handle(), &info); });
    ASSERT_EQ(rc, 0);
}

}  // namespace ulo::test
