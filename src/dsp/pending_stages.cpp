// pending_stages.cpp - weak stand-ins for the signal stages while they are
// being written on their own branches; the real definitions replace these at
// link time. Removed when they land.
#include "dsp/ambience.h"
#include "dsp/input_stages.h"
#include "dsp/mixers.h"
namespace ulo {
#define W __attribute__((weak))
#define S3(n) W int32_t n(vs_handle *, const int32_t *, int32_t) { return 0; }
S3(split_stereo) S3(downmix_quad) S3(downmix_surround) S3(downmix_5_1) S3(downmix_6_1) S3(downmix_7_1)
#define A(n) W int32_t n(vs_handle *, int32_t, int32_t) { return 0; }
A(ambience_plain) A(ambience_damped) A(ambience_shelved) A(ambience_shelved_damped)
W int32_t mix_stereo_out(vs_handle *, const int32_t *, int32_t *, int32_t) { return 0; }
W int32_t mix_multich_out(vs_handle *, const int32_t *, int32_t *, int32_t) { return 0; }
}
