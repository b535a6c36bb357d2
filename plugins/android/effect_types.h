// The kinds of effect in liborbisphonic_effect.so, as the library record's
// functions see them: each kind's descriptor, its handle interface and how
// an instance of it is made and destroyed. The library (effect_library.cpp)
// finds the kind by the uuid the framework asks for, or by the kind tag of
// the handle's slot in the instance table.
#pragma once

#include <stdint.h>
#include <string.h>

#include "effect_api.h"
#include "instance_table.h"

namespace orbis_android {

// What the framework gives create_effect and create_effect_3_1.
struct creation {
    int32_t session = 0;
    int32_t io = AUDIO_IO_HANDLE_NONE;
    int32_t device_port = AUDIO_PORT_HANDLE_NONE;  // a device effect's port, else none
};

struct effect_type {
    effect_kind kind;
    // The kind's own functions, which the library's interface calls with the
    // same handle once it knows the slot holds this kind.
    const effect_interface_s *itf;
    void (*describe)(effect_descriptor_t &d);
    // A new instance; nullptr when out of memory. Allocates (not on the
    // audio thread).
    void *(*make)(const creation &c);
    void (*destroy)(void *instance);
};

extern const effect_type kVirtualizerType;
extern const effect_type kVirtualizerDeviceType;  // the virtualizer with its device-effect descriptor
extern const effect_type kSpatializerType;        // the platform's spatializer (spatializer.h)

// Shared by the kinds.
bool same_uuid(const effect_uuid_t &a, const effect_uuid_t &b);

// The value's place after a parameter of psize bytes (effect_param_t pads
// the parameter to 4 bytes).
inline uint64_t value_offset(uint32_t psize) { return (static_cast<uint64_t>(psize) + 3) / 4 * 4; }

// Whether a command's reply has room for a status.
inline bool status_reply(const uint32_t *reply_size, const void *reply) {
    return reply && reply_size && *reply_size >= sizeof(int32_t);
}

// The status as the reply: exactly 4 bytes, the audio server takes nothing else.
inline void put_status(uint32_t *reply_size, void *reply, int32_t status) {
    memcpy(reply, &status, sizeof status);
    *reply_size = sizeof status;
}

}  // namespace orbis_android
