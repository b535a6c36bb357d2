/*
 * ulo_vs.h - public interface of liborbisphonic_ulo, a fixed-point virtual
 * surround effect: stereo or multichannel PCM in, two-channel virtual
 * surround for headphones or a pair of loudspeakers out.
 *
 * Host sequence:
 *   ulo_vs_get_memsize()            -> size of the block to provide
 *   ulo_vs_init(block, &info)       -> lays the effect out in the block, mode 0
 *   ulo_vs_set_mode(block, 0 | 1)   -> optional, between blocks
 *   ulo_vs_process(block, in, out, count) for every audio block
 *   ulo_vs_ramp_up / ulo_vs_ramp_down / ulo_vs_get_ramp_status / ulo_vs_reset
 *
 * The library allocates nothing, starts no thread and keeps no mutable
 * global data: everything lives in the host's block, which must stay at the
 * same address (it holds pointers into itself) and must be aligned to at
 * least 8 bytes. One handle must not be used by two threads at once.
 *
 * Samples: interleaved signed 32-bit words whose top 24 bits carry the
 * signal. Input channels come in ascending bit order of the channel mask;
 * output is always interleaved stereo, left then right.
 *
 * Results: 0 for success, 1 for failure (ulo_vs_get_ramp_status returns the
 * ramp state instead). Failures print one line on standard output.
 *
 * Standard output is the library's only channel: ulo_vs_init prints
 * "buffer size : 8192" on every call with an aligned handle and a record,
 * and a line saying why when it refuses the record; every other function
 * prints only when it refuses a call or a value. Successful calls of
 * ulo_vs_process, ulo_vs_set_mode, ulo_vs_reset and the ramp functions
 * print nothing.
 *
 * The audio thread: ulo_vs_process, the ramp functions and ulo_vs_set_mode
 * (a few dozen field writes; nothing cleared or copied) suit it.
 * ulo_vs_reset clears the block's 165 KB of buffers. ulo_vs_init clears the
 * same and prints a line through stdio, which may lock and write: keep it
 * off the audio thread. Calls on one handle must not overlap. Measured costs
 * are in docs/performance.md.
 */
#ifndef ULO_VS_H
#define ULO_VS_H

#include <stdint.h>

#if defined(_WIN32)
#define ULO_VS_EXPORT
#else
#define ULO_VS_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Channel-mask bits (Android output channel-mask order). */
#define ULO_VS_CH_FL  0x001u /* front left   */
#define ULO_VS_CH_FR  0x002u /* front right  */
#define ULO_VS_CH_FC  0x004u /* front centre */
#define ULO_VS_CH_LFE 0x008u /* low frequency effects */
#define ULO_VS_CH_BL  0x010u /* back left    */
#define ULO_VS_CH_BR  0x020u /* back right   */
#define ULO_VS_CH_BC  0x100u /* back centre  */
#define ULO_VS_CH_SL  0x200u /* side left    */
#define ULO_VS_CH_SR  0x400u /* side right   */

/* Largest frame count one block of the effect's buffers holds; the library
 * splits longer calls into blocks of at most this many frames. */
#define ULO_VS_MAX_FRAMES 4096

/* Sample rates the effect runs at; ulo_vs_init refuses every other rate. */
#define ULO_VS_RATE_44100 44100
#define ULO_VS_RATE_48000 48000

/* vs_info.strategy. 2 is a loudspeaker strategy too, and every value other
 * than 0, 1 and 2 (compared as unsigned) selects pass-through. */
#define ULO_VS_STRATEGY_HEADPHONE    0
#define ULO_VS_STRATEGY_SPEAKER      1
#define ULO_VS_STRATEGY_PASS_THROUGH 3
/* vs_info.override value that selects pass-through whatever the strategy. */
#define ULO_VS_OVERRIDE_PASS_THROUGH 4
/* Whether a record selects pass-through (output = input, unfiltered). */
#define ULO_VS_IS_PASS_THROUGH(strategy, override) \
    ((uint32_t)(strategy) > 2u || (override) == ULO_VS_OVERRIDE_PASS_THROUGH)
/* Pass-through and the loudspeaker strategies take stereo input only
 * (channel mask 0x3): with other input ulo_vs_init (and ulo_vs_set_mode)
 * refuse them. */
#define ULO_VS_STEREO_ONLY_CH_MASK (ULO_VS_CH_FL | ULO_VS_CH_FR)

/* Output fade ramp (ulo_vs_ramp_up / ulo_vs_ramp_down): a linear gain in
 * steps of 1/ULO_VS_FADE_FRAMES, one step per frame, applied by
 * ulo_vs_process. A fade-in from steady applies 0, 1, ..., 4095, then
 * unity; a fade-out from steady applies 4095, 4094, ..., 1, then 0 until the
 * end of that call. A fade started during the other one turns around at
 * the gain it had reached. The end of a fade is noticed at the end of a
 * call; from then on the status is steady and the output is no longer
 * scaled, so a host that faded out stops using the output itself. */
#define ULO_VS_FADE_FRAMES 4096
/* ulo_vs_get_ramp_status results. */
#define ULO_VS_RAMP_DOWN   0 /* fading out */
#define ULO_VS_RAMP_STEADY 1 /* no fade running */
#define ULO_VS_RAMP_UP     2 /* fading in */

/*
 * Configuration record, read once by ulo_vs_init. Eighteen 32-bit words;
 * [2] fields hold one value per mode (element 0 for mode 0, 1 for mode 1).
 * Gains are signed Q15 (32767 is about 1.0).
 */
typedef struct vs_info {
    uint32_t ch_mask;             /* channel mask of the interleaved input     */
    int32_t  sample_rate;         /* 44100 or 48000                            */
    int32_t  aux;                 /* stored, unused                            */
    int32_t  strategy;            /* 0 headphone, 1 or 2 loudspeaker (stereo input only),
                                     else pass-through (stereo input only) */
    int16_t  delay_gain_front[2]; /* front ambience wet gain, 0..32767         */
    int16_t  delay_gain_back[2];  /* rear ambience wet gain, 0..32767          */
    int32_t  room[2];             /* ring size index 0 (2048), 1 (1024), 2 (512) */
    int32_t  shelf_type[2];       /* 1 shelf set A, 0 shelf set B, 2 no shelf  */
    int32_t  no_damp[2];          /* 0 damping filter on, other values off     */
    int32_t  sur_enh[2];          /* surround enhancement 0 or 1               */
    int16_t  cross_level[2];      /* cross gain is 32767 minus this            */
    int16_t  direct_gain[2];      /* gain of the delayed direct signal         */
    int16_t  post_gain[2];        /* final output gain                         */
    int32_t  override;            /* 0 none, 1 no ambience, 2 no binaural filter,
                                     3 neither, 4 pass-through (stereo input only);
                                     others act as 0 */
} vs_info;

/* Stores the block size through size_out and 0 (no temporary buffer is
 * needed) through temp_size_out and returns 0; 1 (writing neither) if
 * either pointer is null. */
ULO_VS_EXPORT int32_t ulo_vs_get_memsize(int32_t *size_out, int32_t *temp_size_out);

/* 0 if the channel mask is one the effect can process, 1 otherwise. */
ULO_VS_EXPORT int32_t ulo_vs_query_channel_support(uint32_t ch_mask);

/* Lays the effect out in the block at handle (ulo_vs_get_memsize bytes,
 * aligned to 8 bytes; a misaligned handle is refused untouched) and selects
 * mode 0. Calling it again on the same block starts over. */
ULO_VS_EXPORT int32_t ulo_vs_init(void *handle, const vs_info *info);

/* Clears all signal history; keeps mode, settings and a running fade.
 * Clears the 165 KB of buffers (a memset of nearly the whole block). */
ULO_VS_EXPORT int32_t ulo_vs_reset(void *handle);

/* Selects mode 0 or 1 from the values copied at init, from the next block
 * on. A refused value leaves the instance exactly as it was. Changing the
 * mode while the output is heard clicks: fade out, change, reset, warm up
 * and fade in (docs/api.md). */
ULO_VS_EXPORT int32_t ulo_vs_set_mode(void *handle, int32_t mode);

/* Processes one block. count is the number of input samples over all
 * channels (frames x channels); out receives 2 x frames samples and must
 * hold that many. in and out may be the same memory, but only exactly the
 * same: blocks that partly overlap give other output. */
ULO_VS_EXPORT int32_t ulo_vs_process(void *handle, const int32_t *in, int32_t *out, int32_t count);

/* Start (or turn around) a fade-in / fade-out of the output: 4096 frames,
 * applied from the next ulo_vs_process call. A fade-in started on a steady
 * instance starts from silence. A finished fade-out does not keep the
 * output silent: from the next block on it is at full level again. */
ULO_VS_EXPORT int32_t ulo_vs_ramp_up(void *handle);
ULO_VS_EXPORT int32_t ulo_vs_ramp_down(void *handle);

/* ULO_VS_RAMP_STEADY (1), ULO_VS_RAMP_UP (2) or ULO_VS_RAMP_DOWN (0).
 * Steady means both "no fade ever ran" and "the last fade has finished": a
 * host that fades out to stop keeps calling ulo_vs_process until this reads
 * ULO_VS_RAMP_STEADY, then stops using the output. */
ULO_VS_EXPORT int32_t ulo_vs_get_ramp_status(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* ULO_VS_H */
