// The whole effect through the public interface: ulo_vs_process per layout
// (stereo, 5.1, 7.1), rate, mode and ambience variant at 64, 256, 1024 and
// 4096 frames per call, all to headphones. Counters: ns_per_frame and
// realtime_x (seconds of audio per second of CPU time).
//
//   BM_Effect/<layout>/<rate>/mode<m>/<ambience>/<frames>
//
// ambience: plain, damped, shelved, shelved_damped (the shelf is set a).
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_effect_case.h"
#include "ulo_vs.h"

namespace {

void run_effect(benchmark::State &state, const ulo_bench::EffectCase &c) {
    ulo_bench::Effect fx(c);
    if (!fx.ok) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state) {
        fx.process();
        benchmark::DoNotOptimize(fx.out.data());
        benchmark::ClobberMemory();
    }
    const double frames = static_cast<double>(state.iterations()) * c.frames;
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.counters["ns_per_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["realtime_x"] = benchmark::Counter(frames / c.rate, benchmark::Counter::kIsRate);
}

int register_effect() {
    for (const auto &layout : ulo_bench::kLayouts)
        for (int32_t rate : {44100, 48000})
            for (int32_t mode : {0, 1})
                for (const auto &amb : ulo_bench::kAmbience)
                    for (int32_t frames : {64, 256, 1024, 4096}) {
                        const ulo_bench::EffectCase c{layout.mask, rate, mode, amb.shelf_type, amb.no_damp, frames};
                        const std::string name = std::string("BM_Effect/") + layout.name + "/" + std::to_string(rate) +
                                                 "/mode" + std::to_string(mode) + "/" + amb.name + "/" +
                                                 std::to_string(frames);
                        benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State &s) { run_effect(s, c); });
                    }
    return 0;
}

const int registered = register_effect();

}  // namespace
