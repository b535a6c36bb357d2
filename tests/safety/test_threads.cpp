// Distinct handles on different threads at once give exactly the output the
// same handles give one after another: the effect shares no mutable state
// between handles. Run under ThreadSanitizer in CI, which also reports any
// data race between the threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "safety_common.h"

namespace {

using namespace safety;

struct Job {
    Variant v;
    std::vector<uint64_t> block;
    std::vector<int32_t> output;
    int failures = 0;
};

// A session of uneven blocks with a fade-in, a mode switch, a reset and a
// fade-out; the output of every call is kept.
void run_job(Job &job, std::atomic<int> *start_line, int threads) {
    const vs_info info = make_info(job.v);
    job.block.assign(block_words(), 0);
    job.output.clear();
    job.failures = 0;
    void *h = job.block.data();
    const int32_t ch = job.v.channels();
    std::vector<int32_t> in(static_cast<size_t>(ch) * 5000), out(2 * 5000);
    uint32_t seed = job.v.mask * 7u + static_cast<uint32_t>(job.v.rate);
    if (start_line != nullptr) {
        start_line->fetch_add(1);
        while (start_line->load() < threads) std::this_thread::yield();
    }
    job.failures += ulo_vs_init(h, &info) != 0;
    job.failures += ulo_vs_set_mode(h, job.v.mode) != 0;
    job.failures += ulo_vs_ramp_up(h) != 0;
    for (int k = 0; k < 40; ++k) {
        const int32_t frames = 1 + (k * 977) % 5000;
        if (k == 15) job.failures += ulo_vs_set_mode(h, 1 - job.v.mode) != 0;
        if (k == 25) job.failures += ulo_vs_reset(h) != 0;
        if (k == 30) job.failures += ulo_vs_ramp_down(h) != 0;
        fill_input(in.data(), static_cast<size_t>(frames * ch), seed);
        job.failures += ulo_vs_process(h, in.data(), out.data(), frames * ch) != 0;
        job.output.insert(job.output.end(), out.begin(), out.begin() + 2 * frames);
    }
}

TEST(Threads, DistinctHandlesMatchTheSameRunOneAfterAnother) {
    std::vector<Job> jobs;
    int turn = 0;
    for (uint32_t mask : {0x3u, 0x3fu, 0x63fu, 0x107u, 0x33u, 0x13fu})
        for (int32_t rate : {44100, 48000}) {
            Job j;
            j.v = Variant{.mask = mask, .rate = rate, .shelf = turn % 3, .no_damp = turn % 2, .room = turn % 3,
                          .mode = turn % 2};
            ++turn;
            jobs.push_back(std::move(j));
        }
    testing::internal::CaptureStdout();
    std::vector<std::vector<int32_t>> alone;
    for (Job &j : jobs) {
        run_job(j, nullptr, 0);
        ASSERT_EQ(j.failures, 0) << j.v.name();
        alone.push_back(j.output);
    }
    for (int round = 0; round < 2; ++round) {
        std::atomic<int> start_line{0};
        std::vector<std::thread> threads;
        for (Job &j : jobs) threads.emplace_back(run_job, std::ref(j), &start_line, static_cast<int>(jobs.size()));
        for (auto &t : threads) t.join();
        for (size_t k = 0; k < jobs.size(); ++k) {
            EXPECT_EQ(jobs[k].failures, 0) << jobs[k].v.name();
            EXPECT_TRUE(jobs[k].output == alone[k]) << jobs[k].v.name() << ", round " << round;
        }
    }
    testing::internal::GetCapturedStdout();
}

}  // namespace
