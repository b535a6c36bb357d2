// The live effect instances of the library, in one fixed table of slots.
//
// An effect handle is the address of a slot's interface pointer, so a
// handle is looked up by its place in the table and nothing else: a handle
// that is not the address of a live slot (released, never made, or pointing
// anywhere at all) is refused without reading the memory it points to. Each
// slot carries the kind of effect it holds, so the functions of one kind
// never take an instance of another.
//
// Every slot's interface pointer is the library's one interface
// (kLibraryInterface), set before the program runs and never written: the
// framework may call through a stale handle of a free slot and reach a
// function that refuses it, and no write races with such a read. That
// interface finds the slot's kind and calls the kind's own functions.
//
// Slots are taken in turn round the table, so a released handle keeps being
// refused until the table has gone round once (then it names whatever
// instance took its slot: a handle used after its release cannot be told
// from a live one by its address alone). Claiming and vacating are
// lock-free; a lookup is one range check and one atomic load, so process
// may do it on the audio thread.
#pragma once

#include <stdint.h>

#include "effect_api.h"

namespace orbis_android {

// The kinds of effect the library holds. 0 is a free slot.
enum class effect_kind : uint8_t {
    virtualizer = 1,
    virtualizer_device = 2,  // the virtualizer made with its device-effect descriptor
    spatializer = 3,         // the platform's spatializer (spatializer.h)
};

// How many instances may live at once, of all kinds together.
constexpr int kInstanceSlots = 64;

// The interface of every handle (effect_library.cpp).
extern const effect_interface_s kLibraryInterface;

// The instance a handle names if it is a live slot of `kind`, else nullptr.
void *find_instance(effect_handle_t handle, effect_kind kind);

// The kind of a live slot; false for any other handle.
bool kind_of(effect_handle_t handle, effect_kind &kind);

// Puts `instance` in a free slot; its handle, or nullptr if every slot is
// taken.
effect_handle_t claim_slot(effect_kind kind, void *instance);

// Frees a live slot; false (and nothing touched) for any other handle.
// `kind` and `instance` receive what the slot held, for the caller to
// destroy. Of two calls on one handle only one succeeds.
bool vacate_slot(effect_handle_t handle, effect_kind &kind, void *&instance);

}  // namespace orbis_android
