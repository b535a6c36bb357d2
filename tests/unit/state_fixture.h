// state_fixture.h - a vs_handle wired to zeroed buffers of its own, for
// testing stages without going through ulo_vs_init. Fields a stage reads
// are set by each test.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/vs_handle.h"
#include "kernels/kernels.h"

namespace ulo::test {

struct StateBuffers {
    std::array<std::array<int32_t, kChBufWords>, kNumChBuf> ch{};
    std::array<std::array<int32_t, kRingWords>, kNumRingBuf> ring{};
    std::array<std::array<int32_t, kBqStateWords>, kNumBqState> bq{};
    vs_handle st{};

    StateBuffers() {
        for (int k = 0; k < kNumChBuf; ++k) st.ch_buf[k] = ch[k].data();
        for (int k = 0; k < kNumRingBuf; ++k) st.ring_buf[k] = ring[k].data();
        for (int k = 0; k < kNumBqState; ++k) st.bq_state[k] = bq[k].data();
        st.ramp_state = kRampSteady;
        // The stages wrap with ring_mask alone; ring_len holds a length no
        // ring has, so a stage that wrapped with it would sound wrong.
        st.ring_mask = 2047;
        st.ring_len = 1;
        st.kernels = select_kernels();
    }

    // Word HIST_LEN + i of channel buffer k: frame i of the current block.
    int32_t &frame(int k, int i) { return ch[k][static_cast<size_t>(HIST_LEN + i)]; }
};

// Heap-allocated (the buffers are about 165 kB).
inline std::unique_ptr<StateBuffers> make_state() { return std::make_unique<StateBuffers>(); }

}  // namespace ulo::test
