// The Android effect library (liborbisphonic_effect.so, loaded as the
// framework loads it): the cost of a steady 192-frame block, and of the
// blocks around a strength change, where the effect fades out, is
// initialised again, is run unheard on the latest 4096 input frames and
// fades back in. worst_block_us is the longest single block of a change
// (the mean over the changes timed).
// BM_AndroidLibraryAlone is the effect itself on the record the Android
// effect builds (headphone strategy, full strength, 48000 Hz), on the same
// input as words: the cost the adapter is compared with.
//   build/test/bench/ulo_bench --benchmark_filter=Android
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "android_effect_client.h"
#include "library_alone.h"
#include "common/record.h"
#include "common/sample_blocks.h"
#include "common/samples.h"
#include "ulo_vs.h"

namespace {

using namespace android_client;

constexpr size_t kBlock = 192;

struct effect {
    const audio_effect_library_t *lib = nullptr;
    effect_handle_t h = nullptr;
    std::vector<float> in, out;
    std::vector<int16_t> in16, out16;
    bool s16 = false;
    size_t pos = 0;

    explicit effect(uint32_t mask, bool sixteen = false) : s16(sixteen) {
        void *dl = dlopen(ULO_ANDROID_EFFECT_PATH, RTLD_NOW | RTLD_LOCAL);
        if (dl) lib = static_cast<const audio_effect_library_t *>(dlsym(dl, "AELI"));
        if (!lib || lib->create_effect(&kOurs, 0, 0, &h) != 0) return;
        start_format(h, mask, s16 ? AUDIO_FORMAT_PCM_16_BIT : AUDIO_FORMAT_PCM_FLOAT);
        const int ch = __builtin_popcount(mask);
        in.resize(48000 * static_cast<size_t>(ch));
        in16.resize(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            in[i] = static_cast<float>(0.3 * std::sin(0.01 * static_cast<double>(i)));
            in16[i] = static_cast<int16_t>(std::lround(in[i] * 32767.0f));
        }
        out.resize(kBlock * 2);
        out16.resize(kBlock * 2);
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
        a.raw = s16 ? static_cast<void *>(in16.data() + pos * channels) : in.data() + pos * channels;
        b.raw = s16 ? static_cast<void *>(out16.data()) : out.data();
        (*h)->process(h, &a, &b);
        pos += kBlock;
    }
    size_t channels = 2;
};

void BM_AndroidBlock(benchmark::State &state) {
    effect fx(static_cast<uint32_t>(state.range(0)), state.range(1) != 0);
    if (!fx.h) {
        state.SkipWithError("cannot load the effect library");
        return;
    }
    for (int i = 0; i < 64; ++i) fx.block();  // past the fade-in
    for (auto _ : state) fx.block();
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
// Arguments: the input mask, and 1 for 16-bit samples (0: float).
BENCHMARK(BM_AndroidBlock)->Args({0x3, 0})->Args({0x3f, 0})->Args({0x63f, 0})->Args({0x3, 1})->Args({0x63f, 1});

void BM_AndroidLibraryAlone(benchmark::State &state) {
    const uint32_t mask = static_cast<uint32_t>(state.range(0));
    std::vector<uint64_t> block = library_block(mask);
    if (block.empty()) {
        state.SkipWithError("the effect refused the record");
        return;
    }
    const size_t ch = static_cast<size_t>(__builtin_popcount(mask));
    const std::vector<int32_t> in = library_input(48000 * ch);
    std::vector<int32_t> out(kBlock * 2);
    size_t pos = 0;
    for (auto _ : state) {
        if ((pos + kBlock) * ch > in.size()) pos = 0;
        ulo_vs_process(block.data(), in.data() + pos * ch, out.data(), static_cast<int32_t>(kBlock * ch));
        pos += kBlock;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_AndroidLibraryAlone)->Arg(0x3)->Arg(0x3f)->Arg(0x63f);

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

namespace {

// The block conversions alone, over one 7.1 block of 192 frames (1536
// samples): the vector version and the reference.
template <typename From, typename To, void (*F)(const From *, To *, size_t)>
void BM_SampleBlock(benchmark::State &state) {
    constexpr size_t n = 1536;
    std::vector<From> x(n);
    std::vector<To> y(n * 3);
    for (size_t i = 0; i < n; ++i) {
        const double s = 0.3 * std::sin(0.01 * static_cast<double>(i));
        if constexpr (std::is_same_v<From, float>) {
            x[i] = static_cast<float>(s);
        } else {
            x[i] = static_cast<From>(std::lround(s * 2147483647.0 / 256) * 256 >> (32 - 8 * sizeof(From)));
        }
    }
    for (auto _ : state) {
        F(x.data(), y.data(), n);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_SampleBlock<float, int32_t, ulo_front::words_from_floats>)->Name("BM_SampleBlock/words_from_floats");
BENCHMARK(BM_SampleBlock<float, int32_t, ulo_front::words_from_floats_c>)->Name("BM_SampleBlock/words_from_floats_c");
BENCHMARK(BM_SampleBlock<int32_t, float, ulo_front::floats_from_words>)->Name("BM_SampleBlock/floats_from_words");
BENCHMARK(BM_SampleBlock<int32_t, int16_t, ulo_front::s16_from_words>)->Name("BM_SampleBlock/s16_from_words");
BENCHMARK(BM_SampleBlock<int32_t, uint8_t, ulo_front::pack_words24>)->Name("BM_SampleBlock/pack_words24");
BENCHMARK(BM_SampleBlock<int32_t, uint8_t, ulo_front::pack_words24_c>)->Name("BM_SampleBlock/pack_words24_c");

}  // namespace
