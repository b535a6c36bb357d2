// kernels_sse4_1.cpp - the SSE4.1 twins: the x86 bodies on 128-bit vectors
// of four 32-bit lanes. This file alone is compiled with -msse4.1.
#include <smmintrin.h>

#include "kernels/x86/x86_body.h"

namespace ulo {
namespace {

struct sse4_1_vec {
    using reg = __m128i;
    static constexpr uint32_t W = 4;
    static reg load(const int32_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static void store(int32_t *p, reg v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
    static reg set1(int32_t v) { return _mm_set1_epi32(v); }
    static reg add(reg a, reg b) { return _mm_add_epi32(a, b); }
    static reg sub(reg a, reg b) { return _mm_sub_epi32(a, b); }
    template <int N> static reg srai(reg a) { return _mm_srai_epi32(a, N); }
    template <int N> static reg slli(reg a) { return _mm_slli_epi32(a, N); }
    template <int N> static reg srli(reg a) { return _mm_srli_epi32(a, N); }
    template <int N> static reg srli16(reg a) { return _mm_srli_epi16(a, N); }
    static reg count(int32_t n) { return _mm_cvtsi32_si128(n); }
    static reg sra(reg a, reg n) { return _mm_sra_epi32(a, n); }
    static reg sll(reg a, reg n) { return _mm_sll_epi32(a, n); }
    static reg and_(reg a, reg b) { return _mm_and_si128(a, b); }
    static reg add16(reg a, reg b) { return _mm_add_epi16(a, b); }
    static bool all_zero(reg a) { return _mm_testz_si128(a, a) != 0; }
    static reg min(reg a, reg b) { return _mm_min_epi32(a, b); }
    static reg max(reg a, reg b) { return _mm_max_epi32(a, b); }
    static reg cmpgt(reg a, reg b) { return _mm_cmpgt_epi32(a, b); }
    static reg madd16(reg a, reg b) { return _mm_madd_epi16(a, b); }
    static reg mulhi16(reg a, reg b) { return _mm_mulhi_epi16(a, b); }
    static reg mulhu16(reg a, reg b) { return _mm_mulhi_epu16(a, b); }
    static reg mullo(reg a, reg b) { return _mm_mullo_epi32(a, b); }
    static reg blend_odd16(reg a, reg b) { return _mm_blend_epi16(a, b, 0xaa); }
    // (s, a0, a1, a2)
    static reg shift_in(reg a, int32_t s) { return _mm_alignr_epi8(a, _mm_set1_epi32(s), 12); }
    // in: L0 R0 L1 R1 L2 R2 L3 R3 -> l, r
    static void deinterleave(const int32_t *in, reg &l, reg &r) {
        const __m128 a = _mm_castsi128_ps(load(in));
        const __m128 b = _mm_castsi128_ps(load(in + 4));
        l = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        r = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // Frames f0..f3 of 8 words -> channel k in c[k], lanes frame by frame.
    static void load_frames8(const int32_t *in, reg *c) {
        for (int half = 0; half < 2; ++half) {
            const reg a0 = load(in + 4 * half), a1 = load(in + 8 + 4 * half);
            const reg a2 = load(in + 16 + 4 * half), a3 = load(in + 24 + 4 * half);
            const reg t0 = _mm_unpacklo_epi32(a0, a1), t1 = _mm_unpackhi_epi32(a0, a1);
            const reg t2 = _mm_unpacklo_epi32(a2, a3), t3 = _mm_unpackhi_epi32(a2, a3);
            c[4 * half] = _mm_unpacklo_epi64(t0, t2);
            c[4 * half + 1] = _mm_unpackhi_epi64(t0, t2);
            c[4 * half + 2] = _mm_unpacklo_epi64(t1, t3);
            c[4 * half + 3] = _mm_unpackhi_epi64(t1, t3);
        }
    }
    // r[i] lane j <-> r[j] lane i (a 4 x 4 transpose).
    static void transpose(reg *r) {
        const reg t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
        const reg t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
        r[0] = _mm_unpacklo_epi64(t0, t2);
        r[1] = _mm_unpackhi_epi64(t0, t2);
        r[2] = _mm_unpacklo_epi64(t1, t3);
        r[3] = _mm_unpackhi_epi64(t1, t3);
    }
    static void interleave(int32_t *out, reg l, reg r) {
        store(out, _mm_unpacklo_epi32(l, r));
        store(out + 4, _mm_unpackhi_epi32(l, r));
    }
};

}  // namespace

constinit const ulo_kernels kernels_sse4_1 = x86::table<sse4_1_vec>("sse4.1");

}  // namespace ulo
