// Every vector block conversion against its reference twin
// (common/sample_blocks.h): the float conversion over the float bit
// patterns, the word conversions over the words, in a slice of the 2^32
// values (so the whole range can run as parallel tests), every `stride`-th
// value, blocks of odd lengths so the vector bodies and the tails both run;
// then edge values with their known results.
//
//   ulo_sample_blocks_check [--part K --parts N] [--stride S]
//   exit status 0 when every value agrees, 1 at the first difference
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "common/sample_blocks.h"

using namespace ulo_front;

namespace {

constexpr size_t kBlock = 4093;  // odd: every call leaves a tail

// In the x86 build both versions pack_words24 chooses between (the CPU's
// choice ran above), the SSSE3 one where the CPU has it.
bool x86_packs_agree(const int32_t *words, size_t n, uint8_t *packed, const uint8_t *want) {
#ifdef ULO_FRONT_X86_BLOCKS
    pack_words24_sse2(words, packed, n);
    if (std::memcmp(packed, want, 3 * n) != 0) return false;
    if (__builtin_cpu_supports("ssse3")) {
        pack_words24_ssse3(words, packed, n);
        if (std::memcmp(packed, want, 3 * n) != 0) return false;
    }
#else
    (void)words, (void)n, (void)packed, (void)want;
#endif
    return true;
}

// In the x86 build both versions words_from_floats chooses between, the
// AVX2 one where the CPU has it.
bool x86_float_words_agree(const float *x, size_t n, int32_t *w, const int32_t *want) {
#ifdef ULO_FRONT_X86_BLOCKS
    words_from_floats_sse2(x, w, n);
    if (std::memcmp(w, want, n * sizeof(int32_t)) != 0) return false;
    if (__builtin_cpu_supports("avx2")) {
        words_from_floats_avx2(x, w, n);
        if (std::memcmp(w, want, n * sizeof(int32_t)) != 0) return false;
    }
#else
    (void)x, (void)n, (void)w, (void)want;
#endif
    return true;
}

bool fail(const char *what, uint32_t value, int64_t got, int64_t want) {
    std::printf("%s differs at 0x%08" PRIx32 ": %" PRId64 " against the reference's %" PRId64 "\n", what, value, got,
                want);
    return false;
}

uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// The values first, first + stride, ... below `end`, in blocks.
bool check_slice(uint64_t first, uint64_t end, uint64_t stride) {
    std::vector<uint32_t> v(kBlock);
    std::vector<float> x(kBlock), y(kBlock), y_ref(kBlock), acc(kBlock), acc_ref(kBlock);
    std::vector<int32_t> w(kBlock), w_ref(kBlock);
    std::vector<int16_t> s(kBlock), s_ref(kBlock), sa(kBlock), sa_ref(kBlock);
    std::vector<uint8_t> packed(3 * kBlock), packed_ref(3 * kBlock);
    for (uint64_t at = first; at < end;) {
        size_t n = 0;
        for (; n < kBlock && at < end; ++n, at += stride) v[n] = static_cast<uint32_t>(at);
        // Float bit patterns to words.
        std::memcpy(x.data(), v.data(), n * sizeof(float));
        words_from_floats(x.data(), w.data(), n);
        words_from_floats_c(x.data(), w_ref.data(), n);
        for (size_t i = 0; i < n; ++i)
            if (w[i] != w_ref[i]) return fail("words_from_floats", v[i], w[i], w_ref[i]);
        if (!x86_float_words_agree(x.data(), n, w.data(), w_ref.data()))
            return fail("words_from_floats_sse2/avx2", v[0], 0, 0);
        // Words to floats and 16-bit samples, written and added to values
        // of all sizes (the bit patterns, reversed, as the existing output).
        const int32_t *words = reinterpret_cast<const int32_t *>(v.data());
        floats_from_words(words, y.data(), n);
        floats_from_words_c(words, y_ref.data(), n);
        for (size_t i = 0; i < n; ++i) {
            acc[i] = acc_ref[i] = static_cast<float>(static_cast<int32_t>(v[n - 1 - i])) / 65536.0f;
            sa[i] = sa_ref[i] = static_cast<int16_t>(v[n - 1 - i] >> 7);
        }
        add_floats_from_words(words, acc.data(), n);
        add_floats_from_words_c(words, acc_ref.data(), n);
        s16_from_words(words, s.data(), n);
        s16_from_words_c(words, s_ref.data(), n);
        add_s16_from_words(words, sa.data(), n);
        add_s16_from_words_c(words, sa_ref.data(), n);
        pack_words24(words, packed.data(), n);
        pack_words24_c(words, packed_ref.data(), n);
        if (std::memcmp(packed.data(), packed_ref.data(), 3 * n) != 0) return fail("pack_words24", v[0], 0, 0);
        if (!x86_packs_agree(words, n, packed.data(), packed_ref.data())) return fail("pack_words24_sse2/ssse3", v[0], 0, 0);
        unpack_words24(packed.data(), w.data(), n);
        for (size_t i = 0; i < n; ++i)
            if (w[i] != static_cast<int32_t>(v[i] & 0xffffff00u)) return fail("unpack_words24", v[i], w[i], v[i] & ~0xffu);
        for (size_t i = 0; i < n; ++i) {
            if (bits_of(y[i]) != bits_of(y_ref[i])) return fail("floats_from_words", v[i], bits_of(y[i]), bits_of(y_ref[i]));
            if (bits_of(acc[i]) != bits_of(acc_ref[i]))
                return fail("add_floats_from_words", v[i], bits_of(acc[i]), bits_of(acc_ref[i]));
            if (s[i] != s_ref[i]) return fail("s16_from_words", v[i], s[i], s_ref[i]);
            if (sa[i] != sa_ref[i]) return fail("add_s16_from_words", v[i], sa[i], sa_ref[i]);
        }
        // 16-bit samples to words: every sample, once per slice.
        if (at >= end) {
            std::vector<int16_t> all(65536);
            std::vector<int32_t> a(65536), b(65536);
            for (int i = 0; i < 65536; ++i) all[static_cast<size_t>(i)] = static_cast<int16_t>(i - 32768);
            words_from_s16(all.data(), a.data(), all.size() - 3);
            words_from_s16_c(all.data(), b.data(), all.size() - 3);
            if (std::memcmp(a.data(), b.data(), (all.size() - 3) * sizeof(int32_t)) != 0)
                return fail("words_from_s16", 0, 0, 0);
        }
    }
    return true;
}

// Known results, vector and reference alike (each value in a block of 5,
// padded with zeros, so it runs through the vector body and the tail).
bool check_edges() {
    const float big = std::numeric_limits<float>::max(), inf = std::numeric_limits<float>::infinity();
    const float step = 1.0f / 8388608.0f;  // one 24-bit step
    struct float_case {
        float x;
        int32_t word;
    };
    const float_case floats[] = {
        {0.0f, 0},
        {-0.0f, 0},
        {0.5f * step, 0},                       // a tie: to even, 0
        {1.5f * step, 2 * 256},                 // a tie: to even, 2
        {-2.5f * step, -2 * 256},               // a tie: to even, -2
        {0.75f * step, 256},
        {1.0f, 0x7fffff00},                     // clamped to 1 - one step
        {1.0f - step, 0x7fffff00},
        {1.0f - 0.5f * step, 0x7fffff00},       // rounds to 1, clamped
        {-1.0f, INT32_MIN},
        {-1.0f - step, INT32_MIN},
        {big, 0x7fffff00},
        {-big, INT32_MIN},
        {inf, 0x7fffff00},
        {-inf, INT32_MIN},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::denorm_min(), 0},
        {-std::numeric_limits<float>::denorm_min(), 0},
    };
    for (const float_case &c : floats) {
        float x[5] = {c.x, c.x, c.x, c.x, c.x};
        int32_t w[5], r[5];
        words_from_floats(x, w, 5);
        words_from_floats_c(x, r, 5);
        for (int i = 0; i < 5; ++i)
            if (w[i] != c.word || r[i] != c.word) return fail("words_from_floats (edge)", bits_of(c.x), w[i], c.word);
    }
    struct s16_case {
        int32_t word;
        int16_t sample;
    };
    const s16_case s16s[] = {{0x8000, 0},          {0x18000, 2},        {0x8001, 1},         {-0x8000, 0},
                             {-0x18000, -2},       {0x7fffffff, 32767}, {0x7fff7fff, 32767}, {0x7fff8000, 32767},
                             {INT32_MIN, -32768},  {INT32_MIN + 1, -32768}, {0x12340000, 0x1234}};
    for (const s16_case &c : s16s) {
        int32_t w[5] = {c.word, c.word, c.word, c.word, c.word};
        int16_t s[5], r[5];
        s16_from_words(w, s, 5);
        s16_from_words_c(w, r, 5);
        for (int i = 0; i < 5; ++i)
            if (s[i] != c.sample || r[i] != c.sample)
                return fail("s16_from_words (edge)", static_cast<uint32_t>(c.word), s[i], c.sample);
        int16_t a[5] = {32767, -32768, 1, -1, 0};
        const int16_t a0[5] = {32767, -32768, 1, -1, 0};
        add_s16_from_words(w, a, 5);
        for (int i = 0; i < 5; ++i) {
            const int32_t want = std::min(32767, std::max(-32768, int32_t{a0[i]} + c.sample));
            if (a[i] != want) return fail("add_s16_from_words (edge)", static_cast<uint32_t>(c.word), a[i], want);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t part = 0, parts = 1, stride = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--part") == 0 && i + 1 < argc) {
            part = std::strtoull(argv[++i], nullptr, 0);
        } else if (std::strcmp(argv[i], "--parts") == 0 && i + 1 < argc) {
            parts = std::strtoull(argv[++i], nullptr, 0);
        } else if (std::strcmp(argv[i], "--stride") == 0 && i + 1 < argc) {
            stride = std::strtoull(argv[++i], nullptr, 0);
        } else {
            std::fprintf(stderr, "usage: ulo_sample_blocks_check [--part K --parts N] [--stride S]\n");
            return 2;
        }
    }
    if (parts == 0 || part >= parts || stride == 0) {
        std::fprintf(stderr, "ulo_sample_blocks_check: --part below --parts, --stride at least 1\n");
        return 2;
    }
    constexpr uint64_t kAll = uint64_t{1} << 32;
    const uint64_t first = kAll / parts * part, end = part + 1 == parts ? kAll : kAll / parts * (part + 1);
    if (!check_edges() || !check_slice(first, end, stride)) return 1;
    std::printf("part %" PRIu64 " of %" PRIu64 ": 0x%08" PRIx64 " to 0x%08" PRIx64 ", stride %" PRIu64 ": all agree\n",
                part, parts, first, end - 1, stride);
    return 0;
}
