// check_body.h - checking twins of a kernel table, for builds with
// ULO_CHECK_SIMD: every entry runs the reference on copies of its inputs,
// then the table's own kernel on the caller's buffers, and aborts with a
// message on standard error at the first word that differs. Compiled
// without instruction-set flags (the twin is reached through the table).
// Works in chunks of kChunk frames, so its copies stay small on the stack.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernels/kernels.h"

namespace ulo {
namespace {
namespace check {

// Wraps a kernel table so that calls through it are compared with the _c functions. checking_table
// fills a new table with the static methods of twin<T>, which keep the plain kernel signatures.
// Each of them walks its buffers in chunks, has the reference write to local arrays, lets T's
// kernel write to the caller's memory, and hands both results to compare, which ends in differ on
// a mismatch. The expected result is always formed first, because T's kernel may overwrite data
// that the reference still has to read. Filter histories are copied once per call and then run
// alongside the caller's from chunk to chunk.
inline constexpr uint32_t kChunk = 256;

// Takes the reference value before the kernel's, but prints them the other way round: ref 9 and
// got 7 at word 5 read as "at word 5: 7, not 9".
[[noreturn]] inline void differ(const char *table, const char *kernel, uint32_t word, int32_t ref,
                                int32_t got) {
    // The casts make the arguments match %u and %d on toolchains where the fixed-width types are
    // long instead of int.
    std::fprintf(stderr, "ULO_CHECK_SIMD: %s %s differs from the reference at word %u: %d, not %d\n",
                 table, kernel, static_cast<unsigned>(word), static_cast<int>(got), static_cast<int>(ref));
    // Must not return: the function is declared noreturn, and compare has no path for carrying on
    // after a mismatch.
    std::abort();
}

// Both pointers are already at the start of the chunk; offset only shifts the reported index.
// Index 3 of the chunk that starts at 256 is reported as word 259. With n equal to 0 nothing is
// read.
inline void compare(const char *table, const char *kernel, const int32_t *ref, const int32_t *got,
                    uint32_t n, uint32_t offset) {
    for (uint32_t i = 0; i < n; ++i)
        if (ref[i] != got[i]) differ(table, kernel, offset + i, ref[i], got[i]);
}

// n counts words, not bytes, and the two ranges must not overlap.
inline void copy(int32_t *dst, const int32_t *src, uint32_t n) {
    // memcpy needs valid pointers even for a size of zero, so an empty copy skips the call.
    if (n != 0) std::memcpy(dst, src, n * sizeof(int32_t));
}

// The table is a template argument because the kernel signatures have no room for a context
// pointer: each T gets its own set of plain functions that know which table to call. T must
// therefore be the address of an object with static storage.
template <const ulo_kernels *T>
struct twin {
    static void shuffle(int32_t *left, int32_t *right, uint32_t n) {
        for (uint32_t o = 0; o < n; o += kChunk) {
            // The last chunk takes what is left: n = 600 gives lengths 256, 256 and 88 at offsets
            // 0, 256 and 512. The other loops divide their work in the same way.
            const uint32_t c = n - o < kChunk ? n - o : kChunk;
            int32_t l[kChunk], r[kChunk];
            // The kernel works in place, so left and right are inputs too. The copies have to be
            // taken before T->shuffle replaces them.
            copy(l, left + o, c);
            copy(r, right + o, c);
            shuffle_c(l, r, c);
            T->shuffle(left + o, right + o, c);
            compare(T->name, "shuffle", l, left + o, c, o);
            compare(T->name, "shuffle", r, right + o, c, o);
        }
    }

    // Either FIR entry (`own`, named `kernel`) against the one reference.
    static void fir(decltype(ulo_kernels::shuffler_fir) own, const char *kernel, int32_t *out_l, int32_t *out_r,
                    const int32_t *sum, const int32_t *diff, const int16_t *sc, const int16_t *dc, int32_t taps,
                    uint32_t n) {
        for (uint32_t o = 0; o < n; o += kChunk) {
            const uint32_t c = n - o < kChunk ? n - o : kChunk;
            int32_t l[kChunk], r[kChunk];
            // l and r are pure outputs and start uninitialised, so the reference has to fill all c
            // words of both before compare reads them. Only the sample pointers move with o; sc,
            // dc and taps are the same for every chunk.
            shuffler_fir_c(l, r, sum + o, diff + o, sc, dc, taps, c);
            own(out_l + o, out_r + o, sum + o, diff + o, sc, dc, taps, c);
            compare(T->name, kernel, l, out_l + o, c, o);
            compare(T->name, kernel, r, out_r + o, c, o);
        }
    }

    static void shuffler_fir(int32_t *out_l, int32_t *out_r, const int32_t *sum, const int32_t *diff,
                             const int16_t *sc, const int16_t *dc, int32_t taps, uint32_t n) {
        fir(T->shuffler_fir, "shuffler_fir", out_l, out_r, sum, diff, sc, dc, taps, n);
    }

    // Held to the same shuffler_fir_c as the general entry, so for the inputs it is given it must
    // yield identical words, not merely close ones. The kernel name passed on is what tells the
    // two apart in the message.
    static void shuffler_fir_fitting(int32_t *out_l, int32_t *out_r, const int32_t *sum, const int32_t *diff,
                                     const int16_t *sc, const int16_t *dc, int32_t taps, uint32_t n) {
        fir(T->shuffler_fir_fitting, "shuffler_fir_fitting", out_l, out_r, sum, diff, sc, dc, taps, n);
    }

    static void ambience_lines(int32_t *l0, int32_t *l1, int32_t *l2, int32_t *l3, const int32_t *p,
                               const int32_t *q, const int32_t *t, uint32_t n) {
        for (uint32_t o = 0; o < n; o += kChunk) {
            const uint32_t c = n - o < kChunk ? n - o : kChunk;
            // The four lines are updated in place, so each needs a copy, 4 KB in all. p, q and t
            // are const inputs which both sides read directly.
            int32_t a[kChunk], b[kChunk], d[kChunk], e[kChunk];
            copy(a, l0 + o, c);
            copy(b, l1 + o, c);
            copy(d, l2 + o, c);
            copy(e, l3 + o, c);
            ambience_lines_c(a, b, d, e, p + o, q + o, t + o, c);
            T->ambience_lines(l0 + o, l1 + o, l2 + o, l3 + o, p + o, q + o, t + o, c);
            compare(T->name, "ambience_lines", a, l0 + o, c, o);
            compare(T->name, "ambience_lines", b, l1 + o, c, o);
            compare(T->name, "ambience_lines", d, l2 + o, c, o);
            compare(T->name, "ambience_lines", e, l3 + o, c, o);
        }
    }

    static void ambience_mix(int32_t *left, int32_t *right, const int32_t *t, int16_t dry,
                             int16_t wet, uint32_t n) {
        for (uint32_t o = 0; o < n; o += kChunk) {
            const uint32_t c = n - o < kChunk ? n - o : kChunk;
            int32_t l[kChunk], r[kChunk];
            copy(l, left + o, c);
            copy(r, right + o, c);
            // t is read straight from the caller by both sides; only left and right change, so
            // only they are copied.
            ambience_mix_c(l, r, t + o, dry, wet, c);
            T->ambience_mix(left + o, right + o, t + o, dry, wet, c);
            compare(T->name, "ambience_mix", l, left + o, c, o);
            compare(T->name, "ambience_mix", r, right + o, c, o);
        }
    }

    static void ambience_mix_shelved(int32_t *left, int32_t *right, const int32_t *p,
                                     const int32_t *q, const int32_t *t, int16_t dry, int16_t wet,
                                     uint32_t n) {
        for (uint32_t o = 0; o < n; o += kChunk) {
            const uint32_t c = n - o < kChunk ? n - o : kChunk;
            int32_t l[kChunk], r[kChunk];
            copy(l, left + o, c);
            copy(r, right + o, c);
            ambience_mix_shelved_c(l, r, p + o, q + o, t + o, dry, wet, c);
            T->ambience_mix_shelved(left + o, right + o, p + o, q + o, t + o, dry, wet, c);
            compare(T->name, "ambience_mix_shelved", l, left + o, c, o);
            compare(T->name, "ambience_mix_shelved", r, right + o, c, o);
        }
    }

    static void shelf_pair(int32_t *p, int32_t *q, const int32_t *x, const int32_t *y,
                           int32_t *hist_l, int32_t *hist_r, const int16_t *c, uint32_t n) {
        // The reference keeps its own running history, loaded once before the loop and not again
        // for each chunk. Both histories are read even when n is 0, so they must point to four
        // valid words.
        int32_t hl[4], hr[4];
        copy(hl, hist_l, 4);
        copy(hr, hist_r, 4);
        for (uint32_t o = 0; o < n; o += kChunk) {
            // The chunk length is m here because c already names the coefficients.
            const uint32_t m = n - o < kChunk ? n - o : kChunk;
            int32_t a[kChunk], b[kChunk];
            shelf_pair_c(a, b, x + o, y + o, hl, hr, c, m);
            T->shelf_pair(p + o, q + o, x + o, y + o, hist_l, hist_r, c, m);
            compare(T->name, "shelf_pair", a, p + o, m, o);
            compare(T->name, "shelf_pair", b, q + o, m, o);
            // Checked after every chunk, at offset 0 since a history is not indexed by frame. The
            // next call reloads hl and hr from the caller, so a wrong history left by the last
            // chunk would otherwise become the reference's starting point and go unnoticed.
            compare(T->name, "shelf_pair history", hl, hist_l, 4, 0);
            compare(T->name, "shelf_pair history", hr, hist_r, 4, 0);
        }
    }

    static void damp(int32_t *g, const int32_t *h, int32_t *hist, const int16_t *d, uint32_t n) {
        int32_t dh[2];
        // This filter carries two words of history, against four per channel in shelf_pair.
        copy(dh, hist, 2);
        for (uint32_t o = 0; o < n; o += kChunk) {
            const uint32_t c = n - o < kChunk ? n - o : kChunk;
            int32_t a[kChunk];
            damp_c(a, h + o, dh, d, c);
            T->damp(g + o, h + o, hist, d, c);
            compare(T->name, "damp", a, g + o, c, o);
            compare(T->name, "damp history", dh, hist, 2, 0);
        }
    }

    static void shelf_damp(int32_t *p, int32_t *q, const int32_t *x, const int32_t *y,
                           int32_t *hist_l, int32_t *hist_r, const int16_t *c, int32_t *g,
                           const int32_t *h, int32_t *dhist, const int16_t *d, uint32_t n) {
        int32_t hl[4], hr[4], dh[2];
        copy(hl, hist_l, 4);
        copy(hr, hist_r, 4);
        copy(dh, dhist, 2);
        for (uint32_t o = 0; o < n; o += kChunk) {
            const uint32_t m = n - o < kChunk ? n - o : kChunk;
            int32_t a[kChunk], b[kChunk], e[kChunk];
            // Both stages run in one call, with the shelf results going to a and b and the damped
            // ones to e. The three outputs are compared under one name in the order p, q, g, so
            // the message does not say which of them differed.
            shelf_damp_c(a, b, x + o, y + o, hl, hr, c, e, h + o, dh, d, m);
            T->shelf_damp(p + o, q + o, x + o, y + o, hist_l, hist_r, c, g + o, h + o, dhist, d, m);
            compare(T->name, "shelf_damp", a, p + o, m, o);
            compare(T->name, "shelf_damp", b, q + o, m, o);
            compare(T->name, "shelf_damp", e, g + o, m, o);
            compare(T->name, "shelf_damp history", hl, hist_l, 4, 0);
            compare(T->name, "shelf_damp history", hr, hist_r, 4, 0);
            compare(T->name, "shelf_damp history", dh, dhist, 2, 0);
        }
    }

    static void ambience_filters(const ambience_filter_path *a, const ambience_filter_path *b,
                                 const int16_t *c, const int16_t *d, uint32_t n) {
        // The reference's own copies of both paths' histories and outputs.
        int32_t hist[2][10];
        // Keeps the caller's two paths at hand, since the history pointers are used without an
        // offset in every chunk.
        const ambience_filter_path *const got[2] = {a, b};
        for (int k = 0; k < 2; ++k) {
            // Each row of hist holds hist_l in words 0 to 3, hist_r in 4 to 7 and dhist in 8 and
            // 9. A null c turns the shelf stage off and a null d the damping stage; the pointers
            // of a stage that is off are not read, and its words stay uninitialised.
            if (c != nullptr) copy(hist[k], got[k]->hist_l, 4), copy(hist[k] + 4, got[k]->hist_r, 4);
            if (d != nullptr) copy(hist[k] + 8, got[k]->dhist, 2);
        }
        for (uint32_t o = 0; o < n; o += kChunk) {
            const uint32_t m = n - o < kChunk ? n - o : kChunk;
            int32_t out[2][3][kChunk];
            ambience_filter_path ref[2], part[2];
            for (int k = 0; k < 2; ++k) {
                const ambience_filter_path &f = *got[k];
                const bool shelf = c != nullptr, damp = d != nullptr;
                // Filled by position, in the order p, q, x, y, hist_l, hist_r, g, h, dhist, so a
                // reordering of ambience_filter_path must be followed here. Inputs of a stage that
                // is off become null rather than an offset from a pointer that may itself be null.
                ref[k] = {out[k][0], out[k][1], shelf ? f.x + o : nullptr, shelf ? f.y + o : nullptr,
                          hist[k], hist[k] + 4, out[k][2], damp ? f.h + o : nullptr, hist[k] + 8};
                // Takes its inputs from ref so that both sides read the same words. Outputs move
                // on by o, while the histories stay the caller's own and are carried from chunk to
                // chunk.
                part[k] = {shelf ? f.p + o : nullptr, shelf ? f.q + o : nullptr, ref[k].x, ref[k].y,
                           f.hist_l, f.hist_r, damp ? f.g + o : nullptr, ref[k].h, f.dhist};
            }
            ambience_filters_c(&ref[0], &ref[1], c, d, m);
            T->ambience_filters(&part[0], &part[1], c, d, m);
            for (int k = 0; k < 2; ++k) {
                // Without the shelf stage out[k][0] and out[k][1] hold nothing to compare and
                // part[k].p and part[k].q are null, so the tests must match those used when the
                // paths were built.
                if (c != nullptr) {
                    compare(T->name, "ambience_filters", out[k][0], part[k].p, m, o);
                    compare(T->name, "ambience_filters", out[k][1], part[k].q, m, o);
                    compare(T->name, "ambience_filters history", hist[k], got[k]->hist_l, 4, 0);
                    compare(T->name, "ambience_filters history", hist[k] + 4, got[k]->hist_r, 4, 0);
                }
                if (d != nullptr) {
                    compare(T->name, "ambience_filters", out[k][2], part[k].g, m, o);
                    compare(T->name, "ambience_filters history", hist[k] + 8, got[k]->dhist, 2, 0);
                }
            }
        }
    }

    static void mix_stereo(int32_t *out, const mix_planes *m, const stereo_mix_gains *g, uint32_t n) {
        for (uint32_t o = 0; o < n; o += kChunk) {
            const uint32_t c = n - o < kChunk ? n - o : kChunk;
            // The planes hold one word per frame and advance by o, whereas out holds two and
            // advances by 2 * o. All six pointers are offset without a test, unlike in
            // mix_multich.
            const mix_planes part{m->b0 + o, m->b1 + o, m->b2 + o, m->b3 + o, m->d4 + o, m->d5 + o};
            int32_t ref[2 * kChunk];
            mix_stereo_c(ref, &part, g, c);
            T->mix_stereo(out + 2 * o, &part, g, c);
            // Length and offset are in output words, not frames: the second chunk starts at frame
            // 256, which is word 512, and a mismatch at word 515 lies in the second word of frame
            // 257.
            compare(T->name, "mix_stereo", ref, out + 2 * o, 2 * c, 2 * o);
        }
    }

    static void mix_multich(int32_t *out, const mix_planes *m, int16_t rear_gain, int16_t post,
                            uint32_t n) {
        for (uint32_t o = 0; o < n; o += kChunk) {
            const uint32_t c = n - o < kChunk ? n - o : kChunk;
            // d5 may be null here, and the null is passed on unchanged so that both kernels still
            // see the plane as absent in later chunks.
            const mix_planes part{m->b0 + o, m->b1 + o, m->b2 + o, m->b3 + o, m->d4 + o,
                                  m->d5 != nullptr ? m->d5 + o : nullptr};
            int32_t ref[2 * kChunk];
            mix_multich_c(ref, &part, rear_gain, post, c);
            T->mix_multich(out + 2 * o, &part, rear_gain, post, c);
            compare(T->name, "mix_multich", ref, out + 2 * o, 2 * c, 2 * o);
        }
    }

    static void split_stereo(int32_t *const *dst, const int32_t *in, int16_t same, int16_t opposite,
                             int32_t shift, uint32_t n) {
        for (uint32_t o = 0; o < n; o += kChunk) {
            const uint32_t c = n - o < kChunk ? n - o : kChunk;
            int32_t ref[6][kChunk];
            // The kernel takes an array of plane pointers, so the reference gets one over its
            // local planes and T's kernel one over the caller's planes, moved on to this chunk.
            int32_t *const rp[6] = {ref[0], ref[1], ref[2], ref[3], ref[4], ref[5]};
            int32_t *const dp[6] = {dst[0] + o, dst[1] + o, dst[2] + o, dst[3] + o, dst[4] + o, dst[5] + o};
            split_stereo_c(rp, in + 2 * o, same, opposite, shift, c);
            T->split_stereo(dp, in + 2 * o, same, opposite, shift, c);
            for (int k = 0; k < 6; ++k) compare(T->name, "split_stereo", ref[k], dp[k], c, o);
        }
    }

    static void downmix(int32_t *const *dst, const int32_t *in, const downmix_layout *l, uint32_t n) {
        for (uint32_t o = 0; o < n; o += kChunk) {
            const uint32_t c = n - o < kChunk ? n - o : kChunk;
            int32_t ref[6][kChunk];
            int32_t *const rp[6] = {ref[0], ref[1], ref[2], ref[3], ref[4], ref[5]};
            int32_t *const dp[6] = {dst[0] + o, dst[1] + o, dst[2] + o, dst[3] + o, dst[4] + o, dst[5] + o};
            // Input frames are l->stride words apart, so with a stride of 6 the chunk at frame 256
            // starts at word 1536. The layout itself is passed on unchanged.
            const int32_t *const at = in + static_cast<size_t>(o) * static_cast<size_t>(l->stride);
            downmix_c(rp, at, l, c);
            T->downmix(dp, at, l, c);
            // Plane 5 counts only when l->lfe is not negative; otherwise its contents may differ
            // without an abort. dst[5] is still offset and passed on in either case.
            for (int k = 0; k < 6; ++k)
                if (k != 5 || l->lfe >= 0) compare(T->name, "downmix", ref[k], dp[k], c, o);
        }
    }

    // The source words of a chunk are copied before the move, which may
    // overwrite them (dst below src); a chunk's move never reaches the
    // source words of a later chunk.
    static void move_words(int32_t *dst, const int32_t *src, uint32_t count) {
        for (uint32_t o = 0; o < count; o += kChunk) {
            const uint32_t c = count - o < kChunk ? count - o : kChunk;
            int32_t ref[kChunk];
            // No _c function is involved: the saved source words are themselves the expected
            // result. With dst ten words below src, the first chunk writes src words -10 to 245,
            // so comparing with src afterwards would read moved data.
            copy(ref, src + o, c);
            T->move_words(dst + o, src + o, c);
            compare(T->name, "move_words", ref, dst + o, c, o);
        }
    }
};

// The checking twin of the table *T.
template <const ulo_kernels *T>
constexpr ulo_kernels checking_table(const char *name) {
    using W = twin<T>;
    // The given name labels only the new table; mismatch messages print T->name, the name of the
    // table being checked. A kernel added to ulo_kernels needs a method in twin and a line here,
    // since a member left out of the list just gets its default value. The designators must keep
    // the order in which the members are declared.
    return ulo_kernels{
        .name = name,
        .shuffle = W::shuffle,
        .shuffler_fir = W::shuffler_fir,
        .shuffler_fir_fitting = W::shuffler_fir_fitting,
        .ambience_lines = W::ambience_lines,
        .ambience_mix = W::ambience_mix,
        .ambience_mix_shelved = W::ambience_mix_shelved,
        .shelf_pair = W::shelf_pair,
        .damp = W::damp,
        .shelf_damp = W::shelf_damp,
        .ambience_filters = W::ambience_filters,
        .mix_stereo = W::mix_stereo,
        .mix_multich = W::mix_multich,
        .split_stereo = W::split_stereo,
        .downmix = W::downmix,
        .move_words = W::move_words,
    };
}

}  // namespace check
}  // namespace
}  // namespace ulo
