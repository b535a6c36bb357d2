// vs_handle.h - the effect state record, the arena record and the block
// layout inside the host's memory block. The ground floor: it includes only
// the public header, and every other part of the library builds on it.
//
//   block: [ vs_handle | mam | arena .......................................... ]
//            kStateRegion  kMamRegion  kArenaSize = 6 ch_buf + 8 ring_buf + 4 bq_state
//
// On a target with 32-bit pointers the regions are exactly 284, 12 and
// 165,536 bytes (165,832 in all). Where pointers are wider the two record
// regions grow to hold the records; the arena and its buffers keep their
// sizes and order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ulo_vs.h"

namespace ulo {

inline constexpr int32_t HIST_LEN = 68;                   // history words before each block
inline constexpr int32_t MAX_FRAMES = ULO_VS_MAX_FRAMES;  // block words of a channel buffer

inline constexpr int32_t kNumChBuf = 6;
inline constexpr int32_t kNumRingBuf = 8;
inline constexpr int32_t kNumBqState = 4;
inline constexpr int32_t kChBufWords = HIST_LEN + MAX_FRAMES;          // 4164
inline constexpr int32_t kChBufBytes = kChBufWords * 4;                // 16,656
inline constexpr int32_t kRingWords = 2048;
inline constexpr int32_t kRingBytes = kRingWords * 4;                  // 8,192
inline constexpr int32_t kBqStateWords = 4;
inline constexpr int32_t kBqStateBytes = kBqStateWords * 4;            // 16
inline constexpr int32_t kArenaSize =
    kNumChBuf * kChBufBytes + kNumRingBuf * kRingBytes + kNumBqState * kBqStateBytes;

struct vs_handle;
struct ulo_kernels;  // the kernel table type (kernels/kernels.h, a floor above)

// Stage slots. Every stage takes the state first and returns 0 or 1; the
// driver ignores the result. Frame counts are per channel. Mode selection
// is the only writer of the slots, the block chain the only caller.
using input_stage_fn = int32_t (*)(vs_handle *st, const int32_t *in, int32_t frames);
using ambience_stage_fn = int32_t (*)(vs_handle *st, int32_t path, int32_t frames);
// The binaural stage's scratch is the host's output block (2 x frames
// words, which the output stage overwrites afterwards): the arena is used
// up to its last byte by the eighteen buffers, so it has no room for a
// scratch buffer of the stage's own.
using binaural_stage_fn = int32_t (*)(vs_handle *st, int32_t *scratch, int32_t azim, int32_t frames);
using post_stage_fn = int32_t (*)(vs_handle *st);
using output_stage_fn = int32_t (*)(vs_handle *st, const int32_t *in, int32_t *out, int32_t frames);

// The arena record: a bump allocator over the rest of the block.
struct mam {
    uint8_t *base;      // first byte of the arena; stored, never read
    int32_t size_left;  // bytes still free
    uint8_t *cursor;    // next free byte
};

// The per-mode part of vs_info, copied word for word from delay_gain_front
// through override.
struct vs_params {
    int16_t delay_gain_front[2];
    int16_t delay_gain_back[2];
    int32_t room[2];
    int32_t shelf_type[2];
    int32_t no_damp[2];
    int32_t sur_enh[2];
    int16_t cross_level[2];
    int16_t direct_gain[2];
    int16_t post_gain[2];
    int32_t override;
};
static_assert(sizeof(vs_params) == 14 * 4, "params is fourteen 32-bit words");
static_assert(sizeof(vs_info) == 18 * 4, "vs_info is eighteen 32-bit words");
static_assert(offsetof(vs_info, override) - offsetof(vs_info, delay_gain_front) ==
                  offsetof(vs_params, override),
              "params mirrors vs_info from delay_gain_front through override");

// The effect state, at the start of the host's block. Field order is the
// record's documented order; the last two fields fill the spare room of the
// 32-bit layout: init_mark tells a handle prepared by a successful
// ulo_vs_init, and kernels is the kernel table (kernels/kernels.h) that init
// chose for this machine, which the stages call through.
struct vs_handle {
    struct mam *mam;  // the arena record; null until mem_init succeeds; read only by init
    uint32_t ch_mask;
    int32_t ch_num;
    int32_t sample_rate;
    int32_t aux;                     // copy of vs_info.aux; stored, never read
    int32_t *bq_state[kNumBqState];  // shelf histories {x1, x2, y1, y2}: path0 L, path0 R, path1 L, path1 R
    const int16_t *bq_coef;          // shelf set {c0..c4}
    const int16_t *damp_coef;        // damping set {d0, d1, d2}
    int32_t damp_state[4];           // {t1, g1} of path 0, then of path 1
    int32_t ring_pos[2];
    int32_t *ch_buf[kNumChBuf];      // HIST_LEN history words, then MAX_FRAMES block words
    int32_t *ring_buf[kNumRingBuf];  // 2048 words each
    int32_t hrtf_taps;
    int32_t hrtf_skip;
    const int16_t *hrtf_coef[4];     // front sum, front difference, rear sum, rear difference
    int32_t ring_len;                // stored by mode selection, never read (ring_mask is)
    int32_t ring_mask;
    int16_t wet_gain[2];
    int16_t dry_gain[2];
    int16_t cross_direct;
    int16_t cross_gain;
    int16_t direct_gain;
    int16_t post_gain;
    int32_t sur_enh;
    int32_t dly;
    int32_t sur_level;
    vs_params params;
    int32_t ramp_state;  // 1 steady, 2 ramping up, 0 ramping down
    int32_t ramp_gain;   // gain for the next frame, 1/4096 units
    int32_t strategy;
    int32_t proc_ch;     // 0 front path only, 1 stereo, 2 multichannel
    input_stage_fn input_stage;
    ambience_stage_fn ambience_stage;
    binaural_stage_fn binaural_stage;
    post_stage_fn post_stage;        // always stage_nop; stored, never called
    output_stage_fn output_stage;
    uint32_t init_mark;
    const ulo_kernels *kernels;  // the kernel table, chosen once by ulo_vs_init
};

inline constexpr size_t round_up8(size_t n) { return (n + 7) & ~size_t{7}; }
inline constexpr size_t kStateRegion = sizeof(vs_handle) <= 284 ? 284 : round_up8(sizeof(vs_handle));
inline constexpr size_t kMamRegion = sizeof(mam) <= 12 ? 12 : round_up8(sizeof(mam));
inline constexpr size_t kBlockSize = kStateRegion + kMamRegion + kArenaSize;

static_assert(kArenaSize == 165536, "the arena holds exactly the eighteen buffers");
static_assert((kStateRegion + kMamRegion) % 8 == 0, "buffers keep 8-byte alignment");
static_assert(sizeof(void *) != 4 || (kStateRegion == 284 && sizeof(vs_handle) <= 284),
              "with 32-bit pointers the state record fits its 284 bytes");
static_assert(sizeof(void *) != 4 || (kMamRegion == 12 && sizeof(mam) == 12),
              "with 32-bit pointers the arena record is 12 bytes");
static_assert(sizeof(void *) != 4 || kBlockSize == 165832,
              "with 32-bit pointers the block is 165,832 bytes");

// Channel-mask bits used inside the library.
inline constexpr uint32_t kMaskLfe = ULO_VS_CH_LFE;

// Ramp states, as ulo_vs_get_ramp_status reports them.
inline constexpr int32_t kRampDown = ULO_VS_RAMP_DOWN;
inline constexpr int32_t kRampSteady = ULO_VS_RAMP_STEADY;
inline constexpr int32_t kRampUp = ULO_VS_RAMP_UP;
static_assert(ULO_VS_FADE_FRAMES == 4096, "the ramp's gain is in 1/4096 steps (a shift by 12)");

}  // namespace ulo
