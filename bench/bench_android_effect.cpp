// The Android effect library (liborbisphonic_effect.so, loaded as the
// framework loads it): the cost of a steady 192-frame block, and of the
// blocks around a strength change, where the effect fades out, is
// initialised again, is run unheard on the latest 4096 input frames and
// fades back in. worst_block_us is the longest single block of a change
// (the mean over the changes timed).
//   build/test/bench/ulo_bench --benchmark_filter=Android
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "android_effect_client.h"

namespace {

using namespace android_client;

constexpr size_t kBlock = 192;

struct effect {
    const audio_effect_library_t *lib = nullptr;
    effect_handle_t h = nullptr;
    std::vector<float> in, out;
    size_t pos = 0;

    explicit effect(uint32_t mask) {
        void *dl = dlopen(ULO_ANDROID_EFFECT_PATH, RTLD_NOW | RTLD_LOCAL);
        if (dl) lib = static_cast<const audio_effect_library_t *>(dlsym(dl, "AELI"));
        if (!lib || lib->create_effect(&kOurs, 0, 0, &h) != 0) return;
        start_float(h, mask);
        const int ch = __builtin_popcount(mask);
        in.resize(48000 * static_cast<size_t>(ch));
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.3 * std::sin(0.01 * static_cast<double>(i)));
        out.resize(kBlock * 2);
        channels = static_cast<size_t>(ch);
    }
    ~effect() {
        if (h) lib->release_effect(h);
    }
    void strength(int16_t v) { set_strength(h, v); }
    void block() {
        if ((pos + kBlock) * channels > in.size()) pos = 0;
        audio_buffer_t a{}, b{};
        a.frameCount = b.frameCount = kBlock;
        a.raw = in.data() + pos * channels;
        b.raw = out.data();
        (*h)->process(h, &a, &b);
        pos += kBlock;
    }
    size_t channels = 2;
};

void BM_AndroidBlock(benchmark::State &state) {
    effect fx(static_cast<uint32_t>(state.range(0)));
    if (!fx.h) {
        state.SkipWithError("cannot load the effect library");
        return;
    }
    for (int i = 0; i < 64; ++i) fx.block();  // past the fade-in
    for (auto _ : state) fx.block();
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_AndroidBlock)->Arg(0x3)->Arg(0x3f)->Arg(0x63f);

// One strength change: the 64 blocks after it (12288 frames: fade-out,
// initialisation, warm-up, fade-in).
void BM_AndroidStrengthChange(benchmark::State &state) {
    effect fx(static_cast<uint32_t>(state.range(0)));
    if (!fx.h) {
        state.SkipWithError("cannot load the effect library");
        return;
    }
    for (int i = 0; i < 64; ++i) fx.block();
    double worst_sum = 0;
    int16_t s = 500;
    for (auto _ : state) {
        fx.strength(s);
        s = static_cast<int16_t>(s == 500 ? 1000 : 500);
        double worst = 0;
        for (int i = 0; i < 64; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            fx.block();
            worst = std::max(worst, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        worst_sum += worst;
    }
    state.counters["worst_block_us"] = worst_sum / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * 64 * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_AndroidStrengthChange)->Arg(0x3)->Arg(0x63f);

}  // namespace
