#include "instance_table.h"

#include <atomic>
#include <cstddef>

namespace orbis_android {

namespace {

constexpr uint8_t kFree = 0;
constexpr uint8_t kBusy = 0xff;  // being claimed or vacated

struct slot {
    const effect_interface_s *const itf = &kLibraryInterface;  // a handle is the address of this member
    std::atomic<void *> instance{nullptr};
    std::atomic<uint8_t> state{kFree};  // kFree, kBusy or the effect_kind held
};
static_assert(offsetof(slot, itf) == 0, "a handle is the address of its slot");

slot table[kInstanceSlots];
std::atomic<unsigned> next_slot{0};

// The slot a handle is the address of, or nullptr. Compares addresses as
// integers only: a foreign handle is never dereferenced.
slot *slot_of(effect_handle_t handle) {
    const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
    const uintptr_t first = reinterpret_cast<uintptr_t>(&table[0]);
    if (h < first) return nullptr;
    const uintptr_t offset = h - first;
    if (offset >= sizeof table || offset % sizeof(slot) != 0) return nullptr;
    return &table[offset / sizeof(slot)];
}

}  // namespace

void *find_instance(effect_handle_t handle, effect_kind kind) {
    slot *s = slot_of(handle);
    if (!s || s->state.load(std::memory_order_acquire) != static_cast<uint8_t>(kind)) return nullptr;
    return s->instance.load(std::memory_order_relaxed);
}

bool kind_of(effect_handle_t handle, effect_kind &kind) {
    slot *s = slot_of(handle);
    if (!s) return false;
    const uint8_t k = s->state.load(std::memory_order_acquire);
    if (k == kFree || k == kBusy) return false;
    kind = static_cast<effect_kind>(k);
    return true;
}

effect_handle_t claim_slot(effect_kind kind, void *instance) {
    const unsigned start = next_slot.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < static_cast<unsigned>(kInstanceSlots); ++i) {
        const unsigned n = (start + i) % static_cast<unsigned>(kInstanceSlots);
        slot &s = table[n];
        uint8_t expected = kFree;
        if (!s.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
        s.instance.store(instance, std::memory_order_relaxed);
        s.state.store(static_cast<uint8_t>(kind), std::memory_order_release);
        next_slot.store((n + 1) % static_cast<unsigned>(kInstanceSlots), std::memory_order_relaxed);
        return reinterpret_cast<effect_handle_t>(&s);  // the address of s.itf
    }
    return nullptr;
}

bool vacate_slot(effect_handle_t handle, effect_kind &kind, void *&instance) {
    slot *s = slot_of(handle);
    if (!s) return false;
    uint8_t k = s->state.load(std::memory_order_acquire);
    if (k == kFree || k == kBusy || !s->state.compare_exchange_strong(k, kBusy, std::memory_order_acq_rel))
        return false;
    kind = static_cast<effect_kind>(k);
    instance = s->instance.exchange(nullptr, std::memory_order_relaxed);
    s->state.store(kFree, std::memory_order_release);
    return true;
}

}  // namespace orbis_android
