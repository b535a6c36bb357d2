// The platform's audio effect interface, as its effects factory loads an
// effect library: the library record behind the symbol "AELI", the effect
// handle with its four functions, the descriptor, the buffer configuration,
// the commands and the virtualizer's parameters.
//
// Declared here from the platform's published interface (the platform's
// own headers are not part of this build); the layouts are pinned by the
// size and offset checks at the end, for 32-bit ARM and for 64-bit targets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct effect_uuid_s {
    uint32_t timeLow;
    uint16_t timeMid;
    uint16_t timeHiAndVersion;
    uint16_t clockSeq;
    uint8_t node[6];
} effect_uuid_t;

typedef struct effect_descriptor_s {
    effect_uuid_t type;  // the kind of effect (here the virtualizer's)
    effect_uuid_t uuid;  // this implementation
    uint32_t apiVersion;
    uint32_t flags;
    uint16_t cpuLoad;      // in 0.1 MIPS
    uint16_t memoryUsage;  // in KB
    char name[64];
    char implementor[64];
} effect_descriptor_t;

typedef struct audio_buffer_s {
    size_t frameCount;
    union {
        void *raw;
        float *f32;
        int32_t *s32;
        int16_t *s16;
        uint8_t *u8;
    };
} audio_buffer_t;

typedef int32_t (*buffer_function_t)(void *cookie, uint32_t frameCount, audio_buffer_t *buffer);

typedef struct buffer_provider_s {
    buffer_function_t getBuffer;
    buffer_function_t releaseBuffer;
    void *cookie;
} buffer_provider_t;

typedef struct buffer_config_s {
    audio_buffer_t buffer;
    uint32_t samplingRate;
    uint32_t channels;  // channel mask
    buffer_provider_t bufferProvider;
    uint8_t format;
    uint8_t accessMode;
    uint16_t mask;  // which of the fields above are given
} buffer_config_t;

typedef struct effect_config_s {
    buffer_config_t inputCfg;
    buffer_config_t outputCfg;
} effect_config_t;

// A parameter block's header. The parameter follows it (psize bytes), then
// the value (vsize bytes) at the next multiple of 4 bytes after the
// parameter. (The platform declares the bytes after the header as a
// flexible array member, which C++ does not have.)
typedef struct effect_param_s {
    int32_t status;
    uint32_t psize;
    uint32_t vsize;
} effect_param_t;

struct effect_interface_s;
typedef struct effect_interface_s **effect_handle_t;

struct effect_interface_s {
    int32_t (*process)(effect_handle_t self, audio_buffer_t *inBuffer, audio_buffer_t *outBuffer);
    int32_t (*command)(effect_handle_t self, uint32_t cmdCode, uint32_t cmdSize, void *pCmdData, uint32_t *replySize,
                       void *pReplyData);
    int32_t (*get_descriptor)(effect_handle_t self, effect_descriptor_t *pDescriptor);
    int32_t (*process_reverse)(effect_handle_t self, audio_buffer_t *inBuffer, audio_buffer_t *outBuffer);
};

typedef struct audio_effect_library_s {
    uint32_t tag;
    uint32_t version;
    const char *name;
    const char *implementor;
    int32_t (*create_effect)(const effect_uuid_t *uuid, int32_t sessionId, int32_t ioId, effect_handle_t *pHandle);
    int32_t (*release_effect)(effect_handle_t handle);
    int32_t (*get_descriptor)(const effect_uuid_t *uuid, effect_descriptor_t *pDescriptor);
    // From library version 3.1: create_effect with the device port an effect
    // of the <deviceEffects> section is attached to (the factory calls it
    // for those, with the session AUDIO_SESSION_DEVICE).
    int32_t (*create_effect_3_1)(const effect_uuid_t *uuid, int32_t sessionId, int32_t ioId, int32_t deviceId,
                                 effect_handle_t *pHandle);
} audio_effect_library_t;

typedef struct effect_offload_param_s {
    uint8_t isOffload;  // a C bool
    int32_t ioHandle;
} effect_offload_param_t;

#define EFFECT_MAKE_API_VERSION(major, minor) ((((uint32_t)(major)) << 16) | ((uint32_t)(minor)))
#define AUDIO_EFFECT_LIBRARY_TAG ((('A') << 24) | (('E') << 16) | (('L') << 8) | ('T'))
#define EFFECT_LIBRARY_API_VERSION EFFECT_MAKE_API_VERSION(3, 0)
#define EFFECT_LIBRARY_API_VERSION_3_1 EFFECT_MAKE_API_VERSION(3, 1)
#define EFFECT_CONTROL_API_VERSION EFFECT_MAKE_API_VERSION(2, 0)
#define AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR "AELI"

// Sessions and handles the framework passes to create_effect.
#define AUDIO_SESSION_OUTPUT_STAGE (-1)
#define AUDIO_SESSION_OUTPUT_MIX 0
#define AUDIO_SESSION_DEVICE (-2)
#define AUDIO_IO_HANDLE_NONE 0
#define AUDIO_PORT_HANDLE_NONE 0

// Descriptor flags.
#define EFFECT_FLAG_TYPE_INSERT 0x0u
#define EFFECT_FLAG_TYPE_POST_PROC 0x3u
#define EFFECT_FLAG_INSERT_LAST (2u << 3)
#define EFFECT_FLAG_DEVICE_IND (1u << 9)

// Commands.
enum {
    EFFECT_CMD_INIT = 0,
    EFFECT_CMD_SET_CONFIG = 1,
    EFFECT_CMD_RESET = 2,
    EFFECT_CMD_ENABLE = 3,
    EFFECT_CMD_DISABLE = 4,
    EFFECT_CMD_SET_PARAM = 5,
    EFFECT_CMD_SET_PARAM_DEFERRED = 6,
    EFFECT_CMD_SET_PARAM_COMMIT = 7,
    EFFECT_CMD_GET_PARAM = 8,
    EFFECT_CMD_SET_DEVICE = 9,
    EFFECT_CMD_SET_VOLUME = 10,
    EFFECT_CMD_SET_AUDIO_MODE = 11,
    EFFECT_CMD_GET_CONFIG = 14,
    EFFECT_CMD_OFFLOAD = 20,
    EFFECT_CMD_DUMP = 21,
};

// buffer_config_t.format
#define AUDIO_FORMAT_PCM_16_BIT 0x1u
#define AUDIO_FORMAT_PCM_32_BIT 0x3u
#define AUDIO_FORMAT_PCM_FLOAT 0x5u

// buffer_config_t.accessMode
#define EFFECT_BUFFER_ACCESS_WRITE 0u
#define EFFECT_BUFFER_ACCESS_READ 1u
#define EFFECT_BUFFER_ACCESS_ACCUMULATE 2u

// buffer_config_t.mask
#define EFFECT_CONFIG_BUFFER 0x0001u
#define EFFECT_CONFIG_SMP_RATE 0x0002u
#define EFFECT_CONFIG_CHANNELS 0x0004u
#define EFFECT_CONFIG_FORMAT 0x0008u
#define EFFECT_CONFIG_ACC_MODE 0x0010u
#define EFFECT_CONFIG_ALL 0x001fu

// Output channel-mask bits.
#define AUDIO_CHANNEL_OUT_FRONT_LEFT 0x1u
#define AUDIO_CHANNEL_OUT_FRONT_RIGHT 0x2u
#define AUDIO_CHANNEL_OUT_FRONT_CENTER 0x4u
#define AUDIO_CHANNEL_OUT_LOW_FREQUENCY 0x8u
#define AUDIO_CHANNEL_OUT_BACK_LEFT 0x10u
#define AUDIO_CHANNEL_OUT_BACK_RIGHT 0x20u
#define AUDIO_CHANNEL_OUT_BACK_CENTER 0x100u
#define AUDIO_CHANNEL_OUT_SIDE_LEFT 0x200u
#define AUDIO_CHANNEL_OUT_SIDE_RIGHT 0x400u
#define AUDIO_CHANNEL_OUT_STEREO 0x3u
#define AUDIO_CHANNEL_OUT_5POINT1_SIDE 0x60fu

// Output devices (SET_DEVICE, the virtualizer's modes).
#define AUDIO_DEVICE_NONE 0x0u
#define AUDIO_DEVICE_OUT_EARPIECE 0x1u
#define AUDIO_DEVICE_OUT_SPEAKER 0x2u
#define AUDIO_DEVICE_OUT_WIRED_HEADSET 0x4u
#define AUDIO_DEVICE_OUT_WIRED_HEADPHONE 0x8u
#define AUDIO_DEVICE_OUT_BLUETOOTH_SCO 0x10u
#define AUDIO_DEVICE_OUT_BLUETOOTH_SCO_HEADSET 0x20u
#define AUDIO_DEVICE_OUT_BLUETOOTH_SCO_CARKIT 0x40u
#define AUDIO_DEVICE_OUT_BLUETOOTH_A2DP 0x80u
#define AUDIO_DEVICE_OUT_BLUETOOTH_A2DP_HEADPHONES 0x100u
#define AUDIO_DEVICE_OUT_BLUETOOTH_A2DP_SPEAKER 0x200u
#define AUDIO_DEVICE_OUT_HDMI 0x400u
#define AUDIO_DEVICE_OUT_USB_ACCESSORY 0x2000u
#define AUDIO_DEVICE_OUT_USB_DEVICE 0x4000u
#define AUDIO_DEVICE_OUT_REMOTE_SUBMIX 0x8000u
#define AUDIO_DEVICE_OUT_LINE 0x20000u
#define AUDIO_DEVICE_OUT_HDMI_ARC 0x40000u  // from here on values, not bits
#define AUDIO_DEVICE_OUT_HDMI_EARC 0x40001u
#define AUDIO_DEVICE_OUT_SPEAKER_SAFE 0x400000u
#define AUDIO_DEVICE_OUT_USB_HEADSET 0x4000000u
#define AUDIO_DEVICE_OUT_HEARING_AID 0x8000000u
#define AUDIO_DEVICE_OUT_BLE_HEADSET 0x20000000u
#define AUDIO_DEVICE_OUT_BLE_SPEAKER 0x20000001u
#define AUDIO_DEVICE_OUT_BLE_BROADCAST 0x20000002u

// The virtualizer's parameters.
enum {
    VIRTUALIZER_PARAM_STRENGTH_SUPPORTED = 0,       // get: uint32 boolean
    VIRTUALIZER_PARAM_STRENGTH = 1,                 // get, set: int16 0..1000
    VIRTUALIZER_PARAM_VIRTUAL_SPEAKER_ANGLES = 2,   // get: param {id, channel mask, device}; value
                                                    // {channel bit, azimuth, elevation} per channel
    VIRTUALIZER_PARAM_FORCE_VIRTUALIZATION_MODE = 3,  // set: uint32 device, AUDIO_DEVICE_NONE: not forced
    VIRTUALIZER_PARAM_VIRTUALIZATION_MODE = 4,      // get: uint32 device, AUDIO_DEVICE_NONE: not virtualizing
};

#ifdef __cplusplus
}  // extern "C"

// The layouts, pinned. 32-bit targets (ARM Android) and 64-bit targets.
static_assert(sizeof(effect_uuid_t) == 16, "uuid");
static_assert(offsetof(effect_uuid_t, clockSeq) == 8 && offsetof(effect_uuid_t, node) == 10, "uuid fields");
static_assert(sizeof(effect_descriptor_t) == 172, "descriptor");
static_assert(offsetof(effect_descriptor_t, uuid) == 16 && offsetof(effect_descriptor_t, apiVersion) == 32 &&
                  offsetof(effect_descriptor_t, flags) == 36 && offsetof(effect_descriptor_t, cpuLoad) == 40 &&
                  offsetof(effect_descriptor_t, memoryUsage) == 42 && offsetof(effect_descriptor_t, name) == 44 &&
                  offsetof(effect_descriptor_t, implementor) == 108,
              "descriptor fields");
static_assert(sizeof(effect_param_t) == 12 && offsetof(effect_param_t, vsize) == 8, "parameter block");
static_assert(sizeof(effect_offload_param_t) == 8, "offload parameter");
static_assert(sizeof(effect_interface_s) == 4 * sizeof(void *), "interface");
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(audio_buffer_t) == 8, "buffer, 32-bit");
static_assert(offsetof(buffer_config_t, samplingRate) == 8 && offsetof(buffer_config_t, channels) == 12 &&
                  offsetof(buffer_config_t, bufferProvider) == 16 && offsetof(buffer_config_t, format) == 28 &&
                  offsetof(buffer_config_t, accessMode) == 29 && offsetof(buffer_config_t, mask) == 30,
              "buffer configuration fields, 32-bit");
static_assert(sizeof(buffer_config_t) == 32 && sizeof(effect_config_t) == 64, "configuration, 32-bit");
static_assert(offsetof(audio_effect_library_t, name) == 8 && offsetof(audio_effect_library_t, create_effect) == 16 &&
                  offsetof(audio_effect_library_t, create_effect_3_1) == 28 && sizeof(audio_effect_library_t) == 32,
              "library record, 32-bit");
#elif UINTPTR_MAX == 0xffffffffffffffffu
static_assert(sizeof(audio_buffer_t) == 16, "buffer, 64-bit");
static_assert(offsetof(buffer_config_t, samplingRate) == 16 && offsetof(buffer_config_t, channels) == 20 &&
                  offsetof(buffer_config_t, bufferProvider) == 24 && offsetof(buffer_config_t, format) == 48 &&
                  offsetof(buffer_config_t, accessMode) == 49 && offsetof(buffer_config_t, mask) == 50,
              "buffer configuration fields, 64-bit");
static_assert(sizeof(buffer_config_t) == 56 && sizeof(effect_config_t) == 112, "configuration, 64-bit");
static_assert(offsetof(audio_effect_library_t, name) == 8 && offsetof(audio_effect_library_t, create_effect) == 24 &&
                  offsetof(audio_effect_library_t, create_effect_3_1) == 48 && sizeof(audio_effect_library_t) == 56,
              "library record, 64-bit");
#else
#error "a target with 32-bit or 64-bit pointers"
#endif
#endif
