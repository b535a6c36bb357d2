// Throughput of ulo_vs_process per layout, rate and mode, and of the stages
// on their own. Run: build/test/bench/ulo_bench (add
// --benchmark_filter=... to pick cases). Items are frames.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "ulo_vs.h"

namespace {

vs_info bench_info(uint32_t mask, int32_t rate, int32_t strategy) {
    vs_info info{};
    info.ch_mask = mask;
    info.sample_rate = rate;
    info.strategy = strategy;
    for (int m = 0; m < 2; ++m) {
        info.delay_gain_front[m] = 9000;
        info.delay_gain_back[m] = 12000;
        info.room[m] = 0;
        info.shelf_type[m] = 1;
        info.no_damp[m] = 0;
        info.sur_enh[m] = m;
        info.cross_level[m] = 8000;
        info.direct_gain[m] = 16000;
        info.post_gain[m] = 30000;
    }
    return info;
}

// args: channel mask, rate, mode, frames per call
void BM_Process(benchmark::State &state) {
    const auto mask = static_cast<uint32_t>(state.range(0));
    const auto rate = static_cast<int32_t>(state.range(1));
    const auto mode = static_cast<int32_t>(state.range(2));
    const auto frames = static_cast<int32_t>(state.range(3));
    const int32_t ch = std::popcount(mask);
    int32_t size = 0, temp = 0;
    ulo_vs_get_memsize(&size, &temp);
    auto block = std::make_unique<uint64_t[]>(static_cast<size_t>(size) / 8 + 1);
    const vs_info info = bench_info(mask, rate, 0);
    if (ulo_vs_init(block.get(), &info) != 0 || ulo_vs_set_mode(block.get(), mode) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    std::vector<int32_t> in(static_cast<size_t>(frames * ch)), out(2 * static_cast<size_t>(frames));
    uint32_t x = 1;
    for (auto &s : in) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<int32_t>(x & 0xffffff00u) >> 1;
    }
    for (auto _ : state) {
        ulo_vs_process(block.get(), in.data(), out.data(), frames * ch);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
    // Seconds of audio processed per second of CPU time: the real-time factor.
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * frames / rate, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Process)
    ->ArgNames({"mask", "rate", "mode", "frames"})
    ->Args({0x3, 48000, 0, 256})
    ->Args({0x3, 48000, 1, 256})
    ->Args({0x3, 44100, 0, 256})
    ->Args({0x33, 48000, 0, 256})
    ->Args({0x3f, 48000, 0, 256})
    ->Args({0x3f, 48000, 1, 256})
    ->Args({0x63f, 48000, 0, 256})
    ->Args({0x63f, 44100, 1, 256})
    ->Args({0x3f, 48000, 0, 4096})
    ->Args({0x3f, 48000, 0, 64});

}  // namespace
