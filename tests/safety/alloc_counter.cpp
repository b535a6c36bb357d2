#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ULO_COUNT_WITH_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ULO_COUNT_WITH_HOOK 1
#endif
#endif

namespace {
std::atomic<bool> g_armed{false};
std::atomic<long> g_count{0};
inline void note_allocation() {
    if (g_armed.load(std::memory_order_relaxed)) g_count.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#ifdef ULO_COUNT_WITH_HOOK

// From the sanitizer runtimes' allocator interface (GCC ships no header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));

namespace {
void on_malloc(const volatile void *, size_t) { note_allocation(); }
void on_free(const volatile void *) {}
const int g_hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace

const char *safety::allocation_count_method() { return g_hooked ? "sanitizer allocation hook" : "no hook"; }

#else

// glibc's own allocator under its internal names; the replacements below
// count and forward to it.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
    note_allocation();
    return __libc_malloc(n);
}
void *calloc(size_t k, size_t n) {
    note_allocation();
    return __libc_calloc(k, n);
}
void *realloc(void *p, size_t n) {
    note_allocation();
    return __libc_realloc(p, n);
}
void *memalign(size_t a, size_t n) {
    note_allocation();
    return __libc_memalign(a, n);
}
void *aligned_alloc(size_t a, size_t n) {
    note_allocation();
    return __libc_memalign(a, n);
}
int posix_memalign(void **p, size_t a, size_t n) {
    note_allocation();
    *p = __libc_memalign(a, n);
    return *p != nullptr ? 0 : 12;  // ENOMEM
}
void *valloc(size_t n) {
    note_allocation();
    return __libc_memalign(4096, n);
}
void free(void *p) { __libc_free(p); }
}

namespace {
void *counted_new(size_t n) {
    note_allocation();
    if (void *p = __libc_malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void *counted_new_aligned(size_t n, std::align_val_t a) {
    note_allocation();
    if (void *p = __libc_memalign(static_cast<size_t>(a), n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void *operator new(size_t n) { return counted_new(n); }
void *operator new[](size_t n) { return counted_new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    note_allocation();
    return __libc_malloc(n != 0 ? n : 1);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    note_allocation();
    return __libc_malloc(n != 0 ? n : 1);
}
void *operator new(size_t n, std::align_val_t a) { return counted_new_aligned(n, a); }
void *operator new[](size_t n, std::align_val_t a) { return counted_new_aligned(n, a); }
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { __libc_free(p); }
void operator delete(void *p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { __libc_free(p); }

const char *safety::allocation_count_method() { return "replaced malloc and operator new"; }

#endif

void safety::arm_allocation_count() {
    g_count.store(0);
    g_armed.store(true);
}

long safety::disarm_allocation_count() {
    g_armed.store(false);
    return g_count.load();
}
