#include "log_queue.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/hosted_message.h"

#ifdef __ANDROID__
extern "C" int __android_log_write(int prio, const char *tag, const char *text);
#endif

namespace orbis_android {

namespace {

constexpr int kSlots = 8;
constexpr char kTag[] = "orbisphonic";

// A slot: free, being written, full, being read.
enum : uint32_t { kFree, kWriting, kFull, kReading };

struct slot {
    std::atomic<uint32_t> state{kFree};
    std::atomic<uint32_t> seq{0};
    char text[ulo::kSayLineMax];
};

slot g_slots[kSlots];
std::atomic<uint32_t> g_seq{0};
std::atomic<uint32_t> g_dropped{0};

}  // namespace

void log_line(const char *line) {
#ifdef __ANDROID__
    __android_log_write(4 /* info */, kTag, line);
#else
    std::fprintf(stderr, "%s: %s\n", kTag, line);
#endif
}

void flush_library_lines() {
    for (;;) {
        // The oldest full slot first.
        int pick = -1;
        uint32_t oldest = UINT32_MAX;
        for (int i = 0; i < kSlots; ++i) {
            const uint32_t seq = g_slots[i].seq.load(std::memory_order_relaxed);
            if (g_slots[i].state.load(std::memory_order_acquire) == kFull && seq <= oldest) {
                oldest = seq;
                pick = i;
            }
        }
        if (pick < 0) break;
        uint32_t full = kFull;
        if (!g_slots[pick].state.compare_exchange_strong(full, kReading, std::memory_order_acquire)) continue;
        log_line(g_slots[pick].text);
        g_slots[pick].state.store(kFree, std::memory_order_release);
    }
    if (const uint32_t n = g_dropped.exchange(0, std::memory_order_relaxed); n != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "%u line%s of the effect library dropped (the queue was full)", n,
                      n == 1 ? "" : "s");
        log_line(text);
    }
}

}  // namespace orbis_android

// The hosted copy of the library sends its lines here, on whatever thread
// called it.
void ulo::hosted_message(const char *line) {
    using namespace orbis_android;
    for (auto &s : g_slots) {
        uint32_t free = kFree;
        if (!s.state.compare_exchange_strong(free, kWriting, std::memory_order_acquire)) continue;
        s.seq.store(g_seq.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
        std::strncpy(s.text, line, sizeof s.text - 1);
        s.text[sizeof s.text - 1] = '\0';
        s.state.store(kFull, std::memory_order_release);
        return;
    }
    g_dropped.fetch_add(1, std::memory_order_relaxed);
}
