// liborbisphonic_effect.so: the effect as a virtualizer of the platform's
// audio effect framework, and as its spatializer (spatializer.h: its own
// descriptor and parameters; the same instance, commands and processing).
// The factory finds the library record "AELI" (effect_library.cpp),
// creates an instance and drives it with commands and process calls; the
// instance lives in a slot of the library's instance table
// (instance_table.h), which is how its handle is found.
//
// Memory: create_effect allocates the instance record; INIT allocates the
// effect's block and the word buffers (only there); process allocates
// nothing, takes no lock, makes no system call. The library's lines go to
// a fixed queue that the commands of the framework's other threads write to
// the log (log_queue.h).
//
// Fades: ENABLE fades the effect in from the plain down-mix of the input,
// DISABLE fades it back out to that down-mix, and a new strength or
// strategy fades out, initialises the effect again and fades in, all
// through the front-end layer's block runner. After a fade-out process
// returns -ENODATA and stops writing its output.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/block_runner.h"
#include "common/channels.h"
#include "common/level.h"
#include "common/rates.h"
#include "common/record.h"
#include "common/sample_blocks.h"
#include "common/samples.h"
#include "effect_api.h"
#include "effect_types.h"
#include "instance_table.h"
#include "log_queue.h"
#include "spatializer.h"
#include "ulo_vs.h"

namespace orbis_android {

namespace {

// The virtualizer interface, and this implementation.
constexpr effect_uuid_t kTypeVirtualizer = {0x37cc2c00, 0xdddd, 0x11db, 0x8577, {0x00, 0x02, 0xa5, 0xd5, 0xc5, 0x1b}};
constexpr effect_uuid_t kUuid = {0xdb09bc74, 0x9f46, 0x464a, 0x8d95, {0x65, 0x40, 0x8d, 0x21, 0x3c, 0x3a}};
// The same effect as a device effect (<deviceEffects>): the platform
// attaches only post-processing effects to a device, so it has a
// descriptor of its own.
constexpr effect_uuid_t kDeviceUuid = {0x6c2677d7, 0x7c14, 0x4dcc, 0xae9a, {0x5e, 0x9c, 0xa7, 0x09, 0x97, 0x63}};
constexpr char kDeviceName[] = "Orbisphonic virtual surround, device effect";

constexpr char kName[] = "Orbisphonic virtual surround";
constexpr char kImplementor[] = "Orbisphonic";

// Frames converted and run per step of a process call (the platform's
// blocks are mostly 192 to 480 frames: one step each).
constexpr int kChunk = 512;
constexpr int16_t kStrengthMax = 1000;

// What the platform's audio policy counts against its limits (512 KB of
// memory over every effect instance, 1000 units of 0.1 MIPS on enable).
// Memory: the heap an instance holds at its peak, 247.0 KB on x86-64
// whatever the layout (the effect's block, the runner's 48 KB ring of
// 24-bit input and its warm-up pieces, the level stage's 1 KB of input and
// its limiter's 1.5 KB of history, the 512-frame word buffers;
// tests/android/effect_memory.cpp measures it), rounded up: two instances
// fit. Load: the worst case measured on 32-bit ARM, stereo float at full
// scale with the limiter reducing every frame, costs 597 instructions a
// frame, 28.7 MIPS at 48000 Hz (287 units); 350 leaves a fifth more for
// the blocks of a change (bench/android-icount.sh).
constexpr uint16_t kMemoryUsageKb = 248;
constexpr uint16_t kCpuLoad = 350;

void fill_descriptor(effect_descriptor_t &d) {
    std::memset(&d, 0, sizeof d);
    d.type = kTypeVirtualizer;
    d.uuid = kUuid;
    d.apiVersion = EFFECT_CONTROL_API_VERSION;
    d.flags = EFFECT_FLAG_TYPE_INSERT | EFFECT_FLAG_INSERT_LAST | EFFECT_FLAG_DEVICE_IND;
    d.cpuLoad = kCpuLoad;
    d.memoryUsage = kMemoryUsageKb;
    std::snprintf(d.name, sizeof d.name, "%s", kName);
    std::snprintf(d.implementor, sizeof d.implementor, "%s", kImplementor);
}

// The spatializer's: the virtualizer's flags and budget, its own type,
// uuid and name.
void fill_spatializer_descriptor(effect_descriptor_t &d) {
    fill_descriptor(d);
    spatial::adapt_descriptor(d);
}

void fill_device_descriptor(effect_descriptor_t &d) {
    fill_descriptor(d);
    d.uuid = kDeviceUuid;
    d.flags = EFFECT_FLAG_TYPE_POST_PROC | EFFECT_FLAG_DEVICE_IND;
    std::snprintf(d.name, sizeof d.name, "%s", kDeviceName);
}

// Which strategy a device asks for, by audio policy's own device
// categories (headsets and headphones; the loudspeakers); -1 for every
// other device: the external-media ones (line, HDMI, USB device), the
// hearing aid, the earpiece and any other value. Output devices from
// 0x40000 on are values rather than bits, so a device is compared whole;
// a combination of devices is none of these.
int32_t strategy_for_device(uint32_t device) {
    switch (device) {
        case AUDIO_DEVICE_OUT_WIRED_HEADSET:
        case AUDIO_DEVICE_OUT_WIRED_HEADPHONE:
        case AUDIO_DEVICE_OUT_BLUETOOTH_SCO:
        case AUDIO_DEVICE_OUT_BLUETOOTH_SCO_HEADSET:
        case AUDIO_DEVICE_OUT_BLUETOOTH_A2DP:
        case AUDIO_DEVICE_OUT_BLUETOOTH_A2DP_HEADPHONES:
        case AUDIO_DEVICE_OUT_USB_HEADSET:
        case AUDIO_DEVICE_OUT_BLE_HEADSET:
        case AUDIO_DEVICE_OUT_BLE_BROADCAST: return ULO_VS_STRATEGY_HEADPHONE;
        case AUDIO_DEVICE_OUT_SPEAKER:
        case AUDIO_DEVICE_OUT_SPEAKER_SAFE:
        case AUDIO_DEVICE_OUT_BLUETOOTH_SCO_CARKIT:
        case AUDIO_DEVICE_OUT_BLUETOOTH_A2DP_SPEAKER:
        case AUDIO_DEVICE_OUT_USB_ACCESSORY:
        case AUDIO_DEVICE_OUT_REMOTE_SUBMIX:
        case AUDIO_DEVICE_OUT_BLE_SPEAKER: return ULO_VS_STRATEGY_SPEAKER;
        default: return -1;
    }
}

// The layout the effect runs for a buffer's channel mask, or 0 if it takes
// none. A side pair without a back pair plays the rear pair, as the
// renderer plays 5.1(side): with no back centre between them the channels
// of a frame keep their order, so only the mask changes (0x603, 0x607,
// 0x60b, 0x60f).
uint32_t effect_mask(uint32_t mask) {
    constexpr uint32_t side = AUDIO_CHANNEL_OUT_SIDE_LEFT | AUDIO_CHANNEL_OUT_SIDE_RIGHT;
    constexpr uint32_t back = AUDIO_CHANNEL_OUT_BACK_LEFT | AUDIO_CHANNEL_OUT_BACK_RIGHT;
    if ((mask & side) == side && (mask & (back | AUDIO_CHANNEL_OUT_BACK_CENTER)) == 0) mask = (mask & ~side) | back;
    return ulo_vs_query_channel_support(mask) == 0 ? mask : 0;
}

// The settings the effect runs: the preset that suits the strategy, for
// this layout and rate, with the ambience and the delayed direct signal
// scaled by the strength (0: the binaural path alone), at the level of the
// plain down-mix (the matched gain for that strength, level.h). The
// loudspeaker strategy takes stereo input only; other input stays on the
// headphone one.
ulo_front::effect_config make_config(int32_t strategy, uint32_t ch_mask, int32_t rate, int16_t strength) {
    if (ch_mask != ulo_front::kMaskStereo) strategy = ULO_VS_STRATEGY_HEADPHONE;
    ulo_front::record_request r;
    r.strategy = strategy;
    r.ch_mask = ch_mask;
    r.sample_rate = rate;
    ulo_front::effect_config c;
    c.info = ulo_front::build_record(r).info;  // no preset name, no settings: nothing to refuse
    static_assert(kStrengthMax == ulo_front::kStrengthFull);
    ulo_front::scale_by_strength(c.info, strength);
    c.mode = 0;
    c.level = ulo_front::level_mode::matched;
    c.strength = strength;
    return c;
}

struct instance {
    creation created;  // the framework's session, io handle and device port
    bool device_effect = false;  // made with the device effect's descriptor
    bool spatializer = false;  // made as the spatializer (spatializer.h)
    spatial::state spatial;    // its parameters, from creation on
    // From INIT on.
    std::unique_ptr<ulo_front::block_runner> runner;
    std::unique_ptr<int32_t[]> in_words, out_words;
    effect_config_t config{};
    bool enabled = false;
    int16_t strength = kStrengthMax;
    int32_t device_strategy = ULO_VS_STRATEGY_HEADPHONE;  // from SET_DEVICE
    uint32_t forced_device = AUDIO_DEVICE_NONE;            // the forced virtualization mode
    bool passthrough_stopped = false;  // pass-through: -ENODATA given after DISABLE
    // Deferred parameters, applied by SET_PARAM_COMMIT.
    bool pending_strength = false, pending_force = false;
    int16_t next_strength = 0;
    uint32_t next_force = 0;
};

// The live instance (the virtualizer of either descriptor, or the
// spatializer) a handle names, or nullptr (anything else).
instance *from_handle(effect_handle_t h) {
    for (effect_kind k : {effect_kind::virtualizer, effect_kind::virtualizer_device, effect_kind::spatializer})
        if (void *s = find_instance(h, k)) return static_cast<instance *>(s);
    return nullptr;
}

int32_t strategy_of(const instance &s) {
    if (s.forced_device != AUDIO_DEVICE_NONE) return strategy_for_device(s.forced_device);
    return s.device_strategy;
}

ulo_front::effect_config wanted(const instance &s) {
    return make_config(strategy_of(s), effect_mask(s.config.inputCfg.channels),
                       static_cast<int32_t>(s.config.inputCfg.samplingRate), s.strength);
}

// A multichannel output (an ordinary mixer thread of a multichannel
// device, with its own layout on both sides): the listener has real
// loudspeakers, so the input passes through unchanged.
bool passthrough(const instance &s) { return s.config.outputCfg.channels != AUDIO_CHANNEL_OUT_STEREO; }

// The layouts passed through: a positional mask of up to 24 channels (the
// effect's own layouts and any other a mixer thread may have, 5.1.2, 7.1.4
// …: refusing one would make the platform cut the output to two channels).
constexpr int kMaxPassedChannels = 24;
bool passable(uint32_t mask) {
    constexpr uint32_t kRepresentation = 3u << 30;  // 0: a positional mask
    return (mask & kRepresentation) == 0 && mask != 0 && std::popcount(mask) <= kMaxPassedChannels;
}

// New settings: at once while nothing plays (the effect is initialised
// again within the command), otherwise faded out, initialised again and
// faded in between two blocks of process.
// Passed through, nothing runs: the settings wait for the next stereo
// configuration (SET_CONFIG starts the effect on them).
void apply_settings(instance &s) {
    if (!s.runner || passthrough(s)) return;
    const ulo_front::effect_config c = wanted(s);
    if (ulo_front::same_config(c, s.runner->current())) {
        s.runner->request(c);
        return;
    }
    if (!s.enabled && s.runner->off()) {
        s.runner->start(c, false);
    } else {
        s.runner->request(c);
    }
}

effect_config_t default_config(bool spatializer) {
    effect_config_t c{};
    for (buffer_config_t *b : {&c.inputCfg, &c.outputCfg}) {
        b->samplingRate = ULO_VS_RATE_48000;
        b->channels = AUDIO_CHANNEL_OUT_STEREO;
        b->format = AUDIO_FORMAT_PCM_FLOAT;
        b->mask = EFFECT_CONFIG_ALL;
    }
    if (spatializer) c.inputCfg.channels = 0x63f;  // 7.1: the layout audio policy picks from the list
    c.inputCfg.accessMode = EFFECT_BUFFER_ACCESS_READ;
    c.outputCfg.accessMode = EFFECT_BUFFER_ACCESS_WRITE;
    return c;
}

// The given fields of `from` over `to`.
void merge(buffer_config_t &to, const buffer_config_t &from) {
    if (from.mask & EFFECT_CONFIG_BUFFER) to.buffer = from.buffer;
    if (from.mask & EFFECT_CONFIG_SMP_RATE) to.samplingRate = from.samplingRate;
    if (from.mask & EFFECT_CONFIG_CHANNELS) to.channels = from.channels;
    if (from.mask & EFFECT_CONFIG_FORMAT) to.format = from.format;
    if (from.mask & EFFECT_CONFIG_ACC_MODE) to.accessMode = from.accessMode;
    if (from.mask & EFFECT_CONFIG_BUFFER) to.bufferProvider = from.bufferProvider;
    to.mask = EFFECT_CONFIG_ALL;
}

bool config_ok(const effect_config_t &c, bool spatializer) {
    const buffer_config_t &in = c.inputCfg, &out = c.outputCfg;
    if (in.samplingRate != out.samplingRate) return false;
    if (!ulo_front::effect_takes_rate(in.samplingRate)) return false;
    // Any layout the effect takes in with stereo out (virtualized), or the
    // same layout on both sides (passed through).
    if (out.channels == AUDIO_CHANNEL_OUT_STEREO ? effect_mask(in.channels) == 0
                                                 : out.channels != in.channels || !passable(in.channels))
        return false;
    // The spatializer: a multichannel layout in, stereo out.
    if (spatializer && (in.channels == AUDIO_CHANNEL_OUT_STEREO || out.channels != AUDIO_CHANNEL_OUT_STEREO))
        return false;
    if (in.format != out.format) return false;
    if (in.format != AUDIO_FORMAT_PCM_FLOAT && in.format != AUDIO_FORMAT_PCM_16_BIT) return false;
    if (in.accessMode != EFFECT_BUFFER_ACCESS_READ) return false;
    if (out.accessMode != EFFECT_BUFFER_ACCESS_WRITE && out.accessMode != EFFECT_BUFFER_ACCESS_ACCUMULATE)
        return false;
    return true;
}

// ---- process ----

// The block conversions of the front-end layer (vector code, exactly the
// scalar conversions): floats rounded to the effect's 24 bits, 16-bit
// samples at the top of their words; words back to float, or rounded to
// 16 bits, written or added to what the output holds.
void read_chunk(const instance &s, const audio_buffer_t &in, size_t at, int frames, int32_t *w) {
    const int ch = ulo_front::channel_count(s.config.inputCfg.channels);
    const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(ch);
    const size_t first = at * static_cast<size_t>(ch);
    if (s.config.inputCfg.format == AUDIO_FORMAT_PCM_FLOAT) {
        ulo_front::words_from_floats(in.f32 + first, w, n);
    } else {
        ulo_front::words_from_s16(in.s16 + first, w, n);
    }
}

void write_chunk(const instance &s, const audio_buffer_t &out, size_t at, int frames, const int32_t *w) {
    const size_t n = static_cast<size_t>(frames) * 2;
    const bool add = s.config.outputCfg.accessMode == EFFECT_BUFFER_ACCESS_ACCUMULATE;
    if (s.config.outputCfg.format == AUDIO_FORMAT_PCM_FLOAT) {
        if (add) {
            ulo_front::add_floats_from_words(w, out.f32 + at * 2, n);
        } else {
            ulo_front::floats_from_words(w, out.f32 + at * 2, n);
        }
    } else if (add) {
        ulo_front::add_s16_from_words(w, out.s16 + at * 2, n);
    } else {
        ulo_front::s16_from_words(w, out.s16 + at * 2, n);
    }
}

// Pass-through: the input as it is, written or added (16-bit: added and
// clamped), in place or not.
void pass_through(const instance &s, const audio_buffer_t &in, const audio_buffer_t &out) {
    const size_t n = in.frameCount * static_cast<size_t>(std::popcount(s.config.inputCfg.channels));
    const bool add = s.config.outputCfg.accessMode == EFFECT_BUFFER_ACCESS_ACCUMULATE;
    const bool f32 = s.config.inputCfg.format == AUDIO_FORMAT_PCM_FLOAT;
    if (!add) {
        if (in.raw != out.raw) std::memmove(out.raw, in.raw, n * (f32 ? sizeof(float) : sizeof(int16_t)));
    } else if (f32) {
        for (size_t i = 0; i < n; ++i) out.f32[i] += in.f32[i];
    } else {
        for (size_t i = 0; i < n; ++i)
            out.s16[i] = static_cast<int16_t>(std::clamp<int32_t>(out.s16[i] + in.s16[i], INT16_MIN, INT16_MAX));
    }
}

int32_t process(effect_handle_t self, audio_buffer_t *in, audio_buffer_t *out) {
    instance *s = from_handle(self);
    if (!s || !s->runner || !in || !out || !in->raw || !out->raw || in->frameCount != out->frameCount) return -EINVAL;
    if (passthrough(*s)) {
        // Nothing to fade: the block after DISABLE is the last one written.
        if (s->passthrough_stopped) return -ENODATA;
        pass_through(*s, *in, *out);
        s->passthrough_stopped = !s->enabled;
        return s->enabled ? 0 : -ENODATA;
    }
    ulo_front::block_runner &fx = *s->runner;
    // Off, the effect answers -ENODATA and the framework stops calling:
    // the input the runner remembers does not lead up to the next block.
    if (!s->enabled && fx.off()) {
        fx.input_gap();
        return -ENODATA;
    }
    // The input of a step is read whole before its output is written, and
    // the output of a frame never lies beyond the input of the frames after
    // it (as many or more channels in, the same sample format): in place
    // works.
    for (size_t at = 0; at < in->frameCount;) {
        const int n = static_cast<int>(std::min<size_t>(in->frameCount - at, kChunk));
        read_chunk(*s, *in, at, n, s->in_words.get());
        fx.process(s->in_words.get(), s->out_words.get(), n);
        write_chunk(*s, *out, at, n, s->out_words.get());
        at += static_cast<size_t>(n);
    }
    if (!s->enabled && fx.off()) {
        fx.input_gap();
        return -ENODATA;
    }
    return 0;
}

// ---- parameters ----

// Speaker angles for a channel mask: the virtual loudspeakers of the
// effect's arrays (front pair at -30 and 30 degrees, rear pair at -110 and
// 110, left negative; the centre and the LFE ahead, the back centre
// behind), all at 0 degrees elevation.
void speaker_angles(uint32_t mask, int32_t *v) {
    for (uint32_t rest = mask; rest != 0; rest &= rest - 1) {
        const uint32_t bit = rest & (~rest + 1);
        int32_t az = 0;
        if (bit == AUDIO_CHANNEL_OUT_FRONT_LEFT) az = -30;
        if (bit == AUDIO_CHANNEL_OUT_FRONT_RIGHT) az = 30;
        if (bit == AUDIO_CHANNEL_OUT_BACK_LEFT || bit == AUDIO_CHANNEL_OUT_SIDE_LEFT) az = -110;
        if (bit == AUDIO_CHANNEL_OUT_BACK_RIGHT || bit == AUDIO_CHANNEL_OUT_SIDE_RIGHT) az = 110;
        if (bit == AUDIO_CHANNEL_OUT_BACK_CENTER) az = 180;
        *v++ = static_cast<int32_t>(bit);
        *v++ = az;
        *v++ = 0;
    }
}

int32_t virtualization_mode(const instance &s) {
    if (!s.enabled || passthrough(s)) return AUDIO_DEVICE_NONE;
    const bool speaker = strategy_of(s) == ULO_VS_STRATEGY_SPEAKER && s.config.inputCfg.channels == ulo_front::kMaskStereo;
    return static_cast<int32_t>(speaker ? AUDIO_DEVICE_OUT_SPEAKER : AUDIO_DEVICE_OUT_WIRED_HEADPHONE);
}

// A parameter block's header and its sizes, checked against the bytes
// that hold it. False if the sizes overrun `size`.
bool param_fits(const void *data, uint32_t size, effect_param_t &head, bool with_value) {
    if (!data || size < sizeof(effect_param_t)) return false;
    std::memcpy(&head, data, sizeof head);
    const uint64_t need = sizeof(effect_param_t) + (with_value ? value_offset(head.psize) + head.vsize : head.psize);
    return head.psize >= sizeof(int32_t) && need <= size;
}

// Checks a SET_PARAM block and reads its value; the status for the reply,
// or -EINVAL as the command's own result (bad_block) for a malformed block.
int32_t parse_set(const void *data, uint32_t size, int32_t &id, int16_t &strength, uint32_t &device, bool &bad_block) {
    effect_param_t head;
    bad_block = !param_fits(data, size, head, true) ||
                size != sizeof(effect_param_t) + value_offset(head.psize) + head.vsize;
    if (bad_block) return -EINVAL;
    const char *p = static_cast<const char *>(data) + sizeof(effect_param_t);
    std::memcpy(&id, p, sizeof id);
    const char *v = p + value_offset(head.psize);
    if (head.psize != sizeof(int32_t)) return -EINVAL;
    switch (id) {
        case VIRTUALIZER_PARAM_STRENGTH:
            if (head.vsize != sizeof(int16_t)) return -EINVAL;
            std::memcpy(&strength, v, sizeof strength);
            return strength >= 0 && strength <= kStrengthMax ? 0 : -EINVAL;
        case VIRTUALIZER_PARAM_FORCE_VIRTUALIZATION_MODE:
            if (head.vsize != sizeof(uint32_t)) return -EINVAL;
            std::memcpy(&device, v, sizeof device);
            return device == AUDIO_DEVICE_NONE || strategy_for_device(device) >= 0 ? 0 : -EINVAL;
        default: return -EINVAL;  // read-only or unknown
    }
}

void apply_set(instance &s, int32_t id, int16_t strength, uint32_t device) {
    if (id == VIRTUALIZER_PARAM_STRENGTH) s.strength = strength;
    if (id == VIRTUALIZER_PARAM_FORCE_VIRTUALIZATION_MODE) s.forced_device = device;
    apply_settings(s);
}

// The speaker angles a VIRTUAL_SPEAKER_ANGLES query asks for (its
// parameter: the id, then a channel mask and a device) into `value`; the
// reply's status (-EINVAL for a layout or device the effect does not
// virtualize that way).
int32_t read_speaker_angles(const char *param, int32_t *value, uint32_t &vsize) {
    uint32_t mask = 0, device = 0;
    std::memcpy(&mask, param + 4, sizeof mask);
    std::memcpy(&device, param + 8, sizeof device);
    const int32_t strategy = strategy_for_device(device);
    if (effect_mask(mask) == 0 || strategy < 0 || (strategy == ULO_VS_STRATEGY_SPEAKER && mask != ulo_front::kMaskStereo))
        return -EINVAL;
    speaker_angles(mask, value);
    vsize = static_cast<uint32_t>(3 * sizeof(int32_t) * static_cast<uint32_t>(ulo_front::channel_count(mask)));
    return 0;
}

// A readable parameter's value into `value` (room for the longest) and its
// size; the reply's status.
int32_t read_param(const instance &s, int32_t id, const char *param, int32_t *value, uint32_t &vsize) {
    switch (id) {
        case VIRTUALIZER_PARAM_STRENGTH_SUPPORTED:
            value[0] = passthrough(s) ? 0 : 1;  // nothing to strengthen on a multichannel output
            vsize = sizeof(uint32_t);
            return 0;
        case VIRTUALIZER_PARAM_STRENGTH: {
            const int16_t v = s.strength;
            std::memcpy(value, &v, sizeof v);
            vsize = sizeof(int16_t);
            return 0;
        }
        case VIRTUALIZER_PARAM_VIRTUAL_SPEAKER_ANGLES: return read_speaker_angles(param, value, vsize);
        case VIRTUALIZER_PARAM_VIRTUALIZATION_MODE:
            value[0] = virtualization_mode(s);
            vsize = sizeof(uint32_t);
            return 0;
        default: return -EINVAL;  // write-only or unknown
    }
}

// GET_PARAM's reply: the header with the status and both sizes, the
// parameter, its padding and the value; -EINVAL where it does not fit.
int32_t put_param_reply(const char *param, uint32_t psize, int32_t status, const int32_t *value, uint32_t vsize,
                        uint32_t *reply_size, void *reply) {
    const uint64_t need = sizeof(effect_param_t) + value_offset(psize) + vsize;
    if (need > *reply_size) return -EINVAL;
    effect_param_t out{status, psize, vsize};
    char *r = static_cast<char *>(reply);
    std::memcpy(r, &out, sizeof out);
    std::memmove(r + sizeof out, param, psize);  // the command and the reply may share memory
    std::memset(r + sizeof out + psize, 0, static_cast<size_t>(value_offset(psize) - psize));
    std::memcpy(r + sizeof out + value_offset(psize), value, vsize);
    *reply_size = static_cast<uint32_t>(need);
    return 0;
}

int32_t get_param(const instance &s, uint32_t size, const void *data, uint32_t *reply_size, void *reply) {
    effect_param_t head;
    if (!param_fits(data, size, head, false) || !reply || !reply_size) return -EINVAL;
    const char *p = static_cast<const char *>(data) + sizeof(effect_param_t);
    int32_t id = 0;
    std::memcpy(&id, p, sizeof id);
    // Each parameter is its id alone, but the speaker angles' carries a
    // channel mask and a device after it.
    const uint32_t psize = id == VIRTUALIZER_PARAM_VIRTUAL_SPEAKER_ANGLES ? 3 * sizeof(int32_t) : sizeof(int32_t);
    if (head.psize != psize) return -EINVAL;
    int32_t value[3 * ulo_front::kMaxChannels] = {};
    uint32_t vsize = 0;
    const int32_t status = read_param(s, id, p, value, vsize);
    return put_param_reply(p, psize, status, value, vsize, reply_size, reply);
}

// ---- commands ----

// A command as the framework sends it.
struct command_call {
    uint32_t code;
    uint32_t size;  // of data
    void *data;
    uint32_t *reply_size;  // in: the room in reply; out: what it holds
    void *reply;
};

bool status_reply(const command_call &c) { return orbis_android::status_reply(c.reply_size, c.reply); }
void put_status(const command_call &c, int32_t status) { orbis_android::put_status(c.reply_size, c.reply, status); }

int32_t init(instance &s) {
    if (!s.runner) {
        try {
            s.runner = std::make_unique<ulo_front::block_runner>(ulo_front::off_signal::downmix);
            // The matched level and the true-peak limiter after it: the
            // effect as loud as the down-mix it fades from and to.
            s.runner->set_level_stage(true);
            s.in_words = std::make_unique<int32_t[]>(static_cast<size_t>(kChunk) * ulo_front::kMaxChannels);
            s.out_words = std::make_unique<int32_t[]>(static_cast<size_t>(kChunk) * 2);
        } catch (const std::bad_alloc &) {
            s.runner.reset();
            return -ENOMEM;
        }
    }
    s.config = default_config(s.spatializer);
    s.enabled = false;
    s.passthrough_stopped = false;
    s.pending_strength = s.pending_force = false;
    return s.runner->start(wanted(s), false).empty() ? 0 : -EINVAL;
}

int32_t dump(const instance &s, int fd) {
    const ulo_front::effect_config c = s.runner ? s.runner->current() : ulo_front::effect_config{};
    char text[320];
    const int n = std::snprintf(text, sizeof text,
                                "%s: %s, strength %d, strategy %d, input mask 0x%x at %u Hz, format %u, access %u, "
                                "session %d, device port %d\n",
                                s.spatializer ? spatial::kName : kName, s.enabled ? "enabled" : "disabled", s.strength,
                                c.info.strategy,
                                s.config.inputCfg.channels, s.config.inputCfg.samplingRate, s.config.inputCfg.format,
                                s.config.outputCfg.accessMode, s.created.session, s.created.device_port);
    if (n < 0 || fd < 0) return -EINVAL;
    return dprintf(fd, "%s", text) < 0 ? -EINVAL : 0;
}

// Each command's handler: the command's own result (-EINVAL for a
// malformed one); a status, where the command has one, goes into the reply.

int32_t on_init(instance &s, const command_call &c) {
    if (c.size != 0 || !status_reply(c)) return -EINVAL;
    put_status(c, init(s));
    return 0;
}

int32_t on_set_config(instance &s, const command_call &c) {
    if (c.size != sizeof(effect_config_t) || !c.data || !status_reply(c)) return -EINVAL;
    effect_config_t given, next = s.config;
    std::memcpy(&given, c.data, sizeof given);
    merge(next.inputCfg, given.inputCfg);
    merge(next.outputCfg, given.outputCfg);
    if (!config_ok(next, s.spatializer)) return -EINVAL;
    s.config = next;
    const std::string refused = passthrough(s) ? std::string() : s.runner->start(wanted(s), s.enabled);
    put_status(c, refused.empty() ? 0 : -EINVAL);
    return 0;
}

int32_t on_get_config(instance &s, const command_call &c) {
    if (c.size != 0 || !c.reply || !c.reply_size || *c.reply_size < sizeof(effect_config_t)) return -EINVAL;
    std::memcpy(c.reply, &s.config, sizeof s.config);
    *c.reply_size = sizeof s.config;
    return 0;
}

// The effect's history is cleared whenever it fades in from off (and run
// on the latest input, so it comes back settled); clearing it while it
// plays would click.
int32_t on_reset(instance &, const command_call &c) { return c.size != 0 ? -EINVAL : 0; }

int32_t on_enable_or_disable(instance &s, const command_call &c) {
    if (c.size != 0 || !status_reply(c)) return -EINVAL;
    s.enabled = c.code == EFFECT_CMD_ENABLE;
    if (s.enabled) s.passthrough_stopped = false;
    s.runner->set_enabled(s.enabled);
    put_status(c, 0);
    return 0;
}

// A deferred parameter, kept for SET_PARAM_COMMIT.
void defer_set(instance &s, int32_t id, int16_t strength, uint32_t device) {
    if (id == VIRTUALIZER_PARAM_STRENGTH) {
        s.pending_strength = true;
        s.next_strength = strength;
    } else {
        s.pending_force = true;
        s.next_force = device;
    }
}

// SET_PARAM (the status in the reply) and SET_PARAM_DEFERRED (the status
// as the command's result, no reply).
int32_t on_set_param(instance &s, const command_call &c) {
    const bool deferred = c.code == EFFECT_CMD_SET_PARAM_DEFERRED;
    if (!deferred && !status_reply(c)) return -EINVAL;
    int32_t id = -1;
    int16_t strength = 0;
    uint32_t device = 0;
    bool bad = false;
    const int32_t status = parse_set(c.data, c.size, id, strength, device, bad);
    if (bad) return -EINVAL;
    if (status == 0 && deferred) {
        defer_set(s, id, strength, device);
    } else if (status == 0) {
        apply_set(s, id, strength, device);
    }
    if (deferred) return status;
    put_status(c, status);
    return 0;
}

int32_t on_set_param_commit(instance &s, const command_call &c) {
    if (c.size != 0 || !status_reply(c)) return -EINVAL;
    if (s.pending_strength) s.strength = s.next_strength;
    if (s.pending_force) s.forced_device = s.next_force;
    s.pending_strength = s.pending_force = false;
    apply_settings(s);
    put_status(c, 0);
    return 0;
}

int32_t on_get_param(instance &s, const command_call &c) {
    return get_param(s, c.size, c.data, c.reply_size, c.reply);
}

// A device the effect has a strategy for chooses it; any other leaves the
// strategy as it is.
int32_t on_set_device(instance &s, const command_call &c) {
    if (c.size != sizeof(uint32_t) || !c.data) return -EINVAL;
    uint32_t device = 0;
    std::memcpy(&device, c.data, sizeof device);
    if (const int32_t st = strategy_for_device(device); st >= 0) {
        s.device_strategy = st;
        apply_settings(s);
    }
    return 0;
}

// Accepted and ignored: the effect applies no volume of its own.
int32_t on_set_volume(instance &, const command_call &c) {
    if (c.size == 0 || c.size % sizeof(uint32_t) != 0 || c.size > 8 * sizeof(uint32_t) || !c.data) return -EINVAL;
    if (c.reply_size) *c.reply_size = 0;
    return 0;
}

int32_t on_set_audio_mode(instance &, const command_call &c) {
    return c.size != sizeof(uint32_t) || !c.data ? -EINVAL : 0;
}

// The effect runs on the host's processor only: offloading is refused.
int32_t on_offload(instance &, const command_call &c) {
    if (c.size != sizeof(effect_offload_param_t) || !c.data || !status_reply(c)) return -EINVAL;
    effect_offload_param_t o;
    std::memcpy(&o, c.data, sizeof o);
    put_status(c, o.isOffload ? -EINVAL : 0);
    return 0;
}

int32_t on_dump(instance &s, const command_call &c) {
    if (c.size != sizeof(int32_t) || !c.data) return -EINVAL;
    int32_t fd = -1;
    std::memcpy(&fd, c.data, sizeof fd);
    return dump(s, fd);
}

// What a command's handling depends on besides its handler.
enum command_flags : uint8_t {
    kBeforeInit = 1,  // taken before INIT (every other command needs an initialised instance)
    // The framework sends it from its audio thread too (enabling, disabling
    // and restarting an effect, routing, volume, a new format): it leaves
    // the queued lines for a later command.
    kFromAudioThread = 2,
    kSpatializerParam = 4,  // the spatializer answers it with its own parameters, before INIT too
};

struct command_entry {
    uint32_t code;
    int32_t (*handle)(instance &, const command_call &);
    uint8_t flags;  // command_flags
};

constexpr command_entry kCommands[] = {
    {EFFECT_CMD_INIT, on_init, kBeforeInit},
    {EFFECT_CMD_SET_CONFIG, on_set_config, kFromAudioThread},
    {EFFECT_CMD_GET_CONFIG, on_get_config, 0},
    {EFFECT_CMD_RESET, on_reset, kFromAudioThread},
    {EFFECT_CMD_ENABLE, on_enable_or_disable, kFromAudioThread},
    {EFFECT_CMD_DISABLE, on_enable_or_disable, kFromAudioThread},
    {EFFECT_CMD_SET_PARAM, on_set_param, kSpatializerParam},
    {EFFECT_CMD_SET_PARAM_DEFERRED, on_set_param, kSpatializerParam},
    {EFFECT_CMD_SET_PARAM_COMMIT, on_set_param_commit, kSpatializerParam},
    {EFFECT_CMD_GET_PARAM, on_get_param, kSpatializerParam},
    {EFFECT_CMD_SET_DEVICE, on_set_device, kFromAudioThread},
    {EFFECT_CMD_SET_VOLUME, on_set_volume, kFromAudioThread},
    {EFFECT_CMD_SET_AUDIO_MODE, on_set_audio_mode, kFromAudioThread},
    {EFFECT_CMD_OFFLOAD, on_offload, 0},
    {EFFECT_CMD_DUMP, on_dump, kBeforeInit},
};

const command_entry *find_command(uint32_t code) {
    for (const command_entry &e : kCommands)
        if (e.code == code) return &e;
    return nullptr;
}

int32_t run_command(instance &s, const command_entry *e, const command_call &c) {
    if (!e) return -EINVAL;
    if (s.spatializer && (e->flags & kSpatializerParam))
        return spatial::param_command(s.spatial, c.code, c.size, c.data, c.reply_size, c.reply);
    if (!(e->flags & kBeforeInit) && !s.runner) return -EINVAL;
    return e->handle(s, c);
}

int32_t command(effect_handle_t self, uint32_t code, uint32_t size, void *data, uint32_t *reply_size, void *reply) {
    instance *s = from_handle(self);
    if (!s) return -EINVAL;
    const command_entry *e = find_command(code);
    const int32_t r = run_command(*s, e, {code, size, data, reply_size, reply});
    if (!e || !(e->flags & kFromAudioThread)) flush_library_lines();
    return r;
}

int32_t handle_descriptor(effect_handle_t self, effect_descriptor_t *d) {
    const instance *s = from_handle(self);
    if (!s || !d) return -EINVAL;
    if (s->spatializer) {
        fill_spatializer_descriptor(*d);
    } else if (s->device_effect) {
        fill_device_descriptor(*d);
    } else {
        fill_descriptor(*d);
    }
    return 0;
}

constexpr effect_interface_s kInterface = {process, command, handle_descriptor, nullptr};

void *make_instance(const creation &c) {
    instance *s = new (std::nothrow) instance;
    if (s) s->created = c;
    return s;
}

void *make_device_instance(const creation &c) {
    instance *s = static_cast<instance *>(make_instance(c));
    if (s) s->device_effect = true;
    return s;
}

void *make_spatializer_instance(const creation &c) {
    instance *s = static_cast<instance *>(make_instance(c));
    if (s) s->spatializer = true;
    return s;
}

void destroy_instance(void *s) { delete static_cast<instance *>(s); }

}  // namespace

const effect_type kVirtualizerType = {effect_kind::virtualizer, &kInterface, fill_descriptor, make_instance,
                                      destroy_instance};
const effect_type kVirtualizerDeviceType = {effect_kind::virtualizer_device, &kInterface, fill_device_descriptor,
                                            make_device_instance, destroy_instance};
const effect_type kSpatializerType = {effect_kind::spatializer, &kInterface, fill_spatializer_descriptor,
                                      make_spatializer_instance, destroy_instance};

}  // namespace orbis_android
