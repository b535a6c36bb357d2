// mode_select.cpp - ulo_vs_set_mode: per-mode gains, ring size, coefficient
// references, direct delay and the stage slots.
//
// A selection is worked out aside, from the state's current values, and
// stored only after every check has passed: a refused call prints its
// message and leaves the instance exactly as it was.
#include "mode/mode_select.h"

#include "core/say.h"
#include "dsp/ambience.h"
#include "dsp/bypass.h"
#include "dsp/hrtf.h"
#include "dsp/input_stages.h"
#include "dsp/mixers.h"
#include "kernels/kernels.h"
#include "mode/channel_layouts.h"
#include "mode/coef_table.h"

namespace ulo {

namespace {

constexpr int16_t kQ15One = 32767;
constexpr int32_t kSurLevelPlain = 29490;     // 0x7332, 0.900
constexpr int32_t kSurLevelEnhanced = 24823;  // 0x60f7, 0.758

// A selection is a copy of the state record: it starts from the values in
// force, so the fields a step leaves alone (bq_coef for shelf type 2,
// proc_ch in pass-through) keep them, and the whole record is stored back
// once every check has passed.
using selection = vs_handle;

// Whether each of the four binaural arrays the selection reads (from
// hrtf_skip on, hrtf_taps taps) keeps the FIR's low-half sums within 16
// bits (fir_low_sums_fit_c).
bool binaural_arrays_fit(const selection &s) {
    for (const int16_t *c : s.hrtf_coef)
        if (c == nullptr || !fir_low_sums_fit_c(c + s.hrtf_skip, s.hrtf_taps)) return false;
    return true;
}

bool is_speaker(int32_t strategy) { return strategy == 1 || strategy == 2; }

// The strategy values that select a real stage chain; every other value,
// taken as unsigned, is pass-through.
bool is_bypass(int32_t strategy) { return static_cast<uint32_t>(strategy) > 2; }

// The override row that init_process applies.
int32_t override_used(const vs_handle *st) { return is_bypass(st->strategy) ? 4 : st->params.override; }

// Direct-pair delay of mode 1, by rate and surround enhancement.
int32_t mode1_delay(int32_t sample_rate, int32_t sur_enh) {
    if (sample_rate == 44100) return sur_enh == 0 ? 42 : 40;
    return sur_enh == 0 ? 46 : 42;
}

// The input stage of a layout: the stereo split or the layout's down-mix.
input_stage_fn input_stage_for(input_layout layout) {
    switch (layout) {
        case input_layout::stereo: return split_stereo;
        case input_layout::quad: return downmix_quad;
        case input_layout::surround: return downmix_surround;
        case input_layout::five_one: return downmix_5_1;
        case input_layout::six_one: return downmix_6_1;
        case input_layout::seven_one: return downmix_7_1;
    }
    return nullptr;
}

// Headphones take every layout of the channel table.
int32_t apply_headphone_strategy(const vs_handle *st, selection &s) {
    const channel_layout *layout = layout_for_mask(st->ch_mask);
    if (layout == nullptr) return 1;
    const bool stereo = layout->layout == input_layout::stereo;
    s.input_stage = input_stage_for(layout->layout);
    s.output_stage = stereo ? mix_stereo_out : mix_multich_out;
    s.proc_ch = stereo ? 1 : 2;
    return 0;
}

// Loudspeakers take stereo only.
int32_t apply_speaker_strategy(const vs_handle *st, selection &s) {
    if (st->ch_mask != kStereoMask) return 1;
    return apply_headphone_strategy(st, s);
}

int32_t init_process(const vs_handle *st, int32_t mode, selection &s) {
    const int32_t ovr = override_used(st);  // 4 for a pass-through strategy; proc_ch keeps its value
    if (st->strategy == 0) {
        if (apply_headphone_strategy(st, s) != 0) {
            ulo::sayf("[init_process] apply_heaphone_strategy fail, ch_mask: % d \n",
                        static_cast<int32_t>(st->ch_mask));
            return 1;
        }
    } else if (is_speaker(st->strategy)) {
        if (apply_speaker_strategy(st, s) != 0) {
            ulo::sayf("[init_process] apply_speaker_strategy fail, ch_mask: % d \n",
                        static_cast<int32_t>(st->ch_mask));
            return 1;
        }
    }

    s.post_stage = stage_nop;  // stored for every selection, never called
    if (ovr != 4) {
        const bool damp = st->params.no_damp[mode] == 0;
        const bool shelf = st->params.shelf_type[mode] != 2;
        if (damp)
            s.ambience_stage = shelf ? ambience_shelved_damped : ambience_damped;
        else
            s.ambience_stage = shelf ? ambience_shelved : ambience_plain;
        s.binaural_stage = hrtf_process;
    }

    switch (ovr) {
        case 1:
            s.ambience_stage = stage_nop;
            break;
        case 2:
            s.binaural_stage = stage_nop;
            break;
        case 3:
            s.ambience_stage = stage_nop;
            s.binaural_stage = stage_nop;
            break;
        case 4:
            s.input_stage = stage_nop;
            s.ambience_stage = stage_nop;
            s.binaural_stage = stage_nop;
            s.output_stage = bypass_out;
            break;
        default:
            break;  // 0, 5 and above, negative: no slot changes
    }
    return 0;
}

// Works out the selection for mode from the state, in the order of its
// checks; 1 after the first failing check's message.
int32_t build_selection(const vs_handle *st, int32_t mode, selection &s) {
    // params holds values for modes 0 and 1 only.
    if (mode != 0 && mode != 1) {
        ulo::sayf("[ulo_vs_set_mode] mode(%d) not support\n", mode);
        return 1;
    }
    const int m = mode;
    const vs_params &p = st->params;

    const int16_t d_f = p.delay_gain_front[m];
    const int16_t d_b = p.delay_gain_back[m];
    if (d_f < 0 || d_b < 0) {
        ulo::sayf("delay gain fail!delay_gain_front(0x%x), delay_gain_back(0x%x)\n",
                    static_cast<unsigned>(static_cast<int32_t>(d_f)),
                    static_cast<unsigned>(static_cast<int32_t>(d_b)));
        return 1;
    }

    // Multichannel input halves the delay gains.
    int32_t g_f = d_f;
    int32_t g_b = d_b;
    if (st->ch_num > 2) {
        g_f = d_f >> 1;
        g_b = d_b >> 1;
    }

    // ring_sizes has columns for rooms 0 to 2 only; any other index would
    // let ring indices leave the 2048-word rings.
    const int32_t r = p.room[m];
    if (r < 0 || r > 2) {
        ulo::sayf("[ulo_vs_set_mode] room(%d) not support\n", r);
        return 1;
    }
    s.ring_mask = ring_sizes[1][r];
    s.ring_len = ring_sizes[0][r];

    s.dry_gain[0] = static_cast<int16_t>(kQ15One - g_f);
    s.dry_gain[1] = static_cast<int16_t>(kQ15One - g_b);
    s.wet_gain[0] = static_cast<int16_t>(g_f >> 1);
    s.wet_gain[1] = static_cast<int16_t>(g_b >> 1);
    s.cross_direct = kQ15One;
    s.cross_gain = static_cast<int16_t>(static_cast<uint16_t>(kQ15One - p.cross_level[m]));
    s.direct_gain = p.direct_gain[m];
    s.post_gain = p.post_gain[m];
    s.sur_enh = p.sur_enh[m];

    if (static_cast<uint32_t>(s.sur_enh) > 1) {
        // The format, odd spacing and all, is the message's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
        ulo::sayf("sur_enh check fail!sur_enh(0x % x)\n", static_cast<unsigned>(s.sur_enh));
#pragma GCC diagnostic pop
        return 1;
    }
    s.sur_level = s.sur_enh == 0 ? kSurLevelPlain : kSurLevelEnhanced;

    const coef_bank *bank = coef_bank_for_rate(st->sample_rate);
    if (bank == nullptr) {
        ulo::sayf("[ulo_vs_set_mode]: not support sampling rate %d\n", st->sample_rate);
        return 1;
    }

    const int32_t shelf_type = p.shelf_type[m];
    if (shelf_type == 1) {
        s.bq_coef = bank->shelf_a;
    } else if (shelf_type == 0) {
        s.bq_coef = bank->shelf_b;
    } else if (shelf_type != 2 && s.bq_coef == nullptr) {
        // Any other value keeps the shelf set selected before and still
        // picks a shelved ambience stage; with no set ever selected that
        // stage would have none to read.
        const int32_t ovr = override_used(st);
        if (ovr != 1 && ovr != 3 && ovr != 4) {
            ulo::sayf("[ulo_vs_set_mode] shelf_type(%d) has no shelf set to keep\n", shelf_type);
            return 1;
        }
    }
    s.damp_coef = bank->damp;

    if (m == 1) {
        for (int k = 0; k < 4; ++k) s.hrtf_coef[k] = bank->hrtf_mode1[k];
        s.dly = mode1_delay(st->sample_rate, s.sur_enh);
    } else {
        for (int k = 0; k < 4; ++k) s.hrtf_coef[k] = bank->hrtf_mode0[k];
        s.dly = 0;
        if (is_speaker(st->strategy)) {
            // Loudspeakers: the front pair takes the rear pair's arrays.
            s.hrtf_coef[0] = bank->hrtf_mode0[2];
            s.hrtf_coef[1] = bank->hrtf_mode0[3];
        }
    }

    if (init_process(st, mode, s) != 0) {
        ulo::say("[ulo_vs_set_mode] init_process fail");
        return 1;
    }
    // The FIR's low-half sums depend on the arrays alone: decided here,
    // once for the selection, rather than by the FIR on every call.
    if (s.binaural_stage == hrtf_process && binaural_arrays_fit(s)) s.binaural_stage = hrtf_process_fitting;
    // bypass_out copies stereo frames only; with any other input it would
    // leave the host's output block as it was on every call.
    if (override_used(st) == 4 && st->ch_num != 2) {
        ulo::sayf("[ulo_vs_set_mode] pass-through takes stereo input only, ch_mask(0x%x)\n", st->ch_mask);
        return 1;
    }
    return 0;
}

}  // namespace

int32_t select_mode(vs_handle *st, int32_t mode) {
    selection s = *st;
    if (build_selection(st, mode, s) != 0) return 1;
    *st = s;
    return 0;
}

bool selection_matches_tables(const vs_handle *st) {
    const coef_bank *const bank = coef_bank_for_rate(st->sample_rate);
    if (bank == nullptr || st->hrtf_taps != bank->hrtf_taps || st->hrtf_skip != bank->hrtf_skip) return false;
    for (const int32_t mask : ring_sizes[1])
        if (st->ring_mask == mask) return true;
    return false;
}

}  // namespace ulo
