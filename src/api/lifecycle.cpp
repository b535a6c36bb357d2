// lifecycle.cpp - ulo_vs_get_memsize, ulo_vs_query_channel_support,
// ulo_vs_init and ulo_vs_reset.
#include <bit>
#include <cstring>

#include "core/arena.h"
#include "api/ready.h"
#include "core/guard.h"
#include "core/say.h"
#include "mode/channel_layouts.h"
#include "mode/coef_table.h"
#include "kernels/kernels.h"
#include "mode/mode_select.h"

extern "C" {

int32_t ulo_vs_get_memsize(int32_t *size_out, int32_t *temp_size_out) {
    if (size_out == nullptr || temp_size_out == nullptr) {
        ulo::say("[ulo_vs_get_memsize] size_out or temp_size_out is null!");
        return 1;
    }
    *size_out = static_cast<int32_t>(ulo::kBlockSize);
    *temp_size_out = 0;  // no temporary buffer is needed
    return 0;
}

int32_t ulo_vs_query_channel_support(uint32_t ch_mask) {
    return ulo::layout_for_mask(ch_mask) != nullptr ? 0 : 1;
}

int32_t ulo_vs_init(void *handle, const vs_info *info) {
    using namespace ulo;
    if (handle != nullptr && !handle_aligned(handle)) {
        // Not a single field of a misaligned record is touched.
        ulo::say("[ulo_vs_init] handle is not aligned to 8 bytes!");
        return 1;
    }
    if (handle == nullptr || info == nullptr) {
        // A block whose init fails is not prepared, whatever it held before.
        if (handle != nullptr) static_cast<vs_handle *>(handle)->init_mark = 0;
        ulo::say("[ulo_vs_init] vs_hanld or temp_buffer or vs_info is null!");
        return 1;
    }
    ulo::sayf("buffer size : %d\n", 8192);

    auto *st = static_cast<vs_handle *>(handle);
    std::memset(handle, 0, kStateRegion);  // mam stays null until the arena exists

    int32_t size = 0;
    int32_t temp_size = 0;
    if (ulo_vs_get_memsize(&size, &temp_size) != 0) {
        ulo::say("[ulo_vs_init] get mem size fail");
        return 1;
    }
    uint8_t *mam_at = static_cast<uint8_t *>(handle) + kStateRegion;
    if (mem_init(mam_at, size - static_cast<int32_t>(kStateRegion)) != 0) {
        ulo::say("[ulo_vs_init] mem init fail");
        return 1;
    }
    st->mam = reinterpret_cast<mam *>(mam_at);

    if (ulo_vs_query_channel_support(info->ch_mask) != 0) {
        ulo::say("channel mask is not support!");
        return 1;
    }
    st->ch_mask = info->ch_mask;
    st->strategy = info->strategy;
    st->ch_num = std::popcount(info->ch_mask);
    st->sample_rate = info->sample_rate;
    st->aux = info->aux;
    std::memcpy(&st->params, &info->delay_gain_front, sizeof st->params);
    st->ramp_state = kRampSteady;
    // The instruction set is detected here once; processing only follows the pointer.
    st->kernels = select_kernels();

    const coef_bank *bank = coef_bank_for_rate(st->sample_rate);
    if (bank == nullptr) {
        ulo::sayf("not support sampling rate %d\n", st->sample_rate);
        return 1;
    }
    st->hrtf_taps = bank->hrtf_taps;
    st->hrtf_skip = bank->hrtf_skip;

    // The mode selection runs before the buffers exist and touches none.
    if (select_mode(st, 0) != 0) return 1;

    for (int k = 0; k < kNumChBuf; ++k)
        if (mam_calloc(st->mam, &st->ch_buf[k], kChBufBytes) != 0) return 1;
    for (int k = 0; k < kNumRingBuf; ++k)
        if (mam_calloc(st->mam, &st->ring_buf[k], kRingBytes) != 0) return 1;
    for (int k = 0; k < kNumBqState; ++k)
        if (mam_calloc(st->mam, &st->bq_state[k], kBqStateBytes) != 0) return 1;

    st->init_mark = init_mark_for(handle);
    return 0;
}

int32_t ulo_vs_reset(void *handle) {
    using namespace ulo;
    if (!effect_ready(handle)) {
        ulo::say("[ulo_vs_reset] handle is not initialized!");
        return 1;
    }
    auto *st = static_cast<vs_handle *>(handle);
    for (int k = 0; k < kNumBqState; ++k) std::memset(st->bq_state[k], 0, kBqStateBytes);
    std::memset(st->damp_state, 0, sizeof st->damp_state);
    st->ring_pos[0] = 0;
    st->ring_pos[1] = 0;
    for (int k = 0; k < kNumRingBuf; ++k) std::memset(st->ring_buf[k], 0, kRingBytes);
    for (int k = 0; k < kNumChBuf; ++k) std::memset(st->ch_buf[k], 0, kChBufBytes);
    return 0;
}

}  // extern "C"
