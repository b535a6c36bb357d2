// What the two drivers of the Android effect library (the benchmark and the
// instruction count) do as its host: the effect's UUID, a command whose
// reply is a status, a float configuration at 48000 Hz for an input mask,
// and a strength change.
#pragma once

#include <cstdint>
#include <cstring>

#include "effect_api.h"

namespace android_client {

inline constexpr effect_uuid_t kOurs = {0xdb09bc74, 0x9f46, 0x464a, 0x8d95, {0x65, 0x40, 0x8d, 0x21, 0x3c, 0x3a}};

// The command's result if it failed, else the status it replied.
inline int32_t status(effect_handle_t h, uint32_t code, uint32_t size = 0, void *data = nullptr) {
    int32_t st = 0;
    uint32_t rs = sizeof st;
    const int32_t r = (*h)->command(h, code, size, data, &rs, &st);
    return r != 0 ? r : st;
}

// INIT, SET_CONFIG (this sample format in and out, 48000 Hz, this input
// mask, stereo output written) and ENABLE; 0 when all three are accepted.
inline int32_t start_format(effect_handle_t h, uint32_t mask, uint8_t format) {
    effect_config_t c{};
    c.inputCfg.samplingRate = c.outputCfg.samplingRate = 48000;
    c.inputCfg.channels = mask;
    c.outputCfg.channels = AUDIO_CHANNEL_OUT_STEREO;
    c.inputCfg.format = c.outputCfg.format = format;
    c.inputCfg.accessMode = EFFECT_BUFFER_ACCESS_READ;
    c.outputCfg.accessMode = EFFECT_BUFFER_ACCESS_WRITE;
    c.inputCfg.mask = c.outputCfg.mask = EFFECT_CONFIG_ALL;
    if (const int32_t r = status(h, EFFECT_CMD_INIT); r != 0) return r;
    if (const int32_t r = status(h, EFFECT_CMD_SET_CONFIG, sizeof c, &c); r != 0) return r;
    return status(h, EFFECT_CMD_ENABLE);
}

inline int32_t start_float(effect_handle_t h, uint32_t mask) { return start_format(h, mask, AUDIO_FORMAT_PCM_FLOAT); }

// SET_PARAM of the strength (0 to 1000).
inline int32_t set_strength(effect_handle_t h, int16_t v) {
    unsigned char p[20] = {};
    const effect_param_t head{0, 4, 2};
    const int32_t id = VIRTUALIZER_PARAM_STRENGTH;
    std::memcpy(p, &head, 12);
    std::memcpy(p + 12, &id, 4);
    std::memcpy(p + 16, &v, 2);
    return status(h, EFFECT_CMD_SET_PARAM, 18, p);
}

}  // namespace android_client
