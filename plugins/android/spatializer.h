// The effect as the platform's spatializer, beside the virtualizer in
// liborbisphonic_effect.so. Audio policy opens a spatializer output when a
// device declares an effect of this type, mixes the tracks it spatializes
// there in the largest multichannel layout the effect lists, and the
// spatializer thread runs the effect with that layout in and stereo out.
//
// The instance, its slot in the instance table, its block runner and its
// sample conversions are the virtualizer's (orbisphonic_effect.cpp, which
// also refuses stereo input and any output but stereo for it); this part
// holds what differs: the descriptor's type, uuid and name, and the
// parameters, which are read and written on a fresh instance too (the
// platform queries them right after creating the effect, before INIT).
#pragma once

#include <cstdint>

#include "effect_api.h"

namespace orbis_android::spatial {

// The spatializer interface, and this implementation.
inline constexpr effect_uuid_t kType = {0xccd4cf09, 0xa79d, 0x46c2, 0x9aae, {0x06, 0xa1, 0x69, 0x8d, 0x6c, 0x8f}};
inline constexpr effect_uuid_t kUuid = {0x3ab839be, 0xc344, 0x46c4, 0xadfd, {0x4b, 0x70, 0xf9, 0xcd, 0x2d, 0x59}};
inline constexpr char kName[] = "Orbisphonic spatializer";

// The spatializer's parameters (GET_PARAM / SET_PARAM, psize 4).
enum : uint32_t {
    PARAM_SUPPORTED_LEVELS = 0,             // get: uint8 count, uint8 levels
    PARAM_LEVEL = 1,                        // get, set: uint8
    PARAM_HEADTRACKING_SUPPORTED = 2,       // get: uint8 boolean
    PARAM_HEADTRACKING_MODE = 3,            // get, set: uint8
    PARAM_SUPPORTED_CHANNEL_MASKS = 4,      // get: uint32 count, uint32 masks
    PARAM_SUPPORTED_SPATIALIZATION_MODES = 5,  // get: uint8 count, uint8 modes
    PARAM_HEAD_TO_STAGE = 6,                // set: 6 floats
    PARAM_HINGE_ANGLE = 7,                  // set: float
    PARAM_DISPLAY_ORIENTATION = 8,          // set: float, radians
    PARAM_FOLD_STATE = 9,                   // set: uint8
    PARAM_SUPPORTED_HEADTRACKING_CONNECTION = 10,  // get: uint8 count, uint8 connections
    PARAM_HEADTRACKING_CONNECTION = 11,     // get, set: uint32 mode, uint32 sensor
    PARAM_INPUT_CHANNEL_MASK = 12,          // set: uint32, a track's channel mask
};

// Levels, head-tracking modes, spatialization modes, connections.
enum : uint8_t { LEVEL_NONE = 0, LEVEL_MULTICHANNEL = 1, LEVEL_BED_PLUS_OBJECTS = 2 };
enum : uint8_t { HT_MODE_OTHER = 0, HT_MODE_DISABLED = 1, HT_MODE_RELATIVE_WORLD = 2, HT_MODE_RELATIVE_SCREEN = 3 };
enum : uint8_t { MODE_BINAURAL = 0, MODE_TRANSAURAL = 1 };
enum : uint8_t { CONNECTION_FRAMEWORK_PROCESSED = 0, CONNECTION_DIRECT_TO_SENSOR_SW = 1, CONNECTION_DIRECT_TO_SENSOR_TUNNEL = 2 };

// The parameters an instance keeps. None of them changes the sound: the
// effect renders the thread's layout with the headphone preset whatever
// the level (the platform disables it to stop it), and it has no head
// tracking.
struct state {
    uint8_t level = LEVEL_NONE;
    uint8_t headtracking_mode = HT_MODE_DISABLED;
    uint32_t connection_mode = CONNECTION_FRAMEWORK_PROCESSED, connection_sensor = 0;
};

// The descriptor: the virtualizer's (its flags and budget figures) with
// the spatializer's type, uuid and name.
void adapt_descriptor(effect_descriptor_t &d);

// GET_PARAM and SET_PARAM (also SET_PARAM_DEFERRED, refused, and
// SET_PARAM_COMMIT, with nothing to commit) for the spatializer: the
// command's result as the framework's command function returns it.
int32_t param_command(state &s, uint32_t code, uint32_t size, const void *data, uint32_t *reply_size, void *reply);

}  // namespace orbis_android::spatial
