// What one instance of the Android effect library really holds, measured by
// replacing the allocator in this program (the library, loaded with dlopen,
// allocates through it): the peak of the heap bytes in use, less those in
// use before, over two instances driven at once through every allocation
// and process path (INIT, SET_CONFIG, ENABLE, steady blocks, a strength
// change, DISABLE until -ENODATA, ENABLE again). Against the budget the
// platform keeps: each instance within 256 KB and within the memoryUsage
// its descriptor declares.
//
//   ulo_android_effect_memory LIBRARY [MASK]   (default 0x63f, 7.1)
//   prints the figures; exit status 1 when over either bound
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "android_effect_client.h"

// glibc's own allocator under its internal names; the replacements below
// keep the bytes in use (as the allocator counts them) and their peak.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

std::atomic<long long> g_live{0}, g_peak{0};

void *noted(void *p) {
    if (p) {
        const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                              static_cast<long long>(malloc_usable_size(p));
        long long peak = g_peak.load();
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
        }
    }
    return p;
}

void forgotten(void *p) {
    if (p) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace

extern "C" {
void *malloc(size_t n) { return noted(__libc_malloc(n)); }
void *calloc(size_t k, size_t n) { return noted(__libc_calloc(k, n)); }
void *realloc(void *p, size_t n) {
    forgotten(p);
    return noted(__libc_realloc(p, n));
}
void *memalign(size_t a, size_t n) { return noted(__libc_memalign(a, n)); }
void *aligned_alloc(size_t a, size_t n) { return noted(__libc_memalign(a, n)); }
int posix_memalign(void **p, size_t a, size_t n) {
    *p = noted(__libc_memalign(a, n));
    return *p != nullptr ? 0 : ENOMEM;
}
void free(void *p) {
    forgotten(p);
    __libc_free(p);
}
}

using namespace android_client;

namespace {

constexpr size_t kBlock = 192;

struct host {
    effect_handle_t h = nullptr;
    std::vector<float> in, out;
    size_t ch = 2;
    int32_t last = 0;
    void block() {
        audio_buffer_t a{}, b{};
        a.frameCount = b.frameCount = kBlock;
        a.raw = in.data();
        b.raw = out.data();
        last = (*h)->process(h, &a, &b);
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s LIBRARY [MASK]\n", argv[0]);
        return 2;
    }
    const uint32_t mask = argc == 3 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)) : 0x63f;
    void *dl = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    const auto *lib = dl ? static_cast<const audio_effect_library_t *>(dlsym(dl, "AELI")) : nullptr;
    if (!lib) {
        std::fprintf(stderr, "ulo_android_effect_memory: cannot load %s\n", argv[1]);
        return 2;
    }
    effect_descriptor_t d{};
    if (lib->get_descriptor(&kOurs, &d) != 0) return 2;
    host hosts[2];
    const size_t ch = static_cast<size_t>(__builtin_popcount(mask));
    for (host &x : hosts) {  // the host's own buffers, before the count starts
        x.ch = ch;
        x.in.resize(kBlock * ch);
        x.out.resize(kBlock * 2);
        for (size_t i = 0; i < x.in.size(); ++i) x.in[i] = static_cast<float>(0.3 * std::sin(0.01 * static_cast<double>(i)));
    }
    const long long before = g_live.load();
    g_peak.store(before);
    for (host &x : hosts) {
        if (lib->create_effect(&kOurs, 0, 0, &x.h) != 0 || start_float(x.h, mask) != 0) {
            std::fprintf(stderr, "ulo_android_effect_memory: the effect refused mask 0x%x\n", mask);
            return 2;
        }
    }
    auto run = [&](int blocks) {
        for (int i = 0; i < blocks; ++i)
            for (host &x : hosts) x.block();
    };
    run(100);
    for (host &x : hosts) set_strength(x.h, 500);
    run(150);
    for (host &x : hosts) status(x.h, EFFECT_CMD_DISABLE);
    for (int i = 0; i < 100 && hosts[0].last != -ENODATA; ++i) run(1);
    for (host &x : hosts) status(x.h, EFFECT_CMD_ENABLE);
    run(150);
    const long long peak = g_peak.load() - before;
    for (host &x : hosts) lib->release_effect(x.h);
    const long long left = g_live.load() - before;
    const long long per = (peak + 1) / 2, declared = static_cast<long long>(d.memoryUsage) * 1024;
    std::printf("mask 0x%x: two instances at most %lld bytes in use together, %lld per instance (%.1f KB); "
                "declared %u KB; %lld bytes left after release\n",
                mask, peak, per, static_cast<double>(per) / 1024, d.memoryUsage, left);
    bool ok = true;
    if (per > 256 * 1024) {
        std::printf("over the 256 KB that lets two instances fit the platform's 512 KB\n");
        ok = false;
    }
    if (per > declared) {
        std::printf("over the declared memoryUsage\n");
        ok = false;
    }
    if (left > 0) {
        std::printf("the instances left memory behind\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
