#include "spatializer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "effect_types.h"

namespace orbis_android::spatial {

namespace {

// The multichannel layouts offered, the largest first (the platform's own
// mask first among layouts of as many channels): audio policy runs the
// spatializer thread in the first of the largest, 7.1. Its reader takes ten
// at most, so 4.1, quad with LFE and 5.0 with side channels are not listed
// (SET_CONFIG still takes them).
constexpr uint32_t kListedMasks[] = {0x63f, 0x637, 0x13f, 0x03f, 0x60f, 0x137, 0x037, 0x033, 0x603, 0x107};
static_assert(sizeof kListedMasks / sizeof kListedMasks[0] <= 10, "the platform's reader takes ten masks at most");

constexpr uint8_t kLevels[] = {LEVEL_NONE, LEVEL_MULTICHANNEL};
constexpr uint8_t kModes[] = {MODE_BINAURAL};  // no loudspeaker strategy for multichannel input
constexpr uint8_t kConnections[] = {CONNECTION_FRAMEWORK_PROCESSED};

// A list answer: the count in the element's own type, then the elements.
template <class T, size_t N>
uint32_t put_list(uint8_t *v, const T (&items)[N]) {
    const T count = static_cast<T>(N);
    std::memcpy(v, &count, sizeof count);
    std::memcpy(v + sizeof count, items, sizeof items);
    return static_cast<uint32_t>(sizeof count + sizeof items);
}

// The value of a readable parameter into v (room for the longest), its
// size; -1 for a parameter that cannot be read.
int32_t read_value(const state &s, uint32_t id, uint8_t *v) {
    switch (id) {
        case PARAM_SUPPORTED_LEVELS: return static_cast<int32_t>(put_list(v, kLevels));
        case PARAM_LEVEL: v[0] = s.level; return 1;
        case PARAM_HEADTRACKING_SUPPORTED: v[0] = 0; return 1;
        case PARAM_HEADTRACKING_MODE: v[0] = s.headtracking_mode; return 1;
        case PARAM_SUPPORTED_CHANNEL_MASKS: return static_cast<int32_t>(put_list(v, kListedMasks));
        case PARAM_SUPPORTED_SPATIALIZATION_MODES: return static_cast<int32_t>(put_list(v, kModes));
        case PARAM_SUPPORTED_HEADTRACKING_CONNECTION: return static_cast<int32_t>(put_list(v, kConnections));
        case PARAM_HEADTRACKING_CONNECTION:
            std::memcpy(v, &s.connection_mode, 4);
            std::memcpy(v + 4, &s.connection_sensor, 4);
            return 8;
        default: return -1;  // write-only or unknown
    }
}

// A set's status; applied to `s` only when 0.
int32_t write_value(state &s, uint32_t id, const uint8_t *v, uint32_t vsize) {
    auto one_byte = [&](uint8_t &to, bool (*ok)(uint8_t)) {
        if (vsize != 1 || !ok(v[0])) return -EINVAL;
        to = v[0];
        return 0;
    };
    switch (id) {
        case PARAM_LEVEL:
            return one_byte(s.level, [](uint8_t x) { return x == LEVEL_NONE || x == LEVEL_MULTICHANNEL; });
        case PARAM_HEADTRACKING_MODE:
            return one_byte(s.headtracking_mode, [](uint8_t x) { return x == HT_MODE_DISABLED; });
        // Accepted and ignored: the effect has no head tracking, and it
        // renders the thread's layout whatever a track's own.
        case PARAM_HEAD_TO_STAGE: return vsize == 6 * sizeof(float) ? 0 : -EINVAL;
        case PARAM_HINGE_ANGLE:
        case PARAM_DISPLAY_ORIENTATION: return vsize == sizeof(float) ? 0 : -EINVAL;
        case PARAM_FOLD_STATE: return vsize == 1 ? 0 : -EINVAL;
        case PARAM_INPUT_CHANNEL_MASK: return vsize == sizeof(uint32_t) ? 0 : -EINVAL;
        case PARAM_HEADTRACKING_CONNECTION: {
            if (vsize != 2 * sizeof(uint32_t)) return -EINVAL;
            uint32_t mode = 0, sensor = 0;
            std::memcpy(&mode, v, 4);
            std::memcpy(&sensor, v + 4, 4);
            if (mode != CONNECTION_FRAMEWORK_PROCESSED) return -EINVAL;  // the only one offered
            s.connection_mode = mode;
            s.connection_sensor = sensor;
            return 0;
        }
        default: return -EINVAL;  // read-only or unknown
    }
}

int32_t get_param(const state &s, uint32_t size, const void *data, uint32_t *reply_size, void *reply) {
    if (!data || !reply || !reply_size || size < sizeof(effect_param_t)) return -EINVAL;
    effect_param_t head;
    std::memcpy(&head, data, sizeof head);
    // One uint32 parameter, all within the command.
    if (head.psize != sizeof(uint32_t) || size < sizeof(effect_param_t) + sizeof(uint32_t)) return -EINVAL;
    uint32_t id = 0;
    std::memcpy(&id, static_cast<const char *>(data) + sizeof head, sizeof id);
    uint8_t value[4 + sizeof kListedMasks] = {};
    const int32_t n = read_value(s, id, value);
    const uint32_t vsize = n < 0 ? 0 : static_cast<uint32_t>(n);
    const uint64_t need = sizeof(effect_param_t) + value_offset(head.psize) + vsize;
    if (need > *reply_size) return -EINVAL;
    const effect_param_t out{n < 0 ? -EINVAL : 0, head.psize, vsize};
    char *r = static_cast<char *>(reply);  // may be the command's own memory: id is read already
    std::memcpy(r, &out, sizeof out);
    std::memcpy(r + sizeof out, &id, sizeof id);
    std::memcpy(r + sizeof out + sizeof id, value, vsize);
    *reply_size = static_cast<uint32_t>(need);
    return 0;
}

}  // namespace

void adapt_descriptor(effect_descriptor_t &d) {
    d.type = kType;
    d.uuid = kUuid;
    std::memset(d.name, 0, sizeof d.name);
    std::snprintf(d.name, sizeof d.name, "%s", kName);
}

int32_t param_command(state &s, uint32_t code, uint32_t size, const void *data, uint32_t *reply_size, void *reply) {
    switch (code) {
        case EFFECT_CMD_GET_PARAM: return get_param(s, size, data, reply_size, reply);
        case EFFECT_CMD_SET_PARAM: {
            if (!status_reply(reply_size, reply) || !data || size < sizeof(effect_param_t)) return -EINVAL;
            effect_param_t head;
            std::memcpy(&head, data, sizeof head);
            const uint64_t whole = sizeof(effect_param_t) + value_offset(head.psize) + head.vsize;
            if (head.psize < sizeof(uint32_t) || whole != size) return -EINVAL;
            const auto *p = static_cast<const uint8_t *>(data) + sizeof head;
            uint32_t id = 0;
            std::memcpy(&id, p, sizeof id);
            const int32_t status = head.psize == sizeof(uint32_t)
                                       ? write_value(s, id, p + value_offset(head.psize), head.vsize)
                                       : -EINVAL;
            put_status(reply_size, reply, status);
            return 0;
        }
        case EFFECT_CMD_SET_PARAM_COMMIT:
            if (size != 0 || !status_reply(reply_size, reply)) return -EINVAL;
            put_status(reply_size, reply, 0);
            return 0;
        default: return -EINVAL;  // SET_PARAM_DEFERRED: every parameter is taken at once
    }
}

}  // namespace orbis_android::spatial
