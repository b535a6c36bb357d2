// Each kernel alone, for every kernel table this machine runs, the reference
// included, so that each twin's speed-up comes from the same run. Names are
// BM_Kernel/<kernel>/<table>/<frames>; items are frames.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.h"

namespace ulo {
namespace {

// The mix kernels are handed pointers 46 words before the first frame, so this must stay at 46 or
// more; at 64 they start at index 18.
constexpr uint32_t kReach = 64;  // history words before the first frame

// Working-format samples (24-bit), as the stages see them.
std::vector<int32_t> samples(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> v(n);
    // The 24 random bits less 0x800000 give -8388608 to 8388607. A fixed seed repeats the same
    // samples in every run, so tables are compared on equal input.
    for (auto &x : v) x = static_cast<int32_t>(rng() & 0xffffffu) - 0x800000;
    return v;
}

// Planes a to f each hold the history plus n frames, while out has two words per frame and wide
// has eight, neither with history in front.
struct Buffers {
    uint32_t n;
    std::vector<int32_t> a, b, c, d, e, f, out, wide;
    explicit Buffers(uint32_t frames)
        : n(frames), a(samples(kReach + frames, 1)), b(samples(kReach + frames, 2)),
          c(samples(kReach + frames, 3)), d(samples(kReach + frames, 4)),
          e(samples(kReach + frames, 5)), f(samples(kReach + frames, 6)), out(2 * frames),
          wide(samples(8 * static_cast<size_t>(frames), 7)) {}
    int32_t *at(std::vector<int32_t> &v) { return v.data() + kReach; }
};

using Body = std::function<void(const ulo_kernels &, Buffers &)>;

// The buffers are built once, outside the timed loop, and are not refilled between iterations:
// what a kernel writes into a plane is still there on the next pass.
void run(benchmark::State &state, const ulo_kernels *t, const Body &body, uint32_t frames) {
    Buffers buf(frames);
    for (auto _ : state) {
        body(*t, buf);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
    // The rate is frames per second of measured time, and the inversion turns it into time per
    // frame.
    state.counters["ns_per_frame"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Coefficients of the kernels' formats (Q15): a stable shelf set
// {c0 x[n], c1 x[n-1], c2 x[n-2], c3 y[n-1], c4 y[n-2]}, a damping set
// {d0 t[n], d1 t[n-1], d2 y[n-1]} and two 32-tap binaural arrays. The
// kernels' speed does not depend on the values, so the benchmark keeps its
// own rather than reaching into the effect's table.
constexpr int16_t kShelf[5] = {25962, -22922, 755, 16192, -484};
// In Q15 the feedback term 12000 is about 0.37, below one, so the filter's output dies away
// instead of growing.
constexpr int16_t kDamp[3] = {9000, 4000, 12000};

std::vector<int16_t> taps(uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int16_t> v(32);
    // Each tap lies between -8192 and 8191, a quarter of the Q15 range at most.
    for (auto &x : v) x = static_cast<int16_t>(static_cast<int32_t>(rng() & 0x3fffu) - 0x2000);
    return v;
}
const int16_t *hrtf_sum() {
    // The static vector is filled on the first call and keeps the returned pointer valid; later
    // calls inside the timed loop only fetch it.
    static const std::vector<int16_t> v = taps(11);
    return v.data();
}
const int16_t *hrtf_diff() {
    static const std::vector<int16_t> v = taps(12);
    return v.data();
}

int register_all() {
    const std::pair<const char *, Body> kernels[] = {
        {"shuffle", [](const ulo_kernels &t, Buffers &b) { t.shuffle(b.at(b.a), b.at(b.b), b.n); }},
        {"shuffler_fir",
         [](const ulo_kernels &t, Buffers &b) {
             // The two outputs are the halves of out, n words each. The count of 32 must match the
             // length of the arrays from taps().
             t.shuffler_fir(b.out.data(), b.out.data() + b.n, b.at(b.a), b.at(b.b), hrtf_sum(), hrtf_diff(), 32, b.n);
         }},
        {"ambience_lines",
         [](const ulo_kernels &t, Buffers &b) {
             t.ambience_lines(b.at(b.a), b.at(b.b), b.at(b.c), b.at(b.d), b.at(b.e), b.at(b.f), b.out.data(), b.n);
         }},
        {"ambience_mix",
         [](const ulo_kernels &t, Buffers &b) { t.ambience_mix(b.at(b.a), b.at(b.b), b.at(b.c), 20000, 9000, b.n); }},
        {"ambience_mix_shelved",
         [](const ulo_kernels &t, Buffers &b) {
             t.ambience_mix_shelved(b.at(b.a), b.at(b.b), b.at(b.c), b.at(b.d), b.at(b.e), 20000, 9000, b.n);
         }},
        {"shelf_pair",
         [](const ulo_kernels &t, Buffers &b) {
             // The filter history starts from zero on every call, so no state is carried from one
             // iteration to the next.
             int32_t hl[4] = {}, hr[4] = {};
             t.shelf_pair(b.at(b.c), b.at(b.d), b.at(b.a), b.at(b.b), hl, hr, kShelf, b.n);
         }},
        {"damp",
         [](const ulo_kernels &t, Buffers &b) {
             int32_t h[2] = {};
             t.damp(b.at(b.c), b.at(b.a), h, kDamp, b.n);
         }},
        {"shelf_damp",
         [](const ulo_kernels &t, Buffers &b) {
             int32_t hl[4] = {}, hr[4] = {}, h[2] = {};
             t.shelf_damp(b.at(b.c), b.at(b.d), b.at(b.a), b.at(b.b), hl, hr, kShelf, b.at(b.e),
                          b.at(b.f), h, kDamp, b.n);
         }},
        {"ambience_filters",
         [](const ulo_kernels &t, Buffers &b) {
             // Both paths: inputs from a..f, outputs in the wide buffer.
             int32_t hist[2][10] = {};
             ambience_filter_path f[2];
             for (int k = 0; k < 2; ++k) {
                 // Each path writes three planes of n words, so the second starts at 3n: with 64
                 // frames the paths take words 0 to 191 and 192 to 383 of the 512 in wide.
                 int32_t *const o = b.wide.data() + 3 * k * static_cast<size_t>(b.n);
                 std::vector<int32_t> *const in[3] = {k ? &b.d : &b.a, k ? &b.e : &b.b, k ? &b.f : &b.c};
                 // The ten history words split into 4, 4 and 2, the same sizes shelf_damp uses for
                 // its two shelves and its damping.
                 f[k] = {o, o + b.n, b.at(*in[0]), b.at(*in[1]), hist[k], hist[k] + 4, o + 2 * b.n, b.at(*in[2]),
                         hist[k] + 8};
             }
             t.ambience_filters(&f[0], &f[1], kShelf, kDamp, b.n);
         }},
        {"mix_stereo",
         [](const ulo_kernels &t, Buffers &b) {
             // The last two planes start 46 words early, inside the history that kReach reserves.
             const mix_planes m{b.at(b.a), b.at(b.b), b.at(b.c), b.at(b.d), b.at(b.e) - 46, b.at(b.f) - 46};
             const stereo_mix_gains g{0x7fff, 24000, 16767, 16000, 24823, 30000, 1};
             t.mix_stereo(b.out.data(), &m, &g, b.n);
         }},
        {"mix_multich",
         [](const ulo_kernels &t, Buffers &b) {
             const mix_planes m{b.at(b.a), b.at(b.b), b.at(b.c), b.at(b.d), b.at(b.e) - 46, b.at(b.f) - 46};
             t.mix_multich(b.out.data(), &m, 0x7fff, 30000, b.n);
         }},
        {"split_stereo",
         [](const ulo_kernels &t, Buffers &b) {
             int32_t *const dst[6] = {b.at(b.a), b.at(b.b), b.at(b.c), b.at(b.d), b.at(b.e), b.at(b.f)};
             // Here out is the input, two words per frame, and it holds the zeros it was built
             // with.
             t.split_stereo(dst, b.out.data(), 0x7fff, 24000, 1, b.n);
         }},
        {"downmix_7.1",
         [](const ulo_kernels &t, Buffers &b) {
             int32_t *const dst[6] = {b.at(b.a), b.at(b.b), b.at(b.c), b.at(b.d), b.at(b.e), b.at(b.f)};
             const downmix_layout l{8, 2, 3, 4, 5, 6, 7, -1};  // 7.1 with LFE
             // The eight words per frame in wide match the eight channels of this layout.
             t.downmix(dst, b.wide.data(), &l, b.n);
         }},
    };
    const ulo_kernels *tables[8] = {};
    // Only the first count entries of tables are filled, and the loop below stops there.
    const int count = supported_kernel_tables(tables, 8);
    for (const auto &[name, body] : kernels)
        for (int k = 0; k < count; ++k)
            for (uint32_t frames : {64u, 256u, 4096u}) {
                const ulo_kernels *t = tables[k];
                const std::string id = std::string("BM_Kernel/") + name + "/" + t->name + "/" + std::to_string(frames);
                // The lambda runs after this function has returned, so it copies the body and the
                // table pointer; a reference to either local would dangle.
                benchmark::RegisterBenchmark(id.c_str(), [t, fn = body, frames](benchmark::State &s) { run(s, t, fn, frames); });
            }
    return 0;
}

// Initialising this constant registers the cases before main runs, which is why register_all
// returns a value at all.
const int registered = register_all();

}  // namespace
}  // namespace ulo
