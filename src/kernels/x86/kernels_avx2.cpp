// kernels_avx2.cpp - the AVX2 twins: the x86 bodies on 256-bit vectors of
// eight 32-bit lanes. This file alone is compiled with -mavx2.
#include <immintrin.h>

#include "kernels/x86/x86_body.h"

namespace ulo {
namespace {

struct avx2_vec {
    using reg = __m256i;
    static constexpr uint32_t W = 8;
    static reg load(const int32_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    static void store(int32_t *p, reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
    static reg set1(int32_t v) { return _mm256_set1_epi32(v); }
    static reg add(reg a, reg b) { return _mm256_add_epi32(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_epi32(a, b); }
    template <int N> static reg srai(reg a) { return _mm256_srai_epi32(a, N); }
    template <int N> static reg slli(reg a) { return _mm256_slli_epi32(a, N); }
    template <int N> static reg srli(reg a) { return _mm256_srli_epi32(a, N); }
    template <int N> static reg srli16(reg a) { return _mm256_srli_epi16(a, N); }
    static __m128i count(int32_t n) { return _mm_cvtsi32_si128(n); }
    static reg sra(reg a, __m128i n) { return _mm256_sra_epi32(a, n); }
    static reg sll(reg a, __m128i n) { return _mm256_sll_epi32(a, n); }
    static reg and_(reg a, reg b) { return _mm256_and_si256(a, b); }
    static reg add16(reg a, reg b) { return _mm256_add_epi16(a, b); }
    static bool all_zero(reg a) { return _mm256_testz_si256(a, a) != 0; }
    static reg min(reg a, reg b) { return _mm256_min_epi32(a, b); }
    static reg max(reg a, reg b) { return _mm256_max_epi32(a, b); }
    static reg cmpgt(reg a, reg b) { return _mm256_cmpgt_epi32(a, b); }
    static reg madd16(reg a, reg b) { return _mm256_madd_epi16(a, b); }
    static reg mulhi16(reg a, reg b) { return _mm256_mulhi_epi16(a, b); }
    static reg mulhu16(reg a, reg b) { return _mm256_mulhi_epu16(a, b); }
    static reg mullo(reg a, reg b) { return _mm256_mullo_epi32(a, b); }
    static reg blend_odd16(reg a, reg b) { return _mm256_blend_epi16(a, b, 0xaa); }
    // (s, a0, .., a6)
    static reg shift_in(reg a, int32_t s) {
        const reg up = _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6));
        return _mm256_blend_epi32(up, _mm256_set1_epi32(s), 1);
    }
    // in: L0 R0 .. L7 R7 -> l, r
    static void deinterleave(const int32_t *in, reg &l, reg &r) {
        const __m256 a = _mm256_castsi256_ps(load(in));
        const __m256 b = _mm256_castsi256_ps(load(in + 8));
        // L0 L1 L4 L5 | L2 L3 L6 L7, then the 64-bit quarters in order.
        const __m256i ls = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m256i rs = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        l = _mm256_permute4x64_epi64(ls, _MM_SHUFFLE(3, 1, 2, 0));
        r = _mm256_permute4x64_epi64(rs, _MM_SHUFFLE(3, 1, 2, 0));
    }
    // r[i] lane j <-> r[j] lane i (an 8 x 8 transpose).
    static void transpose(reg *r) {
        reg t[8], u[8];
        for (int k = 0; k < 8; k += 2) {
            t[k] = _mm256_unpacklo_epi32(r[k], r[k + 1]);
            t[k + 1] = _mm256_unpackhi_epi32(r[k], r[k + 1]);
        }
        for (int k = 0; k < 8; k += 4) {
            u[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
            u[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
            u[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
            u[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
        }
        for (int k = 0; k < 4; ++k) {
            r[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
            r[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
        }
    }
    // Frames f0..f7 of 8 words -> channel k in c[k], lanes frame by frame.
    static void load_frames8(const int32_t *in, reg *c) {
        for (int k = 0; k < 8; ++k) c[k] = load(in + 8 * k);
        transpose(c);
    }
    static void interleave(int32_t *out, reg l, reg r) {
        const reg lo = _mm256_unpacklo_epi32(l, r);  // l0 r0 l1 r1 | l4 r4 l5 r5
        const reg hi = _mm256_unpackhi_epi32(l, r);  // l2 r2 l3 r3 | l6 r6 l7 r7
        store(out, _mm256_permute2x128_si256(lo, hi, 0x20));
        store(out + 8, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
};

}  // namespace

constinit const ulo_kernels kernels_avx2 = x86::table<avx2_vec>("avx2");

}  // namespace ulo
