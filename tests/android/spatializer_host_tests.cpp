// The spatializer of liborbisphonic_effect.so in a host of our own that
// plays the platform's two parts: audio policy's (it creates the effect,
// reads its parameters before INIT with the reader's buffer sizes, decides
// whether to open a spatializer output and in which layout, and sends the
// sets of a new output and of state changes) and the spatializer thread's
// (INIT, the configuration with write and then accumulate access, ENABLE,
// process in 960- and 192-frame blocks into a stereo buffer that already
// holds the tracks that are not spatialized, DISABLE until -ENODATA).
// The output is compared with the effect run directly through the public
// library and, where the renderer is built, with orbisphonic-render.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "common/channels.h"
#include "common/presets.h"
#include "common/samples.h"
#include "effect_api.h"
#include "host_support.h"
#include "level_reference.h"
#include "ulo_vs.h"


namespace {

using namespace android_host;

constexpr effect_uuid_t kSpatializerType = {0xccd4cf09, 0xa79d, 0x46c2, 0x9aae, {0x06, 0xa1, 0x69, 0x8d, 0x6c, 0x8f}};
constexpr effect_uuid_t kSpatializer = {0x3ab839be, 0xc344, 0x46c4, 0xadfd, {0x4b, 0x70, 0xf9, 0xcd, 0x2d, 0x59}};
constexpr effect_uuid_t kVirtualizer = {0xdb09bc74, 0x9f46, 0x464a, 0x8d95, {0x65, 0x40, 0x8d, 0x21, 0x3c, 0x3a}};
constexpr int kFade = ULO_VS_FADE_FRAMES;
// The output lags the input by the level stage's look-ahead: the fade-in
// ends this much later in the output.
constexpr int kLatency = level_reference::kLatency;
constexpr uint32_t kMask71 = 0x63f;

// The spatializer's parameter ids and values, as the platform numbers them.
enum : uint32_t {
    kSupportedLevels = 0, kLevel = 1, kHtSupported = 2, kHtMode = 3, kMasks = 4, kModes = 5, kPose = 6, kHinge = 7,
    kOrientation = 8, kFold = 9, kConnections = 10, kConnection = 11, kTrackMask = 12,
};
enum : uint8_t { kNone = 0, kMultichannel = 1, kBedPlusObjects = 2 };
enum : uint8_t { kHtOther = 0, kHtDisabled = 1, kHtWorld = 2, kHtScreen = 3 };

std::vector<float> test_signal(int channels, int frames, uint32_t seed) {
    std::vector<float> x(static_cast<size_t>(channels) * frames);
    uint32_t r = seed;
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            r = r * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(r >> 8) / 16777216.0 - 0.5) * 0.3;
            const double tone = 0.3 * std::sin(0.027 * f * (c + 1)) + 0.2 * std::sin(0.0063 * f + c);
            x[static_cast<size_t>(f) * channels + c] = static_cast<float>(tone + noise);
        }
    }
    x[77] = 1.6f;  // beyond full scale: clamped as the renderer clamps
    x[2001] = -1.2f;
    return x;
}

// What the spatializer thread's own mix left in the stereo buffer.
std::vector<float> bed_of(size_t samples) {
    std::vector<float> b(samples);
    for (size_t i = 0; i < samples; ++i) b[i] = 0.1f * static_cast<float>(std::sin(0.013 * static_cast<double>(i)));
    return b;
}

// A single byte value, as the reader returns it.
std::optional<std::vector<uint8_t>> one(uint8_t v) { return std::vector<uint8_t>{v}; }

// One spatializer instance, as audio policy and the spatializer thread
// hold it.
class spatializer {
public:
    spatializer() {
        lib_ = library();
        if (lib_) created_ = lib_->create_effect(&kSpatializer, 0, 13, &h_);
    }
    ~spatializer() {
        if (h_) lib_->release_effect(h_);
    }
    spatializer(const spatializer &) = delete;
    spatializer &operator=(const spatializer &) = delete;
    bool ok() const { return lib_ && created_ == 0 && h_; }
    effect_handle_t handle() const { return h_; }

    int32_t command(uint32_t code, uint32_t size, void *data, uint32_t *reply_size, void *reply) {
        return (*h_)->command(h_, code, size, data, reply_size, reply);
    }
    int32_t status_cmd(uint32_t code, uint32_t size = 0, void *data = nullptr) {
        int32_t status = 12345;
        uint32_t rs = sizeof status;
        const int32_t r = command(code, size, data, &rs, &status);
        if (r != 0) return r;
        EXPECT_EQ(rs, sizeof status);
        return status;
    }

    // Audio policy's reader: psize 4, vsize 11 elements for a list (one
    // for a single value), a reply room of 16 + vsize. It takes the answer
    // when the command returns 0, the status is 0 and the reply holds the
    // count and one value (or the value); a count above 10 is refused. The
    // list's count is of the element's own type. Nothing may be written
    // past the room.
    template <class T>
    std::optional<std::vector<T>> read(uint32_t id, bool list) {
        const uint32_t vsize = (list ? 11 : 1) * static_cast<uint32_t>(sizeof(T));
        uint8_t cmd[16];
        const effect_param_t head{0, 4, vsize};
        std::memcpy(cmd, &head, 12);
        std::memcpy(cmd + 12, &id, 4);
        const uint32_t room = 16 + vsize;
        std::vector<uint8_t> reply(room + 32, 0xa5);
        uint32_t reply_size = room;
        const int32_t r = command(EFFECT_CMD_GET_PARAM, sizeof cmd, cmd, &reply_size, reply.data());
        EXPECT_TRUE(std::all_of(reply.begin() + room, reply.end(), [](uint8_t b) { return b == 0xa5; }))
            << "written past the reply room, parameter " << id;
        EXPECT_LE(reply_size, room);
        effect_param_t got;
        std::memcpy(&got, reply.data(), 12);
        if (r != 0 || got.status != 0) return std::nullopt;
        EXPECT_EQ(got.psize, 4u);
        EXPECT_EQ(reply_size, 16 + got.vsize);
        if (reply_size < 16 + (list ? 2 : 1) * sizeof(T)) return std::nullopt;
        uint32_t echoed = 0;
        std::memcpy(&echoed, reply.data() + 12, 4);
        EXPECT_EQ(echoed, id);
        const uint8_t *v = reply.data() + 16;
        size_t n = 1;
        if (list) {
            T count{};
            std::memcpy(&count, v, sizeof count);
            v += sizeof count;
            if (count > 10) return std::nullopt;
            n = static_cast<size_t>(count);
            EXPECT_EQ(got.vsize, (n + 1) * sizeof(T));
            if ((n + 1) * sizeof(T) > got.vsize) return std::nullopt;
        }
        std::vector<T> values(n);
        std::memcpy(values.data(), v, n * sizeof(T));
        return values;
    }

    // The platform's writer: psize 4, the values, a reply room of 4 bytes
    // (or the room given); the reply must be exactly 4 bytes. The status.
    template <class T>
    int32_t set(uint32_t id, std::vector<T> values, uint32_t room = 4) {
        const uint32_t vsize = static_cast<uint32_t>(values.size() * sizeof(T));
        std::vector<uint8_t> cmd(16 + vsize);
        const effect_param_t head{0, 4, vsize};
        std::memcpy(cmd.data(), &head, 12);
        std::memcpy(cmd.data() + 12, &id, 4);
        std::memcpy(cmd.data() + 16, values.data(), vsize);
        std::vector<uint8_t> reply(room, 0xa5);
        uint32_t reply_size = room;
        const int32_t r = command(EFFECT_CMD_SET_PARAM, static_cast<uint32_t>(cmd.size()), cmd.data(), &reply_size,
                                  reply.data());
        if (r != 0) return r;
        EXPECT_EQ(reply_size, 4u) << "parameter " << id;
        int32_t status = 0;
        std::memcpy(&status, reply.data(), 4);
        return status;
    }

    static effect_config_t config(uint32_t in_mask, uint32_t rate, uint8_t format, uint8_t access) {
        effect_config_t c{};
        c.inputCfg.samplingRate = c.outputCfg.samplingRate = rate;
        c.inputCfg.channels = in_mask;
        c.outputCfg.channels = AUDIO_CHANNEL_OUT_STEREO;
        c.inputCfg.format = c.outputCfg.format = format;
        c.inputCfg.accessMode = EFFECT_BUFFER_ACCESS_READ;
        c.outputCfg.accessMode = access;
        c.inputCfg.mask = c.outputCfg.mask = EFFECT_CONFIG_ALL;
        return c;
    }
    int32_t set_config(effect_config_t c) { return status_cmd(EFFECT_CMD_SET_CONFIG, sizeof c, &c); }

    template <class T>
    int32_t process(const T *in, T *out, size_t frames) {
        audio_buffer_t a{}, b{};
        a.frameCount = b.frameCount = frames;
        a.raw = const_cast<T *>(in);
        b.raw = out;
        return (*h_)->process(h_, &a, &b);
    }

private:
    const audio_effect_library_t *lib_ = nullptr;
    effect_handle_t h_ = nullptr;
    int32_t created_ = -1;
};

// Audio policy's decision on what the effect answered: the layout of the
// spatializer thread, or nothing when it refuses the effect.
struct policy_answer {
    std::vector<uint8_t> levels, modes;
    std::vector<uint32_t> masks;
};

bool spatialized_mask(uint32_t m) {
    constexpr uint32_t kQuad = 0x33, kQuadSide = 0x603;
    return (m >> 30) == 0 && ((m & kQuad) == kQuad || (m & kQuadSide) == kQuadSide);
}

std::optional<uint32_t> thread_layout(const policy_answer &a) {
    const bool none = std::count(a.levels.begin(), a.levels.end(), kNone) > 0;
    const bool active = std::any_of(a.levels.begin(), a.levels.end(), [](uint8_t l) { return l != kNone; });
    if (!none || !active || a.modes.empty() || std::none_of(a.masks.begin(), a.masks.end(), spatialized_mask))
        return std::nullopt;
    uint32_t best = 0;
    for (uint32_t m : a.masks) {
        const int n = ulo_front::channel_count(m);
        if (n <= 12 && n > ulo_front::channel_count(best)) best = m;
    }
    return best;
}

// Audio policy's queries right after creation (before INIT).
policy_answer query(spatializer &s) {
    policy_answer a;
    const auto levels = s.read<uint8_t>(kSupportedLevels, true);
    const auto ht = s.read<uint8_t>(kHtSupported, false);
    const auto modes = s.read<uint8_t>(kModes, true);
    const auto masks = s.read<uint32_t>(kMasks, true);
    EXPECT_TRUE(levels && ht && modes && masks);
    if (levels) a.levels = *levels;
    if (modes) a.modes = *modes;
    if (masks) a.masks = *masks;
    if (ht) {
        EXPECT_EQ(*ht, std::vector<uint8_t>{0});
    }
    return a;
}

// The sets of a new spatializer output, and of a level change (the
// platform sends them on every change of device state, pose and track).
void send_output_sets(spatializer &s, uint8_t level) {
    EXPECT_EQ(s.set<uint8_t>(kLevel, {level}), 0);
    EXPECT_EQ(s.set<uint8_t>(kHtMode, {kHtDisabled}), 0);
    EXPECT_EQ(s.set<float>(kOrientation, {1.5707964f}), 0);
    EXPECT_EQ(s.set<float>(kHinge, {3.1415927f}), 0);
    EXPECT_EQ(s.set<uint8_t>(kFold, {0}), 0);
    EXPECT_EQ(s.set<float>(kPose, {0.0f, 0.1f, 0.0f, 0.02f, -0.3f, 0.0f}), 0);
    for (uint32_t track : {0x3u, 0x3fu, 0x63fu, 0x60fu}) EXPECT_EQ(s.set<uint32_t>(kTrackMask, {track}), 0);
}

// The spatializer thread's start: INIT, the configuration with write and
// then with accumulate access, ENABLE.
void start_thread(spatializer &s, uint32_t mask, uint32_t rate, uint8_t format) {
    ASSERT_EQ(s.status_cmd(EFFECT_CMD_INIT), 0);
    ASSERT_EQ(s.set_config(spatializer::config(mask, rate, format, EFFECT_BUFFER_ACCESS_WRITE)), 0);
    ASSERT_EQ(s.set_config(spatializer::config(mask, rate, format, EFFECT_BUFFER_ACCESS_ACCUMULATE)), 0);
    send_output_sets(s, kMultichannel);
    ASSERT_EQ(s.status_cmd(EFFECT_CMD_ENABLE), 0);
}

// Runs frames [from, to) of `in` in blocks of `block` frames, adding into
// `out`; the last result.
template <class T>
int32_t play(spatializer &s, const std::vector<T> &in, int ch, std::vector<T> &out, size_t from, size_t to,
             size_t block) {
    int32_t r = 0;
    for (size_t f = from; f < to; f += block) {
        const size_t n = std::min(block, to - f);
        r = s.process(in.data() + f * static_cast<size_t>(ch), out.data() + 2 * f, n);
        if (r != 0) return r;
    }
    return r;
}

TEST(AndroidSpatializer, DescriptorsOfTheLibraryAndTheHandle) {
    const audio_effect_library_t *lib = library();
    ASSERT_NE(lib, nullptr) << dlerror();
    effect_descriptor_t d, v;
    ASSERT_EQ(lib->get_descriptor(&kSpatializer, &d), 0);
    ASSERT_EQ(lib->get_descriptor(&kVirtualizer, &v), 0);
    EXPECT_EQ(std::memcmp(&d.type, &kSpatializerType, sizeof d.type), 0);
    EXPECT_EQ(std::memcmp(&d.uuid, &kSpatializer, sizeof d.uuid), 0);
    EXPECT_STREQ(d.name, "Orbisphonic spatializer");
    // The rest as the virtualizer's: an insert effect, the same budget.
    EXPECT_EQ(d.apiVersion, v.apiVersion);
    EXPECT_EQ(d.flags, v.flags);
    EXPECT_EQ(d.cpuLoad, v.cpuLoad);
    EXPECT_EQ(d.memoryUsage, v.memoryUsage);
    EXPECT_STREQ(d.implementor, v.implementor);
    EXPECT_EQ(std::memcmp(&d.uuid, &v.uuid, sizeof d.uuid) != 0, true);
    spatializer s;
    ASSERT_TRUE(s.ok());
    effect_descriptor_t e;
    ASSERT_EQ((*s.handle())->get_descriptor(s.handle(), &e), 0);
    EXPECT_EQ(std::memcmp(&d, &e, sizeof d), 0);
    // The lines a device merges into its audio_effects.xml name both.
    std::FILE *xml = std::fopen(ULO_ANDROID_EFFECTS_XML, "r");
    ASSERT_NE(xml, nullptr);
    std::string text(8192, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), xml));
    std::fclose(xml);
    auto line = [](const char *name, const effect_uuid_t &u) {
        char b[160];
        std::snprintf(b, sizeof b, "<effect name=\"%s\" library=\"orbisphonic\" uuid=\"%08x-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x\"/>",
                      name, u.timeLow, u.timeMid, u.timeHiAndVersion, u.clockSeq, u.node[0], u.node[1], u.node[2],
                      u.node[3], u.node[4], u.node[5]);
        return std::string(b);
    };
    EXPECT_NE(text.find(line("orbisphonic_spatializer", d.uuid)), std::string::npos) << text;
    EXPECT_NE(text.find(line("orbisphonic_virtualizer", v.uuid)), std::string::npos) << text;
    // Its handle lives in the library's instance table like any other:
    // released once, then refused, through the library and through the
    // handle's own interface.
    effect_handle_t gone = nullptr;
    ASSERT_EQ(lib->create_effect(&kSpatializer, 0, 13, &gone), 0);
    ASSERT_EQ(lib->release_effect(gone), 0);
    EXPECT_EQ(lib->release_effect(gone), -EINVAL);
    uint8_t query[16] = {};
    const effect_param_t qhead{0, 4, 1};
    std::memcpy(query, &qhead, 12);
    uint8_t answer[32];
    uint32_t answer_size = sizeof answer;
    EXPECT_EQ((*gone)->command(gone, EFFECT_CMD_GET_PARAM, 16, query, &answer_size, answer), -EINVAL);
    EXPECT_EQ((*gone)->get_descriptor(gone, &e), -EINVAL);
    // The type's uuid is no implementation of ours.
    effect_handle_t h = nullptr;
    EXPECT_EQ(lib->create_effect(&kSpatializerType, 0, 0, &h), -EINVAL);
    EXPECT_EQ(h, nullptr);
}

// Audio policy's part right after creation: every answer it reads, in its
// reader's sizes, on a fresh instance; it accepts the effect and runs the
// thread in 7.1.
TEST(AndroidSpatializer, AudioPolicyQueriesAFreshInstanceAndPicksSevenOne) {
    spatializer s;
    ASSERT_TRUE(s.ok());
    const policy_answer a = query(s);
    EXPECT_EQ(a.levels, (std::vector<uint8_t>{kNone, kMultichannel}));
    EXPECT_EQ(a.modes, std::vector<uint8_t>{0});  // binaural only
    const std::vector<uint32_t> masks = {0x63f, 0x637, 0x13f, 0x03f, 0x60f, 0x137, 0x037, 0x033, 0x603, 0x107};
    EXPECT_EQ(a.masks, masks);
    for (size_t i = 1; i < a.masks.size(); ++i)
        EXPECT_GE(ulo_front::channel_count(a.masks[i - 1]), ulo_front::channel_count(a.masks[i]));
    EXPECT_EQ(thread_layout(a), std::optional<uint32_t>(kMask71));

    // Single values, before INIT.
    EXPECT_EQ(s.read<uint8_t>(kLevel, false), one(kNone));
    EXPECT_EQ(s.read<uint8_t>(kHtMode, false), one(kHtDisabled));
    EXPECT_EQ(s.read<uint8_t>(kConnections, true), one(0));
    // Write-only parameters and unknown ones: a refusal in the status.
    for (uint32_t id : std::initializer_list<uint32_t>{kPose, kHinge, kOrientation, kFold, kTrackMask, 13u, 0x80000000u})
        EXPECT_FALSE(s.read<uint32_t>(id, false).has_value()) << id;

    // Each rule of the policy's check refuses an effect that breaks it.
    policy_answer no_none = a, only_none = a, no_modes = a, no_spatialized = a;
    no_none.levels = {kMultichannel};
    only_none.levels = {kNone};
    no_modes.modes.clear();
    no_spatialized.masks = {0x107, 0x3};
    for (const policy_answer *bad : {&no_none, &only_none, &no_modes, &no_spatialized})
        EXPECT_FALSE(thread_layout(*bad).has_value());
}

// The sets the platform sends: taken with a reply of exactly 4 bytes, the
// level read back; head tracking refused but for DISABLED; the pose and
// the device's state accepted; a wrong size refused in the status.
TEST(AndroidSpatializer, ParameterSetsBeforeAndAfterInit) {
    for (bool after_init : {false, true}) {
        SCOPED_TRACE(after_init ? "after INIT" : "before INIT");
        spatializer s;
        ASSERT_TRUE(s.ok());
        if (after_init) {
            ASSERT_EQ(s.status_cmd(EFFECT_CMD_INIT), 0);
        }
        send_output_sets(s, kMultichannel);
        EXPECT_EQ(s.read<uint8_t>(kLevel, false), one(kMultichannel));
        EXPECT_EQ(s.set<uint8_t>(kLevel, {kNone}, 64), 0);  // a larger room: still a 4-byte reply
        EXPECT_EQ(s.read<uint8_t>(kLevel, false), one(kNone));

        struct refused {
            uint32_t id;
            std::vector<uint8_t> value;
        };
        const uint32_t sw = 1, fw = 0, sensor = 7;
        std::vector<uint8_t> connection_sw(8), connection_fw(8);
        std::memcpy(connection_sw.data(), &sw, 4);
        std::memcpy(connection_fw.data(), &fw, 4);
        std::memcpy(connection_sw.data() + 4, &sensor, 4);
        std::memcpy(connection_fw.data() + 4, &sensor, 4);
        const refused cases[] = {
            {kLevel, {kBedPlusObjects}},     {kLevel, {3}},           {kLevel, {kMultichannel, 0}},
            {kHtMode, {kHtOther}},           {kHtMode, {kHtWorld}},   {kHtMode, {kHtScreen}},
            {kHtMode, {kHtDisabled, 0, 0, 0}}, {kPose, std::vector<uint8_t>(20)}, {kHinge, {0, 0}},
            {kOrientation, std::vector<uint8_t>(8)}, {kFold, {0, 0, 0, 0}}, {kTrackMask, {3}},
            {kConnection, connection_sw},    {kConnection, {0, 0, 0, 0}},
            {kSupportedLevels, {2}},         {kHtSupported, {1}},     {kMasks, {0, 0, 0, 0}},
            {kModes, {1}},                   {kConnections, {1}},     {13, {0}},
        };
        for (const refused &c : cases) {
            SCOPED_TRACE(c.id);
            EXPECT_EQ(s.set<uint8_t>(c.id, c.value), -EINVAL);
        }
        // Nothing refused changed anything.
        EXPECT_EQ(s.read<uint8_t>(kLevel, false), one(kNone));
        EXPECT_EQ(s.read<uint8_t>(kHtMode, false), one(kHtDisabled));
        EXPECT_EQ(s.set<uint8_t>(kConnection, connection_fw), 0);
        uint8_t cmd[16];
        const effect_param_t head{0, 4, 8};
        std::memcpy(cmd, &head, 12);
        const uint32_t id = kConnection;
        std::memcpy(cmd + 12, &id, 4);
        uint8_t reply[24];
        uint32_t rs = sizeof reply;
        ASSERT_EQ(s.command(EFFECT_CMD_GET_PARAM, 16, cmd, &rs, reply), 0);
        ASSERT_EQ(rs, 24u);
        uint32_t got[2];
        std::memcpy(got, reply + 16, 8);
        EXPECT_EQ(got[0], fw);
        EXPECT_EQ(got[1], sensor);
    }
}

// Malformed parameter commands: -EINVAL, nothing written past the room.
TEST(AndroidSpatializer, MalformedParameterCommandsAreRefused) {
    spatializer s;
    ASSERT_TRUE(s.ok());
    struct bad {
        const char *what;
        uint32_t code, psize, vsize, size, room;
        uint32_t id;
        bool null_reply;
    };
    const bad cases[] = {
        {"masks, room one byte short", EFFECT_CMD_GET_PARAM, 4, 44, 16, 16 + 43, kMasks, false},
        {"level, room for the header only", EFFECT_CMD_GET_PARAM, 4, 1, 16, 16, kLevel, false},
        {"GET psize 8", EFFECT_CMD_GET_PARAM, 8, 1, 20, 64, kLevel, false},
        {"GET psize 0", EFFECT_CMD_GET_PARAM, 0, 1, 12, 64, kLevel, false},
        {"GET command without its parameter", EFFECT_CMD_GET_PARAM, 4, 1, 12, 64, kLevel, false},
        {"GET no reply", EFFECT_CMD_GET_PARAM, 4, 1, 16, 64, kLevel, true},
        {"SET size short of the value", EFFECT_CMD_SET_PARAM, 4, 1, 16, 4, kLevel, false},
        {"SET size beyond the value", EFFECT_CMD_SET_PARAM, 4, 1, 18, 4, kLevel, false},
        {"SET vsize overruns", EFFECT_CMD_SET_PARAM, 4, 0xfffffffcu, 17, 4, kLevel, false},
        {"SET reply room 3", EFFECT_CMD_SET_PARAM, 4, 1, 17, 3, kLevel, false},
        {"SET no reply", EFFECT_CMD_SET_PARAM, 4, 1, 17, 4, kLevel, true},
        {"SET deferred", EFFECT_CMD_SET_PARAM_DEFERRED, 4, 1, 17, 4, kLevel, false},
    };
    for (const bad &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> cmd(64, 0);
        const effect_param_t head{0, c.psize, c.vsize};
        std::memcpy(cmd.data(), &head, 12);
        std::memcpy(cmd.data() + 12, &c.id, 4);
        cmd[16] = kMultichannel;
        std::vector<uint8_t> reply(c.room + 32, 0xa5);
        uint32_t rs = c.room;
        EXPECT_EQ(s.command(c.code, c.size, cmd.data(), c.null_reply ? nullptr : &rs, reply.data()), -EINVAL);
        EXPECT_TRUE(std::all_of(reply.begin() + c.room, reply.end(), [](uint8_t b) { return b == 0xa5; }));
        EXPECT_EQ(s.read<uint8_t>(kLevel, false), one(kNone));
    }
}

// The spatializer thread's configurations: its layout in, stereo out,
// float or 16-bit, 44.1 or 48 kHz, write or accumulate; anything else
// refused as the virtualizer refuses it, and only after INIT.
TEST(AndroidSpatializer, ConfigurationsTakenAndRefused) {
    spatializer fresh;
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.set_config(spatializer::config(kMask71, 48000, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE)),
              -EINVAL);
    EXPECT_EQ(fresh.status_cmd(EFFECT_CMD_ENABLE), -EINVAL);
    std::vector<float> buf(8 * 192);
    EXPECT_EQ(fresh.process(buf.data(), buf.data(), 192), -EINVAL);

    spatializer s;
    ASSERT_EQ(s.status_cmd(EFFECT_CMD_INIT), 0);
    effect_config_t c{};
    uint32_t rs = sizeof c;
    ASSERT_EQ(s.command(EFFECT_CMD_GET_CONFIG, 0, nullptr, &rs, &c), 0);
    EXPECT_EQ(c.inputCfg.channels, kMask71);  // before SET_CONFIG: the layout policy picks
    EXPECT_EQ(c.outputCfg.channels, AUDIO_CHANNEL_OUT_STEREO);
    for (uint32_t mask : {0x63fu, 0x637u, 0x13fu, 0x137u, 0x3fu, 0x60fu, 0x37u, 0x607u, 0x3bu, 0x33u, 0x603u, 0x107u,
                          0x10fu})
        for (uint32_t rate : {44100u, 48000u})
            for (uint8_t format : {uint8_t{AUDIO_FORMAT_PCM_FLOAT}, uint8_t{AUDIO_FORMAT_PCM_16_BIT}})
                for (uint8_t access : {uint8_t{EFFECT_BUFFER_ACCESS_WRITE}, uint8_t{EFFECT_BUFFER_ACCESS_ACCUMULATE}}) {
                    SCOPED_TRACE(testing::Message() << std::hex << mask << std::dec << " " << rate << " " << +format
                                                    << " " << +access);
                    EXPECT_EQ(s.set_config(spatializer::config(mask, rate, format, access)), 0);
                }
    struct refused {
        const char *what;
        void (*change)(effect_config_t &);
    };
    const refused cases[] = {
        {"stereo in", [](effect_config_t &x) { x.inputCfg.channels = AUDIO_CHANNEL_OUT_STEREO; }},
        {"mono in", [](effect_config_t &x) { x.inputCfg.channels = 0x1; }},
        // FL FR FC BC SL SR: with the back centre before the side pair, not
        // the frame order of the effect's 6.0 (FL FR FC BL BR BC).
        {"6.0 with side channels in", [](effect_config_t &x) { x.inputCfg.channels = 0x707; }},
        {"7.1.2 in", [](effect_config_t &x) { x.inputCfg.channels = 0x63f | 0x5000; }},
        {"7.1 out", [](effect_config_t &x) { x.outputCfg.channels = kMask71; }},
        {"32000 Hz", [](effect_config_t &x) { x.inputCfg.samplingRate = x.outputCfg.samplingRate = 32000; }},
        {"rates differ", [](effect_config_t &x) { x.outputCfg.samplingRate = 44100; }},
        {"32-bit", [](effect_config_t &x) { x.inputCfg.format = x.outputCfg.format = AUDIO_FORMAT_PCM_32_BIT; }},
        {"formats differ", [](effect_config_t &x) { x.outputCfg.format = AUDIO_FORMAT_PCM_16_BIT; }},
        {"output read", [](effect_config_t &x) { x.outputCfg.accessMode = EFFECT_BUFFER_ACCESS_READ; }},
    };
    const effect_config_t good = spatializer::config(kMask71, 48000, AUDIO_FORMAT_PCM_FLOAT, EFFECT_BUFFER_ACCESS_WRITE);
    ASSERT_EQ(s.set_config(good), 0);
    for (const refused &r : cases) {
        SCOPED_TRACE(r.what);
        effect_config_t x = good;
        r.change(x);
        EXPECT_EQ(s.set_config(x), -EINVAL);
        ASSERT_EQ(s.command(EFFECT_CMD_GET_CONFIG, 0, nullptr, &rs, &c), 0);
        EXPECT_EQ(std::memcmp(&c, &good, sizeof c), 0);
    }
}

struct thread_case {
    uint32_t mask;       // the thread's layout
    uint32_t reference;  // the effect's layout for it
    uint32_t rate;
    size_t block;
    const char *layout;  // the renderer's name
};

class ThreadLayouts : public testing::TestWithParam<thread_case> {};

// Float, accumulate: what the buffer held plus the effect's output, equal
// to the library once the fade-in has ended.
TEST_P(ThreadLayouts, FloatAddsTheEffectToTheBuffer) {
    const thread_case c = GetParam();
    const int ch = ulo_front::channel_count(c.mask);
    const size_t frames = 14000;
    const auto in = test_signal(ch, static_cast<int>(frames), c.mask);
    spatializer s;
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(thread_layout(query(s)).has_value(), true);
    start_thread(s, c.mask, c.rate, AUDIO_FORMAT_PCM_FLOAT);
    const auto bed = bed_of(frames * 2);
    auto out = bed;
    ASSERT_EQ(play(s, in, ch, out, 0, frames, c.block), 0);
    const auto w = reference_words(words_of(in), c.reference, static_cast<int32_t>(c.rate));
    std::vector<float> want(bed.size());
    for (size_t i = 0; i < want.size(); ++i) want[i] = bed[i] + ulo_front::float_from_word(w[i]);
    expect_equal_after_fade(out, want);
}

TEST_P(ThreadLayouts, SixteenBitAddsAndClamps) {
    const thread_case c = GetParam();
    const int ch = ulo_front::channel_count(c.mask);
    const size_t frames = 10000;
    const auto x = test_signal(ch, static_cast<int>(frames), c.mask + 1);
    std::vector<int16_t> in(x.size());
    std::vector<int32_t> in_words(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        bool clamped = false;
        in[i] = static_cast<int16_t>(ulo_front::word_at_width(x[i], 16, clamped) / 65536);
        in_words[i] = in[i] * 65536;
    }
    spatializer s;
    ASSERT_TRUE(s.ok());
    start_thread(s, c.mask, c.rate, AUDIO_FORMAT_PCM_16_BIT);
    std::vector<int16_t> bed(frames * 2);
    for (size_t i = 0; i < bed.size(); ++i) bed[i] = static_cast<int16_t>(i % 3 == 0 ? 31000 : -2000 + int(i % 977));
    auto out = bed;
    ASSERT_EQ(play(s, in, ch, out, 0, frames, c.block), 0);
    const auto w = reference_words(in_words, c.reference, static_cast<int32_t>(c.rate));
    std::vector<int16_t> want(bed.size());
    for (size_t i = 0; i < want.size(); ++i)
        want[i] = static_cast<int16_t>(std::clamp(bed[i] + short_of(w[i]), -32768, 32767));
    expect_equal_after_fade(out, want);
}

INSTANTIATE_TEST_SUITE_P(Android, ThreadLayouts,
                         testing::Values(thread_case{kMask71, kMask71, 48000, 960, "7.1"},
                                         thread_case{kMask71, kMask71, 44100, 192, "7.1"},
                                         thread_case{0x60f, 0x3f, 48000, 192, "5.1(side)"},
                                         thread_case{0x13f, 0x13f, 48000, 960, "6.1(back)"},
                                         thread_case{0x603, 0x33, 44100, 960, "quad(side)"}));

// Level NONE, sent before and while running, changes nothing; DISABLE
// fades out to -ENODATA, after which nothing is written; RESET and ENABLE
// play again; ENABLE during the fade-out comes back to the effect.
TEST(AndroidSpatializer, LevelNoneThenDisableUntilNoDataThenEnableAgain) {
    const int ch = 8;
    const size_t frames = 40000;
    const auto in = test_signal(ch, static_cast<int>(frames), 99);
    const auto w = reference_words(words_of(in), kMask71, 48000);
    spatializer s;
    ASSERT_TRUE(s.ok());
    query(s);
    EXPECT_EQ(s.set<uint8_t>(kLevel, {kNone}), 0);  // before the output exists
    start_thread(s, kMask71, 48000, AUDIO_FORMAT_PCM_FLOAT);
    const auto bed = bed_of(frames * 2);
    auto out = bed;
    // Every block played is counted for allocations (none may be made).
    long allocations = 0;
    auto counted = [&](size_t from, size_t to, size_t block) {
        safety::arm_allocation_count();
        const int32_t r = play(s, in, ch, out, from, to, block);
        allocations += safety::disarm_allocation_count();
        return r;
    };
    ASSERT_EQ(counted(0, 9600, 960), 0);
    send_output_sets(s, kNone);  // while running: still the effect, no down-mix of its own
    ASSERT_EQ(counted(9600, 14400, 960), 0);
    for (size_t i = 2 * (kFade + kLatency); i < 2 * 14400; ++i)
        ASSERT_EQ(out[i], bed[i] + ulo_front::float_from_word(w[i])) << "sample " << i;

    // DISABLE, and ENABLE again half-way through the fade-out (with a
    // RESET, as the thread sends when an effect is enabled again).
    ASSERT_EQ(s.status_cmd(EFFECT_CMD_DISABLE), 0);
    ASSERT_EQ(counted(14400, 16320, 192), 0);
    ASSERT_EQ(s.command(EFFECT_CMD_RESET, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(s.status_cmd(EFFECT_CMD_ENABLE), 0);
    ASSERT_EQ(counted(16320, 24000, 192), 0);
    // It came back to the effect, which ran on throughout.
    for (size_t i = 2 * (16320 + kFade + kLatency); i < 2 * 24000; ++i)
        ASSERT_EQ(out[i], bed[i] + ulo_front::float_from_word(w[i])) << "sample " << i;

    // DISABLE until -ENODATA.
    ASSERT_EQ(s.status_cmd(EFFECT_CMD_DISABLE), 0);
    size_t f = 24000;
    int32_t r = 0;
    for (; f < frames; f += 192) {
        r = s.process(in.data() + f * ch, out.data() + 2 * f, 192);
        if (r != 0) break;
    }
    ASSERT_EQ(r, -ENODATA);
    EXPECT_LE(f + 192 - 24000, static_cast<size_t>(kFade) + 192);
    // The block that ended the fade was written (the down-mix added); the
    // next ones are not.
    const size_t ended = f + 192;
    EXPECT_NE(out[2 * ended - 1], bed[2 * ended - 1]);
    const auto before = out;
    EXPECT_EQ(s.process(in.data() + ended * ch, out.data() + 2 * ended, 960), -ENODATA);
    EXPECT_EQ(s.process(in.data() + (ended + 960) * ch, out.data() + 2 * (ended + 960), 192), -ENODATA);
    EXPECT_EQ(out, before);

    // RESET and ENABLE: it plays, and adds into the buffer again.
    ASSERT_EQ(s.command(EFFECT_CMD_RESET, 0, nullptr, nullptr, nullptr), 0);
    send_output_sets(s, kMultichannel);
    ASSERT_EQ(s.status_cmd(EFFECT_CMD_ENABLE), 0);
    const size_t again = ended + 1152;
    ASSERT_EQ(counted(again, again + 9600, 960), 0);
    size_t changed = 0;
    for (size_t i = 2 * again; i < 2 * (again + 9600); ++i) changed += out[i] != bed[i];
    EXPECT_GT(changed, 2 * 9000u);
    EXPECT_EQ(allocations, 0) << "counted with " << safety::allocation_count_method();
}

#ifdef ULO_RENDER_PATH

// The spatializer thread's output: what the buffer held plus exactly what
// the renderer makes of the same input, once the fade-in has ended.
TEST_P(ThreadLayouts, FloatEqualsTheRendererAddedToTheBuffer) {
    const thread_case c = GetParam();
    const int ch = ulo_front::channel_count(c.mask);
    const size_t frames = 12000;
    const auto in = test_signal(ch, static_cast<int>(frames), c.mask + 5);
    spatializer s;
    ASSERT_TRUE(s.ok());
    start_thread(s, c.mask, c.rate, AUDIO_FORMAT_PCM_FLOAT);
    const auto bed = bed_of(frames * 2);
    auto out = bed;
    ASSERT_EQ(play(s, in, ch, out, 0, frames, c.block), 0);
    // The renderer takes the latency off; the spatializer plays it that much later.
    auto rendered = render(in, ch, static_cast<int>(c.rate), c.layout);
    ASSERT_EQ(rendered.size(), bed.size());
    rendered.insert(rendered.begin(), 2 * static_cast<size_t>(kLatency), 0.0f);
    rendered.resize(bed.size());
    std::vector<float> want(bed.size());
    for (size_t i = 0; i < want.size(); ++i) want[i] = bed[i] + rendered[i];
    expect_equal_after_fade(out, want);
}

#endif

}  // namespace
