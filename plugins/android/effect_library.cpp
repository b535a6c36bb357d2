// The library record "AELI" of liborbisphonic_effect.so: create, release and
// describe by uuid for every kind of effect the library holds, the live
// instances in the fixed instance table (instance_table.h).
#include <cerrno>
#include <cstring>

#include "effect_api.h"
#include "effect_types.h"
#include "instance_table.h"
#include "log_queue.h"

namespace orbis_android {

bool same_uuid(const effect_uuid_t &a, const effect_uuid_t &b) {
    return a.timeLow == b.timeLow && a.timeMid == b.timeMid && a.timeHiAndVersion == b.timeHiAndVersion &&
           a.clockSeq == b.clockSeq && std::memcmp(a.node, b.node, sizeof a.node) == 0;
}

namespace {

constexpr char kLibraryName[] = "Orbisphonic";
constexpr char kLibraryImplementor[] = "Orbisphonic";

// Every kind of effect in the library.
const effect_type *const kTypes[] = {&kVirtualizerType, &kVirtualizerDeviceType, &kSpatializerType};

const effect_type *type_of_uuid(const effect_uuid_t &uuid) {
    for (const effect_type *t : kTypes) {
        effect_descriptor_t d;
        t->describe(d);
        if (same_uuid(d.uuid, uuid)) return t;
    }
    return nullptr;
}

const effect_type *type_of_kind(effect_kind kind) {
    for (const effect_type *t : kTypes)
        if (t->kind == kind) return t;
    return nullptr;
}

int32_t create_effect_3_1(const effect_uuid_t *uuid, int32_t session, int32_t io, int32_t device_port,
                          effect_handle_t *handle) {
    if (!uuid || !handle) return -EINVAL;
    const effect_type *t = type_of_uuid(*uuid);
    if (!t) return -EINVAL;
    creation c;
    c.session = session;
    c.io = io;
    c.device_port = device_port;
    void *instance = t->make(c);
    if (!instance) return -ENOMEM;
    const effect_handle_t h = claim_slot(t->kind, instance);
    if (!h) {
        t->destroy(instance);
        log_line("no free instance slot: effect not created");
        return -ENOMEM;
    }
    *handle = h;
    flush_library_lines();
    return 0;
}

int32_t create_effect(const effect_uuid_t *uuid, int32_t session, int32_t io, effect_handle_t *handle) {
    return create_effect_3_1(uuid, session, io, AUDIO_PORT_HANDLE_NONE, handle);
}

int32_t release_effect(effect_handle_t handle) {
    effect_kind kind{};
    void *instance = nullptr;
    if (!vacate_slot(handle, kind, instance)) return -EINVAL;
    if (const effect_type *t = type_of_kind(kind)) t->destroy(instance);
    flush_library_lines();
    return 0;
}

// The interface of every handle: the functions of the slot's kind, or
// -EINVAL for a handle that is not a live slot.
const effect_type *type_of_handle(effect_handle_t h) {
    effect_kind kind{};
    return kind_of(h, kind) ? type_of_kind(kind) : nullptr;
}

int32_t handle_process(effect_handle_t h, audio_buffer_t *in, audio_buffer_t *out) {
    const effect_type *t = type_of_handle(h);
    return t ? t->itf->process(h, in, out) : -EINVAL;
}

int32_t handle_command(effect_handle_t h, uint32_t code, uint32_t size, void *data, uint32_t *reply_size, void *reply) {
    const effect_type *t = type_of_handle(h);
    return t ? t->itf->command(h, code, size, data, reply_size, reply) : -EINVAL;
}

int32_t handle_descriptor(effect_handle_t h, effect_descriptor_t *d) {
    const effect_type *t = type_of_handle(h);
    return t ? t->itf->get_descriptor(h, d) : -EINVAL;
}

int32_t library_descriptor(const effect_uuid_t *uuid, effect_descriptor_t *d) {
    if (!uuid || !d) return -EINVAL;
    const effect_type *t = type_of_uuid(*uuid);
    if (!t) return -EINVAL;
    t->describe(*d);
    return 0;
}

}  // namespace

// No kind of the library processes a reverse stream.
const effect_interface_s kLibraryInterface = {handle_process, handle_command, handle_descriptor, nullptr};

}  // namespace orbis_android

extern "C" __attribute__((visibility("default"))) const audio_effect_library_t AELI = {
    AUDIO_EFFECT_LIBRARY_TAG,
    EFFECT_LIBRARY_API_VERSION_3_1,
    orbis_android::kLibraryName,
    orbis_android::kLibraryImplementor,
    orbis_android::create_effect,
    orbis_android::release_effect,
    orbis_android::library_descriptor,
    orbis_android::create_effect_3_1,
};
