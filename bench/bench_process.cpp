// Throughput of ulo_vs_process per layout, rate and mode, and the cost of
// the calls a host makes between blocks (init, set_mode, reset). Run:
// build/test/bench/ulo_bench (add --benchmark_filter=... to pick cases).
// Items are frames.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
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

// Standard output sent to /dev/null while it lives, so the line
// ulo_vs_init prints does not end up in the results table (the cost of
// writing it stays in the figure).
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int saved_ = -1;
};

struct Instance {
    std::unique_ptr<uint64_t[]> block;
    bool ok = false;
    Instance(uint32_t mask, int32_t rate) {
        int32_t size = 0, temp = 0;
        ulo_vs_get_memsize(&size, &temp);
        block = std::make_unique<uint64_t[]>(static_cast<size_t>(size) / 8 + 1);
        const vs_info info = bench_info(mask, rate, 0);
        QuietStdout quiet;
        ok = ulo_vs_init(block.get(), &info) == 0;
    }
    void *handle() { return block.get(); }
};

// ulo_vs_init on the same block, again and again: clears the whole block
// and prints its one line. args: channel mask, rate
void BM_Init(benchmark::State &state) {
    Instance fx(static_cast<uint32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
    const vs_info info = bench_info(static_cast<uint32_t>(state.range(0)), static_cast<int32_t>(state.range(1)), 0);
    QuietStdout quiet;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ulo_vs_init(fx.handle(), &info));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Init)->ArgNames({"mask", "rate"})->Args({0x3, 48000})->Args({0x63f, 48000});

// ulo_vs_set_mode, switching between the two modes. args: channel mask
void BM_SetMode(benchmark::State &state) {
    Instance fx(static_cast<uint32_t>(state.range(0)), 48000);
    if (!fx.ok) {
        state.SkipWithError("init failed");
        return;
    }
    int32_t mode = 0;
    for (auto _ : state) {
        mode ^= 1;
        benchmark::DoNotOptimize(ulo_vs_set_mode(fx.handle(), mode));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SetMode)->ArgNames({"mask"})->Arg(0x3)->Arg(0x63f);

// ulo_vs_reset: clears every buffer of the block.
void BM_Reset(benchmark::State &state) {
    Instance fx(0x63f, 48000);
    if (!fx.ok) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ulo_vs_reset(fx.handle()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Reset);

}  // namespace
