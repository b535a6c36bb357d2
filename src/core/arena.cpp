// arena.cpp - mem_init and mam_calloc.
#include "core/arena.h"

#include <cstring>

#include "core/say.h"

namespace ulo {

int32_t mem_init(void *location, int32_t size) {
    if (location == nullptr) {
        ulo::say("[mem_init] buffer is NULL");
        return 1;
    }
    if (static_cast<uint32_t>(size) < kMamRegion) {
        ulo::say("[mem_init] buffer size is too small");
        return 1;
    }
    auto *m = static_cast<mam *>(location);
    uint8_t *first = static_cast<uint8_t *>(location) + kMamRegion;
    m->base = first;
    m->cursor = first;
    m->size_left = size - static_cast<int32_t>(kMamRegion);
    return 0;
}

int32_t mam_calloc(mam *m, int32_t **place, int32_t size) {
    // Signed comparison: a request of exactly size_left bytes still fits.
    if (m->size_left < size) {
        ulo::sayf("[mam_calloc] memory not enough: current size(%d) required size(%d)\n",
                    m->size_left, size);
        return 1;
    }
    std::memset(m->cursor, 0, static_cast<size_t>(size));
    *place = reinterpret_cast<int32_t *>(m->cursor);
    m->cursor += size;
    m->size_left -= size;
    return 0;
}

}  // namespace ulo
