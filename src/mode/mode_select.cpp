// mode_select.cpp - ulo_vs_set_mode: per-mode gains, ring size, coefficient
// references, direct delay and the stage slots.
#include "mode/mode_select.h"

#include <cstdio>

#include "api/driver.h"
#include "api/guard.h"
#include "dsp/ambience.h"
#include "dsp/hrtf.h"
#include "dsp/input_stages.h"
#include "dsp/mixers.h"
#include "mode/coef_table.h"

namespace ulo {

namespace {

constexpr int16_t kQ15One = 32767;
constexpr int32_t kSurLevelPlain = 29490;     // 0x7332, 0.900
constexpr int32_t kSurLevelEnhanced = 24823;  // 0x60f7, 0.758

bool is_speaker(int32_t strategy) { return strategy == 1 || strategy == 2; }

// The strategy values that select a real stage chain; every other value,
// taken as unsigned, is pass-through.
bool is_bypass(int32_t strategy) { return static_cast<uint32_t>(strategy) > 2; }

// The override row that init_process will apply.
int32_t override_used(const vs_handle *st) { return is_bypass(st->strategy) ? 4 : st->params.override; }

// Direct-pair delay of mode 1, by rate and surround enhancement.
int32_t mode1_delay(int32_t sample_rate, int32_t sur_enh) {
    if (sample_rate == 44100) return sur_enh == 0 ? 42 : 40;
    return sur_enh == 0 ? 46 : 42;
}

}  // namespace

int32_t apply_heaphone_strategy(vs_handle *st) {
    input_stage_fn input = nullptr;
    output_stage_fn output = mix_multich_out;
    int32_t proc_ch = 2;
    if (st->ch_mask == 0x3u) {
        input = split_stereo;
        output = mix_stereo_out;
        proc_ch = 1;
    } else {
        switch (st->ch_mask | kMaskLfe) {
            case 0x3bu: input = downmix_quad; break;
            case 0x10fu: input = downmix_surround; break;
            case 0x3fu: input = downmix_5_1; break;
            case 0x13fu: input = downmix_6_1; break;
            case 0x63fu: input = downmix_7_1; break;
            default: return 1;
        }
    }
    st->input_stage = input;
    st->output_stage = output;
    st->proc_ch = proc_ch;
    return 0;
}

int32_t apply_speaker_strategy(vs_handle *st) {
    if (st->ch_mask != 0x3u) return 1;
    st->input_stage = split_stereo;
    st->output_stage = mix_stereo_out;
    st->proc_ch = 1;
    return 0;
}

int32_t init_process(vs_handle *st, int32_t mode) {
    int32_t ovr = st->params.override;
    if (st->strategy == 0) {
        if (apply_heaphone_strategy(st) != 0) {
            std::printf("[init_process] apply_heaphone_strategy fail, ch_mask: % d \n",
                        static_cast<int32_t>(st->ch_mask));
            return 1;
        }
    } else if (is_speaker(st->strategy)) {
        if (apply_speaker_strategy(st) != 0) {
            std::printf("[init_process] apply_speaker_strategy fail, ch_mask: % d \n",
                        static_cast<int32_t>(st->ch_mask));
            return 1;
        }
    } else {
        ovr = 4;  // pass-through; proc_ch keeps its value
    }

    if (ovr != 4) {
        const bool damp = st->params.no_damp[mode] == 0;
        const bool shelf = st->params.shelf_type[mode] != 2;
        if (damp)
            st->ambience_stage = shelf ? ambience_shelved_damped : ambience_damped;
        else
            st->ambience_stage = shelf ? ambience_shelved : ambience_plain;
        st->binaural_stage = hrtf_process;
        st->post_stage = stage_nop;
    }

    switch (ovr) {
        case 1:
            st->ambience_stage = stage_nop;
            break;
        case 2:
            st->binaural_stage = stage_nop;
            st->post_stage = stage_nop;
            break;
        case 3:
            st->ambience_stage = stage_nop;
            st->binaural_stage = stage_nop;
            st->post_stage = stage_nop;
            break;
        case 4:
            st->input_stage = stage_nop;
            st->ambience_stage = stage_nop;
            st->binaural_stage = stage_nop;
            st->post_stage = stage_nop;
            st->output_stage = bypass_out;
            break;
        default:
            break;  // 0, 5 and above, negative: no slot changes
    }
    return 0;
}

int32_t select_mode(vs_handle *st, int32_t mode) {
    // params holds values for modes 0 and 1 only.
    if (mode != 0 && mode != 1) {
        std::printf("[ulo_vs_set_mode] mode(%d) not support\n", mode);
        return 1;
    }
    const int m = mode;
    const vs_params &p = st->params;

    const int16_t d_f = p.delay_gain_front[m];
    const int16_t d_b = p.delay_gain_back[m];
    st->wet_gain[0] = d_f;
    st->wet_gain[1] = d_b;
    if (d_f < 0 || d_b < 0) {
        std::printf("delay gain fail!delay_gain_front(0x%x), delay_gain_back(0x%x)\n",
                    static_cast<unsigned>(static_cast<int32_t>(d_f)),
                    static_cast<unsigned>(static_cast<int32_t>(d_b)));
        return 1;
    }

    int32_t g_f = d_f;
    int32_t g_b = d_b;
    if (st->ch_num > 2) {
        g_f = d_f >> 1;
        g_b = d_b >> 1;
        st->wet_gain[0] = static_cast<int16_t>(g_f);
        st->wet_gain[1] = static_cast<int16_t>(g_b);
    }

    // ring_sizes has columns for rooms 0 to 2 only; any other index would
    // let ring indices leave the 2048-word rings.
    const int32_t r = p.room[m];
    if (r < 0 || r > 2) {
        std::printf("[ulo_vs_set_mode] room(%d) not support\n", r);
        return 1;
    }
    st->ring_mask = ring_sizes[1][r];
    st->ring_len = ring_sizes[0][r];

    st->dry_gain[0] = static_cast<int16_t>(kQ15One - g_f);
    st->dry_gain[1] = static_cast<int16_t>(kQ15One - g_b);
    st->wet_gain[0] = static_cast<int16_t>(g_f >> 1);
    st->wet_gain[1] = static_cast<int16_t>(g_b >> 1);
    st->cross_direct = kQ15One;
    st->cross_gain = static_cast<int16_t>(static_cast<uint16_t>(kQ15One - p.cross_level[m]));
    st->direct_gain = p.direct_gain[m];
    st->post_gain = p.post_gain[m];
    st->sur_enh = p.sur_enh[m];

    if (static_cast<uint32_t>(st->sur_enh) > 1) {
        // The format, odd spacing and all, is the message's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
        std::printf("sur_enh check fail!sur_enh(0x % x)\n", static_cast<unsigned>(st->sur_enh));
#pragma GCC diagnostic pop
        return 1;
    }
    st->sur_level = st->sur_enh == 0 ? kSurLevelPlain : kSurLevelEnhanced;

    const coef_bank *bank = coef_bank_for_rate(st->sample_rate);
    if (bank == nullptr) {
        std::printf("[ulo_vs_set_mode]: not support sampling rate %d\n", st->sample_rate);
        return 1;
    }

    const int32_t shelf_type = p.shelf_type[m];
    if (shelf_type == 1) {
        st->bq_coef = bank->shelf_a;
    } else if (shelf_type == 0) {
        st->bq_coef = bank->shelf_b;
    } else if (shelf_type != 2 && st->bq_coef == nullptr) {
        // Any other value keeps the shelf set selected before and still
        // picks a shelved ambience stage; with no set ever selected that
        // stage would have none to read.
        const int32_t ovr = override_used(st);
        if (ovr != 1 && ovr != 3 && ovr != 4) {
            std::printf("[ulo_vs_set_mode] shelf_type(%d) has no shelf set to keep\n", shelf_type);
            return 1;
        }
    }
    st->damp_coef = bank->damp;

    if (m == 1) {
        for (int k = 0; k < 4; ++k) st->hrtf_coef[k] = bank->hrtf_mode1[k];
        st->dly = mode1_delay(st->sample_rate, st->sur_enh);
    } else {
        for (int k = 0; k < 4; ++k) st->hrtf_coef[k] = bank->hrtf_mode0[k];
        st->dly = 0;
        if (is_speaker(st->strategy)) {
            // Loudspeakers: the front pair takes the rear pair's arrays.
            st->hrtf_coef[0] = bank->hrtf_mode0[2];
            st->hrtf_coef[1] = bank->hrtf_mode0[3];
        }
    }

    if (init_process(st, mode) != 0) {
        std::puts("[ulo_vs_set_mode] init_process fail");
        return 1;
    }
    return 0;
}

}  // namespace ulo

extern "C" int32_t ulo_vs_set_mode(void *handle, int32_t mode) {
    if (!ulo::handle_ready(handle)) {
        std::puts("[ulo_vs_set_mode] handle is not initialized!");
        return 1;
    }
    return ulo::select_mode(static_cast<ulo::vs_handle *>(handle), mode);
}
